#pragma once

// Schema-driven serializer. A record type describes its fields once, in a specialisation of
// Tavrin::UserDefinedSerializer, and the same description writes the record out and reads it back through
// either target family: JSON text (base/json_serializer.h) or Tavrin::Var (base/var.h).
//
//   template <>
//   struct Tavrin::UserDefinedSerializer<Member> {
//     static void serialize(__SerializeInternal::Context&& ctx, Member& m) {
//       ctx.asDict().required("uid", m.uid).optional("role", m.role, 0);
//     }
//   };
//   std::string text = Tavrin::Serializer<Tavrin::JsonTarget>::write(member);
//   Member back = Tavrin::Serializer<Tavrin::JsonTarget>::read<Member>(text, "").take();  // may throw
//
// Only the read side throws (__SerializeInternal::BadSerialize, a std::invalid_argument); callers catch it.
// The schema tree is built per call and freed before the call returns, so calls share nothing.

#include <memory>
#include <string_view>
#include <utility>

#include "base/internal/ser.base.h"
#include "base/internal/ser.types.h"

namespace Tavrin {

using __SerializeInternal::BadSerialize;

// Target is a family: JsonTarget or VarTarget. A family provides ReadTarget and WriteTarget interfaces,
// createRead(), createWrite(), createNull(), the Source type it reads from and the Output type it writes.
template <class Target>
class Serializer {
 public:
  using Output = typename Target::Output;
  using Source = typename Target::Source;
  template <class T>
  using Result = __SerializeInternal::ReadResult<typename Target::ReadTarget, T>;

  template <class T>
  static Output write(const T& value) {
    std::unique_ptr<typename Target::WriteTarget> target(Target::createWrite());
    RootSlot root;
    // The schema binds fields by plain reference for both directions; writing never changes them.
    __SerializeInternal::buildRequired(root.node, const_cast<T&>(value));
    if (root.node == nullptr) {
      throw BadSerialize("serialize failed.");
    }
    root.node->write(*target);
    return target->writeTo();
  }

  // Throws BadSerialize: "parse source failed." when the source cannot be loaded, "read {path} failed." for
  // a required value that is missing or of the wrong kind. Callers pass an empty root name.
  template <class T>
  static Result<T> read(Source source, std::string_view rootName) {
    std::unique_ptr<typename Target::ReadTarget> target(Target::createRead());
    auto value = std::make_unique<T>();
    Result<T> result(target.release(), value.release());
    if (!result.target().readFrom(source, rootName)) {
      throw BadSerialize("parse source failed.");
    }
    RootSlot root;
    __SerializeInternal::buildRequired(root.node, result.value());
    if (root.node == nullptr) {
      throw BadSerialize("serialize failed.");
    }
    root.node->read(result.target());
    return result;
  }

 private:
  // Frees the schema tree on every way out, exceptions included.
  struct RootSlot {
    __SerializeInternal::NodeBase* node = nullptr;
    RootSlot() = default;
    RootSlot(const RootSlot&) = delete;
    RootSlot& operator=(const RootSlot&) = delete;
    ~RootSlot() { delete node; }
  };
};

}  // namespace Tavrin

#pragma once

// Leaf and container nodes of the serializer and the compile-time choice of node per field type:
//   bool                                 -> NodeBool
//   other integral types                 -> NodeInteger (a narrower field keeps the low bits)
//   std::string                          -> NodeString
//   std::vector / std::list of E         -> NodeStdSeqCon (E chosen by the same rule)
//   std::map from std::string to V       -> NodeStdAssCon (V chosen by the same rule)
//   UserDefinedSerializer<T> with read and write -> NodeUserDefinedReadWrite
//   UserDefinedSerializer<T> with serialize      -> the record declares its own shape (always required)
// Every node comes in a required form (<Field&, false>) and an optional form (<Field&, true>) that holds a
// default and stores it in the field instead of failing.

#include <concepts>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/internal/ser.base.h"

namespace Tavrin::__SerializeInternal {

template <class T>
struct IsStdSeq : std::false_type {};
template <class E, class A>
struct IsStdSeq<std::vector<E, A>> : std::true_type {};
template <class E, class A>
struct IsStdSeq<std::list<E, A>> : std::true_type {};

template <class T>
struct IsStdStrMap : std::false_type {};
template <class V, class C, class A>
struct IsStdStrMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept HasUserReadWrite = requires(ReadTarget& r, WriteTarget& w, T& v) {
  { UserDefinedSerializer<T>::read(r, v) } -> std::convertible_to<bool>;
  UserDefinedSerializer<T>::write(w, v);
};

template <class T>
concept HasUserSerialize = requires(NodeBase*& slot, T& v) {
  UserDefinedSerializer<T>::serialize(Context(slot), v);
};

template <class T>
concept IntegerField = std::integral<T> && !std::same_as<T, bool>;

// Puts the node for the field into the slot; a record whose schema declares nothing leaves it empty.
template <class T>
void buildRequired(NodeBase*& slot, T& field);
template <class T>
void buildOptional(NodeBase*& slot, T& field, T def);

// Keeps the default and stores a copy of it on a missing or wrong-kind value.
template <class Required, class T>
class WithDefault : public Required {
 public:
  WithDefault(T& field, T def) : Required(field), def_(std::move(def)) {}
  void readError(ReadTarget& /*target*/, std::string_view /*suffix*/) override { this->field_ = def_; }

 private:
  T def_;
};

template <class Ref, bool kOptional>
class NodeBool;

template <>
class NodeBool<bool&, false> : public NodeBase {
 public:
  explicit NodeBool(bool& field) : field_(field) {}
  void read(ReadTarget& target) override {
    if (target.isBool()) {
      field_ = target.getBool();
    } else {
      readError(target, "");
    }
  }
  void write(WriteTarget& target) override { target.setBool(field_); }

 protected:
  bool& field_;
};

template <>
class NodeBool<bool&, true> : public WithDefault<NodeBool<bool&, false>, bool> {
  using WithDefault::WithDefault;
};

template <class Ref, bool kOptional>
class NodeInteger;

template <IntegerField Int>
class NodeInteger<Int&, false> : public NodeBase {
 public:
  explicit NodeInteger(Int& field) : field_(field) {}
  void read(ReadTarget& target) override {
    if (target.isInt()) {
      field_ = static_cast<Int>(target.getInt());
    } else {
      readError(target, "");
    }
  }
  void write(WriteTarget& target) override { target.setInt(static_cast<long long>(field_)); }

 protected:
  Int& field_;
};

template <IntegerField Int>
class NodeInteger<Int&, true> : public WithDefault<NodeInteger<Int&, false>, Int> {
  using WithDefault<NodeInteger<Int&, false>, Int>::WithDefault;
};

template <class Ref, bool kOptional>
class NodeString;

template <>
class NodeString<std::string&, false> : public NodeBase {
 public:
  explicit NodeString(std::string& field) : field_(field) {}
  void read(ReadTarget& target) override {
    if (target.isStrView()) {
      field_.assign(target.getStrView());
    } else if (target.isStr()) {
      field_ = target.getStr();
    } else {
      readError(target, "");
    }
  }
  void write(WriteTarget& target) override { target.setStrView(field_); }

 protected:
  std::string& field_;
};

template <>
class NodeString<std::string&, true> : public WithDefault<NodeString<std::string&, false>, std::string> {
  using WithDefault::WithDefault;
};

// Owns one element node for the duration of one element's read or write.
using NodePtr = std::unique_ptr<NodeBase>;

template <class Ref, bool kOptional>
class NodeStdSeqCon;

template <class Container>
requires IsStdSeq<Container>::value class NodeStdSeqCon<Container&, false> : public NodeBase {
 public:
  explicit NodeStdSeqCon(Container& field) : field_(field) {}

  // Elements already in the container stay in front of the ones read.
  void read(ReadTarget& target) override {
    if (!target.isList()) {
      readError(target, "");
      return;
    }
    const size_t size = target.getListSize();
    const size_t listPathSize = target.currentPath().size();
    for (size_t i = 0; i < size; ++i) {
      auto& element = field_.emplace_back();
      NodeBase* raw = nullptr;
      buildRequired(raw, element);
      NodePtr node(raw);
      if (node == nullptr || !target.getListItem(i)) {
        field_.pop_back();
        continue;
      }
      try {
        node->read(target);
        target.popItem();
      } catch (const BadSerialize&) {
        // An item that cannot be read is left out, with the frames its failed read left behind.
        while (target.currentPath().size() > listPathSize) {
          target.popItem();
        }
        field_.pop_back();
      }
    }
  }

  // An element whose type declares nothing is skipped.
  void write(WriteTarget& target) override {
    target.setList();
    for (auto& element : field_) {
      NodeBase* raw = nullptr;
      buildRequired(raw, element);
      NodePtr node(raw);
      if (node == nullptr) {
        continue;
      }
      target.pushNewValue();
      node->write(target);
      target.insertToList();
    }
  }

 protected:
  Container& field_;
};

template <class Container>
requires IsStdSeq<Container>::value class NodeStdSeqCon<Container&, true>
    : public WithDefault<NodeStdSeqCon<Container&, false>, Container> {
  using WithDefault<NodeStdSeqCon<Container&, false>, Container>::WithDefault;
};

template <class Ref, bool kOptional>
class NodeStdAssCon;

template <class Map>
requires IsStdStrMap<Map>::value class NodeStdAssCon<Map&, false> : public NodeBase {
 public:
  explicit NodeStdAssCon(Map& field) : field_(field) {}

  // Entries with other keys stay; an entry with a key of the source is overwritten.
  void read(ReadTarget& target) override {
    if (!target.isDict()) {
      readError(target, "");
      return;
    }
    target.iterateDictItems([this, &target](std::string_view key) {
      auto& value = field_.try_emplace(std::string(key)).first->second;
      NodeBase* raw = nullptr;
      buildRequired(raw, value);
      NodePtr node(raw);
      if (node == nullptr) {
        field_.erase(std::string(key));
        throw BadSerialize("serialize failed.");
      }
      try {
        node->read(target);
      } catch (...) {
        // A member that cannot be read is left out of the map.
        field_.erase(std::string(key));
        throw;
      }
    });
  }

  // An entry whose value type declares nothing is skipped.
  void write(WriteTarget& target) override {
    target.setDict();
    for (auto& [key, value] : field_) {
      NodeBase* raw = nullptr;
      buildRequired(raw, value);
      NodePtr node(raw);
      if (node == nullptr) {
        continue;
      }
      target.pushNewValue();
      node->write(target);
      target.insertToDict(key);
    }
  }

 protected:
  Map& field_;
};

template <class Map>
requires IsStdStrMap<Map>::value class NodeStdAssCon<Map&, true> : public WithDefault<NodeStdAssCon<Map&, false>, Map> {
  using WithDefault<NodeStdAssCon<Map&, false>, Map>::WithDefault;
};

template <class Ref, bool kOptional>
class NodeUserDefinedReadWrite;

template <class T>
requires HasUserReadWrite<T>
class NodeUserDefinedReadWrite<T&, false> : public NodeBase {
 public:
  explicit NodeUserDefinedReadWrite(T& field) : field_(field) {}
  void read(ReadTarget& target) override {
    if (!UserDefinedSerializer<T>::read(target, field_)) {
      readError(target, "");
    }
  }
  void write(WriteTarget& target) override { UserDefinedSerializer<T>::write(target, field_); }

 protected:
  T& field_;
};

template <class T>
requires HasUserReadWrite<T>
class NodeUserDefinedReadWrite<T&, true> : public WithDefault<NodeUserDefinedReadWrite<T&, false>, T> {
  using WithDefault<NodeUserDefinedReadWrite<T&, false>, T>::WithDefault;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T, bool kOptional, class... Def>
NodeBase* makeNode(T& field, Def&&... def) {
  if constexpr (std::same_as<T, bool>) {
    return new NodeBool<T&, kOptional>(field, std::forward<Def>(def)...);
  } else if constexpr (IntegerField<T>) {
    return new NodeInteger<T&, kOptional>(field, std::forward<Def>(def)...);
  } else if constexpr (std::same_as<T, std::string>) {
    return new NodeString<T&, kOptional>(field, std::forward<Def>(def)...);
  } else if constexpr (IsStdSeq<T>::value) {
    return new NodeStdSeqCon<T&, kOptional>(field, std::forward<Def>(def)...);
  } else if constexpr (IsStdStrMap<T>::value) {
    return new NodeStdAssCon<T&, kOptional>(field, std::forward<Def>(def)...);
  } else if constexpr (HasUserReadWrite<T>) {
    return new NodeUserDefinedReadWrite<T&, kOptional>(field, std::forward<Def>(def)...);
  } else {
    static_assert(kAlwaysFalse<T>, "no serializer node for this field type");
    return nullptr;
  }
}

template <class T>
void buildRequired(NodeBase*& slot, T& field) {
  if constexpr (HasUserSerialize<T> && !HasUserReadWrite<T>) {
    UserDefinedSerializer<T>::serialize(Context(slot), field);
  } else {
    Context(slot).asValue(makeNode<T, false>(field));
  }
}

template <class T>
void buildOptional(NodeBase*& slot, T& field, T def) {
  static_assert(!(HasUserSerialize<T> && !HasUserReadWrite<T>),
                "a record member declares its own shape and is always required");
  Context(slot).asValue(makeNode<T, true>(field, std::move(def)));
}

}  // namespace Tavrin::__SerializeInternal

namespace Tavrin::__SerializeInternal {

template <class T>
void Context::required(T& field) {
  buildRequired(*slot_, field);
}

template <class T, class D>
void Context::optional(T& field, D&& def) {
  buildOptional(*slot_, field, T(std::forward<D>(def)));
}

template <class T>
SerializerDictAccess& SerializerDictAccess::required(std::string_view key, T& field) {
  Context(pushDictItem(key)).required(field);
  return *this;
}

template <class T, class D>
SerializerDictAccess& SerializerDictAccess::optional(std::string_view key, T& field, D&& def) {
  Context(pushDictItem(key)).optional(field, std::forward<D>(def));
  return *this;
}

template <class Tag, class K, class D>
requires std::is_same_v<std::decay_t<Tag>, KeyValueDefaultTag> SerializerDictAccess& SerializerDictAccess::operator<<(
    const std::tuple<Tag, K, std::string&, D>& decl) {
  return optional(std::string_view(std::get<1>(decl)), std::get<2>(decl), std::string(std::get<3>(decl)));
}

}  // namespace Tavrin::__SerializeInternal

#pragma once

// Stored JSON forms of the model records. Every record declares its members once, below, and that one
// declaration drives writing and reading for the JSON text target and the Var target alike:
//
//   std::string text = Tavrin::Serializer<Tavrin::JsonTarget>::write(info);
//   auto back = Tavrin::Serializer<Tavrin::JsonTarget>::read<ReferenceInfo>(text, "");  // throws BadSerialize
//
// The records are only declared here, so the record headers can include this one for SafeSerializedI64
// and every user of a record sees its schema. Texts are compact, with every object's members in
// ascending byte order of their keys.

#include <fmt/format.h>

#include <cstdint>
#include <ostream>

#include "base/serialize.h"

namespace wevra {

// A signed 64-bit value that the stored forms carry as decimal text, so that readers whose numbers are
// doubles (the host's script side) never lose digits of an id. Converts to and from int64_t implicitly,
// so it orders, compares and counts like the integer it holds.
class SafeSerializedI64 {
 public:
  constexpr SafeSerializedI64() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): ids and indexes are assigned from plain integers everywhere.
  constexpr SafeSerializedI64(int64_t value) : value_(value) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  constexpr operator int64_t() const { return value_; }
  constexpr int64_t value() const { return value_; }

 private:
  int64_t value_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, SafeSerializedI64 value) { return os << value.value(); }

struct ReferenceInfo;
struct MessageProperty;
class MessageObj;
struct Participant;
struct ParticipantsPage;
struct ConversationCoreInfo;
struct ConversationSettingInfo;
struct RobotInfo;

}  // namespace wevra

template <>
struct fmt::formatter<wevra::SafeSerializedI64> : fmt::formatter<int64_t> {
  template <class FormatContext>
  auto format(wevra::SafeSerializedI64 value, FormatContext& ctx) const {
    return fmt::formatter<int64_t>::format(value.value(), ctx);
  }
};

namespace Tavrin {

// Written as decimal text. Read from a string (leading blanks and a sign taken, digits up to the first other
// character, clamped to the 64-bit range), an integer (taken as it is) or a fractional number (single
// precision, truncated toward zero; 0 beyond the 64-bit range); any other kind fails the member.
template <>
struct UserDefinedSerializer<wevra::SafeSerializedI64> {
  static bool read(__SerializeInternal::ReadTarget& target, wevra::SafeSerializedI64& value);
  static void write(__SerializeInternal::WriteTarget& target, wevra::SafeSerializedI64& value);
};

template <>
struct UserDefinedSerializer<wevra::ReferenceInfo> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::ReferenceInfo& value);
};

template <>
struct UserDefinedSerializer<wevra::MessageProperty> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::MessageProperty& value);
};

// The whole message; its reference is the one required member of all these forms.
template <>
struct UserDefinedSerializer<wevra::MessageObj> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::MessageObj& value);
};

template <>
struct UserDefinedSerializer<wevra::Participant> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::Participant& value);
};

template <>
struct UserDefinedSerializer<wevra::ParticipantsPage> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::ParticipantsPage& value);
};

template <>
struct UserDefinedSerializer<wevra::ConversationCoreInfo> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::ConversationCoreInfo& value);
};

template <>
struct UserDefinedSerializer<wevra::ConversationSettingInfo> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::ConversationSettingInfo& value);
};

// The only form with snake-case keys and a plain JSON number for its id.
template <>
struct UserDefinedSerializer<wevra::RobotInfo> {
  static void serialize(__SerializeInternal::Context&& ctx, wevra::RobotInfo& value);
};

}  // namespace Tavrin

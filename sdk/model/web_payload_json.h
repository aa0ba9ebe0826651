#pragma once

// Strict conversions shared by the model's JSON readers. They fail the way the JSON library's own
// conversions fail (its type_error, with its texts), but never convert an out-of-range floating number
// through an undefined cast.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wevra::model_json {

// An integer in the 64-bit signed range, whatever kind of JSON number carries it. A fraction, or a value
// beyond the range, has no int64 to stand for it (converting it would be undefined): it reads as absent,
// as does every other kind.
inline std::optional<int64_t> exactInt64(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t number = value.get<uint64_t>();
      if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<int64_t>(number);
    }
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      // -2^63 is exact as a double; 2^63 is the first value past the range.
      constexpr double kLow = -9223372036854775808.0;
      constexpr double kHigh = 9223372036854775808.0;
      if (!std::isfinite(number) || number < kLow || number >= kHigh || std::trunc(number) != number) {
        return std::nullopt;
      }
      return static_cast<int64_t>(number);
    }
    default:
      return std::nullopt;
  }
}

// Any JSON number, a fraction cut toward zero; with allowBool also true/false as 1/0. A floating value
// outside the 64-bit range (or not finite) gives 0. Other kinds throw "type must be number, but is ...".
inline int64_t toInt64(const nlohmann::json& value, bool allowBool) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<int64_t>(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      // 2^63 is exactly representable; anything at or beyond it has no int64 value.
      constexpr double kLimit = 9223372036854775808.0;
      if (!std::isfinite(number) || number >= kLimit || number < -kLimit) {
        return 0;
      }
      return static_cast<int64_t>(number);
    }
    case nlohmann::json::value_t::boolean:
      if (allowBool) {
        return value.get<bool>() ? 1 : 0;
      }
      break;
    default:
      break;
  }
  throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                           &value);
}

// The readers look members up like the library's value(): only an object has members.
inline void requireObject(const nlohmann::json& value) {
  if (!value.is_object()) {
    throw nlohmann::json::type_error::create(306, std::string("cannot use value() with ") + value.type_name(), &value);
  }
}

// A numeric member of a strict reader: absent gives 0; a 32-bit member keeps the low 32 bits.
template <class Int>
Int numberOr0(const nlohmann::json& object, const char* key) {
  requireObject(object);
  auto it = object.find(key);
  if (it == object.end()) {
    return 0;
  }
  return static_cast<Int>(toInt64(*it, /*allowBool=*/true));
}

// Present array: its elements as numbers (booleans and every other kind fail). Otherwise false, list untouched.
inline bool readIdArray(const nlohmann::json& object, const char* key, std::vector<int64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) {
    return false;
  }
  std::vector<int64_t> ids;
  ids.reserve(it->size());
  for (const auto& element : *it) {
    ids.push_back(toInt64(element, /*allowBool=*/false));
  }
  out = std::move(ids);
  return true;
}

}  // namespace wevra::model_json

#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace wevra {

// Tolerant readers of one member of a JSON object. A missing key or a value of another kind gives the default;
// no conversion between kinds is tried (the text "5" is not a number). A value that is not an object raises
// nlohmann::json::type_error 305, as the library's own operator[] would.

// Integers only; an unsigned value above the signed range wraps to a negative number.
int64_t safeGet64(const nlohmann::json& value, const std::string& key, int64_t defaultValue);
// Integers only; keeps the low 32 bits.
int32_t safeGet32(const nlohmann::json& value, const std::string& key, int32_t defaultValue);
// Strings only; an empty string is returned as it is, not replaced by the default.
std::string safeGetString(const nlohmann::json& value, const std::string& key, const std::string& defaultValue);

}  // namespace wevra

/*
 * Reads one member of a JSON object through findMember, which tells a missing key (null) from a
 * value that is no object (an exception); the readers then check the member's kind and fall back
 * to the default.
 */
#include "sdk/utils/json_util.h"

namespace wevra {

namespace {

// The readers' callers rely on the library's own error for a non-object (the command-message reader lets it
// through), so raise exactly what operator[] would.
const nlohmann::json* findMember(const nlohmann::json& value, const std::string& key) {
  if (!value.is_object()) {
    throw nlohmann::json::type_error::create(
        305, std::string("cannot use operator[] with a string argument with ") + value.type_name(), &value);
  }
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

int64_t safeGet64(const nlohmann::json& value, const std::string& key, int64_t defaultValue) {
  const auto* member = findMember(value, key);
  if (member == nullptr || !member->is_number_integer()) {
    return defaultValue;
  }
  // The library's parser stores non-negative integers as unsigned, so ordinary parsed numbers such
  // as 5 take this branch.
  if (member->is_number_unsigned()) {
    return static_cast<int64_t>(member->get<uint64_t>());
  }
  return member->get<int64_t>();
}

int32_t safeGet32(const nlohmann::json& value, const std::string& key, int32_t defaultValue) {
  const auto* member = findMember(value, key);
  if (member == nullptr || !member->is_number_integer()) {
    return defaultValue;
  }
  // Both kinds pass through uint64_t so that the cut to 32 bits works on the bit pattern:
  // 4294967297 gives 1, and -1 stays -1.
  const uint64_t bits =
      member->is_number_unsigned() ? member->get<uint64_t>() : static_cast<uint64_t>(member->get<int64_t>());
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

std::string safeGetString(const nlohmann::json& value, const std::string& key, const std::string& defaultValue) {
  const auto* member = findMember(value, key);
  if (member == nullptr || !member->is_string()) {
    return defaultValue;
  }
  return member->get<std::string>();
}

}  // namespace wevra

#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace wevra {

// Summary of the latest property (reaction) of a conversation, kept as JSON text in the conversation's
// localInfo. Empty value: empty texts, 0, false.
struct PropertyInfo {
  // Client message id of the message the property was made on.
  std::string clientId;
  std::string emoji;
  // Who made it.
  std::string sender;
  int64_t createdAt = 0;
  // The summary has been seen.
  bool markRead = false;

  PropertyInfo() = default;
  PropertyInfo(std::string clientId, std::string emoji, std::string sender, int64_t createdAt, bool markRead);
};

// Writes the five keys "clientId", "createdAt", "emoji", "markRead", "sender".
void to_json(nlohmann::json& json, const PropertyInfo& info);
// Strict: all five keys must be present with their kinds (createdAt any number); otherwise throws the JSON
// library's error, which the caller catches.
void from_json(const nlohmann::json& json, PropertyInfo& info);

}  // namespace wevra

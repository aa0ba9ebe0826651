/*
 * Converts the reaction summary to and from the JSON text that Conversation keeps in localInfo,
 * through the two functions the JSON library calls for this type.
 */
#include "sdk/model/conversation_property_info.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "sdk/model/web_payload_json.h"

namespace wevra {

PropertyInfo::PropertyInfo(std::string clientId, std::string emoji, std::string sender, int64_t createdAt,
                           bool markRead)
    : clientId(std::move(clientId)),
      emoji(std::move(emoji)),
      sender(std::move(sender)),
      createdAt(createdAt),
      markRead(markRead) {}

void to_json(nlohmann::json& json, const PropertyInfo& info) {
  // from_json requires each of these keys, so renaming one makes summaries already stored
  // unreadable.
  json = nlohmann::json{{"clientId", info.clientId},
                        {"emoji", info.emoji},
                        {"sender", info.sender},
                        {"createdAt", info.createdAt},
                        {"markRead", info.markRead}};
}

void from_json(const nlohmann::json& json, PropertyInfo& info) {
  // Fields fill in turn, so a throw can leave info partly filled; getPropertyInfo then returns an
  // empty summary instead.
  json.at("clientId").get_to(info.clientId);
  json.at("emoji").get_to(info.emoji);
  json.at("sender").get_to(info.sender);
  info.createdAt = model_json::toInt64(json.at("createdAt"), /*allowBool=*/false);
  json.at("markRead").get_to(info.markRead);
}

}  // namespace wevra

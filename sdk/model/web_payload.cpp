/*
 * Turns parsed JSON payloads into plain structs through from_json overloads, which the JSON
 * library finds by argument-dependent lookup. The command reader fills each member through a
 * helper with a fallback, and its ext_data elements go through the ExtData reader. The relation
 * and profile readers use the library's value() instead.
 */
#include "sdk/model/web_payload.h"

#include "sdk/model/web_payload_json.h"
#include "sdk/utils/json_util.h"

namespace wevra {

namespace {

// readIdArray leaves ids untouched when the key is missing or holds no array, so its result needs
// no check: the list simply stays empty.
std::vector<int64_t> idListOrEmpty(const nlohmann::json& json, const char* key) {
  std::vector<int64_t> ids;
  model_json::readIdArray(json, key, ids);
  return ids;
}

}  // namespace

void from_json(const nlohmann::json& json, CommandMessage& message) {
  message.inbox_type = safeGet32(json, "inbox_type", 0);
  message.command_type = safeGet32(json, "command_type", 0);
  message.conversation_type = safeGet32(json, "conversation_type", 0);
  message.conversation_id = safeGetString(json, "conversation_id", "");
  message.conversation_version = safeGet64(json, "conversation_version", 0);
  message.group_version = safeGet64(json, "group_version", 0);
  message.message_id = safeGet64(json, "message_id", 0);
  message.last_message_index = safeGet64(json, "last_message_index", 0);
  message.read_index = safeGet64(json, "read_index", 0);
  message.read_index_v2 = safeGet64(json, "read_index_v2", 0);
  message.read_badge_count = safeGet64(json, "read_badge_count", 0);
  message.added_participant = idListOrEmpty(json, "added_participant");
  message.modified_participant = idListOrEmpty(json, "modified_participant");
  message.removed_participant = idListOrEmpty(json, "removed_participant");
  message.ext_data = safeGetList<ExtData>(json, "ext_data", {});
}

void from_json(const nlohmann::json& json, ExtData& data) {
  data.value = safeGetString(json, "value", "");
  data.key = safeGetString(json, "key", "");
  data.version = safeGet64(json, "version", 0);
  data.op_type = safeGet32(json, "op_type", 0);
}

void from_json(const nlohmann::json& json, RelationResp& resp) {
  // Only an absent key gives the empty list; "followings": null throws, since the library does not
  // convert null to a vector.
  resp.followings = json.value("followings", std::vector<Contact>());
}

void from_json(const nlohmann::json& json, UserProfileResp& resp) { resp.user = json.value("user", Contact()); }

}  // namespace wevra

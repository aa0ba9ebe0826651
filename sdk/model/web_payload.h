#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_serializer.h"  // the payloads arrive as JSON text: read it with Tavrin::parseJson
#include "sdk/model/contact.h"

namespace wevra {

// One operation on a conversation's setting ext carried by a command message: op_type 1 sets key to value,
// 2 removes key.
struct ExtData {
  std::string key;
  std::string value;
  int64_t version = 0;
  int32_t op_type = 0;
};

// The parsed content of a command message (message type 50001).
struct CommandMessage {
  int64_t group_version = 0;
  int64_t conversation_version = 0;
  int32_t command_type = 0;
  int32_t inbox_type = 0;
  std::string conversation_id;
  int32_t conversation_type = 0;
  int64_t message_id = 0;
  std::vector<ExtData> ext_data;
  std::vector<int64_t> removed_participant;
  std::vector<int64_t> modified_participant;
  std::vector<int64_t> added_participant;
  int64_t last_message_index = 0;
  int64_t read_index = 0;
  int64_t read_index_v2 = 0;
  int64_t read_badge_count = 0;
};

// One page of the contact (relation) download; its paging members are read by the contact manager itself.
struct RelationResp {
  std::vector<Contact> followings;
};

struct UserProfileResp {
  Contact user;
};

// Tolerant readers: a missing key or a scalar of the wrong kind gives the default. They still throw the JSON
// library's type_error when the value read is not an object or a member-list element is not a number.
void from_json(const nlohmann::json& json, CommandMessage& message);
void from_json(const nlohmann::json& json, ExtData& data);

// Strict readers, as for Contact.
void from_json(const nlohmann::json& json, RelationResp& resp);
void from_json(const nlohmann::json& json, UserProfileResp& resp);

// The array under `key` read element by element with T's reader; anything else under the key (or no key)
// gives the default list.
template <class T>
std::vector<T> safeGetList(const nlohmann::json& json, std::string key, std::vector<T> defaultValue) {
  if (json.is_object()) {
    auto it = json.find(key);
    if (it != json.end() && it->is_array()) {
      return it->template get<std::vector<T>>();
    }
  }
  return defaultValue;
}

}  // namespace wevra

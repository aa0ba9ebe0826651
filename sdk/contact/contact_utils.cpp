/*
 * Turns rows of the contact queries into Contact and search-hit objects, and converts role ids and
 * avatars to and from the JSON text kept in their columns. The row mappers read by column
 * position, so a query's select list must match the indexes used here. The search mapper reads
 * columns 0 to 30 through the plain contact mapper and takes its own extras from 31 on. The JSON
 * readers catch and log parse failures, so a bad JSON column costs one field and the rest of the
 * row still loads.
 */
#include "sdk/contact/contact_utils.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_serializer.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/db_utils.h"
#include "sdk/model/web_payload_json.h"

namespace wevra {

namespace {

// SQLite's text pointer dies with the next step, reset or finalize of the statement, so the text
// leaves here as an owned string.
std::string textAt(sqlite3_stmt* stmt, int column) {
  return db_utils::convert_string(sqlite3_column_text(stmt, column));
}

// A NULL column reads as 0. Larger values lose their upper 32 bits, which is why the timestamps go
// through int64At.
int32_t intAt(sqlite3_stmt* stmt, int column) { return sqlite3_column_int(stmt, column); }

int64_t int64At(sqlite3_stmt* stmt, int column) { return sqlite3_column_int64(stmt, column); }

// Names and avatar URLs come from the server and may hold broken UTF-8; a stored form must never throw.
std::string dumpCompact(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// A parse error's own message quotes the text it stopped at, which could put user data in the log;
// only its id and byte offset are kept. Other exceptions pass their message through.
std::string jsonErrorWithoutInput(const std::exception& error) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    return fmt::format("json parse error {} at byte {}", parse->id, parse->byte);
  }
  return error.what();
}

// The statement must already stand on a row: nothing here steps it.
std::shared_ptr<Contact> mapperDBColumnToContact(sqlite3_stmt* stmt) {
  auto contact = std::make_shared<Contact>();
  contact->uid = textAt(stmt, 0);
  contact->nickname = textAt(stmt, 1);
  contact->signature = textAt(stmt, 2);
  contact->customID = textAt(stmt, 3);
  contact->customVerifyInfo = textAt(stmt, 4);
  contact->weiboVerifyInfo = textAt(stmt, 5);
  contact->verificationType = intAt(stmt, 6);
  contact->hasEAccountRole = intAt(stmt, 7);
  contact->latestChatTimestamp = int64At(stmt, 8);
  contact->followStatus = intAt(stmt, 9);
  contact->closeFriendsStatus = intAt(stmt, 10);
  contact->followerStatus = intAt(stmt, 11);
  contact->blockStatus = intAt(stmt, 12);
  contact->shortID = textAt(stmt, 13);
  contact->commerceUserLevel = intAt(stmt, 14);
  contact->secUserID = textAt(stmt, 15);
  contact->contactName = textAt(stmt, 16);
  contact->mtShareable = intAt(stmt, 17);
  contact->recType = intAt(stmt, 18);
  contact->lastUpdateTimestamp = int64At(stmt, 19);
  contact->enterpriseVerifyInfo = textAt(stmt, 20);
  contact->liveSPName = textAt(stmt, 21);
  contact->liveSPAvatar = textAt(stmt, 22);
  contact->avatarStrUrls = textAt(stmt, 23);
  contact->imageSendExempt = intAt(stmt, 24) != 0;
  contact->roleTagStr = textAt(stmt, 25);
  contact->remarkName = textAt(stmt, 26);
  // Every save writes it, so reading it back keeps a record that is saved again whole.
  contact->originalCustomID = textAt(stmt, 27);
  // On empty or unreadable text these three parsers leave the new contact's default value in
  // place.
  parseImRoleIdsFromJsonString(contact->im_role_ids, textAt(stmt, 28));
  parseAvatarFromJson(contact->avatar_small, textAt(stmt, 29));
  parseAvatarFromJson(contact->avatar_thumb, textAt(stmt, 30));
  return contact;
}

std::shared_ptr<SearchContactMeta> mapperDBColumnToSearchContact(sqlite3_stmt* stmt) {
  auto hit = std::make_shared<SearchContactMeta>();
  hit->contact = mapperDBColumnToContact(stmt);
  hit->nickNameHighlight = db_utils::real_search_highlight(textAt(stmt, 31));
  hit->customIdHighlight = db_utils::real_search_highlight(textAt(stmt, 32));
  hit->remarkNameHighlight = db_utils::real_search_highlight(textAt(stmt, 33));
  hit->latestChatTime = int64At(stmt, 34);
  return hit;
}

void parseImRoleIdsFromJsonString(std::vector<int64_t>& ids, const std::string& text) {
  if (text.empty()) {
    return;
  }
  try {
    const nlohmann::json json = Tavrin::parseJson(text);
    if (!json.is_array()) {
      return;
    }
    std::vector<int64_t> parsed;
    parsed.reserve(json.size());
    for (const auto& element : json) {
      const auto id = model_json::exactInt64(element);
      if (!id) {
        // One bad element rejects the whole list: [1,"a",3] throws at "a", and ids keeps what it
        // held before.
        throw nlohmann::json::type_error::create(
            302, std::string("type must be a whole 64-bit number, but is ") + element.type_name(), &element);
      }
      parsed.push_back(*id);
    }
    ids = std::move(parsed);
  } catch (const std::exception& e) {
    LoggerManager::get_instance().info("parseImRoleIdsFromJsonString error:{}, json size:{}", jsonErrorWithoutInput(e),
                                       text.size());
  }
}

void parseAvatarFromJson(AvatarUrl& avatar, const std::string& text) {
  if (text.empty()) {
    return;
  }
  try {
    const nlohmann::json json = Tavrin::parseJson(text);
    if (!json.is_object()) {
      throw nlohmann::json::type_error::create(306, std::string("cannot use value() with ") + json.type_name(), &json);
    }
    // Filled apart and moved in last, so a throw halfway through cannot leave avatar with mixed
    // old and new fields.
    AvatarUrl parsed;
    from_json(json, parsed);
    avatar = std::move(parsed);
  } catch (const std::exception& e) {
    LoggerManager::get_instance().error("parseAvatarFromJson error {}, json size:{}", jsonErrorWithoutInput(e),
                                        text.size());
  }
}

// An empty list is stored as "[]", which reads back as an empty list.
std::string imRoleIdsToJson(const std::vector<int64_t>& ids) { return dumpCompact(nlohmann::json(ids)); }

std::string avatarToJson(const AvatarUrl& avatar) {
  nlohmann::json json;
  to_json(json, avatar);
  return dumpCompact(json);
}

}  // namespace wevra

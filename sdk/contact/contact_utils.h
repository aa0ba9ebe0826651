#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sdk/db/search_meta.h"
#include "sdk/model/contact.h"

struct sqlite3_stmt;

namespace wevra {

// The 31 columns of CONTACT in table order, as the save and the search select name them.
inline constexpr int kContactColumnCount = 31;

// A CONTACT row (a "select *" of CONTACT, or the first 31 columns of the contact search) as a new record.
// A NULL column reads as an empty text or 0; a JSON column that does not parse costs only that field.
std::shared_ptr<Contact> mapperDBColumnToContact(sqlite3_stmt* stmt);
// A row of the contact search: the contact, the first marked span of each of the three names
// (columns 31 to 33) and the latest chat time (column 34, 0 without a timestamp row).
std::shared_ptr<SearchContactMeta> mapperDBColumnToSearchContact(sqlite3_stmt* stmt);

// Replaces `ids` with the numbers of a JSON array; any other text, or an array holding anything but
// whole 64-bit numbers, leaves `ids` as it was.
void parseImRoleIdsFromJsonString(std::vector<int64_t>& ids, const std::string& text);
// Replaces `avatar` with the {"uri", "url_list"} object of the text; anything else leaves it as it was.
void parseAvatarFromJson(AvatarUrl& avatar, const std::string& text);

// The text of a reader's failure for a log line. A parse error's own text quotes the input where it
// stopped, which may be a name or a payload: it gives only its number and position.
std::string jsonErrorWithoutInput(const std::exception& error);

// The stored forms of the JSON columns: compact, UTF-8 kept as it is.
std::string imRoleIdsToJson(const std::vector<int64_t>& ids);
std::string avatarToJson(const AvatarUrl& avatar);

}  // namespace wevra

/*
 * Stores conversations in SQLite, one CONV_LIST row each with nested records as JSON, and copies
 * core info and settings into tables of their own. Opening creates the schema, keys the name index
 * and then brings older files up to date. A save encodes its JSON first, then takes the connection
 * lock and writes three tables in one transaction, while triggers keep the full-text name index in
 * step. Conversation loads share one column list, which a single mapper reads by position.
 * Ordinary deletion just sets a flag that those loads filter on; real deletion removes the rows.
 */
#include "sdk/db/conv_helper.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_serializer.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

// The stranger box keeps this many conversations, those with the highest stranger version.
constexpr int32_t kStrangerBoxCapacity = 200;
// searchConvByContact returns only conversations stored with this type.
constexpr int32_t kGroupConversationType = 2;

// A new file gets these columns at once, while an existing table is left untouched by IF NOT
// EXISTS. A column added here therefore also needs an entry in kUpgradeSteps, or saves and loads
// that name it fail on older files.
const char* const sql_create_conv_list_table =
    "CREATE TABLE IF NOT EXISTS CONV_LIST(conversation_id TEXT PRIMARY KEY, short_id BIGINT, type INTEGER, "
    "last_msg_index BIGINT, updated_time INTEGER, unread_count INTEGER, read_index BIGINT, inbox INTEGER, "
    "min_index BIGINT, drafted_time INTEGER, draft_content TEXT, ticket TEXT, local_info TEXT, is_member INTEGER, "
    "has_more INTEGER, member_count INTEGER, status INTEGER, participant TEXT, first_page TEXT, coreinfo TEXT, "
    "setting_info TEXT, deleted INTEGER DEFAULT 0, role INTEGER, last_show_msg_uuid TEXT, stranger INTEGER DEFAULT 0, "
    "sort_order INTEGER, min_index_v2 BIGINT, max_index_v2 BIGINT, read_index_v2 BIGINT, badge_count INTEGER, "
    "read_badge_count INTEGER, is_in_box INTEGER DEFAULT 0, stranger_version BIGINT DEFAULT 0, "
    "is_in_stranger_box INTEGER DEFAULT 0, delete_time INTEGER DEFAULT 0, last_msg_create_time INTEGER DEFAULT 0, "
    "other_pages TEXT, last_msg_uuid TEXT, ai_robots TEXT, hint_msg_uuid TEXT, is_folded INTEGER DEFAULT 0, "
    "max_index BIGINT DEFAULT -1, max_order BIGINT DEFAULT -1)";
// The text primary key leaves SQLite's own rowid in place beside it, and that rowid is what ties a
// row to its entry in search_conv_index.
const char* const sql_create_conv_coreinfo_table =
    "CREATE TABLE IF NOT EXISTS CONV_COREINFO(conversation_id TEXT PRIMARY KEY, info_version BIGINT, name TEXT, "
    "desc TEXT, icon TEXT, notice TEXT, owner_id INTEGER, sec_owner TEXT, ext TEXT, deleted INTEGER)";
// The spelling info_versation is the real column name and kSaveSetting uses it too. Changing it in
// these texts alone would make saves fail on files whose table already exists.
const char* const sql_create_conv_setting_table =
    "CREATE TABLE IF NOT EXISTS CONV_SETTING(conversation_id TEXT PRIMARY KEY, info_versation BIGINT, "
    "stick_top INTEGER, mute INTEGER, favor INTEGER, ext TEXT, deleted INTEGER)";
// "simple" is not one of fts5's built-in tokenizers, so it has to be registered on the connection
// before this statement runs. The same goes for the simple_query function that searchConv calls.
const char* const sql_create_fts_search_conv_index =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search_conv_index USING fts5(conversation_id, name, tokenize=\"simple\")";
// The index mirrors CONV_COREINFO: one entry per row, under that row's rowid (which the core-info upsert
// keeps), so a save or a delete finds its entry by key. A column filter on the full-text table would read
// every entry of every conversation. The entry changes only when the name does.
const char* const sql_fts_search_conv_index_trigger =
    "CREATE TRIGGER IF NOT EXISTS search_conv_index_ai AFTER INSERT ON conv_coreinfo BEGIN "
    "INSERT OR REPLACE INTO search_conv_index(rowid, conversation_id, name) "
    "VALUES (new.rowid, new.conversation_id, new.name); END;"
    "CREATE TRIGGER IF NOT EXISTS search_conv_index_ad AFTER DELETE ON conv_coreinfo BEGIN "
    "DELETE FROM search_conv_index WHERE rowid = old.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS search_conv_index_au AFTER UPDATE ON conv_coreinfo "
    "WHEN old.name IS NOT new.name OR old.conversation_id IS NOT new.conversation_id BEGIN "
    "DELETE FROM search_conv_index WHERE rowid = old.rowid; "
    "INSERT OR REPLACE INTO search_conv_index(rowid, conversation_id, name) "
    "VALUES (new.rowid, new.conversation_id, new.name); END;";
// Files made before the index was keyed hold entries under rowids of their own and triggers that remove
// them by conversation id; this tells them apart (the keyed delete trigger names old.rowid).
const char* const kConvNameIndexKeyed =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'search_conv_index_ad' AND "
    "sql LIKE '%old.rowid%'";
// Needed before the keyed triggers are created: they have the same names, so IF NOT EXISTS would
// otherwise keep the old ones.
const char* const kDropConvNameIndexTriggers =
    "DROP TRIGGER IF EXISTS search_conv_index_ai; DROP TRIGGER IF EXISTS search_conv_index_ad; "
    "DROP TRIGGER IF EXISTS search_conv_index_au;";
// Empties the index and fills it again from CONV_COREINFO, giving each entry the rowid of its row,
// which is the key the triggers use from then on.
const char* const kRebuildConvNameIndex =
    "DELETE FROM search_conv_index; INSERT INTO search_conv_index(rowid, conversation_id, name) "
    "SELECT rowid, conversation_id, name FROM CONV_COREINFO;";
const char* const sql_create_conv_list_index_table =
    "CREATE INDEX IF NOT EXISTS conv_list_index ON CONV_LIST(conversation_id DESC, sort_order DESC)";
// Holds one interval per conversation; the primary key lets updateMsgContinuity replace it with
// REPLACE.
const char* const sql_create_msg_continuity_table =
    "CREATE TABLE IF NOT EXISTS MSG_CONTINUITY(conversation_id TEXT PRIMARY KEY, min_index_v2 BIGINT, "
    "max_index_v2 BIGINT)";
// Lets the paged loads, which order by sort_order and stop at a limit, walk the index instead of
// sorting the whole table.
const char* const sql_create_conv_list_sort_order_index =
    "CREATE INDEX IF NOT EXISTS sql_create_conv_list_sort_order_index ON CONV_LIST(sort_order DESC)";

// Columns added to CONV_LIST since version 1, with the statement that adds each and its failure line.
constexpr SqlStore::AddColumnStep kUpgradeSteps[] = {
    {"last_msg_uuid", "ALTER TABLE 'CONV_LIST' ADD 'last_msg_uuid' TEXT",
     "onUpgrade sql_add_last_msg_uuid code : {}, error : {}", LoggerManager::kInfo},
    {"ai_robots", "ALTER TABLE 'CONV_LIST' ADD 'ai_robots' TEXT", "onUpgrade sql_add_ai_robots code : {}, error : {}",
     LoggerManager::kInfo},
    {"hint_msg_uuid", "ALTER TABLE 'CONV_LIST' ADD 'hint_msg_uuid' TEXT",
     "onUpgrade sql_add_hint_msg_uuid code : {}, error : {}", LoggerManager::kInfo},
    {"is_folded", "ALTER TABLE 'CONV_LIST' ADD 'is_folded' INTEGER DEFAULT 0",
     "onUpgrade sql_add_is_folded code : {}, error : {}", LoggerManager::kInfo},
    {"max_index", "ALTER TABLE 'CONV_LIST' ADD 'max_index' BIGINT DEFAULT -1",
     "onUpgrade sql_add_max_index code : {}, error : {}", LoggerManager::kInfo},
    {"max_order", "ALTER TABLE 'CONV_LIST' ADD 'max_order' BIGINT DEFAULT -1",
     "onUpgrade sql_add_max_order code : {}, error : {}", LoggerManager::kInfo},
};

// Statements of the save path, kept prepared on the connection (cachedStatement). Values are bound,
// never pasted.
const char* const kSaveConvList =
    "REPLACE INTO CONV_LIST(conversation_id, short_id, type, last_msg_index, updated_time, unread_count, read_index, "
    "inbox, min_index, drafted_time, draft_content, ticket, local_info, is_member, has_more, member_count, status, "
    "participant, first_page, coreinfo, setting_info, deleted, role, last_show_msg_uuid, stranger, sort_order, "
    "min_index_v2, max_index_v2, read_index_v2, badge_count, read_badge_count, is_in_box, stranger_version, "
    "is_in_stranger_box, delete_time, last_msg_create_time, last_msg_uuid, ai_robots, hint_msg_uuid, is_folded, "
    "max_index, max_order) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// An upsert, not a REPLACE: the update trigger then replaces the conversation's name-index entry.
const char* const kSaveCoreInfo =
    "INSERT INTO CONV_COREINFO(conversation_id, info_version, name, desc, icon, notice, owner_id, sec_owner, ext, "
    "deleted) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(conversation_id) DO UPDATE SET "
    "info_version = excluded.info_version, name = excluded.name, \"desc\" = excluded.\"desc\", icon = excluded.icon, "
    "notice = excluded.notice, owner_id = excluded.owner_id, sec_owner = excluded.sec_owner, ext = excluded.ext, "
    "deleted = excluded.deleted";
// REPLACE may give the row a new rowid. That is acceptable here, unlike for CONV_COREINFO, because
// no index in this schema is keyed by this table's rowid.
const char* const kSaveSetting =
    "REPLACE INTO CONV_SETTING(conversation_id, info_versation, stick_top, mute, favor, ext, deleted) "
    "VALUES(?, ?, ?, ?, ?, ?, ?)";

// The save path's statements as kept on the connection.
struct SaveStatements {
  // All three stay null until cachedStatements fills them, so they may be dereferenced only after
  // it has returned true.
  StoreStatement* convList = nullptr;
  StoreStatement* coreInfo = nullptr;
  StoreStatement* setting = nullptr;
};

// SQLite owns the column's text and may free it on the next step or reset, so callers get a string
// of their own.
std::string columnText(sqlite3_stmt* stmt, int col) { return db_utils::convert_string(sqlite3_column_text(stmt, col)); }

// Compact, keys in byte order, non-ASCII as UTF-8; bytes that are not UTF-8 are replaced, not thrown.
std::string localInfoJson(const std::unordered_map<std::string, std::string>& localInfo) {
  // Starting from an object makes an empty map encode as {} and not as null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : localInfo) {
    j[key] = value;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unordered_map<std::string, std::string> parseLocalInfo(const std::string& text) {
  try {
    return Tavrin::parseJson(text).get<std::unordered_map<std::string, std::string>>();
  } catch (const std::exception&) {
    // A throw gives an empty map, never one with part of the entries.
    return {};
  }
}

template <class T>
std::string toJson(const T& value) {
  return Tavrin::Serializer<Tavrin::JsonTarget>::write(value);
}

}  // namespace

namespace serialize {

template <class T>
void parse(const std::string& json, T& record) {
  try {
    // Read into a separate result and moved over only on success, so a failure midway cannot leave
    // the record half filled. For a freshly mapped conversation that means the record keeps its
    // initial values.
    auto read = Tavrin::Serializer<Tavrin::JsonTarget>::read<T>(json, "");
    record = std::move(read.value());
  } catch (const std::exception&) {
    // An unreadable column leaves the record as it was.
  }
}

// The template's body lives in this source file, so code elsewhere can link only to the types
// instantiated here. A further record type needs its own line.
template void parse<Participant>(const std::string&, Participant&);
template void parse<ParticipantsPage>(const std::string&, ParticipantsPage&);
template void parse<ConversationCoreInfo>(const std::string&, ConversationCoreInfo&);
template void parse<ConversationSettingInfo>(const std::string&, ConversationSettingInfo&);

}  // namespace serialize

// A list that cannot be encoded becomes empty text and does not stop the conversation's save.
// parseAiBotsFromJsonString passes over empty text, so on the next load the list stays as it was
// before the call.
std::string aiBotsToJsonString(std::vector<RobotInfo> bots) {
  try {
    return toJson(bots);
  } catch (const std::exception&) {
    return "";
  }
}

void parseAiBotsFromJsonString(std::vector<RobotInfo>& bots, std::string json) {
  if (json.empty()) {
    return;
  }
  try {
    auto read = Tavrin::Serializer<Tavrin::JsonTarget>::read<std::vector<RobotInfo>>(json, "");
    // Replaces the caller's list only after a complete read; on failure the list is unchanged and
    // the error is logged.
    bots = std::move(read.value());
  } catch (const std::exception& e) {
    logger().error("parseAiBotsFromJsonString {}", e.what());
  }
}

// Builds a conversation from the current row. Columns are read by position, 0 to 25, so the
// statement must select sql_for_select_conv in exactly this order; a column inserted in the middle
// of that list shifts everything after it. Setting info comes from the JSON column alone, not from
// the separate index columns that saveConversation also writes.
std::shared_ptr<Conversation> mapperDBColumnToConversation(sqlite3_stmt* stmt) {
  auto c = std::make_shared<Conversation>();
  c->id = columnText(stmt, 0);
  c->shortId = sqlite3_column_int64(stmt, 1);
  c->type = sqlite3_column_int(stmt, 2);
  c->unreadCount = sqlite3_column_int(stmt, 3);
  c->inboxType = sqlite3_column_int(stmt, 4);
  c->ticket = columnText(stmt, 5);
  c->isParticipant = sqlite3_column_int(stmt, 6) != 0;
  c->participantCount = sqlite3_column_int(stmt, 7);
  serialize::parse(columnText(stmt, 8), c->userInfo);
  serialize::parse(columnText(stmt, 9), c->firstPage);
  serialize::parse(columnText(stmt, 10), c->coreInfo);
  serialize::parse(columnText(stmt, 11), c->settingInfo);
  c->isStranger = sqlite3_column_int(stmt, 12) != 0;
  c->lastMsgIndex = sqlite3_column_int64(stmt, 13);
  c->lastMsgCreateTime = sqlite3_column_int64(stmt, 14);
  c->sortOrder = sqlite3_column_int64(stmt, 15);
  c->setBadgeCount(sqlite3_column_int(stmt, 16));
  c->lastMsgUuid = columnText(stmt, 17);
  parseAiBotsFromJsonString(c->bots, columnText(stmt, 18));
  c->hintMsgUuid = columnText(stmt, 19);
  const std::string localInfo = columnText(stmt, 20);
  // With no text the map keeps its initial state and the parser is not called, which would
  // otherwise throw and catch for nothing.
  if (!localInfo.empty()) {
    c->localInfo = parseLocalInfo(localInfo);
  }
  c->isFolded = sqlite3_column_int(stmt, 21) != 0;
  c->setMaxIndex(sqlite3_column_int64(stmt, 22));
  c->setMaxOrder(sqlite3_column_int64(stmt, 23));
  c->strangerVersion = sqlite3_column_int64(stmt, 24);
  c->isInStrangerBox = sqlite3_column_int(stmt, 25) != 0;
  return c;
}

ConvDbHelper::ConvDbHelper(CoreCtx* ctx) : SqlStore(ctx) {}

// May give null, and the schema methods then skip the member tables. The deletes and
// searchConvByContact still name PARTICIPANT, so they need that table in this same database.
std::shared_ptr<IDbMemberTables> ConvDbHelper::memberTables_() const {
  return resolve<IDbMemberTables>(ServiceIdentity::kGroupMemberManager);
}

// --- schema ---------------------------------------------------------------------------------------------

int ConvDbHelper::init(sqlite3* db) {
  // A stored version from 1 to kVersion - 1 takes the upgrade path: were kVersion 9, files at 1 to
  // 8 would upgrade and a file at 9 would not. The callbacks work on db_ and connectionLock_,
  // which have to be set by the time they run.
  return open_(db, {.walFailureLog = "ConvDbHelper start wal failed, code: {}",
                    .version = kVersion,
                    // A new file (0) only gets the version: it was just created whole.
                    .upgradesFrom = [](int stored) { return stored >= 1 && stored < kVersion; },
                    .createTables = [this] { return createTables(); },
                    .upgrade = [this](int stored) { return onUpgrade(stored, kVersion); },
                    .downgrade = [this](int stored) { onDowngrade(stored, kVersion); }});
}

// Creates what is missing and returns the first non-zero code, leaving later steps undone. Every
// statement of its own is IF NOT EXISTS, so it can run on existing files as well as new ones. The
// base tables come first because SQLite refuses a trigger or an index on a table that does not
// exist yet.
int ConvDbHelper::createTables() {
  static const CreateStep kBefore[] = {
      {sql_create_conv_list_table, "sql_create_conv_list_table failed. err: {}"},
      {sql_create_conv_coreinfo_table, "sql_create_conv_coreinfo_table failed. err: {}"},
      {sql_create_conv_setting_table, "sql_create_conv_setting_table failed. err: {}"},
  };
  static const CreateStep kAfter[] = {
      {sql_create_fts_search_conv_index, "sql_create_fts_search_conv_index failed. err: {}"},
      {sql_fts_search_conv_index_trigger, "sql_fts_search_conv_index_trigger failed. err: {}"},
      {sql_create_conv_list_index_table, "sql_create_conv_list_index_table failed. err: {}"},
      {sql_create_msg_continuity_table, "sql_create_msg_continuity_table failed. err: {}"},
      {sql_create_conv_list_sort_order_index, "sql_create_conv_list_sort_order_index failed. err: {}"},
  };
  if (const int code = createAll_(kBefore, LoggerManager::kError); code != 0) {
    return code;
  }
  if (auto members = memberTables_()) {
    // The member store gets the same connection, so its tables land in this database, where the
    // deletes can cover them in one transaction and searches can join them.
    if (const int code = members->initDB(db_); code != 0) {
      logger().error("sql_create_participant_table failed. err: {}", "");
      return code;
    }
  }
  if (const int code = createAll_(kAfter, LoggerManager::kError); code != 0) {
    return code;
  }
  // Comes last because it needs the index table and the triggers. On a new file the triggers just
  // created are already keyed, so this only reads the schema and returns.
  return keyConvNameIndex_();
}

int ConvDbHelper::keyConvNameIndex_() {
  int keyed = 0;
  // A failed query is reported as an error and not taken as "not keyed", which would start a
  // needless rebuild. COUNT(*) yields a row even when nothing matches, so after success a 0 is a
  // real answer.
  if (!runQuery(db_, kConvNameIndexKeyed, "keyConvNameIndex", getContext_(),
                [&](sqlite3_stmt* stmt) { keyed = sqlite3_column_int(stmt, 0); })) {
    return SQLITE_ERROR;
  }
  if (keyed != 0) {
    return 0;
  }
  // Triggers and entries change together: a file left half-way would have keyed triggers over entries
  // under other rowids, and a later insert could collide with one of them.
  int failed = SQLITE_ERROR;  // unless a step says which
  // SQLite's schema changes are transactional, so a failure in the rebuild also brings back the
  // dropped triggers.
  const bool done = runTransaction(db_, "keyConvNameIndex", getContext_(), [&] {
    // The order matters: drop the old triggers, create the keyed ones under the freed names, then
    // rebuild the entries. The first failing step stops the loop and its code is kept for the
    // caller.
    for (const char* sql : {kDropConvNameIndexTriggers, sql_fts_search_conv_index_trigger, kRebuildConvNameIndex}) {
      std::string err;
      if (const int code = db_utils::execute_sql(db_, sql, err); code != 0) {
        logger().error("keyConvNameIndex failed. err: {}", err);
        failed = code;
        return false;
      }
    }
    return true;
  });
  // When the transaction fails outside the three steps, for example at commit, no step has set a
  // code and the general SQLITE_ERROR is returned.
  return done ? 0 : failed;
}

bool ConvDbHelper::onUpgrade(int oldVersion, int newVersion) {
  logger().debug("ConvDbHelper::onUpgrade old_version: {}, new_version: {}", oldVersion, newVersion);
  if (!connectionLock_) {
    return false;  // not opened through init
  }
  // Held over all the upgrade steps, so no other store writes on this connection between them.
  // dataUpgrade locks again when it saves or deletes, which works because the mutex is recursive.
  std::lock_guard guard(*connectionLock_);
  // Must come before dataUpgrade, which loads and saves whole conversations with statements that
  // name the added columns.
  if (!addMissingColumns_("CONV_LIST", kUpgradeSteps)) {
    return false;
  }
  if (auto members = memberTables_()) {
    if (!members->upgradeDB(oldVersion, newVersion)) {
      return false;
    }
  }
  // False when one of its saves failed, even though the remaining conversations were still
  // processed.
  return dataUpgrade(oldVersion, newVersion);
}

// Reports no result: the caller cannot tell whether a row was rewritten. dataDowngrade changes
// rows only when the target version is 1.
void ConvDbHelper::onDowngrade(int oldVersion, int newVersion) {
  logger().debug("ConvDbHelper::onDowngrade old_version: {}, new_version: {}", oldVersion, newVersion);
  if (auto members = memberTables_()) {
    members->downgradeDB(oldVersion, newVersion);
  }
  dataDowngrade(oldVersion, newVersion);
}

// --- saving ---------------------------------------------------------------------------------------------

namespace {

// Smaller pages are written out each time: their text costs less than keeping a copy of the page.
constexpr size_t kFirstPageTextMinMembers = 16;

// The member lists are compared last, so a different flag or cursor settles it cheaply. Whatever
// else firstPageText_ comes to write has to be compared here too; otherwise a changed page would
// be taken as the same and its old text saved.
bool samePage(const ParticipantsPage& a, const ParticipantsPage& b) {
  return a.hasMore == b.hasMore && a.cursor.value() == b.cursor.value() && a.participants == b.participants;
}

}  // namespace

// A copy of a page as it was last encoded, together with its text. The copy is what lets a later
// save find out, without encoding again, whether the text still fits.
struct ConvDbHelper::FirstPageText {
  ParticipantsPage page;
  // Shared, so a save can go on using the text after another thread has replaced or dropped the
  // entry.
  std::shared_ptr<const std::string> json;
};

std::string ConvDbHelper::firstPageText_(const ParticipantsPage& page) const { return toJson(page); }

// Gives the JSON of a first page, reusing the last text while the page is unchanged. With 15
// members the page is encoded on each call and nothing is kept; from 16 on, the text and a copy of
// the page are kept. Encoding and comparing run without the mutex, so a large page does not hold
// up saves of other conversations. Two threads saving the same conversation may both encode; the
// later one's entry stays.
std::shared_ptr<const std::string> ConvDbHelper::firstPageJson_(const std::string& conversationId,
                                                                const ParticipantsPage& page) {
  if (page.participants.size() < kFirstPageTextMinMembers) {
    {
      // A larger page kept before is no longer the one this conversation writes.
      std::lock_guard guard(firstPageTextsMutex_);
      forgetFirstPageLocked_(conversationId);
    }
    return std::make_shared<const std::string>(firstPageText_(page));
  }
  std::shared_ptr<const FirstPageText> kept;
  {
    std::lock_guard guard(firstPageTextsMutex_);
    if (const auto it = firstPageTexts_.find(conversationId); it != firstPageTexts_.end()) {
      // Saved again: the most recent now, whether or not its page changed.
      firstPageTextOrder_.splice(firstPageTextOrder_.begin(), firstPageTextOrder_, it->second);
      kept = it->second->text;
    }
  }
  // Compared outside the lock: a kept entry is never changed, only replaced.
  if (kept && samePage(kept->page, page)) {
    return kept->json;
  }
  auto fresh = std::make_shared<FirstPageText>();
  fresh->page = page;
  fresh->json = std::make_shared<const std::string>(firstPageText_(page));
  // The mutex was released in between, so another thread may have added or dropped this
  // conversation's entry. keepFirstPageLocked_ therefore looks it up again and does not rely on
  // the earlier search.
  std::lock_guard guard(firstPageTextsMutex_);
  keepFirstPageLocked_(conversationId, fresh);
  return fresh->json;
}

// Stores or replaces a text and makes it the most recent. The caller holds firstPageTextsMutex_.
// The list runs from newest to oldest and the map points into it; splice moves a node without
// invalidating iterators, so the map needs no update when the order changes.
void ConvDbHelper::keepFirstPageLocked_(const std::string& conversationId, std::shared_ptr<const FirstPageText> text) {
  if (const auto it = firstPageTexts_.find(conversationId); it != firstPageTexts_.end()) {
    it->second->text = std::move(text);
    firstPageTextOrder_.splice(firstPageTextOrder_.begin(), firstPageTextOrder_, it->second);
    return;
  }
  // Goes into the list first because the map stores an iterator to the new node.
  firstPageTextOrder_.push_front({conversationId, std::move(text)});
  try {
    firstPageTexts_.emplace(conversationId, firstPageTextOrder_.begin());
  } catch (...) {
    firstPageTextOrder_.pop_front();  // every kept page stays indexed, so the bound holds
    throw;
  }
  // One call adds at most one entry, so dropping a single one is enough to return to the limit.
  if (firstPageTextOrder_.size() > kFirstPageTextsKept) {
    // The map entry goes first, since its key is read from the list node that pop_back destroys.
    firstPageTexts_.erase(firstPageTextOrder_.back().conversationId);
    firstPageTextOrder_.pop_back();
  }
}

void ConvDbHelper::forgetFirstPageLocked_(const std::string& conversationId) {
  if (const auto it = firstPageTexts_.find(conversationId); it != firstPageTexts_.end()) {
    // The node is erased while the map entry still holds its iterator; the other way round, the
    // iterator would be lost. Does nothing for a conversation with no kept text, and needs
    // firstPageTextsMutex_ held.
    firstPageTextOrder_.erase(it->second);
    firstPageTexts_.erase(it);
  }
}

// Writes the whole conversation to CONV_LIST, CONV_COREINFO and CONV_SETTING, or to none of them.
// False for a null conversation, a store not yet opened, or a failed prepare, statement or
// transaction.
bool ConvDbHelper::saveConversation(const std::shared_ptr<Conversation>& conversation) {
  if (!conversation || !connectionLock_) {
    return false;
  }
  const Conversation& c = *conversation;
  // All encoding is done before the lock is taken, so large JSON does not block other users of the
  // connection, and an encoder that throws does so with no transaction open.
  const std::string participant = toJson(c.userInfo);
  // Takes and releases firstPageTextsMutex_ inside. During an upgrade the connection lock is
  // already held at this point, so the order is connection lock first. Taking the connection lock
  // while holding the text mutex could deadlock.
  const std::shared_ptr<const std::string> firstPage = firstPageJson_(c.id, c.firstPage);
  const std::string coreInfo = toJson(c.coreInfo);
  const std::string settingInfo = toJson(c.settingInfo);
  const std::string localInfo = localInfoJson(c.localInfo);
  const std::string bots = aiBotsToJsonString(c.bots);
  const std::string coreExt = toJson(c.coreInfo.ext);
  const std::string settingExt = toJson(c.settingInfo.ext);
  CoreCtx* ctx = getContext_();

  // Covers the cached statements as well as the transaction: they belong to the connection, and
  // another thread binding them at the same time would mix two conversations' values.
  std::lock_guard guard(*connectionLock_);
  SaveStatements s;
  // All three are prepared before the transaction starts, so a statement that does not compile
  // fails the save before anything is written.
  if (!cachedStatements(db_, {{&s.convList, kSaveConvList}, {&s.coreInfo, kSaveCoreInfo}, {&s.setting, kSaveSetting}},
                        "saveConversation", ctx)) {
    return false;
  }
  // A false from the body abandons the writes made so far, so the list row never goes in without
  // its core info and settings.
  return runTransaction(db_, "saveConversation", ctx, [&] {
    StoreStatement& l = *s.convList;
    // SQLite numbers parameters from 1, hence the increment before each use. The 42 binds follow
    // the column order of kSaveConvList, the last being max_order at 42; a new column needs its
    // name, its placeholder and its bind at the same place.
    int i = 0;
    l.bind(++i, c.id);
    l.bind(++i, c.shortId);
    l.bind(++i, int64_t{c.type});
    l.bind(++i, c.lastMsgIndex);
    // REPLACE writes a completely new row, so columns without a value in the conversation get a
    // fixed one here. A column missing from the statement, such as other_pages, falls back to its
    // default on each save.
    l.bind(++i, int64_t{0});  // updated_time
    l.bind(++i, c.unreadCount);
    l.bind(++i, c.settingInfo.readIndex.value());
    l.bind(++i, int64_t{c.inboxType});
    l.bind(++i, c.settingInfo.minIndex.value());
    l.bind(++i, int64_t{0});        // drafted_time
    l.bind(++i, std::string("0"));  // draft_content
    l.bind(++i, c.ticket);
    l.bind(++i, localInfo);
    l.bind(++i, int64_t{c.isParticipant ? 1 : 0});
    l.bind(++i, int64_t{0});  // has_more
    l.bind(++i, int64_t{c.participantCount});
    l.bind(++i, int64_t{0});  // status
    l.bind(++i, participant);
    l.bind(++i, *firstPage);
    l.bind(++i, coreInfo);
    l.bind(++i, settingInfo);
    // Written as the conversation holds it, so saving one with 0 here after deleteConversation
    // makes it visible to the loads again.
    l.bind(++i, int64_t{c.deleted});
    l.bind(++i, int64_t{0});  // role
    l.bind(++i, int64_t{0});  // last_show_msg_uuid
    l.bind(++i, int64_t{c.isStranger ? 1 : 0});
    l.bind(++i, c.sortOrder);
    l.bind(++i, c.settingInfo.minIndexV2.value());
    l.bind(++i, int64_t{0});  // max_index_v2
    l.bind(++i, c.settingInfo.readIndexV2.value());
    l.bind(++i, int64_t{c.badgeCount});
    l.bind(++i, int64_t{c.settingInfo.readBadgeCount});
    l.bind(++i, int64_t{0});  // is_in_box
    l.bind(++i, c.strangerVersion);
    l.bind(++i, int64_t{c.isInStrangerBox ? 1 : 0});
    l.bind(++i, int64_t{0});  // delete_time
    l.bind(++i, c.lastMsgCreateTime);
    l.bind(++i, c.lastMsgUuid);
    l.bind(++i, bots);
    l.bind(++i, c.hintMsgUuid);
    l.bind(++i, int64_t{c.isFolded ? 1 : 0});
    l.bind(++i, c.maxIndex);
    l.bind(++i, c.maxOrder);
    if (!l.run("saveConversation", ctx)) {
      logger().error("StorageManager::saveConversation resMsg: {}", sqlite3_errmsg(db_));
      return false;
    }
    // This write also keeps the name index current. A new conversation fires the insert trigger;
    // an existing one takes the conflict branch and keeps its rowid, and the update trigger
    // replaces the index entry only if the name or id differs.
    StoreStatement& core = *s.coreInfo;
    core.bind(1, c.id);
    core.bind(2, c.coreInfo.version.value());
    core.bind(3, c.coreInfo.name);
    core.bind(4, c.coreInfo.desc);
    core.bind(5, c.coreInfo.icon);
    core.bind(6, c.coreInfo.notice);
    core.bind(7, c.coreInfo.owner.value());
    core.bind(8, c.coreInfo.secOwner);
    core.bind(9, coreExt);
    // Clears the flag that softDelete_ sets in this table; the list row takes its own from the
    // conversation.
    core.bind(10, int64_t{0});
    if (!core.run("saveConversation", ctx)) {
      logger().info("StorageManager::saveConversation sql_insert_core_info_table failed. err: {}", sqlite3_errmsg(db_));
      return false;
    }
    StoreStatement& setting = *s.setting;
    setting.bind(1, c.id);
    setting.bind(2, c.settingInfo.version.value());
    setting.bind(3, int64_t{c.settingInfo.stickOnTop});
    setting.bind(4, int64_t{c.settingInfo.mute});
    setting.bind(5, int64_t{c.settingInfo.favorite});
    setting.bind(6, settingExt);
    setting.bind(7, int64_t{0});
    if (!setting.run("saveConversation", ctx)) {
      logger().info("StorageManager::saveConversation sql_insert_setting_info_table failed. err: {}",
                    sqlite3_errmsg(db_));
      return false;
    }
    return true;
  });
}

// --- minimum index, deletion ------------------------------------------------------------------------------

void ConvDbHelper::updateMinIndex(const std::string& conversationId, int64_t minIndex) {
  // Without a lock the store was never opened, so there is no connection to write to.
  if (!connectionLock_) {
    return;
  }
  std::lock_guard guard(*connectionLock_);
  std::string err;
  // Changes this one column and leaves the JSON in setting_info alone; a later saveConversation
  // writes min_index again from settingInfo.minIndex. An id with no row changes nothing and is not
  // reported as a failure.
  if (db_utils::execute_sql(db_,
                            fmt::format("UPDATE CONV_LIST SET min_index = {} WHERE conversation_id = '{}'", minIndex,
                                        db_utils::sql_escape(conversationId)),
                            err) != 0 &&
      !err.empty()) {
    logger().debug("StorageManager::updateMinIndex sql_update_minIndex failed. err: {}", err);
  }
}

// Returns -1 when there is no row or the query fails before giving one. A NULL column reads as 0,
// as SQLite converts it. Soft-deleted conversations are included.
int64_t ConvDbHelper::getLocalMinIndex(const std::string& conversationId) {
  int64_t minIndex = -1;
  query_(
      fmt::format("select min_index from CONV_LIST WHERE conversation_id = '{}'", db_utils::sql_escape(conversationId)),
      "getLocalMinIndex", [&](sqlite3_stmt* stmt) { minIndex = sqlite3_column_int64(stmt, 0); });
  return minIndex;
}

// Flags the conversation in four tables and stops at the first failure. It opens no transaction
// and takes no lock, so the caller must hold both, otherwise an early stop would leave the tables
// disagreeing. An update that matches no row counts as success.
bool ConvDbHelper::softDelete_(const std::string& conversationId) {
  struct Step {
    const char* sql;
    const char* failureLog;
  };
  static constexpr Step kSteps[] = {
      {"UPDATE CONV_LIST SET deleted = 1 WHERE conversation_id = '{}'",
       "StorageManager::deleteConversation sql_delete_conv_list failed. err: {}"},
      {"UPDATE CONV_COREINFO SET deleted = 1 WHERE conversation_id = '{}'",
       "StorageManager::deleteConversation sql_delete_conv_coreinfo failed. err: {}"},
      {"UPDATE CONV_SETTING SET deleted =1 WHERE conversation_id = '{}'",
       "StorageManager::deleteConversation sql_delete_conv_settinginfo failed. err: {}"},
      {"UPDATE PARTICIPANT SET deleted=1 WHERE conversation_id = '{}'",
       "StorageManager::deleteConversation sql_delete_participant failed. err: {}"},
  };
  const std::string id = db_utils::sql_escape(conversationId);
  for (const auto& step : kSteps) {
    std::string err;
    // The format text comes out of the table at run time, so fmt needs fmt::runtime in place of
    // its compile-time check.
    if (db_utils::execute_sql(db_, fmt::format(fmt::runtime(step.sql), id), err) != 0) {
      logger().error(step.failureLog, err);
      return false;
    }
  }
  return true;
}

bool ConvDbHelper::softDeleteInTransaction_(const std::string& conversationId) {
  if (!connectionLock_) {
    return false;
  }
  std::lock_guard guard(*connectionLock_);
  return runTransaction(db_, "deleteConversation", getContext_(), [&] { return softDelete_(conversationId); });
}

// The result is dropped, so callers do not learn of a failure here; softDelete_ logs a failing
// step.
void ConvDbHelper::deleteConversation(const std::string& conversationId) { softDeleteInTransaction_(conversationId); }

// Removes the rows themselves, in one transaction. Deleting from CONV_COREINFO fires the delete
// trigger, so the name index needs no step of its own. An empty id is ignored.
void ConvDbHelper::realDeleteConversation(const std::string& conversationId) {
  if (conversationId.empty() || !connectionLock_) {
    return;
  }
  struct Step {
    const char* sql;
    const char* failureLog;
  };
  static constexpr Step kSteps[] = {
      {"DELETE FROM CONV_LIST WHERE conversation_id = '{}'", "从CONV_LIST中删除会话异常, convId:{}, err:{}"},
      {"DELETE FROM CONV_COREINFO WHERE conversation_id = '{}'",
       "从CONV_COREINFO中删除coreinfo异常, convId:{}, err:{}"},
      {"DELETE FROM CONV_SETTING WHERE conversation_id = '{}'",
       "从CONV_SETTING中删除settinginfo异常, convId:{}, err:{}"},
      {"DELETE FROM PARTICIPANT WHERE conversation_id = '{}'", "从PARTICIPANT中删除成员异常, convId:{}, err:{}"},
  };
  {
    // In a block of its own, so this mutex is released before the connection lock is taken. If the
    // transaction then fails, the lost text only costs one more encoding at the next save.
    std::lock_guard texts(firstPageTextsMutex_);
    forgetFirstPageLocked_(conversationId);
  }
  const std::string id = db_utils::sql_escape(conversationId);
  std::lock_guard guard(*connectionLock_);
  runTransaction(db_, "realDeleteConversation", getContext_(), [&] {
    for (const auto& step : kSteps) {
      std::string err;
      if (!db_utils::execute_sql_v2(db_, fmt::format(fmt::runtime(step.sql), id), err, "realDeleteConversation",
                                    getContext_())) {
        logger().error(step.failureLog, conversationId, err);
        return false;
      }
    }
    return true;
  });
}

// --- loads ----------------------------------------------------------------------------------------------

void ConvDbHelper::loadConversations_(const std::string& sql, const char* tag,
                                      std::vector<std::shared_ptr<Conversation>>& conversations) {
  // Appends to the vector without clearing it; callers that want a fresh list clear it first. The
  // SQL must select sql_for_select_conv, as the mapper reads by position.
  query_(sql, tag, [&](sqlite3_stmt* stmt) { conversations.push_back(mapperDBColumnToConversation(stmt)); });
}

void ConvDbHelper::loadConversation(std::map<std::string, std::shared_ptr<Conversation>>& conversations) {
  query_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0", sql_for_select_conv), "loadConversation",
         [&](sqlite3_stmt* stmt) {
           auto conv = mapperDBColumnToConversation(stmt);
           // emplace keeps an entry already in the map, so a conversation the caller put there is
           // not replaced by the stored one.
           conversations.emplace(conv->id, conv);
         });
}

std::shared_ptr<Conversation> ConvDbHelper::loadConversationWithConvId(const std::string& conversationId) {
  // Read for every conversation a host opens: bound and kept prepared, since parsing the text cost as much
  // as the read.
  // Never destroyed: store threads of a release still under way may read it while exit destroys statics.
  static const std::string& kSql = *new std::string(
      fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND conversation_id = ?", sql_for_select_conv));
  std::shared_ptr<Conversation> result;
  // The result stays null when the id is unknown, soft-deleted or the query fails; the caller
  // cannot tell these apart.
  cachedQuery_(kSql, {conversationId}, "loadConversationWithConvId",
               [&](sqlite3_stmt* stmt) { result = mapperDBColumnToConversation(stmt); });
  return result;
}

// Loads the next page below a sort order, leaving out folded and stranger-box conversations. With
// stored orders 90, 80 and 70 and a limit of 2, passing 100 gives 90 and 80, and passing 80 then
// gives 70. The bound itself is excluded, so the last conversation of a page is not loaded twice.
void ConvDbHelper::loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t limit,
                                                      std::vector<std::shared_ptr<Conversation>>& conversations) {
  // Returns before the clear below, so the vector keeps its content for a zero argument. A
  // negative limit passes, and SQLite takes it as no limit.
  if (sortOrder == 0 || limit == 0) {
    return;
  }
  conversations.clear();
  loadConversations_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND sort_order < {} AND sort_order != 0 "
                                 "AND is_folded != 1 AND is_in_stranger_box != 1 ORDER BY sort_order DESC LIMIT {}",
                                 sql_for_select_conv, sortOrder, limit),
                     "loadMoreConversationsWithSortOrder", conversations);
}

// Both ends are included and the first is the higher one: 90 and 70 select orders 90, 80 and 70,
// whereas 70 and 90 are logged and give an empty result. The SQL has no ORDER BY, so callers must
// not rely on the order of the result.
std::vector<std::shared_ptr<Conversation>> ConvDbHelper::loadConvsWithSortOrderRange(int64_t beginSortOrder,
                                                                                     int64_t endSortOrder) {
  std::vector<std::shared_ptr<Conversation>> result;
  if (beginSortOrder < endSortOrder || beginSortOrder < 1 || endSortOrder < 1) {
    logger().info("loadConvsWithSortOrderRange不合理参数,beginSortOrder:{}, endSortOrder:{}", beginSortOrder,
                  endSortOrder);
    return result;
  }
  loadConversations_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND sort_order <= {} AND sort_order >= {} "
                                 "AND is_folded != 1 AND is_in_stranger_box != 1",
                                 sql_for_select_conv, beginSortOrder, endSortOrder),
                     "loadConvsWithSortOrderRange", result);
  return result;
}

// Picks by last-message time, not by sort order as queryFoldConversations does, so the two can put
// different conversations first. With no match the caller's pointer is left as it was.
void ConvDbHelper::loadLastFoldConversation(std::shared_ptr<Conversation>& conversation) {
  query_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND sort_order != 0 AND is_folded == 1 ORDER BY "
                     "last_msg_create_time DESC LIMIT 1",
                     sql_for_select_conv),
         "loadLastFoldConversation", [&](sqlite3_stmt* stmt) { conversation = mapperDBColumnToConversation(stmt); });
}

void ConvDbHelper::queryFoldConversations(std::vector<std::shared_ptr<Conversation>>& conversations) {
  // Adds to whatever the caller's vector already holds.
  loadConversations_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND sort_order != 0 AND is_folded == 1 "
                                 "ORDER BY sort_order DESC",
                                 sql_for_select_conv),
                     "queryFoldConversations", conversations);
}

// The stranger-box conversation with the highest sort order, or null when the box is empty or the
// query fails.
std::shared_ptr<Conversation> ConvDbHelper::loadLastStrangerConversation() {
  std::shared_ptr<Conversation> result;
  query_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND sort_order != 0 AND is_in_stranger_box == 1 "
                     "ORDER BY sort_order DESC LIMIT 1",
                     sql_for_select_conv),
         "loadLastStrangerConversation", [&](sqlite3_stmt* stmt) { result = mapperDBColumnToConversation(stmt); });
  return result;
}

std::vector<std::shared_ptr<Conversation>> ConvDbHelper::queryStrangerConversations() {
  std::vector<std::shared_ptr<Conversation>> result;
  loadConversations_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND sort_order != 0 AND "
                                 "is_in_stranger_box == 1 ORDER BY sort_order DESC",
                                 sql_for_select_conv),
                     "queryStrangerConversations", result);
  return result;
}

void ConvDbHelper::loadConvListWithUnreadCount(std::vector<std::shared_ptr<Conversation>>& conversations) {
  // Cleared even if the query then fails, so old entries are never mistaken for a new result.
  conversations.clear();
  loadConversations_(fmt::format("SELECT {} FROM CONV_LIST WHERE deleted = 0 AND unread_count != 0 AND is_folded != 1 "
                                 "AND is_in_stranger_box != 1",
                                 sql_for_select_conv),
                     "loadConvListWithUnreadCount", conversations);
}

// --- core info, continuity, counts ------------------------------------------------------------------------

std::string ConvDbHelper::getCoreInfo(const std::string& conversationId) {
  std::string result;
  if (conversationId.empty()) {
    return result;
  }
  // There is no filter on the deleted flag, so a soft-deleted conversation still gives its core
  // info. An unknown id and a failed query both give empty text.
  query_(
      fmt::format("select coreinfo from conv_list where conversation_id = '{}'", db_utils::sql_escape(conversationId)),
      "getCoreInfo", [&](sqlite3_stmt* stmt) { result = columnText(stmt, 0); });
  return result;
}

std::map<std::string, std::string> ConvDbHelper::batchGetCoreInfo(const std::vector<std::string>& conversationIds) {
  std::map<std::string, std::string> result;
  if (conversationIds.empty()) {
    return result;
  }
  // An id without a row gets no entry in the map, which sets it apart from one whose core info is
  // stored as empty text.
  query_(fmt::format("select conversation_id, coreinfo from conv_list where conversation_id in {}",
                     db_utils::generate_sql_for_in(conversationIds)),
         "batchGetCoreInfo", [&](sqlite3_stmt* stmt) { result[columnText(stmt, 0)] = columnText(stmt, 1); });
  return result;
}

void ConvDbHelper::updateMsgContinuity(const std::string& conversationId, const Interval& interval) {
  if (conversationId.empty() || !connectionLock_) {
    return;
  }
  std::lock_guard guard(*connectionLock_);
  char* msg = nullptr;
  // Replaces the stored interval outright; nothing is merged with the previous one, so the caller
  // has to pass the complete interval.
  const int rc = sqlite3_exec(db_,
                              fmt::format("REPLACE INTO MSG_CONTINUITY(conversation_id, min_index_v2, max_index_v2) "
                                          "VALUES('{}', {}, {});",
                                          db_utils::sql_escape(conversationId), interval.lower, interval.upper)
                                  .c_str(),
                              nullptr, nullptr, &msg);
  // SQLite allocates the message and the caller must free it; passing null is allowed, so success
  // needs no special case.
  sqlite3_free(msg);
  if (rc != SQLITE_OK) {
    logger().debug("updateMsgContinuity failed. err: {}", rc);
  }
}

Interval ConvDbHelper::getMsgContinuityInterval(const std::string& conversationId) {
  Interval result;
  if (conversationId.empty()) {
    return result;
  }
  query_(fmt::format("SELECT min_index_v2, max_index_v2 FROM MSG_CONTINUITY WHERE conversation_id = '{}'",
                     db_utils::sql_escape(conversationId)),
         "getMsgContinuityInterval", [&](sqlite3_stmt* stmt) {
           result.lower = sqlite3_column_int64(stmt, 0);
           result.upper = sqlite3_column_int64(stmt, 1);
         });
  return result;
}

int32_t ConvDbHelper::getCountOfAllConvs() {
  int32_t count = 0;
  // The count stays 0 when the query fails, the same as for an empty store.
  query_("SELECT COUNT(*) AS conv_count FROM CONV_LIST WHERE deleted = 0", "getCountOfAllConvs",
         [&](sqlite3_stmt* stmt) { count = sqlite3_column_int(stmt, 0); });
  return count;
}

std::vector<std::string> ConvDbHelper::loadAllConvIdOrderBySortOrder() {
  std::vector<std::string> ids;
  // Skips conversations with sort order 0, which getAllConvIds includes, so the two can differ in
  // length. Folded and stranger-box conversations are in both.
  query_("SELECT conversation_id FROM CONV_LIST WHERE deleted = 0 AND sort_order != 0 ORDER BY sort_order DESC",
         "loadAllConvIdOrderBySortOrder", [&](sqlite3_stmt* stmt) { ids.push_back(columnText(stmt, 0)); });
  return ids;
}

std::set<std::string> ConvDbHelper::getAllConvIds() {
  std::set<std::string> ids;
  query_("SELECT conversation_id FROM CONV_LIST WHERE deleted = 0", "getAllConvIds",
         [&](sqlite3_stmt* stmt) { ids.insert(columnText(stmt, 0)); });
  return ids;
}

void ConvDbHelper::updateLocalExt(const std::string& conversationId,
                                  const std::unordered_map<std::string, std::string>& localExt) {
  if (!connectionLock_) {
    return;
  }
  // Overwrites the whole map: keys missing from localExt are gone afterwards. The text is built
  // before the lock is taken.
  const std::string sql =
      fmt::format("UPDATE CONV_LIST SET local_info = '{}' WHERE conversation_id = '{}'",
                  db_utils::sql_escape(localInfoJson(localExt)), db_utils::sql_escape(conversationId));
  std::lock_guard guard(*connectionLock_);
  std::string err;
  db_utils::execute_sql_v2(db_, sql, err, "updateLocalExt", getContext_());
}

// Cuts the stranger box to its capacity and returns the lowest stranger version still in it.
// Returns -1 with nothing added to `trimmed` both on failure and when the box was not over
// capacity.
int64_t ConvDbHelper::trimStrangerConversations(std::vector<std::string>& trimmed) {
  if (!connectionLock_) {
    return -1;
  }
  std::lock_guard guard(*connectionLock_);
  int64_t lowestKept = -1;
  // Collected apart from the caller's list, so a transaction that fails adds no ids of
  // conversations that are still there.
  std::vector<std::string> removed;
  // Count, pick and soft-delete in one transaction, so the box is never trimmed twice over.
  const bool ok = runTransaction(db_, "trimStrangerConversations", getContext_(), [&] {
    int32_t count = 0;
    if (!runQuery(db_, "SELECT COUNT(*) AS conv_count FROM CONV_LIST WHERE deleted = 0 AND is_in_stranger_box = 1",
                  "trimStrangerConversations", getContext_(),
                  [&](sqlite3_stmt* stmt) { count = sqlite3_column_int(stmt, 0); })) {
      return false;
    }
    if (count <= kStrangerBoxCapacity) {
      return true;
    }
    // Positive, because counts up to the capacity have returned. With 203 conversations it is 3,
    // and the query below asks for one row more, 4.
    const size_t toRemove = static_cast<size_t>(count - kStrangerBoxCapacity);
    int64_t version = 0;
    if (!runQuery(db_,
                  fmt::format("SELECT conversation_id, stranger_version FROM CONV_LIST WHERE deleted = 0 AND "
                              "is_in_stranger_box = 1 ORDER BY stranger_version ASC LIMIT {}",
                              count - kStrangerBoxCapacity + 1),
                  "trimStrangerConversations", getContext_(), [&](sqlite3_stmt* stmt) {
                    if (removed.size() < toRemove) {
                      removed.push_back(columnText(stmt, 0));
                    }
                    // Rows come in ascending version, so the largest seen is that of the extra
                    // row, the first one kept. With versions 5, 6, 7 and 9, the first three go and
                    // 9 is the result.
                    version = std::max<int64_t>(version, sqlite3_column_int64(stmt, 1));
                  })) {
      return false;
    }
    for (const auto& id : removed) {
      // Calls the plain form and not softDeleteInTransaction_, because a transaction is already
      // open and SQLite does not accept a BEGIN inside another. One failing id gives up the whole
      // trim.
      if (!softDelete_(id)) {
        return false;
      }
    }
    lowestKept = version;
    return true;
  });
  if (!ok) {
    return -1;
  }
  // Reached only after the transaction has succeeded, so each reported id really is flagged as
  // deleted.
  trimmed.insert(trimmed.end(), removed.begin(), removed.end());
  return lowestKept;
}

// --- full-text search -----------------------------------------------------------------------------------

Tavrin::Result<SearchConvHits> ConvDbHelper::searchConv(const std::string& keyword) {
  SearchConvHits hits;
  if (!connectionLock_) {
    return searchFailure<SearchConvHits>("searchConv");
  }
  // The keyword is bound, so a failed statement is reported without it.
  static const char* const kSearchConv =
      "\nselect\nDISTINCT(CONV_LIST.conversation_id),\ncoreinfo,\ntype,\nlast_msg_create_time,\n"
      "highlight(search_conv_index, 1, '[%', '%]')\n"
      "FROM CONV_LIST inner join search_conv_index on CONV_LIST.conversation_id = search_conv_index.conversation_id\n"
      "WHERE CONV_LIST.deleted = 0 AND search_conv_index.name MATCH simple_query(?);";
  std::lock_guard guard(*connectionLock_);
  // Prepared for this call and local to it, unlike the cached statements of the save path. It is
  // declared after the lock guard, so it is destroyed while the connection is still locked.
  StoreStatement search;
  if (!search.prepare(db_, kSearchConv, "searchConv", getContext_())) {
    return searchFailure<SearchConvHits>("searchConv");
  }
  search.bind(1, keyword);
  const bool read = search.fetch("searchConv", getContext_(), [&](sqlite3_stmt* stmt) {
    auto hit = std::make_shared<SearchConvMeta>();
    hit->conversationId = columnText(stmt, 0);
    hit->coreInfo = columnText(stmt, 1);
    hit->convType = sqlite3_column_int(stmt, 2);
    hit->lastMessageTs = sqlite3_column_int64(stmt, 3);
    // The statement marks matches in the name with [% and %]; this helper turns the marked text
    // into the highlight given to the caller.
    hit->highlight = db_utils::real_search_highlight(columnText(stmt, 4));
    hits.push_back(std::move(hit));
  });
  // A failure partway returns an error and drops the hits read so far. A search that finds nothing
  // is a success with an empty list.
  if (!read) {
    return searchFailure<SearchConvHits>("searchConv");
  }
  return hits;
}

// Finds conversations of the group type that have one of the contacts as a member. DISTINCT covers
// the whole selected row, including user_id, so a group with two of the contacts gives two hits,
// one for each.
Tavrin::Result<SearchConvHits> ConvDbHelper::searchConvByContact(
    std::vector<std::shared_ptr<SearchContactMeta>> contacts) {
  SearchConvHits hits;
  if (contacts.empty()) {
    return hits;
  }
  std::vector<std::string> uids;
  std::map<std::string, std::shared_ptr<SearchContactMeta>> byUid;
  for (const auto& meta : contacts) {
    // Guards against a null entry or one without a contact, which takes an empty uid here so that
    // nothing null is dereferenced.
    const std::string uid = meta && meta->contact ? meta->contact->uid : std::string();
    uids.push_back(uid);
    // For contacts with the same uid the last one wins, and it is the one attached to the hits.
    byUid[uid] = meta;
  }
  const std::string sql = fmt::format(
      "\nselect\nDISTINCT(CONV_LIST.conversation_id),\ncoreinfo,\ntype,\nuser_id,\nlast_msg_create_time\n"
      "FROM CONV_LIST inner join PARTICIPANT on CONV_LIST.conversation_id = PARTICIPANT.conversation_id\n"
      "WHERE PARTICIPANT.user_id in {}\nAND CONV_LIST.deleted = 0\nAND type = {};",
      db_utils::generate_sql_for_in(uids), kGroupConversationType);
  const bool read = query_(sql, "searchConvByContact", [&](sqlite3_stmt* stmt) {
    auto hit = std::make_shared<SearchConvMeta>();
    hit->conversationId = columnText(stmt, 0);
    hit->coreInfo = columnText(stmt, 1);
    hit->convType = sqlite3_column_int(stmt, 2);
    // Index 4, not 3 as in searchConv, because user_id sits between the type and the time in this
    // statement.
    hit->lastMessageTs = sqlite3_column_int64(stmt, 4);
    hit->byContactSearch = true;
    // find and not operator[], so a user id without an entry leaves the hit's contact unset and
    // adds nothing to the map.
    if (const auto it = byUid.find(columnText(stmt, 3)); it != byUid.end()) {
      hit->contact = it->second;
    }
    hits.push_back(std::move(hit));
  });
  if (!read) {
    return searchFailure<SearchConvHits>("searchConvByContact");
  }
  return hits;
}

}  // namespace wevra

/*
 * Keeps the messages of conversations in an SQLite database and reads them back singly, by ranges
 * of index or order, or by full-text search. saveMessage writes a message's row, search text,
 * mentions and properties in one transaction, and triggers carry the search text into an FTS5
 * index that both searches join with the message rows. Reads build message objects through one
 * positional mapper, so the shared column list and the mapper must stay in the same order. Deletes
 * only set a flag, which some reads filter on and others ignore. While there is no connection
 * lock, saves and deletes return false.
 */
#include "sdk/db/msg_helper.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_serializer.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"
#include "sdk/model/message.h"
#include "sdk/model/message_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr int32_t kTextMessageType = 7;
constexpr int32_t kFileMessageType = 150;  // indexed by its content's "name"

// IF NOT EXISTS leaves an existing table as it is, so a column added only here never reaches an
// older file; it needs a step in kUpgradeSteps as well. The defaults matter for columns that an
// insert leaves out: index_in_conversation_v2 starts at -1, which getIndexV2InvalidMessageList
// looks for.
const char* const kCreateMsgTable =
    "CREATE TABLE IF NOT EXISTS message_meta(msg_uuid TEXT PRIMARY KEY NOT NULL UNIQUE, msg_server_id BIGINT, "
    "conversation_id TEXT, conversation_short_id BIGINT, conversation_type INTEGER, type INTEGER, "
    "index_in_conversation BIGINT, order_index BIGINT, status INTEGER, net_status INTEGER, version INTEGER, "
    "deleted INTEGER, recalled INTEGER default 0, create_time BIGINT, sender TEXT, sec_sender TEXT, content TEXT, "
    "ext TEXT, local_info TEXT, read_status INTEGER, property TEXT, at_users TEXT, ref_info TEXT, "
    "index_in_conversation_v2 BIGINT default -1, table_flag BIGINT default 0, need_build_fts_index INTEGER default 1, "
    "ref_msg_server_id BIGINT, version_v2 BIGINT)";
// The uuid is put together by saveMessage from message id, key and idempotent id, so the same
// entry saved twice replaces its row instead of adding a second one.
const char* const kCreateMsgPropertyTable =
    "CREATE TABLE IF NOT EXISTS message_property(uuid TEXT PRIMARY KEY, msg_uuid TEXT, conversation_id TEXT, "
    "key TEXT, idempotent_id TEXT, sender TEXT, sec_sender TEXT, create_time BIGINT, value TEXT, version INTEGER, "
    "deleted INTEGER, status INTEGER)";
// Holds at most one row per message; ids_str is the whole list of mentioned ids as one text, in
// the form that idsText writes.
const char* const kCreateMsgMentionTable =
    "CREATE TABLE IF NOT EXISTS message_metion(msg_uuid TEXT PRIMARY KEY, conversation_id TEXT, ids_str TEXT, "
    "sender TEXT, create_time BIGINT)";
// The id column is not the rowid: it holds the message's creation time, may repeat, and is what
// the searches sort by. The primary key is a text, so SQLite keeps a separate implicit rowid, and
// that rowid links a row to its entry in search_text_index.
const char* const kCreateSearchText =
    "CREATE TABLE IF NOT EXISTS search_text(id INTEGER, uuid TEXT PRIMARY KEY, text TEXT)";
// With content='search_text' the index stores only its terms and fetches the text from search_text
// by rowid, which highlight() relies on. The tokenizer 'simple' is not built into SQLite; the
// connection must have loaded the extension that provides it (see loadExtension of open_db), or
// this statement fails.
const char* const kCreateSearchTextIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search_text_index USING fts5(text, content='search_text', "
    "tokenize='simple')";
// An external-content index does not follow its table by itself. To remove an entry, FTS5 must be
// given the old rowid and exactly the old text through the 'delete' command, so the update trigger
// first deletes with the old values and then inserts the new ones. The text holds three
// statements, and preparing it as a single statement would take only the first.
const char* const kCreateSearchTextTriggers =
    "CREATE TRIGGER IF NOT EXISTS search_text_ai AFTER INSERT ON search_text BEGIN "
    "INSERT INTO search_text_index(rowid, text) VALUES (new.rowid, new.text); END;"
    "CREATE TRIGGER IF NOT EXISTS search_text_ad AFTER DELETE ON search_text BEGIN "
    "INSERT INTO search_text_index(search_text_index, rowid, text) VALUES('delete', old.rowid, old.text); END;"
    "CREATE TRIGGER IF NOT EXISTS search_text_au AFTER UPDATE ON search_text BEGIN "
    "INSERT INTO search_text_index(search_text_index, rowid, text) VALUES('delete', old.rowid, old.text); "
    "INSERT INTO search_text_index(rowid, text) VALUES (new.rowid, new.text); END;";
const char* const kCreateConvIdIndex =
    "CREATE INDEX IF NOT EXISTS message_meta_conv_id_index ON message_meta(conversation_id)";
// Fits getMsgsWithIndexV2Interval: equality on the conversation, then a range over the second
// column.
const char* const kCreateIndexV2 =
    "CREATE INDEX IF NOT EXISTS msg_index_v2 ON message_meta(conversation_id DESC, index_in_conversation_v2 DESC)";
// Fits getMsgsByOrder: within one conversation the rows can be read from the highest order
// downwards and the read can stop at the limit, without a sort.
const char* const kCreateOrderIndex =
    "CREATE INDEX IF NOT EXISTS order_index_table ON message_meta(conversation_id DESC, order_index DESC)";

// The order counts: the triggers need search_text to exist, and the indexes need message_meta.
const SqlStore::CreateStep kCreateSteps[] = {
    {kCreateMsgTable, "sql_create_msg_table failed. err: {}"},
    {kCreateMsgPropertyTable, "sql_create_msg_property_table failed. err: {}"},
    {kCreateMsgMentionTable, "sql_create_msg_mention_table failed. err: {}"},
    {kCreateSearchText, "sql_create_search_text failed. err: {}"},
    {kCreateSearchTextIndex, "sql_create_fts_search_text_index failed. err: {}"},
    {kCreateSearchTextTriggers, "sql_fts_trigger failed. err: {}"},
    {kCreateConvIdIndex, "sql_create_message_meta_conv_id_index failed. err: {}"},
    {kCreateIndexV2, "sql_create_msg_index_v2_table failed. err: {}"},
    {kCreateOrderIndex, "sql_create_order_index_table failed. err: {}"},
};

// Columns that version 1 files lack, with the statement that adds each and its failure line.
constexpr SqlStore::AddColumnStep kUpgradeSteps[] = {
    {"ref_msg_server_id", "ALTER TABLE 'message_meta' ADD 'ref_msg_server_id' BIGINT",
     "消息数据库添加ref_msg_server_id字段失败, code:{}, error:{}", LoggerManager::kError},
    {"version_v2", "ALTER TABLE 'message_meta' ADD 'version_v2' BIGINT",
     "消息数据库添加version_v2字段失败, code:{}, error:{}", LoggerManager::kError},
    {"recalled", "ALTER TABLE message_meta ADD recalled INTEGER default 0",
     "message_meta add recalled failed. err: {} {}", LoggerManager::kDebug},
};

// Statements of the save path, kept prepared on the connection (cachedStatement). Values are bound,
// never pasted.
const char* const kSaveMeta =
    "REPLACE INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, conversation_type, "
    "type, index_in_conversation, index_in_conversation_v2, order_index, status, net_status, version, deleted, "
    "create_time, sender, sec_sender, content, ext, ref_info, property, at_users, local_info, read_status, recalled, "
    "ref_msg_server_id, version_v2) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?)";
// An upsert, not a REPLACE: the update trigger then takes the old text out of the external-content index.
const char* const kSaveSearchText =
    "INSERT INTO search_text (id, uuid, text) VALUES (?, ?, ?) ON CONFLICT(uuid) DO UPDATE SET id = excluded.id, "
    "text = excluded.text";
// Removing the row fires search_text_ad, which takes the old text out of the index; nothing has to
// be deleted from search_text_index directly.
const char* const kDeleteSearchText = "DELETE FROM search_text WHERE uuid = ?";
const char* const kSaveMention =
    "REPLACE INTO message_metion(msg_uuid, conversation_id, ids_str, sender, create_time) VALUES(?, ?, ?, ?, ?)";
const char* const kSaveProperty =
    "REPLACE INTO message_property(uuid, msg_uuid, conversation_id, key, idempotent_id, sender, sec_sender, "
    "create_time, value, version, deleted, status) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Used by upgradeRefInfoInConv to fill the column for rows whose reference is so far only inside
// ref_info.
const char* const kUpdateRefServerId = "UPDATE message_meta SET ref_msg_server_id = ? WHERE msg_uuid = ?";

// The save path's statements as kept on the connection.
struct SaveStatements {
  // The pointers are null until cachedStatements fills them; saveMessage returns before touching
  // any of them when that fails.
  StoreStatement* meta = nullptr;
  StoreStatement* searchText = nullptr;
  StoreStatement* deleteSearchText = nullptr;
  StoreStatement* mention = nullptr;
  StoreStatement* property = nullptr;
};

// The condition shared by both message searches: live, unrecalled text messages.
constexpr const char* kSearchCondition =
    "where message_meta.deleted=0 AND (type='7' OR type='150') AND message_meta.ext NOT LIKE '%is_recalled\":_true%'";

// The match is repeated although the rowid already picks the row, because highlight() marks the
// terms of the query it runs in. The markers "[%" and "%]" must stay the ones that
// db_utils::real_search_highlight looks for.
const char* const kHighlightQuery =
    "select highlight(search_text_index, 0, '[%', '%]') from search_text_index where search_text_index.rowid = ? "
    "AND search_text_index.text match simple_query(?)";

// The two message searches. Every outside value is bound, so a failed statement is reported without the
// keyword or the conversation it was searching.
const std::string& searchMsgQuery() {
  // Never destroyed: store threads of a release still under way may read it while exit destroys statics.
  static const std::string& sql = *new std::string(fmt::format(
      "\nselect\nmsg_uuid,\nmsg_server_id,\nconversation_id,\nconversation_short_id,\ntype,\nsender,\n"
      "MAX(search_text.id) as latestMsgTime,\nmessage_meta.content,\nsearch_text.id,\nmessage_meta.ext,\n"
      "index_in_conversation,\ncount(*) as cnt,\nsearch_text_index.rowid\nfrom message_meta\ninner join search_text\n"
      "on search_text.uuid=message_meta.msg_uuid\ninner join search_text_index\n"
      "on search_text.rowid=search_text_index.rowid\n{}\nAND search_text_index.text match simple_query(?)\n"
      "GROUP BY conversation_id\nORDER BY latestMsgTime DESC;",
      kSearchCondition));
  return sql;
}

// Parameters in order: conversation, exclusive upper index, keyword, limit. In the shared
// condition's LIKE pattern "_" stands for any one character, so an ext containing
// "is_recalled":"true" is left out: the wildcard takes the quote before true. A row whose ext is
// NULL is left out too, since NOT LIKE then yields NULL.
const std::string& searchMsgInConvQuery() {
  static const std::string& sql = *new std::string(fmt::format(
      "\nselect\nmsg_uuid,\nmsg_server_id,\nconversation_id,\nconversation_short_id,\ntype,\nsender,\ncreate_time,\n"
      "message_meta.content,\nhighlight(search_text_index, 0, '[%', '%]'),\nmessage_meta.ext,\nindex_in_conversation\n"
      "from message_meta\ninner join search_text\non search_text.uuid=message_meta.msg_uuid\n"
      "inner join search_text_index\non search_text.rowid=search_text_index.rowid\n{}\nAND conversation_id = ?\n"
      "AND index_in_conversation < ?\nAND search_text_index.text match simple_query(?)\n"
      "ORDER BY search_text.id DESC limit ?",
      kSearchCondition));
  return sql;
}

// SQL NULL becomes an empty text. The result is a copy, which is needed because the pointer from
// sqlite3_column_text is only valid until the statement steps on, is reset or the column is
// converted.
std::string columnText(sqlite3_stmt* stmt, int col) { return db_utils::convert_string(sqlite3_column_text(stmt, col)); }

// Ids 12 and 7 give "[12, 7]"; an empty list gives "[]".
std::string idsText(const std::vector<SafeSerializedI64>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += std::to_string(ids[i].value());
  }
  return out + "]";
}

// The ext column of a search hit: a JSON object of texts, or nothing at all.
std::map<std::string, std::string> parseHitExt(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  // An exception from the parsing or the conversion costs the hit only its ext: the map comes back
  // empty and the search goes on with the next row.
  try {
    return Tavrin::parseJson(text).get<std::map<std::string, std::string>>();
  } catch (const std::exception& e) {
    logger().error("解析msg#ext异常, err:{}, ext:{}", e.what(), text);
  }
  return {};
}

// A hit of either message search from the columns that both select alike: 0 to 7 (6 is the message's
// time), 9 and 10.
std::shared_ptr<SearchMsgMeta> searchHitOf(sqlite3_stmt* stmt) {
  // The columns left to the callers differ in meaning: column 8 is search_text.id in
  // searchMsgQuery but the highlighted text in searchMsgInConvQuery, and 11 (count) and 12 (index
  // rowid) exist only in the former. Moving a column in one query means moving it in the other and
  // here.
  auto hit = std::make_shared<SearchMsgMeta>();
  hit->clientId = columnText(stmt, 0);
  hit->serverId = sqlite3_column_int64(stmt, 1);
  hit->conversationId = columnText(stmt, 2);
  hit->conversationShortId = sqlite3_column_int64(stmt, 3);
  hit->type = sqlite3_column_int(stmt, 4);
  hit->sender = columnText(stmt, 5);
  hit->createdAt = sqlite3_column_int64(stmt, 6);
  hit->content = columnText(stmt, 7);
  hit->ext = parseHitExt(columnText(stmt, 9));
  hit->indexInConversation = sqlite3_column_int64(stmt, 10);
  return hit;
}

}  // namespace

MsgDbHelper::MsgDbHelper(CoreCtx* ctx) : SqlStore(ctx) {}

// Hands the version rules and the create, upgrade and downgrade steps to open_ as callbacks. The
// limit "stored version at most 1" stands both in upgradesFrom and in onUpgrade, so a later
// version that needs its own step has to change both places.
unsigned MsgDbHelper::init(sqlite3* db) {
  return static_cast<unsigned>(open_(db, {.walFailureLog = "MsgDbHelper start wal failed, code: {}",
                                          .version = kVersion,
                                          // A new file (0) takes the upgrade too; its columns are all there.
                                          .upgradesFrom = [](int stored) { return stored <= 1; },
                                          .createTables = [this] { return static_cast<int>(createTables()); },
                                          .upgrade = [this](int stored) { return onUpgrade(stored, kVersion); },
                                          .downgrade = [this](int stored) { onDowngrade(stored, kVersion); }}));
}

unsigned MsgDbHelper::createTables() { return static_cast<unsigned>(createAll_(kCreateSteps, LoggerManager::kDebug)); }

// Stored versions 0 and 1 go through the same column check. A file created just now already has
// the columns from kCreateMsgTable, and for those there is nothing to add.
bool MsgDbHelper::onUpgrade(int oldVersion, int newVersion) {
  logger().debug("MsgDbHelper::onUpgrade old_version: {}, new_version: {}", oldVersion, newVersion);
  if (oldVersion > 1) {
    return true;
  }
  return addMissingColumns_("message_meta", kUpgradeSteps);
}

// Only logs; tables and columns of a newer file stay in place. The inserts in this code name their
// columns, so extra columns do not shift any value.
void MsgDbHelper::onDowngrade(int oldVersion, int newVersion) {
  logger().debug("MsgDbHelper::onDowngrade old_version: {}, new_version: {}", oldVersion, newVersion);
}

// Writes or overwrites everything stored for one message. Returns false for a null message,
// without a connection lock, when a statement cannot be prepared, or when the transaction fails;
// the first failing statement ends the lambda, so the later ones do not run.
bool MsgDbHelper::saveMessage(const MessagePtr& message) {
  if (!message || !connectionLock_) {
    return false;
  }
  const MessageObj& m = *message;
  // The texts are serialised before the lock is taken, so other users of the connection do not
  // wait for that work.
  const std::string clientId = m.clientId();
  const std::string ext = m.serializeExtToStr();
  const std::string localExt = m.serializeLocalExtToStr();
  const std::string ref = m.serializeRefToStr();
  const std::string property = m.serializePropertyToStr();
  const std::string atUsers = m.serializeAtUsersToStr();
  // Only these two types touch search_text. The flag is kept apart from the text because an empty
  // text has two meanings: for a searchable message the old search row must go, for any other type
  // there is nothing to do.
  const bool searchable = m.type == kTextMessageType || m.type == kFileMessageType;
  const std::string text = searchable ? MessageUtils::getTextFromContent(message) : std::string();
  CoreCtx* ctx = getContext_();

  // The cached statements are shared by whoever uses this connection, so the lock must be held
  // from fetching them to the last run; two saves binding at once would mix their values.
  std::lock_guard guard(*connectionLock_);
  SaveStatements s;
  if (!cachedStatements(db_,
                        {{&s.meta, kSaveMeta},
                         {&s.searchText, kSaveSearchText},
                         {&s.deleteSearchText, kDeleteSearchText},
                         {&s.mention, kSaveMention},
                         {&s.property, kSaveProperty}},
                        "saveMessage", ctx)) {
    return false;
  }
  return runTransaction(db_, "saveMessage", ctx, [&] {
    // REPLACE removes an existing row with the same msg_uuid and inserts a new one. Columns
    // missing from the list therefore return to their defaults: table_flag to 0 and
    // need_build_fts_index to 1. Saving a soft-deleted message makes it live again, because
    // deleted is bound to 0. The numbers below follow the column list in kSaveMeta, so inserting a
    // column there shifts every later number.
    StoreStatement& meta = *s.meta;
    meta.bind(1, clientId);
    meta.bind(2, m.serverId.value());
    meta.bind(3, m.conversationId);
    meta.bind(4, m.convShortId.value());
    meta.bind(5, int64_t{m.convType});
    meta.bind(6, int64_t{m.type});
    meta.bind(7, m.indexInConversation.value());
    meta.bind(8, m.indexInConversationV2.value());
    meta.bind(9, m.orderInConversation.value());
    // The names cross here: flightStatus is stored in status and serverStatus in net_status. The
    // test net_status = 0 in getLastSendMessage is therefore about serverStatus.
    meta.bind(10, int64_t{m.flightStatus});
    meta.bind(11, int64_t{m.serverStatus});
    meta.bind(12, int64_t{0});  // version: the message's version lives in version_v2
    meta.bind(13, int64_t{0});  // deleted
    meta.bind(14, m.createdAt.value());
    meta.bind(15, m.sender);
    meta.bind(16, m.secSender);
    meta.bind(17, m.content);
    meta.bind(18, ext);
    meta.bind(19, ref);
    meta.bind(20, property);
    meta.bind(21, atUsers);
    meta.bind(22, localExt);
    meta.bind(23, int64_t{0});  // read_status
    // Kept as a column of its own so that getLastSendMessage can filter on it; the two searches
    // look into the ext text instead.
    meta.bind(24, int64_t{m.isRecalled() ? 1 : 0});
    // Repeats the id that is also inside ref_info, because getAllRefMsgs can only compare a plain
    // column. Rows that lack it get it from upgradeRefInfoInConv.
    meta.bind(25, m.referenceInfo.refMessageId.value());
    meta.bind(26, m.version.value());
    if (!meta.run("saveMessage", ctx)) {
      return false;
    }
    if (searchable) {
      // An emptied text leaves nothing to find: the row goes, and the delete trigger cleans the index.
      StoreStatement& st = text.empty() ? *s.deleteSearchText : *s.searchText;
      if (text.empty()) {
        st.bind(1, clientId);
      } else {
        // The creation time goes into search_text.id, which gives the searches their newest-first
        // order.
        st.bind(1, m.createdAt.value());
        st.bind(2, clientId);
        st.bind(3, text);
      }
      if (!st.run("saveMessage", ctx)) {
        return false;
      }
    }
    if (!m.atUsers.empty()) {
      StoreStatement& mention = *s.mention;
      mention.bind(1, clientId);
      mention.bind(2, m.conversationId);
      mention.bind(3, idsText(m.atUsers));
      mention.bind(4, m.sender);
      mention.bind(5, m.createdAt.value());
      if (!mention.run("saveMessage", ctx)) {
        return false;
      }
    }
    // An entry with message id "m1", key "k" and idempotent id "7" gets the uuid "m1,k,7". The row
    // carries the entry's own message and conversation ids, which the soft deletes compare, but
    // the version of the whole message.
    for (const auto& [key, entries] : m.property) {
      for (const auto& entry : entries) {
        StoreStatement& p = *s.property;
        p.bind(1, entry.messageId + "," + entry.key + "," + entry.idempotentId);
        p.bind(2, entry.messageId);
        p.bind(3, entry.conversationId);
        p.bind(4, entry.key);
        p.bind(5, entry.idempotentId);
        p.bind(6, entry.userId);
        p.bind(7, entry.secUid);
        p.bind(8, entry.createTime.value());
        p.bind(9, entry.value);
        p.bind(10, m.version.value());
        p.bind(11, int64_t{0});
        p.bind(12, int64_t{entry.status});
        if (!p.run("saveMessage", ctx)) {
          return false;
        }
      }
    }
    return true;
  });
}

// Builds a message from a row selected with sql_for_select_msg. Columns are read purely by
// position, 0 to 20, so a change to that list must be made here in the same order, or values land
// silently in the wrong fields. A NULL number reads as 0 and a NULL text as empty.
MessagePtr mapperDBColumnToMessage(sqlite3_stmt* stmt) {
  auto m = std::make_shared<MessageObj>();
  m->setClientId(columnText(stmt, 0));
  m->serverId = sqlite3_column_int64(stmt, 1);
  m->conversationId = columnText(stmt, 2);
  m->convShortId = sqlite3_column_int64(stmt, 3);
  m->convType = sqlite3_column_int(stmt, 4);
  m->type = sqlite3_column_int(stmt, 5);
  m->indexInConversation = sqlite3_column_int64(stmt, 6);
  m->orderInConversation = sqlite3_column_int64(stmt, 7);
  m->flightStatus = sqlite3_column_int(stmt, 8);
  m->serverStatus = sqlite3_column_int(stmt, 9);
  m->version = sqlite3_column_int64(stmt, 10);
  m->createdAt = sqlite3_column_int64(stmt, 11);
  m->sender = columnText(stmt, 12);
  m->secSender = columnText(stmt, 13);
  m->content = columnText(stmt, 14);
  m->getExtFromSerializeStr(columnText(stmt, 15));
  m->getRefFromSerializeStr(columnText(stmt, 16));
  m->getPropertyFromSerializeStr(columnText(stmt, 17));
  m->getAtUsersFromSerializeStr(columnText(stmt, 18));
  m->indexInConversationV2 = sqlite3_column_int64(stmt, 19);
  m->getLocalExtFromSerializeStr(columnText(stmt, 20));
  return m;
}

// --- soft deletes -------------------------------------------------------------------------------------

bool MsgDbHelper::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  // A soft delete: the rows stay and deleted becomes 1. The search text is not touched, since both
  // searches check message_meta.deleted themselves. An update that matches no row still succeeds,
  // so true does not mean that the message existed.
  if (!connectionLock_) {
    return false;
  }
  // The values are pasted between single quotes, so quotes inside must be doubled first: a'b
  // becomes a''b.
  const std::string id = db_utils::sql_escape(clientId);
  const std::string conv = db_utils::sql_escape(conversationId);
  std::lock_guard guard(*connectionLock_);
  // One transaction covers both tables; when the first update fails, && skips the second and the
  // lambda returns false.
  return runTransaction(db_, "deleteMessage", getContext_(), [&] {
    std::string err;
    return db_utils::execute_sql_v2(
               db_,
               fmt::format("UPDATE message_meta SET deleted = 1 WHERE msg_uuid = '{}' AND conversation_id = '{}'", id,
                           conv),
               err, "deleteMessage", getContext_()) &&
           db_utils::execute_sql_v2(
               db_,
               fmt::format("UPDATE message_property SET deleted = 1 WHERE msg_uuid = '{}' AND conversation_id = '{}'",
                           id, conv),
               err, "deleteMessage", getContext_());
  });
}

// Does for a whole conversation what deleteMessage does for one message; rows in message_metion
// and search_text stay as they are.
bool MsgDbHelper::deleteMessages(const std::string& conversationId) {
  if (!connectionLock_) {
    return false;
  }
  const std::string conv = db_utils::sql_escape(conversationId);
  std::lock_guard guard(*connectionLock_);
  return runTransaction(db_, "deleteMessages", getContext_(), [&] {
    std::string err;
    return db_utils::execute_sql_v2(
               db_, fmt::format("UPDATE message_meta SET deleted = 1 WHERE conversation_id = '{}'", conv), err,
               "deleteMessages", getContext_()) &&
           db_utils::execute_sql_v2(
               db_, fmt::format("UPDATE message_property SET deleted = 1 WHERE conversation_id = '{}'", conv), err,
               "deleteMessages", getContext_());
  });
}

// The bound is the highest index to go, and it is included: with minIndex 30, messages 10, 20 and
// 30 are marked and 31 stays. Property rows are not marked here, so a single statement is enough
// and no explicit transaction is opened. The quoted number still compares as a number because the
// column has integer affinity.
bool MsgDbHelper::deleteMessagesWithMinIndex(const std::string& conversationId, int64_t minIndex) {
  logger().debug("deleteMessagesWithMinIndex, convId: {}, minIndex: {}", conversationId, minIndex);
  if (!connectionLock_) {
    return false;
  }
  std::lock_guard guard(*connectionLock_);
  std::string err;
  return db_utils::execute_sql_v2(
      db_,
      fmt::format("UPDATE message_meta SET deleted = 1 WHERE conversation_id = '{}' AND index_in_conversation <= '{}'",
                  db_utils::sql_escape(conversationId), minIndex),
      err, "deleteMessagesWithMinIndex", getContext_());
}

// --- reads ----------------------------------------------------------------------------------------------

bool MsgDbHelper::loadMessagesByConversation(const std::string& conversationId,
                                             std::map<std::string, MessagePtr>& messages) {
  // Adds to the caller's map without clearing it; an entry with the same client id is replaced.
  const std::string sql = fmt::format("SELECT {} FROM message_meta WHERE deleted = 0 AND conversation_id = '{}'",
                                      sql_for_select_msg, db_utils::sql_escape(conversationId));
  return query_(sql, "loadMessagesByConversation", [&](sqlite3_stmt* stmt) {
    auto m = mapperDBColumnToMessage(stmt);
    messages[m->clientId()] = m;
  });
}

MessagePtr MsgDbHelper::getMessageWithClientId(const std::string& conversationId, const std::string& clientId) {
  if (conversationId.empty() || clientId.empty()) {
    return nullptr;
  }
  // Read for every conversation a host opens: bound and kept prepared, since parsing the text cost as much
  // as the read.
  // Never destroyed: store threads of a release still under way may read it while exit destroys statics.
  static const std::string& kSql = *new std::string(fmt::format(
      "SELECT {} FROM message_meta WHERE deleted = 0 AND conversation_id = ? AND msg_uuid = ?", sql_for_select_msg));
  // Stays null when no live row matches and also when the read fails; the caller cannot tell these
  // apart. msg_uuid is the primary key, so at most one row comes.
  MessagePtr result;
  cachedQuery_(kSql, {conversationId, clientId}, "getMessageWithClientId",
               [&](sqlite3_stmt* stmt) { result = mapperDBColumnToMessage(stmt); });
  return result;
}

std::map<std::string, MessagePtr> MsgDbHelper::batchGetMsgsWithClientIds(const std::set<std::string>& clientIds) {
  std::map<std::string, MessagePtr> result;
  if (clientIds.empty()) {
    return result;
  }
  // Empty ids are dropped while the list is built. If none is left the text is "()", which SQLite
  // accepts as an empty set, and the result is empty. Ids without a live row are simply absent
  // from the map.
  const std::string in = db_utils::generate_sql_for_in({clientIds.begin(), clientIds.end()});
  const std::string sql =
      fmt::format("SELECT {} FROM message_meta WHERE deleted = 0 AND msg_uuid IN {}", sql_for_select_msg, in);
  query_(sql, "batchGetMsgsWithClientIds", [&](sqlite3_stmt* stmt) {
    auto m = mapperDBColumnToMessage(stmt);
    result[m->clientId()] = m;
  });
  return result;
}

// Reads up to limit live messages just below order, which itself is excluded. With orders 10, 20,
// 30 and 40, order 40 and limit 2 select 30 and 20, and the map then runs from 20 to 30. Messages
// sharing an order fall on one key, so the map can be smaller than the number of rows read.
std::map<SafeSerializedI64, MessagePtr> MsgDbHelper::getMsgsByOrder(const std::string& conversationId, int64_t order,
                                                                    int limit) {
  std::map<SafeSerializedI64, MessagePtr> result;
  if (order <= 0 || limit <= 0) {
    return result;
  }
  const std::string sql = fmt::format(
      "SELECT {} FROM message_meta WHERE deleted = 0 AND conversation_id = '{}' AND order_index < {} ORDER BY "
      "order_index DESC LIMIT {}",
      sql_for_select_msg, db_utils::sql_escape(conversationId), order, limit);
  query_(sql, "getMsgsByOrder", [&](sqlite3_stmt* stmt) {
    auto m = mapperDBColumnToMessage(stmt);
    result[m->orderInConversation] = m;
  });
  return result;
}

// Chooses the newest messages by index_in_conversation but keys the map by orderInConversation, so
// callers must not look results up by index. With excludeUser set and an empty userId nobody is
// excluded.
std::map<SafeSerializedI64, MessagePtr> MsgDbHelper::getMsgsByIndexV1(const std::string& conversationId, int limit,
                                                                      bool excludeUser, const std::string& userId) {
  std::map<SafeSerializedI64, MessagePtr> result;
  if (limit <= 0 || conversationId.empty()) {
    return result;
  }
  std::string sql = fmt::format("SELECT {} FROM message_meta WHERE deleted = 0 AND conversation_id = '{}'",
                                sql_for_select_msg, db_utils::sql_escape(conversationId));
  if (excludeUser && !userId.empty()) {
    sql += fmt::format(" AND sender != '{}'", db_utils::sql_escape(userId));
  }
  sql += fmt::format(" ORDER BY index_in_conversation DESC LIMIT {}", limit);
  query_(sql, "getMsgsByIndexV1", [&](sqlite3_stmt* stmt) {
    auto m = mapperDBColumnToMessage(stmt);
    result[m->orderInConversation] = m;
  });
  return result;
}

// Both ends are included, but low must be below high: (5, 5) returns an empty map without a read.
// Soft-deleted messages are returned too, since there is no test of deleted. The default -1 can
// never fall in the range because low may not be negative.
std::map<SafeSerializedI64, MessagePtr> MsgDbHelper::getMsgsWithIndexV2Interval(const std::string& conversationId,
                                                                                int64_t low, int64_t high) {
  std::map<SafeSerializedI64, MessagePtr> result;
  if (low >= high || low < 0 || high < 0) {
    return result;
  }
  const std::string sql = fmt::format(
      "SELECT {} FROM message_meta WHERE conversation_id = '{}' AND index_in_conversation_v2 >= {} AND "
      "index_in_conversation_v2 <= {}",
      sql_for_select_msg, db_utils::sql_escape(conversationId), low, high);
  query_(sql, "getMsgsWithIndexV2Interval", [&](sqlite3_stmt* stmt) {
    auto m = mapperDBColumnToMessage(stmt);
    result[m->indexInConversationV2] = m;
  });
  return result;
}

// Keeps the last row that arrives, so a query that can match several rows should order and limit
// them itself. Null means either no row or a failed read.
MessagePtr MsgDbHelper::readMessage_(const std::string& sql, const char* tag) {
  MessagePtr result;
  query_(sql, tag, [&](sqlite3_stmt* stmt) { result = mapperDBColumnToMessage(stmt); });
  return result;
}

// Takes the highest order_index and, where that is equal, the later create_time. Rows written
// before the recalled column was added still pass recalled = 0, because the added column has the
// default 0.
MessagePtr MsgDbHelper::getLastSendMessage(const std::string& conversationId, const std::string& userId) {
  const std::string sql = fmt::format(
      "SELECT {} FROM message_meta WHERE conversation_id = '{}' AND sender = '{}' AND net_status = 0 AND deleted = 0 "
      "AND recalled = 0 AND type NOT IN (1, 1001, 1002, 1010) ORDER BY order_index DESC, create_time DESC LIMIT 1",
      sql_for_select_msg, db_utils::sql_escape(conversationId), db_utils::sql_escape(userId));
  return readMessage_(sql, "getLastSendMessage");
}

// Considers only indexes divisible by 10000: of 10000, 10001 and 20000 the lowest is 10000 and the
// highest 20000, while 10001 is passed over. Index 0 qualifies as well, and so do soft-deleted
// rows.
MessagePtr MsgDbHelper::validBoundaryMessage_(const std::string& conversationId, bool highest, const char* tag) {
  if (conversationId.empty()) {
    return nullptr;
  }
  const std::string sql = fmt::format(
      "SELECT {} FROM message_meta WHERE conversation_id = '{}' AND index_in_conversation % 10000 = 0 ORDER BY "
      "index_in_conversation {} LIMIT 1",
      sql_for_select_msg, db_utils::sql_escape(conversationId), highest ? "DESC" : "ASC");
  return readMessage_(sql, tag);
}

MessagePtr MsgDbHelper::getVaildMinMessage(const std::string& conversationId) {
  return validBoundaryMessage_(conversationId, false, "getVaildMinMessage");
}

MessagePtr MsgDbHelper::getVaildMaxMessage(const std::string& conversationId) {
  return validBoundaryMessage_(conversationId, true, "getVaildMaxMessage");
}

// Unlike getMessageWithClientId this also finds soft-deleted messages. The table does not make
// msg_server_id unique; should several rows match, readMessage_ keeps the last one read.
MessagePtr MsgDbHelper::getMessageWithServerId(const std::string& conversationId, int64_t serverId) {
  if (serverId <= 0 || conversationId.empty()) {
    return nullptr;
  }
  const std::string sql = fmt::format("SELECT {} FROM message_meta WHERE conversation_id = '{}' AND msg_server_id = {}",
                                      sql_for_select_msg, db_utils::sql_escape(conversationId), serverId);
  return readMessage_(sql, "getMessageWithServerId");
}

// Finds only rows whose ref_msg_server_id column is filled, so older conversations need
// upgradeRefInfoInConv first. The id is not checked: 0 would match rows saved without a reference.
// The rows come in no promised order.
std::vector<MessagePtr> MsgDbHelper::getAllRefMsgs(const std::string& conversationId, SafeSerializedI64 refServerId) {
  std::vector<MessagePtr> result;
  const std::string sql =
      fmt::format("SELECT {} FROM message_meta WHERE conversation_id = '{}' AND ref_msg_server_id = {} AND deleted = 0",
                  sql_for_select_msg, db_utils::sql_escape(conversationId), refServerId.value());
  query_(sql, "getAllRefMsgs", [&](sqlite3_stmt* stmt) { result.push_back(mapperDBColumnToMessage(stmt)); });
  return result;
}

// Pages away from the anchor in either direction. The sort order makes LIMIT keep the rows nearest
// to it: with indexes 10 to 50 in tens, anchor 30 and limit 1, older gives 20 and newer gives 40,
// while inclusive gives 30 both ways, as the anchor then counts towards the limit. The map is
// ordered by index whichever direction was read.
std::map<SafeSerializedI64, MessagePtr> MsgDbHelper::getMessageList(const std::string& conversationId,
                                                                    SafeSerializedI64 anchor, int limit, bool older,
                                                                    bool inclusive) {
  std::map<SafeSerializedI64, MessagePtr> result;
  if (conversationId.empty() || limit <= 0 || anchor <= 0) {
    return result;
  }
  std::string sql = fmt::format("SELECT {} FROM message_meta WHERE deleted = 0 AND conversation_id = '{}'",
                                sql_for_select_msg, db_utils::sql_escape(conversationId));
  if (older) {
    sql += fmt::format(" AND index_in_conversation {} {} ORDER BY index_in_conversation DESC LIMIT {}",
                       inclusive ? "<=" : "<", anchor.value(), limit);
  } else {
    sql += fmt::format(" AND index_in_conversation {} {} ORDER BY index_in_conversation ASC LIMIT {}",
                       inclusive ? ">=" : ">", anchor.value(), limit);
  }
  query_(sql, "getMessageList", [&](sqlite3_stmt* stmt) {
    auto m = mapperDBColumnToMessage(stmt);
    result[m->indexInConversation] = m;
  });
  return result;
}

// Catches both 0 and the column default -1, and includes soft-deleted messages.
std::list<MessagePtr> MsgDbHelper::getIndexV2InvalidMessageList(const std::string& conversationId) {
  std::list<MessagePtr> result;
  if (conversationId.empty()) {
    return result;
  }
  const std::string sql =
      fmt::format("SELECT {} FROM message_meta WHERE conversation_id = '{}' AND index_in_conversation_v2 < 1",
                  sql_for_select_msg, db_utils::sql_escape(conversationId));
  query_(sql, "getIndexV2InvalidMessageList",
         [&](sqlite3_stmt* stmt) { result.push_back(mapperDBColumnToMessage(stmt)); });
  return result;
}

// Counts live messages only; 0 can also mean that the read failed or the id was empty.
int64_t MsgDbHelper::getLocalMsgCounts(const std::string& conversationId) {
  int64_t count = 0;
  if (conversationId.empty()) {
    return count;
  }
  const std::string sql =
      fmt::format("SELECT COUNT(*) AS count FROM message_meta WHERE conversation_id = '{}' AND deleted = 0",
                  db_utils::sql_escape(conversationId));
  query_(sql, "getLocalMsgCounts", [&](sqlite3_stmt* stmt) { count = sqlite3_column_int64(stmt, 0); });
  return count;
}

// Returns -1 for an empty id or a failed read, but 0 for a conversation without messages: MAX over
// no rows still yields one row, whose NULL reads as 0. Soft-deleted messages count, so the result
// does not drop when the newest message is deleted.
int64_t MsgDbHelper::getMaxIndexInConv(const std::string& conversationId) {
  if (conversationId.empty()) {
    return -1;
  }
  int64_t maxIndex = -1;
  const std::string sql =
      fmt::format("SELECT MAX(index_in_conversation) FROM message_meta WHERE conversation_id = '{}'",
                  db_utils::sql_escape(conversationId));
  if (!query_(sql, "getMaxIndexInConv", [&](sqlite3_stmt* stmt) { maxIndex = sqlite3_column_int64(stmt, 0); })) {
    return -1;
  }
  return maxIndex;
}

// The outputs keep the caller's values when the id is empty or no row arrives, so they must be
// initialised beforehand. The two maxima are taken independently and may come from different
// messages.
void MsgDbHelper::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) {
  if (conversationId.empty()) {
    return;
  }
  const std::string sql =
      fmt::format("SELECT MAX(index_in_conversation), MAX(order_index) FROM message_meta WHERE conversation_id = '{}'",
                  db_utils::sql_escape(conversationId));
  query_(sql, "getMaxMessageIndex", [&](sqlite3_stmt* stmt) {
    maxIndex = sqlite3_column_int64(stmt, 0);
    maxOrder = sqlite3_column_int64(stmt, 1);
  });
}

// Only live messages count. For indexes 1, 2 and 4 the outputs are minimum 1, maximum 4 and count
// 3. As in getMaxMessageIndex, an empty id leaves them untouched, and a conversation without live
// messages sets them to 0.
void MsgDbHelper::getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                     SafeSerializedI64& maxIndex) {
  if (conversationId.empty()) {
    return;
  }
  const std::string sql = fmt::format(
      "SELECT MIN(index_in_conversation), MAX(index_in_conversation), COUNT(*) FROM message_meta WHERE "
      "conversation_id = '{}' AND deleted = 0",
      db_utils::sql_escape(conversationId));
  query_(sql, "getIndexMsgMapInfo", [&](sqlite3_stmt* stmt) {
    minIndex = sqlite3_column_int64(stmt, 0);
    maxIndex = sqlite3_column_int64(stmt, 1);
    count = sqlite3_column_int(stmt, 2);
  });
}

bool MsgDbHelper::upgradeRefInfoInConv(const std::string& conversationId) {
  if (conversationId.empty() || !connectionLock_) {
    return false;
  }
  // The ids are collected first and written after the read has ended, so the table is not changed
  // under a running select. The lock taken below covers both parts, so no save that respects it
  // can change a row in between. Running the whole thing again writes the same values.
  std::vector<std::pair<std::string, int64_t>> refs;
  const std::string sql =
      fmt::format("SELECT msg_uuid, ref_info FROM message_meta WHERE deleted = 0 AND conversation_id = '{}'",
                  db_utils::sql_escape(conversationId));
  std::lock_guard guard(*connectionLock_);
  const bool read = runQuery(db_, sql, "upgradeRefInfoInConv", getContext_(), [&](sqlite3_stmt* stmt) {
    const std::string stored = columnText(stmt, 1);
    if (stored.empty()) {
      return;
    }
    // An exception here skips only this row; the rest of the conversation is still filled.
    try {
      auto info = Tavrin::Serializer<Tavrin::JsonTarget>::read<ReferenceInfo>(stored, "");
      if (info.value().refMessageId != 0) {
        refs.emplace_back(columnText(stmt, 0), info.value().refMessageId.value());
      }
    } catch (const std::exception&) {
      // Not a stored reference: nothing to copy.
    }
  });
  if (!read) {
    // The engine's message belongs to the latest call on the connection, so it is read while the
    // lock is still held.
    logger().debug("upgradeRefInfoInConv 获取ref info失败, err: {}", sqlite3_errmsg(db_));
    return false;
  }
  if (refs.empty()) {
    return true;
  }
  // Prepared once and bound anew for each message; one transaction around the loop avoids a commit
  // per row.
  StoreStatement update;
  if (!update.prepare(db_, kUpdateRefServerId, "upgradeRefInfoInConv", getContext_())) {
    return false;
  }
  return runTransaction(db_, "upgradeRefInfoInConv", getContext_(), [&] {
    for (const auto& [clientId, refId] : refs) {
      update.bind(1, refId);
      update.bind(2, clientId);
      if (!update.run("upgradeRefInfoInConv", getContext_())) {
        return false;
      }
    }
    return true;
  });
}

// --- full-text search -----------------------------------------------------------------------------------

Tavrin::Result<SearchMsgHits> MsgDbHelper::searchMsg(const std::string& keyword) {
  // An empty keyword is answered with no hits and is not a failure, whereas a missing lock or a
  // failing query returns a failed result.
  SearchMsgHits hits;
  if (keyword.empty()) {
    return hits;
  }
  if (!connectionLock_) {
    return searchFailure<SearchMsgHits>("searchMsg");
  }
  std::lock_guard guard(*connectionLock_);
  StoreStatement search;
  // The query returns one hit per conversation. SQLite takes the plain columns beside a lone MAX()
  // from the row holding the maximum, so sender, content and rowid belong to the newest match.
  // Three matches in one conversation thus give one hit that shows the newest and has cnt 3.
  if (!search.prepare(db_, searchMsgQuery().c_str(), "searchMsg", getContext_())) {
    return searchFailure<SearchMsgHits>("searchMsg");
  }
  search.bind(1, keyword);
  // One highlight per hit: prepared once, the hit's rowid and the keyword bound.
  StoreStatement highlight;
  // FTS5's highlight() cannot be used in a grouped query, so the marked text needs a second
  // statement. If that cannot be prepared, the search still returns its hits, only without
  // highlights.
  const bool highlightReady = highlight.prepare(db_, kHighlightQuery, "operator()", getContext_());
  const bool read = search.fetch("searchMsg", getContext_(), [&](sqlite3_stmt* stmt) {
    auto hit = searchHitOf(stmt);
    hit->cnt = sqlite3_column_int(stmt, 11);
    if (highlightReady) {
      highlight.bind(1, static_cast<int64_t>(sqlite3_column_int64(stmt, 12)));
      highlight.bind(2, keyword);
      highlight.fetch("operator()", getContext_(),
                      [&](sqlite3_stmt* row) { hit->highlight = db_utils::real_search_highlight(columnText(row, 0)); });
    }
    hits.push_back(std::move(hit));
  });
  if (!read) {
    return searchFailure<SearchMsgHits>("searchMsg");
  }
  return hits;
}

Tavrin::Result<SearchMsgHits> MsgDbHelper::searchMsgInConv(const std::string& keyword,
                                                           const std::string& conversationId, int64_t cursor,
                                                           int32_t limit) {
  SearchMsgHits hits;
  if (keyword.empty() || conversationId.empty()) {
    return hits;
  }
  if (!connectionLock_) {
    return searchFailure<SearchMsgHits>("searchMsgInConv");
  }
  // The hits come newest first and lie strictly below cursor. The limit is passed on unchecked;
  // SQLite treats a negative one as no limit.
  std::lock_guard guard(*connectionLock_);
  StoreStatement search;
  if (!search.prepare(db_, searchMsgInConvQuery().c_str(), "searchMsgInConv", getContext_())) {
    return searchFailure<SearchMsgHits>("searchMsgInConv");
  }
  search.bind(1, conversationId);
  search.bind(2, cursor);
  search.bind(3, keyword);
  search.bind(4, static_cast<int64_t>(limit));
  const bool read = search.fetch("searchMsgInConv", getContext_(), [&](sqlite3_stmt* stmt) {
    auto hit = searchHitOf(stmt);
    // Without grouping, highlight() runs in the search itself. Only the first marked span is kept:
    // "say [%hello%] to [%you%]" gives "hello".
    hit->highlight = db_utils::real_search_highlight(columnText(stmt, 8));
    hit->cnt = 1;
    hits.push_back(std::move(hit));
  });
  // Hits gathered before a failing step are dropped, so a caller never mistakes part of the
  // matches for the full answer.
  if (!read) {
    return searchFailure<SearchMsgHits>("searchMsgInConv");
  }
  return hits;
}

}  // namespace wevra

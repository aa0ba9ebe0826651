/*
 * Keeps group members and their read positions in two SQLite tables, PARTICIPANT and READINDEX,
 * both keyed by user and conversation. Statements with values go through one helper that binds
 * them and hands each row to a callback, and list writes are grouped into transactions. The
 * methods that touch the database share the connection's lock, which a thread may take again while
 * it holds it, as the list writes do. Reads of positions join the two tables, so a position shows
 * only while its member row exists and is not flagged deleted. Without a database handle writes do
 * nothing and reads return empty or -1.
 */
#include "sdk/conversation/group_member_db.h"

#include <sqlite3.h>

#include <utility>
#include <variant>

#include "im_api.pb.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/connection_lock.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

// Failure code of a statement, as the database utilities report one.
constexpr int kSqlFailed = 3;

// The key allows one row per user and conversation, and the REPLACE and INSERT OR IGNORE
// statements below depend on that to find an existing row. The upgrade uses this same text for the
// rebuilt table, so a column added here reaches both new and rebuilt files.
const char* const sql_create_participant_table =
    "CREATE TABLE IF NOT EXISTS PARTICIPANT(user_id INTEGER, sort_order INTEGER, role INTEGER, conversation_id TEXT, "
    "alias TEXT, sec_uid TEXT, deleted INTEGER DEFAULT 0, blocked INTEGER DEFAULT 0, leftBlockTime BIGINT DEFAULT 0, "
    "PRIMARY KEY(user_id, conversation_id))";
// Both positions of a member share one row. Whichever is written first creates the row and leaves
// the other at its default of 0.
const char* const sql_create_readindex_table =
    "CREATE TABLE IF NOT EXISTS READINDEX(conversation_id TEXT, user_id INTEGER, min_index BIGINT DEFAULT 0, "
    "read_index BIGINT DEFAULT 0, PRIMARY KEY(user_id, conversation_id))";
// Both keys lead with the user id, so without these a conversation's members (read on every merged
// conversation and every read-position update) were found by reading every member row of the file.
const char* const sql_create_participant_conversation_index =
    "CREATE INDEX IF NOT EXISTS participant_conversation_index ON PARTICIPANT(conversation_id)";
const char* const sql_create_readindex_conversation_index =
    "CREATE INDEX IF NOT EXISTS readindex_conversation_index ON READINDEX(conversation_id)";
// The rebuild renames the old table, and its index would go with it under the name the new one needs.
const char* const kDropParticipantConversationIndex = "DROP INDEX IF EXISTS participant_conversation_index";

// REPLACE removes an existing row and writes a new one, so a column left out here would fall back
// to its default on each save. The placeholders follow the order of the values in saveParitipant,
// and the fixed 0 brings back a member whose row was flagged deleted.
const char* const kSaveParticipant =
    "REPLACE INTO PARTICIPANT (conversation_id, user_id, sort_order, role,alias, sec_uid, blocked, leftBlockTime, "
    "deleted) VALUES (?,?,?,?,?,?,?,?,0)";
// getParitipants reads these columns by position, with conversation_id as column 0, so the order
// here and the numbers there must change together.
const char* const kGetParticipants =
    "select conversation_id, user_id, sort_order, role, alias, sec_uid, blocked, leftBlockTime from PARTICIPANT where "
    "conversation_id=? and deleted=0";
// Removes the row itself and does not use the deleted flag that the reads filter on.
const char* const kDeleteParticipant = "DELETE FROM PARTICIPANT where conversation_id=? and user_id=?";
const char* const kDeleteReadIndex = "DELETE FROM READINDEX where conversation_id = ? and user_id=?";
// Creates the row only if the member has none; an existing one is left as it is, and the UPDATE
// that upsertColumn_ runs next sets the value.
const char* const kInsertReadIndex =
    "INSERT OR IGNORE INTO READINDEX (conversation_id, user_id, read_index) VALUES (?,?,?)";
const char* const kInsertMinIndex =
    "INSERT OR IGNORE INTO READINDEX (conversation_id, user_id, min_index) VALUES (?,?,?)";
const char* const kUpdateReadIndex = "UPDATE READINDEX SET read_index=? WHERE conversation_id=? AND user_id=?";
const char* const kUpdateMinIndex = "UPDATE READINDEX SET min_index=? WHERE conversation_id=? AND user_id=?";
// The numbered parameters let one bound value serve both tables: ?1 is the conversation and ?2 the
// user. The inner join gives no row when the member is missing or flagged deleted, even if
// READINDEX still has a position.
const char* const kGetReadIndex =
    "SELECT a.read_index,a.conversation_id,a.user_id,b.conversation_id,b.user_id,b.deleted FROM READINDEX a INNER JOIN "
    "PARTICIPANT b ON a.conversation_id=?1 AND b.conversation_id=?1 AND a.user_id=?2 AND b.user_id=?2 AND b.deleted=0";
const char* const kGetMinIndex =
    "SELECT a.min_index,a.conversation_id,a.user_id,b.user_id,b.deleted FROM READINDEX a INNER JOIN PARTICIPANT b ON "
    "a.conversation_id=?1 AND b.conversation_id=?1 AND a.user_id=?2 AND b.user_id=?2 AND b.deleted=0";
// CROSS JOIN keeps READINDEX the outer loop, so the rows come in its order, as they did when it was read
// whole: with both tables indexed by conversation the planner would otherwise start from PARTICIPANT.
const char* const kGetMemberReadIndex =
    "SELECT a.read_index,a.min_index,a.user_id,a.conversation_id,b.user_id,b.deleted,b.sec_uid FROM READINDEX a CROSS "
    "JOIN PARTICIPANT b ON a.conversation_id=?1 AND b.conversation_id=?1 AND a.user_id=b.user_id AND b.deleted=0";

// Frees the name PARTICIPANT. The create statement says IF NOT EXISTS and would do nothing while
// the old table still had that name.
const char* const kUpgradeRename = "ALTER TABLE PARTICIPANT RENAME TO PARTICIPANT_old";
// Copies the seven columns named here; blocked and leftBlockTime are not among them and start at 0
// in the new table. The old table has to have all seven, or the statement fails and the rebuild
// with it.
const char* const kUpgradeCopy =
    "INSERT OR IGNORE INTO PARTICIPANT (user_id, sort_order, role, conversation_id, alias, sec_uid, deleted) SELECT "
    "user_id, sort_order, role, conversation_id, alias, sec_uid, deleted FROM PARTICIPANT_old";

using Value = std::variant<int64_t, std::string>;

// Tells apart a statement that could not be prepared from one that failed while stepping: in the
// second case prepared is true and rows may already have been handed out.
struct Outcome {
  int code = 0;  // the engine's code of the failing call, 0 on success
  std::string error;
  bool prepared = false;
  bool ok() const { return code == 0; }
};

// Prepares, binds in order, steps through every row (handing each to onRow) and finalizes. Values are
// always bound: member texts (aliases, ids) never become part of the statement.
Outcome runStatement(sqlite3* db, const char* sql, const std::vector<Value>& values,
                     const std::function<void(sqlite3_stmt*)>& onRow = nullptr) {
  Outcome out;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    out.code = rc;
    // The text is copied before the statement is finalized, since the message belongs to the
    // connection and later calls on it may replace it.
    out.error = sqlite3_errmsg(db);
    // After a failed prepare the pointer is null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    return out;
  }
  out.prepared = true;
  int index = 0;
  for (const Value& value : values) {
    // SQLite numbers its parameters from 1, so the counter goes up before the first bind: the
    // first value goes to index 1.
    ++index;
    if (const auto* number = std::get_if<int64_t>(&value)) {
      sqlite3_bind_int64(stmt, index, *number);
    } else {
      const std::string& text = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on the
      // string staying in place. The length is passed, so the text need not end at a zero byte.
      sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }
  // Statements that return no rows go through the same loop and leave it at the first step. The
  // callback must copy what it needs, because column pointers are valid only until the next step
  // or the finalize.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (onRow) {
      onRow(stmt);
    }
  }
  // The loop also ends on errors, and only SQLITE_DONE means that the statement ran to its end.
  // Rows handed out before an error are not taken back.
  if (rc != SQLITE_DONE) {
    out.code = rc;
    out.error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string columnText(sqlite3_stmt* stmt, int col) { return db_utils::convert_string(sqlite3_column_text(stmt, col)); }

}  // namespace

// Without a database there is no lock either, so db_ has to be tested before connectionLock_ is
// dereferenced. The public methods do that test, and the private upsertColumn_ relies on them for
// it.
GroupMemberDB::GroupMemberDB(sqlite3* db, CoreCtx* ctx)
    : db_(db), ctx_(ctx), connectionLock_(db != nullptr ? ConnectionLock::of(db) : nullptr) {}

bool GroupMemberDB::transaction(const std::string& tag, const std::function<bool()>& body) {
  if (db_ == nullptr) {
    return false;
  }
  // Held until the transaction has ended, so no other user of this lock gets a statement in
  // between. Bodies call upsertColumn_, which takes the same lock again on this thread; a lock
  // that is not re-entrant would block there.
  std::lock_guard guard(*connectionLock_);
  return runTransaction(db_, tag, ctx_, body);
}

int GroupMemberDB::createTable() {
  if (db_ == nullptr) {
    return kSqlFailed;
  }
  std::lock_guard guard(*connectionLock_);
  // Both tables are attempted even if the first fails, and the result is 0 or kSqlFailed for the
  // whole call; the log tells which statement it was.
  int first = 0;
  std::string err;
  if (db_utils::execute_sql(db_, sql_create_participant_table, err) != 0) {
    logger().error("sql_create_participant_table failed. err: {}", err);
    first = kSqlFailed;
  }
  if (db_utils::execute_sql(db_, sql_create_readindex_table, err) != 0) {
    logger().error("sql_create_readindex_table failed. err: {}", err);
    if (first == 0) {
      first = kSqlFailed;
    }
  }
  // At every open, so files made before the indexes get them too.
  for (const char* sql : {sql_create_participant_conversation_index, sql_create_readindex_conversation_index}) {
    // An index needs its table, so both are skipped once a table has failed, and the second is
    // skipped if the first index fails.
    if (first == 0 && db_utils::execute_sql(db_, sql, err) != 0) {
      logger().error("sql_create_participant_index failed. err: {}", err);
      first = kSqlFailed;
    }
  }
  return first;
}

bool GroupMemberDB::upgrade(int oldVersion, int newVersion) {
  (void)oldVersion;
  (void)newVersion;
  if (db_ == nullptr) {
    return false;
  }
  std::lock_guard guard(*connectionLock_);
  // Decided by the table itself, not by the stored version: a file whose earlier upgrade never finished
  // still gets the rebuild, and one that has the columns is never rebuilt again.
  if (tableHasColumn(db_, "PARTICIPANT", "blocked") && tableHasColumn(db_, "PARTICIPANT", "leftBlockTime")) {
    // A table with both columns needs no work. If either is missing the whole table is rebuilt,
    // not just extended by that column.
    return true;
  }
  struct Step {
    const char* sql;
    const char* failureLog;
  };
  // The order matters: the index is dropped to free its name, the table is renamed to free
  // PARTICIPANT, the new table is created before the rows are copied into it, and its index comes
  // last, when the rows are in place.
  static const Step kSteps[] = {
      {kDropParticipantConversationIndex, "GroupMemberDB drop PARTICIPANT index code: {}, error: {}"},
      {kUpgradeRename, "GroupMemberDB alter PARTICIPANT name code: {}, error: {}"},
      {sql_create_participant_table, "GroupMemberDB recreate PARTICIPANT code: {}, error: {}"},
      {kUpgradeCopy, "GroupMemberDB insert PARTICIPANT fome PARTICIPANT_old code: {}, error: {}"},
      {sql_create_participant_conversation_index, "GroupMemberDB index PARTICIPANT code: {}, error: {}"},
  };
  // All or nothing: a half-done rebuild would leave the members in PARTICIPANT_old, unread by anyone.
  return runTransaction(db_, "upgrade", ctx_, [this] {
    for (const Step& step : kSteps) {
      const Outcome out = runStatement(db_, step.sql, {});
      if (!out.ok()) {
        logger().error(step.failureLog, out.code, out.error);
        // Returning false stops at the first failing step and makes the transaction report
        // failure; the later steps build on this one and must not run without it.
        return false;
      }
    }
    return true;
  });
}

void GroupMemberDB::downgrade(int oldVersion, int newVersion) {
  (void)oldVersion;
  (void)newVersion;
}

// Writes the given members and leaves other rows of the conversation alone, so members who are
// gone have to be removed through deleteParticipants.
void GroupMemberDB::saveParitipant(const std::string& conversationId, const std::vector<Participant>& members) {
  if (members.empty() || db_ == nullptr) {
    return;
  }
  transaction("saveParitipant", [&] {
    for (const Participant& m : members) {
      const Outcome out = runStatement(db_, kSaveParticipant,
                                       {conversationId, m.userId.value(), m.sortOrder.value(), int64_t{m.role}, m.alias,
                                        m.secUid, int64_t{m.blocked}, m.leftBlockTime.value()});
      // A row that fails is logged and the loop goes on. The body still returns true, so one bad
      // row does not cost the others in the list.
      if (!out.ok()) {
        logger().debug("saveParitipant INSERT err: {} {} sql: {}", out.code, out.error, kSaveParticipant);
      }
    }
    return true;
  });
}

// The statement has no ORDER BY, so the rows come in the engine's order and a caller that needs
// sortOrder has to sort. An empty result may mean no members, no database or a failed read.
std::vector<Participant> GroupMemberDB::getParitipants(const std::string& conversationId) {
  std::vector<Participant> members;
  if (db_ == nullptr) {
    return members;
  }
  std::lock_guard guard(*connectionLock_);
  const Outcome out = runStatement(db_, kGetParticipants, {conversationId}, [&](sqlite3_stmt* stmt) {
    // Result columns count from 0. Reading starts at 1 because column 0 is the conversation id,
    // which the caller already has.
    Participant p;
    p.userId = sqlite3_column_int64(stmt, 1);
    p.sortOrder = sqlite3_column_int64(stmt, 2);
    p.role = sqlite3_column_int(stmt, 3);
    p.alias = columnText(stmt, 4);
    p.secUid = columnText(stmt, 5);
    p.blocked = sqlite3_column_int(stmt, 6);
    p.leftBlockTime = sqlite3_column_int64(stmt, 7);
    members.push_back(std::move(p));
  });
  // A step that fails ends the reading quietly; only a statement that cannot be prepared is logged.
  if (!out.prepared) {
    logger().error("getParitipant failed, code:{}", out.code);
  }
  return members;
}

// Leaves the member's READINDEX row in place. The position reads hide it while the member row is
// gone, and it shows again if the member is saved later; deleteParticipantReadIndex removes it for
// good.
void GroupMemberDB::deleteParticipants(const std::string& conversationId, const std::vector<int64_t>& userIds) {
  deleteUserRows_("deleteParticipants", kDeleteParticipant, "delete participant err {} {}", conversationId, userIds);
}

void GroupMemberDB::deleteParticipantReadIndex(const std::string& conversationId, const std::vector<int64_t>& userIds) {
  deleteUserRows_("deleteReadIndex", kDeleteReadIndex, "delete readindex err {} {}", conversationId, userIds);
}

// Shared by both deletes. The statement passed in must take the conversation id first and the user
// id second, and failureLog needs two placeholders, for the code and the text.
void GroupMemberDB::deleteUserRows_(const char* tag, const char* sql, const char* failureLog,
                                    const std::string& conversationId, const std::vector<int64_t>& userIds) {
  if (userIds.empty() || db_ == nullptr) {
    return;
  }
  transaction(tag, [&] {
    for (int64_t userId : userIds) {
      // One statement per user, all in one transaction. A user without a row is no error, and one
      // that fails is logged without stopping the rest.
      const Outcome out = runStatement(db_, sql, {conversationId, userId});
      if (!out.ok()) {
        logger().error(failureLog, out.code, out.error);
      }
    }
    return true;
  });
}

// Sets one position and keeps the other. With read_index 40 and min_index 5 stored, writing read
// index 50 makes the insert do nothing and the update set 50, while min_index stays 5; a REPLACE
// would reset it to 0. The value is stored as given, so a lower one overwrites a higher one. The
// caller must have checked db_.
void GroupMemberDB::upsertColumn_(const std::string& conversationId, int64_t userId, ReadColumn column, int64_t value) {
  const bool read = column == ReadColumn::kReadIndex;
  const char* insert = read ? kInsertReadIndex : kInsertMinIndex;
  const char* update = read ? kUpdateReadIndex : kUpdateMinIndex;
  std::lock_guard guard(*connectionLock_);
  Outcome out = runStatement(db_, insert, {conversationId, userId, value});
  if (!out.ok()) {
    logger().debug("saveParticipantMinIndex INSERT err: {} {} sql: {}", out.code, out.error, insert);
    return;
  }
  // The value comes first here and last in the insert, following the placeholders of the two
  // statements. For a row the insert has just made, the update writes the same value again.
  out = runStatement(db_, update, {value, conversationId, userId});
  if (!out.ok()) {
    logger().debug("saveParticipantMinIndex UPDATE err: {} {} sql: {}", out.code, out.error, update);
  }
}

void GroupMemberDB::saveReadIndexOrMinIndex(const std::string& conversationId, int64_t userId, ReadColumn column,
                                            int64_t value) {
  if (db_ == nullptr) {
    return;
  }
  upsertColumn_(conversationId, userId, column, value);
}

// Without ownTransaction the rows belong to whatever transaction the caller has open on this
// connection; if there is none, each statement commits by itself.
void GroupMemberDB::saveParticipantReadIndex(const std::string& conversationId,
                                             const std::vector<im_proto::ParticipantReadIndex>& entries,
                                             bool ownTransaction) {
  if (db_ == nullptr) {
    return;
  }
  // One body for both ways of saving. Its true result asks the transaction to commit and is
  // ignored in the direct call.
  const auto save = [&] {
    for (const auto& entry : entries) {
      upsertColumn_(conversationId, entry.user_id(), ReadColumn::kReadIndex, entry.index());
    }
    return true;
  };
  if (ownTransaction) {
    transaction("saveReadIndex", save);
  } else {
    save();
  }
}

void GroupMemberDB::saveParticipantMinIndex(const std::string& conversationId,
                                            const std::vector<im_proto::ParticipantMinIndex>& entries) {
  if (entries.empty() || db_ == nullptr) {
    return;
  }
  // Unlike the read indexes, these are always written in a transaction started here. Failures
  // inside upsertColumn_ are only logged, so the body returns true whatever happened to single
  // rows.
  transaction("saveMinIndex", [&] {
    for (const auto& entry : entries) {
      upsertColumn_(conversationId, entry.user_id(), ReadColumn::kMinIndex, entry.index());
    }
    return true;
  });
}

// Returns column 0 of the row found, so the statement must select the wanted number first. No row,
// no database or a failed read gives -1, while 0 can be the default of a stored row: a member with
// only a min index saved has read index 0, not -1.
int64_t GroupMemberDB::readOne_(const char* sql, const std::string& conversationId, int64_t userId) {
  int64_t result = -1;
  if (db_ == nullptr) {
    return result;
  }
  std::lock_guard guard(*connectionLock_);
  (void)runStatement(db_, sql, {conversationId, userId},
                     [&](sqlite3_stmt* stmt) { result = sqlite3_column_int64(stmt, 0); });
  return result;
}

int64_t GroupMemberDB::getParticipantReadIndex(const std::string& conversationId, int64_t userId) {
  return readOne_(kGetReadIndex, conversationId, userId);
}

int64_t GroupMemberDB::getParticipantMinIndex(const std::string& conversationId, int64_t userId) {
  return readOne_(kGetMinIndex, conversationId, userId);
}

// Returns both positions for the members who have a READINDEX row and a member row not flagged
// deleted. A member whose position was never saved is left out rather than listed with zeros.
std::vector<MemberReadIndex> GroupMemberDB::getConversationMemberReadIndex(const std::string& conversationId) {
  std::vector<MemberReadIndex> out;
  if (db_ == nullptr) {
    return out;
  }
  std::lock_guard guard(*connectionLock_);
  (void)runStatement(db_, kGetMemberReadIndex, {conversationId}, [&](sqlite3_stmt* stmt) {
    MemberReadIndex r;
    r.readIndex = sqlite3_column_int64(stmt, 0);
    r.minIndex = sqlite3_column_int64(stmt, 1);
    r.userId = sqlite3_column_int64(stmt, 2);
    // The statement also selects the columns it joins on, which puts sec_uid, the only one read
    // from PARTICIPANT, at position 6.
    r.secUid = columnText(stmt, 6);
    out.push_back(std::move(r));
  });
  return out;
}

}  // namespace wevra

/*
 * Keeps 64-bit values as decimal text in a SQLite key-value table and converts rows left in an
 * older encoded form. init has to run first, since it stores the connection that the other methods
 * use, then creates the tables, moves old rows and stamps the version. The move writes through
 * saveKeyValue, and traversal later reads the same table back, parsing each text into a number.
 */
#include "sdk/db/param_helper.h"

#include <sqlite3.h>

#include <iostream>

#include "sdk/core/logger_manager.h"
#include "sdk/db/SerializeHelper.h"
#include "sdk/db/db_utils.h"
#include "sdk/utils/safe_method.h"

namespace wevra {

namespace {

constexpr const char* sql_create_base_table =
    "CREATE TABLE IF NOT EXISTS BASEINFO(inbox_type INTEGER PRIMARY KEY, cursor BIGINT);";
constexpr const char* sql_create_core_info_table =
    "CREATE TABLE IF NOT EXISTS COREINFO(key TEXT PRIMARY KEY, value TEXT);";
constexpr const char* sql_create_core_info_table_v2 =
    "CREATE TABLE IF NOT EXISTS COREINFOV2(key TEXT PRIMARY KEY, value TEXT);";

constexpr int kFailure = 3;

LoggerManager& logger() { return LoggerManager::get_instance(); }

}  // namespace

// Failing to enable WAL is only logged, and a table creation error is held back until the end, so
// the version steps run in either case. A stored version of 0 has nothing to move and is stamped
// 2; version 1 is stamped only after a complete move.
int ParamDbHelper::init(sqlite3* db) {
  db_ = db;
  if (const int rc = db_utils::enable_wal(db_); rc != 0) {
    logger().error("ParamDbHelper start wal failed, code: {}", rc);
  }
  const int created = createTables();
  const int version = db_utils::get_version(db_);
  // A move that did not finish keeps version 1, so the next start moves the values again instead of
  // walking a table that lacks some of them.
  if (version <= 1 && !onUpgrade(version, kCurrentVersion)) {
    return kFailure;
  }
  if (version != kCurrentVersion) {
    (void)db_utils::set_version(db_, kCurrentVersion);
  }
  return created;
}

int ParamDbHelper::createTables() {
  static constexpr struct {
    const char* sql;
    const char* failLog;
  } kTables[] = {
      {sql_create_base_table, "sql_create_base_table failed. err: {}"},
      {sql_create_core_info_table, "sql_create_core_info_table failed. err: {}"},
      {sql_create_core_info_table_v2, "sql_create_core_info_table_v2 failed. err: {}"},
  };
  // Stops at the first failure, so later tables are not attempted. IF NOT EXISTS lets this run on
  // every init.
  for (const auto& table : kTables) {
    std::string err;
    if (const int rc = db_utils::execute_sql(db_, table.sql, err); rc != 0) {
      logger().debug(table.failLog, err);
      return rc;
    }
  }
  return 0;
}

// Only version 1 has rows to convert. They are copied, not removed, which is what makes a repeated
// move possible.
bool ParamDbHelper::onUpgrade(int oldVersion, int /*newVersion*/) {
  if (oldVersion != 1) {
    return true;
  }
  bool allSaved = true;
  // Columns are read by position, key then value. Each save writes to COREINFOV2 while this SELECT
  // is still stepping through COREINFO, so the two must stay separate tables.
  const int read = db_utils::execute_query(db_, "select * from COREINFO", [this, &allSaved](sqlite3_stmt* stmt) {
    const std::string key = db_utils::convert_string(sqlite3_column_text(stmt, 0));
    const std::string bytes = db_utils::convert_string(sqlite3_column_text(stmt, 1));
    const int64_t value = SerializeHelper::asInt64(bytes);
    logger().info("ParamDbHelper::onUpgrade, COREINFO to COREINFOV2, key:{}, value:{}", key, value);
    std::cout << "ParamDbHelper::onUpgrade, COREINFO to COREINFOV2, key:" << key << ", value:" << value << std::endl;
    // The other rows still go: what is saved now is saved again, unchanged, by the next try.
    allSaved = saveKeyValue(key, std::to_string(value)) && allSaved;
  });
  return read == 0 && allSaved;
}

void ParamDbHelper::onDowngrade(int /*oldVersion*/, int /*newVersion*/) {}

// REPLACE overwrites the row of an existing key, so saving a key twice leaves one row with the
// latest value.
bool ParamDbHelper::saveKeyValue(const std::string& key, const std::string& value) {
  const std::string sql = "REPLACE INTO COREINFOV2(key,value) VALUES('" + db_utils::sql_escape(key) + "','" +
                          db_utils::sql_escape(value) + "');";
  logger().debug("saveKeyValue sql: {}", sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK && msg != nullptr) {
    logger().warning("StorageManager::saveKeyValue failed. err: {}", msg);
  }
  // msg is still null when the statement succeeded, and sqlite3_free accepts null.
  sqlite3_free(msg);
  return rc == SQLITE_OK;
}

bool ParamDbHelper::traversal(VisitFn fn) {
  return db_utils::execute_query(db_, "SELECT * FROM COREINFOV2", [&fn](sqlite3_stmt* stmt) {
           std::string key = db_utils::convert_string(sqlite3_column_text(stmt, 0));
           const int64_t value = safe_stoll(db_utils::convert_string(sqlite3_column_text(stmt, 1)));
           if (fn) {
             fn(std::move(key), value);
           }
         }) == 0;
}

}  // namespace wevra

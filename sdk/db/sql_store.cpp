/*
 * Opens a versioned SQLite schema and runs the schema changes and reads of the stores built on it.
 * open_ has to come first: it sets the connection and its lock, and until then addMissingColumns_
 * and both reads return false. The SQL itself runs in db_utils and the statement helpers, to which
 * these methods add the lock and the context.
 */
#include "sdk/db/sql_store.h"

#include "sdk/core/logger_manager.h"
#include "sdk/db/connection_lock.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

// The stores log their schema failures at the level each line has always had.
template <class... Args>
void logAt(int level, const char* format, const Args&... args) {
  switch (level) {
    case LoggerManager::kError:
      logger().error(format, args...);
      break;
    case LoggerManager::kInfo:
      logger().info(format, args...);
      break;
    default:
      logger().debug(format, args...);
      break;
  }
}

}  // namespace

void SqlStore::finalizeStatements() { finalizeCachedStatements(db_); }

int SqlStore::open_(sqlite3* db, const Schema& schema) {
  db_ = db;
  connectionLock_ = ConnectionLock::of(db);
  // The mutex is recursive, so a schema callback run below can call addMissingColumns_, which
  // locks it again on this thread.
  std::lock_guard guard(*connectionLock_);
  if (const int walCode = db_utils::enable_wal(db_); walCode != 0) {
    logger().error(schema.walFailureLog, walCode);
  }
  const int code = schema.createTables();
  const int version = db_utils::get_version(db_);
  bool migrated = true;
  if (schema.upgradesFrom(version)) {
    migrated = schema.upgrade(version);
  } else if (version > schema.version) {
    schema.downgrade(version);
  }
  // With schema version 5, a stored 7 is downgraded and then stored as 5, while a stored 3 whose
  // upgrade fails stays 3.
  if (migrated && version != schema.version) {
    db_utils::set_version(db_, schema.version);
  }
  return code;
}

// Takes no lock itself; called from createTables, it runs under the one open_ holds.
int SqlStore::createAll_(std::span<const CreateStep> steps, int logLevel) {
  for (const auto& step : steps) {
    std::string err;
    if (const int code = db_utils::execute_sql(db_, step.sql, err); code != 0) {
      logAt(logLevel, step.failureLog, err);
      return code;
    }
  }
  return 0;
}

bool SqlStore::addMissingColumns_(const char* table, std::span<const AddColumnStep> steps) {
  if (!connectionLock_) {
    return false;  // not opened through init
  }
  std::lock_guard guard(*connectionLock_);
  return runTransaction(db_, "onUpgrade", getContext_(), [&] {
    for (const auto& step : steps) {
      // Adding a column that exists would fail and roll back the columns added before it.
      if (tableHasColumn(db_, table, step.column)) {
        continue;
      }
      std::string err;
      if (const int code = db_utils::execute_sql(db_, step.sql, err); code != 0) {
        logAt(step.logLevel, step.failureLog, code, err);
        return false;
      }
    }
    return true;
  });
}

bool SqlStore::query_(const std::string& sql, const char* tag, const std::function<void(sqlite3_stmt*)>& fn) {
  if (!connectionLock_) {
    return false;
  }
  // Held while fn runs; fn may already have seen rows when a later step fails and the result is
  // false.
  std::lock_guard guard(*connectionLock_);
  return runQuery(db_, sql, tag, getContext_(), fn);
}

bool SqlStore::cachedQuery_(const std::string& sql, std::initializer_list<std::string_view> texts, const char* tag,
                            const std::function<void(sqlite3_stmt*)>& fn) {
  if (!connectionLock_) {
    return false;
  }
  std::lock_guard guard(*connectionLock_);
  // Each distinct sql stays prepared until finalizeStatements, so varying values belong in texts.
  // fn must not repeat the same sql here: it would reset the statement being stepped.
  return runCachedQuery(db_, sql, texts, tag, getContext_(), fn);
}

}  // namespace wevra

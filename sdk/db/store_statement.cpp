#include "sdk/db/store_statement.h"

#include <sqlite3.h>

#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/db_utils.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

void reportStoreError(CoreCtx* ctx, const std::string& tag, const std::string& sql, int code, const std::string& desc) {
  LoggerManager::get_instance().error("SQL执行错误, code:{}, error:{}, sql:{}", code, desc, sql);
  db_utils::report_sql_error(ctx, tag, sql, code, desc);
}

bool StoreStatement::prepare(sqlite3* db, const char* sql, const std::string& tag, CoreCtx* ctx) {
  if (stmt_ != nullptr) {
    return true;
  }
  sql_ = sql;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    reportStoreError(ctx, tag, sql, rc, db != nullptr ? sqlite3_errmsg(db) : "db nullptr");
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return false;
  }
  return true;
}

void StoreStatement::finalize() {
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void StoreStatement::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void StoreStatement::bind(int index, const std::string& value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

bool StoreStatement::run(const std::string& tag, CoreCtx* ctx) {
  return fetch(tag, ctx, [](sqlite3_stmt*) {});
}

bool StoreStatement::fetch(const std::string& tag, CoreCtx* ctx, const std::function<void(sqlite3_stmt*)>& fn) {
  const int64_t start = time_utils::millisec_since_epoch();
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    fn(stmt_);
  }
  const bool ok = rc == SQLITE_DONE;
  if (!ok) {
    reportStoreError(ctx, tag, sql_, rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  db_utils::report_sql_time_if_slow(ctx, tag, sql_, start);
  return ok;
}

bool runQuery(sqlite3* db, const std::string& sql, const std::string& tag, CoreCtx* ctx,
              const std::function<void(sqlite3_stmt*)>& fn) {
  const int64_t start = time_utils::millisec_since_epoch();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    reportStoreError(ctx, tag, sql, rc, db != nullptr ? sqlite3_errmsg(db) : "db nullptr");
    sqlite3_finalize(stmt);
    db_utils::report_sql_time_if_slow(ctx, tag, sql, start);
    return false;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    fn(stmt);
  }
  const bool ok = rc == SQLITE_DONE;
  if (!ok) {
    reportStoreError(ctx, tag, sql, rc, sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  return ok;
}

bool tableHasColumn(sqlite3* db, const std::string& table, const std::string& column) {
  bool found = false;
  const std::string sql = "PRAGMA table_info('" + db_utils::sql_escape(table) + "')";
  db_utils::execute_query(db, sql, [&](sqlite3_stmt* stmt) {
    if (db_utils::convert_string(sqlite3_column_text(stmt, 1)) == column) {
      found = true;
    }
  });
  return found;
}

bool runTransaction(sqlite3* db, const std::string& tag, CoreCtx* ctx, const std::function<bool()>& body) {
  std::string err;
  if (db_utils::begin_transaction(db, err) != 0) {
    reportStoreError(ctx, tag, "BEGIN;", SQLITE_ERROR, err);
    return false;
  }
  if (body() && db_utils::commit_transaction(db, err) == 0) {
    return true;
  }
  if (!err.empty()) {
    reportStoreError(ctx, tag, "COMMIT;", SQLITE_ERROR, err);
  }
  // A failed COMMIT can leave the transaction open; ROLLBACK closes it either way.
  std::string ignored;
  db_utils::execute_sql(db, "ROLLBACK;", ignored);
  return false;
}

}  // namespace wevra

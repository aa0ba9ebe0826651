#include "sdk/db/store_statement.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/connection_lock.h"
#include "sdk/db/db_utils.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

void reportStoreError(CoreCtx* ctx, const std::string& tag, const std::string& sql, int code, const std::string& desc) {
  LoggerManager::get_instance().error("SQL执行错误, code:{}, error:{}, sql:{}", code, desc, sql);
  db_utils::report_sql_error(ctx, tag, sql, code, desc);
}

namespace {

// Leaves the statement ready for the next caller, also when a bind fails or a row callback throws.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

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
  bool ok = false;
  {
    ResetOnExit reset{stmt_};
    ok = step_(tag, ctx, fn);
  }
  db_utils::report_sql_time_if_slow(ctx, tag, sql_, start);
  return ok;
}

bool StoreStatement::query(std::initializer_list<std::string_view> texts, const std::string& tag, CoreCtx* ctx,
                           const std::function<void(sqlite3_stmt*)>& fn) {
  ResetOnExit reset{stmt_};
  int index = 1;
  for (std::string_view text : texts) {
    const int rc = sqlite3_bind_text(stmt_, index++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
      reportStoreError(ctx, tag, sql_, rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
      return false;
    }
  }
  return step_(tag, ctx, fn);
}

bool StoreStatement::step_(const std::string& tag, CoreCtx* ctx, const std::function<void(sqlite3_stmt*)>& fn) {
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    fn(stmt_);
  }
  if (rc != SQLITE_DONE) {
    reportStoreError(ctx, tag, sql_, rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    return false;
  }
  return true;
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

namespace {

// Statements kept prepared per connection, by their text. Never destroyed: store threads of an instance
// that a host leaves running at exit may still read while the process's static objects are torn down.
struct StatementCache {
  std::mutex lock;  // guards byDb; a statement itself is used under its connection's lock
  std::map<sqlite3*, std::map<std::string, std::unique_ptr<StoreStatement>, std::less<>>> byDb;
};

StatementCache& statementCache() {
  static auto* cache = new StatementCache;
  return *cache;
}

}  // namespace

StoreStatement* cachedStatement(sqlite3* db, std::string_view sql, const std::string& tag, CoreCtx* ctx) {
  const std::string text(sql);
  if (db == nullptr) {
    reportStoreError(ctx, tag, text, SQLITE_MISUSE, "db nullptr");
    return nullptr;
  }
  StatementCache& cache = statementCache();
  {
    std::lock_guard guard(cache.lock);
    auto conn = cache.byDb.find(db);
    if (conn != cache.byDb.end()) {
      if (auto it = conn->second.find(sql); it != conn->second.end()) {
        return it->second.get();
      }
    }
  }
  // Prepared outside the cache's lock, which the other connections' readers take; the connection's own
  // lock, which the caller holds, keeps a second preparation of the same text out.
  auto statement = std::make_unique<StoreStatement>();
  if (!statement->prepare(db, text.c_str(), tag, ctx)) {
    return nullptr;
  }
  std::lock_guard guard(cache.lock);
  return cache.byDb[db].emplace(text, std::move(statement)).first->second.get();
}

bool cachedStatements(sqlite3* db, std::initializer_list<std::pair<StoreStatement**, const char*>> slots,
                      const std::string& tag, CoreCtx* ctx) {
  for (const auto& [slot, sql] : slots) {
    *slot = cachedStatement(db, sql, tag, ctx);
    if (*slot == nullptr) {
      return false;
    }
  }
  return true;
}

bool runCachedQuery(sqlite3* db, const std::string& sql, std::initializer_list<std::string_view> texts,
                    const std::string& tag, CoreCtx* ctx, const std::function<void(sqlite3_stmt*)>& fn) {
  const int64_t start = time_utils::millisec_since_epoch();
  StoreStatement* statement = cachedStatement(db, sql, tag, ctx);
  if (statement == nullptr) {
    // A failed preparation is timed, as runQuery times it.
    db_utils::report_sql_time_if_slow(ctx, tag, sql, start);
    return false;
  }
  return statement->query(texts, tag, ctx, fn);
}

void finalizeCachedStatements(sqlite3* db) {
  if (db == nullptr) {
    return;
  }
  // A reader of another thread may be stepping one of them right now.
  auto connectionLock = ConnectionLock::of(db);
  std::lock_guard connectionGuard(*connectionLock);
  std::map<std::string, std::unique_ptr<StoreStatement>, std::less<>> statements;
  {
    StatementCache& cache = statementCache();
    std::lock_guard guard(cache.lock);
    auto conn = cache.byDb.find(db);
    if (conn == cache.byDb.end()) {
      return;
    }
    statements = std::move(conn->second);
    cache.byDb.erase(conn);
  }
  statements.clear();  // finalized while the connection's lock is still held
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

namespace {

// The open batches of this thread, one per connection at most.
struct OpenBatch {
  sqlite3* db;
  StoreBatch* batch;
};
thread_local std::vector<OpenBatch> tlsBatches;

StoreBatch* batchOf(sqlite3* db) {
  for (const OpenBatch& open : tlsBatches) {
    if (open.db == db) return open.batch;
  }
  return nullptr;
}

void forget(sqlite3* db) {
  std::erase_if(tlsBatches, [db](const OpenBatch& open) { return open.db == db; });
}

// One unit of work inside the batch of this thread: a savepoint, so a failed unit leaves the batch's
// other writes as they were while the batch as a whole is marked failed.
bool runInBatch(StoreBatch& batch, sqlite3* db, const std::string& tag, CoreCtx* ctx,
                const std::function<bool()>& body) {
  std::string err;
  if (db_utils::execute_sql(db, "SAVEPOINT batch_unit;", err) != 0) {
    reportStoreError(ctx, tag, "SAVEPOINT batch_unit;", SQLITE_ERROR, err);
    batch.markFailed();
    return false;
  }
  if (body() && db_utils::execute_sql(db, "RELEASE batch_unit;", err) == 0) {
    return true;
  }
  std::string ignored;
  db_utils::execute_sql(db, "ROLLBACK TO batch_unit;", ignored);
  db_utils::execute_sql(db, "RELEASE batch_unit;", ignored);
  batch.markFailed();
  return false;
}

// Ends the open transaction: COMMIT when `keep`, else ROLLBACK; a COMMIT that fails is reported and
// rolled back too, since it can leave the transaction open. True when committed.
bool commitOrRollback(sqlite3* db, bool keep, const std::string& tag, CoreCtx* ctx) {
  std::string err;
  if (keep && db_utils::commit_transaction(db, err) == 0) {
    return true;
  }
  if (!err.empty()) {
    reportStoreError(ctx, tag, "COMMIT;", SQLITE_ERROR, err);
  }
  std::string ignored;
  db_utils::execute_sql(db, "ROLLBACK;", ignored);
  return false;
}

}  // namespace

StoreBatch::StoreBatch(sqlite3* db, std::string tag, CoreCtx* ctx) : db_(db), tag_(std::move(tag)), ctx_(ctx) {
  if (db_ == nullptr) {
    failed_ = true;
    return;
  }
  if (batchOf(db_) != nullptr) {
    // Joined: the outer batch commits; a failure here fails it too.
    begun_ = true;
    return;
  }
  std::string err;
  if (db_utils::begin_transaction(db_, err) != 0) {
    reportStoreError(ctx_, tag_, "BEGIN;", SQLITE_ERROR, err);
    failed_ = true;
    return;
  }
  owner_ = true;
  begun_ = true;
  tlsBatches.push_back({db_, this});
}

StoreBatch::~StoreBatch() {
  if (!done_) {
    failed_ = true;
    (void)commit();
  }
}

StoreBatch* StoreBatch::active(sqlite3* db) { return db != nullptr ? batchOf(db) : nullptr; }

bool StoreBatch::commit() {
  if (done_) {
    return false;
  }
  done_ = true;
  if (!owner_) {
    if (failed_) {
      if (StoreBatch* outer = batchOf(db_)) outer->markFailed();
    }
    return begun_ && !failed_;
  }
  forget(db_);
  return commitOrRollback(db_, !failed_, tag_, ctx_);
}

bool runTransaction(sqlite3* db, const std::string& tag, CoreCtx* ctx, const std::function<bool()>& body) {
  if (StoreBatch* batch = StoreBatch::active(db)) {
    return runInBatch(*batch, db, tag, ctx, body);
  }
  std::string err;
  if (db_utils::begin_transaction(db, err) != 0) {
    reportStoreError(ctx, tag, "BEGIN;", SQLITE_ERROR, err);
    return false;
  }
  return commitOrRollback(db, body(), tag, ctx);
}

}  // namespace wevra

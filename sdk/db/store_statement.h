#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace wevra {

class CoreCtx;

// A statement prepared once and run for every row or message: bind, run, and reset before the next use
// (run resets even when it fails). Failures are reported like the engine's other statements
// ("sql_execution_error" and slow "sql_execution_time" through the context, tagged by the caller).
class StoreStatement {
 public:
  StoreStatement() = default;
  StoreStatement(const StoreStatement&) = delete;
  StoreStatement& operator=(const StoreStatement&) = delete;
  ~StoreStatement() { finalize(); }

  // Keeps the text; prepares on first use. False (reported) when it cannot be prepared.
  bool prepare(sqlite3* db, const char* sql, const std::string& tag, CoreCtx* ctx);
  void finalize();
  bool ready() const { return stmt_ != nullptr; }

  // Binds by position, counted from 1.
  void bind(int index, int64_t value);
  void bind(int index, const std::string& value);

  // Steps to the end and resets; true on success.
  [[nodiscard]] bool run(const std::string& tag, CoreCtx* ctx);
  // As run, calling fn once per row.
  bool fetch(const std::string& tag, CoreCtx* ctx, const std::function<void(sqlite3_stmt*)>& fn);
  // As fetch for a read: binds `texts` by position from 1 first, and a read that succeeds is not timed.
  bool query(std::initializer_list<std::string_view> texts, const std::string& tag, CoreCtx* ctx,
             const std::function<void(sqlite3_stmt*)>& fn);

 private:
  // Steps to the end calling fn once per row; a failed step is reported. The caller resets.
  bool step_(const std::string& tag, CoreCtx* ctx, const std::function<void(sqlite3_stmt*)>& fn);

  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

// Runs the first statement of `sql` and calls fn once per row. False (reported with the tag) when the
// statement cannot be prepared or a step fails: a failed step is a failed read, never a shorter result.
bool runQuery(sqlite3* db, const std::string& sql, const std::string& tag, CoreCtx* ctx,
              const std::function<void(sqlite3_stmt*)>& fn);

// The statement of `sql` kept prepared on `db` for every later call with the same text, prepared now on
// first use; null (reported with the tag) when it cannot be prepared. The stores keep their statements
// that run per message or per lookup here, one per connection and text, so a statement never runs on
// another connection than its own. The caller holds the connection's lock while it uses the statement.
StoreStatement* cachedStatement(sqlite3* db, std::string_view sql, const std::string& tag, CoreCtx* ctx);

// Points each slot at the cachedStatement of its text, in order; false at the first that cannot be
// prepared (the later ones are not tried).
bool cachedStatements(sqlite3* db, std::initializer_list<std::pair<StoreStatement**, const char*>> slots,
                      const std::string& tag, CoreCtx* ctx);

// As runQuery for a keyed read made again and again: `sql` holds `?` for each of `texts`, bound in order,
// and stays prepared on `db` (cachedStatement). The caller holds the connection's lock. Failures are
// reported with the text, which never carries the values.
bool runCachedQuery(sqlite3* db, const std::string& sql, std::initializer_list<std::string_view> texts,
                    const std::string& tag, CoreCtx* ctx, const std::function<void(sqlite3_stmt*)>& fn);

// Finalizes every statement that cachedStatement keeps prepared on `db`; whoever closes the connection
// calls it first, since a statement left behind keeps the closed connection and its file open.
void finalizeCachedStatements(sqlite3* db);

// Reports a failed statement as the stores' other statements are reported, and logs it.
void reportStoreError(CoreCtx* ctx, const std::string& tag, const std::string& sql, int code, const std::string& desc);

// True when `table` already has `column` (PRAGMA table_info).
bool tableHasColumn(sqlite3* db, const std::string& table, const std::string& column);

// Runs `body` inside BEGIN/COMMIT; rolls back when body returns false or COMMIT fails. The caller holds
// the connection's lock for the whole call. Inside a StoreBatch of this thread on the same connection the
// body runs as a savepoint of the batch instead, and a failure also fails the batch.
bool runTransaction(sqlite3* db, const std::string& tag, CoreCtx* ctx, const std::function<bool()>& body);

// Groups every transaction that this thread runs on one connection while the batch lives into a single
// one, so a page of many writes pays for one commit. The caller holds the connection's lock for the
// batch's whole life: a statement of another thread would otherwise join the batch and share its fate.
// Batches do not nest; a second one on the same thread and connection only joins the first.
class StoreBatch {
 public:
  StoreBatch(sqlite3* db, std::string tag, CoreCtx* ctx);
  // Rolls back what was not committed.
  ~StoreBatch();
  StoreBatch(const StoreBatch&) = delete;
  StoreBatch& operator=(const StoreBatch&) = delete;

  // COMMIT when the batch began and no write inside it failed, else ROLLBACK; true when committed.
  [[nodiscard]] bool commit();
  // The batch of this thread on `db`, or null.
  static StoreBatch* active(sqlite3* db);
  void markFailed() { failed_ = true; }
  // Whether a write inside the batch failed (or the batch could not begin): it can no longer commit.
  bool failed() const { return failed_; }

 private:
  sqlite3* db_ = nullptr;
  std::string tag_;
  CoreCtx* ctx_ = nullptr;
  bool owner_ = false;  // false: joined a batch of this thread that was already open
  bool begun_ = false;
  bool failed_ = false;
  bool done_ = false;
};

}  // namespace wevra

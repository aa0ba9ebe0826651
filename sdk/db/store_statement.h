#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

 private:
  sqlite3_stmt* stmt_ = nullptr;
  const char* sql_ = "";
};

// Runs the first statement of `sql` and calls fn once per row. False (reported with the tag) when the
// statement cannot be prepared or a step fails: a failed step is a failed read, never a shorter result.
bool runQuery(sqlite3* db, const std::string& sql, const std::string& tag, CoreCtx* ctx,
              const std::function<void(sqlite3_stmt*)>& fn);

// Reports a failed statement as the stores' other statements are reported, and logs it.
void reportStoreError(CoreCtx* ctx, const std::string& tag, const std::string& sql, int code, const std::string& desc);

// True when `table` already has `column` (PRAGMA table_info).
bool tableHasColumn(sqlite3* db, const std::string& table, const std::string& column);

// Runs `body` inside BEGIN/COMMIT; rolls back when body returns false or COMMIT fails. The caller holds
// the connection's lock for the whole call.
bool runTransaction(sqlite3* db, const std::string& tag, CoreCtx* ctx, const std::function<bool()>& body);

}  // namespace wevra

#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/base_class.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wevra {

// What the message and the conversation store have in common: the connection that DatabaseManager opens,
// hands to their `init` and closes after finalizing what is kept prepared on it; the connection's lock
// (ConnectionLock), which every write, transaction and read of theirs holds; and the opening of a
// versioned schema.
class SqlStore : public IWithContext {
 public:
  // Releases every statement kept prepared on the connection, the saves' and the lookups' alike
  // (finalizeCachedStatements); the connection can then be closed. Idempotent; a later use prepares again.
  void finalizeStatements();

  // How open_ brings a file to the schema of this build.
  struct Schema {
    const char* walFailureLog;                // logged at error level with the engine's code; the open goes on
    int version;                              // the version this build writes
    bool (*upgradesFrom)(int storedVersion);  // the stored versions that `upgrade` migrates
    std::function<int()> createTables;        // 0, or the code of the first creation that failed
    std::function<bool(int storedVersion)> upgrade;
    std::function<void(int storedVersion)> downgrade;  // for a stored version above `version`
  };
  // One creation of the schema, with the line logged (with the engine's text) when it fails.
  struct CreateStep {
    const char* sql;
    const char* failureLog;
  };
  // A column that older files lack, the statement that adds it, and the line logged (with the engine's
  // code and text, at `logLevel`) when that fails.
  struct AddColumnStep {
    const char* column;
    const char* sql;
    const char* failureLog;
    int logLevel;
  };

 protected:
  explicit SqlStore(CoreCtx* ctx) : IWithContext(ctx) {}

  // Takes the connection and its lock and, holding the lock: turns on WAL, creates what is missing,
  // migrates the stored version up or down and stores `version`. A failed upgrade keeps the stored
  // version, so the next open runs it again. The code of createTables, whatever the migration did.
  int open_(sqlite3* db, const Schema& schema);

  // Runs the steps in order and stops at the first that fails, logging it at `logLevel`
  // (LoggerManager::LogLevel); 0, or that step's code.
  int createAll_(std::span<const CreateStep> steps, int logLevel);

  // Adds the steps' columns that `table` lacks, in one transaction; false, with nothing added, at the
  // first that cannot be. Each step checks first, so a file whose earlier upgrade stopped half-way
  // finishes it now.
  bool addMissingColumns_(const char* table, std::span<const AddColumnStep> steps);

  // runQuery and runCachedQuery under the connection's lock; false when the read failed or the store was
  // never opened.
  bool query_(const std::string& sql, const char* tag, const std::function<void(sqlite3_stmt*)>& fn);
  bool cachedQuery_(const std::string& sql, std::initializer_list<std::string_view> texts, const char* tag,
                    const std::function<void(sqlite3_stmt*)>& fn);

  sqlite3* db_ = nullptr;
  std::shared_ptr<std::recursive_mutex> connectionLock_;
};

}  // namespace wevra

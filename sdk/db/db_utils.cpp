#include "sdk/db/db_utils.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

constexpr int kFailure = 3;
// Statements slower than this are reported.
constexpr int64_t kSlowSqlMs = 100;
// The triggers that keep the full-text indexes in step must also fire for the rows that REPLACE
// deletes; otherwise an external-content index keeps entries for rows that no longer exist.
constexpr const char* kRecursiveTriggersSql = "PRAGMA recursive_triggers = ON;";
// sqlite3_key does not check the key; the first read of the file does.
constexpr const char* kCheckKeySql = "SELECT count(*) FROM sqlite_master;";

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

LoggerManager& logger() { return LoggerManager::get_instance(); }

int ignoreRow(void*, int, char**, char**) { return 0; }

// Runs the text to its end and returns the engine's code; err gets the engine's message or "".
int execRaw(sqlite3* db, const std::string& sql, std::string& err) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), ignoreRow, nullptr, &msg);
  err = msg != nullptr ? msg : "";
  sqlite3_free(msg);
  return rc;
}

// Pragmas whose message nobody reads.
int execQuiet(sqlite3* db, const char* sql) {
  if (db == nullptr) {
    return kFailure;
  }
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  return rc != SQLITE_OK ? kFailure : 0;
}

int64_t nowMs() { return time_utils::millisec_since_epoch(); }

// Monitoring texts may carry any bytes of a statement; invalid UTF-8 is replaced rather than thrown.
std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Prepares the first statement of the text; null with the engine's code in rc on failure.
StmtPtr prepare(sqlite3* db, const std::string& sql, int& rc) {
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return StmtPtr(stmt);
}

// Calls fn once per row; the engine's code of the step that ended the rows, SQLITE_DONE when all came.
int stepRows(sqlite3_stmt* stmt, const db_utils::RowFn& fn) {
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    fn(stmt);
  }
  return rc;
}

int loadTokenizer(sqlite3* db) {
  // Only the C interface may load extensions; the SQL function load_extension() stays refused.
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  if (rc != SQLITE_OK) {
    logger().error("开启sqlite拓展失败,code:{}", rc);
    return rc;
  }
  char* msg = nullptr;
  rc = sqlite3_load_extension(db, "libsimple", nullptr, &msg);
  if (rc != SQLITE_OK && msg != nullptr) {
    logger().error("加载simple库失败, code:{}, error:{}", rc, msg);
  }
  sqlite3_free(msg);
  return rc;
}

}  // namespace

int db_utils::initialize_engine() {
  static std::once_flag once;
  static int result = SQLITE_OK;
  std::call_once(once, [] { result = sqlite3_initialize(); });
  return result;
}

int db_utils::open_db(const std::string& path, const std::string& passphrase, sqlite3** db, bool loadExtension) {
  // Opening on several threads at once (the stores open side by side) must not race the first
  // initialisation.
  int rc = initialize_engine();
  if (rc != SQLITE_OK) {
    return rc;
  }
  rc = sqlite3_open(path.c_str(), db);
  if (rc != SQLITE_OK) {
    return rc;
  }
  rc = sqlite3_key(*db, passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) {
    return rc;
  }
  std::string ignored;
  rc = execRaw(*db, kCheckKeySql, ignored);
  if (rc != SQLITE_OK) {
    return rc;
  }
  rc = execRaw(*db, kRecursiveTriggersSql, ignored);
  if (rc != SQLITE_OK || !loadExtension) {
    return rc;
  }
  try {
    return loadTokenizer(*db);
  } catch (const std::exception& e) {
    logger().error("打开数据库发生异常, exception:{}", e.what());
  } catch (...) {
    logger().error("打开数据库发生异常");
  }
  return SQLITE_ERROR;
}

int db_utils::execute_sql(sqlite3* db, const std::string& sql, std::string& err) {
  if (db == nullptr) {
    err = "db nullptr";
    return kFailure;
  }
  return execRaw(db, sql, err) != SQLITE_OK ? kFailure : 0;
}

int db_utils::execute_query(sqlite3* db, const std::string& sql, RowFn fn) {
  int rc = SQLITE_OK;
  StmtPtr stmt = prepare(db, sql, rc);
  if (!stmt) {
    logger().error("db_utils::execute_query exec error : {}, sql : {}", rc, sql);
    return kFailure;
  }
  // A failed step ends the rows early: the caller must not take what came for all there is.
  if (rc = stepRows(stmt.get(), fn); rc != SQLITE_DONE) {
    logger().error("db_utils::execute_query step error : {}, sql : {}", rc, sql);
    return kFailure;
  }
  return 0;
}

bool db_utils::execute_sql_v2(sqlite3* db, const std::string& sql, std::string& err, const std::string& tag,
                              CoreCtx* ctx) {
  if (db == nullptr) {
    err = "db is nullpur";
    return false;
  }
  const int64_t start = nowMs();
  const int rc = execRaw(db, sql, err);
  if (ctx != nullptr) {
    if (rc != SQLITE_OK) {
      report_sql_error(ctx, tag, sql, rc, err);
      logger().error("SQL执行错误, code:{}, error:{}, sql:{}", rc, err, sql);
    }
    report_sql_time_if_slow(ctx, tag, sql, start);
  }
  return rc == SQLITE_OK;
}

bool db_utils::execute_query_v2(sqlite3* db, const std::string& sql, const std::string& tag, CoreCtx* ctx, RowFn fn) {
  const int64_t start = nowMs();
  int rc = SQLITE_OK;
  StmtPtr stmt = prepare(db, sql, rc);
  if (!stmt) {
    if (ctx != nullptr) {
      report_sql_error(ctx, tag, sql, rc, "");
      logger().error("SQL执行错误, code:{}, sql:{}", rc, sql);
      report_sql_time_if_slow(ctx, tag, sql, start);
    }
    return false;
  }
  if (rc = stepRows(stmt.get(), fn); rc != SQLITE_DONE) {
    if (ctx != nullptr) {
      const std::string desc = sqlite3_errmsg(db);
      report_sql_error(ctx, tag, sql, rc, desc);
      logger().error("SQL执行错误, code:{}, error:{}, sql:{}", rc, desc, sql);
    }
    return false;
  }
  return true;
}

int db_utils::get_version(sqlite3* db) {
  int rc = SQLITE_OK;
  StmtPtr stmt = prepare(db, "PRAGMA user_version", rc);
  if (!stmt) {
    return -1;
  }
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
}

int db_utils::set_version(sqlite3* db, int version) {
  return execQuiet(db, ("PRAGMA user_version = " + std::to_string(version)).c_str());
}

int db_utils::enable_wal(sqlite3* db) { return execQuiet(db, "PRAGMA journal_mode=WAL;"); }

int db_utils::begin_transaction(sqlite3* db, std::string& err) { return execute_sql(db, "BEGIN;", err); }

int db_utils::commit_transaction(sqlite3* db, std::string& err) { return execute_sql(db, "COMMIT;", err); }

std::string db_utils::sql_escape(const std::string& text) { return replace_string(text, "'", "''"); }

// One pass into a new text. Replacing inside the text moved its whole tail at every hit, so a value of
// nothing but quotes (a peer's message id, a conversation's local info) took time in the square of its
// length, all of it under the store's connection lock.
std::string db_utils::replace_string(const std::string& text, const std::string& search,
                                     const std::string& replacement) {
  if (search.empty()) {
    return text;  // would match everywhere and never advance
  }
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t pos = text.find(search); pos != std::string::npos; pos = text.find(search, from)) {
    out.append(text, from, pos - from);
    out += replacement;
    from = pos + search.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

void db_utils::replace_string_inplace(std::string& text, const std::string& search, const std::string& replacement) {
  if (!search.empty() && text.find(search) != std::string::npos) {
    text = replace_string(text, search, replacement);
  }
}

std::string db_utils::generate_sql_for_in(const std::vector<std::string>& ids) {
  std::string out = "(";
  bool first = true;
  for (const auto& id : ids) {
    if (id.empty()) {
      continue;
    }
    if (!first) {
      out += ",";
    }
    first = false;
    out += "'";
    out += sql_escape(id);
    out += "'";
  }
  out += ")";
  return out;
}

std::string db_utils::real_search_highlight(const std::string& text) {
  // The first run of one or more characters other than '%' that follows a "[%" and is closed by a "%]"
  // right after it. Scanned once instead of matched with a regular expression: the standard matcher
  // recurses per character, and one long highlighted word (a pasted log) overflowed the thread's stack.
  static constexpr std::string_view kOpen = "[%";
  const std::string_view all = text;
  for (size_t open = all.find(kOpen); open != std::string_view::npos;) {
    const size_t begin = open + kOpen.size();
    const size_t end = std::min(all.find('%', begin), all.size());
    if (end > begin && end + 1 < all.size() && all[end + 1] == ']') {
      return std::string(all.substr(begin, end - begin));
    }
    // A "[%" that starts inside the run would need a '%' in it: the next one can start no earlier than the
    // run's last character.
    open = all.find(kOpen, end - 1);
  }
  return "";
}

std::string db_utils::convert_string(const unsigned char* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

void db_utils::report_sql_error(CoreCtx* ctx, const std::string& tag, const std::string& sql, int code,
                                const std::string& desc) {
  if (ctx == nullptr) {
    return;
  }
  nlohmann::json j;
  j["desc"] = desc;
  j["result_code"] = code;
  j["sql"] = sql;
  j["tag"] = tag;
  ctx->reportEvent("sql_execution_error", dumpJson(j));
}

void db_utils::report_sql_time_if_slow(CoreCtx* ctx, const std::string& tag, const std::string& sql, int64_t startMs) {
  const int64_t cost = nowMs() - startMs;
  if (ctx == nullptr || cost <= kSlowSqlMs) {
    return;
  }
  nlohmann::json j;
  j["cost_time"] = cost;
  j["sql"] = sql;
  j["tag"] = tag;
  ctx->reportEvent("sql_execution_time", dumpJson(j));
}

}  // namespace wevra

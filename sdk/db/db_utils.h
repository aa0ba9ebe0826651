#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wevra {

class CoreCtx;

// The one gateway to the SQL engine for every store. Stateless: static functions only.
//
// Int results are 0 for success and 3 for failure unless noted. Error texts receive the engine's
// message (empty when it gives none). The "_v2" forms report failures ("sql_execution_error") and slow
// statements ("sql_execution_time", above 100 ms) through the context, tagged with the caller's name.
// Text placed between quotes in SQL must go through sql_escape (or generate_sql_for_in).
class db_utils {
 public:
  using RowFn = std::function<void(sqlite3_stmt*)>;

  db_utils() = delete;

  // Opens (creating when missing), keys with the passphrase (default cipher settings), checks the key
  // by reading the schema, and with loadExtension loads the tokenizer extension "libsimple". Returns the
  // engine's code of the first failing step, 0 on success. On failure the connection stays in *db for
  // the caller to read sqlite3_errmsg and close.
  static int open_db(const std::string& path, const std::string& passphrase, sqlite3** db, bool loadExtension);
  // Initialises the store engine once per process; every caller returns only after it finished. The
  // engine's own initialise returns at once to a second thread while the first is still setting up the
  // cipher, and a key set in that window fails.
  static int initialize_engine();

  static int execute_sql(sqlite3* db, const std::string& sql, std::string& err);
  // Runs the first statement of the text and calls fn once per row. 3 when preparing or a step fails
  // (fn may then have seen some of the rows).
  static int execute_query(sqlite3* db, const std::string& sql, RowFn fn);
  static bool execute_sql_v2(sqlite3* db, const std::string& sql, std::string& err, const std::string& tag,
                             CoreCtx* ctx);
  // False when preparing or a step fails (fn may then have seen some of the rows); both are reported.
  static bool execute_query_v2(sqlite3* db, const std::string& sql, const std::string& tag, CoreCtx* ctx, RowFn fn);

  // The user version; 0 when no row comes, -1 when the pragma cannot be prepared.
  static int get_version(sqlite3* db);
  static int set_version(sqlite3* db, int version);
  static int enable_wal(sqlite3* db);
  static int begin_transaction(sqlite3* db, std::string& err);
  static int commit_transaction(sqlite3* db, std::string& err);

  // Doubles every single quote.
  static std::string sql_escape(const std::string& text);
  static std::string replace_string(const std::string& text, const std::string& search, const std::string& replacement);
  // Text produced by a replacement is never searched again. An empty search text changes nothing.
  static void replace_string_inplace(std::string& text, const std::string& search, const std::string& replacement);
  // "('a','b')" from the non-empty ids, each escaped; "()" when none is left.
  static std::string generate_sql_for_in(const std::vector<std::string>& ids);
  // The first span marked "[%...%]" by the full-text highlight, or an empty text.
  static std::string real_search_highlight(const std::string& text);
  // A column's text up to its first NUL; empty for null.
  static std::string convert_string(const unsigned char* text);
  // The two monitoring events of the stores; nothing is reported without a context.
  static void report_sql_error(CoreCtx* ctx, const std::string& tag, const std::string& sql, int code,
                               const std::string& desc);
  static void report_sql_time_if_slow(CoreCtx* ctx, const std::string& tag, const std::string& sql, int64_t startMs);
};

}  // namespace wevra

// The tokenizer extension over any bytes, valid UTF-8 or not: `simple` indexes them, highlight marks
// them, and whatever `simple_query` makes of a keyword runs as a MATCH expression against a small FTS
// table without a syntax error.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

sqlite3* open() {
  sqlite3* db = nullptr;
  char* err = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK ||
      sqlite3_load_extension(db, "libsimple", nullptr, &err) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(text, tokenize = 'simple')", nullptr, nullptr, &err) !=
          SQLITE_OK) {
    std::fprintf(stderr, "tokenizer_fuzzer: set-up failed: %s\n", err ? err : sqlite3_errmsg(db));
    std::abort();
  }
  // A few fixed rows, so queries have something of every script to match.
  const char* seed =
      "INSERT INTO docs(text) VALUES ('Hello World'), ('\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c'),"
      "('mixed \xe4\xb8\xad\xe6\x96\x87 text 123'), ('\xf0\x9f\x98\x80 emoji')";
  if (sqlite3_exec(db, seed, nullptr, nullptr, &err) != SQLITE_OK) std::abort();
  return db;
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "tokenizer_fuzzer: %s: %s\n", sql, sqlite3_errmsg(db));
      std::abort();
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  void bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  // Every row stepped through; an error is a finding, with the engine's message.
  void run(sqlite3* db, const std::string& input) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) (void)sqlite3_column_text(stmt, i);
    }
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "tokenizer_fuzzer: %s for input of %zu bytes\n", sqlite3_errmsg(db), input.size());
      std::abort();
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static sqlite3* db = open();
  static Statement insert(db, "INSERT INTO docs(rowid, text) VALUES(100, ?1)");
  static Statement search(db,
                          "SELECT rowid, highlight(docs, 0, '[', ']'), snippet(docs, 0, '[', ']', '...', 8) FROM docs "
                          "WHERE docs.text MATCH simple_query(?1) ORDER BY rank");
  static Statement remove(db, "DELETE FROM docs WHERE rowid = 100");

  FuzzedDataProvider data(bytes, size);
  const std::string keyword = data.ConsumeRandomLengthString(256);
  const std::string text = data.ConsumeRemainingBytesAsString();
  insert.bind(1, text);
  insert.run(db, text);
  search.bind(1, keyword);
  search.run(db, keyword);
  // The text itself as a keyword: it must find its own row or nothing, never fail.
  search.bind(1, text);
  search.run(db, text);
  remove.run(db, text);
  return 0;
}

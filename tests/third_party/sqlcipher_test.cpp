// The encrypted store engine as built here: SQLCipher 4 keyed files, FTS5 and JSON compiled in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "wevra-sqlcipher-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns an open handle that the caller must close, or null. A non-null handle does not prove
// that the key fits, because sqlite3_key only sets it and no page is read here.
sqlite3* openKeyed(const fs::path& file, const std::string& key) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that has to be closed; closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  if (sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// First column of the first row, or the error text prefixed with "error: ".
std::string queryOne(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string out;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    auto* text = sqlite3_column_text(stmt, 0);
    // A NULL column yields a null pointer, which std::string must not be built from. The text is
    // copied here because finalizing the statement frees it.
    out = text ? reinterpret_cast<const char*>(text) : "";
  } else if (rc != SQLITE_DONE) {
    // Taken before the finalize. SQLITE_DONE is no error: a query without rows gives an empty
    // string, just as a NULL column does.
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

TEST(SqlCipher, KeyedFileReopensOnlyWithTheRightKey) {
  TempDir dir;
  const fs::path file = dir.path() / "store.db";
  {
    sqlite3* db = openKeyed(file, "right key");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(queryOne(db, "PRAGMA cipher_version").substr(0, 2), "4.");
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('secret')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    sqlite3* db = openKeyed(file, "wrong key");
    ASSERT_NE(db, nullptr);  // the key is only checked at the first read
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(queryOne(db, "SELECT v FROM t").rfind("error: ", 0), 0u);
    sqlite3_close(db);
  }
  {
    sqlite3* db = openKeyed(file, "right key");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(queryOne(db, "SELECT v FROM t"), "secret");
    sqlite3_close(db);
  }
}

TEST(SqlCipher, PlainReaderSeesNoSqliteHeader) {
  TempDir dir;
  const fs::path file = dir.path() / "store.db";
  sqlite3* db = openKeyed(file, "k");
  ASSERT_NE(db, nullptr);
  // Creating a table forces the first page to disk; an untouched database would leave an empty
  // file and too few bytes to read below.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[16] = {};
  ASSERT_EQ(std::fread(head, 1, sizeof(head), f), sizeof(head));
  std::fclose(f);
  // An unencrypted database starts with these 15 characters and a NUL, 16 bytes in all.
  EXPECT_NE(std::string(head, 15), "SQLite format 3");
}

TEST(SqlCipher, Fts5AndJsonAreBuiltIn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE f USING fts5(body);"
                         "INSERT INTO f VALUES('hello encrypted world');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Column 0 is body; highlight wraps each matched term in the two given markers.
  EXPECT_EQ(queryOne(db, "SELECT highlight(f, 0, '[', ']') FROM f WHERE f MATCH 'world'"), "hello encrypted [world]");
  EXPECT_EQ(queryOne(db, "SELECT json_extract('{\"a\":{\"b\":7}}', '$.a.b')"), "7");
  sqlite3_close(db);
}

}  // namespace

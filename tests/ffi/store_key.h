#pragma once
// The key the library derives from a user id for that user's stores, and those stores opened with it, for
// tests that open a store with their own copy of the store engine (only once the library has let go of it).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace wevra::test {

inline std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char byte[3];
  for (unsigned char c : digest) {
    std::snprintf(byte, sizeof(byte), "%02x", c);
    hex += byte;
  }
  return hex;
}

// One of the user's stores opened with the user's key by the test's copy of the engine, closed at the end of
// the scope. Open it only while no instance holds the store: two copies of the engine in one process do not
// see each other's locks.
class UserStore {
 public:
  UserStore(const std::filesystem::path& file, const std::string& userId, int openFlags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(file.c_str(), &db_, openFlags, nullptr) != SQLITE_OK) return;
    const std::string key = sha256Hex(userId);
    ok_ = sqlite3_key(db_, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
          sqlite3_busy_timeout(db_, 5000) == SQLITE_OK;
  }
  ~UserStore() { sqlite3_close_v2(db_); }
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Runs `sql`; a failure is also reported as a test failure naming the statement.
  bool exec(const std::string& sql) {
    char* error = nullptr;
    const bool done = ok_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!done) ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "store not open");
    sqlite3_free(error);
    return done;
  }
  // The first column of the first row as a number; -1 without a row (a wrong key reads as a database that is
  // not one).
  int64_t number(const std::string& sql) {
    if (!ok_) return -1;
    sqlite3_stmt* stmt = nullptr;
    int64_t result = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      result = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return result;
  }
  // The first column of the first row as text; empty without a row.
  std::string text(const std::string& sql) {
    const std::vector<std::string> rows = column(sql);
    return rows.empty() ? std::string() : rows.front();
  }
  // Column 0 of every row as text; empty when the statement cannot run.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> rows;
    (void)readColumn(sql, rows);
    return rows;
  }

 protected:
  // Column 0 of every row into `rows`; false when the store is not open or the statement does not compile.
  bool readColumn(const std::string& sql, std::vector<std::string>& rows) {
    sqlite3_stmt* stmt = nullptr;
    if (!ok_ || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(stmt, 0);
      rows.emplace_back(value == nullptr ? "" : reinterpret_cast<const char*>(value));
    }
    sqlite3_finalize(stmt);
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// Runs SQL on one of the user's store files; false (and a test failure) when it did not run.
inline bool runInUserStore(const std::filesystem::path& file, const std::string& userId, const std::string& sql) {
  return UserStore(file, userId).exec(sql);
}

}  // namespace wevra::test

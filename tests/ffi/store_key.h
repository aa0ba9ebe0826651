#pragma once
// The key the library derives from a user id for that user's stores, for tests that open a store with
// their own copy of the store engine (only once the library has let go of it).
#include <openssl/sha.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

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

// Runs SQL on one of the user's store files with the test's copy of the engine; false when a step failed.
inline bool runInUserStore(const std::string& file, const std::string& userId, const std::string& sql) {
  sqlite3* db = nullptr;
  const std::string key = sha256Hex(userId);
  const bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                  sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return ok;
}

}  // namespace wevra::test

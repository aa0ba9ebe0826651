#pragma once
// What the benches that load libwevra.so as a host share to fill its stores while no instance holds them: the
// user's store key, the stores opened with the bench's own copy of the engine, and the wait for the library to
// let go of them. Every failure ends the run: a bench that went on would time something else.
#include <openssl/sha.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/ffi/host_harness.h"

namespace wevra::bench {

// A positive whole number from the environment, else the fallback.
inline int sizeFrom(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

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

// True once no file under `dir` is open in this process (30 s at most).
inline bool waitClosed(const std::filesystem::path& dir) {
  for (int i = 0; i < 3000; ++i) {
    if (wevra::test::openFilesUnder(dir).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One of the user's stores, opened with the user's key.
inline sqlite3* openStore(const std::filesystem::path& file, const std::string& userId) {
  sqlite3* db = nullptr;
  const std::string key = sha256Hex(userId);
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    std::exit(1);
  }
  return db;
}

inline void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 60).c_str(), error ? error : "?");
    std::exit(1);
  }
}

}  // namespace wevra::bench

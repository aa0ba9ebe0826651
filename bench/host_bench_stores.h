#pragma once
// What the benches that load libwevra.so as a host share to fill its stores while no instance holds them: the
// user's store key, the stores opened with the bench's own copy of the engine, and the wait for the library to
// let go of them. Every failure ends the run: a bench that went on would time something else.
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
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

// The host callback's answers by request id, each with the time it arrived, and the start-up's
// reference-info report.
class HostAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  static void callback(uint64_t size, void* data) {
    auto* bytes = static_cast<uint8_t*>(data);
    std::string copy(reinterpret_cast<char*>(bytes), size);
    delete[] bytes;
    const auto now = Clock::now();
    const wevra::test::Fields notify = wevra::test::Fields::parse(copy);
    std::lock_guard<std::mutex> lock(mu());
    if (!notify.has(wevra::test::wire::kNotifyCallbackData)) {
      if (copy.find("wash_ref_info_duration") != std::string::npos) upgraded() = true;
    } else {
      at()[notify.record(wevra::test::wire::kNotifyCallbackData).signedVarint(1)] = {now, std::move(copy)};
    }
    cv().notify_all();
  }
  // The first start-up on filled stores runs the one-time reference-info upgrade over every conversation;
  // it shares the message store's connection, so figures are taken once it has reported.
  static bool waitForUpgrade() {
    std::unique_lock<std::mutex> lock(mu());
    return cv().wait_for(lock, std::chrono::seconds(120), [] { return upgraded(); });
  }
  // The answer's arrival time, and with `bytes` the answer itself, which then leaves the table; false when
  // none came within a generous bound.
  static bool waitFor(int64_t reqId, Clock::time_point* when, std::string* bytes = nullptr) {
    std::unique_lock<std::mutex> lock(mu());
    if (!cv().wait_for(lock, std::chrono::seconds(60), [&] { return at().count(reqId) != 0; })) return false;
    *when = at()[reqId].first;
    if (bytes != nullptr) {
      *bytes = std::move(at()[reqId].second);
      at().erase(reqId);
    }
    return true;
  }
  static bool waitForAll(size_t count) {
    std::unique_lock<std::mutex> lock(mu());
    return cv().wait_for(lock, std::chrono::seconds(60), [&] { return at().size() >= count; });
  }
  static Clock::time_point last() {
    std::lock_guard<std::mutex> lock(mu());
    Clock::time_point latest{};
    for (const auto& [id, answer] : at()) latest = std::max(latest, answer.first);
    return latest;
  }
  // The first answer, in request order, for which `fault(id, bytes)` is not empty, as that text; else "".
  template <class Check>
  static std::string firstFault(Check fault) {
    std::lock_guard<std::mutex> lock(mu());
    for (const auto& [id, answer] : at()) {
      std::string text = fault(id, answer.second);
      if (!text.empty()) return text;
    }
    return "";
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mu());
    at().clear();
  }

 private:
  // Never destroyed: the library may still call in while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::condition_variable& cv() {
    static auto* c = new std::condition_variable;
    return *c;
  }
  static bool& upgraded() {
    static auto* done = new bool(false);
    return *done;
  }
  static std::map<int64_t, std::pair<Clock::time_point, std::string>>& at() {
    static auto* m = new std::map<int64_t, std::pair<Clock::time_point, std::string>>;
    return *m;
  }
};

// A callback for an instance whose answers the bench does not read.
inline void ignoreAnswer(uint64_t, void* data) { delete[] static_cast<uint8_t*>(data); }

}  // namespace wevra::bench

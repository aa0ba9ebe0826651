#include "tools/demo_output.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace wevra::demo {

namespace {

// Lines come from the steps and, with --json, from the instances' callback threads.
std::mutex& printLock() {
  static auto* lock = new std::mutex;  // never destroyed: a late notification may print during exit
  return *lock;
}

void print(const std::string& line) {
  std::lock_guard lock(printLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

double sinceStart() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void say(const std::string& text) {
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "[demo +%.3fs] ", sinceStart());
  print(stamp + text);
}

void sayRaw(const std::string& text) { print(text); }

}  // namespace wevra::demo

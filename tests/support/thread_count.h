#pragma once
// The threads this process runs, read from /proc: what tests and fuzz targets use to see that work they
// started has wound down (a connection's threads, a released instance's).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tests/support/eventually.h"

namespace wevra::test {

inline size_t ThreadCount() {
  size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// Waits, `limit` at most, until the process runs no more than `most` threads; true once it does.
inline bool WaitForThreadsAtMost(size_t most, std::chrono::milliseconds limit) {
  return eventually([most] { return ThreadCount() <= most; }, limit);
}

}  // namespace wevra::test

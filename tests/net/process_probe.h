#pragma once
// What a connection leaves behind in this process, read from /proc: its threads and its sockets to the
// test server. The long-connection tests check that a stop, release or destruction leaves neither.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/platform/net_test_server.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_count.h"

namespace wevra::test {

// Established TCP connections of this machine whose remote end is 127.0.0.1:port (the client's side of
// connections to the test server, which listens on an ephemeral port of its own).
inline size_t EstablishedTo(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long remotePort = std::stoul(remote.substr(colon + 1), nullptr, 16);
    count += (remote.substr(0, colon) == "0100007F" && remotePort == port && state == "01") ? 1 : 0;
  }
  return count;
}

// The long-connection tests' waits poll every 5 ms, within the tests' generous kWaitLimit.
inline constexpr auto kProbePoll = std::chrono::milliseconds(5);

// Nothing left behind: no connection to `port` and no more threads than `baseline` (taken `when`).
inline void ExpectNothingLeft(uint16_t port, size_t baseline, const char* when) {
  EXPECT_TRUE(eventually([&] { return EstablishedTo(port) == 0; }, kWaitLimit, kProbePoll));
  EXPECT_TRUE(eventually([&] { return ThreadCount() <= baseline; }, kWaitLimit, kProbePoll))
      << ThreadCount() << " threads, " << baseline << " " << when;
}

}  // namespace wevra::test

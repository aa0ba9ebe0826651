#include "sdk/utils/time_utils.h"

#include <gtest/gtest.h>

#include <chrono>

namespace wevra {
namespace {

// Both read the wall clock: a monotonic clock (time since boot) would fall far outside these bounds.
TEST(TimeUtilsTest, ReadsWallClockSinceEpoch) {
  using namespace std::chrono;
  const int64_t beforeMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t ms = time_utils::millisec_since_epoch();
  const int64_t s = time_utils::seconds_since_epoch();
  const int64_t afterMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(beforeMs, ms);
  EXPECT_LE(ms, afterMs);
  EXPECT_LE(beforeMs / 1000, s);
  EXPECT_LE(s, afterMs / 1000);
}

}  // namespace
}  // namespace wevra

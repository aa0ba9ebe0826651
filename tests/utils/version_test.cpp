/*
 * Pins the ordering of dotted version strings through a three-way comparison and two inclusive
 * bounds built on the same order. Missing trailing components count as 0, so "1.2" equals "1.2.0".
 */
#include "sdk/utils/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VersionTest, ComparesComponentByComponent) {
  struct Case {
    std::string a;
    std::string b;
    int expected;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"2", "10", -1},
      {"1.2", "1.2.0", 0},
      {"", "", 0},
      {"1.", "1", 0},
      {"1..2", "1.0.2", 0},  // an empty component counts as 0
      {"1.2.3", "1.2.10", -1},
      {"0.0.1", "", 1},
      {"1.a", "1.48", 1},                // a letter counts its code minus '0' (a = 49)
      {"99999999999999999999", "1", 1},  // too large for 32 bits: still larger, no overflow
      {"3.0.0", "2.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which also tests the shorter string on either
    // side.
    EXPECT_EQ(versionCompare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// versionMaxOrEq holds when a is at least b, and versionMinOrEq when a is at most b; equal
// versions satisfy both.
TEST(VersionTest, BoundsIncludeEquality) {
  struct Case {
    std::string a;
    std::string b;
    bool maxOrEq;
    bool minOrEq;
  };
  const Case cases[] = {
      {"1.2", "1.2", true, true},
      {"1.2", "1.2.0", true, true},
      {"1.1", "1.2", false, true},
      {"1.3", "1.2", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionMaxOrEq(c.a, c.b), c.maxOrEq) << c.a << " vs " << c.b;
    EXPECT_EQ(versionMinOrEq(c.a, c.b), c.minOrEq) << c.a << " vs " << c.b;
  }
}

}  // namespace

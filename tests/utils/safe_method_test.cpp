/*
 * Pins how text becomes integers in three helpers and what they log on failure. The two
 * single-value parsers give 0 and log an error line, while the user id list conversion stays
 * silent and drops zeros. The fixture collects log lines in memory; a case first calls the parser
 * and then drains the lines, so that they are matched to the text that caused them.
 */
#include "sdk/utils/safe_method.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/utils/log_capture.h"

namespace wevra {
namespace {

constexpr int kErrorLevel = 4;

struct ParseCase {
  std::string text;
  int64_t expected;
  std::string logLine;  // empty: nothing may be logged
};

class SafeMethodTest : public test::LogCapture {
 protected:
  // One call writes one line; the framework route may prefix it, so each captured copy must end with it.
  void expectLogged(const ParseCase& c) {
    // Taking the lines also empties the store, so lines of one case cannot satisfy or spoil the
    // next.
    const auto lines = takeLines();
    if (c.logLine.empty()) {
      EXPECT_TRUE(lines.empty()) << c.text;
      return;
    }
    ASSERT_FALSE(lines.empty()) << c.text;
    for (const auto& [level, line] : lines) {
      EXPECT_EQ(level, kErrorLevel) << c.text;
      // The size is compared first because the subtraction is unsigned: a line shorter than the
      // expected text would wrap around to a huge offset and make compare throw.
      EXPECT_TRUE(line.size() >= c.logLine.size() &&
                  line.compare(line.size() - c.logLine.size(), c.logLine.size(), c.logLine) == 0)
          << line;
    }
  }
};

TEST_F(SafeMethodTest, SafeStollLogsAndGivesZeroOnFailure) {
  const ParseCase cases[] = {
      {"  -15", -15, ""},
      {"42abc", 42, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"abc", 0, "safe stoll error with invalid_argument, because : stoll"},
      {"", 0, "safe stoll error with invalid_argument, because : stoll"},
      {"99999999999999999999", 0, "safe stoll error with out_of_range, because : stoll"},
      {"-99999999999999999999", 0, "safe stoll error with out_of_range, because : stoll"},
  };
  for (const auto& c : cases) {
    // The parse must come before expectLogged, which inspects what was logged since the last
    // drain.
    EXPECT_EQ(safe_stoll(c.text), c.expected) << c.text;
    expectLogged(c);
  }
}

TEST_F(SafeMethodTest, SafeStoiRejectsValuesOutside32Bits) {
  const ParseCase cases[] = {
      {" +12x", 12, ""},
      {"2147483647", std::numeric_limits<int32_t>::max(), ""},
      {"-2147483648", std::numeric_limits<int32_t>::min(), ""},
      {"3000000000", 0, "safe stoi error with out_of_range, because : stoi"},
      {"-2147483649", 0, "safe stoi error with out_of_range, because : stoi"},
      {"x1", 0, "safe stoi error with invalid_argument, because : stoi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_stoi(c.text), c.expected) << c.text;
    expectLogged(c);
  }
}

TEST_F(SafeMethodTest, UserIdsDropWhatParsesToZeroWithoutLogging) {
  EXPECT_EQ(mapStringUserIdToInt64({"1", "abc", "0", "2"}), (std::vector<int64_t>{1, 2}));
  // An overflowing id is clamped to the largest int64 and kept, whereas safe_stoll turns the same
  // text into 0; the empty text parses to 0 and is dropped.
  EXPECT_EQ(mapStringUserIdToInt64({" 7", "-3", "99999999999999999999", "", "12ab"}),
            (std::vector<int64_t>{7, -3, std::numeric_limits<int64_t>::max(), 12}));
  EXPECT_TRUE(mapStringUserIdToInt64({}).empty());
  // Nothing drained the log since SetUp, so this covers the three conversions above together.
  EXPECT_TRUE(takeLines().empty());
}

}  // namespace
}  // namespace wevra

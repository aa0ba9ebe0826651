/*
 * Checks string splitting, trimming and time formatting with tables of inputs and one known
 * instant, running both split forms against the same expected pieces.
 */
#include "base/misc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

TEST(MiscTest, StrSplit) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> pieces;
  };
  // A trailing empty piece is dropped while leading and inner ones stay: "a," gives one piece and
  // "," a single empty one. Matches do not overlap, so "aaa" split by "aa" leaves "" and "a". An
  // empty delimiter returns the text whole.
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}}, {"a,", ",", {"a"}},       {",", ",", {""}}, {",a", ",", {"", "a"}},
      {"xabyab", "ab", {"x", "y"}},  {"aaa", "aa", {"", "a"}}, {"", ",", {}},    {"abc", "", {"abc"}},
      {"abc", "-", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tavrin::strSplit(c.text, c.delimiter), c.pieces) << c.text << " / " << c.delimiter;
    auto views = Tavrin::strSplitView(c.text, c.delimiter);
    ASSERT_EQ(views.size(), c.pieces.size()) << c.text;
    for (size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i], c.pieces[i]);
      // Views point into the caller's text.
      EXPECT_GE(views[i].data(), c.text.data());
      EXPECT_LE(views[i].data() + views[i].size(), c.text.data() + c.text.size());
    }
  }
}

TEST(MiscTest, Trim) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t \t", ""},
      {"\r\n\v\f x y \n", "x y"},
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"", ""},
  };
  // Each case is copied because trim edits its argument in place and returns a reference to that
  // same string.
  for (auto c : cases) {
    std::string& result = Tavrin::trim(c.text);
    EXPECT_EQ(&result, &c.text);
    EXPECT_EQ(c.text, c.trimmed);
  }
}

TEST(MiscTest, FormatTime) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(Tavrin::formatTime("%Y-%m-%d %H:%M:%S", t), "2024-01-02 03:04:05");
  EXPECT_EQ(Tavrin::formatTime("", t), "");
  // A closing brace in the format yields an empty result rather than an exception.
  EXPECT_EQ(Tavrin::formatTime("%Y}", t), "");
  EXPECT_EQ(Tavrin::formatGmTime("%Y", std::time_t{0}), "1970");
  EXPECT_EQ(Tavrin::formatGmTime("%Y-%m-%d %H:%M:%S", std::time_t{1704164645}), "2024-01-02 03:04:05");
  // The time-point form truncates to whole seconds.
  Tavrin::TimePointUs point{std::chrono::microseconds(1704164645999999LL)};
  EXPECT_EQ(Tavrin::formatGmTime("%H:%M:%S", point), "03:04:05");
  // Local time and UTC agree on the minutes and seconds in every whole-hour zone; the check stays loose.
  EXPECT_EQ(Tavrin::formatLocalTime("%S", std::time_t{1704164645}), "05");
}

TEST(MiscTest, OutOfRangeTimes) {
  // With a 64-bit time_t the largest value lies beyond what the int year of std::tm can hold. The
  // largest microsecond count is only about 9.2e12 seconds, some 292,000 years, which still fits.
  const std::time_t huge = std::numeric_limits<std::time_t>::max();
  EXPECT_THROW((void)Tavrin::safeGmTime(huge), fmt::format_error);
  EXPECT_THROW((void)Tavrin::safeLocalTime(huge), fmt::format_error);
  EXPECT_THROW((void)Tavrin::formatGmTime("%Y", huge), fmt::format_error);
  Tavrin::TimePointUs farAway{std::chrono::microseconds(std::numeric_limits<int64_t>::max())};
  // Not every far time point overflows the calendar, but none of them may throw.
  EXPECT_NO_THROW((void)Tavrin::formatGmTime("%Y", farAway));
}

}  // namespace

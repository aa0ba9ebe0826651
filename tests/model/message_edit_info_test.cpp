// The edit record's numbers: every JSON number kind, with the values that have no int64 read as absent.
#include "sdk/model/message_edit_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wevra {
namespace {

TEST(MessageEditInfoTest, NumbersReadOnlyWhenTheyAreWholeAndInRange) {
  struct Case {
    const char* number;  // the text of "content_edit_time"
    int64_t expected;    // 0: read as absent
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"-12", -12},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      // Unsigned beyond the signed range.
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      // Integers written as floating point are whole values.
      {"12.0", 12},
      {"1.7e9", 1700000000},
      {"-9.223372036854775808e18", INT64_MIN},
      // Fractions.
      {"12.9", 0},
      {"-0.5", 0},
      {"1e-300", 0},
      // Beyond the range as floating point (some would wrap, some are undefined to convert).
      {"9.223372036854775808e18", 0},
      {"1e19", 0},
      {"-1e19", 0},
      {"1e300", 0},
      {"-1e300", 0},
  };
  for (const Case& c : cases) {
    const std::string text =
        std::string(R"({"content_is_edited":true,"content_editor":5,"content_edit_time":)") + c.number + "}";
    MessageEditInfo info;
    ASSERT_NO_THROW(info = nlohmann::json::parse(text).get<MessageEditInfo>()) << c.number;
    // The other members are read all the same.
    EXPECT_EQ(info, (MessageEditInfo{true, 5, c.expected})) << c.number;
  }
}

TEST(MessageEditInfoTest, EditorUsesTheSameRule) {
  auto read = [](const char* text) { return nlohmann::json::parse(text).get<MessageEditInfo>(); };
  EXPECT_EQ(read(R"({"content_editor":7000000000.5,"content_edit_time":3})"), (MessageEditInfo{false, 0, 3}));
  EXPECT_EQ(read(R"({"content_editor":-1e30})"), MessageEditInfo{});
  EXPECT_EQ(read(R"({"content_editor":7000000000})"), (MessageEditInfo{false, 7000000000, 0}));
}

}  // namespace
}  // namespace wevra

// The readers of the contact store's JSON columns: a stored text that does not hold what the column
// holds (a fraction, a number beyond 64 bits, another kind) leaves the field as it was, and never reaches
// a cast that has no value.
#include "sdk/contact/contact_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sdk/model/web_payload_json.h"

namespace wevra {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Each text is parsed first, so the reader meets the kind the parser chose: a signed or unsigned
// integer, a fraction, or something else. The two integers above kMax arrive as unsigned and must
// give nothing; a plain cast would turn 18446744073709551615 into -1.
TEST(ContactUtilsTest, WholeInt64TakesOnlyWholeValuesWithin64Bits) {
  struct Case {
    const char* json;
    std::optional<int64_t> expected;
  };
  // The floating-point rows probe the edges of the range. 2^63 is about 9.223e18, so 9.3e18 lies
  // just beyond it and is refused, while -2^63 is exact as a double, so "-9223372036854775808.0"
  // still gives kMin. A zero fraction is accepted, as in 3.0, and -0.0 gives plain 0.
  const Case cases[] = {
      {"7", 7},
      {"-7", -7},
      {"3.0", 3},
      {"-0.0", 0},
      {"1e18", 1'000'000'000'000'000'000},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775808.0", kMin},
      {"1.5", std::nullopt},
      {"-0.25", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"9.3e18", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"true", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"[5]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(model_json::exactInt64(nlohmann::json::parse(c.json)), c.expected);
  }
}

TEST(ContactUtilsTest, RoleIdsReadOnlyFromArraysOfWholeNumbers) {
  // No case reads to 99, so a list left alone can be told from one that was cleared or partly
  // filled.
  const std::vector<int64_t> kept = {99};
  struct Case {
    const char* text;
    std::vector<int64_t> expected;
  };
  // A list is taken whole or not at all: "[1,1.5]" must leave {99}, not {1}. The empty array is a
  // valid value and does replace the old list.
  const Case cases[] = {
      {"[1,2]", {1, 2}},
      {"[]", {}},
      {"[3.0,-4]", {3, -4}},
      {"[9223372036854775807,-9223372036854775808]", {kMax, kMin}},
      {"[1,1.5]", kept},
      {"[1e300]", kept},
      {"[-1e300,2]", kept},
      {"[9.3e18]", kept},
      {"[18446744073709551615]", kept},
      {"[1,\"2\"]", kept},
      {"[true]", kept},
      {"[null]", kept},
      {"[[1]]", kept},
      {"{\"a\":1}", kept},
      {"5", kept},
      {"", kept},
      {"[1,", kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int64_t> ids = kept;
    parseImRoleIdsFromJsonString(ids, c.text);
    EXPECT_EQ(ids, c.expected);
  }
  // What the store writes, it reads back.
  std::vector<int64_t> back;
  parseImRoleIdsFromJsonString(back, imRoleIdsToJson({kMin, 0, kMax}));
  EXPECT_EQ(back, (std::vector<int64_t>{kMin, 0, kMax}));
}

TEST(ContactUtilsTest, AvatarReadsOnlyFromAnObjectOfTexts) {
  // Both members are filled, so a reader that stores one before it rejects the other shows up.
  const AvatarUrl kept{"old", {"https://old"}};
  struct Case {
    const char* text;
    AvatarUrl expected;
  };
  // A missing member counts as empty and overwrites the old value: {"uri":"u"} drops the old URL.
  // A member of the wrong kind rejects the whole object, so the good uri beside [1.5] is not
  // stored either.
  const Case cases[] = {
      {R"({"uri":"u","url_list":["a","b"]})", {"u", {"a", "b"}}},
      {R"({"uri":"u"})", {"u", {}}},
      {R"({})", {"", {}}},
      {R"({"uri":1e300,"url_list":[]})", kept},
      {R"({"uri":"u","url_list":[1.5]})", kept},
      {R"({"uri":"u","url_list":"a"})", kept},
      {R"([1])", kept},
      {R"(null)", kept},
      {R"("u")", kept},
      {"", kept},
      {"{", kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AvatarUrl avatar = kept;
    parseAvatarFromJson(avatar, c.text);
    EXPECT_EQ(avatar.uri, c.expected.uri);
    EXPECT_EQ(avatar.url_list, c.expected.url_list);
  }
}

TEST(ContactUtilsTest, ErrorTextsQuoteNoInput) {
  try {
    // The text ends inside the string, and the parser's own message quotes what it read last, here
    // the name. The number 101 of the parse error has to survive.
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(R"({"name":"Private Name)");
    FAIL() << "parsed";
  } catch (const std::exception& e) {
    const std::string text = jsonErrorWithoutInput(e);
    EXPECT_EQ(text.find("Private"), std::string::npos) << text;
    EXPECT_NE(text.find("101"), std::string::npos) << text;
  }
  try {
    (void)nlohmann::json::parse("[1]").at(0).get<std::string>();
    FAIL() << "converted";
  } catch (const std::exception& e) {
    // A type error names only the kinds involved, so its text passes through unchanged.
    EXPECT_EQ(jsonErrorWithoutInput(e), e.what());
  }
}

}  // namespace
}  // namespace wevra

/*
 * Checks how values are read from a JSON object by key: a value of the asked kind is returned, a
 * missing one or one of another kind gives the caller's default, and reading from something that
 * is no object throws.
 */
#include "sdk/utils/json_util.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace wevra {
namespace {

using nlohmann::json;

// Both defaults differ from each other and from the values in the table, so a result shows whether
// the default was taken.
constexpr int64_t kDefault64 = -99;
constexpr int32_t kDefault32 = -98;

TEST(SafeGetTest, IntegersOnlyNoConversionBetweenKinds) {
  struct Case {
    const char* member;  // JSON text of the object under test
    int64_t as64;
    int32_t as32;
  };
  // The 32-bit read keeps the low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while 2147483648 is
  // 2^31 and gives the lowest int32_t. Neither falls back to the default.
  const Case cases[] = {
      {R"({"k":5})", 5, 5},
      {R"({"k":-7})", -7, -7},
      {R"({"k":"5"})", kDefault64, kDefault32},
      {R"({"k":5.0})", kDefault64, kDefault32},
      {R"({"k":true})", kDefault64, kDefault32},
      {R"({"k":null})", kDefault64, kDefault32},
      {R"({"k":[5]})", kDefault64, kDefault32},
      {R"({"k":{"k":5}})", kDefault64, kDefault32},
      {R"({"other":5})", kDefault64, kDefault32},
      {R"({"k":4294967297})", 4294967297, 1},
      {R"({"k":2147483648})", 2147483648, std::numeric_limits<int32_t>::min()},
      {R"({"k":18446744073709551615})", -1, -1},  // unsigned above the signed range wraps
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.member);
    EXPECT_EQ(safeGet64(value, "k", kDefault64), c.as64) << c.member;
    EXPECT_EQ(safeGet32(value, "k", kDefault32), c.as32) << c.member;
  }
}

TEST(SafeGetTest, StringsOnly) {
  struct Case {
    const char* member;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"k":"v"})", "v"},  {R"({"k":""})", ""},  // empty text is a value, not a miss
      {R"({"k":1})", "dflt"}, {R"({"k":null})", "dflt"}, {R"({"k":false})", "dflt"}, {R"({})", "dflt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeGetString(json::parse(c.member), "k", "dflt"), c.expected) << c.member;
  }
}

TEST(SafeGetTest, NonObjectRaisesTheLibraryTypeError) {
  for (const char* text : {"[1,2]", "5", "null", R"("k")"}) {
    const json value = json::parse(text);
    const std::string kind = value.type_name();
    // Runs one read and accepts only a type_error with id 305. If read returns, ADD_FAILURE
    // reports it, as otherwise a call that does not throw would pass unnoticed.
    auto expectTypeError = [&](auto&& read) {
      try {
        read();
        ADD_FAILURE() << "no error for " << text;
      } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 305);
        EXPECT_NE(std::string(e.what()).find("cannot use operator[] with a string argument with " + kind),
                  std::string::npos)
            << e.what();
      }
    };
    expectTypeError([&] { (void)safeGet64(value, "k", 0); });
    expectTypeError([&] { (void)safeGet32(value, "k", 0); });
    expectTypeError([&] { (void)safeGetString(value, "k", ""); });
  }
}

}  // namespace
}  // namespace wevra

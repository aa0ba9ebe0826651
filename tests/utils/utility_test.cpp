/*
 * Exercises a set of independent helpers: lenient integer parsing, protobuf to JSON printing, a
 * scope guard, the wall clock, Base64, process abort and MIME lookup. The tests share no state
 * beyond constants and a small encoding adapter, so they can run in any order. Many are tables of
 * input and expected output, which record the exact treatment of malformed input; a change in a
 * helper's leniency shows up as a changed row.
 */
#include "sdk/utils/utility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "im_api.pb.h"

namespace wevra {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Leading whitespace is skipped, one sign is accepted directly before the digits, and reading ends
// at the first other character, so "0x1A" gives 0. Overflow must be judged by value and not by
// length: 29 characters of mostly zeros still give 12, while 9223372036854775808, one above the
// maximum, clamps to kMax.
TEST(SafeStollTest, ParsesLikeTheCLibraryAndClamps) {
  struct Case {
    std::string_view text;
    int64_t expected;
  };
  const Case cases[] = {
      {"  -42abc", -42},
      {"", 0},
      {"abc", 0},
      {"+17", 17},
      {"\t\n\v\f\r 5", 5},
      {"- 5", 0},
      {"--5", 0},
      {"12 34", 12},
      {"0x1A", 0},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"00000000000000000000000000012", 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeStoll(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

TEST(SafeStollTest, ReadsOnlyTheCharactersOfTheView) {
  const char digits[3] = {'1', '2', '3'};  // no terminator: reading past the view would be caught by ASan
  EXPECT_EQ(safeStoll(std::string_view(digits, 2)), 12);
  // Here a readable '3' follows the view, so reading too far would give 123 instead of 12.
  EXPECT_EQ(safeStoll(std::string_view("123").substr(0, 2)), 12);
  EXPECT_EQ(safeStoll(std::string_view("-").substr(0, 0)), 0);
}

// The protobuf JSON mapping writes 64-bit integers as strings, since many JSON readers hold
// numbers as doubles, and keeps 32-bit ones as numbers. That is why serverMessageId is "3" but
// messageType is 0. Field names turn into lowerCamelCase and enum values into their names.
TEST(Msg2JsonTest, PrintsProtobufJson) {
  EXPECT_EQ(msg2json(im_proto::MessageBody()), "{}");

  im_proto::MessageBody body;
  body.set_conversation_id("0:1:7:9");
  body.set_server_message_id(3);
  body.set_message_type(0);  // explicitly set, so printed although it is the default value
  auto* ref = body.mutable_reference_info();
  ref->set_referenced_message_id(5);
  ref->set_hint("h");
  ref->set_ref_message_type(7);
  ref->set_referenced_message_status(im_proto::RECALLED);
  EXPECT_EQ(msg2json(body), R"({"conversationId":"0:1:7:9","serverMessageId":"3","messageType":0,)"
                            R"("referenceInfo":{"referencedMessageId":"5","hint":"h","refMessageType":"7",)"
                            R"("referencedMessageStatus":"RECALLED"}})");
}

TEST(Msg2JsonTest, InvalidUtf8NeverThrows) {
  im_proto::MessageBody body;
  body.set_content(std::string("ok\xff\xfe", 4));
  // The printed text is deliberately left open; the requirement is that the call returns.
  EXPECT_NO_THROW((void)msg2json(body));
}

// release() runs the function at once and disarms the guard, so neither a second release() nor the
// destructor runs it again. Without release(), the destructor runs it, which takes the count from
// 1 to 2 in the second block.
TEST(ScopedGuardTest, RunsExactlyOnce) {
  int runs = 0;
  {
    ScopedGuard guard([&runs] { ++runs; });
    EXPECT_EQ(runs, 0);
    guard.release();
    EXPECT_EQ(runs, 1);
    guard.release();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);

  {
    ScopedGuard guard([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 2);

  // Braces matter: with parentheses this line would declare a function instead of creating a
  // guard.
  ScopedGuard empty{std::function<void()>()};
  empty.release();  // nothing to run, nothing to crash
}

TEST(ScopedGuardTest, RunsWhenTheScopeIsLeftByAnException) {
  int runs = 0;
  try {
    ScopedGuard guard([&runs] { ++runs; });
    // Unwinding destroys the guard before the handler is entered, so the count is already 1 after
    // the catch.
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 1);
}

// The guard has to disarm itself before it calls the function. If it disarmed afterwards, the
// exception would skip that step and leave the guard armed for its destructor.
TEST(ScopedGuardTest, FunctionThrowingFromReleaseIsNotRunAgain) {
  int runs = 0;
  {
    ScopedGuard guard([&runs] {
      ++runs;
      throw std::runtime_error("clear failed");
    });
    EXPECT_THROW(guard.release(), std::runtime_error);
  }  // the destructor must not call it a second time (that would end the process)
  EXPECT_EQ(runs, 1);
}

// Bracketing the call between two readings of the system clock checks both the epoch and the
// millisecond unit without a tolerance.
TEST(WallClockTest, GetMsTickCountIsWallTime) {
  using namespace std::chrono;
  const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t value = getMsTickCount();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, value);
  EXPECT_LE(value, after);
}

// Adapts a view to the pointer and length interface, so zero bytes inside the data are passed on.
std::string encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

// Three bytes become four letters of six bits, and "=" fills an incomplete group. FF FE 00 splits
// into 63, 63, 56 and 0, which gives "//4A"; its view needs the explicit length because of the
// trailing zero byte.
TEST(Base64Test, EncodesStandardVectors) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base64_decode(std::string(c.encoded)), c.plain) << c.encoded;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAtEveryPadding) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  // The lengths cover the remainders 0, 1 and 2 modulo 3, both for tiny inputs and near 256; the
  // full 256 bytes include every value and encode to 344 characters.
  for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{254}, size_t{255}, size_t{256}}) {
    const std::string bytes = all.substr(0, len);
    const std::string encoded = encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u) << len;
    EXPECT_EQ(base64_decode(encoded), bytes) << len;
  }
}

// Bytes completed before the stop are kept. One leftover letter holds 6 bits, too few for a byte;
// two hold 12 and yield one byte; three hold 18 and yield two.
TEST(Base64Test, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
  struct Case {
    std::string encoded;
    std::string plain;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", "foo"},        // a line break ends the read
      {"Zm9v YmFy", "foo"},         // so does a blank
      {"Zg==Zm9v", "f"},            // the first "=" ends it, whatever follows
      {"Zm9vY", "foo"},             // one leftover character carries no byte
      {"Zm9vYg", "foob"},           // two carry one
      {"Zm9vYmE", "fooba"},         // three carry two
      {"Zm9v\xc3\xa9YmFy", "foo"},  // bytes from 0x80 up are not letters
      {"-_-_", ""},                 // URL-safe alphabet is not accepted
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.encoded), c.plain) << c.encoded;
  }
}

// The death test runs the call in a child process, so the test program itself survives.
TEST(FatalAssertDeathTest, EndsTheProcess) { EXPECT_DEATH(fatalAssert("broken invariant"), ""); }

TEST(MimeTypeTest, LooksUpBothTablesCaseInsensitively) {
  struct Case {
    std::string extension;
    std::string type;
  };
  const Case cases[] = {
      {".PNG", "image/png"},
      {".Jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".mp3", "audio/mp3"},
      {".opus", "audio/ogg"},
      {".zip", "application/zip"},  // secondary table
      {".jfif", "image/jpeg"},      // secondary entry of a type the primary table also has
      {".ehtml", "text/html"},
      {".M3U8", "application/x-mpegurl"},
      {"png", ""},  // no leading dot
      {".", ""},
      {"", ""},
      {".tar.gz", ""},
      {".docx", ""},
      {"..png", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getMimeType(c.extension), c.type) << c.extension;
  }
}

TEST(MimeTypeTest, TablesHoldEveryExtensionOnce) {
  // The sizes are exact, so adding or removing an extension means updating the count here as well.
  EXPECT_EQ(kPrimaryMappings.size(), 33u);
  EXPECT_EQ(kSecondaryMappings.size(), 48u);
  for (const auto& [extension, type] : kSecondaryMappings) {
    EXPECT_EQ(kPrimaryMappings.count(extension), 0u) << extension << " would be shadowed by the primary table";
  }
}

}  // namespace
}  // namespace wevra

/*
 * Compares two ways of pulling three keys out of message content with a plain reference that
 * parses the whole document. The quick pass may decline a text; the full reader must always give
 * an answer, and whatever either one answers must equal the reference. One table fixes the common
 * shapes that the quick pass has to handle itself, a second covers odd and broken texts, and a
 * seeded generator then mixes such pieces at random. All of them feed one comparison helper, which
 * also reports whether the quick pass answered, so the tests can require that or merely count it.
 */
#include "sdk/model/content_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json_serializer.h"
#include "tests/support/deep_json.h"

namespace wevra {
namespace {

using namespace std::string_literals;

// The keys as the record read them from the parsed document before it kept them: the reference every answer
// must equal.
ContentKeys parsedKeys(const std::string& text) {
  // Starts from the defaults, a nolType of -1 and empty bounds, and they stay for any key that is
  // absent or of the wrong kind.
  ContentKeys keys;
  // With exceptions off, text that is not JSON comes back as a discarded value, which the next
  // check turns into the defaults, as it does for arrays and scalars at the top level.
  const nlohmann::json parsed = Tavrin::parseJson(text, /*allowExceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return keys;
  }
  if (auto it = parsed.find("nolType"); it != parsed.end()) {
    // Unsigned has to be tested first, because the library's integer test is true for unsigned
    // numbers as well. The cast keeps the low 32 bits, so 4294967303, which is 4294967296 + 7,
    // gives 7. A float such as 7.0 matches neither branch and leaves -1.
    if (it->is_number_unsigned()) {
      keys.nolType = static_cast<int32_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      keys.nolType = static_cast<int32_t>(it->get<int64_t>());
    }
  }
  // Pairs each key with the address of the field it fills, so both bounds follow one rule: a
  // string is taken, even an empty one, and anything else leaves the bound empty.
  for (auto [key, bound] :
       {std::pair{"pc_filter_min_version", &keys.minVersion}, std::pair{"pc_filter_max_version", &keys.maxVersion}}) {
    if (auto it = parsed.find(key); it != parsed.end() && it->is_string()) {
      *bound = it->get<std::string>();
    }
  }
  return keys;
}

// Brackets around the bounds make an empty string visible in a failure message.
std::string describe(const ContentKeys& keys) {
  return std::to_string(keys.nolType) + " [" + keys.minVersion + "] [" + keys.maxVersion + "]";
}

// Checks both readers against the parsed document; answers whether the quick pass answered.
bool expectAsParsed(const std::string& text) {
  const ContentKeys expected = parsedKeys(text);
  const ContentKeys read = readContentKeys(text);
  EXPECT_EQ(read, expected) << describe(read) << " instead of " << describe(expected) << " for: " << text;
  ContentKeys quick;
  // The quick pass gets a fresh record of its own. If it declines, that record must still equal
  // the defaults, so no half-read keys leak out to a caller that goes on to the parser.
  const bool answered = readContentKeysQuickly(text, quick);
  if (answered) {
    EXPECT_EQ(quick, expected) << "quick pass: " << describe(quick) << " instead of " << describe(expected)
                               << " for: " << text;
  } else {
    EXPECT_EQ(quick, ContentKeys{}) << text;
  }
  return answered;
}

// The shapes content holds as a rule: the quick pass answers them, so a page never waits for the parser.
TEST(ContentKeysTest, CommonContentIsAnsweredInOnePass) {
  struct Case {
    std::string text;
    ContentKeys keys;
  };
  // Where a key repeats, the last value decides even if it is of the wrong kind: 5 followed by the
  // string "6" gives -1, not 5. Keys inside nested objects do not count. The list also holds
  // numbers too small or too long for their usual kinds, which are still valid JSON, and an object
  // nested exactly to the depth limit.
  const std::vector<Case> cases = {
      {R"({"nolType":100200,"tips":"hello"})", {100200, "", ""}},
      {R"({"text":"hi","pc_filter_min_version":"2.0","pc_filter_max_version":"3.1.4"})", {-1, "2.0", "3.1.4"}},
      {" \t\r\n{ \"nolType\" : -3 , \"a\" : [ 1 , 2.5e-3 , true , false , null ] } \n", {-3, "", ""}},
      {R"({"nolType":4294967303})", {7, "", ""}},
      {R"({"nolType":-0})", {0, "", ""}},
      {R"({"nolType":123456789012345678})", {static_cast<int32_t>(123456789012345678LL), "", ""}},
      {R"({"nolType":7.0})", {-1, "", ""}},
      {R"({"nolType":"7"})", {-1, "", ""}},
      {R"({"nolType":{"nolType":5}})", {-1, "", ""}},
      {R"({"a":{"nolType":5,"pc_filter_min_version":"1"}})", {-1, "", ""}},
      {R"({"nolType":5,"nolType":6})", {6, "", ""}},
      {R"({"nolType":5,"nolType":"6"})", {-1, "", ""}},
      {R"({"pc_filter_min_version":"1","pc_filter_min_version":2})", {-1, "", ""}},
      {R"({"pc_filter_min_version":"1","pc_filter_max_version":"3","pc_filter_min_version":"2"})", {-1, "2", "3"}},
      {R"({"pc_filter_max_version":"1","pc_filter_max_version":""})", {-1, "", ""}},
      {R"({"pc_filter_max_version":[],"pc_filter_max_version":"4"})", {-1, "", "4"}},
      {R"({"pc_filter_min_version":"","pc_filter_max_version":null})", {-1, "", ""}},
      {R"({"text":"caf\u00e9 \n \"q\" \\ \/ \b\f\r\t \u0000","nolType":1})", {1, "", ""}},
      {"{\"text\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\",\"nolType\":2}", {2, "", ""}},
      {R"([{"nolType":5}])", {-1, "", ""}},
      {R"("nolType")", {-1, "", ""}},
      {"12", {-1, "", ""}},
      {"{}", {-1, "", ""}},
      {"[]", {-1, "", ""}},
      {R"({"a":[],"b":{},"nolType":9})", {9, "", ""}},
      {R"({"big":1e300,"small":-1.5E-400,"long":1234567890123456789012345})", {-1, "", ""}},
      {test::nestedObject(R"("nolType":5)", Tavrin::kMaxJsonDepth), {5, "", ""}},
  };
  for (const Case& c : cases) {
    // Compares with the expected keys written out in the table, so a mistake shared by the readers
    // and the reference would still show.
    EXPECT_EQ(readContentKeys(c.text), c.keys) << c.text;
    // Here the result matters as well: falling back to the parser for one of these texts is a
    // failure, even when the keys come out right.
    EXPECT_TRUE(expectAsParsed(c.text)) << "left to the parser: " << c.text;
  }
}

// What the quick pass leaves to the parser, and what is not JSON at all: every answer is the parsed one.
TEST(ContentKeysTest, EveryOtherTextAnswersAsTheParsedContent) {
  const std::vector<std::string> texts = {
      // Escapes where the parser would unescape before naming a key or a bound.
      R"({"nol\u0054ype":5})",
      R"({"pc_filter_min_version":"\u0032.0"})",
      R"({"p\u0063_filter_max_version":"2.0","nolType":3})",
      R"({"pc_filter_max_version":"v\u00e9"})",
      // Keys given twice where the parser reads them: the last value counts there too.
      R"({"nolType":5,"nol\u0054ype":6})",
      R"({"nol\u0054ype":6,"nolType":"5"})",
      R"({"nolType":5,"x":"\ud83d\ude00","nolType":6,"nolType":7.5})",
      R"({"nolType":5,"x":"\ud83d\ude00","nolType":6})",
      R"({"pc_filter_min_version":"1","\u0061":0,"pc_filter_min_version":"2"})",
      R"({"pc_filter_max_version":"1","\u0061":0,"pc_filter_max_version":{}})",
      R"({"pc_filter_max_version":"1","\u0061":0,"pc_filter_max_version":"\u0033"})",
      // Surrogate escapes: paired, and alone (not JSON).
      R"({"text":"\ud83d\ude00","nolType":4})",
      R"({"text":"\ud83d","nolType":4})",
      R"({"text":"\ude00","nolType":4})",
      R"({"text":"\ud83d\u0041","nolType":4})",
      // Byte-order marks, whole and partial.
      "\xEF\xBB\xBF{\"nolType\":5}",
      "\xEF\xBB{\"nolType\":5}",
      " \xEF\xBB\xBF{\"nolType\":5}",
      // Numbers near the limits of their kinds.
      R"({"nolType":1234567890123456789})",
      R"({"nolType":18446744073709551615})",
      R"({"nolType":18446744073709551616})",
      R"({"nolType":-9223372036854775808})",
      R"({"nolType":-9223372036854775809})",
      R"({"nolType":5,"x":1e308})",
      R"({"nolType":5,"x":1e309})",
      R"({"nolType":5,"x":-1e309})",
      R"({"nolType":5,"x":0.0000001e315})",
      "{\"nolType\":5,\"x\":" + std::string(400, '9') + "}",
      "{\"nolType\":5,\"x\":" + std::string(400, '9') + "e-300}",
      "{\"nolType\":5,\"x\":1." + std::string(400, '9') + "}",
      // Not JSON.
      "",
      " ",
      "not json",
      R"({"nolType":5)",
      R"({"nolType":5}})",
      R"({"nolType":5} x)",
      R"({"nolType":5,})",
      R"({"nolType":05})",
      R"({"nolType":+5})",
      R"({"nolType":5.})",
      R"({"nolType":.5})",
      R"({"nolType":5e})",
      R"({"nolType":-})",
      R"({"nolType":tru})",
      R"({"nolType":truex})",
      R"({"nolType" 5})",
      R"({nolType:5})",
      R"({'nolType':5})",
      R"({"nolType":5} // note)",
      R"({"text":"a\x"})",
      R"({"text":"a\u12"})",
      R"({"text":"a\u12G4"})",
      "{\"text\":\"tab\tinside\",\"nolType\":1}",
      "{\"text\":\"nul\x00inside\",\"nolType\":1}"s,
      "{\"nolType\":1}\x00"s,
      "{\"nolType\":1,\x00\"a\":2}"s,
      "{\"nolType\":1,\f\"a\":2}",
      "{\"nolType\":1,\v\"a\":2}",
      // Ill-formed UTF-8: overlong, surrogate, past U+10FFFF, cut short, a lone continuation byte, and
      // the same bytes outside a string.
      "{\"text\":\"\xC0\xAF\",\"nolType\":1}",
      "{\"text\":\"\xC1\xBF\",\"nolType\":1}",
      "{\"text\":\"\xE0\x80\xAF\",\"nolType\":1}",
      "{\"text\":\"\xED\xA0\x80\",\"nolType\":1}",
      "{\"text\":\"\xF0\x80\x80\xAF\",\"nolType\":1}",
      "{\"text\":\"\xF4\x90\x80\x80\",\"nolType\":1}",
      "{\"text\":\"\xF5\x80\x80\x80\",\"nolType\":1}",
      "{\"text\":\"\xE4\xB8\",\"nolType\":1}",
      "{\"text\":\"\x80\",\"nolType\":1}",
      "{\"text\":\"\xEF\xBF\xBF\xED\x9F\xBF\xF4\x8F\xBF\xBF\",\"nolType\":1}",
      "{\"text\":\"x\"\xC3\xA9,\"nolType\":1}",
      "{\"text\":\"\xE4\xB8",
      // Nesting at the bound and past it.
      test::nestedObject(R"("nolType":5)", Tavrin::kMaxJsonDepth + 1),
      test::nestedObject(R"("nolType":5)", test::kDeepJsonLevels),
      std::string(Tavrin::kMaxJsonDepth, '[') + std::string(Tavrin::kMaxJsonDepth, ']'),
      std::string(Tavrin::kMaxJsonDepth + 1, '[') + std::string(Tavrin::kMaxJsonDepth + 1, ']'),
  };
  for (const std::string& text : texts) {
    // The result is dropped on purpose: either reader may answer these texts, as long as the keys
    // agree with the reference.
    expectAsParsed(text);
  }
}

// Texts built at random from the pieces that make the readers differ, then cut, spliced and mangled: every
// answer is the parsed one, whichever reader gave it.
TEST(ContentKeysTest, RandomTextsAnswerAsTheParsedContent) {
  // The three plain keys are listed twice, making them six of the twelve choices, so repeated keys
  // turn up often within one object. Two more spell a key with an escape, and the others are near
  // misses, such as one with a trailing space, that must not match.
  const std::vector<std::string> keys = {R"("nolType")",
                                         R"("pc_filter_min_version")",
                                         R"("pc_filter_max_version")",
                                         R"("text")",
                                         R"("nolType")",
                                         R"("pc_filter_min_version")",
                                         R"("pc_filter_max_version")",
                                         R"("nol\u0054ype")",
                                         R"("pc_filter_min_versio\u006e")",
                                         R"("")",
                                         R"("nolTyp")",
                                         R"("nolType ")"};
  // Valid and invalid values are mixed: integers around the 32-bit and 64-bit limits, floats in
  // and out of range, strings with escapes or ill-formed UTF-8, and fragments such as 01 or nul
  // that make the whole text invalid.
  const std::vector<std::string> scalars = {"0",
                                            "-0",
                                            "7",
                                            "-3",
                                            "100200",
                                            "4294967303",
                                            "123456789012345678",
                                            "1234567890123456789",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "-9223372036854775809",
                                            "7.0",
                                            "1e2",
                                            "-2.5E+3",
                                            "1e308",
                                            "1e309",
                                            "true",
                                            "false",
                                            "null",
                                            R"("2.0")",
                                            R"("")",
                                            R"("1.2.3.4.5")",
                                            R"("\u0033.1")",
                                            R"("a\nb")",
                                            "\"caf\xC3\xA9\"",
                                            "\"\xF0\x9F\x98\x80\"",
                                            R"("\ud83d\ude00")",
                                            R"("\ud83d")",
                                            "\"\xED\xA0\x80\"",
                                            "\"\xC0\xAF\"",
                                            R"("\q")",
                                            "\"tab\t\"",
                                            "01",
                                            "+1",
                                            ".5",
                                            "nul"};
  // All of these are whitespace that JSON allows except the form feed, which turns an otherwise
  // good text into a broken one.
  const std::vector<std::string> spaces = {"", " ", "\n", "\t", "\r\n  ", "\f"};
  // The fixed seed makes a run repeatable, so a failing text turns up again in the same build. The
  // lambdas below share this one generator by reference, and adding or removing a draw changes all
  // texts that follow.
  std::mt19937 random(20240601);
  auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  // A value nested at most `depth` more levels.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Shapes 0 to 2 are scalars, 3 is an array, and 4 and 5 are objects, so about half of the
    // values nest while depth remains. At depth 0 the shape is fixed to a scalar, which ends the
    // recursion.
    const unsigned shape = depth > 0 ? random() % 6 : 0;
    if (shape <= 2) {
      return pick(scalars);
    }
    // Between zero and three elements, so empty arrays and objects occur too.
    const size_t count = random() % 4;
    std::string out = shape == 3 ? "[" : "{";
    for (size_t i = 0; i < count; ++i) {
      out += (i > 0 ? "," : "") + pick(spaces);
      if (shape != 3) {
        out += pick(keys) + pick(spaces) + ":" + pick(spaces);
      }
      out += value(depth - 1) + pick(spaces);
    }
    return out + (shape == 3 ? "]" : "}");
  };
  // The s suffix keeps the zero byte and the three bytes after it; without it the string would end
  // at the zero and those bytes would never be used.
  const std::string mangles = "\"\\{}[],:-.0e \x00\x80\xC3\xEF"s;
  size_t answered = 0;
  // The check after the loop asks for more than a tenth of this, over 2000 texts answered by the
  // quick pass. Without it, a quick pass that declined everything would still satisfy the
  // comparisons.
  constexpr int kTexts = 20000;
  for (int i = 0; i < kTexts; ++i) {
    std::string text = pick(spaces) + "{";
    // Zero to four members at the top level, each with a value that can nest up to three levels
    // deeper.
    const size_t members = random() % 5;
    for (size_t m = 0; m < members; ++m) {
      text += (m > 0 ? "," : "") + pick(keys) + ":" + pick(spaces) + value(3);
    }
    text += "}" + pick(spaces);
    // Three of the six outcomes damage the text and the rest leave it as built, so about half of
    // the texts go through unaltered.
    switch (random() % 6) {
      case 0:
        // The length ranges from 0 to the full size, so the cut may give an empty text or change
        // nothing.
        text = text.substr(0, random() % (text.size() + 1));
        break;
      case 1:
        // The text holds at least its two braces here, so the modulo never divides by zero. The
        // byte drawn may equal the one it replaces.
        text[random() % text.size()] = mangles[random() % mangles.size()];
        break;
      case 2:
        // The extra 1 allows insertion after the last byte, which tests trailing garbage.
        text.insert(random() % (text.size() + 1), 1, mangles[random() % mangles.size()]);
        break;
      default:
        break;
    }
    answered += expectAsParsed(text) ? 1 : 0;
    // Stops at the first text that fails, so one fault does not print thousands of messages. The
    // count is then cut short, so the final check may fail too; the first message is the one to
    // read.
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  // The texts are built to be mostly plain JSON, so the quick pass answers for many of them.
  EXPECT_GT(answered, static_cast<size_t>(kTexts / 10));
}

}  // namespace
}  // namespace wevra

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/json_serializer.h"
#include "base/var.h"

namespace {

using Tavrin::BadSerialize;
using Tavrin::JsonTarget;
using Tavrin::Serializer;

struct Named {
  std::string name;
};

}  // namespace

template <>
struct Tavrin::UserDefinedSerializer<Named> {
  static void serialize(__SerializeInternal::Context&& ctx, Named& v) { ctx.asDict().required("name", v.name); }
};

namespace {

std::unique_ptr<JsonTarget::ReadTarget> load(std::string_view json) {
  std::unique_ptr<JsonTarget::ReadTarget> target(JsonTarget::createRead());
  EXPECT_TRUE(target->readFrom(json, "")) << json;
  return target;
}

std::string bytesOf(const std::shared_ptr<Tavrin::UvBuffer>& buffer) {
  auto merged = Tavrin::bufferMerge(buffer);
  return std::string(merged->frames()[0].base, merged->frames()[0].len);
}

TEST(JsonTest, ParseAcceptsByteOrderMarkAndRejectsTrailingValues) {
  EXPECT_EQ(Serializer<JsonTarget>::read<Named>("\xEF\xBB\xBF{\"name\":\"x\"}", "").value().name, "x");
  std::unique_ptr<JsonTarget::ReadTarget> target(JsonTarget::createRead());
  EXPECT_FALSE(target->readFrom("1 2", ""));
  EXPECT_FALSE(target->readFrom("", ""));
  EXPECT_FALSE(target->readFrom("[1,]", ""));
}

TEST(JsonTest, DuplicateMembers) {
  const char* json = R"({"name":"first","name":"second"})";
  EXPECT_EQ(Serializer<JsonTarget>::read<Named>(json, "").value().name, "first");
  auto map = Serializer<JsonTarget>::read<std::map<std::string, std::string>>(json, "").take();
  EXPECT_EQ(map.at("name"), "second");
  EXPECT_EQ(Tavrin::Var::readFromJson(json)["name"].getString(), "second");
}

TEST(JsonTest, NumberKinds) {
  struct Case {
    const char* json;
    bool isInt;
    bool isFloat;
    long long asInt;
    double asFloat;
  };
  const Case cases[] = {
      {"2", true, false, 2, 2.0},
      {"-7", true, false, -7, -7.0},
      {"18446744073709551615", true, false, -1, 18446744073709551615.0},
      {"2.5", false, true, 2, 2.5},
      // Non-integers keep full double precision.
      {"1.1", false, true, 1, 1.1},
      {"0.1", false, true, 0, 0.1},
      {"1e39", false, true, 0, 1e39},
      {"2e0", false, true, 2, 2.0},
  };
  for (const auto& c : cases) {
    auto target = load(c.json);
    EXPECT_EQ(target->isInt(), c.isInt) << c.json;
    EXPECT_EQ(target->isFloat(), c.isFloat) << c.json;
    EXPECT_EQ(target->getInt(), c.asInt) << c.json;
    EXPECT_EQ(target->getFloat(), c.asFloat) << c.json;
  }
}

// Numbers of any length read as the integer they are or as the double nearest to them; the parser's own
// converter once read past its tables on a long mantissa with a large exponent.
TEST(JsonTest, NumbersReadExactlyWhateverTheirLength) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string longMantissa = "68547" + std::string(90, '9') + "800";
  struct Case {
    std::string json;
    bool isInt;
    long long asInt;
    double asFloat;
  };
  const Case cases[] = {
      {"9223372036854775807", true, 9223372036854775807LL, 9223372036854775807.0},
      {"-9223372036854775808", true, std::numeric_limits<long long>::min(), -9223372036854775808.0},
      // Past the signed range but within the unsigned one: still an integer, its bits read as signed.
      {"9223372036854775808", true, std::numeric_limits<long long>::min(), 9223372036854775808.0},
      {"-9223372036854775809", false, 0, -9223372036854775809.0},
      {"18446744073709551616", false, 0, 18446744073709551616.0},
      {"0e83", false, 0, 0.0},
      {"-0.0", false, 0, -0.0},
      {"[1,2.0," + longMantissa + "e300]", false, 0, inf},
      {"-" + longMantissa + "e300", false, 0, -inf},
      {"10e308", false, 0, inf},
      {"1e-400", false, 0, 0.0},
      {"1.7976931348623157e308", false, 0, std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", false, 0, std::numeric_limits<double>::denorm_min()},
      {"2.2250738585072011e-308", false, 0, 2.2250738585072011e-308},
      {"0.30000000000000004441", false, 0, 0.30000000000000004},
      {"123456789012345678901234567890.5e-20", false, 1234567890, 1234567890.1234568},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto target = load(c.json);
    if (target->isList()) {
      ASSERT_EQ(target->getListSize(), 3u);
      ASSERT_TRUE(target->getListItem(2));
    }
    EXPECT_EQ(target->isInt(), c.isInt);
    EXPECT_EQ(target->isFloat(), !c.isInt);
    EXPECT_EQ(target->getInt(), c.asInt);
    EXPECT_EQ(target->getFloat(), c.asFloat);
    EXPECT_EQ(std::signbit(target->getFloat()), std::signbit(c.asFloat));
  }
  // What the grammar refuses stays refused, a magnitude past any double's included.
  std::unique_ptr<JsonTarget::ReadTarget> target(JsonTarget::createRead());
  for (const char* refused : {"1e309", "-", "01", "1.", ".5", "+1", "1e", "[1e99999]"}) {
    EXPECT_FALSE(target->readFrom(refused, "")) << refused;
  }
}

// The parser and every reader of the document recurse per level: a deeply nested text is refused, not a
// stack overflow.
TEST(JsonTest, NestingBeyondAThousandLevelsIsRefused) {
  const auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_EQ(Tavrin::Var::readFromJson(nested(1000, '[', ']')).getListSize(), 1u);
  std::unique_ptr<JsonTarget::ReadTarget> target(JsonTarget::createRead());
  EXPECT_FALSE(target->readFrom(nested(1001, '[', ']'), ""));
  EXPECT_FALSE(target->readFrom(nested(200000, '[', ']'), ""));
  std::string objects;
  for (int i = 0; i < 200000; ++i) {
    objects += "{\"a\":";
  }
  objects += "1" + std::string(200000, '}');
  EXPECT_TRUE(Tavrin::Var::readFromJson(objects).getDict().empty());
}

// The nlohmann form keeps the same bound, as a parse error of that library: thrown, or a discarded value.
TEST(JsonTest, NlohmannParseRefusesWhatTheDocumentParseRefuses) {
  const auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  for (int i = 0; i < 200000; ++i) {
    objects += "{\"a\":";
  }
  objects += "1" + std::string(200000, '}');
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {arrays(1000), true},
      {"{\"a\":" + arrays(999) + "}", true},
      {arrays(1001), false},
      {"{\"a\":" + arrays(1000) + "}", false},
      {arrays(200000), false},
      {objects, false},
      {"[1, {\"b\":null}]", true},
      {"[1", false},
      {"[1] 2", false},
      {"/* c */ 1", false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.text.substr(0, 24);
    rapidjson::Document doc;
    EXPECT_EQ(Tavrin::parseJsonDocument(doc, c.text), c.parses) << shown;
    const nlohmann::json quiet = Tavrin::parseJson(c.text, /*allowExceptions=*/false);
    EXPECT_EQ(!quiet.is_discarded(), c.parses) << shown;
    if (c.parses) {
      EXPECT_EQ(quiet, nlohmann::json::parse(c.text)) << shown;
      EXPECT_EQ(Tavrin::parseJson(c.text), quiet) << shown;
    } else {
      EXPECT_THROW((void)Tavrin::parseJson(c.text), nlohmann::json::parse_error) << shown;
    }
  }
}

// Only arrays and objects count towards the bound, whatever the strings around them hold; a level closed
// is a level given back.
TEST(JsonTest, NlohmannDepthBoundCountsOpenContainersOnly) {
  const auto arrays = [](size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) {
      text += "{\"a\":";
    }
    return text + "1" + std::string(depth, '}');
  };
  const auto mixed = [](size_t depth) {
    std::string open;
    std::string close;
    for (size_t i = 0; i < depth; ++i) {
      open += i % 2 == 0 ? "[" : "{\"k\":";
      close.insert(0, i % 2 == 0 ? "]" : "}");
    }
    return open + "null" + close;
  };
  std::string siblings = "{\"text\":\"hi\",\"n\":[";
  for (int i = 0; i < 20000; ++i) {
    siblings += i == 0 ? "{}" : ",{}";
  }
  siblings += "]}";
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"arrays at the bound", arrays(1000), true},
      {"arrays past it", arrays(1001), false},
      {"objects at the bound", objects(1000), true},
      {"objects past it", objects(1001), false},
      {"mixed at the bound", mixed(1000), true},
      {"mixed past it", mixed(1001), false},
      {"brackets in a string", arrays(999, "\"" + std::string(2000, '[') + std::string(10, '{') + "\""), true},
      {"brackets after an escaped quote", arrays(1000, "\"\\\"[[[{{\\\"]]\""), true},
      {"an escaped backslash ends its string", arrays(999, "\"\\\\\",[]"), true},
      {"and what follows it counts", arrays(999, "\"\\\\\",[[]]"), false},
      {"a key of brackets", arrays(999, "{\"[[[[\":1}"), true},
      {"levels closed are given back", "[" + arrays(999) + "," + arrays(999) + "]", true},
      {"sibling objects", siblings, true},
      {"a syntax error before the bound", "[1,," + arrays(2000), false},
      {"a syntax error past the bound", arrays(1001, "1,,"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json quiet = Tavrin::parseJson(c.text, /*allowExceptions=*/false);
    EXPECT_EQ(!quiet.is_discarded(), c.parses);
    if (c.parses) {
      const nlohmann::json plain = nlohmann::json::parse(c.text);
      EXPECT_EQ(quiet, plain);
      EXPECT_EQ(Tavrin::parseJson(c.text), plain);
      continue;
    }
    try {
      (void)Tavrin::parseJson(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(e.id, 101);
    }
  }
}

TEST(JsonTest, IntegerFieldsAcceptIntegersOnly) {
  EXPECT_EQ(Serializer<JsonTarget>::read<std::vector<long long>>("[18446744073709551615, 5]", "").take(),
            (std::vector<long long>{-1, 5}));
  // A fraction or an out-of-range number is not an integer: the item is left out, the rest stays.
  EXPECT_EQ(Serializer<JsonTarget>::read<std::vector<long long>>("[2.5, 7, 1e39]", "").take(),
            (std::vector<long long>{7}));
  EXPECT_THROW((void)Serializer<JsonTarget>::read<long long>("2.5", ""), BadSerialize);
}

TEST(JsonTest, MapMemberFailuresAreLeftOut) {
  // An unreadable member must not linger as a default value: that would pass for real data.
  auto map = Serializer<JsonTarget>::read<std::map<std::string, int>>(R"({"a":1,"b":"x","c":3})", "").take();
  EXPECT_EQ(map, (std::map<std::string, int>{{"a", 1}, {"c", 3}}));
}

TEST(JsonTest, BinaryObjectForm) {
  const std::string bytes("\x00\x22\xFF", 3);
  Tavrin::Var value(std::shared_ptr<Tavrin::UvBuffer>(Tavrin::UvBufferString::fromBuffer(bytes.data(), bytes.size())));
  const std::string text = Serializer<JsonTarget>::write(value);
  EXPECT_EQ(text, std::string("{\"_InternalKey\":\"Binary\",\"_InternalData\":\"\\u0000\\\"\xFF\"}"));
  auto back = Tavrin::Var::readFromJson(text);
  ASSERT_EQ(back.getType(), Tavrin::VarTypeBinary);
  EXPECT_EQ(bytesOf(back.getBinary()), bytes);

  auto noData = load(R"({"_InternalKey":"Binary"})");
  ASSERT_TRUE(noData->isBinary());
  EXPECT_EQ(bytesOf(noData->getBinary()), "");

  for (const char* other :
       {R"({"_InternalKey":"binary","_InternalData":"x"})", R"({"_InternalKey":"Binary2"})", R"({"_InternalKey":1})"}) {
    auto target = load(other);
    EXPECT_FALSE(target->isBinary()) << other;
    EXPECT_EQ(target->getBinary(), nullptr) << other;
    EXPECT_EQ(Tavrin::Var::readFromJson(other).getType(), Tavrin::VarTypeDict) << other;
  }
}

TEST(JsonTest, WriteTargetOutput) {
  // Map order, escaping, and the shortest text that reads back to the same double.
  std::map<std::string, std::string> map{{"b", "tab\t"}, {"B", "\xC3\xA9"}, {"a", std::string("z\0z", 3)}};
  EXPECT_EQ(Serializer<JsonTarget>::write(map), "{\"B\":\"\xC3\xA9\",\"a\":\"z\\u0000z\",\"b\":\"tab\\t\"}");

  std::unique_ptr<JsonTarget::WriteTarget> target(JsonTarget::createWrite());
  target->setList();
  for (double d : {0.1, 1e300, -2.0}) {
    target->pushNewValue();
    target->setFloat(d);
    target->insertToList();
  }
  EXPECT_EQ(target->writeTo(), "[0.1,1e300,-2.0]");
  EXPECT_EQ(JsonTarget::createNull(), "null");
}

}  // namespace

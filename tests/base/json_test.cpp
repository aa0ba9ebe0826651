#include <gtest/gtest.h>
#include <malloc.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/json_serializer.h"
#include "base/var.h"

// The heap a parse holds: blocks are counted on the measuring thread only, each as what glibc's malloc takes
// for it (its usable size and its size word). In an ordinary build the count sits at malloc itself, so
// RapidJSON's blocks (taken with malloc and realloc) count too; under a sanitizer, whose allocator owns
// malloc, it sits at operator new, and only what nlohmann takes is counted.
// (The ThreadSanitizer tree undefines __SANITIZE_THREAD__ and defines _GLIBCXX_TSAN instead.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_GLIBCXX_TSAN)
#define WEVRA_JSON_TEST_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WEVRA_JSON_TEST_COUNTS_MALLOC 0
#endif
#endif
#ifndef WEVRA_JSON_TEST_COUNTS_MALLOC
#define WEVRA_JSON_TEST_COUNTS_MALLOC 1
#endif

namespace {
namespace heap_count {

thread_local bool t_counting = false;
thread_local size_t t_held = 0;
thread_local size_t t_peak = 0;

size_t footprint(void* block) { return malloc_usable_size(block) + sizeof(size_t); }

void hold(size_t bytes) {
  t_held += bytes;
  t_peak = std::max(t_peak, t_held);
}

void took(void* block) {
  if (t_counting && block != nullptr) {
    hold(footprint(block));
  }
}

void gave(void* block) {
  if (t_counting && block != nullptr) {
    // A block from before the count is not taken off it.
    t_held -= std::min(t_held, footprint(block));
  }
}

// The most `fn` held at once, over what was held before it.
template <class Fn>
size_t peakOf(Fn&& fn) {
  t_held = 0;
  t_peak = 0;
  t_counting = true;
  try {
    fn();
  } catch (...) {
    t_counting = false;
    throw;
  }
  t_counting = false;
  return t_peak;
}

}  // namespace heap_count
}  // namespace

#if WEVRA_JSON_TEST_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* block, size_t bytes);
void __libc_free(void* block);

void* malloc(size_t bytes) noexcept {
  void* block = __libc_malloc(bytes);
  heap_count::took(block);
  return block;
}
void* calloc(size_t count, size_t bytes) noexcept {
  void* block = __libc_calloc(count, bytes);
  heap_count::took(block);
  return block;
}
void* realloc(void* block, size_t bytes) noexcept {
  if (!heap_count::t_counting) {
    return __libc_realloc(block, bytes);
  }
  const size_t before = block != nullptr ? heap_count::footprint(block) : 0;
  void* moved = __libc_realloc(block, bytes);
  if (moved == nullptr) {
    if (bytes == 0) {
      heap_count::gave(block);
    }
    return moved;
  }
  const size_t after = heap_count::footprint(moved);
  const size_t held = heap_count::t_held;
  if (moved != block && block != nullptr) {
    // The old block is held until its bytes have moved.
    heap_count::hold(after);
  }
  heap_count::t_held = held - std::min(held, before);
  heap_count::hold(after);
  return moved;
}
void free(void* block) noexcept {
  heap_count::gave(block);
  __libc_free(block);
}
}
#else
void* operator new(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  heap_count::took(block);
  return block;
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void operator delete(void* block) noexcept {
  heap_count::gave(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }
#endif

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

// ---- the heap bound ----

size_t heapBudget(size_t textBytes) {
  return Tavrin::kMaxJsonTreeBytes.limitFor(textBytes);
}

// `count` units separated by commas, between `head` and `tail`.
std::string units(const std::string& head, const std::string& unit, size_t count, const std::string& tail) {
  std::string text;
  text.reserve(head.size() + count * (unit.size() + 1) + tail.size());
  text += head;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      text += ',';
    }
    text += unit;
  }
  return text + tail;
}

std::string oneLetterKeys() {
  std::string object = "{";
  for (char key = 'a'; key <= 'z'; ++key) {
    object += std::string(key == 'a' ? "" : ",") + "\"" + key + "\":0";
  }
  return object + "}";
}

// Texts whose documents cost the most per byte, and some that cost little, each of `count` units.
struct Shape {
  const char* name;
  std::function<std::string(size_t count)> text;
  // Whether each parse refuses the shape before kLargestText: nlohmann's tree, RapidJSON's document.
  bool treeRefused;
  bool documentRefused;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

constexpr size_t kLargestText = size_t{4} << 20;
constexpr size_t kNeverRefusedText = 200 << 10;

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {"arrays of zeros", [](size_t n) { return units("[", "0", n, "]"); }, true, true},
      {"empty objects", [](size_t n) { return units("[", "{}", n, "]"); }, true, true},
      // The destructor's stack grows from the root's one child, to twice the objects.
      {"empty objects under one member", [](size_t n) { return units("{\"n\":[", "{}", n, "]}"); }, true, true},
      // The destructor takes an object's members in key order: the wide one first in the text is taken first,
      // with every other member still waiting below it.
      {"a wide member first in the text, last in key order",
       [](size_t n) {
         std::string text = units("{\"~\":[", "{}", n, "]");
         for (size_t i = 0; i < n; ++i) {
           text += ",\"" + std::to_string(i) + "\":0";
         }
         return text + "}";
       },
       true, false},
      {"objects of one-letter keys", [](size_t n) { return units("[", oneLetterKeys(), n, "]"); }, true, false},
      {"nested small arrays", [](size_t n) { return units("[", "[[0]]", n, "]"); }, true, true},
      {"empty strings", [](size_t n) { return units("[", "\"\"", n, "]"); }, true, true},
      {"literals", [](size_t n) { return units("[", "null", n, "]"); }, false, false},
      {"units nested a thousand deep",
       [](size_t n) { return units("[", std::string(999, '[') + std::string(999, ']'), n, "]"); }, true, false},
      {"strings just past the inline size",
       [](size_t n) { return units("[", "\"" + std::string(16, 's') + "\"", n, "]"); }, false, false},
      {"a long string", [](size_t n) { return "\"" + std::string(n, 's') + "\""; }, false, false},
      {"a long string before empty objects",
       [](size_t n) { return "{\"s\":\"" + std::string(4 * n, 's') + "\",\"n\":" + units("[", "{}", n, "]") + "}"; },
       true, false},
      {"a string before zeros",
       [](size_t n) { return "{\"s\":\"" + std::string(n, 's') + "\",\"z\":" + units("[", "0", 2 * n, "]") + "}"; },
       true, true},
  };
  return table;
}

// One parse under test: whether it takes a text, and checks of what it makes of one.
struct Parse {
  std::function<bool(const std::string&)> accepts;
  // The accepted text reads as the library's own parse reads it.
  std::function<void(const std::string&)> expectSameValue;
  // The refused text is refused as a nesting past the depth bound is.
  std::function<void(const std::string&)> expectRefusal;
  std::function<void(const std::string&)> bounded;
  std::function<void(const std::string&)> plain;
  // Whether the heap counts see every block of this parse.
  bool counted;
};

// The largest count a parse takes and the text of it, or of the first count past kLargestText.
struct Edge {
  size_t count;
  std::string text;
};

Edge lastTaken(const Shape& shape, const Parse& parse) {
  Edge taken{0, ""};
  size_t refused = 1;
  for (std::string text = shape.text(refused); parse.accepts(text); text = shape.text(refused)) {
    taken = {refused, std::move(text)};
    if (taken.text.size() > kLargestText) {
      return taken;
    }
    refused *= 2;
  }
  while (refused - taken.count > 1) {
    const size_t middle = taken.count + (refused - taken.count) / 2;
    std::string text = shape.text(middle);
    if (parse.accepts(text)) {
      taken = {middle, std::move(text)};
    } else {
      refused = middle;
    }
  }
  return taken;
}

// The shape is taken up to a size and refused from the next unit on; what is taken reads as usual and held
// no more heap than the budget while it was read; what is refused is refused as a deep text is, and its
// refusal held no more either. The budget is not far ahead of the cost: the library's own parse of the first
// refused text holds most of its budget (where the counts are glibc's blocks).
void expectBoundedHeap(const Parse& parse, const Shape& shape, bool refusedBeforeLargest) {
  const Edge edge = lastTaken(shape, parse);
  ASSERT_GT(edge.count, 0u);
  EXPECT_GE(edge.text.size(), kNeverRefusedText);
  parse.expectSameValue(edge.text);
  if (parse.counted) {
    EXPECT_LE(heap_count::peakOf([&] { parse.bounded(edge.text); }), heapBudget(edge.text.size()));
  }
  const bool refused = edge.text.size() <= kLargestText;
  EXPECT_EQ(refused, refusedBeforeLargest) << edge.text.size() << " bytes taken";
  if (!refused) {
    return;
  }
  const std::string over = shape.text(edge.count + 1);
  parse.expectRefusal(over);
  if (parse.counted) {
    const size_t budget = heapBudget(over.size());
    EXPECT_LE(heap_count::peakOf([&] { parse.bounded(over); }), budget);
    if (WEVRA_JSON_TEST_COUNTS_MALLOC) {
      EXPECT_GT(heap_count::peakOf([&] { parse.plain(over); }), budget / 10 * 8);
    }
  }
}

Parse treeParse() {
  Parse parse;
  parse.accepts = [](const std::string& text) { return !Tavrin::parseJson(text, false).is_discarded(); };
  parse.expectSameValue = [](const std::string& text) {
    const nlohmann::json plain = nlohmann::json::parse(text);
    EXPECT_TRUE(Tavrin::parseJson(text) == plain);
    EXPECT_TRUE(Tavrin::parseJson(text, false) == plain);
  };
  parse.expectRefusal = [](const std::string& text) {
    EXPECT_TRUE(Tavrin::parseJson(text, false).is_discarded());
    try {
      (void)Tavrin::parseJson(text);
      ADD_FAILURE() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(e.id, 101);
    }
  };
  parse.bounded = [](const std::string& text) { (void)Tavrin::parseJson(text, false); };
  parse.plain = [](const std::string& text) { EXPECT_FALSE(nlohmann::json::parse(text).is_discarded()); };
  parse.counted = true;
  return parse;
}

std::string written(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

Parse documentParse() {
  Parse parse;
  parse.accepts = [](const std::string& text) {
    rapidjson::Document doc;
    return Tavrin::parseJsonDocument(doc, text);
  };
  parse.expectSameValue = [](const std::string& text) {
    rapidjson::Document doc;
    ASSERT_TRUE(Tavrin::parseJsonDocument(doc, text));
    rapidjson::Document plain;
    plain.Parse(text.data(), text.size());
    ASSERT_FALSE(plain.HasParseError());
    // As written out: comparing objects member by member takes time quadratic in their size.
    EXPECT_TRUE(written(doc) == written(plain));
  };
  parse.expectRefusal = [](const std::string& text) {
    rapidjson::Document doc;
    EXPECT_FALSE(Tavrin::parseJsonDocument(doc, text));
    std::unique_ptr<JsonTarget::ReadTarget> target(JsonTarget::createRead());
    EXPECT_FALSE(target->readFrom(text, ""));
  };
  parse.bounded = [](const std::string& text) {
    rapidjson::Document doc;
    (void)Tavrin::parseJsonDocument(doc, text);
  };
  parse.plain = [](const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
  };
  parse.counted = WEVRA_JSON_TEST_COUNTS_MALLOC != 0;
  return parse;
}

class JsonHeapBoundTest : public ::testing::TestWithParam<Shape> {};

TEST_P(JsonHeapBoundTest, NlohmannParseBoundsTheHeapOfItsTree) {
  expectBoundedHeap(treeParse(), GetParam(), GetParam().treeRefused);
}

TEST_P(JsonHeapBoundTest, DocumentParseBoundsTheHeapOfItsDocument) {
  expectBoundedHeap(documentParse(), GetParam(), GetParam().documentRefused);
}

INSTANTIATE_TEST_SUITE_P(Shapes, JsonHeapBoundTest, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
                           return name;
                         });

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

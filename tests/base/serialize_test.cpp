/*
 * Describes sample records with serializer specializations and runs them through JSON text and Var
 * trees in both directions. One serialize function per type serves reading and writing: it asks
 * the context for a dict or a list, then binds fields to keys or positions. A read takes a root
 * name that starts the path in error messages, and failures surface as BadSerialize. The
 * specializations must come before the tests that use them, and sit outside the anonymous
 * namespace because their template belongs to Tavrin.
 */
#include "base/serialize.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/json_serializer.h"
#include "base/var.h"

namespace {

struct Inner {
  int code = 0;
  std::string label;
};

struct Outer {
  long long id = 0;
  bool flag = false;
  std::string name;
  Inner inner;
  std::vector<Inner> items;
  std::list<int> numbers;
  std::map<std::string, long long> counts;
  std::string note;
  int level = 0;
};

// A record whose schema declares nothing.
struct Opaque {
  int unused = 0;
};

// Fixed-shape pair written as a two-item list.
struct Pair {
  int first = 0;
  std::string second;
};

}  // namespace

template <>
struct Tavrin::UserDefinedSerializer<Inner> {
  static void serialize(__SerializeInternal::Context&& ctx, Inner& v) {
    // On read, label falls back to "none" if it is missing or not a string, while a bad code fails
    // the record.
    ctx.asDict().required("code", v.code).optional("label", v.label, "none");
  }
};

template <>
struct Tavrin::UserDefinedSerializer<Outer> {
  static void serialize(__SerializeInternal::Context&& ctx, Outer& v) {
    auto& dict = ctx.asDict();
    // Declared out of key order on purpose; "Zlevel" sorts before the small letters.
    dict.required("name", v.name).required("id", v.id).required("flag", v.flag);
    // The nested record gets a dict item pushed under its key, and that item's context goes to the
    // Inner serializer, so errors inside it carry the prefix ".inner".
    UserDefinedSerializer<Inner>::serialize(__SerializeInternal::Context(dict.pushDictItem("inner")), v.inner);
    dict.optional("items", v.items, std::vector<Inner>{}).optional("numbers", v.numbers, std::list<int>{});
    dict.optional("counts", v.counts, std::map<std::string, long long>{});
    // The tuple form does the job of optional. std::ref keeps a reference in the tuple, so a read
    // fills v.note and not a copy.
    dict << std::make_tuple(__SerializeInternal::KeyValueDefaultTag{}, "note", std::ref(v.note), "n/a");
    dict.optional("Zlevel", v.level, 7);
  }
};

template <>
struct Tavrin::UserDefinedSerializer<Opaque> {
  // Asking for neither a dict nor a list leaves the value without a shape, which is an error at
  // the root and a skipped element inside a sequence.
  static void serialize(__SerializeInternal::Context&& /*ctx*/, Opaque& /*v*/) {}
};

template <>
struct Tavrin::UserDefinedSerializer<Pair> {
  static void serialize(__SerializeInternal::Context&& ctx, Pair& v) {
    auto& list = ctx.asList();
    // Position comes from call order: the first push is item 0, the second item 1.
    __SerializeInternal::Context(list.pushListItem()).required(v.first);
    __SerializeInternal::Context(list.pushListItem()).required(v.second);
  }
};

namespace {

using Tavrin::BadSerialize;
using Tavrin::JsonTarget;
using Tavrin::Serializer;
using Tavrin::VarTarget;

Outer sampleOuter() {
  Outer o;
  // Outside the 32-bit range, so a narrowed id would show; the quote in name exercises escaping.
  o.id = -9000000000LL;
  o.flag = true;
  o.name = "n\"ame";
  o.inner = {3, "in"};
  o.items = {{1, "a"}, {2, "b"}};
  o.numbers = {5, -6};
  o.counts = {{"x", 1}, {"Y", 2}};
  o.note = "hello";
  o.level = 4;
  return o;
}

void expectEqual(const Outer& a, const Outer& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.inner.code, b.inner.code);
  EXPECT_EQ(a.inner.label, b.inner.label);
  // Leaves the helper before the loop if the sizes differ, since b.items[i] could otherwise run
  // past the end.
  ASSERT_EQ(a.items.size(), b.items.size());
  for (size_t i = 0; i < a.items.size(); ++i) {
    EXPECT_EQ(a.items[i].code, b.items[i].code);
    EXPECT_EQ(a.items[i].label, b.items[i].label);
  }
  EXPECT_EQ(a.numbers, b.numbers);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.note, b.note);
  EXPECT_EQ(a.level, b.level);
}

std::string readError(std::string_view json) {
  try {
    (void)Serializer<JsonTarget>::read<Outer>(json, "");
  } catch (const BadSerialize& e) {
    return e.what();
  }
  return "no error";
}

TEST(SerializeTest, JsonRoundTripListsMembersInByteOrder) {
  const Outer original = sampleOuter();
  const std::string text = Serializer<JsonTarget>::write(original);
  // Keys come out in byte order, not declaration order: 'Z' (0x5A) precedes 'c' (0x63), and "Y"
  // precedes "x" in counts.
  EXPECT_EQ(text, R"({"Zlevel":4,"counts":{"Y":2,"x":1},"flag":true,"id":-9000000000,)"
                  R"("inner":{"code":3,"label":"in"},"items":[{"code":1,"label":"a"},{"code":2,"label":"b"}],)"
                  R"("name":"n\"ame","note":"hello","numbers":[5,-6]})");
  expectEqual(Serializer<JsonTarget>::read<Outer>(text, "").take(), original);
}

TEST(SerializeTest, VarRoundTrip) {
  const Outer original = sampleOuter();
  const Tavrin::Var value = Serializer<VarTarget>::write(original);
  ASSERT_EQ(value.getType(), Tavrin::VarTypeDict);
  EXPECT_EQ(value["inner"]["code"].getInt64(), 3);
  EXPECT_EQ(value["items"].getListSize(), 2u);
  expectEqual(Serializer<VarTarget>::read<Outer>(value, "").take(), original);
}

TEST(SerializeTest, OptionalMembersTakeTheirDefaultWhenAbsentOrOfWrongKind) {
  // Fields hold other values before the read; an absent or mistyped optional member resets them.
  auto result = Serializer<JsonTarget>::read<Outer>(
      R"({"id":1,"flag":false,"name":"x","inner":{"code":1,"label":5},"note":12,"Zlevel":"high","extra":[1]})", "");
  // Outer itself starts level at 0, so a 7 can only come from the schema's default. The unknown
  // key "extra" is ignored.
  const Outer& o = result.value();
  EXPECT_EQ(o.inner.label, "none");
  EXPECT_EQ(o.note, "n/a");
  EXPECT_EQ(o.level, 7);
  EXPECT_TRUE(o.items.empty());
  EXPECT_TRUE(o.counts.empty());
}

TEST(SerializeTest, RequiredMemberErrorsCarryThePath) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A path gains a dot and the key for each level, so a wrong kind at the root, whose name is
  // empty here, gives "read  failed." with two spaces. Empty text and trailing text fail at
  // parsing, which reports no path.
  const Case cases[] = {
      {R"({"id":1,"flag":true,"inner":{"code":1}})", "read .name failed."},
      {R"({"id":1,"flag":true,"name":"x","inner":{}})", "read .inner.code failed."},
      {R"({"id":1,"flag":true,"name":"x","inner":{"code":"1"}})", "read .inner.code failed."},
      // An unreadable list item is left out rather than failing the record.
      {R"({"id":1,"flag":true,"name":"x","inner":{"code":1},"items":[{"code":1},{"code":true}]})", "no error"},
      {R"({"id":1,"flag":true,"name":"x","inner":[]})", "read .inner failed."},
      {R"({"id":1.5,"flag":true,"name":"x","inner":{"code":1}})", "read .id failed."},
      {R"([])", "read  failed."},
      {"", "parse source failed."},
      {"{} {}", "parse source failed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readError(c.json), c.message) << c.json;
  }
}

TEST(SerializeTest, RootNameStartsThePath) {
  try {
    (void)Serializer<JsonTarget>::read<Inner>("{}", "root");
    FAIL();
  } catch (const BadSerialize& e) {
    EXPECT_STREQ(e.what(), "read root.code failed.");
  }
}

TEST(SerializeTest, ReadingIntoFilledContainersKeepsOldElements) {
  std::vector<int> vec{1, 2};
  std::map<std::string, int> map{{"a", 1}, {"b", 2}};
  auto vecTarget = std::unique_ptr<JsonTarget::ReadTarget>(JsonTarget::createRead());
  ASSERT_TRUE(vecTarget->readFrom("[3,4]", ""));
  // New elements go after the old ones. In the map below a matching key is overwritten, so b
  // changes from 2 to 20 while a keeps 1.
  Tavrin::__SerializeInternal::NodeStdSeqCon<std::vector<int>&, false>(vec).read(*vecTarget);
  EXPECT_EQ(vec, (std::vector<int>{1, 2, 3, 4}));

  auto mapTarget = std::unique_ptr<JsonTarget::ReadTarget>(JsonTarget::createRead());
  ASSERT_TRUE(mapTarget->readFrom(R"({"b":20,"c":30})", ""));
  Tavrin::__SerializeInternal::NodeStdAssCon<std::map<std::string, int>&, false>(map).read(*mapTarget);
  EXPECT_EQ(map, (std::map<std::string, int>{{"a", 1}, {"b", 20}, {"c", 30}}));
}

TEST(SerializeTest, SchemasThatDeclareNothing) {
  EXPECT_THROW(Serializer<JsonTarget>::write(Opaque{}), BadSerialize);
  EXPECT_THROW((void)Serializer<JsonTarget>::read<Opaque>("{}", ""), BadSerialize);
  // Sequence elements are skipped on write and dropped on read.
  EXPECT_EQ(Serializer<JsonTarget>::write(std::vector<Opaque>(3)), "[]");
  EXPECT_TRUE(Serializer<JsonTarget>::read<std::vector<Opaque>>("[{},{}]", "").value().empty());
}

TEST(SerializeTest, FixedListShape) {
  Pair p{9, "nine"};
  EXPECT_EQ(Serializer<JsonTarget>::write(p), R"([9,"nine"])");
  // Items past the declared two are ignored, while a missing one fails with its zero-based index:
  // "[1]" has item 0 but no item 1.
  auto back = Serializer<JsonTarget>::read<Pair>(R"([1,"one","ignored"])", "").take();
  EXPECT_EQ(back.first, 1);
  EXPECT_EQ(back.second, "one");
  try {
    (void)Serializer<JsonTarget>::read<Pair>("[1]", "");
    FAIL();
  } catch (const BadSerialize& e) {
    EXPECT_STREQ(e.what(), "read [1] failed.");
  }
}

TEST(SerializeTest, NarrowIntegerFieldsKeepLowBits) {
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1; -1 fits and stays unchanged.
  auto v = Serializer<JsonTarget>::read<std::vector<int>>("[4294967297,-1]", "").take();
  EXPECT_EQ(v, (std::vector<int>{1, -1}));
}

}  // namespace

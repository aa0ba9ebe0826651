/*
 * Covers the Var value type: reading it from JSON, typed access with defaults, sharing of payloads
 * between copies, and conversion through the JSON and Var serializer targets. In the cases tried
 * here, a wrong kind or an absent member raises no error but gives the caller's default or a
 * reference to one shared null, so lookups can be chained. Copies share their payload until one of
 * them is changed. The two targets differ in how they treat a map member they cannot read.
 */
#include "base/var.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/buffer.h"
#include "base/json_serializer.h"

namespace {

using Tavrin::JsonTarget;
using Tavrin::Serializer;
using Tavrin::Var;
using Tavrin::VarTarget;

TEST(VarTest, ReadFromJsonFailuresGiveNull) {
  // Malformed text, empty text, a literal null and a valid object with trailing text all end as
  // null, so a caller cannot tell a failed read from a JSON null.
  for (const char* text : {"not json", "", "null", "{\"a\":1} x"}) {
    Var v = Var::readFromJson(text);
    EXPECT_TRUE(v.isNull()) << text;
    EXPECT_EQ(v.getInt(7), 7) << text;
  }
}

TEST(VarTest, ReadFromJsonKinds) {
  Var v = Var::readFromJson(R"({"x":3000000000,"d":0.1,"s":"t","b":true,"n":null,"l":[1,"a",[]],"o":{"k":false}})");
  ASSERT_EQ(v.getType(), Tavrin::VarTypeDict);
  EXPECT_EQ(v["x"].getType(), Tavrin::VarTypeInt64);
  EXPECT_EQ(v["x"].getInt64(), 3000000000LL);
  // getInt keeps the low 32 bits: 3000000000 - 4294967296 = -1294967296.
  EXPECT_EQ(v["x"].getInt(), -1294967296);
  EXPECT_EQ(v["d"].getType(), Tavrin::VarTypeDouble);
  EXPECT_EQ(v["d"].getDouble(), 0.1);  // full double precision
  EXPECT_EQ(v["d"].getInt64(5), 5);    // no conversion between kinds
  EXPECT_EQ(v["s"].getString(), "t");
  EXPECT_TRUE(v["b"].getBool());
  // Only hasDictMember can tell a member that holds null from one that is absent, since indexing
  // gives a null for both.
  EXPECT_TRUE(v.hasDictMember("n"));
  EXPECT_TRUE(v["n"].isNull());
  EXPECT_EQ(v["l"].getListSize(), 3u);
  EXPECT_EQ(v["l"][1].getString(), "a");
  EXPECT_EQ(v["l"][2].getType(), Tavrin::VarTypeList);
  EXPECT_FALSE(v["o"]["k"].getBool(true));
}

TEST(VarTest, MissingMembersGiveTheSharedNull) {
  Var dict = Var::readFromJson(R"({"a":[1]})");
  Var number(5);
  // In order: an absent key, a key on a number, an index one past the end, a negative index, and
  // an index on a number.
  const Var* missing[] = {&dict["zz"], &number["a"], &dict["a"][1], &dict["a"][-1], &number[0]};
  for (const Var* m : missing) {
    EXPECT_EQ(m, &Var::getDefault());
    EXPECT_EQ(m->getInt64(-3), -3);
    EXPECT_EQ(m->getString(), "");
    EXPECT_EQ(m->getDictSize(), 0u);
  }
}

TEST(VarTest, IntAccessorsWidenAndNarrow) {
  EXPECT_EQ(Var(-5).getInt64(), -5);
  EXPECT_EQ(Var(-5).getInt(), -5);
  // The value is 4294967298, whose low 32 bits are 2.
  EXPECT_EQ(Var(0x1'0000'0002LL).getInt(), 2);
  EXPECT_EQ(Var(2.5).getInt(9), 9);
  EXPECT_EQ(Var(true).getInt(9), 9);
}

TEST(VarTest, TextCopiesAreSharedUntilChanged) {
  Var a(std::string("old"));
  Var b = a;
  EXPECT_EQ(&a.getString(), &b.getString());  // one text for both
  // The text is shared with a at this point, so b has to get one of its own and leave a unchanged.
  b.assign("new");
  EXPECT_EQ(a.getString(), "old");
  EXPECT_EQ(b.getString(), "new");

  // A sole holder changes its text in place.
  const std::string* before = &b.getString();
  b.assign(std::string("newer"));
  EXPECT_EQ(&b.getString(), before);
  EXPECT_EQ(b.getString(), "newer");

  Var moved = std::move(b);
  // Var promises null after a move, which is more than the unspecified state many library types
  // leave behind.
  EXPECT_TRUE(b.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.getString(), "newer");
}

TEST(VarTest, StringWithDefault) {
  struct Case {
    Var value;
    bool emptyAsMissing;
    const char* expected;
  };
  // The flag matters for a text that is present but empty. Var(3) gives the default even with the
  // flag off, because it holds no text at all.
  const Case cases[] = {
      {Var(std::string("x")), true, "x"},
      {Var(std::string()), true, "def"},
      {Var(std::string()), false, ""},
      {Var(3), false, "def"},
      {Var(), true, "def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.getStringWithDefault("def", c.emptyAsMissing), c.expected);
  }
}

TEST(VarTest, DetachLeavesNullAndKeepsTheSharedPayload) {
  Var list = Var::readFromJson("[1,2]");
  Var copy = list;
  auto payload = Tavrin::VarInspector::detachList(list);
  EXPECT_TRUE(list.isNull());
  ASSERT_NE(payload, nullptr);
  // The payload is handed over and not copied: its address is that of the list still held by copy.
  EXPECT_EQ(payload.get(), &copy.getList());
  Var text("t");
  // Asking for the wrong kind returns nullptr and still clears the Var, so the text is gone
  // afterwards.
  EXPECT_EQ(Tavrin::VarInspector::detachDict(text), nullptr);
  EXPECT_TRUE(text.isNull());
}

TEST(VarTest, JsonWriteOrderAndKinds) {
  Tavrin::VarDict dict;
  dict.emplace("b", Var(1));
  dict.emplace("B", Var(2.5));
  dict.emplace("a", Var(Tavrin::VarList{Var(true), Var(), Var("s")}));
  Var value(std::move(dict));
  const std::string text = Serializer<JsonTarget>::write(value);
  // Keys come out in byte order and not in insertion order: B (0x42), a (0x61), b (0x62).
  EXPECT_EQ(text, R"({"B":2.5,"a":[true,null,"s"],"b":1})");
  Var back = Var::readFromJson(text);
  EXPECT_EQ(back["b"].getType(), Tavrin::VarTypeInt64);  // Int comes back as Int64
  EXPECT_EQ(Serializer<JsonTarget>::write(back), text);
}

TEST(VarTest, BinaryRoundTripsThroughJsonAndVarTargets) {
  // The length is given because the second byte is zero and would end a C string. The bytes also
  // include a control character, one that is not valid UTF-8 by itself, a quote and a backslash,
  // none of which JSON text can carry raw.
  const std::string bytes("\x01\x00\x80\"\\", 5);
  Var value(std::shared_ptr<Tavrin::UvBuffer>(Tavrin::UvBufferString::fromBuffer(bytes.data(), bytes.size())));
  Var fromJson = Var::readFromJson(Serializer<JsonTarget>::write(value));
  Var fromVar = Serializer<VarTarget>::read<Var>(Serializer<VarTarget>::write(value), "").take();
  for (const Var* v : {&fromJson, &fromVar}) {
    // Merged first, so that frame 0 holds all the bytes however many frames came back.
    auto merged = Tavrin::bufferMerge(v->getBinary());
    EXPECT_EQ(std::string(merged->frames()[0].base, merged->frames()[0].len), bytes);
  }
}

TEST(VarTest, VarTargetDoesNotSwallowMapMemberErrors) {
  // The JSON family leaves an unreadable map member out; the Var family lets the failure end the read.
  Var source = Var::readFromJson(R"({"a":1,"b":"x"})");
  EXPECT_THROW((void)(Serializer<VarTarget>::read<std::map<std::string, int>>(source, "")), Tavrin::BadSerialize);
  auto map = Serializer<JsonTarget>::read<std::map<std::string, int>>(R"({"a":1,"b":"x"})", "").take();
  EXPECT_EQ(map, (std::map<std::string, int>{{"a", 1}}));
}

TEST(VarTest, VarWriteTargetLastKeyWins) {
  // createWrite returns a bare pointer that the caller has to delete, so the unique_ptr takes it
  // over.
  std::unique_ptr<VarTarget::WriteTarget> target(VarTarget::createWrite());
  target->setDict();
  for (int i : {1, 2}) {
    // Each round opens a new value, fills it, and then files it under a key in the dictionary set
    // above. The second round uses the same key and replaces 1 with 2.
    target->pushNewValue();
    target->setInt(i);
    target->insertToDict("k");
  }
  Var out = target->writeTo();
  EXPECT_EQ(out.getDictSize(), 1u);
  EXPECT_EQ(out["k"].getInt64(), 2);
}

}  // namespace

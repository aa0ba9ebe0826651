/*
 * Checks MessageObj: how it is built from a server body, who may see it, what it reads from its
 * JSON content and its ext map, and how it is copied, stored and restored. Content is a public
 * string that callers change directly, while the answers derived from it are kept after the first
 * question. Several tests therefore ask, change the content and ask again, on the record and on
 * copies made earlier. Others ask from many threads, or with content nested past the parser's
 * bound. Unreadable input is expected to give defaults or leave the old state, not to throw.
 */
#include "sdk/model/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_serializer.h"
#include "im_api.pb.h"
#include "sdk/model/message_utils.h"
#include "tests/support/deep_json.h"
#include "tests/utils/log_capture.h"

namespace wevra {
namespace {

// A record the host would see but for what a case changes.
MessageObj visibleRecord(int32_t type, const std::string& content) {
  // A client id is set because isVisible() answers false without one. The server status keeps its
  // default, and the result still depends on the type and content passed in.
  MessageObj msg;
  msg.type = type;
  msg.content = content;
  msg.setClientId("cid");
  return msg;
}

TEST(MessageObjTest, BuiltFromServerBody) {
  im_proto::MessageBody body;
  body.set_conversation_id("0:1:7:9");
  body.set_conversation_type(1);
  body.set_server_message_id(7001);
  body.set_index_in_conversation(11);
  body.set_index_in_conversation_v2(12);
  body.set_order_in_conversation(13);
  body.set_conversation_short_id(99);
  body.set_message_type(7);
  // A negative sender shows that the number becomes signed text, "-42".
  body.set_sender(-42);
  body.set_content(R"({"text":"hi"})");
  body.set_create_time(1700);
  body.set_version(3);
  body.set_status(2);
  body.set_sec_sender("sec-42");
  (*body.mutable_ext())["s:client_message_id"] = "AbC-12";
  (*body.mutable_ext())["s:message_source"] = "9";
  (*body.mutable_ext())["s:local_logid"] = "server-log";
  (*body.mutable_ext())["Other"] = "KeepCase";
  // Each value is derived from i, so a mix-up between the two items or between two members shows.
  // Item 2 gets uid 102, create time 502 and "v2".
  auto& likes = (*body.mutable_property_list())["like"];
  for (int i = 1; i <= 2; ++i) {
    auto* item = likes.add_items();
    item->set_uid(100 + i);
    item->set_sec_uid("s" + std::to_string(i));
    item->set_create_time(500 + i);
    item->set_idempotent_id("idem" + std::to_string(i));
    item->set_value("v" + std::to_string(i));
  }
  (*body.mutable_property_list())["empty"];

  // Both the source and the log id passed here compete with values in the body's ext, "9" and
  // "server-log", and the arguments are expected to win.
  MessageObj msg(2, body, MessageSource::kMixedPull, "L1", true);

  // The client id is lower-cased on the way in, from "AbC-12", while other ext values keep their
  // case.
  EXPECT_EQ(msg.clientId(), "abc-12");
  EXPECT_EQ(msg.ext.at("Other"), "KeepCase");
  EXPECT_EQ(msg.getSource(), "3");
  EXPECT_EQ(msg.ext.at("s:local_logid"), "L1");
  EXPECT_EQ(msg.sender, "-42");
  EXPECT_EQ(msg.serverStatus, 2);
  EXPECT_EQ(msg.flightStatus, 4);
  EXPECT_EQ(msg.inboxType, 2);
  EXPECT_EQ(msg.indexInConversationV2, 12);
  EXPECT_TRUE(msg.fromStrangerPull);
  // Coming from a stranger pull does not make it a stranger message: that answer depends on the
  // ext map being empty, and here it is filled.
  EXPECT_FALSE(msg.isStrangerMsg());
  EXPECT_EQ(msg.referenceInfo, ReferenceInfo{});

  ASSERT_EQ(msg.property.at("like").size(), 2u);
  const MessageProperty& second = msg.property.at("like")[1];
  // The item also carries data of its message: the conversation id and the client id in its
  // lower-cased form. The properties must therefore get the id after it was lower-cased. The
  // numeric uid becomes the text "102".
  EXPECT_EQ(second, (MessageProperty{"like", "v2", "idem2", "abc-12", "0:1:7:9", "102", "s2", 502, 1}));
  // A key with no items is kept with an empty list, not dropped.
  EXPECT_TRUE(msg.property.at("empty").empty());

  // An empty log id leaves the server's value in place; a later setClientId is not lower-cased.
  MessageObj noLog(0, body, MessageSource::kPush, "", false);
  EXPECT_EQ(noLog.ext.at("s:local_logid"), "server-log");
  EXPECT_EQ(noLog.getSource(), "0");
  noLog.setClientId("XY");
  EXPECT_EQ(noLog.clientId(), "XY");
}

TEST(MessageObjTest, ReferenceFromServerKeepsUnsetOptionalFieldsZero) {
  im_proto::MessageBody body;
  auto* ref = body.mutable_reference_info();
  ref->set_referenced_message_id(5);
  ref->set_hint("quoted");
  ref->set_ref_message_type(7);
  ref->set_referenced_message_status(im_proto::RECALLED);
  MessageObj msg(0, body, MessageSource::kPush, "", false);
  // The recalled status arrives as 3. The last two members were not set in the body and read as 0.
  EXPECT_EQ(msg.referenceInfo, (ReferenceInfo{5, "quoted", 7, 3, 0, 0}));
}

TEST(MessageObjTest, ServerPropertyReplacesTheWholeKey) {
  MessageObj msg;
  // Three old items against one new item: appending would leave four, and overwriting by position
  // would leave three.
  msg.property["like"] = {MessageProperty{}, MessageProperty{}, MessageProperty{}};
  im_proto::PropertyItemList items;
  items.add_items()->set_value("one");
  msg.fromServerProperty("like", items);
  ASSERT_EQ(msg.property.at("like").size(), 1u);
  EXPECT_EQ(msg.property.at("like")[0].value, "one");
}

TEST(MessageObjTest, TypeClasses) {
  struct Case {
    int32_t type;
    bool normal, special, command;
  };
  // 50000 is the boundary: types below it are normal, negative ones included, and it is itself
  // special. Commands start one higher, so each command shown is also special, while 50000 is not
  // a command.
  for (const Case& c : std::vector<Case>{{49999, true, false, false},
                                         {50000, false, true, false},
                                         {50001, false, true, true},
                                         {-1, true, false, false}}) {
    MessageObj msg;
    msg.type = c.type;
    EXPECT_EQ(msg.isNormalMsg(), c.normal) << c.type;
    EXPECT_EQ(msg.isSpecialMsg(), c.special) << c.type;
    EXPECT_EQ(msg.isCommandMsg(), c.command) << c.type;
  }
  // The stranger answer looks at ext alone. Filling localExt does not change it; a single entry in
  // ext does.
  MessageObj local;
  EXPECT_TRUE(local.isStrangerMsg());
  local.localExt["a"] = "b";
  EXPECT_TRUE(local.isStrangerMsg());
  local.ext["a"] = "b";
  EXPECT_FALSE(local.isStrangerMsg());
}

TEST(MessageObjTest, VisibilityByTypeStatusAndNolType) {
  struct Case {
    const char* name;
    int32_t type;
    std::string content;
    bool withClientId;
    int32_t serverStatus;
    bool visible;
  };
  // Types 0 to 1999 can be visible when nothing else hides them, though only some of that range is
  // tried here; negative types and 2000 upwards are hidden in these rows. Server status 1 hides a
  // message while 3 does not. For the special content checks of types 1 and 1002, content that
  // cannot be read does not hide: only a readable rule or the nolType 100200 does.
  const std::vector<Case> cases = {
      {"text", 7, R"({"text":"a"})", true, 0, true},
      {"no client id", 7, R"({"text":"a"})", false, 0, false},
      {"not existing on server", 7, R"({"text":"a"})", true, 1, false},
      {"other server status", 7, R"({"text":"a"})", true, 3, true},
      {"last visible type", 1999, "", true, 0, true},
      {"first hidden type", 2000, "", true, 0, false},
      {"negative type", -1, "", true, 0, false},
      {"special type", 50000, "", true, 0, false},
      {"notice", 1002, R"({"nolType":5})", true, 0, true},
      {"hidden notice", 1002, R"({"nolType":100200})", true, 0, false},
      {"notice without content", 1002, "", true, 0, true},
      {"system message", 1, R"({"text":"x"})", true, 0, true},
      {"system message with array content", 1, "[1,2]", true, 0, true},
      {"system message with string content", 1, R"("text")", true, 0, true},
      {"system message with no JSON", 1, "not json", true, 0, true},
  };
  for (const Case& c : cases) {
    MessageObj msg = visibleRecord(c.type, c.content);
    if (!c.withClientId) {
      // This ext entry is where setClientId() keeps the id, so erasing it takes the id away again.
      msg.ext.erase("s:client_message_id");
    }
    msg.serverStatus = c.serverStatus;
    EXPECT_EQ(msg.isVisible("7", "1.0.0"), c.visible) << c.name;
  }
}

TEST(MessageObjTest, SystemMessageVersionFilterIsInclusive) {
  struct Case {
    std::string content;
    std::string appVersion;
    bool visible;
  };
  // The bounds describe the versions that are hidden. A minimum alone hides itself and everything
  // newer, a maximum alone hides itself and everything older, and both together hide the closed
  // range between them. So with 1.0 and 2.0, version 1.5 is hidden while 0.9 and 3.0 are shown. A
  // bound that is not text is ignored, and an empty one counts as absent.
  const std::vector<Case> cases = {
      {R"({"pc_filter_min_version":"2.0"})", "2.0", false},
      {R"({"pc_filter_min_version":"2.0"})", "3.1", false},
      {R"({"pc_filter_min_version":"2.0"})", "1.9", true},
      {R"({"pc_filter_max_version":"2.0"})", "1.0", false},
      {R"({"pc_filter_max_version":"2.0"})", "2.0", false},
      {R"({"pc_filter_max_version":"2.0"})", "2.0.1", true},
      {R"({"pc_filter_min_version":"1.0","pc_filter_max_version":"2.0"})", "1.5", false},
      {R"({"pc_filter_min_version":"1.0","pc_filter_max_version":"2.0"})", "0.9", true},
      {R"({"pc_filter_min_version":"1.0","pc_filter_max_version":"2.0"})", "3.0", true},
      {R"({"pc_filter_min_version":2,"pc_filter_max_version":null})", "2.0", true},
      {R"({"pc_filter_min_version":"","pc_filter_max_version":"2.0"})", "1.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleRecord(1, c.content).isVisible("", c.appVersion), c.visible) << c.content << " @ " << c.appVersion;
  }
}

TEST(MessageObjTest, NolTypeTakesOnlyIntegers) {
  struct Case {
    std::string content;
    int32_t nolType;
  };
  // -1 stands for no usable value, so a stored -1 could not be told from it. 7.0 is refused
  // because it is floating point. A wide integer is cut to its low 32 bits: 4294967303 is 2^32 + 7
  // and gives 7.
  const std::vector<Case> cases = {
      {R"({"nolType":7})", 7},
      {R"({"nolType":7.0})", -1},
      {R"({"nolType":"7"})", -1},
      {R"({"nolType":4294967303})", 7},
      {R"({"other":1})", -1},
      {"[1]", -1},
      {R"("nolType")", -1},
      {"no json", -1},
      {"", -1},
      {R"({"nolType":-3})", -3},
      {R"({"nolType":18446744073709551615})", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleRecord(1002, c.content).getNolType(), c.nolType) << c.content;
  }
}

TEST(MessageObjTest, InvisibleToUserByExtLists) {
  struct Case {
    const char* visible;    // nullptr: key absent
    const char* invisible;  // nullptr: key absent
    bool hidden;
  };
  // A visible list with text in it decides alone: the user must be on it, and the invisible list
  // is then not consulted, so "7" in both shows the message. An empty visible list counts as
  // absent. Items are compared as whole text without trimming, so "17" does not match 7, and
  // neither does " 7" in "5, 7". A visible list of just "," is not empty and names no one, so it
  // hides the message from everybody.
  const std::vector<Case> cases = {
      {"5,7", nullptr, false},
      {"5,8", nullptr, true},
      {"", "7", true},
      {nullptr, "5, 7", false},
      {nullptr, "5,7", true},
      {"7", "7", false},
      {nullptr, nullptr, false},
      {"", "", false},
      {"17", nullptr, true},
      {",7,", nullptr, false},
      // Empty and one-item lists, and lists of nothing but separators.
      {"", nullptr, false},
      {nullptr, "", false},
      {"7", nullptr, false},
      {nullptr, "7", true},
      {nullptr, "17", false},
      {"70", nullptr, true},
      {",", nullptr, true},
      {nullptr, ",,,", false},
      {"5,", nullptr, true},
      {nullptr, "5,,7", true},
  };
  // Several members at once answer as each would alone, duplicates and the user absent from both lists
  // included.
  const std::vector<int64_t> members = {7, 5, 8, 17, 7, -7, 0};
  for (const Case& c : cases) {
    MessageObj msg;
    // An unrelated entry keeps ext from being empty, so the row with neither list tests missing
    // keys; the empty map is tried after the loop.
    msg.ext["s:message_source"] = "0";
    if (c.visible != nullptr) {
      msg.ext["s:visible"] = c.visible;
    }
    if (c.invisible != nullptr) {
      msg.ext["s:invisible"] = c.invisible;
    }
    const std::string shown =
        std::string(c.visible ? c.visible : "(none)") + " / " + (c.invisible ? c.invisible : "(none)");
    EXPECT_EQ(msg.isInVisibleToUser(7), c.hidden) << shown;
    // The group form has to return one answer per member in the order given, repeated members
    // included, because callers match the answers by position.
    const std::vector<bool> hidden = msg.isInVisibleToUsers(members);
    ASSERT_EQ(hidden.size(), members.size()) << shown;
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(hidden[i], msg.isInVisibleToUser(members[i])) << shown << " member " << members[i];
    }
  }
  EXPECT_FALSE(MessageObj().isInVisibleToUser(7));
  EXPECT_EQ(MessageObj().isInVisibleToUsers({7, 8}), (std::vector<bool>{false, false}));
}

TEST(MessageObjTest, GroupNoticeParties) {
  struct Case {
    std::string content;
    bool active;
    bool passive;
  };
  // In the first row the text "7" is passed over, 5 is the first integer uid and decides, and the
  // later 7 is not reached. In the second row 1, an object without uid and 7.0 are all passed
  // over, so 7 decides. The list must be an array: an object in its place names no one.
  const std::vector<Case> cases = {
      // The first member with an integer uid decides the active test.
      {R"({"active_users":[{"uid":"7"},{"uid":5},{"uid":7}]})", false, false},
      {R"({"active_users":[1,{"name":"x"},{"uid":7.0},{"uid":7}]})", true, false},
      {R"({"active_users":{"uid":7}})", false, false},
      // The first object decides the passive test, whatever its uid.
      {R"({"passive_users":[1,{"uid":7}]})", false, true},
      {R"({"passive_users":[{},{"uid":7}]})", false, false},
      {R"({"passive_users":[{"uid":"7"}]})", false, false},
      {R"({"active_users":[{"uid":7}],"passive_users":[{"uid":7}]})", true, true},
      {"[]", false, false},
      {"not json", false, false},
  };
  for (const Case& c : cases) {
    MessageObj msg = visibleRecord(1, c.content);
    EXPECT_EQ(msg.isActiveGroupNotice("7"), c.active) << c.content;
    EXPECT_EQ(msg.isPassiveGroupNotice("7"), c.passive) << c.content;
  }
  // A text uid prints with its quotes, so only a quoted user id could match it.
  EXPECT_TRUE(visibleRecord(1, R"({"passive_users":[{"uid":"7"}]})").isPassiveGroupNotice(R"("7")"));
}

TEST(MessageObjTest, ExtFlags) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: key absent
    bool expected;
  };
  // Both "1" and "true" switch the increase off, in exactly this spelling; "TRUE" and "0" leave it
  // on.
  const std::vector<Case> unread = {{"s:do_not_increase_unread", "1", false},
                                    {"s:do_not_increase_unread", "true", false},
                                    {"s:do_not_increase_unread", "0", true},
                                    {"s:do_not_increase_unread", "TRUE", true},
                                    {"s:do_not_increase_unread", nullptr, true}};
  for (const Case& c : unread) {
    MessageObj msg;
    if (c.value != nullptr) {
      msg.ext[c.key] = c.value;
    }
    EXPECT_EQ(msg.isIncreaseUnread(), c.expected) << (c.value ? c.value : "(none)");
  }
  // Stricter than the unread flag above: only "true" marks a recall, and "1" does not.
  const std::vector<Case> recalled = {
      {"s:is_recalled", "true", true}, {"s:is_recalled", "1", false}, {"s:is_recalled", nullptr, false}};
  for (const Case& c : recalled) {
    MessageObj msg;
    if (c.value != nullptr) {
      msg.ext[c.key] = c.value;
    }
    EXPECT_EQ(msg.isRecalled(), c.expected) << (c.value ? c.value : "(none)");
  }
  MessageObj read;
  EXPECT_FALSE(read.isSelfRead());
  read.ext["visible_code"] = "1";
  EXPECT_TRUE(read.isSelfRead());
  // Compared as text, so a leading zero is enough to lose the match.
  read.ext["visible_code"] = "01";
  EXPECT_FALSE(read.isSelfRead());
}

TEST(MessageObjTest, EditCountAndEditInfo) {
  MessageObj msg;
  EXPECT_EQ(msg.getEditCount(), 0);
  msg.ext["s:edit_count"] = "3";
  EXPECT_EQ(msg.getEditCount(), 3);
  // A count that cannot be parsed reads as 0, the same as a missing one, and the earlier 3 does
  // not linger.
  msg.ext["s:edit_count"] = "many";
  EXPECT_EQ(msg.getEditCount(), 0);

  struct Case {
    const char* editInfo;  // nullptr: key absent
    MessageEditInfo expected;
  };
  // Two kinds of bad input differ. A number with a fraction, such as 12.9, only zeroes its own
  // member, and the rest is still read. A member of the wrong JSON kind, such as 1 for a boolean
  // or "7" for a number, makes the whole result the default.
  const std::vector<Case> cases = {
      {nullptr, {}},
      {R"({"content_is_edited":true})", {true, 0, 0}},
      {R"({"content_is_edited":true,"content_editor":7000000000,"content_edit_time":12.9})", {true, 7000000000, 0}},
      {"no json", {}},
      {"[1]", {}},
      {R"({"content_is_edited":1})", {}},
      {R"({"content_editor":"7"})", {}},
      {R"({"content_editor":true})", {}},
  };
  for (const Case& c : cases) {
    MessageObj edited;
    if (c.editInfo != nullptr) {
      edited.ext["s:edit_info"] = c.editInfo;
    }
    EXPECT_EQ(edited.getEditInfo(), c.expected) << (c.editInfo ? c.editInfo : "(none)");
  }
}

class MessageEditInfoLogTest : public test::LogCapture {};

TEST_F(MessageEditInfoLogTest, UnreadableEditInfoLogsOneErrorLine) {
  MessageObj msg;
  msg.ext["s:edit_info"] = "no json";
  EXPECT_EQ(msg.getEditInfo(), MessageEditInfo{});
  size_t errors = 0;
  for (const auto& [level, line] : takeLines()) {
    errors += line.find("getEditInfo error ") != std::string::npos ? 1 : 0;
  }
  // One line per route (the logging framework echoes into the local log as well).
  EXPECT_GE(errors, 1u);

  // The loop below expects no error line at all, so it depends on the first takeLines() having
  // removed the earlier one.
  msg.ext["s:edit_info"] = R"({"content_is_edited":false})";
  EXPECT_EQ(msg.getEditInfo(), MessageEditInfo{});
  for (const auto& [level, line] : takeLines()) {
    EXPECT_EQ(line.find("getEditInfo error"), std::string::npos) << line;
  }
}

// The cached parse must always describe the current content, however the content changed.
TEST(MessageObjTest, ContentAnswersFollowEveryContentChange) {
  const std::string hidden = R"({"nolType":100200})";
  const std::string shown = R"({"nolType":5})";

  // The first question makes the record parse its content. Without it there would be nothing
  // cached, and the change below would test nothing.
  MessageObj direct = visibleRecord(1002, hidden);
  EXPECT_FALSE(direct.isVisible("", "1.0"));
  direct.content = shown;
  EXPECT_TRUE(direct.isVisible("", "1.0"));

  MessageObj assigned = visibleRecord(1002, hidden);
  EXPECT_FALSE(assigned.isVisible("", "1.0"));
  // The right side is a temporary, so this is a move assignment; the assignment from source
  // further down is a copy.
  assigned = visibleRecord(1002, shown);
  EXPECT_EQ(assigned.getNolType(), 5);
  MessageObj source = visibleRecord(1002, hidden);
  assigned = source;
  EXPECT_EQ(assigned.getNolType(), 100200);

  MessageObj restored = visibleRecord(1002, hidden);
  EXPECT_EQ(restored.getNolType(), 100200);
  // Restoring from the stored form replaces the content as well, so the cached 100200 must give
  // way to 5.
  restored.initFromSerializeStr(visibleRecord(1002, shown).serializeToStr());
  EXPECT_EQ(restored.getNolType(), 5);

  MessageObj updated = visibleRecord(1002, R"({"nolType":1})");
  EXPECT_EQ(updated.getNolType(), 1);
  updated.updateContent("not json");
  EXPECT_EQ(updated.getNolType(), -1);
  // Content that does not parse is presented as a JSON null behind a valid pointer, so callers can
  // dereference the result without a check.
  EXPECT_TRUE(updated.getParseContent(false)->is_null());
  updated.updateContent(R"({"nolType":2})");
  EXPECT_EQ(*updated.getParseContent(false), nlohmann::json::parse(R"({"nolType":2})"));
  updated.content.clear();
  EXPECT_TRUE(updated.getParseContent(true)->is_null());

  MessageObj original = visibleRecord(1002, hidden);
  EXPECT_EQ(original.getNolType(), 100200);
  MessageObj copy(original);
  // Changing the copy must not reach the original, even though both started from a content that
  // had already been parsed.
  copy.content = shown;
  EXPECT_EQ(copy.getNolType(), 5);
  EXPECT_EQ(original.getNolType(), 100200);
}

// What the record keeps of its content after it was first asked follows every later change of the content,
// also one that keeps its size or is made in place, through whichever path the change comes.
TEST(MessageObjTest, KeptContentFactsFollowEachContentChange) {
  // The pairs are equally long on purpose: a check that compared only the size of the content
  // would miss these edits and answer from the old facts.
  const std::string hiddenNotice = R"({"nolType":100200})";
  const std::string shownNotice = R"({"nolType":100201})";  // the same size
  const std::string hiddenSystem = R"({"pc_filter_min_version":"2.0"})";
  const std::string shownSystem = R"({"pc_filter_min_version":"3.0"})";  // the same size
  struct Case {
    const char* name;
    int32_t type;
    std::string before;
    // Changes the record in place. The content is public, so some of the changes go past every
    // method of the class.
    std::function<void(MessageObj&)> change;
    bool visibleAfter;
    int32_t nolTypeAfter;
  };
  // Used by the case that changes a property and leaves the content alone, where the answers must
  // not move.
  im_proto::PropertyItemList likes;
  likes.add_items()->set_value("like");
  // For the in-place cases the positions matter. In {"nolType":100200} the last digit is at index
  // 16, which is also size() - 2, so writing '7' gives 100207 and '3' gives 100203. Overwriting
  // the last byte removes the closing brace, so the content no longer parses, nolType falls back
  // to -1 and the notice is shown. The system cases are asked at version 2.5, which a minimum of
  // 2.0 hides and one of 3.0 shows.
  const std::vector<Case> cases = {
      {"an edit of the same size", 1002, hiddenNotice, [&](MessageObj& m) { m.content = shownNotice; }, true, 100201},
      {"an edit of a bound of the same size", 1, hiddenSystem, [&](MessageObj& m) { m.content = shownSystem; }, true,
       -1},
      {"an edit that shows a system message", 1, hiddenSystem, [&](MessageObj& m) { m.updateContent("not json"); },
       true, -1},
      {"an edit that hides a system message", 1, shownSystem, [&](MessageObj& m) { m.updateContent(hiddenSystem); },
       false, -1},
      {"one byte changed in place", 1002, hiddenNotice, [](MessageObj& m) { m.content[m.content.size() - 2] = '7'; },
       true, 100207},
      {"the last byte changed in place", 1002, hiddenNotice, [](MessageObj& m) { m.content.back() = ' '; }, true, -1},
      {"text appended in place", 1002, shownNotice, [](MessageObj& m) { m.content += " x"; }, true, -1},
      {"one byte changed in place in a long content", 1002,
       R"({"nolType":100200,"text":")" + std::string(200, 'a') + R"("})", [](MessageObj& m) { m.content[16] = '3'; },
       true, 100203},
      {"a recall that clears the content", 1002, hiddenNotice, [](MessageObj& m) { m.content.clear(); }, true, -1},
      {"the stored copy's content merged in", 1002, shownNotice,
       [&](MessageObj& m) { m.content = visibleRecord(1002, hiddenNotice).content; }, false, 100200},
      {"a property change, content untouched", 1002, hiddenNotice,
       [&](MessageObj& m) { m.fromServerProperty("like", likes); }, false, 100200},
      {"a recall mark, content untouched", 1, hiddenSystem, [](MessageObj& m) { m.ext["s:is_recalled"] = "true"; },
       false, -1},
      {"a copy of another record assigned", 1002, hiddenNotice,
       [&](MessageObj& m) { m = visibleRecord(1002, shownNotice); }, true, 100201},
      {"another record moved in", 1, hiddenSystem, [&](MessageObj& m) { m = visibleRecord(1, shownSystem); }, true, -1},
      {"the stored form read back", 1002, hiddenNotice,
       [&](MessageObj& m) { m.initFromSerializeStr(visibleRecord(1002, shownNotice).serializeToStr()); }, true, 100201},
  };
  for (const Case& c : cases) {
    MessageObj msg = visibleRecord(c.type, c.before);
    // Both questions come before the change so that their answers are already kept when it
    // happens. They also serve as the expected answers of the untouched copy.
    const bool visibleBefore = msg.isVisible("7", "2.5");
    const int32_t nolTypeBefore = msg.getNolType();
    // A copy made before the change shares what was kept, and must not follow the change.
    const MessageObj copy(msg);
    c.change(msg);
    EXPECT_EQ(msg.isVisible("7", "2.5"), c.visibleAfter) << c.name;
    EXPECT_EQ(msg.getNolType(), c.nolTypeAfter) << c.name;
    EXPECT_EQ(copy.isVisible("7", "2.5"), visibleBefore) << c.name;
    EXPECT_EQ(copy.getNolType(), nolTypeBefore) << c.name;
  }

  // A moved-from record given new content reads the new content.
  MessageObj source = visibleRecord(1002, hiddenNotice);
  ASSERT_EQ(source.getNolType(), 100200);
  MessageObj target(std::move(source));
  EXPECT_EQ(target.getNolType(), 100200);
  // A moved-from object has an unspecified state, so it is given a full value before it is asked
  // again.
  source = visibleRecord(1002, shownNotice);
  EXPECT_EQ(source.getNolType(), 100201);
  // A second change, made directly this time, shows that the reused record also keeps following
  // its content.
  source.content = hiddenNotice;
  EXPECT_EQ(source.getNolType(), 100200);
}

// The kept bounds give the answers the parsed content gives, for bounds of every length: one too long to keep
// is read from the content at each question.
TEST(MessageObjTest, SystemMessageAnswersAsTheParsedContentForBoundsOfAnyLength) {
  // "2.0.0…0.1" of exactly `length` bytes: its last component decides against "2".
  const auto bound = [](size_t length) {
    // The string starts with one byte and grows by two, so its size stays odd until the end. An
    // odd length such as 65 stops at 63 and takes ".1"; an even one such as 64 also stops at 63
    // and takes a single "1", which turns the last "0" into "01". Both end in a component worth 1,
    // so the bound is slightly above "2" and cutting it short would change the answer for that
    // version.
    std::string version = "2";
    while (version.size() + 2 < length) {
      version += ".0";
    }
    return version + (version.size() + 2 == length ? ".1" : "1");
  };
  // 64 and 65 bytes lie on both sides of the length up to which a bound is kept. The last three
  // contents cover an escaped digit, a key given twice and a lone surrogate escape, where the kept
  // facts must agree with whatever the parser makes of them.
  const std::vector<std::string> contents = {
      R"({"pc_filter_min_version":"2.0"})",
      R"({"pc_filter_max_version":"2.0","pc_filter_min_version":"1.0"})",
      R"({"pc_filter_min_version":")" + bound(64) + R"("})",
      R"({"pc_filter_min_version":")" + bound(65) + R"("})",
      R"({"pc_filter_max_version":")" + bound(65) + R"(","pc_filter_min_version":"1.5"})",
      R"({"pc_filter_min_version":")" + bound(100000) + R"("})",
      R"({"pc_filter_min_version":"1.0","pc_filter_max_version":"2.)" + std::string(100000, '9') + R"("})",
      R"({"pc_filter_min_version":"\u0032.0"})",
      R"({"pc_filter_min_version":"2.0","pc_filter_min_version":"3.0"})",
      R"({"pc_filter_min_version":"2.0","text":"\ud83d"})",
  };
  // Includes an empty version and very long ones. The last has one more 9 than the long maximum
  // above, so it is larger by a digit that only a full comparison sees.
  const std::vector<std::string> versions = {
      "", "1.0", "1.5", "2.0", "2", "2.0.0.1", "2.5", "3.0", "10", bound(70), "2." + std::string(100001, '9')};
  for (const std::string& content : contents) {
    MessageObj msg = visibleRecord(1, content);
    const nlohmann::json parsed = Tavrin::parseJson(content, /*allowExceptions=*/false);
    // Unparsable content is compared as a JSON null, the same form that getParseContent() gives.
    // The conditional yields a temporary, and binding it to a const reference keeps it alive to
    // the end of the loop body.
    const nlohmann::json& asParsed = parsed.is_discarded() ? nlohmann::json() : parsed;
    // Twice each: the first question keeps the facts, the second is answered from them.
    for (int ask = 0; ask < 2; ++ask) {
      for (const std::string& version : versions) {
        // dropSystem() works on the freshly parsed content and serves as the reference; being
        // visible must be its exact opposite, whichever way the bound was stored.
        EXPECT_EQ(msg.isVisible("7", version), !dropSystem(asParsed, version))
            << content.substr(0, 80) << " @ " << version.substr(0, 20);
      }
    }
  }
}

// A record handed to several threads is asked on all of them at once, before anything was kept and after.
TEST(MessageObjTest, OneRecordAskedOnManyThreadsAtOnce) {
  // Neither record is asked before the threads start, so the first question, which fills the kept
  // facts, can happen on several threads together. Both are const, as the sharing is meant for
  // reading only.
  const auto notice = std::make_shared<const MessageObj>(visibleRecord(1002, R"({"nolType":100200,"text":"t"})"));
  const auto system = std::make_shared<const MessageObj>(visibleRecord(1, R"({"pc_filter_max_version":"2.0"})"));
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the counters
  // need no lock. A vector<bool> would not allow this, since its elements share bytes.
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Copies a record while other threads may be filling its kept facts, so copying is part of
        // the race being tried.
        const MessageObj copy(i % 2 == 0 ? *notice : *system);
        // Each line adds 1 for a wrong answer. The notice and the system message at 1.0 must be
        // hidden, so there true is wrong; at 3.0 the system message lies above its maximum of 2.0
        // and must be shown.
        wrong[t] += notice->isVisible("7", "1.0") ? 1 : 0;
        wrong[t] += notice->getNolType() == 100200 ? 0 : 1;
        wrong[t] += system->isVisible("7", "1.0") ? 1 : 0;
        wrong[t] += system->isVisible("7", "3.0") ? 0 : 1;
        wrong[t] += copy.isVisible("7", "1.0") ? 1 : 0;
      }
    });
  }
  // Joining comes before the counters are read, so that all writes have finished.
  for (auto& thread : threads) {
    thread.join();
  }
  for (size_t t = 0; t < wrong.size(); ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

TEST(MessageObjTest, CopiesAndMovesCarryEveryMember) {
  MessageObj original = visibleRecord(7, R"({"text":"a"})");
  original.inboxType = 2;
  original.indexInConversationV2 = 9;
  original.atUsers = {1, 2};
  original.fromStrangerPull = true;
  original.localExt["k"] = "v";
  original.property["like"].push_back(MessageProperty{});
  original.property["like"][0].value = "v";
  original.referenceInfo.hint = "h";

  MessageObj copy(original);
  // Comparing the stored text covers all members it contains in one step. The next four are
  // checked one by one because they are not part of that text, so a constructor that forgot one of
  // them would still pass here.
  EXPECT_EQ(copy.serializeToStr(), original.serializeToStr());
  EXPECT_EQ(copy.inboxType, 2);
  EXPECT_EQ(copy.indexInConversationV2, 9);
  EXPECT_EQ(copy.atUsers, original.atUsers);
  EXPECT_TRUE(copy.fromStrangerPull);

  // Compared with original, as copy may no longer hold its values after the move.
  MessageObj moved(std::move(copy));
  EXPECT_EQ(moved.serializeToStr(), original.serializeToStr());
  EXPECT_TRUE(moved.fromStrangerPull);

  MessageObj assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.serializeToStr(), original.serializeToStr());
  EXPECT_EQ(assigned.atUsers, original.atUsers);
}

TEST(MessageObjTest, TextFormReadersReplaceWholeOrNothing) {
  MessageObj msg;
  // Two entries, so that a reader that merged the new text instead of replacing the map would be
  // noticed at "c".
  msg.ext = {{"a", "1"}, {"b", "2"}};
  msg.getExtFromSerializeStr("not json");
  EXPECT_EQ(msg.ext.size(), 2u);
  msg.getExtFromSerializeStr("[]");
  EXPECT_EQ(msg.ext.size(), 2u);
  msg.getExtFromSerializeStr(R"({"c":"3"})");
  EXPECT_EQ(msg.ext, (MessageExtMap{{"c", "3"}}));
  // An empty object is valid input and clears the map, unlike text that is not an object, which
  // leaves it alone.
  msg.getExtFromSerializeStr("{}");
  EXPECT_TRUE(msg.ext.empty());

  msg.localExt = {{"a", "1"}};
  msg.getLocalExtFromSerializeStr("");
  EXPECT_EQ(msg.localExt.size(), 1u);

  msg.referenceInfo.hint = "keep";
  msg.getRefFromSerializeStr("[1]");
  EXPECT_EQ(msg.referenceInfo.hint, "keep");
  // The record is replaced as a whole: the earlier hint "keep" is not in the new text and becomes
  // empty. The id is given as text and read as a number.
  msg.getRefFromSerializeStr(R"({"refMessageId":"12"})");
  EXPECT_EQ(msg.referenceInfo, (ReferenceInfo{12, "", 0, 0, 0, 0}));

  msg.atUsers = {4};
  msg.getAtUsersFromSerializeStr(R"(["1","-3"])");
  EXPECT_EQ(msg.atUsers, (std::vector<SafeSerializedI64>{1, -3}));
  // An object where an array is expected counts as unreadable, so the two users stay.
  msg.getAtUsersFromSerializeStr("{}");
  EXPECT_EQ(msg.atUsers.size(), 2u);

  msg.property = {{"old", {}}};
  msg.getPropertyFromSerializeStr("[]");
  EXPECT_EQ(msg.property.count("old"), 1u);
  // A readable object replaces all keys, so "old" disappears although the new text does not
  // mention it.
  msg.getPropertyFromSerializeStr(R"({"like":[{"value":"a"}]})");
  EXPECT_EQ(msg.property.count("old"), 0u);
  EXPECT_EQ(msg.property.at("like").size(), 1u);
}

TEST(MessageObjTest, TextFormReadersLeaveOutUnreadableItems) {
  MessageObj msg;
  // The list itself is readable, so only the bad item {} is left out. Ids are accepted both as
  // text and as plain numbers, and their order is kept.
  msg.getAtUsersFromSerializeStr(R"(["1",{},2,"-3"])");
  EXPECT_EQ(msg.atUsers, (std::vector<SafeSerializedI64>{1, 2, -3}));

  // Inside a list one bad item is skipped and the later ones move up, so "b" ends at index 1. A
  // key whose value is not a list is left out entirely rather than kept empty.
  msg.getPropertyFromSerializeStr(R"({"like":[{"value":"a"},3,{"value":"b"}],"bad":"x"})");
  ASSERT_EQ(msg.property.count("like"), 1u);
  ASSERT_EQ(msg.property.at("like").size(), 2u);
  EXPECT_EQ(msg.property.at("like")[1].value, "b");
  EXPECT_EQ(msg.property.count("bad"), 0u);
}

TEST(MessageObjTest, InitFromStoredFormResetsMembersOutsideIt) {
  MessageObj msg = visibleRecord(7, R"({"text":"a"})");
  msg.inboxType = 2;
  msg.atUsers = {1};
  msg.indexInConversationV2 = 5;
  msg.fromStrangerPull = true;

  // The stored text does not cover every member, so inboxType is compared separately after the
  // failed read.
  const std::string before = msg.serializeToStr();
  msg.initFromSerializeStr(R"({"content":"x"})");  // lacks the required reference: nothing changes
  EXPECT_EQ(msg.serializeToStr(), before);
  EXPECT_EQ(msg.inboxType, 2);

  // An empty reference object is enough to satisfy the requirement. Members missing from the text
  // go back to their defaults instead of keeping the old values, and so do those the stored form
  // does not hold.
  msg.initFromSerializeStr(R"({"referenceInfo":{},"type":9})");
  EXPECT_EQ(msg.type, 9);
  EXPECT_EQ(msg.inboxType, 0);
  EXPECT_TRUE(msg.atUsers.empty());
  EXPECT_EQ(msg.indexInConversationV2, 0);
  EXPECT_FALSE(msg.fromStrangerPull);
  EXPECT_EQ(msg.flightStatus, 0);  // the stored form's default, not the constructor's
  EXPECT_TRUE(msg.ext.empty());
}

TEST(MessageUtilsTest, TextFromContent) {
  struct Case {
    int32_t type;
    std::string content;
    std::string text;
  };
  const std::string both = R"({"name":"N","text":"T"})";
  // Type 150 takes "name" and the other types tried take "text", with no fallback from one to the
  // other: type 150 with only "text" gives an empty string. A value that is not text also reads as
  // empty.
  const std::vector<Case> cases = {
      {150, both, "N"}, {7, both, "T"}, {10001, both, "T"},       {7, "", ""},
      {7, "[1]", ""},   {7, "x", ""},   {7, R"({"text":5})", ""}, {150, R"({"text":"T"})", ""},
  };
  for (const Case& c : cases) {
    auto msg = std::make_shared<MessageObj>(visibleRecord(c.type, c.content));
    EXPECT_EQ(MessageUtils::getTextFromContent(msg), c.text) << c.type << " " << c.content;
  }
  EXPECT_EQ(MessageUtils::getTextFromContent(nullptr), "");
}

// Content nested past the JSON bound reads as content that does not parse (no keys) and nothing recurses
// per level; within the bound every answer is the one of the same content without the nesting.
TEST(MessageObjTest, DeeplyNestedContentReadsAsNoJsonOnAPoolSizedStack) {
  struct Case {
    std::string name;
    int32_t type;
    // The inside of a JSON object without its braces, so that the same members can be wrapped at
    // any depth.
    std::string members;
    // The answer for content within the bound, then for content past it.
    std::function<std::string(const std::shared_ptr<MessageObj>&)> answer;
    std::string shallow;
    std::string deep;
  };
  const auto visible = [](const std::shared_ptr<MessageObj>& m) {
    return m->isVisible("7", "3.0") ? "shown" : "hidden";
  };
  // The deep answers are those of content with no keys. A system message or notice with a rule
  // that hides it is therefore shown when the rule cannot be read, and a party to a group notice
  // is no longer recognised.
  const std::vector<Case> cases = {
      {"text", 7, R"("text":"hi")", [](const auto& m) { return MessageUtils::getTextFromContent(m); }, "hi", ""},
      {"name", 150, R"("name":"report.pdf")", [](const auto& m) { return MessageUtils::getTextFromContent(m); },
       "report.pdf", ""},
      {"nolType", 1002, R"("nolType":5)", [](const auto& m) { return std::to_string(m->getNolType()); }, "5", "-1"},
      {"system", 1, R"("pc_filter_min_version":"2.0")", visible, "hidden", "shown"},
      {"notice", 1002, R"("nolType":100200)", visible, "hidden", "shown"},
      {"active", 2, R"("active_users":[{"uid":7}])",
       [](const auto& m) { return m->isActiveGroupNotice("7") ? "party" : "none"; }, "party", "none"},
      {"passive", 2, R"("passive_users":[{"uid":7}])",
       [](const auto& m) { return m->isPassiveGroupNotice("7") ? "party" : "none"; }, "party", "none"},
  };
  // Stack size matters here: code that recursed once per level could run out of it on the deep
  // input, which would end the process instead of failing an expectation.
  test::onDefaultStackThread([&] {
    for (const Case& c : cases) {
      for (const size_t levels : {test::kShallowJsonLevels, test::kDeepJsonLevels}) {
        const std::string content = test::nestedObject(c.members, levels);
        auto msg = std::make_shared<MessageObj>(visibleRecord(c.type, content));
        const std::string& expected = levels == test::kShallowJsonLevels ? c.shallow : c.deep;
        // Asked twice: the second answer comes from the cache.
        for (int ask = 0; ask < 2; ++ask) {
          EXPECT_EQ(c.answer(msg), expected) << c.name << " " << levels;
        }
        // Refusing to parse does not touch the text itself; the record still holds the full
        // content.
        EXPECT_EQ(msg->content, content);
      }
    }
    MessageObj updated = visibleRecord(1002, R"({"nolType":5})");
    // Goes through updateContent() because a new content can be parsed on that path too. The old
    // value 5 must not survive, and the 6 lies too deep to be read, so the answer is -1.
    updated.updateContent(test::nestedObject(R"("nolType":6)", test::kDeepJsonLevels));
    EXPECT_EQ(updated.getNolType(), -1);
    EXPECT_TRUE(updated.getParseContent(false)->is_null());
  });
}

}  // namespace
}  // namespace wevra

/*
 * Checks the rules a Conversation applies to its own state: whether it is shown in the list, which
 * box it belongs to, its sort time, its counters and its stored property summary. Many answers are
 * derived from two string maps, coreInfo.ext and settingInfo.ext, so most tests fill these and
 * then ask or recompute. Box flags are stored fields that change when their update method runs, or
 * when a conversation is built from a server record. Other tests cover copying, message pointers
 * and building from the server record. The property tests also watch the log, as an unreadable
 * summary is reported there rather than thrown.
 */
#include "sdk/model/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "sdk/model/conversation_display_options.h"
#include "sdk/model/message.h"
#include "tests/utils/log_capture.h"

namespace wevra {
namespace {

// Answers from public fields, so a case can set each option directly. With nothing set, it neither
// shows all groups nor lists any type or group.
class FakeDisplayOptions : public ConversationDisplayOptions {
 public:
  bool showAll = false;
  std::vector<std::string> displayGroups;
  std::vector<int32_t> undisplayGroups;

  bool showAllGroup() const override { return showAll; }
  std::vector<std::string> getDisplayGroup() const override { return displayGroups; }
  std::vector<int32_t> getUnDisplayGroup() const override { return undisplayGroups; }
};

// One row of inputs for shouldDisplay(). The two maps are separate because the rules read the
// create type and "stranger" from the core map and the garbage flag from the setting map.
struct DisplayCase {
  const char* name;
  std::string hintMsgUuid;
  int32_t type;
  std::map<std::string, std::string> coreExt;
  std::map<std::string, std::string> settingExt;
  bool showAll;
  std::vector<std::string> displayGroups;
  std::vector<int32_t> undisplayGroups;
  bool shown;
};

// Garbage takes both maps together: the flag goes into the setting ext and the stranger into the
// core ext. Either one alone leaves the conversation ordinary.
const std::map<std::string, std::string> kGarbage = {{"is_garbage_conv", "1"}};
const std::map<std::string, std::string> kStranger = {{"stranger", "42"}};

TEST(ConversationDisplayTest, ListRules) {
  // The rows pin which rule wins. A missing hint message, a type in undisplayGroups and garbage
  // each hide the conversation, even with showAll on. After that type 1 is shown whatever
  // displayGroups holds. Type 2 is shown if showAll is on, or else if its create type is listed; a
  // missing create type counts as "", so {"x"} hides such a group and {"x", ""} shows it.
  const std::vector<DisplayCase> cases = {
      {"no hint message is never shown", "", 1, {}, {}, true, {}, {}, false},
      {"one-to-one with hint", "h", 1, {}, {}, false, {}, {}, true},
      {"undisplayed type beats showAllGroup", "h", 1, {}, {}, true, {}, {1}, false},
      {"showAll hides garbage", "h", 2, kStranger, kGarbage, true, {}, {}, false},
      {"showAll shows group without create type", "h", 2, {}, {}, true, {}, {}, true},
      {"group without create type needs empty display entry", "h", 2, {}, {}, false, {"x"}, {}, false},
      {"group without create type, empty entry listed", "h", 2, {}, {}, false, {"x", ""}, {}, true},
      {"group with matching create type", "h", 2, {{"a:s_group_create_type", "x"}}, {}, false, {"x"}, {}, true},
      {"group with other create type", "h", 2, {{"a:s_group_create_type", "y"}}, {}, false, {"x"}, {}, false},
      {"matching group that is garbage",
       "h",
       2,
       {{"a:s_group_create_type", "x"}, {"stranger", "42"}},
       kGarbage,
       false,
       {"x"},
       {},
       false},
      {"display groups do not matter for one-to-one", "h", 1, {}, {}, false, {"x"}, {}, true},
      {"garbage one-to-one without showAll", "h", 1, kStranger, kGarbage, false, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv;
    conv.hintMsgUuid = c.hintMsgUuid;
    conv.type = c.type;
    conv.coreInfo.ext = c.coreExt;
    conv.settingInfo.ext = c.settingExt;
    FakeDisplayOptions options;
    options.showAll = c.showAll;
    options.displayGroups = c.displayGroups;
    options.undisplayGroups = c.undisplayGroups;
    EXPECT_EQ(conv.shouldDisplay(options), c.shown);
  }
}

struct ExtFlagCase {
  std::map<std::string, std::string> coreExt;
  std::map<std::string, std::string> settingExt;
  bool expected;
};

TEST(ConversationDisplayTest, GarbageNeedsFlagAndStranger) {
  // "0" and "" do not count as a stranger, just like a missing key, and the flag must be exactly
  // "1": "true" is not accepted.
  const std::vector<ExtFlagCase> cases = {
      {{{"stranger", "42"}}, {{"is_garbage_conv", "1"}}, true},
      {{{"stranger", "0"}}, {{"is_garbage_conv", "1"}}, false},
      {{}, {{"is_garbage_conv", "1"}}, false},
      {{{"stranger", ""}}, {{"is_garbage_conv", "1"}}, false},
      {{{"stranger", "42"}}, {{"is_garbage_conv", "true"}}, false},
      {{{"stranger", "42"}}, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Conversation conv;
    conv.coreInfo.ext = cases[i].coreExt;
    conv.settingInfo.ext = cases[i].settingExt;
    EXPECT_EQ(conv.isGarbageConv(), cases[i].expected);
  }
}

TEST(ConversationBoxTest, FoldedOnlyForExactOne) {
  // The value is compared as text, not parsed, so "01" and "1 " are not folded although both would
  // read as the number 1.
  const std::vector<std::pair<std::map<std::string, std::string>, bool>> cases = {
      {{{"a:s_is_folded", "1"}}, true},   {{{"a:s_is_folded", "true"}}, false}, {{{"a:s_is_folded", "01"}}, false},
      {{{"a:s_is_folded", "0"}}, false},  {{{"a:s_is_folded", ""}}, false},     {{}, false},
      {{{"a:s_is_folded", "1 "}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Conversation conv;
    conv.isFolded = !cases[i].second;  // recomputed, not kept
    conv.settingInfo.ext = cases[i].first;
    conv.updataIsFoldedBox();
    EXPECT_EQ(conv.isFolded, cases[i].second);
  }
}

TEST(ConversationBoxTest, StrangerBoxNeedsModeAndMatchingUser) {
  struct Case {
    int32_t mode;
    std::map<std::string, std::string> ext;
    std::string userId;
    bool expected;
  };
  // Modes 1 and 2 both qualify, and the stranger must equal the user id asked about. An empty
  // stranger does not match even an empty user id, which keeps a record without the key out of the
  // box when no user is known.
  const std::vector<Case> cases = {
      {1, {{"stranger", "7"}}, "7", true},
      {2, {{"stranger", "7"}}, "7", true},
      {0, {{"stranger", "7"}}, "7", false},
      {1, {{"stranger", "7"}}, "8", false},
      {1, {{"stranger", ""}}, "", false},
      {1, {}, "", false},
      {1, {}, "7", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Conversation conv;
    // Starts from the opposite of the expected value, so an update that leaves the flag alone
    // fails.
    conv.isInStrangerBox = !cases[i].expected;
    conv.coreInfo.mode = cases[i].mode;
    conv.coreInfo.ext = cases[i].ext;
    conv.updateInStrangerBox(cases[i].userId);
    EXPECT_EQ(conv.isInStrangerBox, cases[i].expected);
  }
}

TEST(ConversationSortTest, CellSortTimeIsSecondsAsMillis) {
  // Seconds are read from the leading digits, so "12abc" gives 12, and are then multiplied by
  // 1000. The largest int64_t is 9223372036854775807, so 9223372036854775 seconds still fit as
  // milliseconds, and one second more does not.
  const std::vector<std::pair<std::map<std::string, std::string>, int64_t>> cases = {
      {{{"a:cell_sort_time", "1234"}}, 1234000},
      {{{"a:cell_sort_time", "abc"}}, 0},
      {{{"a:cell_sort_time", "12abc"}}, 12000},
      {{{"a:cell_sort_time", ""}}, 0},
      {{{"a:cell_sort_time", "-5"}}, -5000},
      {{}, 0},
      // Beyond what fits in 64 bits once scaled: saturates instead of overflowing.
      {{{"a:cell_sort_time", "9223372036854775"}}, 9223372036854775000},
      {{{"a:cell_sort_time", "9223372036854776"}}, std::numeric_limits<int64_t>::max()},
      {{{"a:cell_sort_time", "-9223372036854776"}}, std::numeric_limits<int64_t>::min()},
      // Out of the 64-bit range altogether: the logging parser gives 0.
      {{{"a:cell_sort_time", "99999999999999999999"}}, 0},
  };
  for (const auto& [ext, expected] : cases) {
    // An empty map has no first element to read, so that case needs its own label.
    SCOPED_TRACE(ext.empty() ? std::string("<none>") : ext.begin()->second);
    Conversation conv;
    conv.settingInfo.ext = ext;
    EXPECT_EQ(conv.getCellSortTime(), expected);
  }
}

TEST(ConversationGrowOnlyTest, MaxIndexOrderAndBadgeNeverDrop) {
  Conversation conv;
  // The setter returns true only when it raised the value. The start value -1 lets index 0 count
  // as a first real index, and setting 0 again reports no change.
  EXPECT_TRUE(conv.setMaxIndex(0));  // from -1
  EXPECT_FALSE(conv.setMaxIndex(0));
  EXPECT_TRUE(conv.setMaxIndex(10));
  EXPECT_FALSE(conv.setMaxIndex(9));
  EXPECT_EQ(conv.maxIndex, 10);

  // maxOrder also starts at -1, and an equal value does not count as a raise.
  EXPECT_FALSE(conv.setMaxOrder(-1));
  EXPECT_TRUE(conv.setMaxOrder(5));
  EXPECT_FALSE(conv.setMaxOrder(-100));
  EXPECT_EQ(conv.maxOrder, 5);

  // The badge setter follows the same rule: after 5, both 3 and -1 are ignored and 6 is taken.
  conv.setBadgeCount(5);
  conv.setBadgeCount(3);
  EXPECT_EQ(conv.badgeCount, 5);
  conv.setBadgeCount(-1);
  EXPECT_EQ(conv.badgeCount, 5);
  conv.setBadgeCount(6);
  EXPECT_EQ(conv.badgeCount, 6);
}

TEST(ConversationMessagesTest, LastAndHintMessageFollowTheirPointers) {
  auto message = std::make_shared<MessageObj>();
  message->setClientId("abc-1");
  message->indexInConversation = 77;

  Conversation conv;
  conv.lastMsgCreateTime = 123;
  // The setter stores the pointer and also copies the message's index and client id into the
  // conversation's own fields, so those must not be left behind when the pointer changes.
  conv.setLastMessage(message);
  conv.setHintMessage(message);
  EXPECT_EQ(conv.lastMsgIndex, 77);
  EXPECT_EQ(conv.lastMsgUuid, "abc-1");
  EXPECT_EQ(conv.hintMsgUuid, "abc-1");

  // Null is a valid argument. It resets the copied fields to 0 and "" so that they do not describe
  // a message that is gone.
  conv.setLastMessage(nullptr);
  conv.setHintMessage(nullptr);
  EXPECT_EQ(conv.lastMessage, nullptr);
  EXPECT_EQ(conv.lastMsgIndex, 0);
  EXPECT_EQ(conv.lastMsgUuid, "");
  EXPECT_EQ(conv.hintMsgUuid, "");
  EXPECT_EQ(conv.lastMsgCreateTime, 123);  // owned by the storage facade, not by the setter
}

TEST(ConversationCopyTest, DeepCopySharesNoMessageAndClampsReadProgress) {
  Conversation source;
  source.id = "0:1:7:9";
  source.settingInfo.readIndexV2 = -5;
  source.settingInfo.readBadgeCount = -2;
  source.settingInfo.ext["k"] = "v";
  source.localInfo["a"] = "b";
  source.maxIndex = 4;
  auto last = std::make_shared<MessageObj>();
  last->setClientId("c1");
  // One message sits behind two pointers, so the copy has to duplicate it for each of them, not
  // just for lastMessage.
  source.lastMessage = last;
  source.propertyMessage = last;

  Conversation copy(source);
  EXPECT_EQ(copy.id, source.id);
  EXPECT_EQ(copy.maxIndex, 4);
  EXPECT_EQ(copy.localInfo, source.localInfo);
  EXPECT_EQ(copy.settingInfo.ext, source.settingInfo.ext);
  // The copy raises read progress from 0, giving max(0, -5) = 0. Copying a ConversationSettingInfo
  // on its own would keep the -5.
  EXPECT_EQ(copy.settingInfo.readIndexV2, 0);
  EXPECT_EQ(copy.settingInfo.readBadgeCount, 0);
  // An assertion rather than an expectation, because the pointer is dereferenced below.
  ASSERT_NE(copy.lastMessage, nullptr);
  EXPECT_NE(copy.lastMessage, source.lastMessage);
  EXPECT_NE(copy.propertyMessage, source.propertyMessage);
  EXPECT_EQ(copy.lastMessage->clientId(), "c1");
  // A null message pointer stays null in the copy.
  EXPECT_EQ(copy.hintMessage, nullptr);

  // Positive progress survives the copy, so the zeros above come from the lower bound and not from
  // a field left out.
  source.settingInfo.readIndexV2 = 30;
  EXPECT_EQ(Conversation(source).settingInfo.readIndexV2, 30);
}

TEST(ConversationServerTest, BuiltFromServerRecord) {
  im_proto::ConversationInfoV2 server;
  server.set_conversation_id("0:1:7:9");
  server.set_conversation_short_id(900);
  server.set_conversation_type(1);
  server.set_inbox_type(5);  // ignored: the core info's inbox wins
  server.set_badge_count(3);
  server.set_participants_count(2);
  server.set_is_participant(true);
  server.set_ticket("t");
  server.mutable_user_info()->set_user_id(7);
  server.mutable_first_page_participants()->add_participants()->set_user_id(9);
  auto* core = server.mutable_conversation_core_info();
  // 0 is set explicitly and still beats the outer 5, so a zero in the core info is not treated as
  // missing.
  core->set_inbox_type(0);
  core->set_name("n");
  auto* setting = server.mutable_conversation_setting_info();
  (*setting->mutable_ext())["a:s_is_folded"] = "1";
  // A bot in the server record is not carried over; conv.bots is expected to stay empty below.
  server.add_bots()->set_user_id(5);

  Conversation conv(server);
  EXPECT_EQ(conv.id, "0:1:7:9");
  EXPECT_EQ(conv.shortId, 900);
  EXPECT_EQ(conv.inboxType, 0);
  EXPECT_EQ(conv.badgeCount, 3);
  EXPECT_EQ(conv.userInfo.userId, 7);
  ASSERT_EQ(conv.firstPage.participants.size(), 1u);
  EXPECT_EQ(conv.coreInfo.name, "n");
  // The constructor works out the folded flag from the setting ext itself, with no separate call
  // to updataIsFoldedBox().
  EXPECT_TRUE(conv.isFolded);
  EXPECT_TRUE(conv.bots.empty());
  // The server record does not set the two maxima. They begin at -1, so that a later
  // setMaxIndex(0) still counts as a raise.
  EXPECT_EQ(conv.maxIndex, -1);
  EXPECT_EQ(conv.maxOrder, -1);
  EXPECT_EQ(conv.lastMessage, nullptr);

  // Absent sub-records read as empty ones.
  Conversation bare{im_proto::ConversationInfoV2()};
  EXPECT_EQ(bare.inboxType, 0);
  EXPECT_FALSE(bare.isFolded);
}

class ConversationPropertyTest : public test::LogCapture {
 protected:
  // Captured lines are pairs of level and text; only the text is searched, so a match counts at
  // any level.
  size_t linesContaining(const std::string& needle) {
    auto lines = takeLines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const auto& line) { return line.second.find(needle) != std::string::npos; });
  }
};

TEST_F(ConversationPropertyTest, WritesCompactSortedText) {
  Conversation conv;
  // The stored text is compared byte for byte: keys in alphabetical order, no spaces, and the
  // emoji as plain UTF-8 instead of an escape.
  conv.setPropertyInfo(PropertyInfo("c1", "笑", "42", 1700000000123, true));
  EXPECT_EQ(conv.localInfo.at(kLatestMessagePropertyKey),
            R"({"clientId":"c1","createdAt":1700000000123,"emoji":"笑","markRead":true,"sender":"42"})");

  // Reading back goes through the stored text, so this covers the round trip of all five members.
  const PropertyInfo back = conv.getPropertyInfo();
  EXPECT_EQ(back.clientId, "c1");
  EXPECT_EQ(back.emoji, "笑");
  EXPECT_EQ(back.sender, "42");
  EXPECT_EQ(back.createdAt, 1700000000123);
  EXPECT_TRUE(back.markRead);
}

TEST_F(ConversationPropertyTest, InvalidUtf8IsReplacedNotDropped) {
  Conversation conv;
  // The byte 0xFF cannot occur in valid UTF-8, and nlohmann's default dump throws on such input,
  // which would lose the whole summary.
  conv.setPropertyInfo(PropertyInfo("c1", std::string("a\xff"), "42", 1, false));
  const auto it = conv.localInfo.find(kLatestMessagePropertyKey);
  ASSERT_NE(it, conv.localInfo.end());
  // EF BF BD is U+FFFD, the replacement character, which takes the place of the bad byte; the "a"
  // before it is kept.
  EXPECT_EQ(conv.getPropertyInfo().emoji, "a\xEF\xBF\xBD");
  EXPECT_EQ(linesContaining("序列化property info异常"), 0u);
}

TEST_F(ConversationPropertyTest, UnreadableStoredTextGivesEmptySummary) {
  // Each text has one flaw: a member missing, a member of the wrong JSON kind, no object at the
  // top, or no JSON at all. One flaw is enough to drop the whole summary, including the members
  // that could be read.
  const std::vector<std::string> texts = {
      R"({"clientId":"c","createdAt":1,"emoji":"e","sender":"s"})",  // no markRead
      R"({"clientId":"c","createdAt":"1","emoji":"e","markRead":true,"sender":"s"})",
      R"({"clientId":"c","createdAt":true,"emoji":"e","markRead":true,"sender":"s"})",
      R"({"clientId":1,"createdAt":1,"emoji":"e","markRead":true,"sender":"s"})",
      R"({"clientId":"c","createdAt":1,"emoji":"e","markRead":1,"sender":"s"})",
      "[]",
      "not json",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Conversation conv;
    conv.localInfo[kLatestMessagePropertyKey] = text;
    const PropertyInfo info = conv.getPropertyInfo();
    EXPECT_EQ(info.clientId, "");
    EXPECT_EQ(info.createdAt, 0);
    EXPECT_FALSE(info.markRead);
    // At least one rather than exactly one, since the same message can reach the capture by more
    // than one route.
    EXPECT_GE(linesContaining("解析property info异常"), 1u);
  }
}

TEST_F(ConversationPropertyTest, FractionalCreatedAtIsCutAndMissingTextIsEmpty) {
  Conversation conv;
  // A missing key and an empty text both mean that there is no summary, so neither may log an
  // error.
  EXPECT_EQ(conv.getPropertyInfo().clientId, "");
  conv.localInfo[kLatestMessagePropertyKey] = "";
  EXPECT_EQ(conv.getPropertyInfo().clientId, "");
  EXPECT_EQ(linesContaining("property info"), 0u);

  conv.localInfo[kLatestMessagePropertyKey] =
      R"({"clientId":"c","createdAt":12.9,"emoji":"e","markRead":false,"sender":"s"})";
  // The fraction is cut off, not rounded: 12.9 gives 12.
  EXPECT_EQ(conv.getPropertyInfo().createdAt, 12);
  conv.localInfo[kLatestMessagePropertyKey] =
      R"({"clientId":"c","createdAt":1e300,"emoji":"e","markRead":false,"sender":"s"})";
  // A number beyond the 64-bit range does not make the summary unreadable. Only that is checked
  // here, not the value createdAt receives.
  EXPECT_EQ(conv.getPropertyInfo().clientId, "c");
}

}  // namespace
}  // namespace wevra

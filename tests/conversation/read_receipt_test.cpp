// Read receipts from member read positions: who counts and who has read, when two receipts are the same
// (and so not announced again), and what a peer's read notification yields.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/conversation/group_member_utils.h"
#include "sdk/model/message.h"

namespace wevra::test {
namespace {

constexpr int64_t kSelf = 5005;

MemberReadIndex pos(int64_t user, int64_t read, int64_t min = 0, const std::string& sec = "") {
  return MemberReadIndex{read, min, user, sec};
}

MessageObj message(int64_t index) {
  MessageObj m;
  m.indexInConversation = index;
  m.serverId = 77;
  m.convType = 2;
  m.convShortId = 9001;
  m.createdAt = 1700000000000;
  m.setClientId("c-1");
  return m;
}

std::vector<int64_t> readers(const ConversationReadInfo& info) {
  std::vector<int64_t> out;
  for (const auto& r : info.readUsers) out.push_back(r.userId);
  return out;
}

TEST(ReadReceiptTest, WhoCountsAndWhoHasRead) {
  struct Case {
    const char* name;
    std::vector<MemberReadIndex> positions;
    std::vector<int64_t> readers;
    bool allRead;
  };
  const int64_t at = 50000;
  const std::vector<Case> cases = {
      {"nobody but the user has a position", {pos(kSelf, at)}, {}, false},
      {"everyone counted has read, equal index counts", {pos(1, at), pos(2, at + 1)}, {1, 2}, true},
      {"one counted member has not read", {pos(1, at), pos(2, at - 1)}, {1}, false},
      {"joined after the message: not counted", {pos(1, at), pos(2, 0, at + 10000)}, {1}, true},
      {"a negative minimum counts by its absolute value", {pos(1, at), pos(2, 0, -at)}, {1}, false},
      {"every member joined after the message", {pos(1, at, at + 1), pos(2, at, -(at + 1))}, {}, false},
      // The server's marker for no minimum has no absolute value; such a member never counts.
      {"a minimum of INT64_MIN is not counted", {pos(1, at), pos(2, 0, INT64_MIN)}, {1}, true},
  };
  const MessageObj m = message(at);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConversationReadInfo info = MemberUtils::buildReadInfo("g", m, c.positions, kSelf);
    EXPECT_EQ(readers(info), c.readers);
    EXPECT_EQ(info.isAllRead, c.allRead);
    EXPECT_EQ(info.clientId, "c-1");
    EXPECT_EQ(info.serverId, 77);
    EXPECT_EQ(info.convShortId, 9001);
  }

  // A member who may not see the message counts but never reads it.
  MessageObj hidden = message(at);
  hidden.ext["s:invisible"] = "2";
  const ConversationReadInfo info = MemberUtils::buildReadInfo("g", hidden, {pos(1, at), pos(2, at)}, kSelf);
  EXPECT_EQ(readers(info), (std::vector<int64_t>{1}));
  EXPECT_FALSE(info.isAllRead);
}

// The lists are read once for all members; each member still gets its own answer, in the members' order.
TEST(ReadReceiptTest, VisibilityListsDecideForEveryMember) {
  struct Case {
    const char* visible;    // nullptr: key absent
    const char* invisible;  // nullptr: key absent
    std::vector<int64_t> readers;
    bool allRead;
  };
  const int64_t at = 50000;
  const std::vector<Case> cases = {
      {"3,1", nullptr, {3, 1}, false}, {"3,1,2,4", "3", {3, 1, 2, 4}, true},
      {"", "3,,4,", {1, 2}, false},    {nullptr, "", {3, 1, 2, 4}, true},
      {"9", nullptr, {}, false},       {nullptr, "1,2,3,4", {}, false},
      {",", nullptr, {}, false},
  };
  const std::vector<MemberReadIndex> positions = {pos(3, at), pos(1, at),     pos(kSelf, at),
                                                  pos(2, at), pos(4, at + 7), pos(6, at - 1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.visible ? c.visible : "(none)") + " / " + (c.invisible ? c.invisible : "(none)"));
    MessageObj m = message(at);
    if (c.visible != nullptr) {
      m.ext["s:visible"] = c.visible;
    }
    if (c.invisible != nullptr) {
      m.ext["s:invisible"] = c.invisible;
    }
    std::vector<MemberReadIndex> caughtUp(positions.begin(), positions.end() - 1);
    const ConversationReadInfo info = MemberUtils::buildReadInfo("g", m, caughtUp, kSelf);
    EXPECT_EQ(readers(info), c.readers);
    EXPECT_EQ(info.isAllRead, c.allRead);
    // A member who has not read yet never reads, whatever the lists say, and keeps the receipt open.
    const ConversationReadInfo withLagging = MemberUtils::buildReadInfo("g", m, positions, kSelf);
    EXPECT_EQ(readers(withLagging), c.readers);
    EXPECT_FALSE(withLagging.isAllRead);
  }
}

TEST(ReadReceiptTest, ReceiptsCompareScalarsAndReadersInAnyOrder) {
  ConversationReadInfo base;
  base.conversationId = "g";
  base.clientId = "c";
  base.serverId = 1;
  base.readUsers = {pos(1, 10, 0, "a"), pos(2, 20, 0, "b")};
  ConversationReadInfo reordered = base;
  reordered.readUsers = {pos(2, 20, 0, "b"), pos(1, 10, 0, "a")};
  EXPECT_TRUE(base == reordered);
  // The caller's lists keep their order.
  EXPECT_EQ(reordered.readUsers.front().userId, 2);

  auto changed = [&](auto change) {
    ConversationReadInfo other = base;
    change(other);
    return other;
  };
  EXPECT_FALSE(base == changed([](ConversationReadInfo& o) { o.isAllRead = true; }));
  EXPECT_FALSE(base == changed([](ConversationReadInfo& o) { o.createTime = 5; }));
  EXPECT_FALSE(base == changed([](ConversationReadInfo& o) { o.readUsers[1].secUid = "x"; }));
  EXPECT_FALSE(base == changed([](ConversationReadInfo& o) { o.readUsers[0].readIndex = 11; }));
  EXPECT_FALSE(base == changed([](ConversationReadInfo& o) { o.readUsers[0].minIndex = 1; }));
  EXPECT_FALSE(base == changed([](ConversationReadInfo& o) { o.readUsers.pop_back(); }));
  EXPECT_TRUE(compareMemberReadIndexList({}, {}));
}

TEST(ReadReceiptTest, PeerNotificationReadsOnlyWholeIntegersOfExactKeys) {
  struct Case {
    const char* text;
    int64_t sender;
    int64_t index;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"[1,2]", 0, 0},
      {"42", 0, 0},
      {R"({"P2PSender":7,"P2PSenderReadIndex":30000})", 7, 30000},
      {R"({"P2PSender":7,"P2PSenderReadIndex":30000} x)", 0, 0},
      {R"({"P2PSender":"7","P2PSenderReadIndex":12.0})", 0, 0},
      {R"({"p2psender":7,"P2PSenderReadIndex":-5})", 0, -5},
      {R"({"P2PSender":7,"P2PSender":8,"P2PSenderReadIndex":99999999999999999999})", 7, 0},
      {R"({"P2PSender":7 /* c */})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const P2PMessageContent content = MemberUtils::parseP2PMessageContent(c.text);
    EXPECT_EQ(content.p2pSender, c.sender);
    EXPECT_EQ(content.p2pSenderReadIndex, c.index);
    EXPECT_EQ(content.userId, 0);
  }
}

TEST(ReadReceiptTest, ConvertWritesReadersWithDecimalUids) {
  ConversationReadInfo info;
  info.conversationId = "g";
  info.clientId = "c";
  info.isAllRead = true;
  info.serverId = 3;
  info.convType = 2;
  info.createTime = 4;
  info.convShortId = 5;
  info.readUsers = {pos(-12, 10, 2, "s")};
  ImBiz::ConversationReadInfo out;
  MemberUtils::convert(info, &out);
  EXPECT_EQ(out.conversationid(), "g");
  EXPECT_TRUE(out.isallread());
  EXPECT_EQ(out.convshortid(), 5);
  ASSERT_EQ(out.readusers_size(), 1);
  EXPECT_EQ(out.readusers(0).uid(), "-12");
  EXPECT_EQ(out.readusers(0).minindex(), 2);
}

}  // namespace
}  // namespace wevra::test

// Marking a conversation read (host call 14) as a host sees it, against the local IM server's program: the
// request that reaches the server, and what a refused mark leaves behind locally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ffi/read_host.h"
#include "tests/support/eventually.h"

namespace wevra::test::read {
namespace {

constexpr int32_t kMarkReadCmd = 2002;
constexpr char kMarkBody[] = "mark_conversation_read_body";

using MarkReadTest = ReadHost<40>;

// Every stored conversation has a badge count of 5, its unread messages the ones not yet read of them (the
// start-up's pull counts them so), and its newest server-made message at index 20000 (index V2 2); a local
// message above it does not count.
LocalConversation stored(const std::string& id, int64_t shortId, int64_t unread) {
  LocalConversation c;
  c.id = id;
  c.shortId = shortId;
  c.unreadCount = unread;
  c.badgeCount = 5;
  c.readBadgeCount = static_cast<int32_t>(5 - unread);
  return c;
}

std::vector<std::string> messagesOf(const std::string& id, int64_t shortId) {
  return {messageInsertSql(id, shortId, id + "-m1", 10000, 1, "5002"),
          messageInsertSql(id, shortId, id + "-m2", 20000, 2, "5002"),
          messageInsertSql(id, shortId, id + "-local", 20001, -1, "5001")};
}

TEST_F(MarkReadTest, TheServerGetsTheReadPositionAndTheWholeBadgeCountAndARefusalIsWrittenLocallyOnlyWhenRead) {
  struct Case {
    const char* name;
    std::string convId;
    int64_t shortId;
    int64_t unread;
    std::string readIndex;
    int32_t refusal;  // 0: the server accepts
    int64_t sentReadIndex;
    bool writtenLocally;
  };
  const std::vector<Case> cases = {
      {"accepted", "c:ok", 101, 3, "20000", 0, 20000, false},
      {"index text that is no number", "c:text", 102, 3, "abc", 0, 0, false},
      {"refused after reading the newest message", "c:read", 103, 3, "20000", 5, 20000, true},
      {"refused behind the newest message", "c:behind", 104, 3, "10000", 5, 10000, false},
      {"refused with nothing unread", "c:nothing", 105, 0, "20000", 5, 20000, false},
  };
  nlohmann::json conversations = nlohmann::json::array();
  std::vector<LocalConversation> local;
  std::vector<std::string> messages;
  for (const Case& c : cases) {
    conversations.push_back({{"id", c.convId}, {"short_id", c.shortId}, {"type", 1}});
    local.push_back(stored(c.convId, c.shortId, c.unread));
    for (const auto& sql : messagesOf(c.convId, c.shortId)) messages.push_back(sql);
  }
  // Without the long connection the server's own mark-read notice never arrives: what the store holds
  // afterwards is what the library wrote itself.
  longConnection_ = false;
  startServer(conversations);
  ASSERT_TRUE(control()
                  .post("read_state", {{"conversation_id", "c:ok"}, {"user_id", kUser}, {"badge_count", 5}})
                  .value("ok", false));
  createStores();
  seedLocal(local, messages);
  launch();

  // A conversation the store does not know is not sent at all.
  markRead("c:unknown", 1, "20000", "2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal != 0) {
      ASSERT_TRUE(control().override(
          {{"cmd", kMarkReadCmd}, {"status_code", c.refusal}, {"error_desc", "refused"}, {"times", 1}}));
    }
    markRead(c.convId, 9, c.readIndex, "2");
    ASSERT_TRUE(eventually([&] { return !requestsFor(kMarkReadCmd, kMarkBody, c.convId).empty(); }))
        << control().observed().dump();
    const auto sent = requestsFor(kMarkReadCmd, kMarkBody, c.convId);
    ASSERT_EQ(sent.size(), 1u);
    const nlohmann::json expected = {
        {"conversation_id", c.convId}, {"conversation_short_id", c.shortId},    {"conversation_type", 1},
        {"server_message_id", 9},      {"read_message_index", c.sentReadIndex}, {"read_message_index_v2", 2},
        {"read_badge_count", 5}};
    EXPECT_EQ(sent[0], expected);
  }
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& got) {
    const auto ids = updatedConversations(got);
    return std::find(ids.begin(), ids.end(), "c:read") != ids.end();
  }));
  EXPECT_TRUE(requestsFor(kMarkReadCmd, kMarkBody, "c:unknown").empty());
  // The accepted mark moved the server's read state, within the badge count it counted.
  const auto serverState = control().get("read_state?conversation_id=c%3Aok&user_id=" + std::to_string(kUser));
  EXPECT_EQ(serverState.value("read_index", int64_t{-1}), 20000);
  EXPECT_EQ(serverState.value("read_badge_count", -1), 5);
  stop();

  const auto received = Events::snapshot();
  const auto reports = reportsOf(received, "mark_read_abnormal");
  ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(updatedConversations(received));
  EXPECT_EQ(reports[0].dump(), R"({"error_desc":"refused","status_code":5})");
  Store conv(userDir() / "nolva_im_conv_db", std::to_string(kUser));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = " FROM CONV_LIST WHERE conversation_id = '" + c.convId + "'";
    if (c.writtenLocally) {
      // Read up to the newest server-made message, nothing left unread.
      EXPECT_EQ(conv.number("SELECT read_badge_count" + where), 5);
      EXPECT_EQ(conv.number("SELECT read_index" + where), 20000);
      EXPECT_EQ(conv.number("SELECT read_index_v2" + where), 2);
      EXPECT_EQ(conv.number("SELECT unread_count" + where), 0);
    } else if (c.refusal == 0 && conv.number("SELECT unread_count" + where) != c.unread) {
      // A successful mark writes nothing itself, but the server's own notice of it may come back with a
      // pull made meanwhile (the looping pull reads the command stream): then the store holds what the
      // server took.
      EXPECT_EQ(conv.number("SELECT unread_count" + where), 0);
      EXPECT_EQ(conv.number("SELECT read_index" + where), c.sentReadIndex);
    } else {
      // A successful mark writes nothing: the server's own notice brings the read state.
      EXPECT_EQ(conv.number("SELECT read_badge_count" + where), 5 - c.unread);
      EXPECT_EQ(conv.number("SELECT unread_count" + where), c.unread);
    }
  }
}

}  // namespace
}  // namespace wevra::test::read

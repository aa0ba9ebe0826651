// History pages against the local IM server in this process: a short local page pulls older pages (301)
// until it is full or the server has no more; "no more history" is recorded only from a real answer and
// reported only when the server said so or the walk reached the cleared index; the paging and the diagnostic
// download go on through empty pages that claim more and cursors that move as the server likes, and end only
// where going on would ask for a page again or below the cleared index, or at their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/db/database.h"
#include "tests/message/push_shape.h"
#include "tests/message/server_flow_fixture.h"

namespace wevra::test {
namespace {

class HistoryPagingTest : public ServerFlowTest {
 protected:
  void override301(const nlohmann::json& change) { overrideCommand(kCmdHistory, change); }
  size_t historyRequests() { return requestsOf(kCmdHistory); }
  // The conversation as cleared up to `index` (0: never cleared).
  void clearTo(int64_t index) {
    auto conv = op_->getCopyConversation(kServerConv);
    ASSERT_NE(conv, nullptr);
    conv->settingInfo.minIndex = index;
    op_->saveConversation(conv, true);
  }
};

TEST_F(HistoryPagingTest, AShortLocalPageIsFilledFromTheServerAndTheEndIsRecorded) {
  serverHistory(5);
  bool hasMore = true;
  const auto page = olderPage(20, hasMore);
  // Everything the server had, newest first, stored on the way.
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page.front()->clientId(), "old-4");
  EXPECT_TRUE(stored(kServerConv, "old-0"));
  EXPECT_EQ(historyRequests(), 1u);
  EXPECT_EQ(recorder_->historyMarks(), (std::vector<std::pair<std::string, bool>>{{kServerConv, false}}));
}

TEST_F(HistoryPagingTest, AFailedPullNeverRecordsTheEndOfHistory) {
  serverHistory(5);
  override301({{"status_code", 5}});
  bool hasMore = true;
  EXPECT_TRUE(olderPage(20, hasMore).empty());
  EXPECT_EQ(historyRequests(), 1u);
  EXPECT_TRUE(recorder_->historyMarks().empty());
}

// How the server pages: answer overrides of 301 taken in order, each for `times` requests (-1: all the rest);
// after them the server answers from its history, which is empty here.
struct ServerPaging {
  const char* name;
  std::vector<nlohmann::json> overrides;
  size_t requests;  // the pulls made
  bool hasMore;     // what the read reports
};

// The same on a conversation cleared up to an index.
struct ClearedPaging {
  ServerPaging paging;
  int64_t clearedIndex;
};

nlohmann::json claimsMore(nlohmann::json change, int64_t times) {
  change["body"]["messages_in_conversation_body"]["has_more"] = true;
  change["times"] = times;
  return change;
}

TEST_F(HistoryPagingTest, TheBackFillEndsOnlyAtTheEndARepeatedCursorOrItsBound) {
  const std::vector<ClearedPaging> cases = {
      {{"the cursor stands still",
        {claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", kFromTheEnd}}}}}}, -1)},
        1,
        true},
       0},
      // Above the cleared index the walk goes on as on a conversation never cleared.
      {{"empty pages with a falling cursor, then the end", {claimsMore({{"cursor_step", -10000}}, 3)}, 4, false},
       kFromTheEnd - 50000},
      {{"a rising cursor, then the end", {claimsMore({{"cursor_step", 10000}}, 2)}, 3, false}, kFromTheEnd - 1},
      {{"a cycle back to the first cursor",
        {claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", 5000}}}}}}, 1),
         claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", kFromTheEnd}}}}}}, 1)},
        2,
        true},
       0},
      {{"more without end", {claimsMore({{"cursor_step", -1}}, -1)}, MessageManager::kMaxServerRounds, true},
       kFromTheEnd - MessageManager::kMaxServerRounds - 1},
      // Every message at or below the index is dropped: claims of more below it are not believed.
      {{"down to the cleared index", {claimsMore({{"cursor_step", -10000}}, -1)}, 3, false}, kFromTheEnd - 30000},
      {{"a read from the cleared index", {claimsMore({{"cursor_step", -10000}}, -1)}, 0, false}, kFromTheEnd},
  };
  for (const ClearedPaging& c : cases) {
    SCOPED_TRACE(c.paging.name);
    clearTo(c.clearedIndex);
    // A row whose server could not be set up is reported and skipped; the other rows still run.
    const int cleared = server_.control("POST", "/__control/overrides/clear", "{}").status;
    EXPECT_EQ(cleared, 200);
    if (cleared != 200) continue;
    for (const nlohmann::json& change : c.paging.overrides) override301(change);
    recorder_->clear();
    const size_t before = historyRequests();
    bool hasMore = !c.paging.hasMore;
    EXPECT_TRUE(olderPage(20, hasMore).empty());
    EXPECT_EQ(historyRequests() - before, c.paging.requests);
    // Stopped short of the end the host may ask again; the conversation keeps what the server said last.
    EXPECT_EQ(hasMore, c.paging.hasMore);
    const auto marks = recorder_->historyMarks();
    EXPECT_EQ(marks.size(), c.paging.requests);
    if (!marks.empty()) {
      EXPECT_EQ(marks.back().second, c.paging.hasMore);
    }
  }
}

TEST_F(HistoryPagingTest, TheDiagnosticDownloadFollowsAFallingCursorToTheClearedIndexOrItsBound) {
  // A conversation with a last message, so the download has a place to start.
  op_->saveMessage(serverMessage(kServerConv, "local-last", 7, 900, 50000), false);
  ASSERT_NE(op_->getCopyConversation(kServerConv)->lastMessage, nullptr);
  const std::vector<ClearedPaging> cases = {
      {{"the cursor stands still",
        {claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", 50000}}}}}}, -1)},
        1},
       0},
      {{"a rising cursor", {claimsMore({{"cursor_step", 10000}}, -1)}, 1}, 0},
      {{"empty pages with a falling cursor, then the end", {claimsMore({{"cursor_step", -10000}}, 3)}, 4}, 0},
      {{"down to the cleared index", {claimsMore({{"cursor_step", -10000}}, -1)}, 2}, 30000},
      {{"more without end", {claimsMore({{"cursor_step", -1}}, -1)}, MessageManager::kMockMaxRounds}, 0},
  };
  for (const ClearedPaging& c : cases) {
    SCOPED_TRACE(c.paging.name);
    clearTo(c.clearedIndex);
    // A row whose server could not be set up is reported and skipped; the other rows still run.
    const int cleared = server_.control("POST", "/__control/overrides/clear", "{}").status;
    EXPECT_EQ(cleared, 200);
    if (cleared != 200) continue;
    for (const nlohmann::json& change : c.paging.overrides) override301(change);
    const size_t before = historyRequests();
    messages_->getAllMsgsForMock();
    EXPECT_EQ(historyRequests() - before, c.paging.requests);
  }
}

// The parameter: true for a host's read, false for the completeness check's page.
class HistoryCommandTest : public HistoryPagingTest, public ::testing::WithParamInterface<bool> {};

// A history page may carry a command: it counts as applied only once the stores kept the page. Refused, the page
// stores and tells the host nothing, records no end of history and holds no push of its inbox back (no pull of a
// stream brings a history page again); read again, its command applies, once.
TEST_P(HistoryCommandTest, ACommandOfAHistoryPageTheStoresRefusedAppliesWhenThePageComesAgain) {
  const bool hostRead = GetParam();
  constexpr int32_t kEventDeleteMessage = 6;
  const std::string deleteTarget =
      nlohmann::json{{"command_type", 2}, {"conversation_id", kServerConv}, {"message_id", 700}}.dump();
  const auto pageMessage = [](int64_t serverId, int64_t index, int32_t type, const std::string& content,
                              const std::string& clientId) {
    return nlohmann::json{{"conversation_id", kServerConv},
                          {"conversation_type", 1},
                          {"conversation_short_id", 11},
                          {"server_message_id", serverId},
                          {"index_in_conversation", index},
                          {"message_type", type},
                          {"sender", 2002},
                          {"content", content},
                          {"ext", {{"s:client_message_id", clientId}}}};
  };
  const nlohmann::json older = pageMessage(650, 15000, 7, "{\"text\":\"old\"}", "old-1");
  const nlohmann::json command = pageMessage(555, 20000, 50001, deleteTarget, "cmd-555");
  const std::string refuseDelete =
      "CREATE TRIGGER refuse_delete BEFORE UPDATE OF deleted ON message_meta WHEN NEW.deleted = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  const auto deletes = [&] {
    const auto types = typesOf(events());
    return std::count(types.begin(), types.end(), kEventDeleteMessage);
  };
  ASSERT_TRUE(op_->saveMessage(serverMessage(kServerConv, "target", 7, 700, 10000), false, true));
  overrideCommand(kCmdHistory, {{"replace_body", true},
                                {"body",
                                 {{"messages_in_conversation_body",
                                   {{"messages", {older, command}}, {"has_more", false}, {"next_cursor", 0}}}}}});
  const auto read = [&] {
    bool hasMore = false;
    if (hostRead) {
      (void)olderPage(20, hasMore);
    } else {
      messages_->getMsgsFrom301(kServerConv, kFromTheEnd, 20, true, true);
    }
  };
  const auto targetStored = [&] {
    return op_->getStorageManager()->getMessageWithClientId(kServerConv, "target") != nullptr;
  };
  (void)events();

  ASSERT_TRUE(execInStore(NOLVA_IM_MESSAGE_DB_NAME, refuseDelete));
  read();
  EXPECT_EQ(historyRequests(), 1u);
  EXPECT_TRUE(targetStored());
  EXPECT_FALSE(stored(kServerConv, "old-1"));
  EXPECT_EQ(deletes(), 0);
  EXPECT_TRUE(recorder_->historyMarks().empty());
  // The live stream goes on as before: the next pushed message of the inbox is applied at once.
  receiver_->onNewMessageFromPush(push({.version = 1, .convId = kServerConv, .clientId = "live-1"}));
  EXPECT_TRUE(stored(kServerConv, "live-1"));

  ASSERT_TRUE(execInStore(NOLVA_IM_MESSAGE_DB_NAME, "DROP TRIGGER refuse_delete;"));
  read();
  EXPECT_EQ(historyRequests(), 2u);
  EXPECT_FALSE(targetStored());
  EXPECT_TRUE(stored(kServerConv, "old-1"));
  EXPECT_EQ(deletes(), 1);
  if (hostRead) {
    EXPECT_EQ(recorder_->historyMarks(), (std::vector<std::pair<std::string, bool>>{{kServerConv, false}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, HistoryCommandTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "HostRead" : "CompletenessCheck");
});

}  // namespace
}  // namespace wevra::test

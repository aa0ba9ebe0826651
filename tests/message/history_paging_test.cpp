// History pages against the local IM server in this process: a short local page pulls older pages (301)
// until it is full or the server has no more; "no more history" is recorded only from a real answer and
// reported only when the server said so; the paging and the diagnostic download go on through empty pages
// that claim more and cursors that move as the server likes, and end only where going on would ask for a
// page again (or below the cleared index), or at their bounds.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/message/server_flow_fixture.h"

namespace wevra::test {
namespace {

class HistoryPagingTest : public ServerFlowTest {
 protected:
  void override301(const nlohmann::json& change) { overrideCommand(kCmdHistory, change); }
  size_t historyRequests() { return requestsOf(kCmdHistory); }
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

nlohmann::json claimsMore(nlohmann::json change, int64_t times) {
  change["body"]["messages_in_conversation_body"]["has_more"] = true;
  change["times"] = times;
  return change;
}

TEST_F(HistoryPagingTest, TheBackFillEndsOnlyAtTheEndARepeatedCursorOrItsBound) {
  const std::vector<ServerPaging> cases = {
      {"the cursor stands still",
       {claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", kFromTheEnd}}}}}}, -1)},
       1,
       true},
      {"empty pages with a falling cursor, then the end", {claimsMore({{"cursor_step", -10000}}, 3)}, 4, false},
      {"a rising cursor, then the end", {claimsMore({{"cursor_step", 10000}}, 2)}, 3, false},
      {"a cycle back to the first cursor",
       {claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", 5000}}}}}}, 1),
        claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", kFromTheEnd}}}}}}, 1)},
       2,
       true},
      {"more without end", {claimsMore({{"cursor_step", -1}}, -1)}, MessageManager::kMaxServerRounds, true},
  };
  for (const ServerPaging& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server_.control("POST", "/__control/overrides/clear", "{}").status, 200);
    for (const nlohmann::json& change : c.overrides) override301(change);
    recorder_->clear();
    const size_t before = historyRequests();
    bool hasMore = !c.hasMore;
    EXPECT_TRUE(olderPage(20, hasMore).empty());
    EXPECT_EQ(historyRequests() - before, c.requests);
    // Stopped short of the end the host may ask again; the conversation keeps what the server said last.
    EXPECT_EQ(hasMore, c.hasMore);
    const auto marks = recorder_->historyMarks();
    ASSERT_EQ(marks.size(), c.requests);
    EXPECT_EQ(marks.back().second, c.hasMore);
  }
}

TEST_F(HistoryPagingTest, TheDiagnosticDownloadFollowsAFallingCursorToTheClearedIndexOrItsBound) {
  // A conversation with a last message, so the download has a place to start.
  op_->saveMessage(serverMessage(kServerConv, "local-last", 7, 900, 50000), false);
  ASSERT_NE(op_->getCopyConversation(kServerConv)->lastMessage, nullptr);
  struct Case {
    ServerPaging paging;
    int64_t clearedIndex;
  };
  const std::vector<Case> cases = {
      {{"the cursor stands still",
        {claimsMore({{"body", {{"messages_in_conversation_body", {{"next_cursor", 50000}}}}}}, -1)},
        1},
       0},
      {{"a rising cursor", {claimsMore({{"cursor_step", 10000}}, -1)}, 1}, 0},
      {{"empty pages with a falling cursor, then the end", {claimsMore({{"cursor_step", -10000}}, 3)}, 4}, 0},
      {{"down to the cleared index", {claimsMore({{"cursor_step", -10000}}, -1)}, 2}, 30000},
      {{"more without end", {claimsMore({{"cursor_step", -1}}, -1)}, MessageManager::kMockMaxRounds}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paging.name);
    auto conv = op_->getCopyConversation(kServerConv);
    conv->settingInfo.minIndex = c.clearedIndex;
    op_->saveConversation(conv, true);
    ASSERT_EQ(server_.control("POST", "/__control/overrides/clear", "{}").status, 200);
    for (const nlohmann::json& change : c.paging.overrides) override301(change);
    const size_t before = historyRequests();
    messages_->getAllMsgsForMock();
    EXPECT_EQ(historyRequests() - before, c.paging.requests);
  }
}

}  // namespace
}  // namespace wevra::test

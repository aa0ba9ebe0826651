// History pages against the local IM server in this process: a short local page pulls older pages (301)
// until it is full or the server has no more; "no more history" is recorded only from a real answer; a
// server whose cursor does not move ends the paging (also in the diagnostic download) instead of asking
// for the same page again and again.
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

TEST_F(HistoryPagingTest, AServerCursorThatDoesNotMoveEndsThePaging) {
  // "More" again and again, at the very cursor asked for, and never a message.
  override301({{"body", {{"messages_in_conversation_body", {{"has_more", true}, {"next_cursor", kFromTheEnd}}}}}});
  bool hasMore = true;
  EXPECT_TRUE(olderPage(20, hasMore).empty());
  EXPECT_EQ(historyRequests(), 1u);
}

TEST_F(HistoryPagingTest, TheDiagnosticDownloadStopsWhenTheCursorStandsStill) {
  // A conversation with a last message, so the download has a place to start.
  auto last = serverMessage(kServerConv, "local-last", 7, 900, 50000);
  op_->saveMessage(last, false);
  ASSERT_NE(op_->getCopyConversation(kServerConv)->lastMessage, nullptr);
  override301({{"body", {{"messages_in_conversation_body", {{"has_more", true}, {"next_cursor", 50000}}}}}});
  messages_->getAllMsgsForMock();
  EXPECT_EQ(historyRequests(), 1u);
}

}  // namespace
}  // namespace wevra::test

// Pulled pages: every message of a page, whatever its type, reaches the host in the page's one batch event
// (event 23), never one by one; a page whose caller asks for no notification sends nothing; a page the
// stores refused starts nothing outside them.
#include "sdk/sync/pulled_page.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "tests/message/after_commit_recorder.h"
#include "tests/message/flow_store_fixture.h"

namespace wevra::test {
namespace {

constexpr int32_t kEventUpsertMessage = 5;
constexpr int32_t kEventNewMessage = 7;
constexpr int32_t kEventBatch = 23;

class PulledPageTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    FlowStoreTest::SetUp();
    addConversation("conv-a", 11);
    addConversation("conv-b", 12);
    op_->saveMessage(serverMessage("conv-a", "old", 7, 500, 10000), false);
    (void)events();
  }
  // Changes the message store through a connection of its own, as another process would.
  bool alterMessageStore(const std::string& sql) const {
    const std::string file = (std::filesystem::path(base_) / kUserId / "nolva_im_message_db").string();
    const std::string key = Tavrin::getSha256(kUserId, true);
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
  }
  // Ordinary messages in two conversations and a recall of a stored one, in one page.
  std::vector<std::shared_ptr<MessageObj>> mixedPage() {
    auto recall = serverMessage("conv-a", "recall-1", 40001, 502, 30000, "{}");
    recall->ext["s:target_client_message_id"] = "old";
    recall->ext["s:target_server_message_id"] = "500";
    return {serverMessage("conv-b", "b-1", 7, 600, 10000), serverMessage("conv-a", "a-1", 7, 501, 20000), recall,
            serverMessage("conv-b", "b-2", 7, 601, 20000)};
  }
};

TEST_F(PulledPageTest, APageReachesTheHostAsOneBatchEvent) {
  receiver_->batchProcessMessageFromPull(mixedPage(), true);
  EXPECT_TRUE(stored("conv-b", "b-1"));
  EXPECT_TRUE(stored("conv-b", "b-2"));
  EXPECT_TRUE(stored("conv-a", "a-1"));
  EXPECT_TRUE(op_->getCopyMessageWithClientId("conv-a", "old")->isRecalled());

  std::map<std::string, std::set<std::string>> batched;
  size_t batches = 0;
  for (const auto& e : events()) {
    const int32_t type = e.eventdata().type();
    // Neither stored nor new messages of a page are announced one by one.
    EXPECT_NE(type, kEventUpsertMessage);
    EXPECT_NE(type, kEventNewMessage);
    if (type != kEventBatch) continue;
    ++batches;
    for (const auto& convMsgs : e.eventdata().resp().batchupdateconvmsgresp().convmsgs()) {
      for (const auto& m : convMsgs.messages()) batched[convMsgs.conversation().id()].insert(m.clientid());
    }
  }
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(batched["conv-b"], (std::set<std::string>{"b-1", "b-2"}));
  // The recalled message is carried by the page's batch, not by one of its own.
  EXPECT_TRUE(batched["conv-a"].count("a-1"));
  EXPECT_TRUE(batched["conv-a"].count("old"));
}

// The page as one store unit: while a row of it is refused, the unread counts of its conversations are not
// handed over and no check starts; the attempt that is kept starts as many as a page kept at once.
TEST_F(PulledPageTest, ARefusedPageStartsNothingOutsideTheStoresAndTheKeptOneStartsEachOnce) {
  auto recorder = AfterCommitRecorder::install(*ctx_);
  ASSERT_TRUE(storePulledPage(ctx_.get(), mixedPage(), true));
  const std::map<std::string, int> handOffs = recorder->unread();
  const std::map<std::string, int> checks = recorder->checks();
  ASSERT_TRUE(handOffs.count("conv-a"));
  ASSERT_TRUE(handOffs.count("conv-b"));

  TearDown();
  SetUp();
  recorder = AfterCommitRecorder::install(*ctx_);
  const std::string refuse =
      "CREATE TRIGGER refuse_one BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = 'b-2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  ASSERT_TRUE(alterMessageStore(refuse));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(storePulledPage(ctx_.get(), mixedPage(), true));
    EXPECT_FALSE(stored("conv-a", "a-1"));
    EXPECT_EQ(recorder->unread(), (std::map<std::string, int>{}));
    EXPECT_EQ(recorder->checks(), (std::map<std::string, int>{}));
  }
  ASSERT_TRUE(alterMessageStore("DROP TRIGGER refuse_one;"));
  EXPECT_TRUE(storePulledPage(ctx_.get(), mixedPage(), true));
  EXPECT_TRUE(stored("conv-b", "b-2"));
  EXPECT_EQ(recorder->unread(), handOffs);
  EXPECT_EQ(recorder->checks(), checks);
}

TEST_F(PulledPageTest, APageWithoutNotificationSendsNothingAndAnEmptyPageDoesNothing) {
  receiver_->batchProcessMessageFromPull(mixedPage(), false);
  EXPECT_TRUE(stored("conv-a", "a-1"));
  receiver_->batchProcessMessageFromPull({}, true);
  for (const auto& e : events()) {
    EXPECT_NE(e.eventdata().type(), kEventBatch);
    EXPECT_NE(e.eventdata().type(), kEventNewMessage);
  }
}

}  // namespace
}  // namespace wevra::test

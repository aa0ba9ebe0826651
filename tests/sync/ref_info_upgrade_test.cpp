// The one-time reference-info upgrade: the first start-up takes the conversation list from the store,
// migrates every conversation and reports "wash_ref_info_duration"; a later start resumes at the stored
// position with the stored list; a finished migration does nothing; and it never starts (nor marks itself
// done) over a message store that did not open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sdk/sync/ref_info_upgrade_manager.h"
#include "tests/support/eventually.h"
#include "tests/sync/check_fixture.h"

namespace wevra::test {
namespace {

class RefInfoUpgradeTest : public CheckFixture {
 protected:
  std::shared_ptr<RefInfoUpgradeManager> upgrader() {
    return service<RefInfoUpgradeManager>(ServiceIdentity::kRefInfoUpgradeManager);
  }
  nlohmann::json waitReport(size_t count = 1) {
    EXPECT_TRUE(HostEvents::waitForCount(
        [](const ImBiz::ImEventData& e) {
          return e.type() == ImBiz::onReportEvent && e.resp().onreportevent().eventname() == "wash_ref_info_duration";
        },
        count));
    const auto found = HostEvents::reports("wash_ref_info_duration");
    return found.size() >= count ? found[count - 1] : nlohmann::json();
  }
  void storeConversationWithSortOrder(const std::string& id, int64_t sortOrder) {
    auto conversation = std::make_shared<Conversation>();
    conversation->id = id;
    conversation->shortId = sortOrder;
    conversation->type = 1;
    conversation->isParticipant = true;
    conversation->sortOrder = sortOrder;
    operate()->saveConversation(conversation, true);
  }
  // The keys of a user store on which the migration never ran.
  void forgetProgress() {
    for (const std::string& key : {kRefInfoUpgradeIsDone, kRefInfoUpgradeHasGetConvIdList, kRefInfoUpgradeConvIdList,
                                   kRefInfoUpgradeCompletedIndex, kRefInfoUpgradeRetruCount}) {
      kv()->removeValueForKey(key);
    }
  }
  std::vector<std::string> storedList() {
    std::vector<std::string> ids;
    kv()->getVector(kRefInfoUpgradeConvIdList, ids);
    return ids;
  }
};

TEST_F(RefInfoUpgradeTest, FirstStartUpOfAnEmptyStoreIsDoneAtOnce) {
  open();
  ASSERT_TRUE(operate()->isInitSuccess());
  const nlohmann::json report = waitReport();
  EXPECT_EQ(report["conv_size"], 0);
  EXPECT_EQ(report["retry_count"], 0);
  EXPECT_TRUE(report["duration"].is_number_integer());
  EXPECT_TRUE(upgrader()->isCompleted());
  EXPECT_TRUE(kv()->getBool(kRefInfoUpgradeHasGetConvIdList));
}

TEST_F(RefInfoUpgradeTest, EveryConversationIsMigratedInDescendingSortOrder) {
  open();
  waitReport();
  forgetProgress();
  std::vector<std::string> expected;
  for (int n = 10; n >= 1; --n) expected.push_back("0:1:1001:" + std::to_string(4000 + n));
  for (int n = 1; n <= 10; ++n) storeConversationWithSortOrder("0:1:1001:" + std::to_string(4000 + n), n * 100);
  EXPECT_FALSE(upgrader()->isCompleted());

  upgrader()->upgrade();
  const nlohmann::json report = waitReport(2);
  EXPECT_EQ(report["conv_size"], 10);
  EXPECT_EQ(report["retry_count"], 0);
  EXPECT_EQ(storedList(), expected);
  EXPECT_EQ(kv()->getInt32(kRefInfoUpgradeCompletedIndex), 10);
  EXPECT_TRUE(upgrader()->isCompleted());
}

TEST_F(RefInfoUpgradeTest, LaterStartResumesWithTheStoredListAndPosition) {
  open();
  waitReport();
  forgetProgress();
  std::vector<std::string> list;
  for (int n = 1; n <= 10; ++n) list.push_back("0:1:1001:" + std::to_string(5000 + n));
  // A conversation stored after the list was taken is not migrated by this job.
  storeConversationWithSortOrder("0:1:1001:5999", 100);
  ASSERT_TRUE(kv()->set(list, kRefInfoUpgradeConvIdList));
  ASSERT_TRUE(kv()->set(true, kRefInfoUpgradeHasGetConvIdList));
  ASSERT_TRUE(kv()->set(int32_t{3}, kRefInfoUpgradeCompletedIndex));
  ASSERT_TRUE(kv()->set(int32_t{0}, kRefInfoUpgradeRetruCount));

  upgrader()->upgrade();
  const nlohmann::json report = waitReport(2);
  EXPECT_EQ(report["conv_size"], 10);
  EXPECT_EQ(report["retry_count"], 1);
  EXPECT_EQ(storedList(), list);
  EXPECT_EQ(kv()->getInt32(kRefInfoUpgradeCompletedIndex), 10);
  EXPECT_TRUE(upgrader()->isCompleted());

  // Done is final: a further start changes nothing.
  upgrader()->upgrade();
  upgrader()->release();
  EXPECT_EQ(kv()->getInt32(kRefInfoUpgradeRetruCount), 1);
}

TEST_F(RefInfoUpgradeTest, AReleaseStopsTheMigrationAtItsPositionAndTheNextStartResumesThere) {
  open();
  waitReport();
  forgetProgress();
  constexpr int32_t kListSize = 20;
  std::vector<std::string> list;
  for (int n = 1; n <= kListSize; ++n) list.push_back("0:1:1001:" + std::to_string(6000 + n));
  ASSERT_TRUE(kv()->set(list, kRefInfoUpgradeConvIdList));
  ASSERT_TRUE(kv()->set(true, kRefInfoUpgradeHasGetConvIdList));
  auto store = kv();

  // The message store is held, so the job waits at its first conversation until the release has begun.
  std::atomic<bool> holding{false};
  std::atomic<bool> letGo{false};
  std::thread holder([&] {
    (void)database()->runInOneTransaction("hold", [&] {
      holding = true;
      while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
  });
  // These waits allow 30 s, polled every millisecond.
  constexpr auto kWait = std::chrono::seconds(30);
  constexpr auto kPoll = std::chrono::milliseconds(1);
  ASSERT_TRUE(eventually([&] { return holding.load(); }, kWait, kPoll));
  upgrader()->upgrade();
  // The start is counted before the first conversation.
  ASSERT_TRUE(eventually([&] { return store->containsKey(kRefInfoUpgradeRetruCount); }, kWait, kPoll));
  std::thread releaser([this] { ctx_->release(); });
  ASSERT_TRUE(eventually([&] { return ctx_->isCoreCtxRelease(); }, kWait, kPoll));
  letGo = true;
  holder.join();
  releaser.join();

  // The job stopped at the first conversation: either it was waiting on the store when the release began,
  // and was finished and its position stored, or (on a busy machine) the release began between the counted
  // start and the first conversation, and none was begun. Nothing after it ran.
  EXPECT_FALSE(store->getBool(kRefInfoUpgradeIsDone));
  EXPECT_LE(store->getInt32(kRefInfoUpgradeCompletedIndex), 1);
  EXPECT_TRUE(HostEvents::reports("wash_ref_info_duration").size() == 1u);

  // A new instance on the same stores resumes at that position and finishes.
  ctx_.reset();
  open();
  const nlohmann::json report = waitReport(2);
  EXPECT_EQ(report["conv_size"], kListSize);
  EXPECT_EQ(report["retry_count"], 1);
  EXPECT_EQ(kv()->getInt32(kRefInfoUpgradeCompletedIndex), kListSize);
  EXPECT_TRUE(upgrader()->isCompleted());
}

TEST_F(RefInfoUpgradeTest, NeverRunsOverAMessageStoreThatDidNotOpen) {
  open([this] {
    // A directory where the message database file belongs: the key-value store opens, the message store not.
    std::filesystem::create_directories(dir_ / userText_ / "nolva_im_message_db");
  });
  ASSERT_FALSE(operate()->isInitSuccess());
  auto store = kv();
  ASSERT_TRUE(store);
  // Release waits for a running migration job; afterwards nothing can have been recorded behind the check.
  ctx_->release();
  EXPECT_FALSE(store->getBool(kRefInfoUpgradeIsDone));
  EXPECT_FALSE(store->containsKey(kRefInfoUpgradeRetruCount));
  EXPECT_TRUE(HostEvents::reports("wash_ref_info_duration").empty());
}

}  // namespace
}  // namespace wevra::test

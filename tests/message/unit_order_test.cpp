// The order of a pulled page's unit against a run of pushes on another thread. A run of pushes is held inside its
// unit (the test holds the resource lock, which the run's transaction waits for) while a page of its stream is
// stored and refused, or while a pull of its stream begins: whichever goes first, no cursor the run stores passes
// the refused page, and no push run raises the command cursor a pull sent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sdk/sync/pulled_page.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"

namespace wevra::test {
namespace {

constexpr const char* kConvA = "0:1:1001:2002";
constexpr const char* kConvB = "0:1:1001:2003";
// Long enough for a thread started now to reach the lock it waits for; the assertions hold whichever goes first.
constexpr auto kSettle = std::chrono::milliseconds(150);

class UnitOrderTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    FlowStoreTest::SetUp();
    ASSERT_NE(addConversation(kConvA), nullptr);
    ASSERT_NE(addConversation(kConvB), nullptr);
    commandsSynced(*receiver_);
    cursors_->setCmdVersion(0, 10);
  }
  // A command the stores take: it asks for B's refresh, once the unit committed.
  static std::shared_ptr<im_proto::Response> refreshOfB(int64_t index) {
    return push({.type = 50001,
                 .cmdIndex = index,
                 .convId = kConvB,
                 .clientId = "k-" + std::to_string(index),
                 .content = "{\"command_type\":15,\"conversation_id\":\"0:1:1001:2003\"}",
                 .convType = 2});
  }
  static std::shared_ptr<MessageObj> inAPage(const std::shared_ptr<im_proto::Response>& pushed) {
    return std::make_shared<MessageObj>(0, pushed->body().has_new_message_notify().message(), MessageSource::kMixedPull,
                                        "", false);
  }
  // A mark read of A, which the stores refuse while A's row is refused.
  static std::shared_ptr<MessageObj> markReadOfA() {
    return serverMessage(kConvA, "read-a", 50001, 5001, 0,
                         "{\"command_type\":1,\"conversation_id\":\"0:1:1001:2002\",\"read_index\":10000,"
                         "\"read_badge_count\":1}");
  }
  bool refuseA() {
    const std::string when = " ON CONV_LIST WHEN NEW.conversation_id = '" + std::string(kConvA) +
                             "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    return execInStore(NOLVA_IM_CONV_DB_NAME, "CREATE TRIGGER refuse_update BEFORE UPDATE" + when +
                                                  " CREATE TRIGGER refuse_insert BEFORE INSERT" + when);
  }
  bool allowA() {
    return execInStore(NOLVA_IM_CONV_DB_NAME, "DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;");
  }
  // Runs `first` on a thread of its own while the resource lock is held, so that it waits inside its unit, and
  // then `second` on another; lets both go and waits for them.
  void whileHeld(const std::function<void()>& first, const std::function<void()>& second) {
    auto held = op_->getResourceManager()->lock();
    std::thread one(first);
    std::this_thread::sleep_for(kSettle);
    std::thread two(second);
    std::this_thread::sleep_for(kSettle);
    held.unlock();
    one.join();
    two.join();
  }
};

// Whichever waits first for the stores, the push run or the page's unit: a run checked before the page was
// refused may store its cursor, a run checked after waits for the pull, and the page holds the stream on.
TEST_F(UnitOrderTest, APushRunHeldInItsUnitStoresNoCursorPastAPageRefusedMeanwhile) {
  for (bool pushFirst : {true, false}) {
    SCOPED_TRACE(pushFirst ? "the push run waits first" : "the page waits first");
    TearDown();
    SetUp();
    ASSERT_TRUE(refuseA());
    bool pageKept = true;
    const auto pushRun = [&] { receiver_->onNewMessageFromPush(refreshOfB(11)); };
    const auto page = [&] { pageKept = storePulledPage(ctx_.get(), {markReadOfA()}, true); };
    if (pushFirst) {
      whileHeld(pushRun, page);
    } else {
      whileHeld(page, pushRun);
    }
    EXPECT_FALSE(pageKept);
    const int64_t cmd = cursors_->cmdVersion(0);
    EXPECT_LE(cmd, 11);
    EXPECT_EQ(recorder_->refreshes().size(), cmd == 11 ? 1u : 0u);
    // The page holds the stream: the next push waits for the pull too.
    const size_t refreshes = recorder_->refreshes().size();
    receiver_->onNewMessageFromPush(refreshOfB(12));
    EXPECT_EQ(cursors_->cmdVersion(0), cmd);
    EXPECT_EQ(recorder_->refreshes().size(), refreshes);
    EXPECT_GE(recorder_->pullsAfterWaiting(1), 1u);
  }
}

// A pull that begins while a run of pushes waits inside its unit reads the command cursor that run leaves; from
// then on no push raises it, a pushed command is still applied, a refused page holds the stream from the cursor
// the pull sent, and the next pull applies each command once.
TEST_F(UnitOrderTest, APullBegunWhileAPushRunIsHeldSendsTheCursorTheRunLeaves) {
  for (bool pushFirst : {true, false}) {
    SCOPED_TRACE(pushFirst ? "the push run waits first" : "the pull begins first");
    TearDown();
    SetUp();
    int64_t sent = 0;
    const auto pushRun = [&] { receiver_->onNewMessageFromPush(refreshOfB(11)); };
    // What the mixed chain does before it sends its request.
    const auto pull = [&] {
      receiver_->beginCommandPull(0);
      sent = cursors_->cmdVersion(0);
    };
    if (pushFirst) {
      whileHeld(pushRun, pull);
    } else {
      whileHeld(pull, pushRun);
    }
    EXPECT_EQ(cursors_->cmdVersion(0), sent);
    const size_t refreshed = recorder_->refreshes().size();
    EXPECT_EQ(refreshed, 1u);

    // Pushed while the pull is on its way: applied, its cursor left to the pull.
    receiver_->onNewMessageFromPush(refreshOfB(21));
    EXPECT_EQ(recorder_->refreshes().size(), refreshed + 1);
    EXPECT_EQ(cursors_->cmdVersion(0), sent);

    // The pull's page carries that command too, and is refused: it holds the stream from what the pull sent.
    ASSERT_TRUE(refuseA());
    const PageRequest request{.inbox = 0, .sentCmd = sent};
    EXPECT_FALSE(storePulledPage(ctx_.get(), {inAPage(refreshOfB(21)), markReadOfA()}, true, {}, request));
    receiver_->onNewMessageFromPush(refreshOfB(22));
    EXPECT_EQ(recorder_->refreshes().size(), refreshed + 1);
    receiver_->endCommandPull(0, false);
    EXPECT_EQ(cursors_->cmdVersion(0), sent);

    // The next pull, once the refusal ended, brings all three: each applied once.
    ASSERT_TRUE(allowA());
    receiver_->beginCommandPull(0);
    EXPECT_TRUE(storePulledPage(ctx_.get(), {inAPage(refreshOfB(21)), markReadOfA(), inAPage(refreshOfB(22))}, true, {},
                                request));
    cursors_->setCmdVersion(0, 22);
    receiver_->endCommandPull(0, true);
    EXPECT_EQ(recorder_->refreshes().size(), refreshed + 2);
    EXPECT_EQ(op_->getCopyConversation(kConvA)->settingInfo.readIndex, 10000);
    receiver_->onNewMessageFromPush(refreshOfB(23));
    EXPECT_EQ(cursors_->cmdVersion(0), 23);
  }
}

}  // namespace
}  // namespace wevra::test

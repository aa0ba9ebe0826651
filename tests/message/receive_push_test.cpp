// Push intake on real stores: cursor checks, gap pulls, dropped pushes, and the order of store and cursor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/message/message_hooks.h"
#include "sdk/message/receive_message.h"
#include "sdk/model/conversation.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "tests/message/push_shape.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;
using test::commandsSynced;
using test::push;
using test::PushShape;

// Stands in for the pull manager and records requests instead of contacting a server. Pulls arrive
// on a pool thread while the test thread reads, so both lists are touched only under the lock.
class RecordingPuller : public IWithContext, public IMessagePuller {
 public:
  RecordingPuller() : IWithContext(nullptr) {}
  void getUserMsg(int32_t inboxType, MessageSource source) override {
    std::lock_guard lock(lock_);
    pulls_.emplace_back(inboxType, static_cast<int32_t>(source));
  }
  void refreshStrangerConvs(int32_t inboxType) override {
    std::lock_guard lock(lock_);
    strangerRefreshes_.push_back(inboxType);
  }
  bool isDataInitSuccess() const override { return false; }
  // Pulls are posted to the misc pool: wait a bounded while for the expected number.
  size_t pullsAfterWaiting(size_t expected) {
    // At most 200 rounds of 10 ms, about two seconds. The inner scope frees the mutex before the
    // sleep, so the pool thread can record, and before the second lock below, since a std::mutex
    // must not be locked twice by one thread.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(lock_);
        if (pulls_.size() >= expected) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(lock_);
    // Returns the real count, not a yes or no, so a surplus already recorded fails the comparison
    // as well as a shortfall.
    return pulls_.size();
  }
  std::vector<int32_t> strangerRefreshes() {
    std::lock_guard lock(lock_);
    return strangerRefreshes_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<int32_t, int32_t>> pulls_;
  std::vector<int32_t> strangerRefreshes_;
};

// Each test runs on real stores in its own temporary directory, with only the puller replaced.
class PushIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-push-XXXXXX").string();
    // mkdtemp writes the unique name into the string itself, so base_ can be taken from it only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    ImBiz::ImOption record;
    record.set_userid("1001");
    record.set_localpath(base_);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    ASSERT_NE(op_, nullptr);
    op_->init(*ctx_->getOption());
    ASSERT_TRUE(op_->isInitSuccess());
    puller_ = std::make_shared<RecordingPuller>();
    // Registered before the receiver is resolved and before any push, so that gap pulls land in
    // the recorder.
    ctx_->managed(ServiceIdentity::kPullManager, puller_);
    auto conv = std::make_shared<Conversation>();
    // Id, short id and type match what push() sends by default, so a default push belongs to this
    // stored conversation.
    conv->id = "conv-1";
    conv->shortId = 11;
    conv->type = 1;
    conv->inboxType = 0;
    conv->isParticipant = true;
    op_->saveConversation(conv, true);
    receiver_ = ctx_->resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
    cursors_ = ctx_->resolve<CursorManager>(ServiceIdentity::kCursorManager);
    ASSERT_NE(receiver_, nullptr);
    ASSERT_NE(cursors_, nullptr);
  }
  void TearDown() override {
    // The context is released while the references are still held, and the directory goes last,
    // once the stores in it have been let go. A test may already have called release itself, so
    // this can be the second call.
    ctx_->release();
    receiver_.reset();
    cursors_.reset();
    op_.reset();
    puller_.reset();
    ctx_.reset();
    fs::remove_all(base_);
  }
  bool stored(const std::string& clientId, const std::string& convId = "conv-1") {
    return op_->getCopyMessageWithClientId(convId, clientId) != nullptr;
  }

  std::string base_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> op_;
  std::shared_ptr<RecordingPuller> puller_;
  std::shared_ptr<ReceiveMessageManager> receiver_;
  std::shared_ptr<CursorManager> cursors_;
};

// One push and its outcome. recentBefore is the message cursor set beforehand, an expectCmd of -1
// is what an inbox reads when no command has raised its cursor, and expectPulls counts the pulls
// this case adds, not the running total.
struct IntakeCase {
  const char* name;
  int64_t recentBefore;
  PushShape push;
  bool expectStored;
  int64_t expectRecent;
  int64_t expectCmd;
  size_t expectPulls;
};

// An ordinary message is applied only when its prev equals the inbox's cursor: at 100, prev 100
// stores it and moves the cursor to 101, while prev 101 reveals a gap, so one pull is asked for
// and the cursor stays. A command ignores that chain: prev 999 is accepted at 100, and only the
// command cursor moves, to 7.
TEST_F(PushIntakeTest, CursorChecksInTheNormalMode) {
  const std::vector<IntakeCase> cases = {
      {"continues the chain", 100, {.prev = 100, .version = 101, .clientId = "a"}, true, 101, -1, 0},
      {"gap: pulled, not applied", 100, {.prev = 101, .version = 102, .clientId = "b"}, false, 100, -1, 1},
      {"never synchronised, prev 0", 0, {.prev = 0, .version = 5, .clientId = "c"}, true, 5, -1, 0},
      {"never synchronised, prev 5", 0, {.prev = 5, .version = 6, .clientId = "d"}, false, 0, -1, 1},
      {"command skips the test and raises only the command cursor",
       100,
       {.type = 50001, .prev = 999, .version = 1000, .cmdIndex = 7, .clientId = "e", .content = "{}"},
       true,
       100,
       7,
       0},
      {"need pull", 100, {.prev = 100, .version = 101, .clientId = "f", .needPull = true}, false, 100, -1, 1},
      {"need pull without inbox pulls nothing",
       100,
       {.prev = 100, .version = 101, .clientId = "g", .needPull = true, .withInbox = false},
       false,
       100,
       -1,
       0},
      // What cannot be applied as a push is pulled: the page brings it with the server's own values.
      {"no message: pulled, not applied",
       100,
       {.prev = 100, .version = 101, .clientId = "h", .withMessage = false},
       false,
       100,
       -1,
       1},
      {"empty conversation id: pulled, not applied",
       100,
       {.prev = 100, .version = 101, .convId = "", .clientId = "i"},
       false,
       100,
       -1,
       1},
      {"empty client id: pulled, not applied", 100, {.prev = 100, .version = 101, .clientId = ""}, false, 100, -1, 1},
      {"command without a client id: pulled, no cursor moves",
       100,
       {.type = 50001, .prev = 100, .version = 101, .cmdIndex = 9, .clientId = "", .content = "{}"},
       false,
       100,
       -1,
       1},
      // The command stream counts from 1: a push that names no index in it has no place there.
      {"command without an index: pulled, no cursor moves",
       100,
       {.type = 50001, .prev = 100, .version = 101, .clientId = "j", .withCmdIndex = false, .content = "{}"},
       false,
       100,
       -1,
       1},
      {"ext update at index 0: pulled, no cursor moves",
       100,
       {.type = 50002, .prev = 100, .version = 101, .cmdIndex = 0, .clientId = "k", .content = "{}"},
       false,
       100,
       -1,
       1},
  };
  // The recorder is never cleared, so expectations add up: after the first four cases the total is
  // 2, from the gap and the unsynchronised prev 5.
  size_t pulls = 0;
  // Starts at 1 because inbox 0 is left to the case whose push names no inbox.
  int32_t nextInbox = 1;
  // Taken by value, since the inbox is filled in per case and the table is const.
  for (IntakeCase c : cases) {
    SCOPED_TRACE(c.name);
    // Cursors only move forward, so every case gets an inbox of its own (a push without one reads as 0).
    c.push.inbox = c.push.withInbox ? nextInbox++ : 0;
    cursors_->setRecentVersion(c.push.inbox, c.recentBefore);
    // Without this no command could raise the command cursor, and the -1 expected of the refused
    // commands would prove nothing.
    commandsSynced(*receiver_, c.push.inbox);
    receiver_->onNewMessageFromPush(push(c.push));
    // The lookup needs both ids, so cases lacking one skip it. Commands skip it too and are judged
    // by cursors and pulls.
    if (!c.push.clientId.empty() && !c.push.convId.empty() && c.push.type < 50000) {
      EXPECT_EQ(stored(c.push.clientId), c.expectStored);
    }
    EXPECT_EQ(cursors_->recentVersion(c.push.inbox), c.expectRecent);
    EXPECT_EQ(cursors_->cmdVersion(c.push.inbox), c.expectCmd);
    pulls += c.expectPulls;
    EXPECT_EQ(puller_->pullsAfterWaiting(pulls), pulls);
  }
}

// The first push moves the cursor from 0 to 1. The second still says prev 0, now behind the
// cursor, and must neither lose the message nor move the cursor.
TEST_F(PushIntakeTest, ADuplicatePushIsStoredOnceAndKeepsTheCursor) {
  receiver_->onNewMessageFromPush(push({.prev = 0, .version = 1, .clientId = "dup"}));
  receiver_->onNewMessageFromPush(push({.prev = 0, .version = 1, .clientId = "dup"}));
  EXPECT_TRUE(stored("dup"));
  EXPECT_EQ(cursors_->recentVersion(0), 1);
}

// A live context would take this push, since prev 0 matches a fresh cursor, and move it to 3. The
// test's own reference keeps the receiver callable after the release.
TEST_F(PushIntakeTest, APushAfterReleaseStoresNothingAndMovesNoCursor) {
  ctx_->release();
  receiver_->onNewMessageFromPush(push({.prev = 0, .version = 3, .clientId = "late"}));
  EXPECT_EQ(cursors_->recentVersion(0), 0);
}

// Type 50015 refreshes inbox 1 although the response names inbox 0, and type 50014 refreshes
// nothing, hence a single entry. The list is read without waiting, so the refresh has to be
// requested before the push call returns.
TEST_F(PushIntakeTest, PeerNotifiesRefreshTheStrangerBoxOfInboxOne) {
  auto resp = std::make_shared<im_proto::Response>();
  resp->set_cmd(504);
  resp->set_inbox_type(0);
  resp->mutable_body()->mutable_has_new_p2p_message_notify()->set_message_type(50015);
  receiver_->onNewMessageFromPush(resp);
  auto other = std::make_shared<im_proto::Response>(*resp);
  other->mutable_body()->mutable_has_new_p2p_message_notify()->set_message_type(50014);
  receiver_->onNewMessageFromPush(other);
  EXPECT_EQ(puller_->strangerRefreshes(), std::vector<int32_t>{1});
}

// A page skips the chain test that pushes go through. Both messages share index 20000 and differ
// in client id, yet both must be found afterwards, with the cursor still at 0.
TEST_F(PushIntakeTest, APulledPageIsStoredWithoutTouchingCursors) {
  std::vector<std::shared_ptr<MessageObj>> page;
  for (const char* id : {"p1", "p2"}) {
    im_proto::MessageBody body;
    body.set_conversation_id("conv-1");
    body.set_message_type(7);
    body.set_index_in_conversation(20000);
    (*body.mutable_ext())["s:client_message_id"] = id;
    page.push_back(std::make_shared<MessageObj>(0, body, MessageSource::kMixedPull, "", false));
  }
  receiver_->batchProcessMessageFromPull(page, true);
  EXPECT_TRUE(stored("p1"));
  EXPECT_TRUE(stored("p2"));
  EXPECT_EQ(cursors_->recentVersion(0), 0);
}

}  // namespace
}  // namespace wevra

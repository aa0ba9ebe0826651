// Batched updates: what one batch records and the single host event it sends.
#include "sdk/message/batch_update_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/message.h"
#include "tests/support/event_inbox.h"

namespace wevra {
namespace {

// Checks what a BatchUpdateManager records and what reaches the host callback when it is flushed.
// Notifications come back through the callback set on the context, are parsed, and are appended
// under this lock to a list the test thread reads. A test marks changes on a manager, flushes it,
// and collects the result with events(), which relies on a marker posted last. The list outlives
// each fixture, so SetUp empties it before the context exists.
std::mutex gNotifiesLock;
std::vector<ImBiz::ImSDKNotify> gNotifies;

void collect(uint64_t size, void* data) {
  ImBiz::ImSDKNotify notify;
  (void)test::takeNotify(size, data, notify);
  std::lock_guard lock(gNotifiesLock);
  gNotifies.push_back(notify);
}

std::shared_ptr<MessageObj> message(const std::string& convId, const std::string& clientId,
                                    const std::string& content) {
  auto msg = std::make_shared<MessageObj>();
  msg->conversationId = convId;
  // With an empty client id no ext entry is written at all, and the batch files such a message
  // under the key "".
  if (!clientId.empty()) {
    msg->ext["s:client_message_id"] = clientId;
  }
  msg->content = content;
  return msg;
}

class BatchUpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(gNotifiesLock);
      gNotifies.clear();
    }
    ImBiz::ImOption record;
    record.set_userid("u1");
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&collect);
  }
  // One test releases the context itself, so this release can be the second on the same context.
  void TearDown() override { ctx_->release(); }

  // Events of the callback thread; a marker answer posted last tells when everything before it arrived.
  std::vector<ImBiz::ImSDKNotify> events() {
    if (auto bus = ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onCommonCallback(-7, [](ImBiz::ImCallbackResp*) {});
    }
    // At most 500 rounds of 10 ms, about five seconds, before the missing marker is reported as a
    // failure.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(gNotifiesLock);
        // Only the newest entry is examined, because the marker is posted after the events under
        // test. It is left out of the result, and the list is emptied so that a later call returns
        // only newer events.
        if (!gNotifies.empty() && gNotifies.back().has_callbackdata()) {
          std::vector<ImBiz::ImSDKNotify> out(gNotifies.begin(), gNotifies.end() - 1);
          gNotifies.clear();
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no marker";
    return {};
  }

  std::shared_ptr<CoreCtx> ctx_;
};

TEST_F(BatchUpdateManagerTest, RecordsTheLatestCopyPerClientIdAndEveryDeletion) {
  BatchUpdateManager batch(ctx_.get());
  auto first = message("a", "m1", "one");
  auto later = message("a", "m1", "two");
  batch.markMsgBeUpdated(first);
  batch.markMsgBeUpdated(later);
  batch.markMsgBeUpdated(nullptr);
  batch.markMsgBeUpdated(message("a", "", "x"));
  batch.markMsgBeUpdated(message("a", "", "y"));
  batch.markConvBeUpdated("a");
  batch.markConvBeUpdated("b");
  batch.markMsgBeDeleted("d1");
  batch.markMsgBeDeleted("d1");
  batch.markMsgBeDeleted("");

  ASSERT_EQ(batch.updated().size(), 2u);
  const auto& convA = batch.updated().at("a");
  ASSERT_EQ(convA.size(), 2u);
  // Both copies carry m1, so the second replaces the first; comparing pointers shows that the
  // batch holds the object it was given.
  EXPECT_EQ(convA.at("m1"), later);
  // Messages without a client id share one slot, so "y" displaces "x".
  EXPECT_EQ(convA.at("")->content, "y");
  // Marking a conversation alone creates its entry with no messages in it.
  EXPECT_TRUE(batch.updated().at("b").empty());
  // Deletions form a list, not a set: the repeated d1 stays twice, while the empty id is dropped.
  EXPECT_EQ(batch.deleted(), (std::vector<std::string>{"d1", "d1"}));
}

TEST_F(BatchUpdateManagerTest, FlushSendsOneEventOnlyWhenSomethingWasRecorded) {
  BatchUpdateManager empty(ctx_.get());
  empty.batchUpdateToJS();
  EXPECT_TRUE(events().empty());

  BatchUpdateManager batch(ctx_.get());
  batch.batchUpdateConvMsg({message("not-stored", "m1", "x")});
  batch.markMsgBeDeleted("gone");
  batch.batchUpdateToJS();
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_eventdata());
  EXPECT_EQ(got[0].eventdata().type(), ImBiz::onBatchUpdateConvMsg);
  const auto& resp = got[0].eventdata().resp().batchupdateconvmsgresp();
  // The conversation is not stored, so only the deletions travel.
  EXPECT_EQ(resp.convmsgs_size(), 0);
  ASSERT_EQ(resp.deletedmsgs_size(), 1);
  EXPECT_EQ(resp.deletedmsgs(0), "gone");
}

TEST_F(BatchUpdateManagerTest, NothingIsRecordedOrSentAfterRelease) {
  BatchUpdateManager batch(ctx_.get());
  batch.markMsgBeDeleted("gone");
  // Released after a deletion was recorded, so the flush below has something to send and must
  // still stay silent.
  ctx_->release();
  batch.batchUpdateConvMsg({message("a", "m1", "x")});
  EXPECT_TRUE(batch.updated().empty());
  batch.batchUpdateToJS();
  // Leaves a stray event time to arrive before the list is checked to be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(gNotifiesLock);
  EXPECT_TRUE(gNotifies.empty());
}

}  // namespace
}  // namespace wevra

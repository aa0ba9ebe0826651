// Before the store start-up has succeeded, the message operations answer as for a conversation or message
// that is not stored, without touching the unopened stores or asking the server, and a push moves no
// cursor. The directory does hold the conversation and a message from an earlier instance, so an answer
// that found them would show that the unopened stores were read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sdk/message/message.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"
#include "tools/server/im_server.h"

namespace wevra::test {
namespace {

// The same id is registered on the server, saved by the earlier instance and passed to each
// operation, so a not-found answer cannot come from ids that differ.
constexpr const char* kConv = "0:1:1001:2002";
constexpr int32_t kCmdLookup = 211;

// Two instances use one directory in turn. The first saves a conversation and a message and is
// released; the second gets its managers resolved while its stores stay closed, and the tests run
// against that one.
class UnopenedStoreTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    server_.store().addUser(1001, "tok-1001");
    server_.store().addUser(2002, "tok-2002");
    server_.store().addConversation({kConv, 11, 1, 0, {1001, 2002}});
    // The server has to listen before any record is built, because the port it returns becomes
    // part of the API address. A fatal failure in SetUp also keeps the test body from running.
    auto port = server_.start({});
    ASSERT_TRUE(port.ok());
    const std::string api = "http://127.0.0.1:" + std::to_string(*port) + "/api";
    // Applied to both records, so the two instances talk to the same server with the token
    // registered above for user 1001. The address is captured by value.
    auto withServer = [api](ImBiz::ImOption& record) {
      record.set_apiurl(api);
      record.set_usetoken(true);
      record.set_token("tok-1001");
    };
    // An earlier instance leaves the conversation and a message behind.
    startInstance("", withServer);
    auto conv = std::make_shared<Conversation>();
    conv->id = kConv;
    conv->shortId = 11;
    conv->type = 1;
    conv->inboxType = 0;
    conv->isParticipant = true;
    op_->saveConversation(conv, true);
    // This save must succeed: without a stored message, the not-found answers checked later would
    // prove nothing. The lookups below ask for exactly this client id, m-1, and this server id,
    // 900.
    ASSERT_TRUE(op_->saveMessage(serverMessage(kConv, "m-1", 7, 900, 10000), false));
    // The earlier instance is released and the fixture's pointers to it are dropped before another
    // context is built over the same directory.
    ctx_->release();
    receiver_.reset();
    cursors_.reset();
    op_.reset();
    ctx_.reset();

    // The instance under test: same user and directory, its key-value store open, its stores not.
    ImBiz::ImOption record;
    record.set_userid(kUserId);
    record.set_localpath(base_);
    withServer(record);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&collectNotify);
    // Of the managers, the key-value one alone is initialised here; the start-up that would open
    // the message stores is not run.
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    recorder_ = std::make_shared<FlowRecorder>();
    // One recorder fills three manager roles, and it is registered before the managers under test
    // are resolved.
    ctx_->managed(ServiceIdentity::kPullManager, recorder_);
    ctx_->managed(ServiceIdentity::kConversationManager, recorder_);
    ctx_->managed(ServiceIdentity::kGroupMemberManager, recorder_);
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    receiver_ = ctx_->resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
    cursors_ = ctx_->resolve<CursorManager>(ServiceIdentity::kCursorManager);
    ASSERT_NE(op_, nullptr);
    ASSERT_NE(receiver_, nullptr);
    ASSERT_NE(cursors_, nullptr);
    // Guards the precondition of both tests: had start-up succeeded, they would be checking an
    // ordinary open instance.
    ASSERT_FALSE(op_->isInitSuccess());
  }
  // The context is torn down first, while the server it points at still runs.
  void TearDown() override {
    FlowStoreTest::TearDown();
    server_.stop();
  }

  // Answers are awaited by polling: up to 1000 rounds with 10 ms pauses, so roughly ten seconds
  // before giving up with an empty optional. Each round rescans the notifications from the start,
  // so the order in which answers arrive does not matter.
  static std::optional<ImBiz::ImCallbackResp> answerTo(int64_t reqId) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& notify : allNotifies()) {
        if (notify.has_callbackdata() && notify.callbackdata().reqid() == reqId) {
          return notify.callbackdata().resp();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  tools::ImServer server_;
};

// Each call carries its own request id, 1 to 8, which is how its answer is picked out afterwards.
TEST_F(UnopenedStoreTest, OperationsAnswerAsForWhatIsNotStored) {
  ctx_->sendCustomMessage(1, kConv, "{\"text\":\"x\"}", 7, {}, nullptr, false, "", {}, {});
  ctx_->createLocalCustomMessage(2, kConv, "{\"text\":\"x\"}", 7, {}, nullptr, {}, {});
  ctx_->deleteMessage(3, kConv, "m-1");
  ctx_->modifyMessageProperty(4, kConv, "m-1", {PropertyContent{0, "like", "1", "idem-1"}});
  ctx_->modifyMessageLocalExt(
      5, kConv, "m-1",
      std::make_shared<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"pinned", "yes"}}));
  ctx_->getMessageWithClientId(6, kConv, "m-1");
  ctx_->getMessageWithServerId(7, kConv, 900);
  ctx_->recallMessage(8, kConv, "m-1");

  for (int64_t reqId : {1, 2}) {
    SCOPED_TRACE(reqId);
    const auto answer = answerTo(reqId);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->sendmessageresp().errorcode(), -1001);
    EXPECT_FALSE(answer->sendmessageresp().has_message());
  }
  // The error texts are compared whole, including their spacing: deletion writes "id: " where the
  // two property operations write "id : ".
  const auto deleted = answerTo(3);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->deletemessageresp().error(),
            std::string("MessageManager::deleteMessageWithClientId, conv not found, id: ") + kConv);
  const auto property = answerTo(4);
  ASSERT_TRUE(property.has_value());
  EXPECT_EQ(property->modifymessagepropertyresp().error(),
            std::string("MessageManager::modifyMessageProperty, conv not found, id : ") + kConv);
  const auto localExt = answerTo(5);
  ASSERT_TRUE(localExt.has_value());
  EXPECT_EQ(localExt->modifymessagepropertyresp().error(),
            std::string("MessageManager::modifyMessageLocalExt, conv not found, id : ") + kConv);
  // Both lookups do answer with a message, but a blank one. Reading the old store would have given
  // m-1 and 900 instead of an empty client id and 0.
  for (int64_t reqId : {6, 7}) {
    SCOPED_TRACE(reqId);
    const auto answer = answerTo(reqId);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_messageresp());
    ASSERT_TRUE(answer->messageresp().has_message());
    EXPECT_EQ(answer->messageresp().message().clientid(), "");
    EXPECT_EQ(answer->messageresp().message().serverid(), 0);
  }
  // Checked after answers 1 to 7 have arrived, so a lookup sent on the way to any of them would
  // already be counted.
  EXPECT_EQ(server_.requestCount(kCmdLookup), 0);
  // A recall of what is not stored is never answered: by now every other answer has come.
  for (const auto& notify : allNotifies()) {
    EXPECT_FALSE(notify.has_callbackdata() && notify.callbackdata().reqid() == 8);
  }
}

TEST_F(UnopenedStoreTest, APushMovesNoCursor) {
  PushShape shape;
  shape.version = 5;
  shape.cmdIndex = 3;
  shape.convId = kConv;
  shape.clientId = "early-1";
  shape.content = "{\"text\":\"early\"}";
  // The cursors are compared with their values from before the pushes, so the test does not depend
  // on what an unopened instance starts with.
  const int64_t recent = cursors_->recentVersion(0);
  const int64_t command = cursors_->cmdVersion(0);
  receiver_->onNewMessageFromPush(push(shape));
  // The second push reuses the shape, with version 5 and command index 3 unchanged, but carries a
  // command as its content. Both an ordinary and a command push are thereby tried against both
  // cursors.
  shape.type = 50001;
  shape.content = "{\"command_type\":2}";
  receiver_->onNewMessageFromPush(push(shape));
  EXPECT_EQ(cursors_->recentVersion(0), recent);
  EXPECT_EQ(cursors_->cmdVersion(0), command);
}

}  // namespace
}  // namespace wevra::test

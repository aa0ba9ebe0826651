// Answers of message operations against the local IM server in this process: a property change settles on
// the stored message as it is when the answer comes (a change made meanwhile survives), a refused one puts
// back what the keys held; a send's answer is handled on the instance's send-message pool, never on the
// process-wide network thread; the diagnostic download runs on the misc pool, not on the host's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/threadpool_manager.h"
#include "sdk/message/send_message.h"
#include "tests/message/server_flow_fixture.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

constexpr int32_t kCmdSend = 100;
constexpr int32_t kCmdSetProperty = 705;
constexpr int32_t kCmdRecall = 702;

class OperationAnswersTest : public ServerFlowTest {
 protected:
  // A message of user 1001 that the server and the instance both hold; its client id.
  std::string sharedMessage(const std::string& clientId) {
    const nlohmann::json message = {{"conversation_id", kServerConv},
                                    {"sender", 1001},
                                    {"content", "{\"text\":\"react\"}"},
                                    {"client_message_id", clientId},
                                    {"push", false}};
    const tools::ControlResult result = server_.control("POST", "/__control/message", message.dump());
    EXPECT_EQ(result.status, 200) << result.body;
    const nlohmann::json stored = nlohmann::json::parse(result.body, nullptr, false);
    const nlohmann::json& id =
        stored.contains("message") ? stored["message"]["server_message_id"] : stored["server_message_id"];
    const int64_t serverId = id.is_string() ? std::stoll(id.get<std::string>()) : id.get<int64_t>();
    auto local = serverMessage(kServerConv, clientId, 7, serverId, 10000);
    op_->saveMessage(local, false);
    return clientId;
  }
};

TEST_F(OperationAnswersTest, APropertyAnswerKeepsAChangeMadeWhileItWasUnderway) {
  struct Case {
    const char* name;
    bool refused;
  };
  for (const Case& c : {Case{"accepted", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    const std::string clientId = sharedMessage(std::string("react-") + c.name);
    server_.control("POST", "/__control/overrides/clear", "{}");
    if (c.refused) overrideCommand(kCmdSetProperty, {{"status_code", 5}, {"times", 1}});
    // While the server holds the request, another operation changes the same message.
    server_.setRequestHook([&](const tools::ObservedRequest& seen) {
      if (seen.cmd == kCmdSetProperty) {
        op_->modifyMessageLocalExt(kServerConv, clientId,
                                   std::make_shared<std::map<std::string, std::string>>(
                                       std::map<std::string, std::string>{{"pinned", "yes"}}));
      }
      return tools::HookAction::kAnswer;
    });
    const auto result =
        messages_->modifyMessageProperty(kServerConv, clientId, {PropertyContent{0, "like", "1", "idem-1"}});
    server_.setRequestHook(nullptr);
    EXPECT_EQ(static_cast<bool>(result), !c.refused);

    auto after = op_->getCopyMessageWithClientId(kServerConv, clientId);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->localExt["pinned"], "yes");
    if (c.refused) {
      EXPECT_EQ(after->property.count("like"), 0u);
    } else {
      ASSERT_EQ(after->property.count("like"), 1u);
      ASSERT_EQ(after->property["like"].size(), 1u);
      EXPECT_EQ(after->property["like"][0].status, 1);
    }
  }
}

// With the send-message pool held up, the server's answer waits for it: the answer is the pool's work.
TEST_F(OperationAnswersTest, ASendAnswerWaitsForTheSendMessagePool) {
  auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  auto sender = ctx_->resolve<SendMessageManager>(ServiceIdentity::kSendMessageManager);
  ASSERT_NE(pools, nullptr);
  ASSERT_NE(sender, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pools->postInSendMsgPool([released] { released.wait(); });

  // No long connection here: the send goes over HTTP, whose completion the network thread delivers.
  sender->sendCustomMessage(31, kServerConv, "{\"text\":\"held\"}", 7, {}, nullptr, false, "", {}, {});
  (void)test::eventually([&] { return server_.requestCount(kCmdSend) != 0; });
  ASSERT_EQ(server_.requestCount(kCmdSend), 1);
  // The answer is back on this side well within this window; it must still be waiting for the pool.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool answerBeforeRelease = false;
  for (const auto& n : allNotifies()) {
    answerBeforeRelease |= n.has_callbackdata() && n.callbackdata().reqid() == 31;
  }
  EXPECT_FALSE(answerBeforeRelease);
  release.set_value();
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& n : allNotifies()) {
      if (n.has_callbackdata() && n.callbackdata().reqid() == 31 &&
          n.callbackdata().resp().sendmessageresp().errorcode() == 0) {
        return true;
      }
    }
    return false;
  }));
}

// With every misc-pool thread held up, the download call returns at once and has asked nothing yet.
TEST_F(OperationAnswersTest, TheDiagnosticDownloadRunsOnTheMiscPool) {
  op_->saveMessage(serverMessage(kServerConv, "local-last", 7, 900, 50000), false);
  auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  ASSERT_NE(pools, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holding = std::make_shared<std::atomic<uint32_t>>(0);
  for (uint32_t i = 0; i < ThreadPoolManager::kMiscPoolThreads; ++i) {
    pools->postInMiscPool([released, holding] {
      holding->fetch_add(1);
      released.wait();
    });
  }
  (void)test::eventually([&] { return holding->load() >= ThreadPoolManager::kMiscPoolThreads; });
  ASSERT_EQ(holding->load(), ThreadPoolManager::kMiscPoolThreads);

  ctx_->getAllMsgsForMock();
  EXPECT_EQ(requestsOf(kCmdHistory), 0u);
  release.set_value();
  (void)test::eventually([&] { return requestsOf(kCmdHistory) != 0; });
  EXPECT_GE(requestsOf(kCmdHistory), 1u);
}

// A send or recall whose answer leaves the server only after the instance was released and dropped: the
// answer reaches nobody and touches nothing of the instance (the callbacks hold it weakly).
class AnswerAfterReleaseTest : public OperationAnswersTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AnswerAfterReleaseTest, ReachesNobody) {
  const int32_t cmd = GetParam();
  const std::string clientId = cmd == kCmdRecall ? sharedMessage("to-recall") : std::string();
  struct Hold {
    std::promise<void> arrived;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> seen{false};
    std::atomic<bool> opening{false};
    void openOnce() {
      if (!opening.exchange(true)) open.set_value();
    }
  };
  auto hold = std::make_shared<Hold>();
  std::future<void> arrived = hold->arrived.get_future();
  // The server's io thread waits in the hook; it is let go on every way out of the test.
  struct Opener {
    std::shared_ptr<Hold> hold;
    ~Opener() { hold->openOnce(); }
  } opener{hold};
  server_.setRequestHook([hold, cmd](const tools::ObservedRequest& request) {
    if (request.cmd == cmd && !hold->seen.exchange(true)) {
      hold->arrived.set_value();
      hold->opened.wait();
    }
    return tools::HookAction::kAnswer;
  });
  if (cmd == kCmdSend) {
    ctx_->sendCustomMessage(51, kServerConv, "{\"text\":\"late\"}", 7, {}, nullptr, false, "", {}, {});
  } else {
    ctx_->recallMessage(51, kServerConv, clientId);
  }
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  ctx_->release();
  messages_.reset();
  receiver_.reset();
  cursors_.reset();
  op_.reset();
  recorder_.reset();
  ctx_.reset();
  hold->openOnce();
  // The answer is back on this side well within this window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto& n : allNotifies()) {
    EXPECT_FALSE(n.has_callbackdata() && n.callbackdata().reqid() == 51);
  }
  server_.setRequestHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(SendAndRecall, AnswerAfterReleaseTest, ::testing::Values(kCmdSend, kCmdRecall));

}  // namespace
}  // namespace wevra::test

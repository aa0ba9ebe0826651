// A send whose long connection is lost with its request in flight, against the local IM server over real
// sockets: the waiting attempt fails as the connection goes, the attempts after it fail at once while it is
// down, and the one over HTTP carries the send; nothing waits out the attempt's time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/request_records.h"
#include "sdk/net/api_manager.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/net/ws_push_sink.h"
#include "tests/net/answer_log.h"
#include "tests/platform/net_test_server.h"
#include "tools/server/im_server.h"

namespace wevra {
namespace {

using tools::HookAction;
using tools::ObservedRequest;

constexpr int32_t kImService = 5;
constexpr int32_t kImMethod = 6;
constexpr int64_t kAlice = 1;
constexpr char kConv[] = "0:1:1:2";
constexpr int32_t kStateConnected = 2;
// Far beyond the test's own wait: an attempt that waited for it would fail the test instead.
constexpr uint64_t kAttemptTimeLimitMs = 3'600'000;

// Takes the pushes and the connection states in place of the services above the transport.
class States : public IWithContext, public WsPushSink, public WsConnectStateSink {
 public:
  States() : IWithContext(nullptr) {}
  void onNewMessageFromPush(std::shared_ptr<im_proto::Response> /*response*/) override {}
  void onWsConnectStatusChange(int32_t state) override {
    {
      std::lock_guard lock(mu_);
      states_.push_back(state);
    }
    cv_.notify_all();
  }
  bool waitState(int32_t state) {
    std::unique_lock lock(mu_);
    return test::WaitFor(lock, cv_, [&] { return std::count(states_.begin(), states_.end(), state) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int32_t> states_;
};

TEST(WsDropSendTest, ALongConnectionLostWithTheSendInFlightGoesOnToHttpAtOnce) {
  tools::ImServer server;
  server.store().addUser(kAlice, "tok-alice");
  server.store().addUser(2, "tok-bob");
  server.store().addConversation({kConv, 11, 1, 0, {kAlice, 2}});
  // The first send over the long connection is taken in and its connection cut before any answer.
  std::atomic<bool> cut{false};
  server.setRequestHook([&cut](const ObservedRequest& seen) {
    if (seen.over_ws && seen.cmd == im_proto::SEND_MESSAGE && !cut.exchange(true)) return HookAction::kDropConnection;
    return HookAction::kAnswer;
  });
  tools::ImServerOptions options;
  options.im_service_id = kImService;
  options.im_method_id = kImMethod;
  auto port = server.start(options);
  ASSERT_TRUE(port.ok());
  const std::string host = "127.0.0.1:" + std::to_string(*port);

  ImBiz::ImOption record;
  record.set_userid("1");
  record.set_apiurl("http://" + host + "/api");
  record.set_quorlaneurl("ws://" + host + "/ws");
  record.set_usetoken(true);
  record.set_token("tok-alice");
  record.set_imserviceid(kImService);
  record.set_immethodid(kImMethod);
  auto ctx = std::make_shared<CoreCtx>(ImOption(record));
  auto states = std::make_shared<States>();
  ctx->managed(ServiceIdentity::kReceiveMessageManager, states);
  ctx->managed(ServiceIdentity::kGroupMemberManager, states);
  auto api = ctx->resolve<ApiManager>(ServiceIdentity::kApiManager);
  ASSERT_NE(api, nullptr);
  api->init();
  ASSERT_TRUE(states->waitState(kStateConnected));
  ASSERT_TRUE(server.waitForConnectionCount(kAlice, 1,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(test::kWaitLimit)));
  api->getWsClient()->setRequestTimeoutMs(kAttemptTimeLimitMs);

  SendMessageRequest request;
  request.conversationId = kConv;
  request.conversationType = 1;
  request.shortId = 11;
  request.content = "{\"text\":\"through the cut\"}";
  request.messageType = 7;
  request.clientMessageId = "c-cut";
  test::AnswerLog answers;
  api->rawSendMessage(0, request, answers.callback());
  ASSERT_TRUE(answers.waitCount(1));
  const auto answer = answers.first();
  ASSERT_NE(answer.response, nullptr) << answer.error;
  EXPECT_EQ(answer.response->status_code(), 0);
  EXPECT_GT(answer.response->body().send_message_body().server_message_id(), 0);

  // The cut attempt, then HTTP: the two attempts between found the connection down and sent nothing.
  std::vector<std::string> transports;
  for (const ObservedRequest& seen : server.observed()) {
    if (seen.cmd == im_proto::SEND_MESSAGE) transports.push_back(seen.transport);
  }
  EXPECT_EQ(transports, (std::vector<std::string>{"ws", "http"}));
  EXPECT_EQ(server.store().messages(kConv).size(), 1u);

  ctx->release();
  server.stop();
}

}  // namespace
}  // namespace wevra

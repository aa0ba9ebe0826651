// The API client transport end to end against the local IM server over real sockets: sends over the long
// connection and over HTTP, the fallback when the long connection stays silent, compressed and broken pushes,
// reconnects, release with requests in flight, and TLS.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame.pb.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/net/answer_cost.h"
#include "sdk/net/api_manager.h"
#include "sdk/net/fenwa_net_executor.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/net/ws_push_sink.h"
#include "tests/net/answer_log.h"
#include "tests/platform/net_test_server.h"
#include "tests/support/eventually.h"
#include "tools/server/im_server.h"

namespace wevra {
namespace {

using test::AnswerLog;
using tools::HookAction;
using tools::ImServer;
using tools::ImServerOptions;
using tools::ObservedRequest;

constexpr int32_t kImService = 5;
constexpr int32_t kImMethod = 6;
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;
constexpr char kAliceToken[] = "tok-alice";
constexpr char kBobToken[] = "tok-bob";
constexpr char kConv[] = "0:1:1:2";
constexpr int64_t kConvShortId = 11;
constexpr int32_t kTextMessage = 7;
// The network layer's connection states as the long connection passes them on.
constexpr int32_t kStateConnected = 2;
constexpr int32_t kStateDisconnected = 3;
constexpr auto kServerWait = std::chrono::duration_cast<std::chrono::milliseconds>(test::kWaitLimit);

// Stands in for the services above the transport: takes the pushes (with the thread they arrived on) and
// the connection states.
class Observer : public IWithContext, public WsPushSink, public WsConnectStateSink {
 public:
  struct Push {
    std::shared_ptr<im_proto::Response> response;
    std::thread::id thread;
  };

  Observer() : IWithContext(nullptr) {}

  void onNewMessageFromPush(std::shared_ptr<im_proto::Response> response) override {
    {
      std::lock_guard lock(mu_);
      pushes_.push_back({std::move(response), std::this_thread::get_id()});
    }
    cv_.notify_all();
  }
  void onWsConnectStatusChange(int32_t state) override {
    {
      std::lock_guard lock(mu_);
      states_.push_back(state);
    }
    cv_.notify_all();
  }

  bool waitPushes(size_t count) {
    std::unique_lock lock(mu_);
    return test::WaitFor(lock, cv_, [&] { return pushes_.size() >= count; });
  }
  std::vector<Push> pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  // Waits for the n-th (1-based) report of the state.
  bool waitState(int32_t state, int occurrence = 1) {
    std::unique_lock lock(mu_);
    return test::WaitFor(lock, cv_, [&] { return std::count(states_.begin(), states_.end(), state) >= occurrence; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Push> pushes_;
  std::vector<int32_t> states_;
};

// One instance of the library as one user runs it.
struct Client {
  std::shared_ptr<CoreCtx> ctx;
  std::shared_ptr<ApiManager> api;
  std::shared_ptr<Observer> observer;

  // Ends the instance as the host's release does.
  void release() const { ctx->release(); }

  std::thread::id receivePoolThread() const {
    auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    auto seen = std::make_shared<std::promise<std::thread::id>>();
    auto future = seen->get_future();
    pools->postInReceiveMsgPool([seen] { seen->set_value(std::this_thread::get_id()); });
    return future.wait_for(test::kWaitLimit) == std::future_status::ready ? future.get() : std::thread::id();
  }
};

// The local server with two users who share one conversation, and the library instances that talk to it.
class Harness {
 public:
  explicit Harness(ImServerOptions options = {}) {
    options.im_service_id = kImService;
    options.im_method_id = kImMethod;
    tls_ = !options.tls_cert_pem.empty();
    server_.store().addUser(kAlice, kAliceToken);
    server_.store().addUser(kBob, kBobToken);
    server_.store().addConversation({kConv, kConvShortId, 1, 0, {kAlice, kBob}});
    auto port = server_.start(options);
    if (port.ok()) {
      port_ = *port;
    }
  }
  ~Harness() {
    for (const Client& client : clients_) {
      client.release();
    }
    clients_.clear();
    server_.stop();
  }

  bool started() const { return port_ != 0; }
  ImServer& server() { return server_; }

  Client client(const std::string& token) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    ImBiz::ImOption record;
    record.set_userid(token);
    record.set_apiurl((tls_ ? "https://" : "http://") + host + "/api");
    record.set_quorlaneurl((tls_ ? "wss://" : "ws://") + host + "/ws");
    record.set_usetoken(true);
    record.set_token(token);
    record.set_deviceid("4242");
    record.set_appid(1128);
    record.set_imserviceid(kImService);
    record.set_immethodid(kImMethod);
    Client client;
    client.ctx = std::make_shared<CoreCtx>(ImOption(record));
    client.observer = std::make_shared<Observer>();
    client.ctx->managed(ServiceIdentity::kReceiveMessageManager, client.observer);
    client.ctx->managed(ServiceIdentity::kGroupMemberManager, client.observer);
    client.api = client.ctx->resolve<ApiManager>(ServiceIdentity::kApiManager);
    clients_.push_back(client);
    return client;
  }

  // Opens the client's long connection and waits until both ends hold it.
  ::testing::AssertionResult connect(const Client& client, int64_t user) {
    client.api->init();
    if (!client.observer->waitState(kStateConnected)) {
      return ::testing::AssertionFailure() << "the long connection never came up";
    }
    if (!server_.waitForConnectionCount(user, 1, kServerWait)) {
      return ::testing::AssertionFailure() << "the server never registered the connection";
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<ObservedRequest> observed(int32_t cmd) const {
    std::vector<ObservedRequest> found;
    for (const ObservedRequest& seen : server_.observed()) {
      if (seen.cmd == cmd) {
        found.push_back(seen);
      }
    }
    return found;
  }

 private:
  ImServer server_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::vector<Client> clients_;
};

SendMessageRequest textTo(const std::string& content, const std::string& clientId) {
  SendMessageRequest request;
  request.conversationId = kConv;
  request.conversationType = 1;
  request.shortId = kConvShortId;
  request.content = content;
  request.messageType = kTextMessage;
  request.clientMessageId = clientId;
  return request;
}

std::shared_ptr<im_proto::Request> pullRequest() {
  auto req = std::make_shared<im_proto::Request>();
  req->set_cmd(im_proto::GET_MESSAGES_BY_USER);
  req->set_inbox_type(0);
  req->mutable_body()->mutable_messages_per_user_body()->set_cursor(0);
  req->mutable_body()->mutable_messages_per_user_body()->set_limit(10);
  return req;
}

bool sameMessage(const im_proto::MessageBody& a, const im_proto::MessageBody& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// What the sender's answer and the peer's push must show for one accepted send.
void expectDeliveredOnce(Harness& harness, AnswerLog& answers, const Client& peer, const std::string& content) {
  ASSERT_TRUE(answers.waitCount(1));
  auto got = answers.answers();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NE(got[0].response, nullptr) << got[0].error;
  EXPECT_EQ(got[0].error, "");
  EXPECT_EQ(got[0].response->status_code(), 0);
  const auto& answer = got[0].response->body().send_message_body();
  EXPECT_EQ(answer.client_message_id(), "c-1");

  const auto stored = harness.server().store().messages(kConv);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].server_message_id(), answer.server_message_id());
  EXPECT_EQ(stored[0].sender(), kAlice);
  EXPECT_EQ(stored[0].content(), content);

  ASSERT_TRUE(peer.observer->waitPushes(1));
  const auto pushes = peer.observer->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  const im_proto::Response& push = *pushes[0].response;
  EXPECT_EQ(push.sequence_id(), 0);
  EXPECT_EQ(push.cmd(), im_proto::NEW_MSG_NOTIFY);
  ASSERT_TRUE(push.body().has_has_new_message_notify());
  EXPECT_TRUE(sameMessage(push.body().has_new_message_notify().message(), stored[0]));
  EXPECT_EQ(push.body().has_new_message_notify().badge_count(), 1);
  EXPECT_EQ(pushes[0].thread, peer.receivePoolThread());
}

TEST(ApiManagerServerTest, SendIsAnsweredOnceStoredOnceAndPushedToThePeer) {
  struct Case {
    const char* name;
    bool longConnectionUp;
    // Transport and sequence id of every send the server saw, in order.
    std::vector<std::pair<bool, int64_t>> seen;
  };
  const Case cases[] = {
      {"long connection up: one frame", true, {{true, 10001}}},
      // The three long-connection attempts fail at once, each using up a number.
      {"long connection down: one POST at once", false, {{false, 10004}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    ASSERT_TRUE(harness.started());
    Client alice = harness.client(kAliceToken);
    Client bob = harness.client(kBobToken);
    ASSERT_TRUE(harness.connect(bob, kBob));
    if (c.longConnectionUp) {
      ASSERT_TRUE(harness.connect(alice, kAlice));
    }

    AnswerLog answers;
    alice.api->rawSendMessage(0, textTo("hello", "c-1"), answers.callback());
    expectDeliveredOnce(harness, answers, bob, "hello");

    std::vector<std::pair<bool, int64_t>> seen;
    for (const ObservedRequest& request : harness.observed(im_proto::SEND_MESSAGE)) {
      seen.emplace_back(request.over_ws, request.sequence_id);
      EXPECT_EQ(request.user_id, kAlice);
      if (!request.over_ws) {
        EXPECT_EQ(request.target, "/api/v1/message/send");
      }
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(answers.count(), 1u);
  }
}

// The blocking result form against real answers: the response with its body on status 0, otherwise the
// server's status above 3000 with its text; 200 is a status like any other there.
TEST(ApiManagerServerTest, BlockingFormAnswersTheBodyOrTheServerStatusAbove3000) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  im_proto::MessageBody seed;
  seed.set_conversation_id(kConv);
  seed.set_sender(kBob);
  seed.set_message_type(kTextMessage);
  seed.set_content("stored");
  auto stored = harness.server().store().addMessage(seed, {}, nullptr);
  ASSERT_TRUE(stored.ok()) << stored.desc();
  const int64_t serverId = stored->server_message_id();

  auto found = alice.api->rawGetMessagesByServerId(0, kConv, 1, kConvShortId, serverId);
  ASSERT_TRUE(found.ok()) << found.desc();
  EXPECT_EQ(found->status_code(), 0);
  EXPECT_EQ(found->body().get_message_by_id_body().msg_info().body().content(), "stored");

  struct Case {
    int32_t status;
    int expectedCode;
  };
  const Case cases[] = {
      {7, 3007},
      {200, 3200},
      {-5, 2995},
      // Near the top of the range the code stays at the top rather than wrapping negative.
      {std::numeric_limits<int32_t>::max() - 10, std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string override =
        R"({"cmd":211,"times":1,"status_code":)" + std::to_string(c.status) + R"(,"error_desc":"refused here"})";
    ASSERT_EQ(harness.server().control("POST", "/__control/override", override).status, 200);
    auto refused = alice.api->rawGetMessagesByServerId(0, kConv, 1, kConvShortId, serverId);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), c.expectedCode);
    EXPECT_EQ(refused.desc(), "refused here");
  }
}

// A request that cannot be given its time limit (the timer loop is gone) is answered at once and leaves
// nothing waiting, so neither the caller nor the waiting map holds on to it.
TEST(ApiManagerServerTest, LongConnectionRequestWithoutATimerIsAnsweredAndForgotten) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  harness.server().setRequestHook([](const ObservedRequest&) { return HookAction::kSilent; });
  Client alice = harness.client(kAliceToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  auto ws = alice.api->getWsClient();
  ASSERT_NE(ws, nullptr);
  alice.ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager)->release();

  AnswerLog answers;
  auto req = pullRequest();
  req->set_sequence_id(777);
  ws->sendRequestAsync(req, answers.callback());
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.answers()[0].response, nullptr);
  EXPECT_EQ(answers.answers()[0].error, WsClient::kErrTimeout);
  EXPECT_EQ(ws->detachReqCB(777), nullptr);
}

// Each silent attempt ends by its own time-out before the next starts; only then does the one POST go out.
TEST(ApiManagerServerTest, SilentLongConnectionMeansThreeFramesThenOnePost) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  harness.server().setRequestHook(
      [](const ObservedRequest& request) { return request.over_ws ? HookAction::kSilent : HookAction::kAnswer; });
  Client alice = harness.client(kAliceToken);
  Client bob = harness.client(kBobToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  ASSERT_TRUE(harness.connect(bob, kBob));

  AnswerLog answers;
  alice.api->rawSendMessage(0, textTo("patience", "c-1"), answers.callback());
  expectDeliveredOnce(harness, answers, bob, "patience");

  std::vector<std::pair<bool, int64_t>> seen;
  for (const ObservedRequest& request : harness.observed(im_proto::SEND_MESSAGE)) {
    seen.emplace_back(request.over_ws, request.sequence_id);
  }
  const std::vector<std::pair<bool, int64_t>> expected = {{true, 10001}, {true, 10002}, {true, 10003}, {false, 10004}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(answers.count(), 1u);
}

im_proto::Frame imFrame(std::string encoding, std::string payload) {
  im_proto::Frame frame;
  frame.set_seqid(0);
  frame.set_logid(1);
  frame.set_service(kImService);
  frame.set_method(kImMethod);
  frame.set_payload_encoding(std::move(encoding));
  frame.set_payload_type("pb");
  frame.set_payload(std::move(payload));
  return frame;
}

std::string lz4(const std::string& raw) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  int size = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

// A compressed push arrives whole; one that does not inflate is dropped, never handed on as an empty push.
TEST(ApiManagerServerTest, CompressedPushesAreInflatedAndBrokenOnesDropped) {
  ImServerOptions options;
  options.lz4_pushes = true;
  Harness harness(options);
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  Client bob = harness.client(kBobToken);
  ASSERT_TRUE(harness.connect(bob, kBob));

  im_proto::Response oversized;
  oversized.set_cmd(im_proto::NEW_MSG_NOTIFY);
  oversized.set_error_desc(std::string(60 * 1024, 'o'));
  const struct {
    const char* name;
    std::string payload;
  } broken[] = {
      {"no lz4 block", "\xf0 not lz4"},
      {"inflates beyond the limit", lz4(oversized.SerializePartialAsString())},
      {"empty", ""},
  };
  for (const auto& frame : broken) {
    harness.server().sendRawFrame(kBob, imFrame("__lz4", frame.payload).SerializePartialAsString());
  }

  // Frames of one connection are routed in order: when the real push is in, the broken ones were handled.
  const std::string content(20000, 'x');
  AnswerLog answers;
  alice.api->rawSendMessage(0, textTo(content, "c-1"), answers.callback());
  expectDeliveredOnce(harness, answers, bob, content);
}

TEST(ApiManagerServerTest, DroppedLongConnectionComesBackAndCarriesTheNextRequest) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));

  harness.server().dropConnections(kAlice);
  ASSERT_TRUE(alice.observer->waitState(kStateDisconnected));
  ASSERT_TRUE(alice.observer->waitState(kStateConnected, 2));
  ASSERT_TRUE(harness.server().waitForConnectionCount(kAlice, 1, kServerWait));
  EXPECT_TRUE(alice.api->getWsClient()->isWsConnected());

  AnswerLog answers;
  auto req = pullRequest();
  alice.api->doWsRequest(req, answers.callback());
  ASSERT_TRUE(answers.waitCount(1));
  const auto got = answers.answers();
  ASSERT_NE(got[0].response, nullptr) << got[0].error;
  EXPECT_EQ(got[0].response->status_code(), 0);
  EXPECT_EQ(got[0].response->sequence_id(), req->sequence_id());
  const auto seen = harness.observed(im_proto::GET_MESSAGES_BY_USER);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].over_ws);
  EXPECT_EQ(seen[0].sequence_id, req->sequence_id());
}

// Counts the answers of requests that must never be answered; shared with the callbacks, so a late call
// finds it alive and is counted rather than touching freed memory.
struct LateCalls {
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
  std::atomic<int> afterRelease{0};

  static ApiCallback callback(const std::shared_ptr<LateCalls>& self) {
    return [self](std::shared_ptr<im_proto::Response>, const std::string&) {
      self->calls++;
      if (self->released) {
        self->afterRelease++;
      }
    };
  }
};

// Waits until everything the network library queued on the process-wide executor so far has run.
bool drainNetExecutor() {
  struct Marker : halvane::Runnable {
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
    void Run() override { done->set_value(); }
  };
  auto marker = std::make_unique<Marker>();
  auto future = marker->done->get_future();
  NetExecutorFactory::CreateNetExecutor()->Execute(std::move(marker));
  return future.wait_for(test::kWaitLimit) == std::future_status::ready;
}

TEST(ApiManagerServerTest, ReleaseWithRequestsInFlightAnswersNoneOfThem) {
  auto late = std::make_shared<LateCalls>();
  {
    Harness harness;
    ASSERT_TRUE(harness.started());
    struct Arrivals {
      std::mutex mu;
      std::condition_variable cv;
      int http = 0;
      int ws = 0;
    };
    auto arrivals = std::make_shared<Arrivals>();
    harness.server().setRequestHook([arrivals](const ObservedRequest& request) {
      {
        std::lock_guard lock(arrivals->mu);
        (request.over_ws ? arrivals->ws : arrivals->http)++;
      }
      arrivals->cv.notify_all();
      return HookAction::kSilent;
    });
    Client alice = harness.client(kAliceToken);
    ASSERT_TRUE(harness.connect(alice, kAlice));

    constexpr int kHttp = 3;
    constexpr int kWs = 3;
    for (int i = 0; i < kHttp; ++i) {
      alice.api->doHttpRequest(pullRequest(), LateCalls::callback(late));
    }
    alice.api->doWsRequest(pullRequest(), LateCalls::callback(late));
    alice.api->doWsRequest(pullRequest(), LateCalls::callback(late));
    alice.api->rawSendMessage(0, textTo("never answered", "c-1"), LateCalls::callback(late));
    {
      std::unique_lock lock(arrivals->mu);
      ASSERT_TRUE(test::WaitFor(lock, arrivals->cv, [&] { return arrivals->http == kHttp && arrivals->ws == kWs; }));
    }

    alice.release();
    late->released = true;
    // Every exchange still open now ends at the socket while the instance lives on. A fresh instance's
    // request to the closed port ends the same way; by the time it is answered, a pending exchange that
    // release had left behind would have been answered too.
    harness.server().stop();
    Client probe = harness.client(kBobToken);
    AnswerLog probed;
    probe.api->doHttpRequest(pullRequest(), probed.callback());
    ASSERT_TRUE(probed.waitCount(1));
    EXPECT_EQ(probed.first().response, nullptr);
    // Dropping the instances ends what is left; whatever that completes is queued on the network executor.
  }
  ASSERT_TRUE(drainNetExecutor());
  EXPECT_EQ(late->afterRelease.load(), 0);
  // Pending requests are dropped uncalled at release, not failed.
  EXPECT_EQ(late->calls.load(), 0);
}

// A pool task still running when release begins may still ask for something: the long connection is up and
// the HTTP client not yet released, but nothing goes out any more, nor is anything tried again; the task
// hears the failure at once.
TEST(ApiManagerServerTest, ARequestMadeDuringReleaseIsNeitherSentNorRetried) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  auto pools = alice.ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  ASSERT_NE(pools, nullptr);

  AnswerLog answers;
  std::promise<void> running;
  std::promise<size_t> heardInTask;
  auto heard = heardInTask.get_future();
  pools->postInMiscPool([&] {
    running.set_value();
    // Release joins the pools only after it has marked the context released.
    (void)test::eventually([&] { return alice.ctx->isCoreCtxRelease(); }, std::chrono::seconds(30),
                           std::chrono::milliseconds(1));
    alice.api->rawSendMessage(0, textTo("during release", "c-1"), answers.callback());
    heardInTask.set_value(answers.count());
  });
  ASSERT_EQ(running.get_future().wait_for(test::kWaitLimit), std::future_status::ready);
  alice.release();
  ASSERT_EQ(heard.wait_for(test::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(heard.get(), 1u);
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.first().response, nullptr);
  EXPECT_EQ(answers.first().error, WsClient::kErrSendFailed);
  EXPECT_TRUE(harness.observed(im_proto::SEND_MESSAGE).empty());
  EXPECT_TRUE(harness.server().store().messages(kConv).empty());
}

// ---- Answers that cost memory to read, and requesters that throw ----

// The next answer of `cmd` over `transport` ("ws" or "http") carries `count` empty entries of the repeated record
// field `field` (a path from the body).
::testing::AssertionResult answerWithEmptyEntries(Harness& harness, int32_t cmd, const char* transport,
                                                  const char* field, int count) {
  const nlohmann::json change = {
      {"cmd", cmd}, {"transport", transport}, {"empty_entries", {{"field", field}, {"count", count}}}, {"times", 1}};
  const auto reply = harness.server().control("POST", "/__control/override", change.dump());
  if (reply.status != 200) {
    return ::testing::AssertionFailure() << reply.body;
  }
  return ::testing::AssertionSuccess();
}

// One request on one road of the client, ended as the road ends it: an empty text when a response came, else
// the failure text the requester heard. Waits are bounded; a requester never answered fails the test.
struct Road {
  const char* name;
  int32_t cmd;
  const char* transport;
  const char* field;  // a repeated record field of the answer's body
  std::function<std::string(const Client&)> request;
};

std::string heard(AnswerLog& answers) {
  if (!answers.waitCount(1)) {
    return "never answered";
  }
  // Whatever else was to come would have come with the first: the executor has run everything queued so far.
  EXPECT_TRUE(drainNetExecutor());
  EXPECT_EQ(answers.count(), 1u) << "answered more than once";
  const auto first = answers.first();
  return first.response ? std::string() : first.error;
}

std::vector<Road> everyRoad() {
  constexpr const char* kUserMessages = "messages_per_user_body.messages";
  return {
      {"HTTP, answered to its function", im_proto::GET_MESSAGES_BY_USER, "http", kUserMessages,
       [](const Client& client) {
         AnswerLog answers;
         client.api->doHttpRequest(pullRequest(), answers.callback());
         return heard(answers);
       }},
      {"HTTP, blocking with a result", im_proto::GET_CONVERSATION_INFO_V2, "http",
       "get_conversation_info_v2_body.conversation_info.mute_badge_count_infos",
       [](const Client& client) {
         auto result = client.api->rawGetConversationInfoSync(0, kConv, kConvShortId, 1);
         return result.ok() ? std::string() : result.desc();
       }},
      {"HTTP, blocking with the response", im_proto::GET_MESSAGES_BY_CONVERSATION, "http",
       "messages_in_conversation_body.messages",
       [](const Client& client) {
         auto resp = client.api->rawGetMessagesByConversationSync(0, kConv, kConvShortId, 1, 20, 0,
                                                                  im_proto::MessageDirection(1));
         return resp ? std::string() : std::string("no response");
       }},
      {"long connection", im_proto::GET_MESSAGES_BY_USER, "ws", kUserMessages,
       [](const Client& client) {
         AnswerLog answers;
         client.api->doWsRequest(pullRequest(), answers.callback());
         return heard(answers);
       }},
  };
}

// Waits on the long connection end sooner; an answer that was read arrives long before.
constexpr uint64_t kShortWsWaitMs = 400;

// An answer of many empty entries (two bytes each, a whole record each once parsed: hundreds of MB here) is never
// parsed: it fails its request at once, over the long connection too (well before its time limit), and the next
// request of the road is answered.
TEST(ApiManagerServerTest, AnAnswerOfManyEmptyEntriesFailsUnreadAndTheNextIsAnswered) {
  constexpr int kEntries = 250'000;
  Harness harness;
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  alice.api->getWsClient()->setRequestTimeoutMs(kShortWsWaitMs);
  const std::map<std::string, std::string> failures = {
      {"HTTP, answered to its function", "Response parsing failure"},
      {"HTTP, blocking with a result", "response too costly to read"},
      {"HTTP, blocking with the response", "no response"},
      {"long connection", WsClient::kErrAnswerUnread},
  };
  for (const Road& road : everyRoad()) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(answerWithEmptyEntries(harness, road.cmd, road.transport, road.field, kEntries));
    EXPECT_EQ(road.request(alice), failures.at(road.name));
    EXPECT_EQ(road.request(alice), "");
  }
  // Each road's two requests reached the server, over the road's own transport.
  EXPECT_EQ(harness.observed(im_proto::GET_CONVERSATION_INFO_V2).size(), 2u);
  EXPECT_EQ(harness.observed(im_proto::GET_MESSAGES_BY_CONVERSATION).size(), 2u);
  EXPECT_EQ(harness.observed(im_proto::GET_MESSAGES_BY_USER).size(), 4u);
}

// A large answer of ordinary shape, far past what the bound allows any answer regardless of its size, is read
// whole on both transports.
TEST(ApiManagerServerTest, ALargeAnswerOfOrdinaryShapeIsRead) {
  constexpr int kMessages = 10'000;
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    messages.push_back({{"conversation_id", kConv},
                        {"conversation_type", 1},
                        {"server_message_id", 7'000'000'000'000'000 + i},
                        {"index_in_conversation", 1'700'000'000'000'000 + i},
                        {"conversation_short_id", kConvShortId},
                        {"message_type", kTextMessage},
                        {"sender", kBob},
                        {"content", R"({"text":"message )" + n + R"( of a long history, a sentence or two"})"},
                        {"ext", {{"s:client_message_id", "5d2c8a8e-0b7c-4f5e-9a51-" + n}}},
                        {"create_time", 1'700'000'000'000 + i},
                        {"version", 1'700'000'000'000'000 + i},
                        {"sec_sender", "MS4wLjABAAAA-sender-" + n}});
  }
  Harness harness;
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  // Building and reading the page may take a while on a slow (sanitized) build: no time limit cuts it short.
  alice.api->getWsClient()->setRequestTimeoutMs(
      std::chrono::duration_cast<std::chrono::milliseconds>(test::kWaitLimit).count());
  for (const char* transport : {"http", "ws"}) {
    SCOPED_TRACE(transport);
    const nlohmann::json change = {{"cmd", im_proto::GET_MESSAGES_BY_USER},
                                   {"transport", transport},
                                   {"body", {{"messages_per_user_body", {{"messages", messages}}}}},
                                   {"times", 1}};
    ASSERT_EQ(harness.server().control("POST", "/__control/override", change.dump()).status, 200);
    AnswerLog answers;
    if (std::string(transport) == "ws") {
      alice.api->doWsRequest(pullRequest(), answers.callback());
    } else {
      alice.api->doHttpRequest(pullRequest(), answers.callback());
    }
    ASSERT_TRUE(answers.waitCount(1));
    const auto answer = answers.first();
    ASSERT_NE(answer.response, nullptr) << answer.error;
    const auto& page = answer.response->body().messages_per_user_body();
    ASSERT_EQ(page.messages_size(), kMessages);
    EXPECT_GT(answer.response->ByteSizeLong(), kMaxAnswerReadCost.fixedBytes / 4);
    EXPECT_EQ(page.messages(kMessages - 1).sec_sender(), "MS4wLjABAAAA-sender-" + std::to_string(kMessages - 1));
  }
}

struct ReadFaultScope {
  ReadFaultScope() { setReadFaultForTesting(true); }
  ~ReadFaultScope() { setReadFaultForTesting(false); }
};

// The heap runs out while an answer is read: every road still answers its requester, once, with the failure of
// an answer that never came, and answers the next request once the heap is back.
TEST(ApiManagerServerTest, EveryRoadAnswersOnceWhenReadingRunsOutOfMemory) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  alice.api->getWsClient()->setRequestTimeoutMs(kShortWsWaitMs);
  std::vector<Road> roads = everyRoad();
  roads.push_back(
      {"long connection first, then HTTP", im_proto::GET_MESSAGES_BY_USER, "", "", [](const Client& client) {
         AnswerLog answers;
         client.api->doRequestWsFirst(pullRequest(), answers.callback(), 1, 3);
         return heard(answers);
       }});
  const std::map<std::string, std::string> failures = {
      {"HTTP, answered to its function", "Response parsing failure"},
      {"HTTP, blocking with a result", "out of memory"},
      {"HTTP, blocking with the response", "no response"},
      {"long connection", WsClient::kErrTimeout},
      {"long connection first, then HTTP", "Response parsing failure"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    {
      ReadFaultScope fault;
      EXPECT_EQ(road.request(alice), failures.at(road.name));
    }
    EXPECT_EQ(road.request(alice), "");
  }
  // The last road tried the long connection three times, then HTTP once.
  const auto pulls = harness.observed(im_proto::GET_MESSAGES_BY_USER);
  ASSERT_GE(pulls.size(), 4u);
  EXPECT_EQ(std::count_if(pulls.end() - 5, pulls.end() - 1, [](const ObservedRequest& r) { return r.over_ws; }), 3);
  EXPECT_FALSE((pulls.end() - 2)->over_ws);
}

// A requester's function that throws is its own failure: it was called once and is never called again, by no
// fallback and no time limit, and the client goes on.
TEST(ApiManagerServerTest, ARequesterWhoseFunctionThrowsIsCalledOnce) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);
  Client bob = harness.client(kBobToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  alice.api->getWsClient()->setRequestTimeoutMs(kShortWsWaitMs);
  struct Throwing {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    ApiCallback callback(bool outOfMemory) const {
      return [calls = calls, outOfMemory](std::shared_ptr<im_proto::Response>, const std::string&) {
        ++*calls;
        if (outOfMemory) throw std::bad_alloc();
        throw std::runtime_error("the requester failed");
      };
    }
  };
  struct Case {
    const char* name;
    bool withoutLongConnection;
    std::function<void(const Client&, const ApiCallback&)> issue;
  };
  const std::vector<Case> cases = {
      {"HTTP", false, [](const Client& c, const ApiCallback& cb) { c.api->doHttpRequest(pullRequest(), cb); }},
      {"long connection", false, [](const Client& c, const ApiCallback& cb) { c.api->doWsRequest(pullRequest(), cb); }},
      {"long connection first", false,
       [](const Client& c, const ApiCallback& cb) { c.api->doRequestWsFirst(pullRequest(), cb, 1, 3); }},
      // Answered inside the call: the requester's exception comes back out of it.
      {"long connection down", true,
       [](const Client& c, const ApiCallback& cb) { EXPECT_ANY_THROW(c.api->doWsRequest(pullRequest(), cb)); }},
      // Bob has no long connection: his three attempts fail inside the call, and HTTP answers.
      {"long connection down, then HTTP", true,
       [](const Client& c, const ApiCallback& cb) { c.api->doRequestWsFirst(pullRequest(), cb, 1, 3); }},
  };
  for (bool outOfMemory : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (outOfMemory ? ", out of memory" : ", an error"));
      const Client& client = c.withoutLongConnection ? bob : alice;
      Throwing throwing;
      c.issue(client, throwing.callback(outOfMemory));
      ASSERT_TRUE(
          test::eventually([&] { return throwing.calls->load() > 0; }, test::kWaitLimit, std::chrono::milliseconds(5)));
      // Long enough for a time limit or a fallback that would answer again.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortWsWaitMs));
      ASSERT_TRUE(drainNetExecutor());
      EXPECT_EQ(throwing.calls->load(), 1);
      AnswerLog next;
      client.api->doHttpRequest(pullRequest(), next.callback());
      EXPECT_EQ(heard(next), "");
    }
  }
  EXPECT_EQ(harness.server().connectionCount(kBob), 0u);
}

// A dropped connection fails every request waiting on it, even when the first one's function throws.
TEST(ApiManagerServerTest, ADropAnswersEveryWaitingRequestWhenOneOfThemThrows) {
  Harness harness;
  ASSERT_TRUE(harness.started());
  harness.server().setRequestHook(
      [](const ObservedRequest& request) { return request.over_ws ? HookAction::kSilent : HookAction::kAnswer; });
  Client alice = harness.client(kAliceToken);
  ASSERT_TRUE(harness.connect(alice, kAlice));
  auto ws = alice.api->getWsClient();
  auto thrown = std::make_shared<std::atomic<int>>(0);
  AnswerLog answers;
  auto req = pullRequest();
  req->set_sequence_id(1);
  ws->sendRequestAsync(req, [thrown](std::shared_ptr<im_proto::Response>, const std::string&) {
    ++*thrown;
    throw std::runtime_error("the requester failed");
  });
  for (int64_t id : {2, 3}) {
    auto other = pullRequest();
    other->set_sequence_id(id);
    ws->sendRequestAsync(other, answers.callback());
  }
  ASSERT_TRUE(test::eventually([&] { return harness.observed(im_proto::GET_MESSAGES_BY_USER).size() == 3; },
                               test::kWaitLimit, std::chrono::milliseconds(5)));
  harness.server().dropConnections(kAlice);
  ASSERT_TRUE(answers.waitCount(2));
  ASSERT_TRUE(drainNetExecutor());
  EXPECT_EQ(thrown->load(), 1);
  for (const auto& answer : answers.answers()) {
    EXPECT_EQ(answer.response, nullptr);
    EXPECT_EQ(answer.error, WsClient::kErrConnectionLost);
  }
  EXPECT_EQ(answers.count(), 2u);
}

// The instance passes no trust settings to the network layer: both roads trust what the system trusts,
// which a deployment (here the test) may point at its own certificates with SSL_CERT_FILE.
class ApiManagerServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate_ = test::TestCertificate::Generate(dir_.path());
    options_.tls_cert_pem = certificate_.cert_pem;
    options_.tls_key_pem = certificate_.key_pem;
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  test::TempDir dir_;
  test::TestCertificate certificate_;
  ImServerOptions options_;
};

// Verification is never switched off: an untrusted server gets neither a request nor a connection.
TEST_F(ApiManagerServerTlsTest, UntrustedCertificateIsRefusedOnBothRoads) {
  Harness harness(options_);
  ASSERT_TRUE(harness.started());
  Client alice = harness.client(kAliceToken);

  AnswerLog answers;
  alice.api->rawSendMessage(0, textTo("sealed", "c-1"), answers.callback());
  ASSERT_TRUE(answers.waitCount(1));
  EXPECT_EQ(answers.first().response, nullptr);
  EXPECT_EQ(answers.first().error, "Response parsing failure");

  alice.api->init();
  ASSERT_TRUE(alice.observer->waitState(kStateDisconnected));
  EXPECT_FALSE(alice.api->getWsClient()->isWsConnected());
  EXPECT_EQ(harness.server().connectionCount(kAlice), 0u);
  EXPECT_TRUE(harness.server().observed().empty());
  EXPECT_TRUE(harness.server().store().messages(kConv).empty());
  EXPECT_EQ(answers.count(), 1u);
}

// Alice sends over https when her long connection is not open, over wss when it is; Bob's push always
// comes over wss.
TEST_F(ApiManagerServerTlsTest, BothRoadsCarrySendAndPushWithTheCertificateTrusted) {
  // Before the instances are built: the HTTP engine reads the trusted certificates when it starts, each
  // long connection when it starts.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", certificate_.cert_file.c_str(), 1), 0);
  for (bool overWss : {false, true}) {
    SCOPED_TRACE(overWss ? "wss" : "https");
    Harness harness(options_);
    ASSERT_TRUE(harness.started());
    Client alice = harness.client(kAliceToken);
    Client bob = harness.client(kBobToken);
    if (overWss) {
      ASSERT_TRUE(harness.connect(alice, kAlice));
    }
    ASSERT_TRUE(harness.connect(bob, kBob));

    AnswerLog answers;
    alice.api->rawSendMessage(0, textTo("sealed", "c-1"), answers.callback());
    expectDeliveredOnce(harness, answers, bob, "sealed");
    const auto seen = harness.observed(im_proto::SEND_MESSAGE);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].over_ws, overWss);
  }
}

}  // namespace
}  // namespace wevra

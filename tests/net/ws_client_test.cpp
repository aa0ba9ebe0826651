#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "frame.pb.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/net/ws_push_sink.h"
#include "tests/net/answer_log.h"
#include "tests/net/process_probe.h"
#include "tests/platform/net_test_server.h"

namespace wevra {
namespace {

using test::AnswerLog;
using test::EstablishedTo;
using test::eventually;
using test::ExpectNothingLeft;
using test::TestServer;
using test::ThreadCount;
using test::WaitFor;

constexpr int32_t kImService = 5;
constexpr int32_t kImMethod = 6;
constexpr int32_t kBizService = 7;
constexpr int32_t kBizMethod = 8;
constexpr int32_t kStateConnected = 2;

// Everything the long connection handed to the services above it, in arrival order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<im_proto::Response>> pushes;
  std::vector<size_t> bursts;  // how many pushes each hand-over carried
  std::vector<std::string> relations;
  std::vector<std::string> quorlane;
  std::vector<int32_t> memberStates;
  std::vector<int32_t> busStates;

  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return WaitFor(lock, cv, [&] { return pred(); });
  }
  template <class Fn>
  void Record(Fn fn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      fn();
    }
    cv.notify_all();
  }
};

class FakeReceiver : public IWithContext, public WsPushSink {
 public:
  explicit FakeReceiver(Recorder* rec) : IWithContext(nullptr), rec_(rec) {}
  void onNewMessageFromPush(std::shared_ptr<im_proto::Response> response) override {
    rec_->Record([&] { rec_->pushes.push_back(std::move(response)); });
  }
  void onNewMessagesFromPush(std::vector<std::shared_ptr<im_proto::Response>> responses) override {
    rec_->Record([&] { rec_->bursts.push_back(responses.size()); });
    WsPushSink::onNewMessagesFromPush(std::move(responses));
  }

 private:
  Recorder* rec_;
};

class FakeContacts : public IWithContext, public WsRelationSink {
 public:
  explicit FakeContacts(Recorder* rec) : IWithContext(nullptr), rec_(rec) {}
  void fetchRelationFromWebsocket(const std::string& payload) override {
    rec_->Record([&] { rec_->relations.push_back(payload); });
  }

 private:
  Recorder* rec_;
};

class FakeMembers : public IWithContext, public WsConnectStateSink {
 public:
  explicit FakeMembers(Recorder* rec) : IWithContext(nullptr), rec_(rec) {}
  void onWsConnectStatusChange(int32_t state) override {
    rec_->Record([&] { rec_->memberStates.push_back(state); });
  }

 private:
  Recorder* rec_;
};

class FakeBus : public IWithContext, public WsEventSink {
 public:
  explicit FakeBus(Recorder* rec) : IWithContext(nullptr), rec_(rec) {}
  void onWsConnectStatusChange(int32_t state) override {
    rec_->Record([&] { rec_->busStates.push_back(state); });
  }
  void onReceiveQuorlaneMessage(const std::string& bytes) override {
    rec_->Record([&] { rec_->quorlane.push_back(bytes); });
  }

 private:
  Recorder* rec_;
};

ImBiz::ImOption BaseRecord(const std::string& url) {
  ImBiz::ImOption record;
  record.set_quorlaneurl(url);
  record.set_imserviceid(kImService);
  record.set_immethodid(kImMethod);
  record.set_imbusinessserviceid(kBizService);
  record.set_imbusinessmethodid(kBizMethod);
  record.set_appid(1128);
  record.set_fpid(9);
  record.set_deviceid("4242");
  record.set_appkey("app-key");
  record.set_cookies("sid=secret");
  return record;
}

im_proto::Frame MakeFrame(int32_t service, int32_t method, std::string encoding, std::string payload) {
  im_proto::Frame frame;
  frame.set_seqid(1);
  frame.set_logid(2);
  frame.set_service(service);
  frame.set_method(method);
  frame.set_payload_encoding(std::move(encoding));
  frame.set_payload_type("pb");
  frame.set_payload(std::move(payload));
  return frame;
}

std::string ResponseBytes(int64_t seqId, const std::string& marker) {
  im_proto::Response response;
  if (seqId != 0) {
    response.set_sequence_id(seqId);
  }
  response.set_error_desc(marker);
  std::string bytes;
  response.SerializePartialToString(&bytes);
  return bytes;
}

std::string Lz4(const std::string& raw) {
  std::string out(LZ4_compressBound(static_cast<int>(raw.size())), '\0');
  int size = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(size);
  return out;
}

// A context with fake services above the transport, and a WsClient connected to an echoing server: every
// frame the client sends comes back to it, so the tests drive the receive path through the real network.
class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(BaseRecord(server_.Url("/ws", "ws"))); }

  void Build(const ImBiz::ImOption& record) {
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->managed(ServiceIdentity::kReceiveMessageManager, std::make_shared<FakeReceiver>(&rec_));
    ctx_->managed(ServiceIdentity::kContactManager, std::make_shared<FakeContacts>(&rec_));
    ctx_->managed(ServiceIdentity::kGroupMemberManager, std::make_shared<FakeMembers>(&rec_));
    ctx_->managed(ServiceIdentity::kCoreEventbus, std::make_shared<FakeBus>(&rec_));
    client_ = std::make_shared<WsClient>(ctx_.get());
  }

  void TearDown() override {
    if (client_) {
      (void)client_->stopConnect();
    }
    client_.reset();
    // A push job on the receive pool holds the context while it hands the push over: released here, the
    // pools are joined before the recorder goes, not whenever that job lets go of the last reference.
    if (ctx_) {
      ctx_->release();
    }
    ctx_.reset();
  }

  void Connect() {
    ASSERT_EQ(client_->initClient(), 0);
    ASSERT_TRUE(rec_.Wait([&] {
      for (int32_t state : rec_.memberStates) {
        if (state == kStateConnected) {
          return true;
        }
      }
      return false;
    }));
    ASSERT_TRUE(client_->isWsConnected());
  }

  // Sends a plain push carrying `marker` and waits until it is handed over: everything echoed before it
  // has been routed by then (one network thread, one receive thread, both in order).
  void Flush(const std::string& marker) {
    ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kImMethod, "pb", ResponseBytes(0, marker))));
    ASSERT_TRUE(rec_.Wait([&] { return !rec_.pushes.empty() && rec_.pushes.back()->error_desc() == marker; }));
  }

  std::vector<std::string> PushMarkers() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    std::vector<std::string> out;
    for (const auto& push : rec_.pushes) {
      out.push_back(push->error_desc());
    }
    return out;
  }

  TestServer server_;
  Recorder rec_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<WsClient> client_;
};

std::map<std::string, std::string> QueryOf(const std::string& target, std::vector<std::string>* keys) {
  std::map<std::string, std::string> out;
  auto pos = target.find('?');
  if (pos == std::string::npos) {
    return out;
  }
  std::string query = target.substr(pos + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) {
      end = query.size();
    }
    std::string pair = query.substr(start, end - start);
    auto eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    keys->push_back(key);
    out[key] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

TEST_F(WsClientTest, HandshakeCarriesParametersAndHeadersInOrder) {
  ImBiz::ImOption record = BaseRecord(server_.Url("/ws", "ws"));
  (*record.mutable_querymap())["aid"] = "dropped";
  (*record.mutable_querymap())["fpid"] = "dropped";
  (*record.mutable_querymap())["device_id"] = "dropped";
  (*record.mutable_querymap())["access_key"] = "from-map";
  (*record.mutable_querymap())["zone"] = "eu";
  (*record.mutable_headersmap())["X-Extra"] = "1";
  Build(record);
  Connect();
  auto handshakes = server_.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& seen = handshakes[0];

  std::vector<std::string> keys;
  auto query = QueryOf(seen.target, &keys);
  // The library adds its own identity first; the map's copies of those keys are not passed on.
  EXPECT_EQ(keys, (std::vector<std::string>{"aid", "fpid", "device_id", "access_key", "zone", "access_key"}));
  EXPECT_EQ(query["aid"], "1128");
  EXPECT_EQ(query["fpid"], "9");
  EXPECT_EQ(query["device_id"], "4242");
  // fpid, app key and the device id text as given, then the gateway's text, hashed as lower-case hex.
  const std::string identity = std::string("9") + "app-key" + "4242" + WEVRA_WS_ACCESS_KEY_SUFFIX;
  EXPECT_EQ(query["access_key"], Tavrin::calcMd5(identity.data(), identity.size(), true));
  EXPECT_EQ(client_->getAccessKey().size(), 32u);

  std::vector<std::string> custom;
  for (const auto& [name, value] : seen.headers) {
    if (name == "Sec-WebSocket-Protocol" || name == "X-Extra" || name == "Cookie" || name == "X-Qz-Token" ||
        name == "sdk-version") {
      custom.push_back(name + "=" + value);
    }
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"Sec-WebSocket-Protocol=pbbp2", "X-Extra=1", "Cookie=sid=secret"}));
}

TEST_F(WsClientTest, TokenHeadersAndDeviceIdReadAfreshOnReconnect) {
  struct Case {
    std::string deviceId;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"12ab", "12"},
      {"ab12", "0"},
      {"  -42", "-42"},
      {"99999999999999999999", "9223372036854775807"},
  };
  Connect();
  size_t expectedHandshakes = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceId);
    ImBiz::ImOption record = BaseRecord(server_.Url("/ws", "ws"));
    record.set_deviceid(c.deviceId);
    record.set_usetoken(true);
    record.set_token("tok-1");
    ctx_->updateOption(ImOption(record));
    ASSERT_EQ(client_->reconnect(), 0);
    ++expectedHandshakes;
    ASSERT_TRUE(server_.WaitHandshakes(expectedHandshakes));
    const auto seen = server_.handshakes().back();
    std::vector<std::string> keys;
    EXPECT_EQ(QueryOf(seen.target, &keys)["device_id"], c.expected);
    EXPECT_EQ(seen.Header("X-Qz-Token"), "tok-1");
    EXPECT_EQ(seen.Header("sdk-version"), "2");
    EXPECT_FALSE(seen.HasHeader("Cookie"));
  }
}

// A handshake's access key is made from the options that handshake carries, however often an init replaces
// them meanwhile.
TEST_F(WsClientTest, EveryHandshakeCarriesTheAccessKeyOfItsOwnIdentity) {
  struct Identity {
    int32_t fpid;
    std::string deviceId;
    std::string appKey;
  };
  const Identity identities[] = {{9, "4242", "app-key"}, {77, "999", "other-key"}};
  const std::string url = server_.Url("/ws", "ws");
  auto recordOf = [&url](const Identity& identity) {
    ImBiz::ImOption record = BaseRecord(url);
    record.set_fpid(identity.fpid);
    record.set_deviceid(identity.deviceId);
    record.set_appkey(identity.appKey);
    return record;
  };
  Connect();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (size_t i = 0; !stop.load(); ++i) {
      ctx_->updateOption(ImOption(recordOf(identities[i % 2])));
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(client_->reconnect(), 0);
  }
  stop = true;
  flipper.join();
  // A reconnect may stop the connection before its handshake arrived; the last one is kept.
  ASSERT_TRUE(server_.WaitHandshakes(2));
  for (const auto& seen : server_.handshakes()) {
    std::vector<std::string> keys;
    auto query = QueryOf(seen.target, &keys);
    const Identity& identity = query["fpid"] == "77" ? identities[1] : identities[0];
    EXPECT_EQ(query["device_id"], identity.deviceId);
    const std::string joined =
        std::to_string(identity.fpid) + identity.appKey + identity.deviceId + WEVRA_WS_ACCESS_KEY_SUFFIX;
    EXPECT_EQ(query["access_key"], Tavrin::calcMd5(joined.data(), joined.size(), true)) << seen.target;
  }
}

TEST_F(WsClientTest, BuildFrameWrapsRequest) {
  im_proto::Request req;
  req.set_sequence_id(10001);
  im_proto::Frame frame = client_->buildFrame(req);
  EXPECT_EQ(frame.seqid(), 10001u);
  EXPECT_EQ(frame.service(), 1);
  EXPECT_EQ(frame.method(), 1);
  EXPECT_EQ(frame.payload_encoding(), "pb");
  EXPECT_EQ(frame.payload_type(), "pb");
  EXPECT_EQ(frame.headers_size(), 0);
  im_proto::Request back;
  ASSERT_TRUE(back.ParseFromString(frame.payload()));
  EXPECT_EQ(back.sequence_id(), 10001);
}

TEST_F(WsClientTest, AnswersGoToTheLatestWaiterOnce) {
  Connect();
  AnswerLog first;
  AnswerLog second;
  auto req = std::make_shared<im_proto::Request>();
  req->set_sequence_id(10001);
  client_->sendRequestAsync(req, first.callback());
  client_->sendRequestAsync(req, second.callback());

  // The answer, then a duplicate of it that nobody waits for any more.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kImMethod, "pb", ResponseBytes(10001, "answer"))));
  }
  ASSERT_TRUE(second.waitCount(1));
  Flush("after-answers");

  auto answers = second.answers();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_NE(answers[0].response, nullptr);
  EXPECT_EQ(answers[0].response->error_desc(), "answer");
  EXPECT_EQ(answers[0].error, "");
  EXPECT_TRUE(first.answers().empty());
  // Answers never take the push path.
  EXPECT_EQ(PushMarkers(), (std::vector<std::string>{"after-answers"}));
  // The echoed request frames (service 1, method 1) are neither IM nor business frames.
  ASSERT_TRUE(rec_.Wait([&] { return rec_.quorlane.size() == 2; }));
}

TEST_F(WsClientTest, PushWithSequenceZeroIsNeverMatched) {
  Connect();
  AnswerLog box;
  auto req = std::make_shared<im_proto::Request>();
  req->set_sequence_id(0);
  client_->sendRequestAsync(req, box.callback());
  Flush("push");
  EXPECT_TRUE(box.answers().empty());
  EXPECT_NE(client_->detachReqCB(0), nullptr);
}

TEST_F(WsClientTest, UnansweredRequestTimesOutAndLateAnswerIsDropped) {
  Connect();
  AnswerLog box;
  auto req = std::make_shared<im_proto::Request>();
  req->set_sequence_id(10002);
  client_->sendRequestAsync(req, box.callback());
  ASSERT_TRUE(box.waitCount(1));
  ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kImMethod, "pb", ResponseBytes(10002, "late"))));
  Flush("after-late");
  auto answers = box.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].response, nullptr);
  EXPECT_EQ(answers[0].error, WsClient::kErrTimeout);
  EXPECT_EQ(PushMarkers(), (std::vector<std::string>{"after-late"}));
}

TEST_F(WsClientTest, ImPayloadEncodings) {
  struct Case {
    const char* name;
    std::string encoding;
    std::string payload;
    bool pushed;
  };
  const std::string big(60000, 'x');
  const std::vector<Case> cases = {
      {"lz4 inflated", "__lz4", Lz4(ResponseBytes(0, "lz4")), true},
      {"upper case is not inflated", "__LZ4", ResponseBytes(0, "upper"), true},
      {"plain lz4 name is not inflated", "lz4", ResponseBytes(0, "plain"), true},
      // A broken or oversized block must not become an empty push.
      {"broken lz4 dropped", "__lz4", "\xff\xff\xff\xff", false},
      {"oversized lz4 dropped", "__lz4", Lz4(ResponseBytes(0, big)), false},
      {"invalid response dropped", "pb", "\xff\xff\xff", false},
  };
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = PushMarkers().size();
    ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kImMethod, c.encoding, c.payload)));
    Flush(std::string("flush-") + c.name);
    auto markers = PushMarkers();
    ASSERT_EQ(markers.size(), before + (c.pushed ? 2 : 1));
    if (c.pushed) {
      im_proto::Response expected;
      ASSERT_TRUE(expected.ParseFromString(c.encoding == "__lz4" ? ResponseBytes(0, "lz4") : c.payload));
      EXPECT_EQ(markers[before], expected.error_desc());
    }
  }
}

TEST_F(WsClientTest, BusinessAndOtherFramesReachTheirServices) {
  Connect();
  // Business payloads pass unchanged, even when they claim to be compressed.
  ASSERT_TRUE(client_->sendFrame(MakeFrame(kBizService, kBizMethod, "__lz4", "{\"action\":1}")));
  // Other payloads are binary: they reach the host byte for byte, invalid UTF-8 and NUL included. The frame's
  // texts go into text fields of the host's record, which a strict decoder reads: made well-formed there.
  const std::string binary = std::string("raw\xff") + std::string(1, '\0') + "bytes";
  ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kBizMethod, "enc\xff", binary)));
  ASSERT_TRUE(rec_.Wait([&] { return rec_.relations.size() == 1 && rec_.quorlane.size() == 1; }));
  EXPECT_EQ(rec_.relations[0], "{\"action\":1}");
  ImBiz::QuorlaneMessage message;
  ASSERT_TRUE(message.ParseFromString(rec_.quorlane[0]));
  EXPECT_EQ(message.service(), kImService);
  EXPECT_EQ(message.method(), kBizMethod);
  EXPECT_EQ(message.payload_encoding(), "enc\xEF\xBF\xBD");
  EXPECT_EQ(message.payload_type(), "pb");
  EXPECT_EQ(message.payload(), binary);
}

// Pushes that arrive while the receive pool is busy wait for it together: the first job to run hands over
// every push waiting by then, up to the bound, in arrival order; the jobs of the pushes it took hand over
// nothing.
TEST_F(WsClientTest, PushesWaitingTogetherReachTheSinkAsBurstsInArrivalOrder) {
  Connect();
  auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  ASSERT_NE(pools, nullptr);
  std::promise<void> unblock;
  pools->postInReceiveMsgPool([ran = unblock.get_future().share()] { ran.wait(); });
  const size_t count = WsPushSink::kPushBurstBound + 3;
  std::vector<std::string> sent;
  for (size_t i = 0; i < count; ++i) {
    sent.push_back("p" + std::to_string(i));
    ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kImMethod, "pb", ResponseBytes(0, sent.back()))));
  }
  // A business frame is routed on the network thread, after every frame echoed before it: once it is in,
  // every push is queued.
  ASSERT_TRUE(client_->sendFrame(MakeFrame(kBizService, kBizMethod, "pb", "after")));
  ASSERT_TRUE(rec_.Wait([&] { return rec_.relations.size() == 1; }));
  unblock.set_value();
  ASSERT_TRUE(rec_.Wait([&] { return rec_.pushes.size() == count; }));
  Flush("alone");
  EXPECT_EQ(rec_.bursts, (std::vector<size_t>{WsPushSink::kPushBurstBound, 3, 1}));
  sent.push_back("alone");
  EXPECT_EQ(PushMarkers(), sent);
}

TEST_F(WsClientTest, StateChangesReachMembersAndBus) {
  Connect();
  server_.DropWebSockets();
  // Lost, then connected again by the library on its own.
  ASSERT_TRUE(rec_.Wait([&] {
    return rec_.busStates.size() >= 3 && rec_.busStates.back() == kStateConnected &&
           rec_.memberStates == rec_.busStates;
  }));
}

TEST_F(WsClientTest, SendsFailWithoutClient) {
  AnswerLog box;
  client_->sendRequestAsync(nullptr, box.callback());
  auto req = std::make_shared<im_proto::Request>();
  req->set_sequence_id(10003);
  client_->sendRequestAsync(req, box.callback());  // never connected
  Connect();
  EXPECT_EQ(client_->stopConnect(), 0);
  EXPECT_EQ(client_->stopConnect(), -1);
  EXPECT_FALSE(client_->isWsConnected());
  client_->sendRequestAsync(req, box.callback());  // stopped
  auto answers = box.answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].error, WsClient::kErrNullRequest);
  EXPECT_EQ(answers[1].error, WsClient::kErrSendFailed);
  EXPECT_EQ(answers[2].error, WsClient::kErrSendFailed);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.response, nullptr);
  }
  EXPECT_EQ(client_->detachReqCB(10003), nullptr);
}

// A client whose connection is not up takes no frame: the library keeps none for a later connection, so the
// request fails at once instead of waiting out its time limit.
TEST_F(WsClientTest, AFrameWithoutAConnectionUpFailsItsRequestAtOnce) {
  Build(BaseRecord("ws://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/ws"));
  client_->setRequestTimeoutMs(3'600'000);
  ASSERT_EQ(client_->initClient(), 0);
  EXPECT_FALSE(client_->isWsConnected());
  EXPECT_FALSE(client_->sendFrame(MakeFrame(kImService, kImMethod, "pb", ResponseBytes(0, "nowhere"))));
  AnswerLog box;
  auto req = std::make_shared<im_proto::Request>();
  req->set_sequence_id(10004);
  client_->sendRequestAsync(req, box.callback());
  // Answered on this thread, before the call returned.
  const auto answers = box.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].response, nullptr);
  EXPECT_EQ(answers[0].error, WsClient::kErrSendFailed);
  EXPECT_EQ(client_->detachReqCB(10004), nullptr);
}

// Requests out on a connection that is gone can no longer be answered: each fails as soon as the connection
// is lost or stopped, long before its time limit, and a request after it waits again as usual.
TEST_F(WsClientTest, RequestsWaitingOnALostConnectionFailAtOnce) {
  struct Case {
    const char* name;
    bool reconnect;  // the instance restarts the connection itself (a replaced token), else the server cuts it
  };
  const Case cases[] = {{"cut by the server", false}, {"restarted by the instance", true}};
  Connect();
  // The echo server never answers a request: only the loss can end these waits within the test.
  client_->setRequestTimeoutMs(3'600'000);
  int64_t seqId = 20000;
  size_t echoed = 0;
  size_t handshakes = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerLog box;
    for (int i = 0; i < 2; ++i) {
      auto req = std::make_shared<im_proto::Request>();
      req->set_sequence_id(++seqId);
      client_->sendRequestAsync(req, box.callback());
    }
    // Both frames came back: they were out on the connection.
    echoed += 2;
    ASSERT_TRUE(rec_.Wait([&] { return rec_.quorlane.size() == echoed; }));
    EXPECT_EQ(box.count(), 0u);
    if (c.reconnect) {
      ASSERT_EQ(client_->reconnect(), 0);
    } else {
      server_.DropWebSockets();
    }
    ASSERT_TRUE(box.waitCount(2));
    for (const auto& answer : box.answers()) {
      EXPECT_EQ(answer.response, nullptr);
      EXPECT_EQ(answer.error, WsClient::kErrConnectionLost);
    }
    EXPECT_EQ(client_->detachReqCB(seqId), nullptr);
    ++handshakes;
    ASSERT_TRUE(server_.WaitHandshakes(handshakes));
    ASSERT_TRUE(eventually([&] { return client_->isWsConnected(); }, test::kWaitLimit, test::kProbePoll));
  }
  // On the connection made again, a request waits for its answer as before.
  AnswerLog waiting;
  auto req = std::make_shared<im_proto::Request>();
  req->set_sequence_id(++seqId);
  client_->sendRequestAsync(req, waiting.callback());
  ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kImMethod, "pb", ResponseBytes(seqId, "answer"))));
  ASSERT_TRUE(waiting.waitCount(1));
  ASSERT_NE(waiting.first().response, nullptr);
  EXPECT_EQ(waiting.first().response->error_desc(), "answer");
}

TEST_F(WsClientTest, DestroyedWhileConnectedAndAfterContextRelease) {
  Connect();
  ASSERT_EQ(EstablishedTo(server_.port()), 1u);
  const size_t threadsConnected = ThreadCount();
  ctx_->release();
  // Release joined the context's pools.
  const size_t threadsReleased = ThreadCount();
  EXPECT_LT(threadsReleased, threadsConnected);
  auto counts = [&] {
    std::lock_guard<std::mutex> lock(rec_.mu);
    return std::vector<size_t>{rec_.pushes.size(), rec_.relations.size(), rec_.quorlane.size(),
                               rec_.memberStates.size(), rec_.busStates.size()};
  };
  const std::vector<size_t> atRelease = counts();

  // After release no report may touch the context, and the timer stop only logs.
  client_->stopTimer();
  // The connection is lost and made again by the network layer on its own: its state changes and a frame
  // echoed on the new connection all happen after release, and none may reach a service.
  server_.DropWebSockets();
  ASSERT_TRUE(server_.WaitHandshakes(2));
  ASSERT_TRUE(eventually([&] { return client_->isWsConnected(); }, test::kWaitLimit, test::kProbePoll));
  ASSERT_TRUE(client_->sendFrame(MakeFrame(kImService, kImMethod, "pb", ResponseBytes(0, "after-release"))));
  ASSERT_TRUE(client_->sendFrame(MakeFrame(kBizService, kBizMethod, "pb", "{}")));

  client_.reset();  // tears the live connection down itself, and waits for its delegate events to end
  EXPECT_EQ(counts(), atRelease);
  // Nothing of the connection outlives the client: no socket, no thread.
  ExpectNothingLeft(server_.port(), threadsReleased, "after release");
  EXPECT_EQ(counts(), atRelease);
}

}  // namespace
}  // namespace wevra

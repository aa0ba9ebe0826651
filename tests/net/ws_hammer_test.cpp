// The WebSocket path under concurrent use, against the local echoing server: sends from several threads
// while other threads stop, restart, release or destroy what the senders use, on a live connection, many
// rounds over. ThreadSanitizer cannot see the network library's fences, so these tests check what the
// fences must give: every message whole and in its sender's order, no event after a stop or release has
// returned, every answer at most once, and nothing (thread, connection) left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame.pb.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "platform/net/ws_client.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/net/ws_push_sink.h"
#include "tests/net/process_probe.h"
#include "tests/platform/net_test_server.h"

namespace wevra {
namespace {

using test::EstablishedTo;
using test::eventually;
using test::ExpectNothingLeft;
using test::TestExecutor;
using test::TestServer;
using test::ThreadCount;

constexpr int32_t kImService = 5;
constexpr int32_t kImMethod = 6;
constexpr int32_t kBizService = 7;
constexpr int32_t kBizMethod = 8;
constexpr int kSenders = 4;

// A message of sender `t`, number `i`: the two numbers, then a fill that a torn or mixed write would break.
std::string Payload(int t, int i) {
  std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":";
  payload.append(200 + static_cast<size_t>(i % 7) * 300, static_cast<char>('a' + t));
  payload.push_back('\0');
  payload.append(std::to_string(t * 100000 + i));
  return payload;
}

struct Parsed {
  int t = -1;
  int i = -1;
};

// Empty (t = -1) when the text is not exactly one whole payload.
Parsed ParsePayload(const std::string& text) {
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) return {};
  try {
    const int t = std::stoi(text.substr(0, first));
    const int i = std::stoi(text.substr(first + 1, second - first - 1));
    if (t < 0 || t >= kSenders || i < 0 || text != Payload(t, i)) return {};
    return {t, i};
  } catch (const std::exception&) {
    return {};
  }
}

// Whole messages, each sender's in its order: a lost message is allowed (a stop drops what is queued),
// a torn, mixed, repeated or reordered one is not.
void ExpectWholeAndOrdered(const std::vector<std::string>& received) {
  std::map<int, int> last;
  for (const auto& text : received) {
    const Parsed p = ParsePayload(text);
    ASSERT_GE(p.t, 0) << "torn or foreign message of " << text.size() << " bytes";
    auto it = last.find(p.t);
    if (it != last.end()) {
      EXPECT_GT(p.i, it->second) << "sender " << p.t << " repeated or reordered";
    }
    last[p.t] = p.i;
  }
}

// ---- The network library's client on its own: sends against stops, restarts and delegate removal. ----

class Delegate : public halvane::WSClientDelegate {
 public:
  void OnConnectionStateChanged(halvane::WSConnectionState state, const std::string&) override {
    Record_([&] { connected += state == halvane::WSConnectionState::kConnected ? 1 : 0; });
  }
  void OnConnectionError(halvane::WSConnectionState, const std::string&, const std::string&) override {
    Record_([] {});
  }
  void OnMessageReceived(const uint8_t* data, uint64_t length) override {
    Record_([&] { messages.emplace_back(reinterpret_cast<const char*>(data), length); });
  }
  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return test::WaitFor(lock, cv_, [&] { return pred(); });
  }

  std::mutex mu;  // guards what is recorded
  int connected = 0;
  std::vector<std::string> messages;
  std::atomic<bool> closed{false};  // set once the delegate was removed or the client stopped
  std::atomic<int> late{0};

 private:
  template <class F>
  void Record_(F record) {
    if (closed.load()) ++late;
    {
      std::lock_guard<std::mutex> lock(mu);
      record();
    }
    cv_.notify_all();
  }
  std::condition_variable cv_;
};

halvane::WSClientConnectionParams Params(const std::string& url) {
  halvane::WSClientConnectionParams params;
  params.AddUrl(url);
  params.AddCustomHeader("Sec-WebSocket-Protocol");
  params.AddCustomHeader("pbbp2");
  params.reconnect_initial_delay_ms = 10;
  params.reconnect_max_delay_ms = 50;
  return params;
}

struct TransportCase {
  const char* name;
  int restarts;         // stop/start pairs while the senders run
  bool dropByServer;    // the server also cuts the connection while the senders run
  bool removeDelegate;  // the final step removes the delegate instead of stopping
};

class WsTransportHammerTest : public ::testing::TestWithParam<TransportCase> {};

TEST_P(WsTransportHammerTest, SendsRaceStopsAndRestarts) {
  const TransportCase& c = GetParam();
  constexpr int kRounds = 20;
  constexpr int kPerSender = 150;
  TestServer server;
  // Taken after the first round, so that threads a first use starts for good are not counted.
  size_t threadsBefore = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 1) {
      ASSERT_TRUE(eventually([&] { return EstablishedTo(server.port()) == 0; }, test::kWaitLimit, test::kProbePoll));
      threadsBefore = ThreadCount();
    }
    auto executor = std::make_shared<TestExecutor>();
    Delegate delegate;
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::atomic<int> odd{0};
    {
      halvane::WSClient client;
      ASSERT_EQ(client.SetupMode(2), halvane::Status::kOk);
      ASSERT_EQ(client.ConfigConnection(Params(server.Url("/ws", "ws"))), halvane::Status::kOk);
      ASSERT_EQ(client.AddDelegate(&delegate, executor), halvane::Status::kOk);
      ASSERT_EQ(client.StartConnection(), halvane::Status::kOk);
      ASSERT_TRUE(delegate.Wait([&] { return delegate.connected >= 1; }));

      std::atomic<bool> go{false};
      std::vector<std::thread> senders;
      for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < kPerSender; ++i) {
            const std::string payload = Payload(t, i);
            const auto status = client.AsyncSendBinary(payload.data(), payload.size());
            if (status == halvane::Status::kOk) {
              ++accepted;
            } else if (status == halvane::Status::kInvalidState) {
              ++refused;
            } else {
              ++odd;
            }
          }
        });
      }
      std::thread controller([&] {
        while (!go.load()) std::this_thread::yield();
        for (int r = 0; r < c.restarts; ++r) {
          EXPECT_EQ(client.StopConnection(), halvane::Status::kOk);
          EXPECT_EQ(client.StartConnection(), halvane::Status::kOk);
        }
        if (c.dropByServer) server.DropWebSockets();
        if (c.removeDelegate) {
          EXPECT_EQ(client.RemoveDelegate(&delegate), halvane::Status::kOk);
        } else {
          EXPECT_EQ(client.StopConnection(), halvane::Status::kOk);
        }
        delegate.closed = true;
      });
      go = true;
      for (auto& sender : senders) sender.join();
      controller.join();
      // The client dies here, with echoes possibly still on their way.
    }
    EXPECT_EQ(delegate.late.load(), 0) << "delegate called after its removal or the stop returned";
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(accepted.load() + refused.load(), kSenders * kPerSender);
    std::vector<std::string> received;
    {
      std::lock_guard<std::mutex> lock(delegate.mu);
      received = delegate.messages;
    }
    EXPECT_LE(received.size(), static_cast<size_t>(accepted.load()));
    ExpectWholeAndOrdered(received);
    ASSERT_TRUE(executor->Drain());
  }
  ExpectNothingLeft(server.port(), threadsBefore, "after the first round");
}

INSTANTIATE_TEST_SUITE_P(Cases, WsTransportHammerTest,
                         ::testing::Values(TransportCase{"stop", 0, false, false},
                                           TransportCase{"restarts_then_stop", 3, false, false},
                                           TransportCase{"server_drop_then_stop", 1, true, false},
                                           TransportCase{"restarts_then_remove_delegate", 2, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The library's long connection: sends and requests against stop, reconnect, release and reset. ----

// Everything the connection handed to the services above it; `closed` is set once nothing more may come.
struct Sinks {
  std::mutex mu;
  std::vector<std::string> pushes;  // the pushes' markers, in arrival order
  size_t others = 0;                // business frames, forwarded frames, state changes
  std::atomic<bool> released{false};
  std::atomic<int> lateAfterRelease{0};

  void Push(const std::string& marker) {
    if (released.load()) ++lateAfterRelease;
    std::lock_guard<std::mutex> lock(mu);
    pushes.push_back(marker);
  }
  void Other() {
    std::lock_guard<std::mutex> lock(mu);
    ++others;
  }
  size_t Others() {
    std::lock_guard<std::mutex> lock(mu);
    return others;
  }
};

class Receiver : public IWithContext, public WsPushSink {
 public:
  explicit Receiver(Sinks* sinks) : IWithContext(nullptr), sinks_(sinks) {}
  void onNewMessageFromPush(std::shared_ptr<im_proto::Response> response) override {
    sinks_->Push(response ? response->error_desc() : std::string());
  }

 private:
  Sinks* sinks_;
};

class Others : public IWithContext, public WsRelationSink, public WsEventSink, public WsConnectStateSink {
 public:
  explicit Others(Sinks* sinks) : IWithContext(nullptr), sinks_(sinks) {}
  void fetchRelationFromWebsocket(const std::string&) override { sinks_->Other(); }
  void onWsConnectStatusChange(int32_t) override { sinks_->Other(); }
  void onReceiveQuorlaneMessage(const std::string&) override { sinks_->Other(); }

 private:
  Sinks* sinks_;
};

im_proto::Frame MakeFrame(int32_t service, int32_t method, const std::string& payload) {
  im_proto::Frame frame;
  frame.set_seqid(1);
  frame.set_logid(2);
  frame.set_service(service);
  frame.set_method(method);
  frame.set_payload_encoding("pb");
  frame.set_payload_type("pb");
  frame.set_payload(payload);
  return frame;
}

std::string PushBytes(const std::string& marker) {
  im_proto::Response response;
  response.set_error_desc(marker);
  return response.SerializePartialAsString();
}

// How many times each request's answer function ran; must never pass one.
struct AnswerCounts {
  std::mutex mu;
  std::map<int64_t, int> calls;
  WsClient::AnswerFunc For(int64_t seqId) {
    return [this, seqId](std::shared_ptr<im_proto::Response>, const std::string&) {
      std::lock_guard<std::mutex> lock(mu);
      ++calls[seqId];
    };
  }
  int Max() {
    std::lock_guard<std::mutex> lock(mu);
    int most = 0;
    for (const auto& [seq, n] : calls) most = std::max(most, n);
    return most;
  }
};

struct LibraryCase {
  const char* name;
  bool stop;       // a thread stops the connection while the senders run
  bool reconnect;  // a thread reconnects while the senders run
  bool release;    // a thread releases the context while the senders run
  bool drop;       // the server cuts the connection while the senders run
};

class WsLibraryHammerTest : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(WsLibraryHammerTest, SendsRaceStopReleaseAndReset) {
  const LibraryCase& c = GetParam();
  constexpr int kRounds = 12;
  constexpr int kPerSender = 120;
  TestServer server;
  // Taken after the first round, so that threads a first use starts for good are not counted.
  size_t threadsBefore = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 1) {
      ASSERT_TRUE(eventually([&] { return EstablishedTo(server.port()) == 0; }, test::kWaitLimit, test::kProbePoll));
      threadsBefore = ThreadCount();
    }
    Sinks sinks;
    AnswerCounts answers;  // outlives the client: a late answer function may still run until it is gone
    std::atomic<int> pushesAccepted{0};
    std::atomic<bool> destroyed{false};  // set by the client's deleter, which may run on a pool of the context
    std::atomic<size_t> atDestruction{0};
    {
      ImBiz::ImOption record;
      record.set_quorlaneurl(server.Url("/ws", "ws"));
      record.set_imserviceid(kImService);
      record.set_immethodid(kImMethod);
      record.set_imbusinessserviceid(kBizService);
      record.set_imbusinessmethodid(kBizMethod);
      auto ctx = std::make_shared<CoreCtx>(ImOption(record));
      auto others = std::make_shared<Others>(&sinks);
      ctx->managed(ServiceIdentity::kReceiveMessageManager, std::make_shared<Receiver>(&sinks));
      ctx->managed(ServiceIdentity::kContactManager, others);
      ctx->managed(ServiceIdentity::kGroupMemberManager, others);
      ctx->managed(ServiceIdentity::kCoreEventbus, others);
      // The online-state timer fires at once on every connect and holds the client while its job runs, so
      // the last reference may be that job's: what the client let through is counted when it is destroyed.
      std::shared_ptr<WsClient> client(new WsClient(ctx.get()), [&](WsClient* gone) {
        delete gone;
        atDestruction = sinks.Others();
        destroyed = true;
      });
      ASSERT_EQ(client->initClient(), 0);
      ASSERT_TRUE(eventually([&] { return client->isWsConnected(); }, test::kWaitLimit, test::kProbePoll));

      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < kPerSender; ++i) {
            switch (i % 4) {
              case 0:
              case 1:
                if (client->sendFrame(MakeFrame(kImService, kImMethod, PushBytes(Payload(t, i))))) ++pushesAccepted;
                break;
              case 2:
                (void)client->sendFrame(MakeFrame(i % 8 == 2 ? kBizService : 99, kBizMethod, "{\"action\":0}"));
                break;
              default: {
                auto req = std::make_shared<im_proto::Request>();
                const int64_t seqId = 1000000 * (round + 1) + 1000 * t + i;
                req->set_sequence_id(seqId);
                client->sendRequestAsync(req, answers.For(seqId));
                break;
              }
            }
          }
        });
      }
      if (c.stop) {
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          (void)client->stopConnect();
        });
      }
      if (c.reconnect) {
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          for (int r = 0; r < 2; ++r) (void)client->reconnect();
        });
      }
      if (c.release) {
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          ctx->release();
          // The pushes run on the context's receive pool, which release joined: none may follow.
          sinks.released = true;
        });
      }
      if (c.drop) {
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          server.DropWebSockets();
        });
      }
      go = true;
      for (auto& thread : threads) thread.join();

      if (!c.stop && !c.reconnect && !c.release && !c.drop) {
        // Nothing interfered: every accepted push comes back, whole and in its sender's order.
        ASSERT_TRUE(eventually(
            [&] {
              std::lock_guard<std::mutex> lock(sinks.mu);
              return sinks.pushes.size() >= static_cast<size_t>(pushesAccepted.load());
            },
            test::kWaitLimit, test::kProbePoll));
      }
      // The client goes first, while its connection may be live and echoes on their way; it waits for its
      // delegate's events to end. Then the context, which joins its pools (release, if nobody did).
      // (Pushes already queued on the receive pool may still run until the release below.)
      client.reset();
      EXPECT_TRUE(eventually([&] { return destroyed.load(); }, test::kWaitLimit, test::kProbePoll));
      ctx->release();
      sinks.released = true;
      ctx.reset();
      EXPECT_EQ(sinks.Others(), atDestruction.load()) << "an event reached a service after the client was gone";
    }
    EXPECT_EQ(sinks.lateAfterRelease.load(), 0) << "a push reached the intake after release returned";
    EXPECT_LE(answers.Max(), 1) << "an answer function ran twice";
    std::vector<std::string> pushes;
    {
      std::lock_guard<std::mutex> lock(sinks.mu);
      pushes = sinks.pushes;
    }
    EXPECT_LE(pushes.size(), static_cast<size_t>(pushesAccepted.load()));
    ExpectWholeAndOrdered(pushes);
  }
  ExpectNothingLeft(server.port(), threadsBefore, "after the first round");
}

INSTANTIATE_TEST_SUITE_P(Cases, WsLibraryHammerTest,
                         ::testing::Values(LibraryCase{"sends_only", false, false, false, false},
                                           LibraryCase{"stop", true, false, false, false},
                                           LibraryCase{"reconnect", false, true, false, false},
                                           LibraryCase{"release", false, false, true, false},
                                           LibraryCase{"server_drop", false, false, false, true},
                                           LibraryCase{"reconnect_release_drop", false, true, true, true},
                                           // A reconnect whose start finds a stop's flag taken replaces the
                                           // client that stop has not taken yet.
                                           LibraryCase{"stop_and_reconnect", true, true, false, false},
                                           LibraryCase{"all_at_once", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wevra

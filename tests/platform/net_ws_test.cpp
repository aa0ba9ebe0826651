/*
 * Exercises the WebSocket client end to end against a test server: handshake, binary echo,
 * reconnects, idle detection, teardown, throwing delegates, TLS and refused configurations. Client
 * callbacks run on a TestExecutor and are recorded by a delegate, while the test thread sleeps on
 * the delegate's condition variable until a predicate over the recorded events holds. Both threads
 * share those events, so they are read under the delegate's mutex. The order of calls is
 * configure, add the delegate, start, wait for kConnected, then send. Teardown tests mark the
 * delegate closed and drain the executor before they look for late callbacks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/ws_client.h"
#include "tests/platform/net_test_server.h"
#include "tests/support/callback_throws.h"

namespace {

using halvane::Status;
using halvane::WSClient;
using halvane::WSClientConnectionParams;
using halvane::WSConnectionState;
using wevra::test::TestCertificate;
using wevra::test::TestExecutor;
using wevra::test::TestServer;

class Delegate : public halvane::WSClientDelegate {
 public:
  // The executor is borrowed and must outlive the delegate, because Record_ asks it about the
  // current thread on every callback.
  explicit Delegate(TestExecutor* executor) : executor_(executor) {}

  void OnConnectionStateChanged(WSConnectionState state, const std::string& url) override {
    Record_([&] {
      states.push_back(state);
      last_url = url;
    });
  }
  void OnConnectionError(WSConnectionState, const std::string&, const std::string& error) override {
    Record_([&] { errors.push_back(error); });
  }
  // The explicit length keeps zero bytes in the payload, and the copy lets the test read it after
  // the callback has returned.
  void OnMessageReceived(const uint8_t* data, uint64_t length) override {
    Record_([&] { messages.emplace_back(reinterpret_cast<const char*>(data), length); });
  }

  // Waits until pred holds on the recorded events.
  template <class Pred>
  bool Wait(Pred pred) {
    // The predicate runs with mu held. std::mutex is not recursive, so a predicate reads the
    // fields directly and must not lock mu or call Wait.
    std::unique_lock<std::mutex> lock(mu);
    return wevra::test::WaitFor(lock, cv_, [&] { return pred(*this); });
  }
  // Takes no lock itself: the caller holds mu, as a Wait predicate does.
  size_t CountState(WSConnectionState state) const { return std::count(states.begin(), states.end(), state); }

  std::mutex mu;  // guards everything recorded
  std::vector<WSConnectionState> states;
  std::vector<std::string> errors;
  std::vector<std::string> messages;
  std::string last_url;
  std::atomic<int> late_calls{0};  // callbacks after the test said no more may come
  std::atomic<bool> closed{false};
  // Sticky: a single callback on a foreign thread leaves it true until the test checks it.
  std::atomic<bool> off_thread{false};

 private:
  template <class F>
  void Record_(F record) {
    // Tested on entry, so a callback that sets closed after recording its own event does not count
    // itself as late.
    if (closed) {
      ++late_calls;
    }
    if (!executor_->OnExecutorThread()) {
      off_thread = true;
    }
    {
      // The inner scope ends before the notify, so the woken waiter does not run straight into a
      // held mutex.
      std::lock_guard<std::mutex> lock(mu);
      record();
    }
    cv_.notify_all();
  }

  TestExecutor* executor_;
  std::condition_variable cv_;
};

class NetWsTest : public ::testing::Test {
 protected:
  // Builds a configuration the client accepts. Tests that need something else change a single
  // field of the result.
  WSClientConnectionParams Params(const std::string& url, const std::string& ca_file = "") {
    WSClientConnectionParams params;
    params.AddUrl(url);
    params.app_id = 7;
    params.fpid = 9;
    params.device_id = 1234567890123;
    // Names and values go in as separate strings, one call each, so their order pairs them: these
    // four calls become version_code=1.2 and access_key=0123abcd.
    params.AddCustomParam("version_code");
    params.AddCustomParam("1.2");
    params.AddCustomParam("access_key");
    params.AddCustomParam("0123abcd");
    // Headers pair up the same way: eight strings make four headers.
    for (const char* text :
         {"Sec-WebSocket-Protocol", "pbbp2", "X-Extra", "e1", "X-Qz-Token", "tok", "sdk-version", "2"}) {
      params.AddCustomHeader(text);
    }
    params.ca_file = ca_file;
    // Short, so that reconnects in these tests come quickly; nothing below depends on the length.
    params.reconnect_initial_delay_ms = 20;
    params.reconnect_max_delay_ms = 200;
    return params;
  }

  // Returns void because the ASSERT macros need that. A failed ASSERT here leaves this helper, not
  // the calling test, which goes on with the failure recorded.
  void Connect(WSClient& client, const WSClientConnectionParams& params) {
    // Tests that configure the client themselves leave this call out and still expect to connect.
    ASSERT_EQ(client.SetupMode(2), Status::kOk);
    ASSERT_EQ(client.ConfigConnection(params), Status::kOk);
    ASSERT_EQ(client.AddDelegate(&delegate_, executor_), Status::kOk);
    ASSERT_EQ(client.StartConnection(), Status::kOk);
    ASSERT_TRUE(delegate_.Wait([](Delegate& d) { return d.CountState(WSConnectionState::kConnected) >= 1; }));
    ASSERT_TRUE(client.IsConnected());
  }

  // Declaration order matters: delegate_ takes the raw pointer from executor_, and reverse
  // destruction ends the delegate before the executor.
  std::shared_ptr<TestExecutor> executor_ = std::make_shared<TestExecutor>();
  Delegate delegate_{executor_.get()};
  TestServer server_;
};

TEST_F(NetWsTest, HandshakeOffersPbbp2AndSendsHeadersAndParamsInOrder) {
  WSClient client;
  // The URL already has a query, so the client has to join its own parameters with & and keep x=1
  // in front.
  Connect(client, Params(server_.Url("/ws/path?x=1", "ws")));
  ASSERT_TRUE(server_.WaitHandshakes(1));
  auto handshake = server_.handshakes().front();
  // The fixed fields come first, with app_id 7 sent as aid, and the custom parameters follow in
  // the order they were added.
  EXPECT_EQ(handshake.target, "/ws/path?x=1&aid=7&fpid=9&device_id=1234567890123&version_code=1.2&access_key=0123abcd");
  std::vector<std::string> custom;
  // Picks out the configured headers and skips those the handshake adds itself. The list keeps
  // arrival order, so the comparison below also checks the sequence.
  for (const auto& [name, value] : handshake.headers) {
    if (name == "Sec-WebSocket-Protocol" || name == "X-Extra" || name == "X-Qz-Token" || name == "sdk-version") {
      custom.push_back(name + "=" + value);
    }
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"Sec-WebSocket-Protocol=pbbp2", "X-Extra=e1", "X-Qz-Token=tok",
                                              "sdk-version=2"}));
  std::lock_guard<std::mutex> lock(delegate_.mu);
  // An exact list, so a repeated kConnecting or an early disconnect would fail too.
  EXPECT_EQ(delegate_.states,
            (std::vector<WSConnectionState>{WSConnectionState::kConnecting, WSConnectionState::kConnected}));
  // Delegates get the URL without its query, so logging it never shows a credential.
  EXPECT_EQ(delegate_.last_url, server_.Url("/ws/path", "ws"));
  EXPECT_FALSE(delegate_.off_thread);
}

TEST_F(NetWsTest, BinaryMessagesEchoIntactFromSeveralThreads) {
  WSClient client;
  Connect(client, Params(server_.Url("/ws", "ws")));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. client can be a reference,
    // since the threads are joined before it is destroyed.
    senders.emplace_back([&client, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Binary, with zero bytes, and long enough that a torn write would show.
        std::string payload(1000 + i, '\0');
        // The first two bytes tag the message with its sender and position, which lets the checks
        // below sort out interleaved threads.
        payload[0] = static_cast<char>(t);
        payload[1] = static_cast<char>(i);
        EXPECT_EQ(client.AsyncSendBinary(payload.data(), payload.size()), Status::kOk);
      }
    });
  }
  for (auto& sender : senders) {
    sender.join();
  }
  // 4 threads times 50 messages: waits for 200 echoes.
  ASSERT_TRUE(delegate_.Wait([&](Delegate& d) { return d.messages.size() >= kThreads * kPerThread; }));
  std::lock_guard<std::mutex> lock(delegate_.mu);
  // A thread's first lookup creates its counter at 0, which matches the first i it sent.
  std::map<int, int> next_of_thread;
  for (const auto& message : delegate_.messages) {
    int t = message[0];
    int i = static_cast<unsigned char>(message[1]);
    // The size follows from the tag: a message tagged 7 must be 1007 bytes long, so lost or merged
    // bytes show up here.
    ASSERT_EQ(message.size(), static_cast<size_t>(1000 + i));
    // Starts at offset 2 to skip the tag; the rest was sent as zeros.
    EXPECT_EQ(message.find_first_not_of('\0', 2), std::string::npos);
    // Each thread's messages keep their order.
    EXPECT_EQ(i, next_of_thread[t]++);
  }
  EXPECT_FALSE(delegate_.off_thread);
}

TEST_F(NetWsTest, ReconnectsAfterTheServerDropsTheConnection) {
  WSClient client;
  Connect(client, Params(server_.Url("/ws", "ws")));
  server_.DropWebSockets();
  // Connect has already seen one kConnected, so a second one proves that the client came back by
  // itself.
  ASSERT_TRUE(delegate_.Wait([](Delegate& d) { return d.CountState(WSConnectionState::kConnected) >= 2; }));
  {
    // The scope must end before the next Wait, which locks the same mutex.
    std::lock_guard<std::mutex> lock(delegate_.mu);
    EXPECT_GE(delegate_.CountState(WSConnectionState::kDisconnected), 1u);
    EXPECT_FALSE(delegate_.errors.empty());
  }
  EXPECT_GE(server_.handshakes().size(), 2u);
  // The new connection carries traffic again.
  ASSERT_TRUE(client.IsConnected());
  ASSERT_EQ(client.AsyncSendBinary("again", 5), Status::kOk);
  // Nothing was sent before the drop, so whatever message arrives came over the new connection.
  ASSERT_TRUE(delegate_.Wait([](Delegate& d) { return !d.messages.empty(); }));
}

TEST_F(NetWsTest, SilentPeerIsDetectedByPingsAndReconnected) {
  // The handshake is still answered, as Connect depends on it. With no drop from the server's
  // side, the disconnect has to come from the client's own idle check.
  server_.set_mute_websockets(true);
  WSClient client;
  auto params = Params(server_.Url("/ws", "ws"));
  // Has to be set before Connect, which hands the parameters to the client.
  params.idle_timeout_ms = 300;
  Connect(client, params);
  ASSERT_TRUE(delegate_.Wait([](Delegate& d) { return d.CountState(WSConnectionState::kDisconnected) >= 1; }));
  ASSERT_TRUE(server_.WaitHandshakes(2));
}

TEST_F(NetWsTest, NoCallbackAfterStopOrRemoveReturns) {
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "remove");
    // Each round gets a fresh delegate and client, so the counters start at zero. The delegate is
    // declared first and therefore outlives the client.
    Delegate delegate(executor_.get());
    WSClient client;
    ASSERT_EQ(client.ConfigConnection(Params(server_.Url("/ws", "ws"))), Status::kOk);
    ASSERT_EQ(client.AddDelegate(&delegate, executor_), Status::kOk);
    ASSERT_EQ(client.StartConnection(), Status::kOk);
    ASSERT_TRUE(delegate.Wait([](Delegate& d) { return d.CountState(WSConnectionState::kConnected) >= 1; }));
    // Let echoes pile up on a held executor, then stop while they wait there.
    executor_->Hold();
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(client.AsyncSendBinary("x", 1), Status::kOk);
    }
    // Without this wait the echoes might still be on the network, and the stop would have nothing
    // queued to suppress.
    ASSERT_TRUE(executor_->WaitQueued(10));
    if (by_stop) {
      ASSERT_EQ(client.StopConnection(), Status::kOk);
      EXPECT_FALSE(client.IsConnected());
      EXPECT_EQ(client.AsyncSendBinary("x", 1), Status::kInvalidState);
    } else {
      // The client stays connected on this path, so it is the removal alone that has to silence
      // the queued echoes.
      ASSERT_EQ(client.RemoveDelegate(&delegate), Status::kOk);
    }
    // Set before the release, so that any of the ten held echoes that still reached the delegate
    // would count as late.
    delegate.closed = true;
    executor_->Release();
    // The queue has to run dry before late_calls means anything, and before the delegate goes out
    // of scope.
    ASSERT_TRUE(executor_->Drain());
    EXPECT_EQ(delegate.late_calls, 0);
  }
}

TEST_F(NetWsTest, StopMayBeCalledInsideACallback) {
  WSClient client;
  // Stops the client from the executor's own thread, where a stop that waited for the running
  // callback to finish would wait for itself.
  struct Stopper : Delegate {
    using Delegate::Delegate;
    WSClient* client = nullptr;
    std::atomic<bool> stopped{false};
    void OnMessageReceived(const uint8_t* data, uint64_t length) override {
      Delegate::OnMessageReceived(data, length);
      // exchange returns the old value, so the stop runs for the first message and is skipped for
      // later ones.
      if (!stopped.exchange(true)) {
        EXPECT_EQ(client->StopConnection(), Status::kOk);
        closed = true;
      }
    }
  } stopper(executor_.get());
  stopper.client = &client;
  ASSERT_EQ(client.ConfigConnection(Params(server_.Url("/ws", "ws"))), Status::kOk);
  ASSERT_EQ(client.AddDelegate(&stopper, executor_), Status::kOk);
  ASSERT_EQ(client.StartConnection(), Status::kOk);
  ASSERT_TRUE(stopper.Wait([](Delegate& d) { return d.CountState(WSConnectionState::kConnected) >= 1; }));
  // Results are ignored because the first echo may stop the client while this loop is still
  // sending.
  for (int i = 0; i < 5; ++i) {
    (void)client.AsyncSendBinary("y", 1);
  }
  ASSERT_TRUE(stopper.Wait([](Delegate& d) { return !d.messages.empty(); }));
  // The recorded message can wake the test before StopConnection has run inside the callback.
  // Draining lets that callback finish first.
  ASSERT_TRUE(executor_->Drain());
  EXPECT_EQ(stopper.late_calls, 0);
  EXPECT_FALSE(client.IsConnected());
}

// A delegate that throws out of a callback, whatever it throws, leaves neither the client nor its executor
// stuck: the events after it arrive, sends go out, and a removal still ends the delegate's callbacks. (The
// test executor does not catch: an exception that escaped would end the test program.)
TEST_F(NetWsTest, ADelegateThatThrowsLeavesTheClientAndItsExecutorWorking) {
  struct Thrower : Delegate {
    using Delegate::Delegate;
    std::function<void()> fault;
    bool on_connected = false;  // else on the first message
    std::atomic<int> thrown{0};
    // Counted before the event is recorded, so a test that saw the event sees its count.
    void OnConnectionStateChanged(WSConnectionState state, const std::string& url) override {
      // The && chain counts nothing but kConnected events in this mode, and the post-increment
      // makes the first of them see 0.
      const bool first = on_connected && state == WSConnectionState::kConnected && thrown++ == 0;
      Delegate::OnConnectionStateChanged(state, url);
      if (first) fault();
    }
    void OnMessageReceived(const uint8_t* data, uint64_t length) override {
      // In this mode each message raises the count, but the first alone throws.
      const bool first = !on_connected && thrown++ == 0;
      Delegate::OnMessageReceived(data, length);
      if (first) fault();
    }
  };
  for (const wevra::test::CallbackThrow& t : wevra::test::everyKindOfThrow()) {
    for (bool on_connected : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (on_connected ? ", on connecting" : ", on the first message"));
      Thrower thrower(executor_.get());
      thrower.fault = t.fault;
      thrower.on_connected = on_connected;
      WSClient client;
      ASSERT_EQ(client.ConfigConnection(Params(server_.Url("/ws", "ws"))), Status::kOk);
      ASSERT_EQ(client.AddDelegate(&thrower, executor_), Status::kOk);
      ASSERT_EQ(client.StartConnection(), Status::kOk);
      ASSERT_TRUE(thrower.Wait([](Delegate& d) { return d.CountState(WSConnectionState::kConnected) >= 1; }));
      for (const char* message : {"first", "second", "third"}) {
        ASSERT_EQ(client.AsyncSendBinary(message, std::strlen(message)), Status::kOk);
      }
      ASSERT_TRUE(thrower.Wait([](Delegate& d) { return d.messages.size() >= 3; }));
      // Throwing on connect counts one kConnected; otherwise the three messages are counted,
      // although one of them threw.
      EXPECT_EQ(thrower.thrown.load(), on_connected ? 1 : 3);
      {
        std::lock_guard<std::mutex> lock(thrower.mu);
        EXPECT_EQ(thrower.messages, (std::vector<std::string>{"first", "second", "third"}));
      }
      ASSERT_EQ(client.RemoveDelegate(&thrower), Status::kOk);
      thrower.closed = true;
      // The connection is still up, so the send succeeds and its echo has no delegate left to
      // reach.
      ASSERT_EQ(client.AsyncSendBinary("late", 4), Status::kOk);
      ASSERT_TRUE(executor_->Drain());
      EXPECT_EQ(thrower.late_calls, 0);
      EXPECT_FALSE(thrower.off_thread);
      ASSERT_EQ(client.StopConnection(), Status::kOk);
    }
  }
}

TEST_F(NetWsTest, SecureConnectionTrustsTheConfiguredCertificate) {
  wevra::test::TempDir dir;
  TestCertificate certificate = TestCertificate::Generate(dir.path());
  TestServer tls_server(&certificate);
  WSClient client;
  // The generated certificate is passed as the CA file, so it serves as its own trust root.
  Connect(client, Params(tls_server.Url("/ws", "wss"), certificate.cert_file));
  ASSERT_EQ(client.AsyncSendBinary("secure", 6), Status::kOk);
  ASSERT_TRUE(delegate_.Wait([](Delegate& d) { return !d.messages.empty(); }));
  std::lock_guard<std::mutex> lock(delegate_.mu);
  EXPECT_EQ(delegate_.messages.front(), "secure");
}

TEST_F(NetWsTest, UntrustedCertificateNeverConnects) {
  wevra::test::TempDir dir;
  TestCertificate certificate = TestCertificate::Generate(dir.path());
  TestServer tls_server(&certificate);
  WSClient client;
  // Same kind of server as in the test above, but with no CA file, so trust is what differs.
  ASSERT_EQ(client.ConfigConnection(Params(tls_server.Url("/ws", "wss"))), Status::kOk);
  ASSERT_EQ(client.AddDelegate(&delegate_, executor_), Status::kOk);
  ASSERT_EQ(client.StartConnection(), Status::kOk);
  // Two disconnects show that the client retried after the first failure and was turned away
  // again.
  ASSERT_TRUE(delegate_.Wait([](Delegate& d) { return d.CountState(WSConnectionState::kDisconnected) >= 2; }));
  EXPECT_FALSE(client.IsConnected());
  std::lock_guard<std::mutex> lock(delegate_.mu);
  EXPECT_EQ(delegate_.CountState(WSConnectionState::kConnected), 0u);
  EXPECT_NE(delegate_.errors.front().find("tls"), std::string::npos);
}

TEST_F(NetWsTest, ConfigurationRefusesWhatCouldBreakTheHandshake) {
  // Each case spoils one thing in an otherwise valid configuration, so the refusal can be traced
  // to that change.
  struct Case {
    const char* name;
    std::function<void(WSClientConnectionParams&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"no url", [](auto& p) { p.urls.clear(); }},
           {"other scheme", [](auto& p) { p.urls = {"http://127.0.0.1/ws"}; }},
           {"header the handshake owns",
            [](auto& p) {
              p.custom_headers = {"Host", "evil"};
            }},
           {"header injection",
            [](auto& p) {
              // The CR LF in the value would end the X-A line and make X-B a header of its own.
              p.custom_headers = {"X-A", "v\r\nX-B: 1"};
            }},
           {"name without value", [](auto& p) { p.custom_params.push_back("lonely"); }},
       }) {
    SCOPED_TRACE(c.name);
    auto params = Params(server_.Url("/ws", "ws"));
    c.change(params);
    WSClient client;
    // A refused configuration leaves the client unconfigured, so starting and sending both report
    // kInvalidState.
    EXPECT_EQ(client.ConfigConnection(params), Status::kInvalidArgument);
    EXPECT_EQ(client.StartConnection(), Status::kInvalidState);
    EXPECT_EQ(client.AsyncSendBinary("x", 1), Status::kInvalidState);
  }
}

}  // namespace

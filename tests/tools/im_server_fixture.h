/*
 * Runs an ImServer inside the test process and talks to it over the loopback address. A request
 * goes from a builder through postAs, post and exchange, each on a connection of its own, and
 * comes back through parseResponse. Pushes take another way: WsUser queues the frames its
 * callbacks receive, nextFrame hands them out in order and payloadOf opens them. The callbacks and
 * the waiting test share WsUser's state under one mutex. start() has to succeed before port_ means
 * anything, and online() comes before a push is expected.
 */
#pragma once

// The server tests' shared pieces: raw HTTP exchanges, request builders, a long-connection user and a fixture
// with a running server.
#include "tools/server/im_server.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "frame.pb.h"
#include "im_api.pb.h"
#include "platform/net/executor.h"
#include "platform/net/ws_client.h"
#include "tests/platform/net_test_server.h"

namespace wevra::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Only a guard against a hung test; nothing is asserted about how long anything takes.
constexpr auto kHangGuard = std::chrono::seconds(60);

// The conversation that start() adds for users 1 and 2, with short id 11 and type 1; user 3 is
// left out of it.
constexpr char kConv[] = "0:1:1:2";
// Both ids are given to the server in start() and expected on each frame in payloadOf, so a push
// with other routing ids fails the test.
constexpr int32_t kServiceId = 7;
constexpr int32_t kMethodId = 9;

struct HttpReply {
  int status = 0;
  std::string body;
};

// Works on a plain and on a TLS stream, which the caller has already connected. The calls take no
// error code, so a failure throws, also when the server closes without answering; tests of dropped
// answers count on that.
template <class Stream>
HttpReply exchange(Stream& stream, const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers, http::verb verb) {
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/x-protobuf");
  // Set after the defaults and replacing a field of the same name, so a caller can change the
  // content type or the host.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Has to follow the body, because it works out the content length from it.
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

HttpReply post(uint16_t port, const std::string& target, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers, http::verb verb = http::verb::post) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  HttpReply reply = exchange(stream, target, body, headers, verb);
  beast::error_code ec;
  // The reply is already complete, so an error here, such as a peer that closed first, is ignored.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return reply;
}

// The functions here have internal linkage, so each source that includes the header gets its own
// copy, and the attribute keeps an unused one from raising a warning.
[[maybe_unused]] HttpReply postTls(uint16_t port, const std::string& ca_pem, const std::string& target,
                                   const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   http::verb verb = http::verb::post) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca_pem));
  // Set before the stream is made, since the stream takes its settings from the context when it is
  // built. Without peer verification the handshake would accept any certificate and the test would
  // prove nothing about ca_pem.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(stream, target, body, headers, verb);
}

// The type and short id are those of kConv even when another conversation is named.
[[maybe_unused]] im_proto::Request sendRequest(int64_t sequence_id, const std::string& conversation,
                                               const std::string& client_id, const std::string& content) {
  im_proto::Request request;
  request.set_cmd(im_proto::SEND_MESSAGE);
  request.set_sequence_id(sequence_id);
  im_proto::SendMessageRequestBody* body = request.mutable_body()->mutable_send_message_body();
  body->set_conversation_id(conversation);
  body->set_conversation_type(1);
  body->set_conversation_short_id(11);
  body->set_content(content);
  body->set_message_type(7);
  body->set_client_message_id(client_id);
  return request;
}

[[maybe_unused]] im_proto::Request pullRequest(int64_t sequence_id, int64_t cursor, int32_t limit) {
  im_proto::Request request;
  request.set_cmd(im_proto::GET_MESSAGES_BY_USER);
  request.set_sequence_id(sequence_id);
  request.set_inbox_type(0);
  im_proto::MessagesPerUserRequestBody* body = request.mutable_body()->mutable_messages_per_user_body();
  body->set_cursor(cursor);
  body->set_limit(limit);
  return request;
}

// Failures are recorded but do not stop the caller, who then gets a Response that may be empty.
[[maybe_unused]] im_proto::Response parseResponse(const HttpReply& reply) {
  im_proto::Response response;
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(response.ParseFromString(reply.body));
  return response;
}

// A long-connection client as the library runs it: the network layer's WebSocket client with the token header.
class WsUser : public halvane::WSClientDelegate {
 public:
  // Ends the connection and the registration while the members that the callbacks write to still
  // exist. Members are destroyed in reverse order, so the mutex and the queues would go before the
  // client.
  ~WsUser() override {
    (void)client_.StopConnection();
    (void)client_.RemoveDelegate(this);
  }

  // True means only that each step was accepted, not that the connection is up; waitState tells
  // that. The delegate is added before the start so that the first state report is not missed.
  bool connect(const std::string& url, const std::string& token, const std::string& ca_file = {}) {
    halvane::WSClientConnectionParams params;
    params.AddUrl(url);
    // Names and values are added in turn, so these four calls make two headers.
    params.AddCustomHeader("Sec-WebSocket-Protocol");
    params.AddCustomHeader("pbbp2");
    params.AddCustomHeader("X-Qz-Token");
    params.AddCustomHeader(token);
    params.ca_file = ca_file;
    params.reconnect_initial_delay_ms = 20;
    params.reconnect_max_delay_ms = 200;
    return client_.SetupMode(2) == halvane::Status::kOk && client_.ConfigConnection(params) == halvane::Status::kOk &&
           client_.AddDelegate(this, executor_) == halvane::Status::kOk &&
           client_.StartConnection() == halvane::Status::kOk;
  }

  bool send(const im_proto::Request& request) {
    im_proto::Frame frame;
    frame.set_seqid(static_cast<uint64_t>(request.sequence_id()));
    frame.set_logid(1);
    frame.set_service(1);
    frame.set_method(1);
    frame.set_payload_encoding("pb");
    frame.set_payload_type("pb");
    // Partial serialisation does not insist on required fields, so a test can also send an
    // incomplete request.
    frame.set_payload(request.SerializePartialAsString());
    std::string bytes = frame.SerializePartialAsString();
    return client_.AsyncSendBinary(bytes.data(), bytes.size()) == halvane::Status::kOk;
  }

  // Waits until the n-th (1-based) report of the state.
  bool waitState(halvane::WSConnectionState state, int occurrence = 1) {
    // Counts over all reports so far, so a state reached before the call is found at once. After a
    // reconnect, the second kConnected is waited for with occurrence 2.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard,
                        [&] { return std::count(states_.begin(), states_.end(), state) >= occurrence; });
  }

  bool waitError() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return !errors_.empty(); });
  }

  // Takes the oldest frame, waiting for one if needed. Nothing comes back after the hang guard, so
  // callers assert the result before they use it.
  std::optional<im_proto::Frame> nextFrame() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHangGuard, [&] { return !frames_.empty(); })) return std::nullopt;
    im_proto::Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // Does not wait: 0 says that no frame is queued now, not that none is on its way.
  size_t pendingFrames() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

  void OnConnectionStateChanged(halvane::WSConnectionState state, const std::string&) override {
    std::lock_guard lock(mu_);
    states_.push_back(state);
    // Waits for states, errors and frames share one condition variable, so all of them are woken
    // and each checks its own condition.
    cv_.notify_all();
  }
  void OnConnectionError(halvane::WSConnectionState, const std::string&, const std::string& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error);
    cv_.notify_all();
  }
  void OnMessageReceived(const uint8_t* data, uint64_t length) override {
    im_proto::Frame frame;
    bool parsed = frame.ParseFromArray(data, static_cast<int>(length));
    std::lock_guard lock(mu_);
    // A frame that cannot be parsed is not queued, so a test sees it only as a frame that never
    // comes.
    if (parsed) frames_.push_back(std::move(frame));
    cv_.notify_all();
  }

 private:
  // Declared before the client, and so destroyed after it.
  std::shared_ptr<test::TestExecutor> executor_ = std::make_shared<test::TestExecutor>();
  halvane::WSClient client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<halvane::WSConnectionState> states_;
  std::vector<std::string> errors_;
  std::deque<im_proto::Frame> frames_;
};

[[maybe_unused]] im_proto::Response payloadOf(const im_proto::Frame& frame) {
  im_proto::Response response;
  EXPECT_EQ(frame.service(), kServiceId);
  EXPECT_EQ(frame.method(), kMethodId);
  EXPECT_TRUE(response.ParseFromString(frame.payload()));
  return response;
}

class ImServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(const ImServerOptions& base) {
    ImServerOptions options = base;
    // Written over the copy, so values for the two ids in base have no effect.
    options.im_service_id = kServiceId;
    options.im_method_id = kMethodId;
    // Users and conversation are in the store before the server accepts anyone, so the first
    // request already finds them.
    server_.store().addUser(1, "tok-a");
    server_.store().addUser(2, "tok-b");
    server_.store().addUser(3, "tok-c");
    ASSERT_TRUE(server_.store().addConversation({kConv, 11, 1, 0, {1, 2}}));
    auto port = server_.start(options);
    // A fatal failure here returns from start(), and with it from SetUp, and the test body is then
    // not run.
    ASSERT_TRUE(port.ok()) << port.desc();
    port_ = *port;
  }

  std::string wsUrl(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/ws";
  }

  // Connected as both ends see it: the server registers a connection, and pushes to it, only once it wrote
  // the handshake's acceptance, which the client may read first. connections: the user's count by then.
  ::testing::AssertionResult online(WsUser& user, const std::string& token, int64_t user_id, size_t connections = 1,
                                    const char* scheme = "ws", const std::string& ca_file = {}) {
    if (!user.connect(wsUrl(scheme), token, ca_file)) return ::testing::AssertionFailure() << "connect refused";
    if (!user.waitState(halvane::WSConnectionState::kConnected)) {
      return ::testing::AssertionFailure() << "the client never connected";
    }
    if (!server_.waitForConnectionCount(user_id, connections, kHangGuard)) {
      return ::testing::AssertionFailure() << "the server never counted the connection";
    }
    return ::testing::AssertionSuccess();
  }

  HttpReply postAs(const std::string& token, const std::string& path, const im_proto::Request& request) {
    return post(port_, "/api/" + path + "?aid=1", request.SerializePartialAsString(), {{"X-Qz-Token", token}});
  }

  // Each test gets a new fixture, so messages, overrides and observed requests do not carry over.
  // A WsUser local to the test body is destroyed before the server.
  ImServer server_;
  uint16_t port_ = 0;
};

}  // namespace
}  // namespace wevra::tools

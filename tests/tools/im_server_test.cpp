/*
 * Runs a local IM server and checks what its clients see against what it keeps. Requests reach it
 * as HTTP posts or as frames on a long connection, plain or over TLS; an accepted send is stored,
 * answered to the caller and pushed to the open connections of the conversation's members. The
 * tests follow a send along that path: the answer, then the store, then the frames that the users
 * read. Users have to be online before a send whose push a test expects, and answers share a
 * connection with pushes, so the order of frames matters.
 */
#include "tests/tools/im_server_fixture.h"

namespace wevra::tools {
namespace {

TEST_F(ImServerTest, HttpSendStoresMessageAndEchoesTheEnvelope) {
  im_proto::Response response =
      parseResponse(postAs("tok-a", "v1/message/send", sendRequest(10001, kConv, "c-1", "hi")));
  EXPECT_EQ(response.cmd(), im_proto::SEND_MESSAGE);
  EXPECT_EQ(response.sequence_id(), 10001);
  EXPECT_EQ(response.status_code(), 0);
  ASSERT_TRUE(response.body().has_send_message_body());
  const auto& answer = response.body().send_message_body();
  EXPECT_EQ(answer.client_message_id(), "c-1");
  EXPECT_NE(answer.server_message_id(), 0);

  auto stored = server_.store().messages(kConv);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].server_message_id(), answer.server_message_id());
  EXPECT_EQ(stored[0].sender(), 1);
  EXPECT_EQ(stored[0].content(), "hi");
  // Only the spacing of the index is fixed here: it has to be a multiple of kIndexStep, whatever
  // the multiple.
  EXPECT_EQ(stored[0].index_in_conversation() % ImStore::kIndexStep, 0);
  EXPECT_EQ(stored[0].ext().at("s:client_message_id"), "c-1");
  EXPECT_EQ(server_.requestCount(im_proto::SEND_MESSAGE), 1);
}

// The two sends differ only in their sequence ids, 10001 and 10002. The shared client message id
// c-1 is what marks the second one as a retry.
TEST_F(ImServerTest, RetriedSendWithTheSameClientIdIsStoredOnce) {
  auto first = parseResponse(postAs("tok-a", "v1/message/send", sendRequest(10001, kConv, "c-1", "hi")));
  auto again = parseResponse(postAs("tok-a", "v1/message/send", sendRequest(10002, kConv, "c-1", "hi")));
  EXPECT_EQ(again.sequence_id(), 10002);
  // Two failed sends would compare equal too, as both ids would read 0; the store size of 1 in the
  // next check rules that out.
  EXPECT_EQ(again.body().send_message_body().server_message_id(), first.body().send_message_body().server_message_id());
  EXPECT_EQ(server_.store().messages(kConv).size(), 1u);
}

TEST_F(ImServerTest, RefusedSendsAnswerWithAServerStatusAndStoreNothing) {
  im_proto::Request mismatched = sendRequest(10001, kConv, "c-1", "x");
  mismatched.set_cmd(im_proto::GET_MESSAGES_BY_USER);
  struct Case {
    const char* name;
    std::string token;
    im_proto::Request request;
    int32_t status;
  };
  // Each row spoils one thing and leaves the rest as in a good send. The token tok-c belongs to a
  // known user outside kConv, which is why it gets another status than an unknown token.
  const Case cases[] = {
      {"unknown token", "nobody", sendRequest(10001, kConv, "c-1", "x"), im_proto::INVALID_TOKEN},
      {"not a member", "tok-c", sendRequest(10001, kConv, "c-1", "x"), im_proto::USER_NOT_IN_GROUP},
      {"no conversation", "tok-a", sendRequest(10001, "0:1:9:9", "c-1", "x"), im_proto::CONVERSATION_NOT_FOUND},
      {"command not of the path", "tok-a", mismatched, im_proto::INVALID_CMD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    im_proto::Response response = parseResponse(postAs(c.token, "v1/message/send", c.request));
    EXPECT_EQ(response.status_code(), c.status);
    EXPECT_EQ(response.sequence_id(), 10001);
    EXPECT_FALSE(response.error_desc().empty());
  }
  EXPECT_TRUE(server_.store().messages(kConv).empty());
}

TEST_F(ImServerTest, HttpOnlyAcceptsPostsOnKnownPaths) {
  std::string body = sendRequest(10001, kConv, "c-1", "x").SerializePartialAsString();
  EXPECT_EQ(post(port_, "/api/v1/message/unknown", body, {{"X-Qz-Token", "tok-a"}}).status, 404);
  EXPECT_EQ(post(port_, "/api/v1/message/send", body, {{"X-Qz-Token", "tok-a"}}, http::verb::get).status, 405);
  // Each of the three bytes has its continuation bit set, so the first protobuf varint never ends
  // and the body cannot be parsed.
  EXPECT_EQ(post(port_, "/api/v1/message/send", "\xff\xff\xff", {{"X-Qz-Token", "tok-a"}}).status, 400);
  EXPECT_TRUE(server_.store().messages(kConv).empty());
}

// Three messages are read in pages of two: cursor 0 starts the stream and gives 0 and 1, then the
// returned cursor gives 2 and has_more turns false.
TEST_F(ImServerTest, InboxPullPagesThroughTheUsersStream) {
  // Each message gets its own client id, c-0 to c-2; with a shared one the later sends would count
  // as retries and only one would be stored.
  for (int i = 0; i < 3; ++i) {
    auto sent = parseResponse(
        postAs("tok-a", "v1/message/send", sendRequest(10001 + i, kConv, "c-" + std::to_string(i), std::to_string(i))));
    ASSERT_EQ(sent.status_code(), 0);
  }
  auto first = parseResponse(postAs("tok-b", "v1/message/get_by_user", pullRequest(20001, 0, 2)));
  ASSERT_EQ(first.status_code(), 0);
  EXPECT_EQ(first.sequence_id(), 20001);
  const auto& page = first.body().messages_per_user_body();
  ASSERT_EQ(page.messages_size(), 2);
  EXPECT_EQ(page.messages(0).content(), "0");
  EXPECT_EQ(page.messages(1).content(), "1");
  EXPECT_TRUE(page.has_more());

  auto rest = parseResponse(postAs("tok-b", "v1/message/get_by_user", pullRequest(20002, page.next_cursor(), 2)));
  const auto& last = rest.body().messages_per_user_body();
  ASSERT_EQ(last.messages_size(), 1);
  EXPECT_EQ(last.messages(0).content(), "2");
  EXPECT_FALSE(last.has_more());

  // A user of no conversation has an empty stream, not an error.
  auto empty = parseResponse(postAs("tok-c", "v1/message/get_by_user", pullRequest(20003, 0, 10)));
  EXPECT_EQ(empty.status_code(), 0);
  EXPECT_EQ(empty.body().messages_per_user_body().messages_size(), 0);
  EXPECT_FALSE(empty.body().messages_per_user_body().has_more());
}

// Bob's first frame is the push, while alice gets two frames in a fixed order: the answer to her
// send, then the push of her own message.
TEST_F(ImServerTest, FrameSendIsAnsweredOnItsConnectionThenPushedToEveryConnectionOfTheMembers) {
  WsUser alice;
  WsUser bob;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(online(bob, "tok-b", 2));

  ASSERT_TRUE(alice.send(sendRequest(10001, kConv, "c-ws", "over ws")));
  auto answer_frame = alice.nextFrame();
  ASSERT_TRUE(answer_frame);
  EXPECT_EQ(answer_frame->seqid(), 10001u);
  im_proto::Response answer = payloadOf(*answer_frame);
  EXPECT_EQ(answer.sequence_id(), 10001);
  EXPECT_EQ(answer.status_code(), 0);
  EXPECT_NE(answer.body().send_message_body().server_message_id(), 0);

  auto push_frame = bob.nextFrame();
  ASSERT_TRUE(push_frame);
  im_proto::Response push = payloadOf(*push_frame);
  EXPECT_EQ(push.cmd(), im_proto::NEW_MSG_NOTIFY);
  // No request asked for a push, so its sequence id is 0 and cannot be taken for that of an
  // answer.
  EXPECT_EQ(push.sequence_id(), 0);
  ASSERT_TRUE(push.body().has_has_new_message_notify());
  const auto& notify = push.body().has_new_message_notify();
  EXPECT_EQ(notify.conversation_id(), kConv);
  EXPECT_EQ(notify.message().content(), "over ws");
  EXPECT_EQ(notify.message().sender(), 1);
  EXPECT_EQ(notify.message().server_message_id(), answer.body().send_message_body().server_message_id());
  // This is the first message of the conversation, so its version goes from 0 to 1.
  EXPECT_EQ(notify.previous_conversation_version(), 0);
  EXPECT_EQ(notify.conversation_version(), 1);
  EXPECT_EQ(notify.badge_count(), 1);

  // The sending connection gets the push too, after its answer and without a badge for its own message: the
  // answer carries no cursor, the push does.
  auto own_frame = alice.nextFrame();
  ASSERT_TRUE(own_frame);
  im_proto::Response own = payloadOf(*own_frame);
  EXPECT_EQ(own.cmd(), im_proto::NEW_MSG_NOTIFY);
  EXPECT_EQ(own.sequence_id(), 0);
  EXPECT_EQ(own.body().has_new_message_notify().message().server_message_id(),
            answer.body().send_message_body().server_message_id());
  EXPECT_EQ(own.body().has_new_message_notify().conversation_version(), 1);
  EXPECT_EQ(own.body().has_new_message_notify().badge_count(), 0);

  // Nothing else was queued for it: a pull's answer comes next.
  ASSERT_TRUE(alice.send(pullRequest(10002, 0, 10)));
  auto next = alice.nextFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(payloadOf(*next).sequence_id(), 10002);
}

TEST_F(ImServerTest, HttpSendPushesToEveryConnectionOfTheMembers) {
  WsUser alice;
  WsUser bob;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(online(bob, "tok-b", 2));

  ASSERT_EQ(
      parseResponse(postAs("tok-a", "v1/message/send", sendRequest(10001, kConv, "c-h", "via http"))).status_code(), 0);
  // The sender's other devices learn of the message too, without a badge for their own message.
  for (auto [user, badge] : {std::pair{&alice, 0}, {&bob, 1}}) {
    auto frame = user->nextFrame();
    ASSERT_TRUE(frame);
    im_proto::Response push = payloadOf(*frame);
    EXPECT_EQ(push.cmd(), im_proto::NEW_MSG_NOTIFY);
    EXPECT_EQ(push.body().has_new_message_notify().message().content(), "via http");
    EXPECT_EQ(push.body().has_new_message_notify().badge_count(), badge);
  }
}

TEST_F(ImServerTest, SilentHookLeavesTheRequestUnansweredAndUnhandled) {
  // Only sends are silenced. The pull that follows is still answered, and a reply to the send
  // would have had to come before that answer.
  server_.setRequestHook([](const ObservedRequest& request) {
    return request.cmd == im_proto::SEND_MESSAGE ? HookAction::kSilent : HookAction::kAnswer;
  });
  WsUser alice;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(alice.send(sendRequest(10001, kConv, "c-s", "lost")));
  ASSERT_TRUE(alice.send(pullRequest(10002, 0, 10)));
  // Answers leave one connection in order: the pull's answer first means the send got none.
  auto frame = alice.nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(payloadOf(*frame).sequence_id(), 10002);
  // The request counts as received although the hook kept it from being handled, hence a count of
  // 1 next to an empty store.
  EXPECT_EQ(server_.requestCount(im_proto::SEND_MESSAGE), 1);
  EXPECT_TRUE(server_.store().messages(kConv).empty());

  auto seen = server_.observed();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].over_ws);
  EXPECT_EQ(seen[0].user_id, 1);
  EXPECT_EQ(seen[0].sequence_id, 10001);
}

TEST_F(ImServerTest, DroppedConnectionsAreReopenedByTheClient) {
  // exchange hands out true once: the first request is dropped and those after it are answered.
  // The hook holds drop_next by reference, so it has to outlive the requests.
  std::atomic<bool> drop_next{true};
  server_.setRequestHook([&](const ObservedRequest&) {
    return drop_next.exchange(false) ? HookAction::kDropConnection : HookAction::kAnswer;
  });
  WsUser alice;
  ASSERT_TRUE(alice.connect(wsUrl(), "tok-a"));
  ASSERT_TRUE(alice.waitState(halvane::WSConnectionState::kConnected));
  ASSERT_TRUE(alice.send(sendRequest(10001, kConv, "c-d", "dropped")));
  ASSERT_TRUE(alice.waitState(halvane::WSConnectionState::kDisconnected));
  // The second argument tells one visit to a state from the next. The connection is up three
  // times: after connect, after the hook's drop and after dropConnections; the third time ends
  // with stop.
  ASSERT_TRUE(alice.waitState(halvane::WSConnectionState::kConnected, 2));
  // The client may read the server's acceptance before the server has counted the new connection.
  ASSERT_TRUE(server_.waitForConnectionCount(1, 1, kHangGuard));

  // This needs the connection to be counted already, which the wait above ensures; a drop that
  // came earlier could find no connection to close.
  server_.dropConnections(1);
  ASSERT_TRUE(alice.waitState(halvane::WSConnectionState::kDisconnected, 2));
  ASSERT_TRUE(alice.waitState(halvane::WSConnectionState::kConnected, 3));
  EXPECT_TRUE(server_.store().messages(kConv).empty());
  EXPECT_EQ(alice.pendingFrames(), 0u);

  // Stopping the server closes its connections rather than leaving them open and unserved.
  server_.stop();
  ASSERT_TRUE(alice.waitState(halvane::WSConnectionState::kDisconnected, 3));
}

// A long-connection request handled and then dropped: stored and pushed as usual, the answer lost with the
// connection.
TEST_F(ImServerTest, HandledThenDroppedOverTheLongConnectionStoresAndPushesButNeverAnswers) {
  WsUser alice;
  WsUser bob;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(online(bob, "tok-b", 2));
  // The override applies to one request on the long connection, so it has to be in place before
  // the send and is used up by it.
  ASSERT_EQ(server_
                .control("POST", "/__control/override",
                         R"({"cmd":100,"transport":"ws","action":"handle_then_drop","times":1})")
                .status,
            200);
  ASSERT_TRUE(alice.send(sendRequest(10001, kConv, "c-hd", "handled")));
  ASSERT_TRUE(alice.waitState(halvane::WSConnectionState::kDisconnected));
  // Alice misses more than the answer: her own push, which would follow it on the same connection,
  // is absent too.
  EXPECT_EQ(alice.pendingFrames(), 0u);
  auto push = bob.nextFrame();
  ASSERT_TRUE(push);
  EXPECT_EQ(payloadOf(*push).body().has_new_message_notify().message().content(), "handled");
  ASSERT_EQ(server_.store().messages(kConv).size(), 1u);
  EXPECT_EQ(server_.requestCount(im_proto::SEND_MESSAGE), 1);
}

TEST_F(ImServerTest, HandshakeNamesTheSubProtocolAndRefusesUnknownUsers) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  // The decorator edits the upgrade request as it is built, so it has to be set before handshake.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, "pbbp2");
    request.set("X-Qz-Token", "tok-b");
  }));
  websocket::response_type response;
  ws.handshake(response, "127.0.0.1", "/ws?aid=1");
  EXPECT_EQ(response[http::field::sec_websocket_protocol], "pbbp2");
  ws.close(websocket::close_code::normal);

  WsUser stranger;
  ASSERT_TRUE(stranger.connect(wsUrl(), "nobody"));
  ASSERT_TRUE(stranger.waitError());
}

// Starts the fixture's server with compressed pushes. SetUp takes the place of the inherited one
// and does not call it, since a server that is already started refuses a second start.
class ImServerLz4Test : public ImServerTest {
 protected:
  void SetUp() override {
    ImServerOptions options;
    options.lz4_pushes = true;
    start(options);
  }
};

// Unpacks a payload into a buffer of 1 MiB (1 << 20 bytes). LZ4 returns a negative size for
// malformed input or when the result does not fit, and both give nullopt, as does output that is
// no valid response.
std::optional<im_proto::Response> inflate(const im_proto::Frame& frame) {
  std::string raw(1 << 20, '\0');
  int size = LZ4_decompress_safe(frame.payload().data(), raw.data(), static_cast<int>(frame.payload().size()),
                                 static_cast<int>(raw.size()));
  im_proto::Response response;
  if (size < 0 || !response.ParseFromArray(raw.data(), size)) return std::nullopt;
  return response;
}

TEST_F(ImServerLz4Test, PushesAreCompressedAnswersAndOversizedPushesStayPlain) {
  WsUser alice;
  WsUser bob;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(online(bob, "tok-b", 2));

  // One letter 2000 times over packs far below 2000 bytes, even with the fields around it, so the
  // size check below tells a packed payload from a plain one.
  const std::string small(2000, 'z');
  ASSERT_TRUE(alice.send(sendRequest(10001, kConv, "c-1", small)));
  auto answer = alice.nextFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload_encoding(), "pb");
  EXPECT_EQ(payloadOf(*answer).sequence_id(), 10001);

  auto packed = bob.nextFrame();
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->payload_encoding(), "__lz4");
  EXPECT_LT(packed->payload().size(), small.size());
  auto push = inflate(*packed);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->cmd(), im_proto::NEW_MSG_NOTIFY);
  EXPECT_EQ(push->body().has_new_message_notify().message().content(), small);

  // Beyond what the client inflates, a compressed push would be thrown away; it goes out plain instead.
  const std::string large(60 * 1024, 'q');
  ASSERT_TRUE(alice.send(sendRequest(10002, kConv, "c-2", large)));
  auto plain = bob.nextFrame();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload_encoding(), "pb");
  EXPECT_EQ(payloadOf(*plain).body().has_new_message_notify().message().content(), large);
}

TEST_F(ImServerTest, RawFramesReachEveryConnectionOfTheUserUnchanged) {
  WsUser alice;
  WsUser bob_desk;
  WsUser bob_laptop;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(online(bob_desk, "tok-b", 2));
  ASSERT_TRUE(online(bob_laptop, "tok-b", 2, 2));

  im_proto::Frame raw;
  raw.set_seqid(0);
  raw.set_logid(5);
  raw.set_service(kServiceId);
  raw.set_method(kMethodId);
  raw.set_payload_encoding("__lz4");
  raw.set_payload_type("pb");
  raw.set_payload("\xf0 not lz4");
  server_.sendRawFrame(2, raw.SerializePartialAsString());
  for (WsUser* bob : {&bob_desk, &bob_laptop}) {
    auto frame = bob->nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->SerializePartialAsString(), raw.SerializePartialAsString());
  }
  // Alice's connection got nothing: the answer to her pull is the first frame she sees.
  ASSERT_TRUE(alice.send(pullRequest(10001, 0, 1)));
  auto first = alice.nextFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(payloadOf(*first).sequence_id(), 10001);
}

class ImServerTlsTest : public ImServerTest {
 protected:
  void SetUp() override {
    cert_ = test::TestCertificate::Generate(dir_.path());
    ImServerOptions options;
    options.tls_cert_pem = cert_.cert_pem;
    options.tls_key_pem = cert_.key_pem;
    start(options);
  }

  test::TempDir dir_;
  test::TestCertificate cert_;
};

TEST_F(ImServerTlsTest, BothRoadsWorkOverTls) {
  WsUser bob;
  // The long connection trusts the certificate through its file, while the post below takes the
  // PEM text.
  ASSERT_TRUE(online(bob, "tok-b", 2, 1, "wss", cert_.cert_file));

  HttpReply reply =
      postTls(port_, cert_.cert_pem, "/api/v1/message/send",
              sendRequest(10001, kConv, "c-t", "sealed").SerializePartialAsString(), {{"X-Qz-Token", "tok-a"}});
  EXPECT_EQ(parseResponse(reply).status_code(), 0);
  auto frame = bob.nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(payloadOf(*frame).body().has_new_message_notify().message().content(), "sealed");
}

// Owns its servers instead of using the fixture, whose server is already started when a test
// begins.
TEST(ImServerLifecycleTest, StartTwiceFailsAndStopIsIdempotent) {
  ImServer server;
  auto port = server.start({});
  ASSERT_TRUE(port.ok());
  EXPECT_NE(*port, 0);
  EXPECT_FALSE(server.start({}).ok());
  server.stop();
  server.stop();
  // A stopped server cannot be started again: one object serves for one run.
  EXPECT_FALSE(server.start({}).ok());

  ImServerOptions bad_tls;
  bad_tls.tls_cert_pem = "not a certificate";
  bad_tls.tls_key_pem = "not a key";
  // A fresh object, since the first would refuse any start and hide the reason tested here.
  ImServer other;
  EXPECT_FALSE(other.start(bad_tls).ok());
}

}  // namespace
}  // namespace wevra::tools

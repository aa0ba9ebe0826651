// Held answers of the local IM server: a request is handled and pushed at once, its answer goes out only when a
// release names its command and user, over the long connection and over HTTP alike.
#include <future>
#include <nlohmann/json.hpp>

#include "tests/support/control_client.h"
#include "tests/tools/im_server_fixture.h"

namespace wevra::tools {
namespace {

using nlohmann::json;

class AnswerHoldTest : public ImServerTest {
 public:
  test::ControlClient control() const { return test::ControlClient(port_); }
  size_t release(int32_t cmd, std::optional<int64_t> user) { return control().release(cmd, user); }
  // The message of a push, which must be one.
  static im_proto::MessageBody pushedMessage(const std::optional<im_proto::Frame>& frame) {
    EXPECT_TRUE(frame);
    if (!frame) return {};
    const im_proto::Response push = payloadOf(*frame);
    EXPECT_EQ(push.cmd(), im_proto::NEW_MSG_NOTIFY);
    return push.body().has_new_message_notify().message();
  }
  // The next frame of a user's long connection, which must be an answer.
  static im_proto::Response answerOn(WsUser& user) {
    auto frame = user.nextFrame();
    EXPECT_TRUE(frame);
    return frame ? payloadOf(*frame) : im_proto::Response();
  }
};

TEST_F(AnswerHoldTest, AHeldAnswerGoesOutOnlyWhenReleasedWhileThePushesGoOutAtOnce) {
  for (const char* transport : {"ws", "http"}) {
    SCOPED_TRACE(transport);
    const bool ws = std::string(transport) == "ws";
    WsUser alice;
    WsUser bob;
    ASSERT_TRUE(online(alice, "tok-a", 1));
    ASSERT_TRUE(online(bob, "tok-b", 2));
    ASSERT_TRUE(control().override({{"cmd", im_proto::SEND_MESSAGE}, {"hold", true}, {"times", 1}}));
    const std::string client_id = std::string("held-") + transport;
    const im_proto::Request held = sendRequest(10001, kConv, client_id, "held");
    const size_t stored = server_.store().messages(kConv).size();
    std::future<HttpReply> http_answer;
    // Whatever fails below, the answer an HTTP exchange waits for goes out before the exchange is waited for.
    struct ReleaseOnExit {
      AnswerHoldTest* test;
      ~ReleaseOnExit() { test->release(im_proto::SEND_MESSAGE, std::nullopt); }
    } release_on_exit{this};
    if (ws) {
      ASSERT_TRUE(alice.send(held));
    } else {
      http_answer = std::async(std::launch::async, [&] { return postAs("tok-a", "v1/message/send", held); });
    }
    // Handled at once: stored and pushed to every member, the sender's own connection included.
    const im_proto::MessageBody pushed = pushedMessage(bob.nextFrame());
    EXPECT_EQ(pushed.content(), "held");
    EXPECT_EQ(pushedMessage(alice.nextFrame()).server_message_id(), pushed.server_message_id());
    ASSERT_EQ(server_.store().messages(kConv).size(), stored + 1);

    if (ws) {
      // The connection goes on meanwhile: a later request is answered before the held one.
      ASSERT_TRUE(alice.send(sendRequest(10002, kConv, client_id + "-next", "next")));
      auto next = alice.nextFrame();
      ASSERT_TRUE(next);
      EXPECT_EQ(payloadOf(*next).sequence_id(), 10002);
      EXPECT_EQ(payloadOf(*next).status_code(), 0);
      EXPECT_EQ(pushedMessage(alice.nextFrame()).content(), "next");
      EXPECT_EQ(pushedMessage(bob.nextFrame()).content(), "next");
    } else {
      EXPECT_EQ(http_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // Only a release of its command and user sends it; once.
    EXPECT_EQ(release(im_proto::SEND_MESSAGE, 2), 0u);
    EXPECT_EQ(release(im_proto::GET_MESSAGES_BY_USER, 1), 0u);
    EXPECT_EQ(release(im_proto::SEND_MESSAGE, 1), 1u);
    EXPECT_EQ(release(im_proto::SEND_MESSAGE, std::nullopt), 0u);
    const im_proto::Response answer = ws ? answerOn(alice) : parseResponse(http_answer.get());
    EXPECT_EQ(answer.cmd(), im_proto::SEND_MESSAGE);
    EXPECT_EQ(answer.sequence_id(), 10001);
    EXPECT_EQ(answer.status_code(), 0);
    EXPECT_EQ(answer.body().send_message_body().client_message_id(), client_id);
    EXPECT_EQ(answer.body().send_message_body().server_message_id(), pushed.server_message_id());
    // Used up: the next send is answered as usual.
    auto after =
        parseResponse(postAs("tok-a", "v1/message/send", sendRequest(10003, kConv, client_id + "-after", "x")));
    EXPECT_EQ(after.sequence_id(), 10003);
    EXPECT_TRUE(after.body().has_send_message_body());
    control().post("overrides/clear");
  }
}

// A release without a user sends the held answers of every user, in the order they were held.
TEST_F(AnswerHoldTest, AReleaseWithoutAUserSendsEveryUsersHeldAnswers) {
  WsUser alice;
  WsUser bob;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(online(bob, "tok-b", 2));
  ASSERT_TRUE(control().override({{"cmd", im_proto::SEND_MESSAGE}, {"hold", true}, {"times", 2}}));
  ASSERT_TRUE(alice.send(sendRequest(10001, kConv, "from-a", "a")));
  EXPECT_EQ(pushedMessage(bob.nextFrame()).content(), "a");
  EXPECT_EQ(pushedMessage(alice.nextFrame()).content(), "a");
  ASSERT_TRUE(bob.send(sendRequest(20001, kConv, "from-b", "b")));
  EXPECT_EQ(pushedMessage(alice.nextFrame()).content(), "b");
  EXPECT_EQ(pushedMessage(bob.nextFrame()).content(), "b");
  EXPECT_EQ(release(im_proto::SEND_MESSAGE, std::nullopt), 2u);
  auto to_alice = alice.nextFrame();
  auto to_bob = bob.nextFrame();
  ASSERT_TRUE(to_alice && to_bob);
  EXPECT_EQ(payloadOf(*to_alice).sequence_id(), 10001);
  EXPECT_EQ(payloadOf(*to_bob).sequence_id(), 20001);
}

// An override naming a device serves only the requests whose envelope names it: one of a user's devices is held
// while the other is answered as usual.
TEST_F(AnswerHoldTest, AHoldNamingADeviceHoldsOnlyThatDevicesRequests) {
  WsUser alice;
  WsUser bob;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  ASSERT_TRUE(online(bob, "tok-b", 2));
  ASSERT_TRUE(
      control().override({{"cmd", im_proto::SEND_MESSAGE}, {"device_id", "device-2"}, {"hold", true}, {"times", 1}}));
  im_proto::Request second = sendRequest(10001, kConv, "from-device-2", "held");
  second.set_device_id("device-2");
  ASSERT_TRUE(alice.send(second));
  EXPECT_EQ(pushedMessage(bob.nextFrame()).content(), "held");
  EXPECT_EQ(pushedMessage(alice.nextFrame()).content(), "held");
  im_proto::Request first = sendRequest(10002, kConv, "from-device-1", "answered");
  first.set_device_id("device-1");
  ASSERT_TRUE(alice.send(first));
  auto answered = alice.nextFrame();
  ASSERT_TRUE(answered);
  EXPECT_EQ(payloadOf(*answered).sequence_id(), 10002);
  EXPECT_EQ(pushedMessage(alice.nextFrame()).content(), "answered");
  EXPECT_EQ(release(im_proto::SEND_MESSAGE, 1), 1u);
  auto held = alice.nextFrame();
  ASSERT_TRUE(held);
  EXPECT_EQ(payloadOf(*held).sequence_id(), 10001);
}

// A request held unhandled is handled only at its release: a pull's page then holds the command stored and
// pushed while it waited, over the long connection and over HTTP alike.
TEST_F(AnswerHoldTest, ARequestHeldUnhandledIsHandledAtItsRelease) {
  int32_t stored_commands = 0;
  for (const char* transport : {"ws", "http"}) {
    SCOPED_TRACE(transport);
    const bool ws = std::string(transport) == "ws";
    WsUser bob;
    ASSERT_TRUE(online(bob, "tok-b", 2));
    ASSERT_TRUE(control().override({{"cmd", im_proto::GET_USER_MESSAGE}, {"hold_request", true}, {"times", 1}}));
    struct ReleaseOnExit {
      AnswerHoldTest* test;
      ~ReleaseOnExit() { test->release(im_proto::GET_USER_MESSAGE, std::nullopt); }
    } release_on_exit{this};
    im_proto::Request pull;
    pull.set_cmd(im_proto::GET_USER_MESSAGE);
    pull.set_sequence_id(20481);
    pull.set_inbox_type(0);
    pull.mutable_body()->mutable_get_user_message()->set_version(0);
    pull.mutable_body()->mutable_get_user_message()->set_cmd_index(stored_commands);
    pull.mutable_body()->mutable_get_user_message()->set_source("3");
    std::future<HttpReply> http_answer;
    if (ws) {
      ASSERT_TRUE(bob.send(pull));
    } else {
      http_answer =
          std::async(std::launch::async, [&] { return postAs("tok-b", "v1/message/get_user_message", pull); });
    }
    // Seen, not handled: nothing of it is in the answer yet, which waits.
    ASSERT_TRUE(test::eventually([&] { return server_.requestCount(im_proto::GET_USER_MESSAGE) == (ws ? 1 : 2); }));
    const std::string client_id = std::string("while-held-") + transport;
    control().message({{"conversation_id", kConv},
                       {"sender", 1},
                       {"message_type", 50001},
                       {"client_message_id", client_id},
                       {"content", R"({"command_type":5})"},
                       {"to", {2}}});
    ++stored_commands;
    EXPECT_EQ(pushedMessage(bob.nextFrame()).ext().at("s:client_message_id"), client_id);
    if (!ws) {
      EXPECT_EQ(http_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    EXPECT_EQ(release(im_proto::GET_USER_MESSAGE, 1), 0u);
    EXPECT_EQ(release(im_proto::GET_USER_MESSAGE, 2), 1u);
    const im_proto::Response answer = ws ? answerOn(bob) : parseResponse(http_answer.get());
    EXPECT_EQ(answer.sequence_id(), 20481);
    const auto& commands = answer.body().get_user_message().cmd_messages();
    ASSERT_EQ(commands.messages_size(), 1);
    EXPECT_EQ(commands.messages(0).ext().at("s:client_message_id"), client_id);
    EXPECT_EQ(commands.next_cmd_index(), stored_commands);
  }
}

// Stopped with an answer still held: the connection waiting for it closes, and nothing the held answer kept
// outlives the server.
TEST_F(AnswerHoldTest, AServerStoppedWithAHeldAnswerClosesItsConnection) {
  WsUser bob;
  ASSERT_TRUE(online(bob, "tok-b", 2));
  ASSERT_TRUE(control().override({{"cmd", im_proto::SEND_MESSAGE}, {"hold", true}}));
  auto http_answer = std::async(std::launch::async, [&] {
    return postAs("tok-a", "v1/message/send", sendRequest(10001, kConv, "never-answered", "held"));
  });
  EXPECT_EQ(pushedMessage(bob.nextFrame()).content(), "held");
  server_.stop();
  EXPECT_THROW(http_answer.get(), std::exception);
}

}  // namespace
}  // namespace wevra::tools

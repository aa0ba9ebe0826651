// The host's API requests behind an HTTPS front that speaks HTTP/2 (Node.js's own http2 server,
// tests/support/http2_front.js) and passes each request on to the local IM server's program over HTTP/1.1. The
// long connection is refused, so a message send takes HTTP. The front refuses the send's first stream with
// REFUSED_STREAM, which says the request was not processed. On a connection opened for the send, the library
// sends it once more on a new one: the IM server handles it once and the host is answered 0. On the
// connection an earlier request left open, the shipped libcurl does not name the refusal: the send goes out no
// more, and the host hears it unanswered.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/ffi/conversation_host.h"
#include "tests/support/http2_front.h"

namespace wevra::test::conv {
namespace {

constexpr int32_t kCallSend = 2;
constexpr uint32_t kDataSendReq = 4;
constexpr uint32_t kRespSend = 10;
constexpr uint32_t kSendRespMessage = 3;
constexpr uint32_t kSendRespErrorCode = 4;
constexpr uint32_t kMessageServerId = 1;
constexpr int32_t kCmdSend = 100;
constexpr int64_t kCodeNoResponse = -1003;
constexpr const char* kSendPath = "/api/v1/message/send";

const nlohmann::json kSeed = {{"conversations",
                               {{{"id", "g:front"},
                                 {"short_id", 8301},
                                 {"type", 2},
                                 {"inbox_type", 0},
                                 {"members", {kUser, 101}},
                                 {"owner", 101},
                                 {"name", "front"}}}}};

class Http2RetryTest : public ConversationHostTest {
 protected:
  void SetUp() override {
    ConversationHostTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (Http2Front::NodePath().empty()) {
      GTEST_SKIP() << "node is not installed";
    }
    startServer(kSeed);
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(control_.post("long_connection", {{"accept", false}}).value("ok", false));
    std::string cert;
    std::string key;
    ASSERT_TRUE(writeLocalCertificate(dir_, cert, key));
    front_ = std::make_unique<Http2Front>(Http2Front::Options{cert, key, server_->port(), {kSendPath}});
    ASSERT_TRUE(front_->ok()) << "the HTTP/2 front did not start (" << Http2Front::ScriptPath() << ")";
    // Read when the instance's HTTP engine starts, at getHandle.
    ASSERT_EQ(setenv("SSL_CERT_FILE", cert.c_str(), 1), 0);
    apiUrl_ = front_->Url("/api");
    launch();
  }
  void TearDown() override {
    stop();
    unsetenv("SSL_CERT_FILE");
    front_.reset();
    ConversationHostTest::TearDown();
  }

  int32_t send(const std::string& text) {
    return call(kCallSend, kDataSendReq,
                Wire().bytes(1, "g:front").bytes(2, "{\"text\":\"" + text + "\"}").varint(8, 7));
  }

  std::unique_ptr<Http2Front> front_;
};

TEST_F(Http2RetryTest, ASendWhoseStreamWasRefusedOnAConnectionOpenedForItIsHandledOnceAndAnsweredZero) {
  // The instance talks to the IM server through the front, over HTTP/2, before the send; then, once the
  // pulls of its start are done, the front drops that connection, so the send opens one of its own.
  ASSERT_EQ(fetch("g:front"), "g:front");
  ASSERT_TRUE(front_->DropConnections(std::chrono::milliseconds(500)));
  const Answer answer = answerTo(send("refused once"));
  const Fields resp = answer.resp.record(kRespSend);
  EXPECT_EQ(resp.signedVarint(kSendRespErrorCode), 0);
  EXPECT_GT(resp.record(kSendRespMessage).signedVarint(kMessageServerId), 0);

  EXPECT_EQ(control_.observedOf(kCmdSend).size(), 1u) << control_.observed().dump();
  ASSERT_TRUE(front_->WaitStreams(kSendPath, 2));
  const auto streams = front_->StreamsOf(kSendPath);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].action, "refused");
  EXPECT_EQ(streams[0].stream, 1) << "the send did not go out on a connection opened for it";
  EXPECT_EQ(streams[1].action, "proxied");
  EXPECT_NE(streams[1].session, streams[0].session);
  for (const FrontStream& stream : front_->streams()) {
    EXPECT_EQ(stream.protocol, "2.0") << stream.path;
  }
}

// The shipped libcurl (7.88.1) retries a stream refused on a kept connection as it retries a kept connection
// that died under a request, naming no refusal, so the send goes out once, is not handled, and the host hears
// it unanswered. This pins what that libcurl does: another that names the refusal there may rightly send it
// once more, and the IM server would then handle it once and the host be answered 0.
TEST_F(Http2RetryTest, ASendRefusedOnAKeptConnectionGoesOutOnceIsNotHandledAndIsAnsweredUnanswered) {
  ASSERT_EQ(fetch("g:front"), "g:front");
  const Answer answer = answerTo(send("refused on a kept connection"));
  EXPECT_EQ(answer.resp.record(kRespSend).signedVarint(kSendRespErrorCode), kCodeNoResponse);

  // The front reports a stream before the client hears of it, so one sent again would be listed by now.
  ASSERT_TRUE(front_->WaitStreams(kSendPath, 1));
  const auto streams = front_->StreamsOf(kSendPath);
  ASSERT_EQ(streams.size(), 1u) << "the refused send went out again";
  EXPECT_EQ(streams[0].action, "refused");
  EXPECT_EQ(streams[0].body, 0u);
  EXPECT_GT(streams[0].stream, 1) << "the send did not go out on the connection the fetch left";
  EXPECT_EQ(control_.observedOf(kCmdSend).size(), 0u) << control_.observed().dump();
}

}  // namespace
}  // namespace wevra::test::conv

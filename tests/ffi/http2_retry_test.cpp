// The host's API requests behind an HTTPS front that speaks HTTP/2 (Node.js's own http2 server,
// tests/support/http2_front.js) and passes each request on to the local IM server's program over HTTP/1.1. The
// long connection is refused, so a message send takes HTTP. The front refuses the send's first stream with
// REFUSED_STREAM, which says the request was not processed: the library sends it once more on a new
// connection, the IM server handles it once, and the host is answered 0.
#include <gtest/gtest.h>
#include <stdlib.h>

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

  std::unique_ptr<Http2Front> front_;
};

TEST_F(Http2RetryTest, ASendWhoseStreamWasRefusedIsHandledOnceAndAnsweredZero) {
  // The instance talks to the IM server through the front, over HTTP/2, before the send.
  ASSERT_EQ(fetch("g:front"), "g:front");
  const int32_t reqId =
      call(kCallSend, kDataSendReq, Wire().bytes(1, "g:front").bytes(2, "{\"text\":\"refused once\"}").varint(8, 7));
  const Answer answer = answerTo(reqId);
  const Fields resp = answer.resp.record(kRespSend);
  EXPECT_EQ(resp.signedVarint(kSendRespErrorCode), 0);
  EXPECT_GT(resp.record(kSendRespMessage).signedVarint(kMessageServerId), 0);

  EXPECT_EQ(control_.observedOf(kCmdSend).size(), 1u) << control_.observed().dump();
  ASSERT_TRUE(front_->WaitStreams(kSendPath, 2));
  const auto streams = front_->StreamsOf(kSendPath);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].action, "refused");
  EXPECT_EQ(streams[1].action, "proxied");
  EXPECT_NE(streams[1].session, streams[0].session);
  for (const FrontStream& stream : front_->streams()) {
    EXPECT_EQ(stream.protocol, "2.0") << stream.path;
  }
}

}  // namespace
}  // namespace wevra::test::conv

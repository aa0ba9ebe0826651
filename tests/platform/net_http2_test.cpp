// HTTP/2, against Node.js's own http2 server over TLS (tests/support/http2_front.js): a request whose stream the
// server refused unprocessed goes out once more, on a new connection; one the server may have handled never
// goes out again, whatever ended it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/engine.h"
#include "platform/net/url_request.h"
#include "tests/platform/net_recorder.h"
#include "tests/platform/net_test_server.h"
#include "tests/support/http2_front.h"

namespace {

using halvane::Engine;
using halvane::EngineParams;
using halvane::ErrorCode;
using halvane::Status;
using halvane::UrlRequest;
using halvane::UrlRequestParams;
using wevra::test::ChunkProvider;
using wevra::test::FrontStream;
using wevra::test::Http2Front;
using wevra::test::Outcome;
using wevra::test::Recorder;
using wevra::test::TempDir;
using wevra::test::TestCertificate;
using wevra::test::TestExecutor;

class NetHttp2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Http2Front::NodePath().empty()) {
      GTEST_SKIP() << "node is not installed";
    }
    certificate_ = TestCertificate::Generate(dir_.path());
    front_ = std::make_unique<Http2Front>(Http2Front::Options{certificate_.cert_file, certificate_.key_file});
    ASSERT_TRUE(front_->ok()) << "the HTTP/2 test server did not start (" << Http2Front::ScriptPath() << ")";
  }

  // An engine of its own per case: its connections are its own, so "fresh" means a new connection.
  std::unique_ptr<Engine> NewEngine() {
    auto engine = std::make_unique<Engine>();
    EXPECT_EQ(engine->StartWithParams(EngineParams{"", certificate_.cert_file}), Status::kOk);
    return engine;
  }

  struct Call {
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<ChunkProvider> provider;
    std::unique_ptr<UrlRequest> request;
    ~Call() { request.reset(); }
  };

  // Runs one request to its end; body set: a POST of it.
  std::unique_ptr<Call> Run(Engine& engine, const std::string& path, const std::optional<std::string>& body) {
    auto call = std::make_unique<Call>();
    call->recorder = std::make_unique<Recorder>(executor_.get());
    UrlRequestParams params;
    // Bounds the request, so that a fault fails the test instead of hanging it.
    params.request_timeout_ms = 20000;
    if (body) {
      params.http_method = "POST";
      call->provider = std::make_unique<ChunkProvider>(*body);
      params.upload_data_provider = call->provider.get();
    }
    call->request = std::make_unique<UrlRequest>();
    EXPECT_EQ(call->request->InitWithParams(&engine, front_->Url(path), params, call->recorder.get(), executor_),
              Status::kOk);
    EXPECT_EQ(call->request->Start(), Status::kOk);
    EXPECT_TRUE(call->recorder->WaitFinal());
    EXPECT_TRUE(executor_->Drain());
    return call;
  }

  // Leaves a connection in the engine's pool; returns the server's session number of it.
  int Warm(Engine& engine, const std::string& path) {
    auto call = Run(engine, path, std::nullopt);
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    EXPECT_TRUE(front_->WaitStreams(path, 1));
    auto seen = front_->StreamsOf(path);
    return seen.empty() ? -1 : seen.front().session;
  }

  // What the server saw of path, once a later request on the same engine was answered: anything sent again
  // would have reached the server before that one.
  std::vector<FrontStream> SeenAfterNextRequest(Engine& engine, const std::string& path, const std::string& next) {
    auto call = Run(engine, next, std::nullopt);
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded) << "the engine did not go on";
    EXPECT_TRUE(front_->WaitStreams(next, 1));
    return front_->StreamsOf(path);
  }

  TempDir dir_;
  TestCertificate certificate_;
  std::unique_ptr<Http2Front> front_;
  std::shared_ptr<TestExecutor> executor_ = std::make_shared<TestExecutor>();
};

TEST_F(NetHttp2Test, RequestsGoOutOverHttp2SharingOneConnection) {
  auto engine = NewEngine();
  auto get = Run(*engine, "/echo/get", std::nullopt);
  auto post = Run(*engine, "/echo/post", std::string("posted"));
  EXPECT_EQ(get->recorder->outcome, Outcome::kSucceeded);
  EXPECT_EQ(post->recorder->outcome, Outcome::kSucceeded);
  EXPECT_EQ(post->recorder->code, 200);
  EXPECT_EQ(post->recorder->body, "posted");
  ASSERT_TRUE(front_->WaitStreams("/echo/post", 1));
  const auto streams = front_->streams();
  ASSERT_EQ(streams.size(), 2u);
  for (const FrontStream& stream : streams) {
    EXPECT_EQ(stream.protocol, "2.0") << stream.path;
    EXPECT_EQ(stream.action, "answered") << stream.path;
  }
  EXPECT_EQ(streams[0].session, streams[1].session);
  EXPECT_EQ(streams[1].stream, 3);
}

// The server resets the request's stream with REFUSED_STREAM before reading any of it: the request goes out
// once more on a new connection and is answered, whether the refused stream was the first of a fresh
// connection or one more on a connection the engine kept.
TEST_F(NetHttp2Test, ARefusedStreamIsSentOnceMoreOnANewConnectionAndAnswered) {
  struct Case {
    const char* name;
    bool reused;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {{"POST, fresh connection", false, std::string(5000, 'p')},
                                   {"POST, reused connection", true, std::string(5000, 'q')},
                                   {"GET, fresh connection", false, std::nullopt},
                                   {"GET, reused connection", true, std::nullopt}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(index++);
    const std::string path = "/refuse-first/" + tag;
    auto engine = NewEngine();
    const int warm_session = c.reused ? Warm(*engine, "/echo/warm-" + tag) : -1;

    auto call = Run(*engine, path, c.body);
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded) << call->recorder->error.message;
    EXPECT_EQ(call->recorder->finals, 1);
    EXPECT_EQ(call->recorder->code, 200);
    EXPECT_EQ(call->recorder->body, c.body.value_or(""));

    const auto seen = SeenAfterNextRequest(*engine, path, "/echo/next-" + tag);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].action, "refused");
    EXPECT_EQ(seen[1].action, "answered");
    EXPECT_EQ(seen[1].body, c.body ? c.body->size() : 0u);
    EXPECT_NE(seen[1].session, seen[0].session);
    for (const FrontStream& stream : seen) {
      EXPECT_EQ(stream.protocol, "2.0");
    }
    if (c.reused) {
      EXPECT_EQ(seen[0].session, warm_session) << "the refused stream did not go out on the kept connection";
    }
  }
}

// A server that refuses every stream gets the request twice, never more: the second refusal fails it.
TEST_F(NetHttp2Test, AStreamRefusedAgainFailsTheRequestAfterOneRetry) {
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused connection" : "fresh connection");
    const std::string tag = reused ? "reused" : "fresh";
    const std::string path = "/refuse-always/" + tag;
    auto engine = NewEngine();
    if (reused) {
      Warm(*engine, "/echo/warm-" + tag);
    }
    auto call = Run(*engine, path, std::string("payload"));
    EXPECT_EQ(call->recorder->outcome, Outcome::kFailed);
    EXPECT_EQ(call->recorder->finals, 1);
    EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kConnectionClosed);
    EXPECT_FALSE(call->recorder->had_info);
    const auto seen = SeenAfterNextRequest(*engine, path, "/echo/next-" + tag);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].action, "refused");
    EXPECT_EQ(seen[1].action, "refused");
  }
}

// The server read the request and then ended it some other way than a refusal: it may have handled it, so the
// request fails and is not sent again, on a fresh connection as on a reused one (where libcurl itself would
// send it again after a reset connection).
TEST_F(NetHttp2Test, ARequestTheServerReadIsNotSentAgainHoweverItEnds) {
  struct Case {
    const char* name;
    const char* path;
  };
  const std::vector<Case> cases = {{"stream reset, INTERNAL_ERROR", "/reset-after-read/2/"},
                                   {"stream reset, CANCEL", "/reset-after-read/8/"},
                                   {"GOAWAY below the stream", "/goaway-after-read/"},
                                   {"connection closed", "/drop-after-read/"},
                                   {"connection reset", "/tcp-reset-after-read/"}};
  int index = 0;
  for (const Case& c : cases) {
    for (bool reused : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reused ? ", reused connection" : ", fresh connection"));
      const std::string tag = std::to_string(index++);
      const std::string path = c.path + tag;
      auto engine = NewEngine();
      if (reused) {
        Warm(*engine, "/echo/warm-" + tag);
      }
      auto call = Run(*engine, path, std::string(3000, 'r'));
      EXPECT_EQ(call->recorder->outcome, Outcome::kFailed);
      EXPECT_EQ(call->recorder->finals, 1);
      EXPECT_NE(call->recorder->error.internal_error_code, 0);
      const auto seen = SeenAfterNextRequest(*engine, path, "/echo/next-" + tag);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].body, 3000u);
      EXPECT_EQ(seen[0].protocol, "2.0");
    }
  }
}

}  // namespace

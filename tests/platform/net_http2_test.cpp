// HTTP/2 over TLS. Against Node.js's own http2 server (tests/support/http2_front.js): requests share one
// connection. Against a server that writes its frames by hand (tests/support/http2_wire.js), so that it can
// end a request as broken or restarting servers do: a request whose stream the server refused unprocessed on
// a connection opened for it goes out once more, on a new connection; one the server may have handled never
// goes out again, whatever ended it, on a kept connection as on a fresh one. No request header reaches
// anything the library writes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/engine.h"
#include "platform/net/url_request.h"
#include "tests/platform/net_recorder.h"
#include "tests/platform/net_test_server.h"
#include "tests/platform/output_capture.h"
#include "tests/support/http2_front.h"
#include "tests/support/http2_wire.h"

namespace {

using halvane::Engine;
using halvane::EngineParams;
using halvane::ErrorCode;
using halvane::HttpHeader;
using halvane::Status;
using halvane::UrlRequest;
using halvane::UrlRequestParams;
using wevra::test::ChunkProvider;
using wevra::test::FrontStream;
using wevra::test::Http2Front;
using wevra::test::Http2Wire;
using wevra::test::Outcome;
using wevra::test::OutputCapture;
using wevra::test::Recorder;
using wevra::test::TempDir;
using wevra::test::TestCertificate;
using wevra::test::TestExecutor;
using wevra::test::WireStream;

class NetHttp2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Http2Wire::NodePath().empty()) {
      GTEST_SKIP() << "node is not installed";
    }
    certificate_ = TestCertificate::Generate(dir_.path());
    wire_ = std::make_unique<Http2Wire>(certificate_.cert_file, certificate_.key_file);
    ASSERT_TRUE(wire_->ok()) << "the HTTP/2 test server did not start (" << Http2Wire::ScriptPath() << ")";
  }

  // An engine of its own per case: its connections are its own, so its first request opens a connection.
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
  std::unique_ptr<Call> Run(Engine& engine, const std::string& url, const std::optional<std::string>& body,
                            const std::vector<HttpHeader>& headers = {}) {
    auto call = std::make_unique<Call>();
    call->recorder = std::make_unique<Recorder>(executor_.get());
    UrlRequestParams params;
    params.request_headers = headers;
    // Bounds the request, so that a fault fails the test instead of hanging it.
    params.request_timeout_ms = 20000;
    if (body) {
      params.http_method = "POST";
      call->provider = std::make_unique<ChunkProvider>(*body);
      params.upload_data_provider = call->provider.get();
    }
    call->request = std::make_unique<UrlRequest>();
    EXPECT_EQ(call->request->InitWithParams(&engine, url, params, call->recorder.get(), executor_), Status::kOk);
    EXPECT_EQ(call->request->Start(), Status::kOk);
    EXPECT_TRUE(call->recorder->WaitFinal());
    EXPECT_TRUE(executor_->Drain());
    return call;
  }

  // Runs one request that the hand-written server handles by action, under tag.
  std::unique_ptr<Call> RunPlanned(Engine& engine, const std::string& tag, const std::string& action,
                                   const std::optional<std::string>& body,
                                   const std::vector<HttpHeader>& headers = {}) {
    EXPECT_TRUE(wire_->Plan(tag, action));
    return Run(engine, wire_->Url("/" + tag), body, headers);
  }

  // Leaves a connection in the engine's pool; returns the stream it was opened by.
  WireStream Warm(Engine& engine, const std::string& tag) {
    auto call = RunPlanned(engine, tag, "answer", std::nullopt);
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    EXPECT_TRUE(wire_->WaitStreams(tag, 1));
    auto seen = wire_->StreamsOf(tag);
    return seen.empty() ? WireStream{} : seen.front();
  }

  // What the server did with the streams of tag, once it answered a later request: it reports a stream
  // before it acts on it, so anything sent again was reported before that one. The later request goes out
  // on an engine of its own, since the connection the engine last used may have died under it unnoticed.
  std::vector<WireStream> SeenAfterALaterRequest(const std::string& tag) {
    const std::string later = tag + "-later";
    auto engine = NewEngine();
    auto call = RunPlanned(*engine, later, "answer", std::nullopt);
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    EXPECT_TRUE(wire_->WaitStreams(later, 1));
    return wire_->StreamsOf(tag);
  }

  // One request handled by action, on a connection the engine kept from an earlier request or on one opened
  // for it; checks that its first stream went out where kept says.
  struct Attempt {
    std::unique_ptr<Call> call;
    std::vector<WireStream> seen;
  };
  Attempt RunOn(bool kept, const std::string& tag, const std::string& action, const std::optional<std::string>& body) {
    auto engine = NewEngine();
    const WireStream warm = kept ? Warm(*engine, tag + "-warm") : WireStream{};
    Attempt attempt;
    attempt.call = RunPlanned(*engine, tag, action, body);
    attempt.seen = SeenAfterALaterRequest(tag);
    if (!attempt.seen.empty()) {
      const WireStream& first = attempt.seen.front();
      if (kept) {
        EXPECT_EQ(first.session, warm.session) << "the request did not go out on the kept connection";
        EXPECT_GT(first.stream, 1);
      } else {
        EXPECT_EQ(first.stream, 1) << "the request did not go out on a connection opened for it";
      }
    }
    return attempt;
  }

  static const char* Where(bool kept) { return kept ? "kept connection" : "fresh connection"; }

  // A request that got no answer: one final callback, a failure, no response.
  static void ExpectFailedUnanswered(const Recorder& recorder) {
    EXPECT_EQ(recorder.outcome, Outcome::kFailed);
    EXPECT_EQ(recorder.finals, 1);
    EXPECT_FALSE(recorder.had_info);
    EXPECT_NE(recorder.error.internal_error_code, 0);
  }

  TempDir dir_;
  TestCertificate certificate_;
  std::unique_ptr<Http2Wire> wire_;
  std::shared_ptr<TestExecutor> executor_ = std::make_shared<TestExecutor>();
};

TEST_F(NetHttp2Test, RequestsGoOutOverHttp2SharingOneConnection) {
  Http2Front front(Http2Front::Options{certificate_.cert_file, certificate_.key_file});
  ASSERT_TRUE(front.ok()) << "the HTTP/2 test server did not start (" << Http2Front::ScriptPath() << ")";
  auto engine = NewEngine();
  auto get = Run(*engine, front.Url("/echo/get"), std::nullopt);
  auto post = Run(*engine, front.Url("/echo/post"), std::string("posted"));
  EXPECT_EQ(get->recorder->outcome, Outcome::kSucceeded);
  EXPECT_EQ(post->recorder->outcome, Outcome::kSucceeded);
  EXPECT_EQ(post->recorder->code, 200);
  EXPECT_EQ(post->recorder->body, "posted");
  ASSERT_TRUE(front.WaitStreams("/echo/post", 1));
  const auto streams = front.streams();
  ASSERT_EQ(streams.size(), 2u);
  for (const FrontStream& stream : streams) {
    EXPECT_EQ(stream.protocol, "2.0") << stream.path;
    EXPECT_EQ(stream.action, "answered") << stream.path;
  }
  EXPECT_EQ(streams[0].session, streams[1].session);
  EXPECT_EQ(streams[1].stream, 3);
}

// The server resets the request's stream with REFUSED_STREAM before reading any of it, on a connection opened
// for the request: the request goes out once more, on a new connection, and is answered; the server read it
// once.
TEST_F(NetHttp2Test, AStreamRefusedOnAConnectionOpenedForItIsSentOnceMoreAndAnswered) {
  const std::vector<std::optional<std::string>> bodies = {std::string(5000, 'p'), std::nullopt};
  int index = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body ? "POST" : "GET");
    const Attempt attempt = RunOn(false, "refused-" + std::to_string(index++), "refuse-first", body);
    const Recorder& recorder = *attempt.call->recorder;
    EXPECT_EQ(recorder.outcome, Outcome::kSucceeded) << recorder.error.message;
    EXPECT_EQ(recorder.finals, 1);
    EXPECT_EQ(recorder.code, 200);
    EXPECT_EQ(recorder.body, body.value_or(""));
    ASSERT_EQ(attempt.seen.size(), 2u);
    EXPECT_EQ(attempt.seen[0].action, "refused");
    EXPECT_EQ(attempt.seen[0].body, 0u);
    EXPECT_EQ(attempt.seen[1].action, "answered");
    EXPECT_EQ(attempt.seen[1].body, body ? body->size() : 0u);
    EXPECT_NE(attempt.seen[1].session, attempt.seen[0].session);
  }
}

// The server refuses the request's stream on a connection kept from an earlier request. The shipped libcurl
// (7.88.1) retries it as it retries a kept connection that died under a request, naming no refusal, so the
// request fails as unanswered on its one stream, which the server never read. This pins what that libcurl
// does: another that names the refusal there may rightly send the request once more, on a new connection.
TEST_F(NetHttp2Test, AStreamRefusedOnAKeptConnectionFailsUnansweredAndIsNotSentAgain) {
  const std::vector<std::optional<std::string>> bodies = {std::string(5000, 'p'), std::nullopt};
  int index = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body ? "POST" : "GET");
    const Attempt attempt = RunOn(true, "refused-kept-" + std::to_string(index++), "refuse-first", body);
    const Recorder& recorder = *attempt.call->recorder;
    ExpectFailedUnanswered(recorder);
    EXPECT_EQ(recorder.error.error_code, ErrorCode::kConnectionClosed);
    ASSERT_EQ(attempt.seen.size(), 1u) << "the refused request went out again";
    EXPECT_EQ(attempt.seen[0].action, "refused");
    EXPECT_EQ(attempt.seen[0].body, 0u);
  }
}

// A refusal the transport may not know as one: the stream refused on a kept connection, where it looks like a
// connection that died under the request, or the connection ended with a GOAWAY whose last stream is below
// this one. The request may go out once more where the refusal is known, and is then answered; where not, it
// fails as a request with no answer. Only that is asked here: the outcome of a refusal on a kept connection
// with the shipped libcurl is pinned above.
TEST_F(NetHttp2Test, ARefusalOnAKeptConnectionOrAboveAGoawayIsSentAgainAtMostOnceAndAnsweredOnlyWhenSentAgain) {
  struct Case {
    const char* action;
    bool kept;
  };
  const std::vector<Case> cases = {{"refuse-first", true}, {"goaway-below-first", false}, {"goaway-below-first", true}};
  const std::string body(4000, 'k');
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + ", " + Where(c.kept));
    const Attempt attempt = RunOn(c.kept, "unsure-" + std::to_string(index++), c.action, body);
    const Recorder& recorder = *attempt.call->recorder;
    ASSERT_FALSE(attempt.seen.empty());
    ASSERT_LE(attempt.seen.size(), 2u);
    EXPECT_EQ(attempt.seen[0].body, 0u);
    EXPECT_NE(attempt.seen[0].action, "answered");
    if (attempt.seen.size() == 2) {
      EXPECT_EQ(attempt.seen[1].action, "answered");
      EXPECT_EQ(recorder.outcome, Outcome::kSucceeded);
      EXPECT_EQ(recorder.body, body);
    } else {
      ExpectFailedUnanswered(recorder);
    }
  }
}

// A server that refuses every stream gets the request at most twice: a second refusal fails it.
TEST_F(NetHttp2Test, AStreamRefusedAgainFailsTheRequestAfterOneRetry) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(Where(kept));
    const Attempt attempt =
        RunOn(kept, kept ? "refused-again-kept" : "refused-again-fresh", "refuse-always", "payload");
    const Recorder& recorder = *attempt.call->recorder;
    ExpectFailedUnanswered(recorder);
    EXPECT_EQ(recorder.error.error_code, ErrorCode::kConnectionClosed);
    ASSERT_FALSE(attempt.seen.empty());
    EXPECT_LE(attempt.seen.size(), 2u);
    if (!kept) {
      EXPECT_EQ(attempt.seen.size(), 2u) << "a stream refused on a connection opened for it was not sent again";
    }
    for (const WireStream& stream : attempt.seen) {
      EXPECT_EQ(stream.action, "refused");
    }
  }
}

// The server read the whole request, so it may have handled it, and then ended it before any answer byte in
// one of the ways servers and proxies do when they fail or restart: the request fails as unanswered and is
// never sent again, on a kept connection (where libcurl itself would send it again) as on a fresh one. A reset
// followed at once by a close races the client's reading, so those cases run many times.
TEST_F(NetHttp2Test, ARequestTheServerReadIsNeverSentAgainHoweverItEnds) {
  struct Case {
    const char* name;
    const char* action;
    int runs;
  };
  const std::vector<Case> cases = {
      {"WINDOW_UPDATE of 0 on stream 0", "window-update-zero", 1},
      {"WINDOW_UPDATE of 0 on stream 0, then a close", "window-update-zero-close", 1},
      {"undecodable answer header block", "bad-header-block", 1},
      {"undecodable answer header block, then a close", "bad-header-block-close", 1},
      {"RST_STREAM INTERNAL_ERROR", "reset-2", 1},
      {"RST_STREAM CANCEL", "reset-8", 1},
      {"RST_STREAM INTERNAL_ERROR, then at once a close", "reset-close-2", 30},
      {"RST_STREAM CANCEL, then at once a close", "reset-close-8", 30},
      {"GOAWAY at the stream, then a close", "goaway-at-close", 1},
      {"connection closed", "close", 1},
      {"connection reset", "tcp-reset", 1},
  };
  const std::string body(3000, 'r');
  int index = 0;
  for (const Case& c : cases) {
    for (bool kept : {false, true}) {
      for (int run = 0; run < c.runs; ++run) {
        SCOPED_TRACE(std::string(c.name) + ", " + Where(kept) + ", run " + std::to_string(run + 1));
        const Attempt attempt = RunOn(kept, "read-" + std::to_string(index++), c.action, body);
        ExpectFailedUnanswered(*attempt.call->recorder);
        ASSERT_EQ(attempt.seen.size(), 1u) << "the request went out again";
        EXPECT_EQ(attempt.seen[0].body, body.size());
        EXPECT_EQ(attempt.seen[0].action, c.action);
      }
    }
  }
}

// libcurl's information text carries every header of an HTTP/2 request, credentials among them; none reaches
// the log or the standard streams, whether the request is answered, refused and sent again, or fails.
TEST_F(NetHttp2Test, NoRequestHeaderValueReachesTheLogOrTheStandardStreams) {
  const std::vector<HttpHeader> headers = {{"Authorization", "Bearer auth-5f3c9e1a"},
                                           {"Cookie", "session=cookie-8b2d7c4e"},
                                           {"X-Qz-Token", "token-1e6a9f3b"}};
  const std::string body(2000, 'h');
  std::string output;
  {
    OutputCapture capture;
    auto engine = NewEngine();
    auto answered = RunPlanned(*engine, "credentials-answered", "answer", body, headers);
    auto failed = RunPlanned(*engine, "credentials-failed", "close", body, headers);
    auto fresh = NewEngine();
    auto refused = RunPlanned(*fresh, "credentials-refused", "refuse-first", body, headers);
    output = capture.Take();
    EXPECT_EQ(answered->recorder->outcome, Outcome::kSucceeded);
    EXPECT_EQ(failed->recorder->outcome, Outcome::kFailed);
    EXPECT_EQ(refused->recorder->outcome, Outcome::kSucceeded);
  }
  // The failure was logged, so the capture saw what the library writes.
  EXPECT_NE(output.find("halvane request failed"), std::string::npos) << output;
  for (const char* value : {"auth-5f3c9e1a", "cookie-8b2d7c4e", "token-1e6a9f3b"}) {
    EXPECT_EQ(output.find(value), std::string::npos) << value << " was written:\n" << output;
  }
}

}  // namespace

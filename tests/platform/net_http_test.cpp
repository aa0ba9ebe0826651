/*
 * Runs HTTP requests through an in-process engine against local test servers and checks how each
 * one ends. A test starts a request with the fixture's helper, a recorder collects the callbacks
 * that arrive on a shared executor, and the test thread waits for the final callback before it
 * reads the results. Draining the executor after that wait gives a stray second callback time to
 * show up, so a count of one final callback means something. The server's own log of requests and
 * accepted connections gives the other half of the evidence: what really went over the wire, and
 * how often.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/net/engine.h"
#include "platform/net/url_request.h"
#include "tests/platform/net_recorder.h"
#include "tests/platform/net_test_server.h"

namespace {

using halvane::Buffer;
using halvane::Engine;
using halvane::EngineParams;
using halvane::ErrorCode;
using halvane::Status;
using halvane::UrlRequest;
using halvane::UrlRequestParams;
using halvane::UrlResponseInfo;
using wevra::test::ChunkProvider;
using wevra::test::Outcome;
using wevra::test::Recorder;
using wevra::test::TestCertificate;
using wevra::test::TestExecutor;
using wevra::test::TestServer;

// GoogleTest builds a fresh fixture per test, so connection counts, request logs and the engine's
// state start anew each time.
class NetHttpTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs on an engine that did not start. The
  // mode is set before the start.
  void SetUp() override {
    ASSERT_EQ(engine_.SetInitModeWithInject(Engine::kInitModeInProcess), Status::kOk);
    ASSERT_EQ(engine_.StartWithParams(EngineParams{}), Status::kOk);
  }

  // A request with its recorder; the request is destroyed before the recorder.
  struct Call {
    // Declared before the request because the request is given a raw pointer to it and may call it
    // until the request is gone.
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<UrlRequest> request;
    ~Call() { request.reset(); }
  };

  // Starts a request on the given engine, or on the fixture's when none is passed. The Call lives
  // on the heap, so a reference the hook keeps to it stays valid when the returned pointer moves.
  // An upload provider travels in params as a raw pointer, so callers declare it before the Call
  // and it outlives the request.
  std::unique_ptr<Call> Begin(const std::string& url, UrlRequestParams params = {}, Engine* engine = nullptr,
                              const std::function<void(Call&)>& before_start = {}) {
    auto call = std::make_unique<Call>();
    call->recorder = std::make_unique<Recorder>(executor_.get());
    // The hook runs before Start because callbacks arrive on the executor and may come before this
    // function returns; a recorder set up later could miss them.
    if (before_start) {
      before_start(*call);
    }
    call->request = std::make_unique<UrlRequest>();
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns a pointer.
    EXPECT_EQ(call->request->InitWithParams(engine ? engine : &engine_, url, params, call->recorder.get(), executor_),
              Status::kOk);
    EXPECT_EQ(call->request->Start(), Status::kOk);
    return call;
  }

  // Members are destroyed in reverse order: the server first, then the engine, and the executor
  // last. Calls are locals of the test bodies, so they are gone before any of the three.
  std::shared_ptr<TestExecutor> executor_ = std::make_shared<TestExecutor>();
  Engine engine_;
  TestServer server_;
};

// An HTTP error status is still a completed exchange: 404 and 503 end in success and carry their
// code, text and body. Failure is kept for requests that get no complete, usable answer.
TEST_F(NetHttpTest, AnyHttpStatusEndsInSuccessWithItsBody) {
  struct Case {
    int code;
    const char* body;
    const char* text;
  };
  for (const Case& c : {Case{200, "body-200", "OK"}, Case{204, "", "No Content"}, Case{404, "body-404", "Not Found"},
                        Case{500, "body-500", "Internal Server Error"}, Case{503, "body-503", "Service Unavailable"}}) {
    SCOPED_TRACE(c.code);
    auto call = Begin(server_.Url("/status/" + std::to_string(c.code)));
    ASSERT_TRUE(call->recorder->WaitFinal());
    // The final callback has already come; draining lets anything queued behind it run, so that
    // the count below would catch a duplicate.
    ASSERT_TRUE(executor_->Drain());
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    EXPECT_EQ(call->recorder->finals, 1);
    EXPECT_EQ(call->recorder->code, c.code);
    EXPECT_EQ(call->recorder->status_text, c.text);
    EXPECT_EQ(call->recorder->body, c.body);
    EXPECT_FALSE(call->recorder->off_thread);
  }
}

TEST_F(NetHttpTest, LargeBodyArrivesWholeOverManyReads) {
  auto call = Begin(server_.Url("/big"));
  ASSERT_TRUE(call->recorder->WaitFinal());
  EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
  EXPECT_EQ(call->recorder->body, server_.big_body());
  // A lower bound that holds as long as no read hands over more than 32768 bytes. The division
  // rounds down: a body of 100000 bytes would ask for at least 3 reads, although 4 would be needed
  // to carry it.
  EXPECT_GE(call->recorder->reads, static_cast<int>(server_.big_body().size() / 32768));
}

TEST_F(NetHttpTest, PostSendsProviderBodyWithHeadersAndDigest) {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 7, 14, and
    // at index 37 it wraps from 259 to 3. Zero bytes and line breaks are therefore in the body,
    // and code that treated it as text would spoil it.
    body[i] = static_cast<char>(i * 7);
  }
  ChunkProvider provider(body);
  UrlRequestParams params;
  params.http_method = "POST";
  params.AddRequestHeader("Content-Type", "application/x-protobuf");
  params.AddRequestHeader("X-Qz-Token", "secret-token");
  engine_.SetMD5Header(&params, body.data(), body.size());
  params.upload_data_provider = &provider;
  auto call = Begin(server_.Url("/echo"), params);
  // Checked before waiting for the final callback: by the time Start has returned, the provider
  // must already have been read and closed.
  EXPECT_TRUE(provider.closed);
  ASSERT_TRUE(call->recorder->WaitFinal());
  EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
  EXPECT_EQ(call->recorder->body, body);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  ASSERT_EQ(EVP_Digest(body.data(), body.size(), digest, &digest_length, EVP_md5(), nullptr), 1);
  // An MD5 digest is 16 bytes, which Base64 turns into 24 characters. EVP_EncodeBlock adds a
  // terminating zero, so 25 of the 32 bytes are used and the result can be compared as a C string.
  unsigned char encoded[32] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
  auto seen = server_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Header("Content-MD5"), reinterpret_cast<const char*>(encoded));
  EXPECT_EQ(seen.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(seen.Header("X-Qz-Token"), "secret-token");
}

TEST_F(NetHttpTest, OnlyCharactersThatCannotStandInAUrlAreEncoded) {
  // One URL holds every case: the space becomes %20, the bar %7C and the two UTF-8 bytes %C3%BC,
  // while the existing %41 is neither decoded nor escaped again to %2541. The fragment stays with
  // the client and is not in the target the server sees.
  auto call = Begin(server_.Url("/echo?q=a b&c&r=%41|x&s=\xC3\xBC#frag"));
  ASSERT_TRUE(call->recorder->WaitFinal());
  EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
  EXPECT_EQ(server_.requests().back().target, "/echo?q=a%20b&c&r=%41%7Cx&s=%C3%BC");
}

TEST_F(NetHttpTest, TransportFailuresEndInFailureWithACode) {
  struct Case {
    std::string url;
    int64_t timeout_ms;
    ErrorCode expected;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(wevra::test::ClosedPort()) + "/x", 0, ErrorCode::kConnectionRefused},
      // The server never answers /hang: only the request's own time-out ends it.
      {server_.Url("/hang"), 300, ErrorCode::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlRequestParams params;
    params.request_timeout_ms = c.timeout_ms;
    auto call = Begin(c.url, params);
    ASSERT_TRUE(call->recorder->WaitFinal());
    ASSERT_TRUE(executor_->Drain());
    EXPECT_EQ(call->recorder->outcome, Outcome::kFailed);
    EXPECT_EQ(call->recorder->finals, 1);
    EXPECT_EQ(call->recorder->error.error_code, c.expected);
    EXPECT_NE(call->recorder->error.internal_error_code, 0);
    EXPECT_FALSE(call->recorder->error.message.empty());
    // Neither case gets as far as response headers, so the recorder must not have been given any
    // response info.
    EXPECT_FALSE(call->recorder->had_info);
  }
}

TEST_F(NetHttpTest, CancelEndsInCanceledOnce) {
  auto call = Begin(server_.Url("/hang"));
  // Waits until the server has the request, so the cancel hits one that is in flight and not one
  // still connecting. The second Cancel must add no further final callback.
  ASSERT_TRUE(server_.WaitRequests(1));
  call->request->Cancel();
  call->request->Cancel();
  ASSERT_TRUE(call->recorder->WaitFinal());
  ASSERT_TRUE(executor_->Drain());
  EXPECT_EQ(call->recorder->outcome, Outcome::kCanceled);
  EXPECT_EQ(call->recorder->finals, 1);
  EXPECT_TRUE(call->request->IsDone());
}

TEST_F(NetHttpTest, RequestMayBeDestroyedInsideItsFinalCallback) {
  std::string refused = "http://127.0.0.1:" + std::to_string(wevra::test::ClosedPort()) + "/x";
  struct Case {
    std::string url;
    bool cancel;
    Outcome expected;
  };
  for (const Case& c : {Case{server_.Url("/status/200"), false, Outcome::kSucceeded},
                        Case{refused, false, Outcome::kFailed}, Case{server_.Url("/hang"), true, Outcome::kCanceled}}) {
    SCOPED_TRACE(c.url);
    // The server is shared by the cases, so the wait below counts from here. By the third case
    // only the first has reached the server, as the refused one went to a closed port; seen is 1
    // and the wait is for 2.
    size_t seen = server_.requests().size();
    // Like the SDK's completion step: the request and then the callback object go inside the callback.
    auto call = Begin(c.url, {}, nullptr,
                      [](Call& started) { started.recorder->on_final = [&started] { started.request.reset(); }; });
    // The recorder is reached through its own pointer and stays alive until the Call goes; the
    // callback resets only the request.
    Recorder* recorder = call->recorder.get();
    if (c.cancel) {
      ASSERT_TRUE(server_.WaitRequests(seen + 1));
      // On the executor, as the SDK's client cancels under the lock its completions take: a cancel from
      // another thread would race the callback that destroys the request.
      executor_->Post([&call] { call->request->Cancel(); });
    }
    ASSERT_TRUE(recorder->WaitFinal());
    // Also makes sure that the posted cancel, which refers to the local call, has run before this
    // round ends.
    ASSERT_TRUE(executor_->Drain());
    EXPECT_EQ(recorder->outcome, c.expected);
    EXPECT_EQ(recorder->finals, 1);
    EXPECT_EQ(call->request, nullptr);
  }
}

TEST_F(NetHttpTest, RequestMayBeDestroyedRightAfterItsFinalCallback) {
  // The race depends on timing, so it is tried 20 times, with even rounds fetching a short body
  // and odd rounds the large one.
  for (int i = 0; i < 20; ++i) {
    auto call = Begin(server_.Url(i % 2 == 0 ? "/status/200" : "/big"));
    ASSERT_TRUE(call->recorder->WaitFinal());
    // Destroyed on this thread while the executor may still be finishing the callback's runnable.
    call->request.reset();
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
  }
  ASSERT_TRUE(executor_->Drain());
}

TEST_F(NetHttpTest, DestroyingARunningRequestDeliversNothingMore) {
  auto call = Begin(server_.Url("/hang"));
  ASSERT_TRUE(server_.WaitRequests(1));
  call->request.reset();
  // Whatever was queued before the request was destroyed gets its chance to run here. The count
  // must stay at zero: destroying is not cancelling, and brings no final callback.
  ASSERT_TRUE(executor_->Drain());
  EXPECT_EQ(call->recorder->finals, 0);
}

TEST_F(NetHttpTest, ManyConcurrentRequestsEachEndExactlyOnce) {
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 40; ++i) {
    static const char* kPaths[] = {"/status/200", "/status/404", "/big", "/echo"};
    // The index modulo 4 gives ten requests to each path, all started before the first wait so
    // that they overlap.
    calls.push_back(Begin(server_.Url(kPaths[i % 4])));
  }
  for (auto& call : calls) {
    ASSERT_TRUE(call->recorder->WaitFinal());
  }
  ASSERT_TRUE(executor_->Drain());
  for (auto& call : calls) {
    EXPECT_EQ(call->recorder->finals, 1);
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    EXPECT_FALSE(call->recorder->off_thread);
  }
}

TEST_F(NetHttpTest, RedirectsDropCredentialsOnlyWhenLeavingTheOrigin) {
  // A second server listens on its own port, and a different port is enough to make a different
  // origin.
  TestServer other;
  struct Case {
    std::string target;
    TestServer* lands_on;
    bool keeps_credentials;
  };
  for (const Case& c :
       {Case{server_.Url("/echo/same"), &server_, true}, Case{other.Url("/echo/other"), &other, false}}) {
    SCOPED_TRACE(c.target);
    UrlRequestParams params;
    params.AddRequestHeader("X-Qz-Token", "secret-token");
    params.AddRequestHeader("Cookie", "sid=secret");
    params.AddRequestHeader("sdk-version", "2");
    auto call = Begin(server_.Url("/redirect?to=" + c.target), params);
    ASSERT_TRUE(call->recorder->WaitFinal());
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    EXPECT_EQ(call->recorder->redirects, 1);
    // The redirect itself was logged by the first server, so the last entry on the server it lands
    // on is the follow-up request. The plain sdk-version header must reach both targets, which
    // shows that only the credentials are dropped.
    auto seen = c.lands_on->requests().back();
    EXPECT_EQ(seen.HasHeader("X-Qz-Token"), c.keeps_credentials);
    EXPECT_EQ(seen.HasHeader("Cookie"), c.keeps_credentials);
    EXPECT_EQ(seen.Header("sdk-version"), "2");
  }
}

TEST_F(NetHttpTest, SeeOtherRedirectTurnsPostIntoGetWithoutBody) {
  ChunkProvider provider("payload");
  UrlRequestParams params;
  params.http_method = "POST";
  params.upload_data_provider = &provider;
  auto call = Begin(server_.Url("/redirect303?to=/echo/after"), params);
  ASSERT_TRUE(call->recorder->WaitFinal());
  EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
  // The last logged request is the one after the redirect. A 303 asks for the new target to be
  // fetched with GET, so the payload must not travel along.
  auto seen = server_.requests().back();
  EXPECT_EQ(seen.target, "/echo/after");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
}

TEST_F(NetHttpTest, HttpsTrustsOnlyTheConfiguredCertificate) {
  wevra::test::TempDir dir;
  TestCertificate certificate = TestCertificate::Generate(dir.path());
  // Holds a pointer to the certificate, which is declared first and so outlives the server.
  TestServer tls_server(&certificate);
  struct Case {
    std::string ca_file;
    Outcome expected;
  };
  for (const Case& c : {Case{certificate.cert_file, Outcome::kSucceeded}, Case{"", Outcome::kFailed}}) {
    SCOPED_TRACE(c.ca_file);
    // Each case has its own engine because the certificate file is a start parameter.
    Engine engine;
    ASSERT_EQ(engine.StartWithParams(EngineParams{"", c.ca_file}), Status::kOk);
    auto call = Begin(tls_server.Url("/status/200"), {}, &engine);
    ASSERT_TRUE(call->recorder->WaitFinal());
    EXPECT_EQ(call->recorder->outcome, c.expected);
    if (c.expected == Outcome::kSucceeded) {
      EXPECT_EQ(call->recorder->body, "body-200");
    } else {
      EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kTlsFailed);
    }
    // The request goes before the engine it was started on.
    call.reset();
  }
}

TEST_F(NetHttpTest, EngineShutdownEndsRunningRequests) {
  Engine engine;
  ASSERT_EQ(engine.StartWithParams(EngineParams{}), Status::kOk);
  auto call = Begin(server_.Url("/hang"), {}, &engine);
  ASSERT_TRUE(server_.WaitRequests(1));
  // Shutdown must not leave the hanging request without an end: it fails with its own error code,
  // not as canceled, since nobody called Cancel.
  engine.Shutdown();
  ASSERT_TRUE(call->recorder->WaitFinal());
  ASSERT_TRUE(executor_->Drain());
  EXPECT_EQ(call->recorder->outcome, Outcome::kFailed);
  EXPECT_EQ(call->recorder->finals, 1);
  EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kEngineShutDown);

  // After the shutdown a new request is already refused at initialization, before anything could
  // be sent.
  UrlRequest late;
  Recorder recorder(executor_.get());
  EXPECT_EQ(late.InitWithParams(&engine, server_.Url("/status/200"), {}, &recorder, executor_), Status::kInvalidState);
}

TEST_F(NetHttpTest, InitRefusesWhatCanNeverBeSent) {
  struct Case {
    const char* name;
    std::string url;
    std::string header_value;
  };
  // Each case has one thing wrong. The first has a good URL and a line break in its header value,
  // which would otherwise start a second header; the other two have a good header, so the URL is
  // what gets refused.
  for (const Case& c : {Case{"header injection", server_.Url("/echo"), "v\r\nX-Evil: 1"},
                        Case{"other scheme", "ftp://127.0.0.1/x", "v"}, Case{"no url", "", "v"}}) {
    SCOPED_TRACE(c.name);
    UrlRequestParams params;
    params.AddRequestHeader("X-Test", c.header_value);
    UrlRequest request;
    Recorder recorder(executor_.get());
    EXPECT_EQ(request.InitWithParams(&engine_, c.url, params, &recorder, executor_), Status::kInvalidArgument);
    // A refused initialization leaves the request unusable, so Start reports the state instead of
    // sending.
    EXPECT_EQ(request.Start(), Status::kInvalidState);
  }
}

// libcurl sends a request again when a reused connection closes before any answer byte: the server may have
// handled it, so the request fails instead, whether it went out on a kept-alive connection or a fresh one.
TEST_F(NetHttpTest, ARequestThatWentOutIsNeverSentAgainWhenItsConnectionDies) {
  struct Case {
    const char* name;
    const char* method;
    size_t pooled;  // connections left kept alive by requests side by side first
  };
  for (const Case& c : {Case{"GET on a reused connection", "GET", 4}, Case{"POST on a reused connection", "POST", 4},
                        Case{"POST on a fresh connection", "POST", 0}}) {
    SCOPED_TRACE(c.name);
    // A new server per case, so its counts start at zero and no connection from an earlier case
    // can be reused for it.
    TestServer server;
    std::vector<std::unique_ptr<Call>> warm;
    for (size_t i = 0; i < c.pooled; ++i) {
      warm.push_back(Begin(server.Url("/together/" + std::to_string(c.pooled))));
    }
    for (auto& call : warm) {
      ASSERT_TRUE(call->recorder->WaitFinal());
      ASSERT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    }
    // Proves the setup: four requests side by side took four connections. When the next request's
    // connection dies, three more are left on which a resend could go out. With 0 pooled, no
    // connection exists yet and the POST has to open one.
    ASSERT_EQ(server.accepted(), c.pooled);

    ChunkProvider provider(std::string(5000, 'p'));
    UrlRequestParams params;
    params.http_method = c.method;
    if (std::string(c.method) == "POST") {
      params.upload_data_provider = &provider;
    }
    auto call = Begin(server.Url("/handled-drop"), params);
    ASSERT_TRUE(call->recorder->WaitFinal());
    ASSERT_TRUE(executor_->Drain());
    EXPECT_EQ(call->recorder->outcome, Outcome::kFailed);
    EXPECT_EQ(call->recorder->finals, 1);
    EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kConnectionClosed);
    EXPECT_FALSE(call->recorder->had_info);
    // The server's log decides: a silent resend would show here as 2, even if the caller saw a
    // single failure.
    EXPECT_EQ(server.CountRequests("/handled-drop"), 1u);

    // The engine goes on: the next request is answered.
    auto next = Begin(server.Url("/status/200"));
    ASSERT_TRUE(next->recorder->WaitFinal());
    EXPECT_EQ(next->recorder->outcome, Outcome::kSucceeded);
  }
}

// A kept-alive connection the server closed while it was idle is found dead before anything is written: the
// request goes once, on a fresh connection.
TEST_F(NetHttpTest, AConnectionClosedWhileIdleIsReplacedAndTheRequestGoesOnce) {
  auto first = Begin(server_.Url("/idle-close"));
  ASSERT_TRUE(first->recorder->WaitFinal());
  ASSERT_EQ(first->recorder->outcome, Outcome::kSucceeded);
  // Without this wait the next request could go out while the close is still under way, which is
  // the case of the test above and would fail.
  ASSERT_TRUE(server_.WaitIdleClosed(1));
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    ChunkProvider provider("posted");
    UrlRequestParams params;
    params.http_method = method;
    if (std::string(method) == "POST") {
      params.upload_data_provider = &provider;
    }
    // Each method has its own target, so each count of 1 stands for that method alone.
    const std::string target = std::string("/echo-") + method;
    auto call = Begin(server_.Url(target), params);
    ASSERT_TRUE(call->recorder->WaitFinal());
    EXPECT_EQ(call->recorder->outcome, Outcome::kSucceeded);
    EXPECT_EQ(call->recorder->body, std::string(method) == "POST" ? "posted" : "");
    EXPECT_EQ(server_.CountRequests(target), 1u);
    if (std::string(method) == "GET") {
      // The closed connection gave way to a new one; the POST then reuses that one.
      EXPECT_EQ(server_.accepted(), 2u);
    }
  }
  EXPECT_EQ(server_.accepted(), 2u);
}

// The body is counted as it arrives: past the bound the request fails at once and what was kept goes with it.
TEST_F(NetHttpTest, ABodyPastTheBoundFailsItsRequest) {
  struct Case {
    uint64_t bytes;
    Outcome outcome;
  };
  // The two sizes sit on either side of the limit: exactly the bound still succeeds, one byte more
  // fails.
  for (const Case& c : {Case{halvane::kMaxResponseBodyBytes + 1, Outcome::kFailed},
                        Case{halvane::kMaxResponseBodyBytes, Outcome::kSucceeded}}) {
    SCOPED_TRACE(c.bytes);
    auto call = Begin(server_.Url("/zeros/" + std::to_string(c.bytes)));
    ASSERT_TRUE(call->recorder->WaitFinal());
    ASSERT_TRUE(executor_->Drain());
    EXPECT_EQ(call->recorder->outcome, c.outcome);
    EXPECT_EQ(call->recorder->finals, 1);
    if (c.outcome == Outcome::kFailed) {
      EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kResponseTooLarge);
      // The headers came before the body grew too large, so unlike a refused connection this
      // failure does carry response info.
      EXPECT_TRUE(call->recorder->had_info);
      EXPECT_LE(call->recorder->body.size(), halvane::kMaxResponseBodyBytes);
    } else {
      EXPECT_EQ(call->recorder->body.size(), c.bytes);
    }
  }
}

// A callback that throws (out of memory while keeping the body) fails its request: its final callback still
// comes, once, and nothing else after it.
TEST_F(NetHttpTest, ACallbackThatThrowsFailsItsRequest) {
  for (const char* where : {"started", "read"}) {
    SCOPED_TRACE(where);
    // The recorder is told where to throw before Start, as the first callback could otherwise run
    // too early. The large body makes sure there is something to read for the second case.
    auto call = Begin(server_.Url("/big"), {}, nullptr, [&](Call& c) { c.recorder->throw_in = where; });
    ASSERT_TRUE(call->recorder->WaitFinal());
    ASSERT_TRUE(executor_->Drain());
    EXPECT_EQ(call->recorder->outcome, Outcome::kFailed);
    EXPECT_EQ(call->recorder->finals, 1);
    EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kCallbackFailed);
    EXPECT_TRUE(call->recorder->had_info);
  }
}

}  // namespace

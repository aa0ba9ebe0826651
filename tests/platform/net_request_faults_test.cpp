// Every started request is answered exactly once, whatever throws and whatever memory runs out: a callback, a
// final callback, the upload provider, the executor, the transport's own sink, and allocations that keep
// failing after the first failure (alloc_faults.h).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/net/engine.h"
#include "platform/net/internal/engine_core.h"
#include "platform/net/url_request.h"
#include "tests/platform/alloc_faults.h"
#include "tests/platform/net_recorder.h"
#include "tests/platform/net_test_server.h"

namespace {

namespace alloc_faults = wevra::test::alloc_faults;
using halvane::Engine;
using halvane::EngineParams;
using halvane::ErrorCode;
using halvane::Status;
using halvane::UrlRequest;
using halvane::UrlRequestParams;
using wevra::test::ChunkProvider;
using wevra::test::Outcome;
using wevra::test::Recorder;
using wevra::test::TestExecutor;
using wevra::test::TestServer;

// The test executor, seen through an executor that keeps the contract even without memory: taking a runnable
// needs none of the caller's, and a thread starved by a callback (Recorder::starve_on_throw) allocates again
// once that runnable has returned. It can also be told to throw instead of taking the next runnable.
class FaultExecutor final : public halvane::Executor {
 public:
  explicit FaultExecutor(std::shared_ptr<TestExecutor> inner) : inner_(std::move(inner)) {}

  void Execute(std::unique_ptr<halvane::Runnable> runnable) override {
    if (refuse_next_) {
      refuse_next_ = false;
      throw std::bad_alloc();
    }
    alloc_faults::Exempt exempt;
    inner_->Execute(std::make_unique<Ending>(std::move(runnable)));
  }

  // The next Execute throws std::bad_alloc without taking its runnable.
  void RefuseNext() { refuse_next_ = true; }

 private:
  struct Ending final : halvane::Runnable {
    explicit Ending(std::unique_ptr<halvane::Runnable> runnable) : runnable(std::move(runnable)) {}
    void Run() override {
      runnable->Run();
      alloc_faults::EndOnThisThread();
    }
    std::unique_ptr<halvane::Runnable> runnable;
  };

  std::shared_ptr<TestExecutor> inner_;
  std::atomic<bool> refuse_next_{false};
};

class NetRequestFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine_.StartWithParams(EngineParams{}), Status::kOk); }
  void TearDown() override { alloc_faults::Disarm(); }

  struct Call {
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<UrlRequest> request;
    ~Call() { request.reset(); }
  };

  std::unique_ptr<Call> Begin(const std::string& url, const std::function<void(Recorder&)>& set_up = {},
                              UrlRequestParams params = {}) {
    auto call = std::make_unique<Call>();
    call->recorder = std::make_unique<Recorder>(inner_.get());
    if (set_up) {
      set_up(*call->recorder);
    }
    call->request = std::make_unique<UrlRequest>();
    EXPECT_EQ(call->request->InitWithParams(&engine_, url, params, call->recorder.get(), executor_), Status::kOk);
    EXPECT_EQ(call->request->Start(), Status::kOk);
    return call;
  }

  // The request's one end, waited for as a blocking caller waits; then nothing else may follow.
  void ExpectAnsweredOnce(Call& call, Outcome outcome) {
    ASSERT_TRUE(call.recorder->WaitBlocking()) << "the request was never answered";
    ASSERT_TRUE(inner_->Drain());
    EXPECT_EQ(call.recorder->outcome, outcome);
    EXPECT_EQ(call.recorder->finals, 1);
    EXPECT_FALSE(call.recorder->off_thread);
  }

  // The engine and the executor still serve a request to its end.
  void ExpectNextRequestAnswered() {
    auto next = Begin(server_.Url("/status/200"));
    ExpectAnsweredOnce(*next, Outcome::kSucceeded);
    EXPECT_EQ(next->recorder->body, "body-200");
  }

  TestServer server_;
  std::shared_ptr<TestExecutor> inner_ = std::make_shared<TestExecutor>();
  std::shared_ptr<FaultExecutor> executor_ = std::make_shared<FaultExecutor>(inner_);
  Engine engine_;
};

// Each callback throws std::bad_alloc, alone or with every later allocation of its thread failing too (the
// second allocation failure, which once cost the request its end): the request fails, or keeps the end it
// already had, and is answered once.
TEST_F(NetRequestFaultTest, ACallbackThatThrowsStillEndsItsRequestOnce) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(wevra::test::ClosedPort()) + "/x";
  struct Case {
    const char* callback;
    std::string url;
    bool cancel;      // cancelled once the server holds it
    Outcome outcome;  // the end the request is answered with
  };
  const std::vector<Case> cases = {
      {"redirect", server_.Url("/redirect?to=/echo/after"), false, Outcome::kFailed},
      {"started", server_.Url("/big"), false, Outcome::kFailed},
      {"read", server_.Url("/big"), false, Outcome::kFailed},
      {"succeeded", server_.Url("/status/200"), false, Outcome::kSucceeded},
      {"failed", refused, false, Outcome::kFailed},
      {"canceled", server_.Url("/hang"), true, Outcome::kCanceled},
  };
  for (const Case& c : cases) {
    for (bool starve : {false, true}) {
      SCOPED_TRACE(std::string(c.callback) + (starve ? ", then no memory" : ""));
      const size_t seen = server_.requests().size();
      auto call = Begin(c.url, [&](Recorder& recorder) {
        recorder.throw_in = c.callback;
        recorder.starve_on_throw = starve;
      });
      if (c.cancel) {
        ASSERT_TRUE(server_.WaitRequests(seen + 1));
        UrlRequest* request = call->request.get();
        inner_->Post([request] { request->Cancel(); });
      }
      ExpectAnsweredOnce(*call, c.outcome);
      if (c.outcome == Outcome::kFailed && c.url != refused) {
        EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kCallbackFailed);
      }
      ExpectNextRequestAnswered();
    }
  }
}

// The body arrives faster than it is read and there is no memory to keep it; nothing else on the transport
// thread gets any either, until the test lets go: the request still fails, once, and the engine goes on.
TEST_F(NetRequestFaultTest, ABodyThatCannotBeKeptFailsTheRequestEvenWithNoMemoryLeft) {
  const size_t before = alloc_faults::Failures();
  inner_->Hold();
  alloc_faults::FailFromAllocationOf(size_t{1} << 20);
  auto call = Begin(server_.Url("/zeros/" + std::to_string(8u << 20)),
                    [](Recorder& recorder) { recorder.reads_refusable = true; });
  // The response start and the failure, both held back by the executor.
  ASSERT_TRUE(inner_->WaitQueued(2));
  inner_->Release();
  ExpectAnsweredOnce(*call, Outcome::kFailed);
  EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kCallbackFailed);
  EXPECT_GT(alloc_faults::Failures(), before) << "the body was never refused memory";
  // Still without memory there, the transport cannot even set the next request up: it ends it all the same.
  auto unstartable = Begin(server_.Url("/status/200"));
  ExpectAnsweredOnce(*unstartable, Outcome::kFailed);
  EXPECT_EQ(unstartable->recorder->error.internal_error_code, CURLE_OUT_OF_MEMORY);
  alloc_faults::Disarm();
  ExpectNextRequestAnswered();
}

// The upload provider is the caller's code too: whatever it throws fails the started request.
TEST_F(NetRequestFaultTest, AnUploadProviderThatThrowsFailsItsRequestOnce) {
  class ThrowingProvider : public ChunkProvider {
   public:
    explicit ThrowingProvider(std::string where) : ChunkProvider("body"), where_(std::move(where)) {}
    int64_t GetLength() override {
      Maybe_("length");
      return ChunkProvider::GetLength();
    }
    void Read(halvane::UploadDataSink* sink, halvane::Buffer* buffer) override {
      Maybe_("read");
      ChunkProvider::Read(sink, buffer);
    }
    void Close() override {
      Maybe_("close");
      ChunkProvider::Close();
    }

   private:
    void Maybe_(const char* where) {
      if (where_ == where) throw std::bad_alloc();
    }
    std::string where_;
  };
  for (const char* where : {"length", "read", "close"}) {
    SCOPED_TRACE(where);
    ThrowingProvider provider(where);
    UrlRequestParams params;
    params.http_method = "POST";
    params.upload_data_provider = &provider;
    const size_t seen = server_.requests().size();
    auto call = Begin(server_.Url("/echo"), {}, params);
    ExpectAnsweredOnce(*call, Outcome::kFailed);
    EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kUploadFailed);
    EXPECT_EQ(server_.requests().size(), seen) << "a request without its body went out";
  }
  ExpectNextRequestAnswered();
}

// An executor that throws instead of taking a step leaves the caller without it: the request fails, and its
// final callback still comes.
TEST_F(NetRequestFaultTest, AStepTheExecutorDidNotTakeFailsTheRequestOnce) {
  // The response start is the first step handed over.
  executor_->RefuseNext();
  auto call = Begin(server_.Url("/big"));
  ExpectAnsweredOnce(*call, Outcome::kFailed);
  EXPECT_EQ(call->recorder->error.error_code, ErrorCode::kCallbackFailed);
  ExpectNextRequestAnswered();
}

// The transport's own sink, under the request layer: one that throws while the response arrives has its
// transfer ended, and hears that end once; a transport thread with no memory left still ends every transfer,
// the ones it cannot even start included.
class TransferRecord : public halvane::internal::TransferSink {
 public:
  enum class Fault { kNone, kThrowInHeaders, kThrowInData, kStarveInData };
  explicit TransferRecord(Fault fault) : fault_(fault) {}

  void OnTransferHeaders(uint64_t, halvane::UrlResponseInfo) override {
    if (fault_ == Fault::kThrowInHeaders) throw std::bad_alloc();
  }
  void OnTransferData(uint64_t, const char*, size_t) override {
    if (fault_ == Fault::kThrowInData) throw std::bad_alloc();
    if (fault_ == Fault::kStarveInData) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!starved_) {
        starved_ = true;
        alloc_faults::FailOnThisThread();
      }
      cv_.notify_all();
    }
  }
  // Takes nothing that needs memory: it may run on a starved transport thread.
  void OnTransferDone(uint64_t, const halvane::Error& error) noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    ++dones_;
    code_ = error.error_code;
    internal_code_ = error.internal_error_code;
    cv_.notify_all();
  }

  bool WaitDone() {
    std::unique_lock<std::mutex> lock(mu_);
    return wevra::test::WaitFor(lock, cv_, [&] { return dones_ > 0; });
  }
  bool WaitStarved() {
    std::unique_lock<std::mutex> lock(mu_);
    return wevra::test::WaitFor(lock, cv_, [&] { return starved_; });
  }
  int dones() {
    std::lock_guard<std::mutex> lock(mu_);
    return dones_;
  }
  ErrorCode code() {
    std::lock_guard<std::mutex> lock(mu_);
    return code_;
  }
  int32_t internal_code() {
    std::lock_guard<std::mutex> lock(mu_);
    return internal_code_;
  }

 private:
  const Fault fault_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool starved_ = false;
  int dones_ = 0;
  ErrorCode code_ = ErrorCode::kOther;
  int32_t internal_code_ = 0;
};

class EngineCoreFaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    alloc_faults::Disarm();
    if (core_) core_->Shutdown();
  }

  uint64_t Submit(const std::string& path, const std::shared_ptr<TransferRecord>& sink) {
    halvane::internal::TransferSpec transfer;
    transfer.hop = 1;
    transfer.url = server_.Url(path);
    transfer.method = "GET";
    transfer.timeout_ms = 20000;
    return core_->Submit(std::move(transfer), sink);
  }

  TestServer server_;
  std::shared_ptr<halvane::internal::EngineCore> core_ = halvane::internal::EngineCore::Start(EngineParams{});
};

TEST_F(EngineCoreFaultTest, ASinkThatThrowsHasItsTransferEndedOnce) {
  using Fault = TransferRecord::Fault;
  for (Fault fault : {Fault::kThrowInHeaders, Fault::kThrowInData}) {
    SCOPED_TRACE(fault == Fault::kThrowInHeaders ? "headers" : "data");
    auto failing = std::make_shared<TransferRecord>(fault);
    ASSERT_NE(Submit("/big", failing), 0u);
    ASSERT_TRUE(failing->WaitDone());
    EXPECT_EQ(failing->code(), ErrorCode::kCallbackFailed);
    // A transfer after it ends too; a second end of the first would have come before.
    auto next = std::make_shared<TransferRecord>(Fault::kNone);
    ASSERT_NE(Submit("/status/200", next), 0u);
    ASSERT_TRUE(next->WaitDone());
    EXPECT_EQ(next->internal_code(), 0);
    EXPECT_EQ(failing->dones(), 1);
    EXPECT_EQ(next->dones(), 1);
  }
}

TEST_F(EngineCoreFaultTest, ATransportThreadWithoutMemoryStillEndsEveryTransferOnce) {
  using Fault = TransferRecord::Fault;
  auto starving = std::make_shared<TransferRecord>(Fault::kStarveInData);
  ASSERT_NE(Submit("/big", starving), 0u);
  ASSERT_TRUE(starving->WaitStarved());
  // Set up by the starved thread: it cannot be, and says so.
  auto unstartable = std::make_shared<TransferRecord>(Fault::kNone);
  ASSERT_NE(Submit("/status/200", unstartable), 0u);
  ASSERT_TRUE(unstartable->WaitDone());
  EXPECT_EQ(unstartable->internal_code(), CURLE_OUT_OF_MEMORY);
  ASSERT_TRUE(starving->WaitDone());
  EXPECT_EQ(starving->internal_code(), 0);

  alloc_faults::Disarm();
  auto next = std::make_shared<TransferRecord>(Fault::kNone);
  ASSERT_NE(Submit("/status/200", next), 0u);
  ASSERT_TRUE(next->WaitDone());
  EXPECT_EQ(next->internal_code(), 0);
  EXPECT_EQ(starving->dones(), 1);
  EXPECT_EQ(unstartable->dones(), 1);
}

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/net/fenwa_http_client.h"
#include "sdk/net/fenwa_net_executor.h"
#include "sdk/net/fenwa_url_request_callback.h"
#include "tests/platform/net_test_server.h"
#include "tests/support/callback_throws.h"

// This program's operator new, for the tests of what is allocated where: it can fail every allocation of one
// thread, and it can count the large blocks made on one thread that are live at once. Unarmed it is plain
// malloc; only C++ allocations go through it.
namespace heap_probe {
namespace {

thread_local bool failing = false;
// Blocks of at least `largeBytes` made on `largeThread` are kept in `large` while counted.
std::atomic<size_t> largeBytes{SIZE_MAX};
std::atomic<std::thread::id> largeThread{};
std::array<std::atomic<void*>, 64> large{};
std::atomic<int> largeLive{0};

void* Allocate(size_t size, bool throwing) {
  void* block = failing ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    if (throwing) throw std::bad_alloc();
    return nullptr;
  }
  if (size >= largeBytes.load(std::memory_order_acquire) && std::this_thread::get_id() == largeThread.load()) {
    for (auto& slot : large) {
      void* empty = nullptr;
      if (slot.compare_exchange_strong(empty, block)) {
        ++largeLive;
        break;
      }
    }
  }
  return block;
}

void Free(void* block) noexcept {
  if (block != nullptr && largeBytes.load(std::memory_order_acquire) != SIZE_MAX) {
    for (auto& slot : large) {
      void* expected = block;
      if (slot.compare_exchange_strong(expected, nullptr)) {
        --largeLive;
        break;
      }
    }
  }
  std::free(block);
}

}  // namespace

// While one lives, every allocation of the calling thread fails.
struct FailOnThisThread {
  FailOnThisThread() { failing = true; }
  ~FailOnThisThread() { failing = false; }
};

// While one lives, the blocks of at least `bytes` that `thread` makes are counted while they live.
struct CountLargeBlocks {
  CountLargeBlocks(size_t bytes, std::thread::id thread) {
    for (auto& slot : large) slot.store(nullptr);
    largeLive.store(0);
    largeThread.store(thread);
    largeBytes.store(bytes, std::memory_order_release);
  }
  ~CountLargeBlocks() { largeBytes.store(SIZE_MAX, std::memory_order_release); }
  static int live() { return largeLive.load(); }
};

}  // namespace heap_probe

void* operator new(size_t size) { return heap_probe::Allocate(size, true); }
void* operator new[](size_t size) { return heap_probe::Allocate(size, true); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return heap_probe::Allocate(size, false); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return heap_probe::Allocate(size, false); }
void operator delete(void* block) noexcept { heap_probe::Free(block); }
void operator delete[](void* block) noexcept { heap_probe::Free(block); }
void operator delete(void* block, size_t) noexcept { heap_probe::Free(block); }
void operator delete[](void* block, size_t) noexcept { heap_probe::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { heap_probe::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { heap_probe::Free(block); }

namespace {

using wevra::HttpClient;
using wevra::HttpCompletion;
using wevra::HttpParams;
using wevra::NetExecutor;
using wevra::NetExecutorFactory;
using wevra::RequestStatus;
using wevra::test::kWaitLimit;
using wevra::test::TestServer;

// What one asynchronous completion delivered, and how often it was called.
struct Outcome {
  RequestStatus status = RequestStatus::kSucceeded;
  std::string statusText;
  int32_t code = 0;
  std::string body;
  bool onExecutorThread = false;
};

// The completion function shares its state with the test, so the test may drop the Completion as soon
// as the outcome arrived while the executor thread is still leaving the function (and its lock).
class Completion {
 public:
  HttpCompletion fn() {
    return [state = state_](RequestStatus status, const std::string& text, int32_t code, std::string body) {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->calls;
      if (state->calls == 1) {
        state->promise.set_value(
            Outcome{status, text, code, std::move(body), NetExecutorFactory::CreateNetExecutor()->IsExecutorThread()});
      }
    };
  }
  // Bounded: a completion that never runs fails the test instead of hanging it.
  Outcome wait() {
    auto future = state_->promise.get_future();
    if (future.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the completion never ran";
      return Outcome{RequestStatus::kCanceled, "never completed", -2, {}, false};
    }
    return future.get();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    int calls = 0;
    std::promise<Outcome> promise;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Returns once everything queued on the executor (the process-wide one by default) before the call has run.
bool DrainNetExecutor(NetExecutor& executor) {
  struct Marker : halvane::Runnable {
    std::promise<void> done;
    void Run() override { done.set_value(); }
  };
  auto marker = std::make_unique<Marker>();
  auto future = marker->done.get_future();
  executor.Execute(std::move(marker));
  return future.wait_for(kWaitLimit) == std::future_status::ready;
}
bool DrainNetExecutor() { return DrainNetExecutor(*NetExecutorFactory::CreateNetExecutor()); }

// What a blocking call returned.
struct Blocking {
  int32_t result = 0;
  std::string out;
  int32_t code = 0;
};

// Runs a blocking call on a thread of its own and waits for it within the test's limit: a call that never
// returns fails the test instead of hanging it. The call must hold what it uses (the thread may outlive the
// test).
std::optional<Blocking> BlockingWithin(std::function<Blocking()> call) {
  auto done = std::make_shared<std::promise<Blocking>>();
  auto future = done->get_future();
  std::thread([call = std::move(call), done] { done->set_value(call()); }).detach();
  if (future.wait_for(kWaitLimit) != std::future_status::ready) {
    return std::nullopt;
  }
  return future.get();
}

TEST(HttpClientQueryTest, AppendsQueryAsGiven) {
  struct Case {
    std::string url;
    HttpParams query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"u/p", {}, "u/p"},
      {"u/p?x=1", {}, "u/p?x=1"},
      {"u/p", {{"b", "2"}, {"a", "1"}}, "u/p?a=1&b=2"},
      {"u/p?x=1", {{"a", "1"}}, "u/p?x=1&a=1"},
      {"u/p?", {{"a", "1"}}, "u/p?&a=1"},
      {"?x", {{"a", "1"}}, "?x?a=1"},
      {"u/p", {{"q", "a b&c"}}, "u/p?q=a b&c"},
      {"u/p", {{"a", "1"}, {"B", "2"}}, "u/p?B=2&a=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpClient::appendQueryToUrl(c.url, c.query), c.expected) << c.url;
  }
  // A very long url must not exhaust the stack the way a backtracking matcher would.
  std::string longUrl = "http://h/" + std::string(1 << 20, 'x') + "?y=1";
  EXPECT_EQ(HttpClient::appendQueryToUrl(longUrl, {{"a", "1"}}), longUrl + "&a=1");
}

class HttpClientTest : public ::testing::Test {
 protected:
  TestServer server_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
};

TEST_F(HttpClientTest, BlockingRequestsReturnBodyWhateverTheStatus) {
  struct Case {
    std::string path;
    const char* body;  // null: GET
    std::string expectedBody;
    int32_t expectedCode;
  };
  const std::vector<Case> cases = {
      {"/status/200", nullptr, "body-200", 200},
      {"/status/500", "payload", "body-500", 500},
      {"/status/404", nullptr, "body-404", 404},
      {"/status/204", nullptr, "", 204},
      {"/echo", "hello world", "hello world", 200},
      {"/big", nullptr, server_.big_body(), 200},
      {"/redirect?to=" + server_.Url("/status/201"), nullptr, "body-201", 201},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    int32_t code = 0;
    int32_t result = c.body != nullptr ? client_->DoPost(server_.Url(c.path), {}, {}, c.body, out, &code)
                                       : client_->DoGet(server_.Url(c.path), {}, {}, out, &code);
    EXPECT_EQ(result, 0) << c.path;
    EXPECT_EQ(out, c.expectedBody) << c.path;
    EXPECT_EQ(code, c.expectedCode) << c.path;
  }
}

TEST_F(HttpClientTest, PostSendsHeadersQueryBodyAndDigest) {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7);
  }
  std::string out;
  ASSERT_EQ(client_->DoPost(server_.Url("/echo"), {{"X-B", "2"}, {"X-A", "1"}}, {{"k", "v"}, {"a", "b"}}, body, out),
            0);
  EXPECT_EQ(out, body);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?a=b&k=v");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.Header("X-A"), "1");
  EXPECT_EQ(seen.Header("X-B"), "2");
  EXPECT_FALSE(seen.Header("Content-MD5").empty());
  // Headers go out in key order.
  std::vector<std::string> custom;
  for (const auto& [name, value] : seen.headers) {
    if (name.rfind("X-", 0) == 0) {
      custom.push_back(name);
    }
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"X-A", "X-B"}));
}

// The body's growth fails as an exhausted heap would: every form of request still hears of it, once, and
// the client serves the next request.
TEST_F(HttpClientTest, ABodyThatCannotBeKeptFailsTheRequestAndItsWaiterIsAnswered) {
  struct LimitScope {
    LimitScope() { wevra::FenwaUrlRequestCallback::setBodyLimitForTesting(1000); }
    ~LimitScope() { wevra::FenwaUrlRequestCallback::setBodyLimitForTesting(SIZE_MAX); }
  };
  {
    LimitScope limit;
    for (const char* body : {static_cast<const char*>(nullptr), "posted"}) {
      SCOPED_TRACE(body != nullptr ? "blocking POST" : "blocking GET");
      const std::string url = server_.Url("/big");
      const auto done = BlockingWithin([client = client_, url, body] {
        Blocking got;
        got.result = body != nullptr ? client->DoPost(url, {}, {}, body, got.out, &got.code)
                                     : client->DoGet(url, {}, {}, got.out, &got.code);
        return got;
      });
      ASSERT_TRUE(done.has_value()) << "the blocking call never returned";
      EXPECT_NE(done->result, 0);
      EXPECT_EQ(done->code, 200);
      EXPECT_NE(done->out.size(), server_.big_body().size());
    }
    Completion completion;
    client_->DoAsyncGet(server_.Url("/big"), {}, {}, completion.fn());
    Outcome outcome = completion.wait();
    EXPECT_EQ(outcome.status, RequestStatus::kFailed);
    EXPECT_TRUE(outcome.onExecutorThread);
    ASSERT_TRUE(DrainNetExecutor());
    EXPECT_EQ(completion.calls(), 1);
  }
  std::string out;
  EXPECT_EQ(client_->DoGet(server_.Url("/big"), {}, {}, out), 0);
  EXPECT_EQ(out, server_.big_body());
}

// A completion that throws was called: it is never called again, its request's objects are freed (the
// leak checker watches), and the client serves the next request.
TEST_F(HttpClientTest, ACompletionThatThrowsIsCalledOnceAndTheClientGoesOn) {
  struct Road {
    const char* name;
    std::function<void(HttpClient&, HttpCompletion)> issue;
  };
  const std::vector<Road> roads = {
      {"GET", [this](HttpClient& c, HttpCompletion fn) { c.DoAsyncGet(server_.Url("/status/200"), {}, {}, fn); }},
      {"POST", [this](HttpClient& c, HttpCompletion fn) { c.DoAsyncPost(server_.Url("/echo"), {}, {}, "b", fn); }},
      {"refused", [](HttpClient& c, HttpCompletion fn) { c.DoAsyncGet("not a url", {}, {}, fn); }},
  };
  for (const wevra::test::CallbackThrow& t : wevra::test::everyKindOfThrow()) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.name) + ", " + t.name);
      Completion completion;
      HttpCompletion recorded = completion.fn();
      road.issue(*client_, [recorded, fault = t.fault](RequestStatus s, const std::string& text, int32_t code,
                                                       const std::string& body) {
        recorded(s, text, code, body);
        fault();
      });
      (void)completion.wait();
      ASSERT_TRUE(DrainNetExecutor());
      EXPECT_EQ(completion.calls(), 1);
      Completion next;
      client_->DoAsyncGet(server_.Url("/status/201"), {}, {}, next.fn());
      EXPECT_EQ(next.wait().body, "body-201");
    }
  }
}

TEST_F(HttpClientTest, BlockingFailureReturnsNonZeroCodeAndMessage) {
  std::string out;
  int32_t code = 0;
  std::string url = "http://127.0.0.1:" + std::to_string(wevra::test::ClosedPort()) + "/x";
  int32_t result = client_->DoGet(url, {}, {}, out, &code);
  EXPECT_NE(result, 0);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(code, -1);
}

TEST_F(HttpClientTest, AsyncRequestsCompleteOnceOnExecutorThread) {
  struct Case {
    std::string url;
    const char* body;
    RequestStatus status;
    int32_t code;
    std::string expectedBody;  // empty: only checked to be non-empty
  };
  const std::vector<Case> cases = {
      {server_.Url("/status/200"), nullptr, RequestStatus::kSucceeded, 200, "body-200"},
      {server_.Url("/status/503"), "x", RequestStatus::kSucceeded, 503, "body-503"},
      {server_.Url("/echo"), "posted", RequestStatus::kSucceeded, 200, "posted"},
      {server_.Url("/big"), nullptr, RequestStatus::kSucceeded, 200, server_.big_body()},
      {"http://127.0.0.1:" + std::to_string(wevra::test::ClosedPort()) + "/x", nullptr, RequestStatus::kFailed, -1, ""},
  };
  for (const auto& c : cases) {
    Completion completion;
    if (c.body != nullptr) {
      client_->DoAsyncPost(c.url, {}, {}, c.body, completion.fn());
    } else {
      client_->DoAsyncGet(c.url, {}, {}, completion.fn());
    }
    Outcome outcome = completion.wait();
    EXPECT_EQ(outcome.status, c.status) << c.url;
    EXPECT_EQ(outcome.code, c.code) << c.url;
    EXPECT_TRUE(outcome.onExecutorThread) << c.url;
    if (c.expectedBody.empty()) {
      EXPECT_FALSE(outcome.body.empty()) << c.url;
    } else {
      EXPECT_EQ(outcome.body, c.expectedBody) << c.url;
    }
    if (c.status == RequestStatus::kFailed) {
      EXPECT_EQ(outcome.statusText, HttpClient::kNoResponseStatusText);
    }
    ASSERT_TRUE(DrainNetExecutor());
    EXPECT_EQ(completion.calls(), 1) << c.url;
  }
}

TEST_F(HttpClientTest, ManyConcurrentRequestsEachCompleteWithTheirOwnAnswer) {
  constexpr int kCount = 24;
  std::vector<std::unique_ptr<Completion>> completions;
  for (int i = 0; i < kCount; ++i) {
    completions.push_back(std::make_unique<Completion>());
    client_->DoAsyncPost(server_.Url("/echo"), {}, {}, "body-" + std::to_string(i), completions.back()->fn());
  }
  for (int i = 0; i < kCount; ++i) {
    Outcome outcome = completions[i]->wait();
    EXPECT_EQ(outcome.status, RequestStatus::kSucceeded);
    EXPECT_EQ(outcome.body, "body-" + std::to_string(i));
  }
  ASSERT_TRUE(DrainNetExecutor());
  for (auto& completion : completions) {
    EXPECT_EQ(completion->calls(), 1);
  }
}

TEST_F(HttpClientTest, RefusedRequestsFailAtOnceInsteadOfHanging) {
  struct Case {
    std::string name;
    std::string url;
    bool release;
  };
  const std::vector<Case> cases = {
      {"unsupported scheme", "ftp://127.0.0.1/x", false},
      {"malformed url", "not a url", false},
      {"released client", server_.Url("/status/200"), true},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<HttpClient>();
    if (c.release) {
      client->release();
    }
    std::string out = "untouched";
    int32_t code = 0;
    EXPECT_EQ(client->DoGet(c.url, {}, {}, out, &code), -1) << c.name;
    EXPECT_EQ(client->DoPost(c.url, {}, {}, "b", out, &code), -1) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
    EXPECT_EQ(code, -1) << c.name;

    Completion get;
    Completion post;
    client->DoAsyncGet(c.url, {}, {}, get.fn());
    client->DoAsyncPost(c.url, {}, {}, "b", post.fn());
    for (Completion* completion : {&get, &post}) {
      Outcome outcome = completion->wait();
      EXPECT_EQ(outcome.status, RequestStatus::kFailed) << c.name;
      EXPECT_EQ(outcome.code, -1) << c.name;
      EXPECT_EQ(outcome.body, HttpClient::kRefusedText) << c.name;
      EXPECT_TRUE(outcome.onExecutorThread) << c.name;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, ReleaseCancelsPendingRequestsWithoutCallingThem) {
  Completion hanging;
  Completion hangingPost;
  client_->DoAsyncGet(server_.Url("/hang"), {}, {}, hanging.fn());
  client_->DoAsyncPost(server_.Url("/hang"), {}, {}, "b", hangingPost.fn());
  ASSERT_TRUE(server_.WaitRequests(2));
  client_->release();
  EXPECT_TRUE(client_->isReleased());
  // The cancellations were queued by release; once they ran, nothing may have been delivered.
  ASSERT_TRUE(DrainNetExecutor());
  EXPECT_EQ(hanging.calls(), 0);
  EXPECT_EQ(hangingPost.calls(), 0);
}

TEST_F(HttpClientTest, ClientDestroyedWithPendingRequestDropsTheAnswer) {
  Completion hanging;
  client_->DoAsyncGet(server_.Url("/hang"), {}, {}, hanging.fn());
  ASSERT_TRUE(server_.WaitRequests(1));
  client_.reset();
  ASSERT_TRUE(DrainNetExecutor());
  EXPECT_EQ(hanging.calls(), 0);
}

TEST_F(HttpClientTest, CompletionMayStartRequestsButNotBlockTheExecutor) {
  std::promise<int32_t> blockingResult;
  Completion inner;
  std::weak_ptr<HttpClient> weak = client_;
  Completion outer;
  HttpCompletion outerFn = outer.fn();
  client_->DoAsyncGet(server_.Url("/status/200"), {}, {},
                      [&, weak, outerFn](RequestStatus s, const std::string& t, int32_t c, std::string b) {
                        outerFn(s, t, c, std::move(b));
                        auto client = weak.lock();
                        ASSERT_TRUE(client);
                        std::string out;
                        // Its answer would have to arrive on this very thread.
                        blockingResult.set_value(client->DoGet(server_.Url("/status/200"), {}, {}, out));
                        client->DoAsyncGet(server_.Url("/status/202"), {}, {}, inner.fn());
                      });
  EXPECT_EQ(outer.wait().status, RequestStatus::kSucceeded);
  auto result = blockingResult.get_future();
  ASSERT_EQ(result.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
  Outcome outcome = inner.wait();
  EXPECT_EQ(outcome.code, 202);
  EXPECT_EQ(outcome.body, "body-202");
}

TEST(NetExecutorTest, RunsInOrderSurvivesThrowsAndDropsWorkAfterShutdown) {
  struct Task : halvane::Runnable {
    Task(std::vector<int>* log, std::mutex* mu, int id, std::atomic<int>* destroyed)
        : log(log), mu(mu), id(id), destroyed(destroyed) {}
    ~Task() override { ++*destroyed; }
    void Run() override {
      std::lock_guard<std::mutex> lock(*mu);
      log->push_back(id);
      if (id == 2) {
        throw std::runtime_error("task failure");
      }
    }
    std::vector<int>* log;
    std::mutex* mu;
    int id;
    std::atomic<int>* destroyed;
  };
  struct Marker : halvane::Runnable {
    std::promise<void> done;
    void Run() override { done.set_value(); }
  };

  std::vector<int> order;
  std::mutex mu;
  std::atomic<int> destroyed{0};
  auto executor = std::make_shared<NetExecutor>();
  for (int i = 0; i < 50; ++i) {
    executor->Execute(std::make_unique<Task>(&order, &mu, i, &destroyed));
  }
  auto marker = std::make_unique<Marker>();
  auto future = marker->done.get_future();
  executor->Execute(std::move(marker));
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(order[i], i);
    }
  }
  EXPECT_EQ(destroyed.load(), 50);

  executor->ShutdownExecutor();
  executor->Execute(std::make_unique<Task>(&order, &mu, 99, &destroyed));
  EXPECT_EQ(destroyed.load(), 51);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order.size(), 50u);
}

// The answer reaches its completion as the completion's own string, moved out of the transport's: the body is
// never held twice. A completion that keeps it (moves it on) holds the only large block of the answer that
// the network thread made; a copy on the way would make two.
TEST_F(HttpClientTest, TheBodyIsHandedToTheCompletionNotCopied) {
  std::thread::id networkThread;
  {
    auto executor = NetExecutorFactory::CreateNetExecutor();
    struct Ask : halvane::Runnable {
      std::promise<std::thread::id> id;
      void Run() override { id.set_value(std::this_thread::get_id()); }
    };
    auto ask = std::make_unique<Ask>();
    auto future = ask->id.get_future();
    executor->Execute(std::move(ask));
    ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
    networkThread = future.get();
  }
  const std::string& expected = server_.big_body();
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    heap_probe::CountLargeBlocks counting(expected.size(), networkThread);
    auto done = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto future = done->get_future();
    HttpCompletion completion = [done](RequestStatus, const std::string&, int32_t, std::string body) {
      const int live = heap_probe::CountLargeBlocks::live();
      done->set_value({live, std::move(body)});
    };
    if (post) {
      client_->DoAsyncPost(server_.Url("/big"), {}, {}, "b", completion);
    } else {
      client_->DoAsyncGet(server_.Url("/big"), {}, {}, completion);
    }
    ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
    const auto [live, body] = future.get();
    EXPECT_TRUE(body == expected) << body.size() << " bytes";
    EXPECT_EQ(live, 1);
  }
}

// Taking a runnable needs no memory of the caller's: a thread that can allocate nothing still hands the
// executor every runnable, none is refused or lost, and they run in order.
TEST(NetExecutorTest, TakesRunnablesWithoutAllocating) {
  struct Task : halvane::Runnable {
    Task(std::vector<int>* log, std::mutex* mu, int id) : log(log), mu(mu), id(id) {}
    void Run() override {
      std::lock_guard<std::mutex> lock(*mu);
      log->push_back(id);
    }
    std::vector<int>* log;
    std::mutex* mu;
    int id;
  };
  constexpr int kTasks = 1000;
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::unique_ptr<halvane::Runnable>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(std::make_unique<Task>(&order, &mu, i));
  order.reserve(kTasks);

  auto executor = std::make_shared<NetExecutor>();
  int threw = 0;
  {
    // Held so the tasks pile up in the queue instead of being taken one by one.
    std::unique_lock<std::mutex> hold(mu);
    heap_probe::FailOnThisThread noMemory;
    for (auto& task : tasks) {
      try {
        executor->Execute(std::move(task));
      } catch (...) {
        ++threw;
      }
    }
  }
  ASSERT_EQ(threw, 0);
  ASSERT_TRUE(DrainNetExecutor(*executor));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i) << i;
}

TEST(NetExecutorTest, FactoryHandsOutOneExecutor) {
  auto first = NetExecutorFactory::CreateNetExecutor();
  EXPECT_EQ(first, NetExecutorFactory::CreateNetExecutor());
  EXPECT_FALSE(first->IsExecutorThread());
}

}  // namespace

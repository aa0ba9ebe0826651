#pragma once

// A request driver for the network layer's tests, shared by the HTTP suites: it follows redirects, reads the
// body 32 KiB at a time and records the end; and a chunked upload provider.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/net/url_request.h"
#include "tests/platform/alloc_faults.h"
#include "tests/platform/net_test_server.h"

namespace wevra::test {

enum class Outcome { kNone, kSucceeded, kFailed, kCanceled };

// Drives one request as the SDK does: follows redirects, reads the body 32 KiB at a time, records the end.
// Every callback checks that it runs on the executor thread. A final callback that throws (throw_in) does so
// after it has recorded the end.
class Recorder : public halvane::UrlRequestCallback {
 public:
  explicit Recorder(TestExecutor* executor) : executor_(executor), done_(done_promise_.get_future()) {}

  void OnRedirectReceived(halvane::UrlRequest* request, const halvane::UrlResponseInfo&, const std::string&) override {
    Check_();
    ++redirects;
    Fault_("redirect");
    EXPECT_EQ(request->FollowRedirect(), halvane::Status::kOk);
  }
  void OnResponseStarted(halvane::UrlRequest* request, const halvane::UrlResponseInfo&) override {
    Check_();
    Fault_("started");
    const halvane::Status status = request->Read(halvane::Buffer::Create(32768));
    if (reads_refusable) {
      return;
    }
    EXPECT_EQ(status, halvane::Status::kOk);
  }
  void OnReadCompleted(halvane::UrlRequest* request, const halvane::UrlResponseInfo&,
                       std::unique_ptr<halvane::Buffer> buffer, uint64_t bytes_read) override {
    Check_();
    ++reads;
    Fault_("read");
    body.append(reinterpret_cast<const char*>(buffer->GetData()), bytes_read);
    // Fails harmlessly when the request was cancelled in the meantime.
    (void)request->Read(std::move(buffer));
  }
  void OnSucceeded(halvane::UrlRequest*, const halvane::UrlResponseInfo& info) override {
    code = info.http_status_code;
    status_text = info.http_status_text;
    Finish_(Outcome::kSucceeded);
    Fault_("succeeded");
  }
  void OnFailed(halvane::UrlRequest*, const halvane::UrlResponseInfo* info, const halvane::Error& error) override {
    had_info = info != nullptr;
    this->error = error;
    Finish_(Outcome::kFailed);
    Fault_("failed");
  }
  void OnCanceled(halvane::UrlRequest*, const halvane::UrlResponseInfo*) override {
    Finish_(Outcome::kCanceled);
    Fault_("canceled");
  }

  bool WaitFinal() {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitFor(lock, cv_, [&] { return finals > 0; });
  }
  // Waits as a blocking caller does, on a future the first final callback sets.
  bool WaitBlocking() { return done_.wait_for(kWaitLimit) == std::future_status::ready; }

  std::function<void()> on_final;  // runs inside the final callback
  // The callback of that name ("redirect", "started", "read", "succeeded", "failed", "canceled") throws
  // std::bad_alloc; with starve_on_throw, every later allocation of the executor's thread fails too, until the
  // executor takes its next runnable.
  std::string throw_in;
  bool starve_on_throw = false;
  bool reads_refusable = false;  // a Read refused in OnResponseStarted (the request ended meanwhile) is fine
  Outcome outcome = Outcome::kNone;
  int finals = 0;
  int reads = 0;
  int redirects = 0;
  int32_t code = 0;
  std::string status_text;
  std::string body;
  bool had_info = false;
  halvane::Error error;
  std::atomic<bool> off_thread{false};

 private:
  void Check_() {
    if (!executor_->OnExecutorThread()) {
      off_thread = true;
    }
  }
  void Fault_(const char* where) {
    if (throw_in == where) {
      if (starve_on_throw) {
        alloc_faults::FailOnThisThread();
      }
      throw std::bad_alloc();
    }
  }
  void Finish_(Outcome result) {
    Check_();
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome = result;
      ++finals;
    }
    if (!promised_.exchange(true)) {
      done_promise_.set_value();
    }
    if (on_final) {
      on_final();
    }
    cv_.notify_all();
  }

  TestExecutor* executor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::promise<void> done_promise_;
  std::future<void> done_;
  std::atomic<bool> promised_{false};
};

// A body handed over in chunks, like the SDK's provider with its chunk list.
class ChunkProvider : public halvane::UploadDataProvider {
 public:
  explicit ChunkProvider(std::string body) : body_(std::move(body)) {}
  int64_t GetLength() override { return static_cast<int64_t>(body_.size()); }
  void Read(halvane::UploadDataSink* sink, halvane::Buffer* buffer) override {
    size_t count = std::min(buffer->GetSize(), body_.size() - offset_);
    std::memcpy(buffer->GetData(), body_.data() + offset_, count);
    offset_ += count;
    sink->OnReadSucceeded(count, false);
  }
  void Rewind(halvane::UploadDataSink* sink) override {
    offset_ = 0;
    sink->OnRewindSucceeded();
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string body_;
  size_t offset_ = 0;
};

}  // namespace wevra::test

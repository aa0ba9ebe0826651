#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "tests/platform/net_test_server.h"

namespace wevra::test {

// What one requester's answer function was called with, in arrival order. The function may be called on
// any thread; the log must outlive every call of it.
class AnswerLog {
 public:
  struct Answer {
    std::shared_ptr<im_proto::Response> response;
    std::string error;
  };

  // Fits both the API client's callbacks and the long connection's answer functions.
  std::function<void(std::shared_ptr<im_proto::Response>, const std::string&)> callback() {
    return [this](std::shared_ptr<im_proto::Response> response, const std::string& error) {
      // Notified under the lock: a waiter that sees the answer may destroy the log as soon as it can
      // take the lock, so nothing of the log may be touched after it is released.
      std::lock_guard lock(mu_);
      answers_.push_back({std::move(response), error});
      cv_.notify_all();
    };
  }
  bool waitCount(size_t count) {
    std::unique_lock lock(mu_);
    return WaitFor(lock, cv_, [&] { return answers_.size() >= count; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  std::vector<Answer> answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // The first answer; empty when none came.
  Answer first() {
    std::lock_guard lock(mu_);
    return answers_.empty() ? Answer{} : answers_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

}  // namespace wevra::test

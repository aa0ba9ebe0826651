#pragma once
// What the in-process pull tests hold or count: a request held at the local IM server until the test lets it
// go, the run whose request that is, and the pulls the push path asks for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "sdk/core/base_class.h"
#include "sdk/message/message_hooks.h"
#include "tools/server/im_server.h"

namespace wevra::test {

// Holds requests in the server until released; the first `count` matching requests wait.
class Gate {
 public:
  void hold(int32_t cmd, int count) {
    std::lock_guard lock(mu_);
    cmd_ = cmd;
    remaining_ = count;
    open_ = false;
  }
  // On the server's io thread.
  void pass(int32_t cmd) {
    std::unique_lock lock(mu_);
    if (cmd != cmd_ || remaining_ == 0) return;
    --remaining_;
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool waitHeld(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }
  // The requests held so far, without waiting.
  int heldCount() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Holds the n-th request of a command that `server` gets from now on, until the gate opens; the others pass.
  void holdNth(tools::ImServer& server, int32_t cmd, int n) {
    seenOfHeld_ = 0;
    server.setRequestHook([this, cmd, n](const tools::ObservedRequest& request) {
      if (request.cmd == cmd && ++seenOfHeld_ == n) pass(request.cmd);
      return tools::HookAction::kAnswer;
    });
    hold(cmd, 1);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t cmd_ = 0;
  int remaining_ = 0;
  int held_ = 0;
  bool open_ = true;
  std::atomic<int> seenOfHeld_{0};  // requests of holdNth's command so far, on the server's io threads
};

// The requests of a command the server saw, in order.
inline std::vector<im_proto::Request> requestsOf(const tools::ImServer& server, int32_t cmd) {
  std::vector<im_proto::Request> found;
  for (const auto& seen : server.observed()) {
    if (seen.cmd == cmd) found.push_back(seen.envelope);
  }
  return found;
}

// A run on a thread of its own whose request the gate holds; it ends with the gate open, also when a test's
// assertion leaves early.
class HeldRun {
 public:
  HeldRun(Gate& gate, std::function<void()> run) : gate_(gate), thread_(std::move(run)) {}
  ~HeldRun() { finish(); }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  void finish() {
    gate_.open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Gate& gate_;
  std::thread thread_;
};

// Counts the pulls the push path asks for instead of running them, so each pull runs where the test says; or runs
// each through `then` as well, when a test sets it before any is asked for.
class AskedPulls : public IWithContext, public IMessagePuller {
 public:
  AskedPulls() : IWithContext(nullptr) {}
  void getUserMsg(int32_t inbox, MessageSource source) override {
    ++asked;
    if (then) then(inbox, source);
    ++done;
  }
  void refreshStrangerConvs(int32_t) override {}
  // What the pull manager the test drives says of its cold launch; none launched when unset.
  bool isDataInitSuccess() const override { return launched && launched(); }
  std::function<void(int32_t, MessageSource)> then;
  std::function<bool()> launched;
  std::atomic<int> asked{0};
  std::atomic<int> done{0};  // asked for and returned
};

}  // namespace wevra::test

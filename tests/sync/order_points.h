#pragma once
// The points where the order of a run of pushes against a pull that begins is decided, as a test meets them: a run
// of pushes that has checked what is held back and not yet stored its cursors, and a pull that begins while such a
// run is there and waits for it. One instance at a time, for the life of a test.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "sdk/message/receive_message.h"

namespace wevra::test {

class OrderPoints {
 public:
  using Point = ReceiveMessageManager::OrderPoint;

  OrderPoints() {
    current().store(this);
    ReceiveMessageManager::setOrderHookForTesting(&OrderPoints::reach);
  }
  ~OrderPoints() {
    letRunGo();
    ReceiveMessageManager::setOrderHookForTesting(nullptr);
    current().store(nullptr);
  }
  OrderPoints(const OrderPoints&) = delete;
  OrderPoints& operator=(const OrderPoints&) = delete;

  // The next run of pushes to reach its point runs `action` there, on its own thread, and goes on after it.
  void atNextRun(std::function<void()> action) {
    std::lock_guard lock(mu_);
    atNextRun_ = std::move(action);
  }
  // The next run of pushes to reach its point waits there until letRunGo().
  void holdNextRun() {
    {
      std::lock_guard lock(mu_);
      holding_ = true;
      runHeld_ = false;
    }
    atNextRun([this] {
      std::unique_lock lock(mu_);
      runHeld_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !holding_; });
    });
  }
  bool waitRunHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return runHeld_; });
  }
  void letRunGo() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Whether a pull has begun to wait for a run of pushes.
  bool pullWaited() {
    std::lock_guard lock(mu_);
    return pullWaited_;
  }

 private:
  // Read on the threads that reach a point, which may still be on their way as the test's instance goes.
  static std::atomic<OrderPoints*>& current() {
    static std::atomic<OrderPoints*> points{nullptr};
    return points;
  }
  static void reach(Point point) {
    OrderPoints* self = current().load();
    if (self == nullptr) return;
    std::function<void()> action;
    {
      std::lock_guard lock(self->mu_);
      if (point == Point::kPullWaitsForPushRun) {
        self->pullWaited_ = true;
        return;
      }
      action = std::exchange(self->atNextRun_, nullptr);
    }
    if (action) action();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> atNextRun_;
  bool holding_ = false;
  bool runHeld_ = false;
  bool pullWaited_ = false;
};

}  // namespace wevra::test

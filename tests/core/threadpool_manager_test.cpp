// Thread pools: loop sizes and ordering, the main-loop thread, and release dropping queued work.
#include "sdk/core/threadpool_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace wevra {
namespace {

using namespace std::chrono_literals;

// Deadlock guard only: a correct pool meets the gate almost at once.
constexpr auto kGateWait = 30s;

// Holds `parties` tasks until all of them have arrived; true when they did, which needs that many
// threads serving the loop at once.
class Gate {
 public:
  explicit Gate(int parties) : parties_(parties) {}
  bool arriveAndWait() {
    std::unique_lock lock(lock_);
    if (++arrived_ == parties_) {
      cv_.notify_all();
    }
    return cv_.wait_for(lock, kGateWait, [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int parties_;
  int arrived_ = 0;
};

// Posts `n` tasks that must all be running at once to pass the gate.
bool runsConcurrently(const std::function<void(const ThreadPoolManager::Task&)>& post, int n) {
  Gate gate(n);
  std::vector<std::promise<bool>> results(n);
  for (int i = 0; i < n; ++i) {
    post([&gate, &results, i] { results[i].set_value(gate.arriveAndWait()); });
  }
  bool all = true;
  for (auto& result : results) {
    all = result.get_future().get() && all;
  }
  return all;
}

TEST(ThreadPoolManagerTest, MultiThreadPoolsRunTasksSideBySide) {
  ThreadPoolManager pools;
  EXPECT_TRUE(runsConcurrently([&](const auto& t) { pools.postInMiscPool(t); }, 8));
  EXPECT_TRUE(runsConcurrently([&](const auto& t) { pools.postInRequestPool(t); }, 4));
  pools.release();
}

TEST(ThreadPoolManagerTest, OneThreadLoopsRunInPostingOrderOnOneThread) {
  ThreadPoolManager pools;
  struct Loop {
    const char* name;
    std::function<void(const ThreadPoolManager::Task&)> post;
  };
  const std::vector<Loop> loops = {
      {"send", [&](const auto& t) { pools.postInSendMsgPool(t); }},
      {"receive", [&](const auto& t) { pools.postInReceiveMsgPool(t); }},
      {"callback", [&](const auto& t) { pools.postInCallbackPool(t, 0); }},
      {"timer", [&](const auto& t) { pools.postInTimer(t, 0); }},
      {"main", [&](const auto& t) { pools.postInMainLoop(t); }},
  };
  for (const auto& loop : loops) {
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) {
      loop.post([&, i] {
        std::lock_guard guard(lock);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    std::promise<void> done;
    loop.post([&done] { done.set_value(); });
    done.get_future().wait();
    std::lock_guard guard(lock);
    ASSERT_EQ(order.size(), static_cast<size_t>(kTasks)) << loop.name;
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_EQ(order[i], i) << loop.name;
      EXPECT_EQ(threads[i], threads[0]) << loop.name;
    }
  }
  pools.release();
}

TEST(ThreadPoolManagerTest, MainThreadIsOnlyTheMainLoopsThread) {
  ThreadPoolManager pools;
  EXPECT_FALSE(pools.isMainThread());

  // The recording job was queued first, so a later main-loop task sees the id.
  std::promise<bool> onMain;
  pools.postInMainLoop([&] { onMain.set_value(pools.isMainThread()); });
  EXPECT_TRUE(onMain.get_future().get());

  std::promise<bool> onMisc;
  pools.postInMiscPool([&] { onMisc.set_value(pools.isMainThread()); });
  EXPECT_FALSE(onMisc.get_future().get());

  // From a host thread the task is queued and runs on the main loop.
  std::promise<bool> queued;
  pools.runInMainLoop([&] { queued.set_value(pools.isMainThread()); });
  EXPECT_TRUE(queued.get_future().get());

  // On the main loop's thread it runs before runInMainLoop returns.
  std::promise<bool> ranAtOnce;
  pools.postInMainLoop([&] {
    bool ran = false;
    pools.runInMainLoop([&] { ran = true; });
    ranAtOnce.set_value(ran);
  });
  EXPECT_TRUE(ranAtOnce.get_future().get());
  pools.release();
}

class ReleaseLog {
 public:
  // Lines replayed from the base logger's backlog at install are not ours.
  ReleaseLog() {
    Tavrin::logInitPipe({&ReleaseLog::onLog, nullptr, nullptr}, this);
    std::lock_guard lock(lock_);
    lines_.clear();
  }
  ~ReleaseLog() { Tavrin::logShutdown(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(lock_);
    return lines_;
  }

 private:
  static void onLog(void* user, int, const char* data, size_t len) {
    auto* self = static_cast<ReleaseLog*>(user);
    // Only the framework's copy: with the local log on, the same line also arrives without the prefix.
    constexpr std::string_view kFrameworkPrefix = "[WEVRA][main] ThreadPoolManager ";
    std::string_view line(data, len);
    if (line.substr(0, kFrameworkPrefix.size()) == kFrameworkPrefix) {
      std::lock_guard lock(self->lock_);
      self->lines_.emplace_back(line.substr(kFrameworkPrefix.size() - std::string_view("ThreadPoolManager ").size()));
    }
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST(ThreadPoolManagerTest, ReleaseDropsQueuedAndLaterWorkAndEmptiesGetters) {
  ReleaseLog log;
  ThreadPoolManager pools;
  std::atomic<int> ran{0};

  // Keep the send pool busy so that what queues behind it is still queued when release starts.
  std::promise<void> started;
  std::promise<void> unblock;
  auto unblocked = unblock.get_future().share();
  pools.postInSendMsgPool([&started, unblocked] {
    started.set_value();
    unblocked.wait();
  });
  started.get_future().wait();
  pools.postInSendMsgPool([&] { ++ran; });
  pools.postInCallbackPool([&] { ++ran; }, 5000);
  pools.postInTimer([&] { ++ran; }, 5000);

  std::thread releaser([&] { pools.release(); });
  // Release waits for the running task; let it finish once the stop has begun.
  while (pools.getMiscPool() && pools.getMainLoop()) {
    std::this_thread::yield();
  }
  unblock.set_value();
  releaser.join();

  pools.postInMiscPool([&] { ++ran; });
  pools.postInCallbackPool([&] { ++ran; }, 0);
  pools.runInMainLoop([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(pools.getRequestPool(), nullptr);
  EXPECT_EQ(pools.getTimer(), nullptr);
  EXPECT_EQ(pools.getMainLoop(), nullptr);
  EXPECT_EQ(pools.getSendMsgPool(), nullptr);
  EXPECT_EQ(pools.getReceiveMsgPool(), nullptr);
  EXPECT_EQ(pools.getMiscPool(), nullptr);

  const std::vector<std::string> expected = {
      "ThreadPoolManager release",
      "ThreadPoolManager clearJob done",
      "ThreadPoolManager mainLoop stopAndJoin",
      "ThreadPoolManager requestTaskPool stopAndJoin",
      "ThreadPoolManager callbackPool stopAndJoin",
      "ThreadPoolManager timer stopAndJoin",
      "ThreadPoolManager sendMsgPool stopAndJoin",
      "ThreadPoolManager receiveMsgPool stopAndJoin",
      "ThreadPoolManager miscPool stopAndJoin",
      "ThreadPoolManager stopAndJoin done",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST(ThreadPoolManagerTest, DestroyedWithoutReleaseStopsCleanly) {
  // Shared: a loop let go without a join may still be finishing a task after the manager is gone.
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    ThreadPoolManager pools;
    pools.postInMiscPool([ran] { ++*ran; });
    pools.postInCallbackPool([ran] { ++*ran; }, 60000);
  }
  EXPECT_LE(ran->load(), 1);
}

}  // namespace
}  // namespace wevra

#include "base/event_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace Tavrin {

namespace {
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxThreads = 8;
// Longest single wait of a worker, so a missed wake-up or a newly due entry is seen soon.
constexpr std::chrono::milliseconds kMaxWaitMs{500};
}  // namespace

template <class T>
T pop_front_item(std::list<T>& items) {
  T item = std::move(items.front());
  items.pop_front();
  return item;
}

class EventLoopImpl final : public EventLoop, public std::enable_shared_from_this<EventLoopImpl> {
 public:
  struct JobData {
    int64_t id;
    Func func;
  };

  struct TimerData {
    int64_t id;
    bool delayed;  // true: a delayed job that runs once; false: a repeating timer
    Clock::time_point due;
    uint64_t intervalMs;
    Func func;
  };
  using TimerPtr = std::shared_ptr<TimerData>;

  // Earliest due first; a multiset keeps equal due times in insertion order.
  struct TimerDataDiff {
    bool operator()(const TimerPtr& a, const TimerPtr& b) const { return a->due < b->due; }
  };
  using TimerSet = std::multiset<TimerPtr, TimerDataDiff>;

  explicit EventLoopImpl(uint32_t threads) : threadCount_(threads) {}

  ~EventLoopImpl() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wakeUp_.notify_all();
    // The last owner may be one of our own workers (it dropped its pointer after a pick), so never join here.
    for (auto& worker : workers_) {
      if (worker.joinable()) {
        worker.detach();
      }
    }
    // Queued entries are discarded unrun when the members go.
  }

  void init() {
    std::weak_ptr<EventLoopImpl> weak = weak_from_this();
    for (uint32_t i = 0; i < threadCount_; ++i) {
      workers_.emplace_back([weak] { worker(weak); });
    }
  }

  int64_t postJob(Func func, uint64_t delayMs) override {
    const int64_t id = nextId_.fetch_add(1);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (delayMs == 0) {
        jobs_.push_back(JobData{id, std::move(func)});
        queuedJobs_.store(jobs_.size(), std::memory_order_relaxed);
      } else {
        timers_.insert(std::make_shared<TimerData>(
            TimerData{id, true, Clock::now() + std::chrono::milliseconds(delayMs), 0, std::move(func)}));
      }
    }
    // One job needs one worker: waking them all for each job has every idle worker of the pool fight the
    // poster and each other for the lock, for nothing. A worker that takes something else first passes
    // the wake-up on (peekJob).
    if (delayMs == 0) {
      wakeUp_.notify_one();
    } else {
      wakeUp_.notify_all();
    }
    return id;
  }

  void cancelJob(int64_t id) override {
    // Removed entries are destroyed after the lock is released: what they captured may call into this loop.
    std::list<JobData> removedJobs;
    TimerPtr removedTimer;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        auto next = std::next(it);
        if (it->id == id) {
          removedJobs.splice(removedJobs.end(), jobs_, it);
        }
        it = next;
      }
      queuedJobs_.store(jobs_.size(), std::memory_order_relaxed);
      if (removedJobs.empty()) {
        removedTimer = extractTimer_(id, true);
      }
    }
    wakeUp_.notify_all();
  }

  void clearJob() override {
    std::list<JobData> removedJobs;
    std::vector<TimerPtr> removedTimers;
    {
      std::lock_guard<std::mutex> guard(lock_);
      removedJobs.swap(jobs_);
      queuedJobs_.store(0, std::memory_order_relaxed);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if ((*it)->delayed) {
          removedTimers.push_back(*it);
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    wakeUp_.notify_all();
  }

  uint64_t getQueuedJob() override { return queuedJobs_.load(std::memory_order_relaxed); }

  int64_t startTimer(Func func, uint64_t intervalMs) override {
    const int64_t id = nextId_.fetch_add(1);
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> guard(lock_);
      timers_.insert(std::make_shared<TimerData>(TimerData{id, false, now, intervalMs, std::move(func)}));
    }
    wakeUp_.notify_all();
    return id;
  }

  void killTimer(int64_t id) override {
    TimerPtr removed;
    {
      std::lock_guard<std::mutex> guard(lock_);
      removed = extractTimer_(id, false);
    }
    wakeUp_.notify_all();
  }

  void clearTimer() override {
    TimerSet removed;
    {
      std::lock_guard<std::mutex> guard(lock_);
      removed.swap(timers_);
    }
    wakeUp_.notify_all();
  }

  void stopAndJoin() override {
    {
      // Setting the flag under the lock means no worker can miss the wake-up between its test and its wait.
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wakeUp_.notify_all();
    std::lock_guard<std::mutex> joinGuard(joinLock_);
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers_) {
      // A worker cannot wait for itself; it ends on its own once its function returns.
      if (worker.joinable() && worker.get_id() != self) {
        worker.join();
      }
    }
  }

 private:
  static void worker(const std::weak_ptr<EventLoopImpl>& weak) {
    for (;;) {
      Func func;
      bool stop = false;
      {
        std::shared_ptr<EventLoopImpl> loop = weak.lock();
        if (!loop) {
          return;
        }
        bool moreJobs = false;
        func = loop->peekJob(stop, moreJobs);
        if (moreJobs) {
          // The wake-up this worker may have used up was meant for a job still waiting.
          loop->wakeUp_.notify_one();
        }
        // Dropped before running, so the loop may go away while a job runs.
      }
      if (func) {
        runGuarded_(func);
      }
      if (stop) {
        return;
      }
    }
  }

  // A throwing job must not end the process or this worker.
  static void runGuarded_(Func& func) {
    try {
      func();
    } catch (const std::exception& e) {
      log(LogLevel::Error, "EventLoop job threw, {}", e.what());
    } catch (...) {
      log(LogLevel::Error, "EventLoop job threw an unknown exception");
    }
  }

  // moreJobs: jobs are still waiting after this pick.
  Func peekJob(bool& stop, bool& moreJobs) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto peekStart = Clock::now();

    auto deadline = peekStart + kMaxWaitMs;
    if (stop_ || !jobs_.empty()) {
      deadline = peekStart;
    } else if (!timers_.empty()) {
      deadline = std::min(deadline, (*timers_.begin())->due);
    }
    wakeUp_.wait_until(guard, deadline, [this] {
      return stop_.load() || !jobs_.empty() || (!timers_.empty() && Clock::now() >= (*timers_.begin())->due);
    });

    if (stop_) {
      stop = true;
      return {};
    }
    if (!timers_.empty() && (*timers_.begin())->due <= peekStart) {
      TimerPtr entry = *timers_.begin();
      timers_.erase(timers_.begin());
      if (!entry->delayed) {
        // Re-inserted before the function runs, so a timer killed from inside its own function stops.
        timers_.insert(std::make_shared<TimerData>(TimerData{entry->id, false,
                                                             peekStart + std::chrono::milliseconds(entry->intervalMs),
                                                             entry->intervalMs, entry->func}));
      }
      moreJobs = !jobs_.empty();
      return std::move(entry->func);
    }
    if (!jobs_.empty()) {
      Func func = pop_front_item(jobs_).func;
      queuedJobs_.store(jobs_.size(), std::memory_order_relaxed);
      moreJobs = !jobs_.empty();
      return func;
    }
    return {};
  }

  // Removes the first entry in due order with this id and kind; the caller destroys it outside the lock.
  TimerPtr extractTimer_(int64_t id, bool delayed) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if ((*it)->id == id && (*it)->delayed == delayed) {
        TimerPtr entry = *it;
        timers_.erase(it);
        return entry;
      }
    }
    return nullptr;
  }

  std::atomic<int64_t> nextId_{1};
  std::atomic<bool> stop_{false};
  uint32_t threadCount_;
  std::vector<std::thread> workers_;
  std::list<JobData> jobs_;
  TimerSet timers_;
  std::condition_variable wakeUp_;
  std::mutex lock_;                      // guards jobs_ and timers_
  std::mutex joinLock_;                  // two concurrent stopAndJoin calls must not join one thread twice
  std::atomic<uint64_t> queuedJobs_{0};  // size of jobs_, readable without the lock
};

std::shared_ptr<EventLoop> EventLoop::create(uint32_t threads) {
  const uint32_t count = threads == 0 ? 1 : std::min(threads, kMaxThreads);
  auto loop = std::make_shared<EventLoopImpl>(count);
  loop->init();
  return loop;
}

}  // namespace Tavrin

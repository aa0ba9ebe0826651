/*
 * Pins down the event loop's contract: worker count, ids, run order, cancelling, stopping and
 * destruction. Most ordering tests follow one pattern: a Gate holds the single worker inside a
 * job, entries are posted while nothing can run, then the gate opens and a Trace or an atomic
 * shows what happened. Because jobs run on other threads, results are awaited by polling with a
 * generous limit rather than by fixed sleeps. Jobs capture locals by reference, so each test has
 * to see its work finished or the loop stopped before it returns.
 */
#include "base/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace Tavrin {
namespace {

using namespace std::chrono_literals;

using wevra::test::eventually;

// The loop's waits allow 20 s, polled every millisecond.
constexpr auto kLoopWait = 20s;
constexpr auto kLoopPoll = 1ms;

// Holds a worker inside a job until opened.
class Gate {
 public:
  // Counts the caller as entered before blocking. One condition variable serves both directions,
  // hence notify_all: it must wake waitEntered here and the held workers in open(). The gate never
  // closes again, so a job arriving later passes straight through.
  void wait() {
    std::unique_lock<std::mutex> guard(m_);
    entered_++;
    cv_.notify_all();
    cv_.wait(guard, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives false after 20 s, so a worker that never arrives fails the test instead of hanging it.
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> guard(m_);
    return cv_.wait_for(guard, 20s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Records the order in which jobs ran.
class Trace {
 public:
  void add(int v) {
    std::lock_guard<std::mutex> guard(m_);
    items_.push_back(v);
  }
  // Returns a copy made under the lock, so the caller can compare it while workers may still add.
  std::vector<int> items() {
    std::lock_guard<std::mutex> guard(m_);
    return items_;
  }
  size_t size() { return items().size(); }

 private:
  std::mutex m_;
  std::vector<int> items_;
};

// For tests that leave a repeating timer or an hour-long delay behind; pending entries are dropped
// before the join.
void shutdown(const EventLoopPtr& loop) {
  loop->clearJob();
  loop->clearTimer();
  loop->stopAndJoin();
}

TEST(EventLoopTest, WorkerCountIsClampedToOneToEight) {
  struct Case {
    uint32_t asked;
    int workers;
  };
  for (const Case& c : {Case{0, 1}, Case{3, 3}, Case{20, 8}}) {
    SCOPED_TRACE(c.asked);
    auto loop = EventLoop::create(c.asked);
    Gate gate;
    // One job more than workers: with every worker held, exactly one job stays queued.
    for (int i = 0; i <= c.workers; ++i) loop->postJob([&] { gate.wait(); });
    ASSERT_TRUE(gate.waitEntered(c.workers));
    EXPECT_EQ(loop->getQueuedJob(), 1u);
    gate.open();
    // An empty queue only means that the last job was taken, not that it has ended; stopAndJoin
    // waits for that.
    ASSERT_TRUE(eventually([&] { return loop->getQueuedJob() == 0; }, kLoopWait, kLoopPoll));
    loop->stopAndJoin();
  }
}

TEST(EventLoopTest, IdsStartAtOneAndAreSharedByJobsAndTimers) {
  auto loop = EventLoop::create(1);
  // 3'600'000 ms is one hour, so the first two entries stay pending for the whole test.
  EXPECT_EQ(loop->startTimer([] {}, 3'600'000), 1);
  EXPECT_EQ(loop->postJob([] {}, 3'600'000), 2);
  EXPECT_EQ(loop->postJob([] {}), 3);
  shutdown(loop);
}

TEST(EventLoopTest, SingleWorkerRunsJobsInPostingOrder) {
  auto loop = EventLoop::create(1);
  Gate gate;
  Trace trace;
  // Holding the worker makes sure that all 50 jobs are queued before any runs. The held job is
  // already running, so the count below is 50 and not 51.
  loop->postJob([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitEntered(1));
  for (int i = 0; i < 50; ++i) loop->postJob([&trace, i] { trace.add(i); });
  EXPECT_EQ(loop->getQueuedJob(), 50u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return trace.size() == 50; }, kLoopWait, kLoopPoll));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(trace.items(), expected);
  loop->stopAndJoin();
}

TEST(EventLoopTest, DueDelayedJobRunsBeforeQueuedJobs) {
  auto loop = EventLoop::create(1);
  Gate gate;
  Trace trace;
  loop->postJob([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitEntered(1));
  loop->postJob([&] { trace.add(1); });
  // Posted second but expected first: once its 1 ms has passed, it goes ahead of the job that was
  // already queued.
  loop->postJob([&] { trace.add(2); }, 1);
  std::this_thread::sleep_for(5ms);  // makes the delayed job due while the worker is held
  gate.open();
  ASSERT_TRUE(eventually([&] { return trace.size() == 2; }, kLoopWait, kLoopPoll));
  EXPECT_EQ(trace.items(), (std::vector<int>{2, 1}));
  loop->stopAndJoin();
}

TEST(EventLoopTest, DelayedJobsRunInDueOrder) {
  auto loop = EventLoop::create(1);
  Trace trace;
  // Posting order is 3, 1, 2 and the delays are 30, 1 and 15 ms, so only ordering by due time
  // gives 1, 2, 3.
  loop->postJob([&] { trace.add(3); }, 30);
  loop->postJob([&] { trace.add(1); }, 1);
  loop->postJob([&] { trace.add(2); }, 15);
  ASSERT_TRUE(eventually([&] { return trace.size() == 3; }, kLoopWait, kLoopPoll));
  EXPECT_EQ(trace.items(), (std::vector<int>{1, 2, 3}));
  loop->stopAndJoin();
}

TEST(EventLoopTest, TimerKilledInsideItsOwnFunctionNeverRunsAgain) {
  auto loop = EventLoop::create(1);
  std::atomic<int> runs{0};
  std::atomic<int64_t> id{0};
  std::atomic<bool> started{false};
  // The timer may fire before startTimer's result is stored in id. The function therefore spins
  // until started is set; otherwise killTimer could be given 0.
  id = loop->startTimer(
      [&] {
        while (!started) std::this_thread::yield();
        if (++runs == 3) loop->killTimer(id);
      },
      1);
  started = true;
  ASSERT_TRUE(eventually([&] { return runs == 3; }, kLoopWait, kLoopPoll));
  // A later delayed job: had the timer survived, it would have come due many times before this one.
  std::atomic<bool> marker{false};
  loop->postJob([&] { marker = true; }, 50);
  ASSERT_TRUE(eventually([&] { return marker.load(); }, kLoopWait, kLoopPoll));
  EXPECT_EQ(runs, 3);
  loop->stopAndJoin();
}

TEST(EventLoopTest, ZeroIntervalTimerHoldsBackJobsUntilKilled) {
  auto loop = EventLoop::create(1);
  Gate gate;
  loop->postJob([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitEntered(1));
  std::atomic<int> ticks{0};
  // -1 means that the job has not run yet, so even a count of 0 would end the wait and be
  // reported.
  std::atomic<int> ticksSeenByJob{-1};
  int64_t id = 0;
  // id can be a plain integer here: the only worker is held until gate.open(), so the function
  // cannot read it before it is assigned. With interval 0 the timer is due again at once, and the
  // job posted after it must see all 100 ticks.
  id = loop->startTimer(
      [&] {
        if (++ticks == 100) loop->killTimer(id);
      },
      0);
  loop->postJob([&] { ticksSeenByJob = ticks.load(); });
  gate.open();
  ASSERT_TRUE(eventually([&] { return ticksSeenByJob >= 0; }, kLoopWait, kLoopPoll));
  EXPECT_EQ(ticksSeenByJob, 100);
  loop->stopAndJoin();
}

TEST(EventLoopTest, CancelAndKillTouchOnlyTheirOwnKind) {
  auto loop = EventLoop::create(2);
  std::atomic<int> ticks{0};
  std::atomic<bool> delayedRan{false};
  const int64_t timerId = loop->startTimer([&] { ++ticks; }, 1);
  const int64_t delayedId = loop->postJob([&] { delayedRan = true; }, 20);

  // Each id goes to the call for the other kind. Ids come from one shared sequence, so each names
  // an existing entry, yet neither call may remove it.
  loop->cancelJob(timerId);
  loop->killTimer(delayedId);
  // Counting from here ignores ticks made before the two calls; three more show that the timer is
  // still alive.
  const int before = ticks;
  EXPECT_TRUE(eventually([&] { return ticks >= before + 3; }, kLoopWait, kLoopPoll));
  EXPECT_TRUE(eventually([&] { return delayedRan.load(); }, kLoopWait, kLoopPoll));
  shutdown(loop);
}

TEST(EventLoopTest, CancelRemovesQueuedAndDelayedJobs) {
  auto loop = EventLoop::create(1);
  Gate gate;
  Trace trace;
  loop->postJob([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitEntered(1));
  const int64_t queued = loop->postJob([&] { trace.add(1); });
  const int64_t delayed = loop->postJob([&] { trace.add(2); }, 5);
  // Due 25 ms after the cancelled delayed job, so if that one had survived, it would have been
  // traced before this one.
  loop->postJob([&] { trace.add(3); }, 30);
  loop->cancelJob(queued);
  loop->cancelJob(delayed);
  // The queued job is gone, and the delayed one still pending is not counted.
  EXPECT_EQ(loop->getQueuedJob(), 0u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return trace.size() == 1; }, kLoopWait, kLoopPoll));
  EXPECT_EQ(trace.items(), (std::vector<int>{3}));
  loop->stopAndJoin();
}

TEST(EventLoopTest, QueuedCountIgnoresDelayedJobsAndTimers) {
  auto loop = EventLoop::create(1);
  loop->postJob([] {}, 3'600'000);
  loop->startTimer([] {}, 3'600'000);
  EXPECT_EQ(loop->getQueuedJob(), 0u);
  shutdown(loop);
}

TEST(EventLoopTest, ClearTimerDropsDelayedJobsAndClearJobKeepsTimers) {
  auto loop = EventLoop::create(1);
  Trace trace;
  loop->postJob([&] { trace.add(1); }, 10);
  loop->clearTimer();
  // Due well after the dropped 10 ms job, so a trace holding only 2 shows that clearTimer removed
  // the first.
  loop->postJob([&] { trace.add(2); }, 40);
  ASSERT_TRUE(eventually([&] { return trace.size() == 1; }, kLoopWait, kLoopPoll));
  EXPECT_EQ(trace.items(), (std::vector<int>{2}));

  std::atomic<int> ticks{0};
  loop->startTimer([&] { ++ticks; }, 1);
  loop->postJob([&] { trace.add(3); }, 3'600'000);
  // Drops the hour-long job while the 1 ms timer must keep ticking; the snapshot below is taken
  // afterwards for that reason.
  loop->clearJob();
  const int before = ticks;
  EXPECT_TRUE(eventually([&] { return ticks >= before + 3; }, kLoopWait, kLoopPoll));
  shutdown(loop);
}

TEST(EventLoopTest, AfterStopPostedJobsGetIdsButNeverRun) {
  auto loop = EventLoop::create(4);
  std::atomic<bool> ran{false};
  loop->stopAndJoin();
  // Nothing was posted before the stop, so the ids are the first two of the sequence: entries are
  // still numbered although they will not run.
  EXPECT_EQ(loop->postJob([&] { ran = true; }), 1);
  EXPECT_EQ(loop->startTimer([&] { ran = true; }, 1), 2);
  loop->stopAndJoin();  // a second call returns at once
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, StopWaitsForRunningJob) {
  auto loop = EventLoop::create(1);
  Gate gate;
  std::atomic<bool> finished{false};
  loop->postJob([&] {
    gate.wait();
    finished = true;
  });
  ASSERT_TRUE(gate.waitEntered(1));
  // Another thread has to open the gate, because this one blocks in stopAndJoin until the held job
  // ends. Whichever comes first, finished must be true once the join returns.
  std::thread opener([&] { gate.open(); });
  loop->stopAndJoin();
  EXPECT_TRUE(finished);
  opener.join();
}

TEST(EventLoopTest, ThrowingJobDoesNotStopTheWorker) {
  auto loop = EventLoop::create(1);
  std::atomic<bool> after{false};
  loop->postJob([] { throw std::runtime_error("job failed"); });
  loop->startTimer([] { throw 42; }, 3'600'000);
  // With a single worker, this job can run only if that worker outlived the exception thrown
  // before it.
  loop->postJob([&] { after = true; });
  EXPECT_TRUE(eventually([&] { return after.load(); }, kLoopWait, kLoopPoll));
  shutdown(loop);
}

// What a removed job captured may call back into the loop when it is destroyed.
TEST(EventLoopTest, RemovedEntriesAreDestroyedOutsideTheLock) {
  auto loop = EventLoop::create(1);
  std::atomic<int> reposted{0};
  struct PostsOnDestroy {
    PostsOnDestroy(EventLoop* l, std::atomic<int>* c) : loop(l), counter(c) {}
    // Posting needs the loop's own lock, so an entry destroyed while that lock is held would block
    // here for good.
    ~PostsOnDestroy() {
      loop->postJob([c = counter] { ++*c; });
    }
    EventLoop* loop;
    std::atomic<int>* counter;
  };
  // The shared pointer lets the closure be copied while the destructor, and with it the repost,
  // still runs just once, when the last copy goes.
  auto make = [&] {
    auto guard = std::make_shared<PostsOnDestroy>(loop.get(), &reposted);
    return [guard] {};
  };
  Gate gate;
  loop->postJob([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitEntered(1));
  // clearJob has to come first: the reposts are ordinary queued jobs, and a later clearJob would
  // drop them too.
  loop->postJob(make());
  loop->clearJob();
  loop->startTimer(make(), 3'600'000);
  loop->clearTimer();
  loop->cancelJob(loop->postJob(make()));
  loop->cancelJob(loop->postJob(make(), 3'600'000));
  loop->killTimer(loop->startTimer(make(), 3'600'000));
  // One repost for each removal: clearJob, clearTimer, cancelling a queued and a delayed job, and
  // killTimer. The worker is still held, so all five are waiting.
  EXPECT_EQ(loop->getQueuedJob(), 5u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return reposted == 5; }, kLoopWait, kLoopPoll));
  loop->stopAndJoin();
}

TEST(EventLoopTest, DroppingLastOwnerDiscardsQueuedAndLetsRunningJobFinish) {
  auto loop = EventLoop::create(1);
  Gate gate;
  std::atomic<bool> finished{false};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> queuedCapture = token;
  loop->postJob([&] {
    gate.wait();
    finished = true;
  });
  ASSERT_TRUE(gate.waitEntered(1));
  loop->postJob([token] {});
  // Leaves the queued job's capture as the only owner, so the weak pointer expires exactly when
  // that job is discarded.
  token.reset();
  loop.reset();  // returns although a job is still running
  EXPECT_TRUE(queuedCapture.expired());
  gate.open();
  // The job still uses gate and finished, both locals, so the test must not return before it has
  // got this far.
  EXPECT_TRUE(eventually([&] { return finished.load(); }, kLoopWait, kLoopPoll));
}

}  // namespace
}  // namespace Tavrin

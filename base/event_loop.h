#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Tavrin {

// Worker-thread event loop: 1 to 8 workers serving a FIFO job list and a time-ordered set of delayed jobs and
// repeating timers. Held through the shared pointer that create() makes. Any thread may call any operation,
// and a running function may call every operation of its own loop except stopAndJoin. A function that throws
// is caught and logged by its worker; the loop carries on.
class EventLoop {
 public:
  using Func = std::function<void()>;

  // A started loop with 1 worker for 0, otherwise min(threads, 8) workers.
  static std::shared_ptr<EventLoop> create(uint32_t threads);

  // Delay 0 appends to the job list; a delay above 0 queues a job due after that many milliseconds.
  virtual int64_t postJob(Func func, uint64_t delayMs = 0) = 0;
  // Removes the queued or delayed job with this id; repeating timers are untouched.
  virtual void cancelJob(int64_t id) = 0;
  // Empties the job list and drops every delayed job; repeating timers stay.
  virtual void clearJob() = 0;
  // Jobs waiting in the job list (delayed jobs and timers are not counted).
  virtual uint64_t getQueuedJob() = 0;
  // A repeating timer due at once and then every interval after a worker takes it.
  virtual int64_t startTimer(Func func, uint64_t intervalMs) = 0;
  // Removes the repeating timer with this id; delayed jobs are untouched.
  virtual void killTimer(int64_t id) = 0;
  // Drops every timed entry: repeating timers and delayed jobs alike; the job list stays.
  virtual void clearTimer() = 0;
  // Stops the loop (queued entries never run) and waits for every worker; never call it from a worker.
  virtual void stopAndJoin() = 0;

 protected:
  EventLoop() = default;
  // Destroyed only through the shared pointer made by create(), which knows the concrete type.
  ~EventLoop() = default;
};

using EventLoopPtr = std::shared_ptr<EventLoop>;

}  // namespace Tavrin

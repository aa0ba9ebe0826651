#pragma once

#include <memory>

namespace halvane {

// One unit of work that the layer hands to an executor.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run() = 0;

  // The executor's own while it holds the runnable, e.g. as the link of its queue: the room for it comes
  // with the runnable, so an executor can take one without allocating, which Execute must not fail to do.
  Runnable* executor_next = nullptr;
};

// Where the layer delivers every callback. The layer never runs a callback on its own threads.
//
// An implementation takes the runnable, runs it at most once and then destroys it; one that no longer runs
// work destroys it unrun. Callbacks of one request or one client keep their order only when the executor
// runs runnables one at a time in arrival order, and Execute must not run the runnable before it returns.
// Execute takes the runnable without throwing: a request whose step is refused with an exception fails, and
// one whose final callback is refused that way is left without it. An executor that queues through
// Runnable::executor_next needs no memory of its own to take one.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Execute(std::unique_ptr<Runnable> runnable) = 0;
};

}  // namespace halvane

#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net/executor.h"

namespace wevra {

// The one thread of the process on which the network layer delivers every callback: HTTP completions and
// long-connection events of all instances, one runnable at a time in arrival order.
class NetExecutor final : public halvane::Executor, public std::enable_shared_from_this<NetExecutor> {
 public:
  NetExecutor();
  ~NetExecutor() override;
  NetExecutor(const NetExecutor&) = delete;
  NetExecutor& operator=(const NetExecutor&) = delete;

  // What requests and long-connection delegates are given as their executor.
  std::shared_ptr<halvane::Executor> GetExecutor();

  // Queues the runnable; once stopped, the runnable is destroyed unrun. Never throws: the queue links
  // runnables through their own executor_next, so taking one allocates nothing, and a final callback is
  // never refused for want of memory.
  void Execute(std::unique_ptr<halvane::Runnable> runnable) noexcept override;

  // Stops taking work, leaves what is queued unrun and joins the thread. Safe to call more than once;
  // never from the executor thread itself.
  void ShutdownExecutor();

  // True on the executor thread: a blocking request made there could never be answered.
  bool IsExecutorThread() const;

 private:
  // Runnables in arrival order, owned by the queue and linked through executor_next.
  class Queue {
   public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue();
    void push(std::unique_ptr<halvane::Runnable> runnable) noexcept;
    std::unique_ptr<halvane::Runnable> pop() noexcept;
    bool empty() const { return head_ == nullptr; }
    // Hands every runnable over to `other`, leaving this queue empty.
    void moveTo(Queue& other) noexcept;

   private:
    halvane::Runnable* head_ = nullptr;
    halvane::Runnable* tail_ = nullptr;
  };

  // Shared with the worker so that an executor freed from its own thread leaves the loop intact.
  struct State {
    std::mutex mutex;  // guards queue and stop
    std::condition_variable cv;
    Queue queue;
    bool stop = false;
  };

  static void ThreadLoop(std::shared_ptr<State> state);
  static void RunTasksInQueue(State& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Hands out the process-wide executor, creating it on first demand.
class NetExecutorFactory {
 public:
  static std::shared_ptr<NetExecutor> CreateNetExecutor();
  // Drops the process-wide executor (it shuts down once no client holds it). Nothing calls this in the
  // library: the executor thread lives until the process ends.
  static void Release();
};

}  // namespace wevra

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/event_loop.h"
#include "sdk/core/base_class.h"

namespace wevra {

// The worker threads of one instance: seven event loops, each with a fixed size and role. Release stops
// them all and drops every task not yet started; posts after that are dropped silently.
class ThreadPoolManager : public IWithContext {
 public:
  using Task = std::function<void()>;

  static constexpr uint32_t kRequestPoolThreads = 4;
  static constexpr uint32_t kTimerThreads = 1;
  static constexpr uint32_t kMainLoopThreads = 1;
  static constexpr uint32_t kCallbackPoolThreads = 1;
  static constexpr uint32_t kSendMsgPoolThreads = 1;
  static constexpr uint32_t kReceiveMsgPoolThreads = 1;
  static constexpr uint32_t kMiscPoolThreads = 8;

  // Starts all seven loops; the only service built without a context.
  ThreadPoolManager();
  ~ThreadPoolManager() override;
  ThreadPoolManager(const ThreadPoolManager&) = delete;
  ThreadPoolManager& operator=(const ThreadPoolManager&) = delete;

  void postInMainLoop(const Task& task);
  void postInRequestPool(const Task& task);
  void postInCallbackPool(const Task& task, uint64_t delayMs = 0);
  void postInSendMsgPool(const Task& task);
  void postInReceiveMsgPool(const Task& task);
  void postInMiscPool(const Task& task);
  void postInTimer(const Task& task, uint64_t delayMs = 0);

  // Empty after release.
  Tavrin::EventLoopPtr getRequestPool();
  Tavrin::EventLoopPtr getTimer();
  Tavrin::EventLoopPtr getMainLoop();
  Tavrin::EventLoopPtr getSendMsgPool();
  Tavrin::EventLoopPtr getReceiveMsgPool();
  Tavrin::EventLoopPtr getMiscPool();

  // False everywhere until the main loop's first job has recorded its thread.
  bool isMainThread() const;
  // On the main loop's thread runs the task before returning; elsewhere queues it there.
  void runInMainLoop(const Task& task);

  // Clears and stops every loop, joining their threads. Never call it from one of the loops' threads.
  void release();

 private:
  struct Loops {
    Tavrin::EventLoopPtr requestPool;
    Tavrin::EventLoopPtr timer;
    Tavrin::EventLoopPtr mainLoop;
    Tavrin::EventLoopPtr callbackPool;
    Tavrin::EventLoopPtr sendMsgPool;
    Tavrin::EventLoopPtr receiveMsgPool;
    Tavrin::EventLoopPtr miscPool;
  };

  Tavrin::EventLoopPtr loop_(Tavrin::EventLoopPtr Loops::*which);
  void post_(Tavrin::EventLoopPtr Loops::*which, const Task& task, uint64_t delayMs);

  // Guards the loop references only; tasks are handed to a loop outside it, so a post racing release
  // reaches a loop that is stopping (where it never runs) or none at all, never a freed one.
  mutable std::mutex loopsLock_;
  Loops loops_;
  std::atomic<std::thread::id> mainThreadId_{};
  std::atomic<bool> stopped_{false};
};

}  // namespace wevra

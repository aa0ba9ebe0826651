#include "sdk/core/threadpool_manager.h"

#include <array>
#include <utility>

#include "sdk/core/logger_manager.h"

namespace wevra {

ThreadPoolManager::ThreadPoolManager() : IWithContext(nullptr) {
  // Built before the manager is shared, so no lock is needed yet.
  loops_.requestPool = Tavrin::EventLoop::create(kRequestPoolThreads);
  loops_.timer = Tavrin::EventLoop::create(kTimerThreads);
  loops_.mainLoop = Tavrin::EventLoop::create(kMainLoopThreads);
  // Atomic store: isMainThread reads it from any thread.
  loops_.mainLoop->postJob([this] { mainThreadId_.store(std::this_thread::get_id(), std::memory_order_release); });
  loops_.callbackPool = Tavrin::EventLoop::create(kCallbackPoolThreads);
  loops_.sendMsgPool = Tavrin::EventLoop::create(kSendMsgPoolThreads);
  loops_.receiveMsgPool = Tavrin::EventLoop::create(kReceiveMsgPoolThreads);
  loops_.miscPool = Tavrin::EventLoop::create(kMiscPoolThreads);
}

ThreadPoolManager::~ThreadPoolManager() {
  // The main loop's first job points at this object: when release never ran, stop that loop for sure
  // before going. The others stop on their own when their last reference goes.
  Loops loops;
  {
    std::lock_guard lock(loopsLock_);
    loops = std::exchange(loops_, Loops{});
  }
  if (loops.mainLoop && !isMainThread()) {
    loops.mainLoop->clearJob();
    loops.mainLoop->stopAndJoin();
  }
  loops.miscPool.reset();
  loops.receiveMsgPool.reset();
  loops.sendMsgPool.reset();
  loops.callbackPool.reset();
  loops.mainLoop.reset();
  loops.timer.reset();
  loops.requestPool.reset();
}

Tavrin::EventLoopPtr ThreadPoolManager::loop_(Tavrin::EventLoopPtr Loops::*which) {
  std::lock_guard lock(loopsLock_);
  return loops_.*which;
}

void ThreadPoolManager::post_(Tavrin::EventLoopPtr Loops::*which, const Task& task, uint64_t delayMs) {
  if (stopped_.load(std::memory_order_acquire)) {
    return;
  }
  if (auto loop = loop_(which)) {
    loop->postJob(task, delayMs);
  }
}

void ThreadPoolManager::postInMainLoop(const Task& task) { post_(&Loops::mainLoop, task, 0); }
void ThreadPoolManager::postInRequestPool(const Task& task) { post_(&Loops::requestPool, task, 0); }
void ThreadPoolManager::postInCallbackPool(const Task& task, uint64_t delayMs) {
  post_(&Loops::callbackPool, task, delayMs);
}
void ThreadPoolManager::postInSendMsgPool(const Task& task) { post_(&Loops::sendMsgPool, task, 0); }
void ThreadPoolManager::postInReceiveMsgPool(const Task& task) { post_(&Loops::receiveMsgPool, task, 0); }
void ThreadPoolManager::postInMiscPool(const Task& task) { post_(&Loops::miscPool, task, 0); }
void ThreadPoolManager::postInTimer(const Task& task, uint64_t delayMs) { post_(&Loops::timer, task, delayMs); }

Tavrin::EventLoopPtr ThreadPoolManager::getRequestPool() { return loop_(&Loops::requestPool); }
Tavrin::EventLoopPtr ThreadPoolManager::getTimer() { return loop_(&Loops::timer); }
Tavrin::EventLoopPtr ThreadPoolManager::getMainLoop() { return loop_(&Loops::mainLoop); }
Tavrin::EventLoopPtr ThreadPoolManager::getSendMsgPool() { return loop_(&Loops::sendMsgPool); }
Tavrin::EventLoopPtr ThreadPoolManager::getReceiveMsgPool() { return loop_(&Loops::receiveMsgPool); }
Tavrin::EventLoopPtr ThreadPoolManager::getMiscPool() { return loop_(&Loops::miscPool); }

bool ThreadPoolManager::isMainThread() const {
  // The default id names no thread, so this is false everywhere until the id is recorded.
  return mainThreadId_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void ThreadPoolManager::runInMainLoop(const Task& task) {
  if (!task) {
    return;
  }
  if (isMainThread()) {
    task();
  } else {
    postInMainLoop(task);
  }
}

void ThreadPoolManager::release() {
  auto& log = LoggerManager::get_instance();
  log.debug("ThreadPoolManager release");
  stopped_.store(true, std::memory_order_release);

  Loops loops;
  {
    std::lock_guard lock(loopsLock_);
    loops = loops_;
  }
  const std::array<Tavrin::EventLoopPtr*, 7> clearOrder = {
      &loops.mainLoop,    &loops.requestPool,    &loops.callbackPool, &loops.timer,
      &loops.sendMsgPool, &loops.receiveMsgPool, &loops.miscPool,
  };
  for (auto* loop : clearOrder) {
    if (*loop) {
      (*loop)->clearJob();
      (*loop)->clearTimer();
    }
  }
  log.debug("ThreadPoolManager clearJob done");

  struct Stop {
    Tavrin::EventLoopPtr Loops::*which;
    const char* line;
  };
  const std::array<Stop, 7> stopOrder = {{
      {&Loops::mainLoop, "ThreadPoolManager mainLoop stopAndJoin"},
      {&Loops::requestPool, "ThreadPoolManager requestTaskPool stopAndJoin"},
      {&Loops::callbackPool, "ThreadPoolManager callbackPool stopAndJoin"},
      {&Loops::timer, "ThreadPoolManager timer stopAndJoin"},
      {&Loops::sendMsgPool, "ThreadPoolManager sendMsgPool stopAndJoin"},
      {&Loops::receiveMsgPool, "ThreadPoolManager receiveMsgPool stopAndJoin"},
      {&Loops::miscPool, "ThreadPoolManager miscPool stopAndJoin"},
  }};
  for (const Stop& stop : stopOrder) {
    Tavrin::EventLoopPtr& loop = loops.*(stop.which);
    if (!loop) {
      continue;
    }
    loop->stopAndJoin();
    log.debug(stop.line);
    {
      std::lock_guard lock(loopsLock_);
      (loops_.*(stop.which)).reset();
    }
    loop.reset();
  }
  log.debug("ThreadPoolManager stopAndJoin done");
}

}  // namespace wevra

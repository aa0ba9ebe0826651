#include "sdk/net/fenwa_net_executor.h"

#include <exception>
#include <utility>

#include "sdk/core/logger_manager.h"

namespace wevra {

NetExecutor::NetExecutor() : state_(std::make_shared<State>()), thread_(&NetExecutor::ThreadLoop, state_) {}

NetExecutor::~NetExecutor() { ShutdownExecutor(); }

std::shared_ptr<halvane::Executor> NetExecutor::GetExecutor() { return shared_from_this(); }

NetExecutor::Queue::~Queue() {
  while (pop()) {
  }
}

void NetExecutor::Queue::push(std::unique_ptr<halvane::Runnable> runnable) noexcept {
  halvane::Runnable* node = runnable.release();
  node->executor_next = nullptr;
  if (tail_ == nullptr) {
    head_ = node;
  } else {
    tail_->executor_next = node;
  }
  tail_ = node;
}

std::unique_ptr<halvane::Runnable> NetExecutor::Queue::pop() noexcept {
  halvane::Runnable* node = head_;
  if (node == nullptr) {
    return nullptr;
  }
  head_ = node->executor_next;
  if (head_ == nullptr) {
    tail_ = nullptr;
  }
  node->executor_next = nullptr;
  return std::unique_ptr<halvane::Runnable>(node);
}

void NetExecutor::Queue::moveTo(Queue& other) noexcept {
  while (auto runnable = pop()) {
    other.push(std::move(runnable));
  }
}

void NetExecutor::Execute(std::unique_ptr<halvane::Runnable> runnable) noexcept {
  if (!runnable) {
    return;
  }
  {
    // A mutex that cannot be locked (std::system_error) would mean a broken process, not a full heap.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->stop) {
      state_->queue.push(std::move(runnable));
    }
  }
  // A refused runnable dies here, outside the lock: its destructor may post again.
  if (runnable) {
    runnable.reset();
    return;
  }
  state_->cv.notify_one();
}

void NetExecutor::ShutdownExecutor() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_one();
  if (!thread_.joinable()) {
    return;
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside a callback: the thread cannot join itself; it leaves its loop on return.
    thread_.detach();
    return;
  }
  thread_.join();
}

bool NetExecutor::IsExecutorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void NetExecutor::ThreadLoop(std::shared_ptr<State> state) { RunTasksInQueue(*state); }

void NetExecutor::RunTasksInQueue(State& state) {
  while (true) {
    std::unique_ptr<halvane::Runnable> task;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.cv.wait(lock, [&state] { return state.stop || !state.queue.empty(); });
      if (state.stop) {
        break;
      }
      task = state.queue.pop();
    }
    // Every network callback of the process runs here: one that throws must not end the thread, nor may the
    // line that says so (an exhausted heap throws again while it is written).
    try {
      task->Run();
      task.reset();
    } catch (const std::exception& e) {
      try {
        LoggerManager::get_instance().error("NetExecutor task threw: {}", e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        LoggerManager::get_instance().error("NetExecutor task threw an unknown exception");
      } catch (...) {
      }
    }
  }
  // Destroyed outside the lock: a runnable's destructor may post again.
  Queue rest;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.queue.moveTo(rest);
  }
}

namespace {

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: the executor thread must outlive every client, including those freed during exit.
std::shared_ptr<NetExecutor>& factoryInstance() {
  static auto* instance = new std::shared_ptr<NetExecutor>();
  return *instance;
}

}  // namespace

std::shared_ptr<NetExecutor> NetExecutorFactory::CreateNetExecutor() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  auto& instance = factoryInstance();
  if (!instance) {
    instance = std::make_shared<NetExecutor>();
  }
  return instance;
}

void NetExecutorFactory::Release() {
  std::shared_ptr<NetExecutor> dropped;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    dropped = std::move(factoryInstance());
  }
}

}  // namespace wevra

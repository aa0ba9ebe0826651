#include "sdk/net/fenwa_net_executor.h"

#include <exception>
#include <utility>

#include "sdk/core/logger_manager.h"

namespace wevra {

NetExecutor::NetExecutor() : state_(std::make_shared<State>()), thread_(&NetExecutor::ThreadLoop, state_) {}

NetExecutor::~NetExecutor() { ShutdownExecutor(); }

std::shared_ptr<halvane::Executor> NetExecutor::GetExecutor() { return shared_from_this(); }

void NetExecutor::Execute(std::unique_ptr<halvane::Runnable> runnable) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->stop) {
      state_->queue.push_back(std::move(runnable));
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
      task = std::move(state.queue.front());
      state.queue.pop_front();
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
  std::deque<std::unique_ptr<halvane::Runnable>> rest;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    rest.swap(state.queue);
  }
  rest.clear();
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

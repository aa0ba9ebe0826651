#include "platform/jaskel/jaskel.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/logger.h"

namespace jaskel {
namespace {

class EnvBuilder final : public JaskelEnvBuilderBase {
 public:
  EnvBuilder(long long appId, const char* tag) : appId_(appId), tag_(tag != nullptr ? tag : "") {}

  void SetProcessName(const char* name) override { processName_ = name != nullptr ? name : ""; }
  long long AppId() const override { return appId_; }
  const char* Tag() const override { return tag_.c_str(); }
  const char* ProcessName() const override { return processName_.c_str(); }

 private:
  long long appId_;
  std::string tag_;
  std::string processName_;
};

// Writes "[<tag>][<process>] <text>" through the base logger; the prefix is fixed at init so that a
// line costs one concatenation and no lock of ours.
class Wrapper final : public JaskelWrapperBase {
 public:
  void InitInstanceEnv(JaskelEnvBuilderBase& builder) override {
    std::lock_guard lock(initLock_);
    if (ready_.load(std::memory_order_relaxed)) {
      return;  // the environment is fixed once; later lines keep the first prefix
    }
    processName_ = builder.ProcessName();
    ready_.store(true, std::memory_order_release);
  }

  bool WriteDrog(DROG_LEVEL level, const char* tag, const char* text) override {
    if (!ready_.load(std::memory_order_acquire) || text == nullptr) {
      return false;
    }
    int value = static_cast<int>(level);
    if (value < DROG_LEVEL_VERBOSE || value > DROG_LEVEL_ERROR) {
      value = DROG_LEVEL_VERBOSE;
    }
    Tavrin::log(static_cast<Tavrin::LogLevel>(value), "[{}][{}] {}", tag != nullptr ? tag : "", processName_, text);
    return true;
  }

 private:
  std::mutex initLock_;
  std::atomic<bool> ready_{false};
  std::string processName_;
};

}  // namespace

JaskelWrapperBase* CreateJaskelWrapper() {
  // Lives until process exit: callers keep the pointer for the rest of the process.
  static auto* wrapper = new Wrapper();
  return wrapper;
}

JaskelEnvBuilderBase* CreateJaskelEnvBuilder(long long appId, const char* tag) { return new EnvBuilder(appId, tag); }

void DestroyJaskelEnvBuilder(JaskelEnvBuilderBase*& builder) {
  delete builder;
  builder = nullptr;
}

}  // namespace jaskel

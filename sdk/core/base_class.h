#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace wevra {

class CoreCtx;

// The number under which each service of an instance is registered. One number, one service class.
enum class ServiceIdentity : int32_t {
  kApiManager = 0,
  kMessageManager = 1,
  kConversationManager = 2,
  kCoreEventbus = 3,
  kContactManager = 4,
  kThreadPoolManager = 5,
  kReceiveMessageManager = 6,
  kSendMessageManager = 7,
  kOperateManager = 8,
  kPullManager = 9,
  kMsgContinuityManager = 10,
  kMsgCompleteManager = 11,
  kGroupMemberManager = 12,
  kCursorManager = 13,
  kKVManager = 14,
  kMarkReadManager = 15,
  kRefInfoUpgradeManager = 16,
  kUnreadManager = 17,
  kConvCompleteManager = 18,
  kABManager = 19,
  kFTSManager = 20,
};

class IWithContext;

// The service registry of one instance. Filled by the context's constructor before the context is
// published, read-only afterwards, so lookups from every thread only ever take the shared lock.
class IContext {
 public:
  IContext() = default;
  IContext(const IContext&) = delete;
  IContext& operator=(const IContext&) = delete;

  template <class T>
  void managed(ServiceIdentity id, std::shared_ptr<T> service) {
    std::unique_lock lock(registryLock_);
    // A replaced service loses the registry's reference while the lock is held.
    services_[id] = std::static_pointer_cast<IWithContext>(std::move(service));
  }

  // Empty when nothing is registered under the number or the registered object is not a T.
  template <class T>
  std::shared_ptr<T> resolve(ServiceIdentity id) const {
    std::shared_lock lock(registryLock_);
    auto it = services_.find(id);
    if (it == services_.end() || !it->second) {
      return nullptr;
    }
    return std::dynamic_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex registryLock_;
  std::map<ServiceIdentity, std::shared_ptr<IWithContext>> services_;
};

// The registry part of a context; defined with CoreCtx so that services need not see its full type.
IContext* registryOf(CoreCtx* ctx);

// Base of every service. The context pointer is not owned: the context owns its services, and a
// service never keeps its context alive.
class IWithContext {
 public:
  explicit IWithContext(CoreCtx* ctx) : ctx_(ctx) {}
  virtual ~IWithContext() = default;

  IWithContext(const IWithContext&) = delete;
  IWithContext& operator=(const IWithContext&) = delete;

  CoreCtx* getContext_() const { return ctx_; }

  template <class T>
  std::shared_ptr<T> resolve(ServiceIdentity id) const {
    if (ctx_ == nullptr) {
      return nullptr;
    }
    return registryOf(ctx_)->resolve<T>(id);
  }

 private:
  CoreCtx* const ctx_;
};

}  // namespace wevra

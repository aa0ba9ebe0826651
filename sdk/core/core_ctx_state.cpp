#include "sdk/core/core_context.h"
#include "sdk/core/host_report_sink.h"
#include "sdk/core/logger_manager.h"
#include "sdk/model/message.h"

// The part of the context that the services below the composition root call: the registry, options,
// current conversation and the monitoring reports. It names no concrete service, so every module can
// link it without linking the context that builds them.

namespace wevra {

IContext* registryOf(CoreCtx* ctx) { return ctx; }

void CoreCtx::updateOption(const ImOption& option) { option_ = option; }

bool CoreCtx::acceptsStoreIdentity(const ImOption& option) const {
  std::lock_guard lock(storeIdentityLock_);
  return !storeIdentity_ ||
         (storeIdentity_->userId == option.getUserId() && storeIdentity_->localPath == option.getLocalPath());
}

void CoreCtx::claimStoreIdentity_() {
  std::lock_guard lock(storeIdentityLock_);
  if (!storeIdentity_) {
    storeIdentity_ = StoreIdentity{option_.getUserId(), option_.getLocalPath()};
  }
}

std::string CoreCtx::getCurConvId() const {
  std::lock_guard lock(curConvLock_);
  return curConvId_;
}

void CoreCtx::setCurConvId(const std::string& convId) {
  std::lock_guard lock(curConvLock_);
  curConvId_ = convId;
}

bool CoreCtx::messageIsVisible(const std::shared_ptr<MessageObj>& message, const std::string& scene) const {
  if (!message) {
    return false;
  }
  if (message->isVisible(option_.getUserId(), option_.getAppVersion())) {
    return true;
  }
  LoggerManager::get_instance().info("{} drop message type: {}, clientId: {}, serverId: {}", scene, message->type,
                                     message->clientId(), message->serverId.value());
  return false;
}

void CoreCtx::reportEvent(const std::string& eventName, const std::string& params) {
  if (isCoreCtxRelease()) {
    return;
  }
  if (auto bus = resolve<HostReportSink>(ServiceIdentity::kCoreEventbus)) {
    bus->onReportEvent(eventName, params);
  }
}

void CoreCtx::reportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status,
                                            const std::string& extra) {
  if (isCoreCtxRelease()) {
    return;
  }
  if (auto bus = resolve<HostReportSink>(ServiceIdentity::kCoreEventbus)) {
    bus->onReportCoreTechnicalIndicators(type, key, status, extra);
  }
}

}  // namespace wevra

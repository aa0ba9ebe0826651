#include "sdk/core/core_context.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/json_serializer.h"
#include "base/logger.h"
#include "base/serialize.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/net/api_manager.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/utils/utility.h"

namespace wevra {

IContext* registryOf(CoreCtx* ctx) { return ctx; }

CoreCtx::CoreCtx(const ImOption& option) : option_(option) {
  if (option_.getDebug()) {
    setUpDebugLog_();
  }
  buildServices_();
}

CoreCtx::~CoreCtx() {
  LoggerManager::get_instance().debug("CoreCtx::~CoreCtx()");
  // A context dropped without release (never published, or its owner let go) must still stop its pools
  // before its services go: their threads run tasks that point at this context.
  release();
}

void CoreCtx::setUpDebugLog_() {
  const std::string path = fmt::format("{}/log/{}.log", option_.getLocalPath(), getMsTickCount());
  Tavrin::logInitNormal(path, Tavrin::LogLevel::Trace, true);
  Tavrin::logAttachStd(true);
  LoggerManager::get_instance().setLocalLog(true);
}

// Registered in this order, each right after it is built, so a constructor can already find every
// service registered before it.
void CoreCtx::buildServices_() {
  managed(ServiceIdentity::kABManager, std::make_shared<ABManager>(this));
  managed(ServiceIdentity::kKVManager, std::make_shared<KVManager>(this));
  managed(ServiceIdentity::kApiManager, std::make_shared<ApiManager>(this));
  // MessageManager and ConversationManager are registered here.
  managed(ServiceIdentity::kCoreEventbus, std::make_shared<CoreEventbus>(this));
  // ContactManager is registered here.
  managed(ServiceIdentity::kThreadPoolManager, std::make_shared<ThreadPoolManager>());
  // ReceiveMessageManager, SendMessageManager, OperateManager, PullManager, MsgContinuityManager,
  // MsgCompleteManager, GroupMemberManager, CursorManager, MarkReadManager, RefInfoUpgradeManager,
  // UnreadManager, ConvCompleteManager and FTSManager are registered here, in this order; the five
  // that share the database manager take it from OperateManager at the moment they are built.
}

void CoreCtx::updateOption(const ImOption& option) { option_ = option; }

void CoreCtx::setCallback(ImSdkCallback callback) {
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->setCallback(callback);
  }
}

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

bool CoreCtx::initWith(const ImOption& option, ImSdkCallback callback) {
  std::lock_guard lock(initLock_);
  if (!acceptsStoreIdentity(option)) {
    LoggerManager::get_instance().error("CoreCtx::init refused, the stores are already opened for another user");
    return false;
  }
  updateOption(option);
  setCallback(callback);
  init();
  return true;
}

void CoreCtx::postInMisc_(std::function<void()> task) {
  if (auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager)) {
    pools->postInMiscPool(task);
  }
}

// Pool tasks may point at the context directly: release joins every pool before the context can go.
void CoreCtx::preInit() {
  {
    std::lock_guard lock(initLock_);
    claimStoreIdentity_();
  }
  // The store start-up of the storage facade is posted here (it runs once per context).
}

void CoreCtx::init() {
  claimStoreIdentity_();
  // The options and the callback of a later init are in place already; the work itself runs once.
  if (started_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  postInMisc_([this] { startUpTaskOne_(); });
  postInMisc_([this] { startUpTaskTwo_(); });
}

void CoreCtx::startUpTaskOne_() {
  // The store start-up of the storage facade runs first, here.
  // The long connection opens beside the cold-launch pull, which goes over HTTP: nothing waits for it.
  postInMisc_([this] {
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      api->init();
    }
  });
  // The cold-launch pull runs here, before the report.
  reportIMSDKInfo();
  // The read-badge audit and the looping pull follow here.
}

void CoreCtx::startUpTaskTwo_() {
  // The contact database opens here; once open, the stored contact list is announced and the contact
  // download starts.
}

void CoreCtx::release() {
  std::call_once(releaseOnce_, [this] {
    auto& log = LoggerManager::get_instance();
    log.debug("CoreCtx::release--start");
    released_.store(true, std::memory_order_release);
    auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
    // Before the pools: the looping pull's timer is cancelled here. The status timer's stop finds the
    // context released and only logs; the timer itself ends with the timer loop just below.
    if (api && api->getWsClient()) {
      api->getWsClient()->stopTimer();
    }
    if (auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager)) {
      pools->release();
    }
    // After the pools: the continuity checker's loop is released here.
    if (api) {
      api->release();
    }
    // Then the unread service's loop, the storage facade and the member manager, in this order.
    if (auto kv = resolve<KVManager>(ServiceIdentity::kKVManager)) {
      kv->release();
    }
    log.debug("CoreCtx::release--done");
  });
}

std::string CoreCtx::getCurConvId() const {
  std::lock_guard lock(curConvLock_);
  return curConvId_;
}

void CoreCtx::setCurConvId(const std::string& convId) {
  std::lock_guard lock(curConvLock_);
  curConvId_ = convId;
}

void CoreCtx::reportEvent(const std::string& eventName, const std::string& params) {
  if (isCoreCtxRelease()) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onReportEvent(eventName, params);
  }
}

void CoreCtx::reportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status,
                                            const std::string& extra) {
  if (isCoreCtxRelease()) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onReportCoreTechnicalIndicators(type, key, status, extra);
  }
}

std::optional<int32_t> CoreCtx::countOfAllConvs_() {
  // The storage facade's count of stored conversations is read here.
  return std::nullopt;
}

void CoreCtx::reportIMSDKInfo() {
  const std::optional<int32_t> count = countOfAllConvs_();
  if (!count) {
    return;
  }
  // The count travels as a JSON string, not a number: hosts parse it that way.
  const std::map<std::string, std::string> info{{"conv_count", std::to_string(*count)}};
  const std::string extra = Tavrin::Serializer<Tavrin::JsonTarget>::write(info);
  if (isCoreCtxRelease()) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onReportCoreTechnicalIndicators(5, kImSdkInfoKey, 0, extra);
  }
}

bool CoreCtx::replaceToken(std::string token) {
  auto& log = LoggerManager::get_instance();
  log.debug("CoreCtx::replaceToken requested");
  if (!option_.useToken()) {
    log.debug("{}, sdk not use token", "replaceToken");
    return false;
  }
  option_.setToken(std::move(token));
  postInMisc_([this] {
    if (isCoreCtxRelease()) {
      return;
    }
    LoggerManager::get_instance().debug("{}, change token", "operator()");
    // The new connection reads the token from the options when it opens.
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      if (auto ws = api->getWsClient()) {
        (void)ws->reconnect();
      }
    }
  });
  return true;
}

}  // namespace wevra

#include "sdk/core/core_context.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/json_serializer.h"
#include "base/logger.h"
#include "base/serialize.h"
#include "sdk/contact/contact_manager.h"
#include "sdk/contact/fts_manager.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/message.h"
#include "sdk/message/receive_message.h"
#include "sdk/message/send_message.h"
#include "sdk/net/api_manager.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/utils/utility.h"

namespace wevra {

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
  managed(ServiceIdentity::kMessageManager, std::make_shared<MessageManager>(this));
  registerConversationManager_();
  managed(ServiceIdentity::kCoreEventbus, std::make_shared<CoreEventbus>(this));
  managed(ServiceIdentity::kContactManager, std::make_shared<ContactManager>(this));
  managed(ServiceIdentity::kThreadPoolManager, std::make_shared<ThreadPoolManager>());
  managed(ServiceIdentity::kReceiveMessageManager, std::make_shared<ReceiveMessageManager>(this));
  managed(ServiceIdentity::kSendMessageManager, std::make_shared<SendMessageManager>(this));
  managed(ServiceIdentity::kOperateManager, std::make_shared<OperateManager>(this));
  registerPullManager_();
  registerMessageCheckers_();
  registerGroupMemberManager_();
  managed(ServiceIdentity::kCursorManager, std::make_shared<CursorManager>(this));
  // The services that share the database manager take it from OperateManager (getStorageManager) at
  // the moment they are built.
  registerMarkReadManager_();
  registerRefInfoUpgradeManager_();
  registerUnreadManager_();
  registerConvCompleteManager_();
  managed(ServiceIdentity::kFTSManager, std::make_shared<FTSManager>(this));
}

void CoreCtx::setCallback(ImSdkCallback callback) {
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->setCallback(callback);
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

void CoreCtx::answerHost_(int64_t reqId, std::function<void(ImBiz::ImCallbackResp*)> fill) {
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onCommonCallback(reqId, std::move(fill));
  }
}

// Pool tasks may point at the context directly: release joins every pool before the context can go.
void CoreCtx::preInit() {
  {
    std::lock_guard lock(initLock_);
    claimStoreIdentity_();
  }
  // The store start-up runs once per context, whichever of this task and start-up task one is first.
  postInMisc_([this] {
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      operate->init(*getOption());
    }
  });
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
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  // Waits for a start-up that pre-init began; the stores are open (or failed) when it returns.
  if (operate) {
    operate->init(*getOption());
  }
  // The long connection opens beside the cold-launch pull, which goes over HTTP: nothing waits for it.
  postInMisc_([this] {
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      api->init();
    }
  });
  // Before the report: it announces the first screen of conversations from the store before it asks
  // the server.
  pullWhenColdLaunch_();
  reportIMSDKInfo();
  readBadgeCountMonitor_();
  loopingPull_();
}

void CoreCtx::startUpTaskTwo_() {
  auto contacts = resolve<ContactManager>(ServiceIdentity::kContactManager);
  if (!contacts) {
    return;
  }
  // One snapshot, so the path and the id come from the same options.
  const ImOption option(option_);
  if (contacts->init(Tavrin::Path(option.getLocalPath()), option.getUserId())) {
    localContactList();
    contacts->coldStartDownLoad();
  }
}

void CoreCtx::release() {
  std::call_once(releaseOnce_, [this] {
    auto& log = LoggerManager::get_instance();
    log.debug("CoreCtx::release--start");
    released_.store(true, std::memory_order_release);
    auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
    // Before the pools: the looping pull's timer. The status timer's stop finds the context released
    // and only logs; the timer itself ends with the timer loop just below.
    stopLoopingPull_();
    if (api && api->getWsClient()) {
      api->getWsClient()->stopTimer();
    }
    if (auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager)) {
      pools->release();
    }
    // After the pools: the checkers' loops, before the stores they read close.
    releaseSyncLoops_();
    if (api) {
      api->release();
    }
    releaseUnreadLoop_();
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      operate->release();
    }
    // The SQL stores close when the context and its services are destroyed, after the handle table has
    // let go.
    clearMemberReadIndex_();
    if (auto kv = resolve<KVManager>(ServiceIdentity::kKVManager)) {
      kv->release();
    }
    log.debug("CoreCtx::release--done");
  });
}

std::optional<int32_t> CoreCtx::countOfAllConvs_() {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate) {
    return std::nullopt;
  }
  return operate->getCountOfAllConvs();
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

/*
 * Rewrites the stored conversations one by one and records each step in the key-value store, so an
 * interrupted run can go on later. upgrade posts runJob_ to a fresh loop; the job waits in
 * storesOpen_, takes the id list from the key-value store or the database, works from the stored
 * index to the end and then sets the done flag, which makes later upgrade calls return early.
 * upgrade and release share loop_ under loopLock_; all other progress lives in the store.
 */
#include "sdk/sync/ref_info_upgrade_manager.h"

#include <MMKV.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/owned_loop.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr auto kStorePollInterval = std::chrono::milliseconds(10);

// Resolved again at each use; null when the service is absent or has no store, so callers test the
// result.
std::shared_ptr<MMKV> storeOf(const IWithContext& service) {
  auto kv = service.resolve<KVManager>(ServiceIdentity::kKVManager);
  return kv ? kv->getMMKV() : nullptr;
}

}  // namespace

RefInfoUpgradeManager::RefInfoUpgradeManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database)
    : IWithContext(ctx), database_(std::move(database)) {}

RefInfoUpgradeManager::~RefInfoUpgradeManager() { release(); }

std::string RefInfoUpgradeManager::formatIdList(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += "\"" + ids[i] + "\"";
  }
  return text + "]";
}

// An absent store reads as not done: upgrade then still posts the job, and storesOpen_ decides
// whether it may work.
bool RefInfoUpgradeManager::isCompleted() {
  auto store = storeOf(*this);
  return store && store->getBool(kRefInfoUpgradeIsDone, false);
}

void RefInfoUpgradeManager::upgrade() {
  if (isCompleted()) {
    return;
  }
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr || ctx->isCoreCtxRelease()) {
    return;
  }
  // The job holds a weak pointer, so a queued job does not keep the manager alive; once it runs,
  // self does until runJob_ returns.
  std::weak_ptr<RefInfoUpgradeManager> weak = weak_from_this();
  std::lock_guard lock(loopLock_);
  Tavrin::EventLoopPtr previous = std::exchange(loop_, Tavrin::EventLoop::create(1));
  if (previous) {
    // A replaced loop gets no new work; its running job (if any) ends with the released flag or the list.
    previous->clearJob();
  }
  loop_->postJob([weak] {
    if (auto self = weak.lock()) {
      try {
        self->runJob_();
      } catch (const std::exception& e) {
        logger().error("RefInfoUpgradeManager::upgrade, exception : {}", e.what());
      }
    }
  });
}

void RefInfoUpgradeManager::release() { stopOwnedLoop(loopLock_, loop_); }

bool RefInfoUpgradeManager::storesOpen_() {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate || !database_) {
    return false;
  }
  // The start-up that called upgrade settles its state right after the stores report back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStoreWaitMs);
  // Only the opening state is waited for. Release is tested on each turn, so a shutdown is noticed
  // after one poll instead of at the deadline.
  while (operate->initState() == OperateManager::kInitOpening) {
    CoreCtx* ctx = getContext_();
    if (ctx == nullptr || ctx->isCoreCtxRelease() || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(kStorePollInterval);
  }
  return operate->isInitSuccess() && storeOf(*this) != nullptr;
}

void RefInfoUpgradeManager::runJob_() {
  // Marking the migration done over a store that never opened would skip it for good.
  if (!storesOpen_()) {
    logger().info("RefInfoUpgradeManager::upgrade, stores not open, not started");
    return;
  }
  auto store = storeOf(*this);
  if (!store) {
    return;
  }
  // A missing counter reads as -1, so the first start stores 0 and the second 1.
  const int32_t retryCount = store->getInt32(kRefInfoUpgradeRetruCount, -1) + 1;
  (void)store->set(retryCount, kRefInfoUpgradeRetruCount);
  const int64_t start = time_utils::millisec_since_epoch();

  std::vector<std::string> ids;
  // The stored index counts positions in this list, so a resumed run must use the same list: a
  // fresh load could have another order and make the index skip conversations.
  if (store->getBool(kRefInfoUpgradeHasGetConvIdList, false)) {
    (void)store->getVector(kRefInfoUpgradeConvIdList, ids);
    logger().info("RefInfoUpgradeManager::upgrade, 之前已经获取过会话id列表 {}", formatIdList(ids));
  } else {
    // The list is written before its flag, so a stop between the two makes the next start load it
    // again.
    ids = database_->loadAllConvIdOrderBySortOrder();
    logger().info("RefInfoUpgradeManager::upgrade, 从数据库中获取会话id列表 {}", formatIdList(ids));
    (void)store->set(ids, kRefInfoUpgradeConvIdList);
    (void)store->set(true, kRefInfoUpgradeHasGetConvIdList);
  }

  // The index names the next position, not the last one done: after positions 0 to 2 it is 3. It
  // is written after the conversation's work, so a stop in between repeats that conversation. A
  // negative value is raised to 0, as the cast to size_t would make it huge.
  const int32_t from = std::max(store->getInt32(kRefInfoUpgradeCompletedIndex, 0), 0);
  for (size_t position = static_cast<size_t>(from); position < ids.size(); ++position) {
    CoreCtx* ctx = getContext_();
    if (ctx == nullptr || ctx->isCoreCtxRelease()) {
      return;
    }
    (void)database_->upgradeRefInfoInConv(ids[position]);
    (void)store->set(static_cast<int32_t>(position + 1), kRefInfoUpgradeCompletedIndex);
  }

  (void)store->set(true, kRefInfoUpgradeIsDone);
  // Covers this start alone, without the wait for the stores, while conv_size counts the whole
  // list, including conversations done by earlier starts.
  const int64_t duration = time_utils::millisec_since_epoch() - start;
  const nlohmann::json event{{"duration", duration}, {"conv_size", ids.size()}, {"retry_count", retryCount}};
  if (CoreCtx* ctx = getContext_()) {
    ctx->reportEvent("wash_ref_info_duration", event.dump());
  }
  logger().info("ref info洗表完成，耗时{}ms, 共清洗{}个会话", duration, ids.size());
}

}  // namespace wevra

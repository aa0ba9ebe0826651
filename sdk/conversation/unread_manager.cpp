#include "sdk/conversation/unread_manager.h"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/model/conversation.h"
#include "sdk/utils/owned_loop.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

// The update job writes the whole cache to the log at most this often.
constexpr int64_t kDetailLogIntervalSeconds = 600;

UnreadInfo infoOf(const Conversation& conversation) {
  return UnreadInfo{conversation.id, conversation.sortOrder, conversation.unreadCount,
                    conversation.settingInfo.mute == 1};
}

}  // namespace

void to_json(nlohmann::json& out, const UnreadInfo& info) {
  out = nlohmann::json{{"conv_id", info.convId},
                       {"sort_order", info.sortOrder},
                       {"unread_count", info.unreadCount},
                       {"need_downgrade", info.needDowngrade}};
}

UnreadManager::UnreadManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> storage)
    : IWithContext(ctx), storage_(std::move(storage)), loop_(Tavrin::EventLoop::create(1)) {}

UnreadManager::~UnreadManager() { release(); }

void UnreadManager::release() {
  if (stopOwnedLoop(loopLock_, loop_)) {
    logger().info("UnreadManager::资源释放");
  }
}

bool UnreadManager::live_() const {
  const CoreCtx* ctx = getContext_();
  return ctx != nullptr && !ctx->isCoreCtxRelease();
}

bool UnreadManager::post_(Tavrin::EventLoop::Func job) {
  std::lock_guard lock(loopLock_);
  if (!loop_) {
    return false;
  }
  // Jobs may point at the manager: its destructor stops and joins the loop before any member goes.
  loop_->postJob(std::move(job), 0);
  return true;
}

bool UnreadManager::isEligible(const Conversation& conversation) const {
  if (conversation.deleted != 0) {
    return false;
  }
  const CoreCtx* ctx = getContext_();
  if (ctx == nullptr || !conversation.shouldDisplay(*ctx->getOption())) {
    return false;
  }
  return !conversation.isFolded && !conversation.isInStrangerBox && conversation.sortOrder > 0;
}

void UnreadManager::initCacheAndNotify() {
  if (!live_()) {
    return;
  }
  post_([this] { rebuild_(); });
}

void UnreadManager::updateUnreadCount(std::shared_ptr<Conversation> conversation) {
  if (!live_() || !conversation || conversation->id.empty()) {
    return;
  }
  if (!isEligible(*conversation)) {
    post_([this, id = conversation->id] { dropEntry_(id); });
    return;
  }
  post_([this, info = infoOf(*conversation)] { applyUpdate_(info); });
}

void UnreadManager::clearUnreadCount(const std::string& conversationId) {
  if (!live_() || conversationId.empty()) {
    return;
  }
  post_([this, id = conversationId] { clear_(id); });
}

bool UnreadManager::updateUnreadInfo_(const UnreadInfo& info) {
  if (info.convId.empty()) {
    return false;
  }
  auto it = cache_.find(info.convId);
  if (it != cache_.end()) {
    const UnreadInfo& stored = it->second;
    // A muted entry keeps its count until its sort order or its mute changes: a muted conversation's
    // count does not reach the total, so its changes alone are not worth an event.
    if (stored.sortOrder == info.sortOrder && stored.needDowngrade == info.needDowngrade && info.unreadCount != 0 &&
        (stored.needDowngrade || stored.unreadCount == info.unreadCount)) {
      return false;
    }
    if (info.unreadCount == 0) {
      cache_.erase(it);
    } else {
      it->second = info;
    }
    return true;
  }
  if (info.unreadCount == 0) {
    return false;
  }
  cache_.emplace(info.convId, info);
  return true;
}

int64_t UnreadManager::computeTotalUnreadCount_() const {
  int64_t total = 0;
  for (const auto& [id, info] : cache_) {
    if (!info.needDowngrade) {
      total += info.unreadCount;
    }
  }
  return total;
}

void UnreadManager::loggerDetailUnreadInfo_() const {
  // Ascending ids, so two logs of one cache read the same.
  const std::map<std::string, UnreadInfo> ordered(cache_.begin(), cache_.end());
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [id, info] : ordered) {
    all[id] = info;
  }
  logger().info("所有会话的未读数信息:{}", all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void UnreadManager::notifyTotal_() {
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    // A copy taken here: later changes of the cache do not reach an event already raised.
    bus->onUpdateTotalUnreadCountInfo(computeTotalUnreadCount_(), cache_);
  }
}

void UnreadManager::rebuild_() {
  std::vector<std::shared_ptr<Conversation>> rows;
  if (storage_) {
    storage_->loadConvListWithUnreadCount(rows);
  }
  // The store is the whole truth at a rebuild: an entry whose conversation has since been read, deleted or
  // left the list must not survive it.
  cache_.clear();
  for (const auto& row : rows) {
    if (row && !row->id.empty() && isEligible(*row)) {
      (void)updateUnreadInfo_(infoOf(*row));
    }
  }
  loggerDetailUnreadInfo_();
  logger().info("UnreadManager::初始化缓存并通知上层总未读数，总未读数为:{}", computeTotalUnreadCount_());
  notifyTotal_();
}

void UnreadManager::applyUpdate_(const UnreadInfo& info) {
  if (!updateUnreadInfo_(info)) {
    return;
  }
  notifyTotal_();
  const int64_t now = time_utils::seconds_since_epoch();
  if (now - lastDetailLogTime_ > kDetailLogIntervalSeconds) {
    loggerDetailUnreadInfo_();
    lastDetailLogTime_ = now;
  }
}

void UnreadManager::dropEntry_(const std::string& conversationId) {
  if (cache_.erase(conversationId) == 0) {
    return;
  }
  notifyTotal_();
}

void UnreadManager::clear_(const std::string& conversationId) {
  auto it = cache_.find(conversationId);
  if (it == cache_.end()) {
    return;
  }
  logger().info("清空会话{}的未读数信息", conversationId);
  cache_.erase(it);
  notifyTotal_();
}

}  // namespace wevra

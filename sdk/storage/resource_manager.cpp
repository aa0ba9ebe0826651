// Set-up, the lock, and the conversation side of the resource manager: lookups, saves, deletion, merges
// from the server, the sort-order rule, the unread rule, badge and read counts, setting-ext updates and the
// list loads.
#include "sdk/storage/resource_manager.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_serializer.h"
#include "im_api.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/model/web_payload.h"
#include "sdk/storage/conv_proxy_lru.h"
#include "sdk/storage/conv_proxy_normal.h"
#include "sdk/storage/msg_proxy_lru.h"
#include "sdk/storage/msg_proxy_no_cache.h"
#include "sdk/storage/msg_proxy_normal.h"
#include "sdk/storage/not_float_hint_helper.h"
#include "sdk/storage/storage_hooks.h"
#include "sdk/utils/conv_id_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr const char* kConvCacheAbKey = "memory_opt_conv_cache";
constexpr const char* kMsgCacheAbKey = "memory_opt_msg_cache";
constexpr int32_t kOneToOneConversationType = 1;
constexpr int kUnreadScanLimit = 200;
constexpr int kFirstPageSize = 20;
constexpr int64_t kMsPerSecond = 1000;
constexpr int32_t kExtOpSet = 1;
constexpr int32_t kExtOpRemove = 2;

// Message types that never count as unread: the range of non-message types and the read receipt.
bool countsTowardUnread(int32_t type) {
  constexpr int32_t kReadReceiptType = 60001;
  return type >= 0 && type != kReadReceiptType && (type < 2000 || type > 50000);
}

// A cell sort time outside the sort-order bound is a bogus server value; it is ignored, not added up.
int64_t boundedCellSortTime(const Conversation& conversation) {
  const int64_t cell = conversation.getCellSortTime();
  return cell < 0 || cell > kSortOrderBound ? 0 : cell;
}

int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

ResourceManager::ResourceManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> storageManager)
    : IWithContext(ctx), storage_manager_(std::move(storageManager)) {}

ResourceManager::~ResourceManager() = default;

void ResourceManager::init() {
  const std::string abValues = getContext_() != nullptr ? getContext_()->getOption()->getABValues() : std::string();
  std::string convStrategy;
  std::string msgStrategy;
  try {
    const auto ab = Tavrin::parseJson(abValues);
    convStrategy = ab.at(kConvCacheAbKey).get<std::string>();
    msgStrategy = ab.at(kMsgCacheAbKey).get<std::string>();
  } catch (const std::exception&) {
    // What was read before the error stays; the rest falls back to the normal caches.
    logger().info("解析AB实验失败,ab:{}", abValues);
  }

  bool refInfoUpgraded = false;
  if (auto refInfo = resolve<IStorageRefInfoState>(ServiceIdentity::kRefInfoUpgradeManager)) {
    refInfoUpgraded = refInfo->isCompleted();
  }

  std::shared_ptr<BaseConvProxy> convProxy;
  if (convStrategy == "lru") {
    convProxy = std::make_shared<ConvProxyWithLRUCache>(storage_manager_);
  } else {
    convProxy = std::make_shared<ConvProxyWithNormalCache>(storage_manager_);
  }
  std::shared_ptr<BaseMsgProxy> msgProxy;
  if (refInfoUpgraded && msgStrategy == "no") {
    msgProxy = std::make_shared<MsgProxyWithNoCache>(storage_manager_);
  } else if (refInfoUpgraded && msgStrategy == "lru") {
    msgProxy = std::make_shared<MsgProxyWithLRUCache>(storage_manager_);
  } else {
    msgProxy = std::make_shared<MsgProxyWithNormalCache>(storage_manager_);
  }

  // Set under the lock: callers on other threads may already be asking (and get defaults until now).
  std::lock_guard lock(mutex_);
  // Runs once: a second start-up must not drop the caches the first one filled.
  if (!ready_()) {
    conv_proxy_ = std::move(convProxy);
    msg_proxy_ = std::move(msgProxy);
  }
  logger().info("会话缓存策略:{},消息缓存策略:{},ref数据升级是否完成:{},conv_proxy_为空:{},msg_proxy_为空:{}",
                convStrategy, msgStrategy, refInfoUpgraded, conv_proxy_ == nullptr, msg_proxy_ == nullptr);
}

std::shared_ptr<DatabaseManager> ResourceManager::getStorageManager() const { return storage_manager_; }

std::unique_lock<std::recursive_mutex> ResourceManager::lock() { return std::unique_lock(mutex_); }

// ---- helpers that run under the caller's hold ----

std::string ResourceManager::currentUserId_() const {
  return getContext_() != nullptr ? getContext_()->getOption()->getUserId() : std::string();
}

bool ResourceManager::isVisible_(const std::shared_ptr<MessageObj>& message) const {
  if (!message) {
    return false;
  }
  if (getContext_() == nullptr) {
    return message->isVisible(std::string(), std::string());
  }
  const ImOption* option = getContext_()->getOption();
  return message->isVisible(option->getUserId(), option->getAppVersion());
}

std::string ResourceManager::visibilityBasis_() const {
  if (getContext_() == nullptr) {
    return std::string();
  }
  const ImOption* option = getContext_()->getOption();
  return option->getUserId() + '\n' + option->getAppVersion();
}

bool ResourceManager::isHintMessage_(const std::shared_ptr<MessageObj>& message) const {
  if (getContext_() == nullptr) {
    return NotFloatHelper::isHintMessage(message, ImOption(ImBiz::ImOption()));
  }
  return NotFloatHelper::isHintMessage(message, *getContext_()->getOption());
}

bool ResourceManager::isFloatMessage_(const std::shared_ptr<MessageObj>& message) const {
  if (getContext_() == nullptr) {
    return NotFloatHelper::isFloatMessage(message, ImOption(ImBiz::ImOption()));
  }
  return NotFloatHelper::isFloatMessage(message, *getContext_()->getOption());
}

// The unread service keeps its counts in memory and tells the host the total from its own thread, so a
// count must reach it only once the stores hold it: inside a store unit it is handed over after the commit
// and never for a unit rolled back.
void ResourceManager::afterCommit_(std::function<void()> action) {
  CoreEventbus::afterCommitOn(resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus), std::move(action));
}

void ResourceManager::notifyUnreadCount_(const std::shared_ptr<Conversation>& conversation) {
  auto unread = resolve<IStorageUnreadSink>(ServiceIdentity::kUnreadManager);
  if (!unread) {
    return;
  }
  // The unread service works on its own thread: it gets a copy taken under the lock.
  afterCommit_([unread, copy = std::make_shared<Conversation>(*conversation)] { unread->updateUnreadCount(copy); });
}

void ResourceManager::clearUnreadCount_(const std::string& conversationId) {
  auto unread = resolve<IStorageUnreadSink>(ServiceIdentity::kUnreadManager);
  if (!unread) {
    return;
  }
  afterCommit_([unread, conversationId] { unread->clearUnreadCount(conversationId); });
}

std::shared_ptr<Conversation> ResourceManager::fetchConversation_(const std::string& conversationId) {
  auto conversation = conv_proxy_->getConversation(conversationId);
  if (conversation) {
    loadLastAndHintMessageFirst(conversation);
    alignIfOutOfStep_(conversation);
  }
  return conversation;
}

ResourceManager::HeldConversation ResourceManager::holdConversation_(const std::string& conversationId) {
  HeldConversation held;
  if (conversationId.empty()) {
    return held;
  }
  held.hold = std::unique_lock(mutex_);
  if (ready_()) {
    held.conversation = fetchConversation_(conversationId);
  }
  return held;
}

bool ResourceManager::calculateSortOrder_(const std::shared_ptr<Conversation>& conversation, int64_t timestamp) {
  if (!conversation) {
    return false;
  }
  if (timestamp > kSortOrderBound) {
    logger().warning("不合法的时间戳, convId:{}, ontop:{}, timestamp:{}", conversation->id,
                     conversation->settingInfo.stickOnTop, timestamp);
    return false;
  }
  if (timestamp > conversation->lastMsgCreateTime) {
    conversation->lastMsgCreateTime = timestamp;
  }
  const int64_t oldSortOrder = conversation->sortOrder;
  if (conversation->settingInfo.stickOnTop != 0) {
    int64_t stuck = 0;
    // A last-message time read back from a damaged row must not overflow the key.
    if (__builtin_add_overflow(conversation->lastMsgCreateTime, kSortOrderBound, &stuck)) {
      stuck = std::numeric_limits<int64_t>::max();
    }
    conversation->sortOrder = stuck;
  } else {
    conversation->sortOrder = std::max(boundedCellSortTime(*conversation), conversation->lastMsgCreateTime);
  }
  if (conversation->sortOrder == oldSortOrder) {
    return false;
  }
  notifyUnreadCount_(conversation);
  if (conversation->type == kOneToOneConversationType) {
    if (auto contacts = resolve<IStorageContactTimestamp>(ServiceIdentity::kContactManager)) {
      // The contact store is none of the unit's: its time moves once the message is kept.
      afterCommit_([contacts, peer = getOtherUidFromConvId(currentUserId_(), conversation->id),
                    seconds = timestamp / kMsPerSecond] { contacts->updateContactTimestamp(peer, seconds); });
    }
  }
  return true;
}

void ResourceManager::updateUnreadLocked_(const std::string& conversationId) {
  auto conversation = fetchConversation_(conversationId);
  if (!conversation) {
    clearUnreadCount_(conversationId);
    return;
  }
  const int64_t readBadgeCount = conversation->settingInfo.readBadgeCount;
  const int64_t badgeCount = conversation->badgeCount;
  if (readBadgeCount >= 0 && badgeCount >= readBadgeCount) {
    conversation->unreadCount = badgeCount - readBadgeCount;
  } else {
    // The server's counts contradict each other: count the unread messages of the newest page instead.
    const std::string userId = currentUserId_();
    const auto messages = msg_proxy_->getMsgsByIndexV1(conversationId, kUnreadScanLimit, true, userId);
    const int64_t readIndex = conversation->settingInfo.readIndex;
    const int64_t minIndex = conversation->settingInfo.minIndex;
    int64_t unread = 0;
    for (const auto& [order, message] : messages) {
      if (!message) {
        continue;
      }
      const int64_t index = message->indexInConversation;
      if (index > readIndex && index > minIndex && countsTowardUnread(message->type) && isVisible_(message) &&
          message->isIncreaseUnread()) {
        ++unread;
      }
    }
    conversation->unreadCount = unread;
    logger().debug("未读数计算逻辑降级, convId:{}, badgeCount:{}, readCount:{}, unReadCount:{}", conversationId,
                   badgeCount, readBadgeCount, unread);
  }
  conv_proxy_->saveConversation(conversation, true);
  notifyUnreadCount_(conversation);
}

// ---- conversation operations ----

std::shared_ptr<Conversation> ResourceManager::getCopyConversation(const std::string& conversationId) {
  auto [hold, conversation] = holdConversation_(conversationId);
  return conversation ? std::make_shared<Conversation>(*conversation) : nullptr;
}

bool ResourceManager::hasConversation(const std::string& conversationId) {
  return holdConversation_(conversationId).conversation != nullptr;
}

void ResourceManager::saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) {
  if (!conversation || conversation->id.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (ready_()) {
    conv_proxy_->saveConversation(std::move(conversation), writeToDb);
  }
}

void ResourceManager::deleteConversation(const std::string& conversationId, int64_t targetMinIndex) {
  if (conversationId.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  auto conversation = fetchConversation_(conversationId);
  if (!conversation) {
    logger().info("删除会话失败, no local conv, convId:{}", conversationId);
    return;
  }
  // Every way on deletes messages.
  forgetNothingVisible_(conversationId);
  const int64_t localMinIndex = conversation->settingInfo.minIndex;
  const int64_t lastMsgIndex = conversation->lastMsgIndex;
  if (targetMinIndex <= localMinIndex) {
    logger().info("异常的删除会话参数，targetMinIndex小于会话minIndex，convId:{}, localMinIndex:{}, targetMinIndex:{}",
                  conversationId, localMinIndex, targetMinIndex);
    msg_proxy_->deleteMsgsWithMinIndex(conversationId, targetMinIndex);
    conv_proxy_->deleteConversation(conversationId);
    return;
  }
  conversation->settingInfo.minIndex = targetMinIndex;
  conv_proxy_->updateConvMinIndex(conversationId, targetMinIndex);
  if (targetMinIndex < lastMsgIndex) {
    msg_proxy_->deleteMsgsWithMinIndex(conversationId, targetMinIndex);
    // The last message lies above the target and stays, but the hint and the reacted-to message may lie
    // at or below it: they are gone now and must not be shown.
    auto deletedByTarget = [targetMinIndex](const std::shared_ptr<MessageObj>& message) {
      return message && message->indexInConversation <= targetMinIndex;
    };
    if (deletedByTarget(conversation->propertyMessage)) {
      conversation->propertyMessage = nullptr;
    }
    if (deletedByTarget(conversation->hintMessage) || deletedByTarget(conversation->lastMessage)) {
      conversation->setHintMessage(nullptr);
      recalculateLastAndHintMsg_(conversation);
      conv_proxy_->saveConversation(conversation, true);
    }
  } else {
    conv_proxy_->deleteConversation(conversationId);
    msg_proxy_->deleteAllMsgsInConv(conversationId);
  }
  logger().info("删除会话成功, convId:{}, targetMinIndex:{}, loacl lastMsgIndex:{}", conversationId, targetMinIndex,
                lastMsgIndex);
}

void ResourceManager::mergeConversation(const std::string& logId, const im_proto::ConversationInfoV2& info) {
  (void)logId;  // kept for the callers' log trail; nothing reads it back from the core ext
  const std::string& conversationId = info.conversation_id();
  if (conversationId.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  auto conversation = fetchConversation_(conversationId);
  if (!conversation) {
    conversation = std::make_shared<Conversation>();
    if (auto history = resolve<IStorageHistoryFlag>(ServiceIdentity::kConversationManager)) {
      history->setHasMoreHistoryMessage(conversationId, true);
    }
  }
  conversation->id = conversationId;
  conversation->shortId = info.conversation_short_id();
  conversation->type = info.conversation_type();
  // The record's own inbox type is not trusted; the core info's is.
  conversation->inboxType = info.conversation_core_info().inbox_type();
  conversation->setBadgeCount(info.badge_count());
  conversation->participantCount = info.participants_count();
  conversation->isParticipant = info.is_participant();
  conversation->ticket = info.ticket();
  conversation->userInfo = Participant(info.user_info());
  conversation->firstPage = info.first_page_participants();
  conversation->coreInfo.merge(info.conversation_core_info());
  conversation->settingInfo.merge(info.conversation_setting_info());
  conversation->bots.clear();
  for (const auto& bot : info.bots()) {
    conversation->bots.emplace_back(bot);
  }
  // Messages below a local deletion stay deleted, whatever the server still knows of them.
  const int64_t storedMinIndex = conv_proxy_->getConvMinIndex(conversationId);
  if (storedMinIndex > conversation->settingInfo.minIndex) {
    conversation->settingInfo.minIndex = storedMinIndex;
  }
  conversation->updataIsFoldedBox();
  conversation->updateInStrangerBox(currentUserId_());
  calculateSortOrder_(conversation, 0);
  conv_proxy_->saveConversation(conversation, true);

  if (auto members = resolve<IStorageMemberPage>(ServiceIdentity::kGroupMemberManager)) {
    const ParticipantsPage firstPage(info.first_page_participants());
    members->saveFirstPage(conversationId, firstPage);
  }
}

bool ResourceManager::mergeConversationSettingInfo(const std::string& conversationId,
                                                   const im_proto::Response& response) {
  auto [hold, conversation] = holdConversation_(conversationId);
  const auto& body = response.body().set_conversation_setting_info_body();
  if (!conversation || !response.has_body() || !response.body().has_set_conversation_setting_info_body() ||
      !body.has_setting_info()) {
    return false;
  }
  conversation->settingInfo.merge(body.setting_info());
  // A stick-on-top change moves the conversation.
  calculateSortOrder_(conversation, 0);
  updateUnreadLocked_(conversationId);
  return true;
}

void ResourceManager::updateUnread(const std::string& conversationId) {
  std::lock_guard lock(mutex_);
  if (ready_()) {
    updateUnreadLocked_(conversationId);
  }
}

void ResourceManager::updateBadgeCount(const std::string& conversationId, int32_t badgeCount) {
  auto [hold, conversation] = holdConversation_(conversationId);
  if (!conversation) {
    return;
  }
  const int32_t oldBadgeCount = conversation->badgeCount;
  conversation->setBadgeCount(badgeCount);
  if (conversation->badgeCount > oldBadgeCount) {
    logger().info("更新会话BadgeCount, convId:{}, old badgeCount:{}, new badgeCount:{}", conversationId, oldBadgeCount,
                  conversation->badgeCount);
    conv_proxy_->saveConversation(conversation, true);
  }
}

void ResourceManager::updateReadBadgeCount(const std::string& conversationId, int64_t readIndex, int64_t readIndexV2,
                                           int64_t readBadgeCount) {
  auto [hold, conversation] = holdConversation_(conversationId);
  if (!conversation) {
    return;
  }
  auto& setting = conversation->settingInfo;
  if (setting.readBadgeCount < readBadgeCount) {
    logger().info("更新会话已读信息, convId:{}, old readBadgeCount:{}, readIndex:{}, readIndexV2:{}, readBadgeCount:{}",
                  conversationId, setting.readBadgeCount, readIndex, readIndexV2, readBadgeCount);
  }
  setting.readIndex = readIndex;
  setting.setReadIndexV2(readIndexV2);
  // A count beyond 32 bits saturates; wrapping would turn it negative and degrade the unread count.
  setting.setReadBadgeCount(clampToInt32(readBadgeCount));
  updateUnreadLocked_(conversationId);
  conv_proxy_->saveConversation(conversation, true);
}

bool ResourceManager::setIsParticipant(const std::string& conversationId, bool isParticipant) {
  auto [hold, conversation] = holdConversation_(conversationId);
  if (!conversation) {
    return false;
  }
  conversation->isParticipant = isParticipant;
  conv_proxy_->saveConversation(conversation, true);
  return true;
}

bool ResourceManager::updateConvDraftTime(const std::string& conversationId, int64_t& draftTime) {
  auto [hold, conversation] = holdConversation_(conversationId);
  if (!conversation) {
    return false;
  }
  const bool changed = calculateSortOrder_(conversation, draftTime);
  if (changed) {
    // Written through: a list load replaces cached conversations with stored ones, which would
    // otherwise drop the new position.
    conv_proxy_->saveConversation(conversation, true);
  }
  return changed;
}

bool ResourceManager::updateConversationWithExtData(const std::string& conversationId, const CommandMessage& command) {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return false;
  }
  auto conversation = conv_proxy_->getConversation(conversationId);
  if (!conversation || command.ext_data.empty() || conversation->settingInfo.extVersion.empty()) {
    return false;
  }
  // Entries apply to a copy, so that an entry that makes the whole command fail leaves nothing half done.
  auto ext = conversation->settingInfo.ext;
  auto extVersion = conversation->settingInfo.extVersion;
  bool changed = false;
  for (const auto& entry : command.ext_data) {
    const int64_t serverVersion = entry.version;
    const auto found = extVersion.find(entry.key);
    const int64_t localVersion = found == extVersion.end() ? 0 : found->second;
    if (entry.op_type == kExtOpRemove) {
      if (localVersion < serverVersion) {
        ext.erase(entry.key);
        extVersion.erase(entry.key);
        logger().debug("remove ext {}", entry.key);
        changed = true;
      } else if (serverVersion != 0) {
        logger().debug("server ext version less than local for delete key {}", entry.key);
      } else {
        logger().debug("server ext version is 0, request get_info");
        return false;
      }
    } else if (entry.op_type == kExtOpSet) {
      if (localVersion < serverVersion) {
        ext[entry.key] = entry.value;
        extVersion[entry.key] = serverVersion;
        logger().debug("update ext {} {} {}", entry.key, entry.value, serverVersion);
        changed = true;
      } else if (serverVersion != 0) {
        logger().debug("server ext version less than local {}", entry.key);
      } else {
        logger().debug("server ext version is 0, request get_info");
        return false;
      }
    } else {
      logger().debug("unknown op type {}", entry.op_type);
    }
  }
  if (changed) {
    conversation->settingInfo.ext = std::move(ext);
    conversation->settingInfo.extVersion = std::move(extVersion);
    conversation->updataIsFoldedBox();
    conv_proxy_->saveConversation(conversation, true);
    // A fold takes the conversation out of the unread total, an unfold brings it back.
    notifyUnreadCount_(conversation);
  }
  return true;
}

void ResourceManager::loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count, ConversationList& out) {
  if (sortOrder == 0 || count == 0) {
    logger().info("ResourceManager::loadMoreConversationsWithSortOrder 不合理参数 sortOrder : {}, count : {}",
                  sortOrder, count);
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  out.clear();
  ConversationList page;
  conv_proxy_->loadMoreConversationsWithSortOrder(sortOrder, count, page);
  for (auto& conversation : page) {
    if (!conversation) {
      continue;
    }
    loadLastAndHintMessageFirst(conversation);
    out.push_back(conversation);
    conv_proxy_->saveConversation(conversation, false);
    cached_conv_ids_.insert(conversation->id);
  }
}

ConversationList ResourceManager::loadConvsWithSortOrderRange(int64_t upperSortOrder, int64_t lowerSortOrder) {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return {};
  }
  auto conversations = conv_proxy_->loadConvsWithSortOrderRange(upperSortOrder, lowerSortOrder);
  for (auto& conversation : conversations) {
    if (!conversation) {
      continue;
    }
    cached_conv_ids_.insert(conversation->id);
    loadLastAndHintMessageFirst(conversation);
    conv_proxy_->saveConversation(conversation, false);
  }
  return conversations;
}

void ResourceManager::loadFirstPageData(ConversationList& out) {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  out.clear();
  conv_proxy_->loadMoreConversationsWithSortOrder(std::numeric_limits<int64_t>::max(), kFirstPageSize, out);
  queryConversationLastAndHintMessage(out);
}

void ResourceManager::loadLastFoldConversation(std::shared_ptr<Conversation>& out) {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  conv_proxy_->loadLastFoldConversation(out);
  if (out) {
    ConversationList one{out};
    queryConversationLastAndHintMessage(one);
  }
}

void ResourceManager::queryFoldConversations(ConversationList& out) {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  conv_proxy_->queryFoldConversations(out);
  queryConversationLastAndHintMessage(out);
}

std::shared_ptr<Conversation> ResourceManager::loadLastStrangerConversation() {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return nullptr;
  }
  auto conversation = conv_proxy_->loadLastStrangerConversation();
  if (conversation) {
    loadLastAndHintMessageFirst(conversation);
  }
  return conversation;
}

ConversationList ResourceManager::queryStrangerConversations() {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return {};
  }
  auto conversations = conv_proxy_->queryStrangerConversations();
  queryConversationLastAndHintMessage(conversations);
  return conversations;
}

void ResourceManager::getAllCachedConversations(std::vector<std::string>& out) {
  std::lock_guard lock(mutex_);
  out.insert(out.end(), cached_conv_ids_.begin(), cached_conv_ids_.end());
}

void ResourceManager::executeDBWrite(const std::function<void()>& write) {
  if (!write) {
    return;
  }
  std::lock_guard lock(mutex_);
  write();
}

bool ResourceManager::runStoreUnit(const std::function<bool()>& unit, StoreUnitNotes* notes) {
  if (notes != nullptr) {
    *notes = StoreUnitNotes{};
  }
  std::lock_guard lock(mutex_);
  if (!ready_() || store_unit_open_) {
    return unit();
  }
  store_unit_open_ = true;
  conv_proxy_->unitNotes().open();
  msg_proxy_->unitNotes().open();
  bool kept = false;
  try {
    kept = unit();
  } catch (...) {
    (void)closeStoreUnit_(false);
    throw;
  }
  auto touched = closeStoreUnit_(kept);
  if (notes != nullptr) {
    notes->outermost = true;
    notes->touched = std::move(touched);
  }
  return kept;
}

std::set<std::string> ResourceManager::closeStoreUnit_(bool kept) {
  store_unit_open_ = false;
  auto touched = conv_proxy_->unitNotes().close();
  touched.merge(msg_proxy_->unitNotes().close());
  if (kept) {
    return touched;
  }
  // The cached objects were changed in place before the stores refused: a conversation and its messages go
  // together, since the conversation holds its last and hint messages.
  for (const auto& conversationId : touched) {
    conv_proxy_->forgetConversation(conversationId);
    msg_proxy_->forgetConversation(conversationId);
    forgetNothingVisible_(conversationId);
  }
  logger().warning("ResourceManager::runStoreUnit rolled back, dropped {} cached conversations", touched.size());
  return touched;
}

void ResourceManager::noteOutOfStep(const std::set<std::string>& touched) {
  std::lock_guard lock(mutex_);
  if (every_out_of_step_) {
    // The pass may have gone past one of these already: it starts again.
    every_from_.clear();
    return;
  }
  for (const auto& conversationId : touched) {
    if (out_of_step_.size() >= kMaxOutOfStepConversations && out_of_step_.count(conversationId) == 0) {
      logger().warning("ResourceManager::noteOutOfStep, more than {} conversations, every stored one is taken again",
                       kMaxOutOfStepConversations);
      out_of_step_.clear();
      every_out_of_step_ = true;
      every_from_.clear();
      return;
    }
    // A new entry: whatever is cached of it now is what the conversation store had.
    out_of_step_[conversationId].reset();
  }
}

std::vector<std::string> ResourceManager::nextOutOfStep(size_t count, bool& fromEveryPass) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> chunk;
  fromEveryPass = false;
  if (every_out_of_step_) {
    // Read anew each time: the lock is free between units, and conversations come and go meanwhile.
    const std::set<std::string> stored = storage_manager_->getAllConvIds();
    for (auto it = stored.lower_bound(every_from_); it != stored.end() && chunk.size() < count; ++it) {
      chunk.push_back(*it);
    }
    if (!chunk.empty()) {
      fromEveryPass = true;
      return chunk;
    }
    every_out_of_step_ = false;
    every_from_.clear();
  }
  for (auto it = out_of_step_.begin(); it != out_of_step_.end() && chunk.size() < count; ++it) {
    chunk.push_back(it->first);
  }
  return chunk;
}

void ResourceManager::settleOutOfStep(const std::vector<std::string>& chunk, const std::vector<std::string>& refused,
                                      bool fromEveryPass) {
  std::lock_guard lock(mutex_);
  const auto isRefused = [&refused](const std::string& conversationId) {
    return std::find(refused.begin(), refused.end(), conversationId) != refused.end();
  };
  if (!fromEveryPass) {
    for (const auto& conversationId : chunk) {
      if (!isRefused(conversationId)) {
        out_of_step_.erase(conversationId);
      }
    }
    return;
  }
  if (!every_out_of_step_ || chunk.empty()) {
    return;
  }
  // The pass goes on after the chunk; what the stores refused of it is remembered by id while there is
  // room, else the pass takes it again from there.
  for (const auto& conversationId : refused) {
    if (out_of_step_.size() >= kMaxOutOfStepConversations) {
      every_from_ = conversationId;
      return;
    }
    out_of_step_[conversationId].reset();
  }
  // The smallest id after the chunk's last.
  every_from_ = chunk.back() + std::string(1, '\0');
}

int64_t ResourceManager::trimStrangerConversations(std::vector<std::string>& trimmed) {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return -1;
  }
  std::vector<std::string> removed;
  const int64_t result = storage_manager_->trimStrangerConversations(removed);
  // The store has marked them deleted; a cached copy would keep answering them.
  for (const auto& conversationId : removed) {
    conv_proxy_->deleteConversation(conversationId);
    forgetNothingVisible_(conversationId);
  }
  trimmed.insert(trimmed.end(), removed.begin(), removed.end());
  return result;
}

}  // namespace wevra

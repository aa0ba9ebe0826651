#include "sdk/storage/operate_manager.h"

#include <utility>

#include "base/file.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/request_records.h"
#include "sdk/db/database.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/model/web_payload.h"
#include "sdk/storage/storage_hooks.h"
#include "sdk/utils/time_utils.h"

namespace wevra {
namespace {

std::shared_ptr<Conversation> copyOf(const std::shared_ptr<Conversation>& conversation) {
  return conversation ? std::make_shared<Conversation>(*conversation) : nullptr;
}

// What a unit started outside the stores goes out once its stores committed. A unit whose message store
// committed and whose conversation store did not announces only the events of the messages it stored: the
// conversation changes, member changes and deletions it announced beside them are not stored, and come
// again, announced once, with the pull that writes the rest. What the pull finds done already (a message
// it deletes again, a save it does not repeat) it writes and announces nothing of, so the conversations the
// unit touched are remembered (noteUnit_) and brought in step after the next unit that commits.
void releaseHeld(CoreEventbus::HeldEvents& held, bool kept, bool messagesKept) {
  if (kept) {
    held.release();
  } else if (messagesKept) {
    held.releaseMessageEventsOnly();
  }
}

// How many conversations one unit brings in step: the unit holds the resource lock and both connections
// while it searches each one's messages, so a long list goes in several units with the lock free between.
constexpr size_t kInStepUnitConversations = 50;

// The list loads hand out the cached objects; what leaves the facade is a copy made under the lock.
void copyAll(ConversationList& conversations) {
  for (auto& conversation : conversations) {
    conversation = copyOf(conversation);
  }
}

}  // namespace

OperateManager::OperateManager(CoreCtx* ctx)
    : IWithContext(ctx),
      storage_manager_(std::make_shared<DatabaseManager>(ctx)),
      resource_manager_(std::make_shared<ResourceManager>(ctx, storage_manager_)) {}

OperateManager::~OperateManager() = default;

void OperateManager::timeMeasure_(const char* label) {
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onTimeMeasure(label, std::to_string(time_utils::millisec_since_epoch()));
  }
}

void OperateManager::notifyConversation_(const std::string& conversationId) {
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onUpdateConversation(conversationId);
  }
}

// The stores drop a failed write's result on the way up; one transaction around the writes is what tells the
// caller whether they all held. It holds both connections for the whole unit, so only callers that act on
// the outcome ask for it. Without both stores open there is no transaction to take: the write goes ahead
// as before and counts as failed, since a store it needs is missing.
bool OperateManager::writeUnit_(const std::shared_ptr<CoreEventbus>& bus, const std::string& tag, bool checked,
                                const std::function<void()>& write) {
  if (!checked) {
    write();
    return true;
  }
  bool ran = false;
  bool messagesKept = false;
  StoreUnitNotes notes;
  CoreEventbus::HeldEvents held(bus);
  const bool kept = resource_manager_->runStoreUnit(
      [&] {
        return storage_manager_->runInOneTransaction(
            tag,
            [&] {
              ran = true;
              write();
              return true;
            },
            &messagesKept);
      },
      &notes);
  if (!ran) {
    // Without both stores there was no unit: what the write started goes out as it always did.
    held.release();
    write();
    return kept;
  }
  noteUnit_(notes, kept, messagesKept);
  releaseHeld(held, kept, messagesKept);
  if (kept && notes.outermost) {
    bringInStep_(bus);
  }
  return kept;
}

void OperateManager::noteUnit_(const StoreUnitNotes& notes, bool kept, bool messagesKept) {
  if (notes.outermost && !kept && messagesKept) {
    resource_manager_->noteOutOfStep(notes.touched);
  }
}

bool OperateManager::bringInStepUnit_(const std::shared_ptr<CoreEventbus>& bus,
                                      const std::vector<std::string>& conversationIds) {
  CoreEventbus::HeldEvents held(bus);
  const bool kept = resource_manager_->runStoreUnit([&] {
    return storage_manager_->runInOneTransaction("bringConversationInStep", [&] {
      for (const auto& conversationId : conversationIds) {
        if (resource_manager_->bringInStep(conversationId) && bus) {
          bus->onUpdateConversation(conversationId);
        }
      }
      return true;
    });
  });
  if (kept) {
    held.release();
  }
  return kept;
}

void OperateManager::bringInStep_(const std::shared_ptr<CoreEventbus>& bus) {
  for (;;) {
    // The lock is free between units.
    auto guard = resource_manager_->lock();
    bool fromEveryPass = false;
    const std::vector<std::string> chunk = resource_manager_->nextOutOfStep(kInStepUnitConversations, fromEveryPass);
    if (chunk.empty()) {
      return;
    }
    if (bringInStepUnit_(bus, chunk)) {
      resource_manager_->settleOutOfStep(chunk, {}, fromEveryPass);
      continue;
    }
    // One conversation the stores refuse must not hold back the others of its unit: each goes alone once.
    std::vector<std::string> refused;
    for (const auto& conversationId : chunk) {
      if (chunk.size() == 1 || !bringInStepUnit_(bus, {conversationId})) {
        refused.push_back(conversationId);
      }
    }
    resource_manager_->settleOutOfStep(chunk, refused, fromEveryPass);
    // The stores refuse now: the rest waits for the next unit that commits.
    return;
  }
}

void OperateManager::init(const ImOption& option) {
  if (!hasContext_() || is_inited_.load()) {
    return;
  }
  std::lock_guard lock(init_mutex_);
  // A pre-init and an init that raced: the first one opened the stores.
  if (is_inited_.load()) {
    return;
  }
  timeMeasure_("sdkStartInitDB");
  init_state_.exchange(kInitOpening);
  const bool opened = storage_manager_->init(Tavrin::Path(option.getLocalPath()), option.getUserId());
  init_state_.exchange(opened ? kInitOpened : kInitFailed);
  // The caches exist whatever the stores answered, so later operations find their proxies.
  resource_manager_->init();
  timeMeasure_("sdkInitDBDone");
  is_inited_.exchange(true);
}

void OperateManager::reportDBInitStatus() {
  if (hasContext_()) {
    storage_manager_->reportDBInitStatus();
  }
}

// ---- Conversations ----

std::shared_ptr<Conversation> OperateManager::getCopyConversation(const std::string& conversationId) {
  if (!hasContext_() || conversationId.empty() || init_state_.load() != kInitOpened) {
    return nullptr;
  }
  return resource_manager_->getCopyConversation(conversationId);
}

bool OperateManager::hasConversation(const std::string& conversationId) {
  if (!hasContext_() || conversationId.empty()) {
    return false;
  }
  return resource_manager_->hasConversation(conversationId);
}

void OperateManager::saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) {
  if (!hasContext_()) {
    return;
  }
  resource_manager_->saveConversation(std::move(conversation), writeToDb);
}

void OperateManager::mergeConversation(const std::string& logId, const im_proto::ConversationInfoV2& info,
                                       bool recount) {
  if (!hasContext_()) {
    return;
  }
  auto guard = resource_manager_->lock();
  resource_manager_->mergeConversation(logId, info);
  if (recount) {
    resource_manager_->updateUnread(info.conversation_id());
  }
}

void OperateManager::updateUnread(const std::string& conversationId) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  resource_manager_->updateUnread(conversationId);
}

void OperateManager::updateBadgeCount(const std::string& conversationId, int32_t badgeCount) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  resource_manager_->updateBadgeCount(conversationId, badgeCount);
}

void OperateManager::updateReadBadgeCount(const std::string& conversationId, int64_t readIndex, int64_t readIndexV2,
                                          int64_t readBadgeCount) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  resource_manager_->updateReadBadgeCount(conversationId, readIndex, readIndexV2, readBadgeCount);
  notifyConversation_(conversationId);
}

void OperateManager::updateConvDraftTime(const std::string& conversationId, int64_t draftTime) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  if (resource_manager_->updateConvDraftTime(conversationId, draftTime)) {
    notifyConversation_(conversationId);
  }
}

void OperateManager::deleteConversation(const std::string& conversationId, int64_t minIndex, bool notify) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  {
    auto guard = resource_manager_->lock();
    resource_manager_->deleteConversation(conversationId, minIndex);
    // A deleted conversation may have history again once it comes back.
    if (auto history = resolve<IStorageHistoryFlag>(ServiceIdentity::kConversationManager)) {
      history->setHasMoreHistoryMessage(conversationId, true);
    }
    resource_manager_->updateUnread(conversationId);
  }
  if (notify) {
    notifyConversation_(conversationId);
  }
}

bool OperateManager::setIsParticipant(const std::string& conversationId, bool isParticipant, bool notify) {
  if (!hasContext_() || conversationId.empty()) {
    return false;
  }
  auto& log = LoggerManager::get_instance();
  if (!resource_manager_->setIsParticipant(conversationId, isParticipant)) {
    log.warning("{}, dissolve conv passively, id : {}, ", "setIsParticipant", conversationId);
    return false;
  }
  log.info("{}, delete conv passively, id : {}", "setIsParticipant", conversationId);
  if (notify) {
    notifyConversation_(conversationId);
  }
  return true;
}

bool OperateManager::mergeConversationSettingInfo(const std::string& conversationId,
                                                  const im_proto::Response& response) {
  if (!hasContext_() || conversationId.empty()) {
    return false;
  }
  return resource_manager_->mergeConversationSettingInfo(conversationId, response);
}

bool OperateManager::markPropertyMsgReadIfNeed(const std::string& conversationId) {
  if (!hasContext_()) {
    return false;
  }
  return resource_manager_->markPropertyMsgReadIfNeed(conversationId);
}

bool OperateManager::updateConversationWithBizExtData(const std::string& conversationId,
                                                      const CommandMessage& command) {
  if (!hasContext_()) {
    return false;
  }
  return resource_manager_->updateConversationWithExtData(conversationId, command);
}

void OperateManager::getConvAndLastMsg(const std::string& conversationId, ConversationMessageV2& out) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  resource_manager_->getConvAndLastMsg(conversationId, out);
}

void OperateManager::loadFirstPageData() {
  if (!hasContext_()) {
    return;
  }
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  auto& log = LoggerManager::get_instance();
  timeMeasure_("sdkStartLoadFirstPageData");
  ConversationList firstPage;
  {
    auto guard = resource_manager_->lock();
    resource_manager_->loadFirstPageData(firstPage);
    copyAll(firstPage);
  }
  if (bus) {
    bus->onFirstLoadConversations(firstPage);
  }
  timeMeasure_("sdkLoadFirstPageDataDone");

  std::shared_ptr<Conversation> fold;
  {
    auto guard = resource_manager_->lock();
    resource_manager_->loadLastFoldConversation(fold);
    fold = copyOf(fold);
  }
  if (fold) {
    log.info("SDK返回首页数据, 折叠群聊的convId:{}", fold->id);
  }
  if (bus) {
    bus->onLoadFoldConversation(fold);
  }

  std::shared_ptr<Conversation> stranger;
  {
    auto guard = resource_manager_->lock();
    stranger = copyOf(resource_manager_->loadLastStrangerConversation());
  }
  if (stranger) {
    log.info("SDK返回首页数据, 陌生人盒子的convId:{}", stranger->id);
  }
  if (bus) {
    bus->onLoadLastStrangerConversation(stranger);
  }
}

void OperateManager::loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count, ConversationList& out) {
  if (sortOrder == 0 || count == 0 || !hasContext_()) {
    return;
  }
  ConversationList loaded;
  {
    auto guard = resource_manager_->lock();
    resource_manager_->loadMoreConversationsWithSortOrder(sortOrder, count, loaded);
    copyAll(loaded);
  }
  out.insert(out.end(), loaded.begin(), loaded.end());
}

ConversationList OperateManager::loadConvsWithSortOrderRange(int64_t upperSortOrder, int64_t lowerSortOrder) {
  if (!hasContext_()) {
    return {};
  }
  auto guard = resource_manager_->lock();
  ConversationList loaded = resource_manager_->loadConvsWithSortOrderRange(upperSortOrder, lowerSortOrder);
  copyAll(loaded);
  return loaded;
}

void OperateManager::loadLastFoldConversation(std::shared_ptr<Conversation>& out) {
  auto guard = resource_manager_->lock();
  resource_manager_->loadLastFoldConversation(out);
  out = copyOf(out);
}

void OperateManager::queryFoldConversations(ConversationList& out) {
  ConversationList loaded;
  {
    auto guard = resource_manager_->lock();
    resource_manager_->queryFoldConversations(loaded);
    copyAll(loaded);
  }
  out.insert(out.end(), loaded.begin(), loaded.end());
}

std::shared_ptr<Conversation> OperateManager::loadLastStrangerConversation() {
  auto guard = resource_manager_->lock();
  return copyOf(resource_manager_->loadLastStrangerConversation());
}

ConversationList OperateManager::queryStrangerConversations() {
  auto guard = resource_manager_->lock();
  ConversationList loaded = resource_manager_->queryStrangerConversations();
  copyAll(loaded);
  return loaded;
}

void OperateManager::getAllCachedConversations(std::vector<std::string>& out) {
  if (!hasContext_()) {
    return;
  }
  resource_manager_->getAllCachedConversations(out);
}

bool OperateManager::writeInOneTransaction(const std::string& tag, const std::function<bool()>& page,
                                           bool* messagesKept) {
  if (messagesKept != nullptr) {
    *messagesKept = false;
  }
  if (!hasContext_() || !isInitSuccess() || !page) {
    return false;
  }
  bool messagesCommitted = false;
  bool kept = false;
  StoreUnitNotes notes;
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  CoreEventbus::HeldEvents held(bus);
  {
    // The resource lock before the connections' locks, as every other writer takes them.
    auto guard = resource_manager_->lock();
    kept = resource_manager_->runStoreUnit(
        [&] { return storage_manager_->runInOneTransaction(tag, page, &messagesCommitted); }, &notes);
    noteUnit_(notes, kept, messagesCommitted);
  }
  releaseHeld(held, kept, messagesCommitted);
  if (kept && notes.outermost) {
    bringInStep_(bus);
  }
  if (messagesKept != nullptr) {
    *messagesKept = messagesCommitted;
  }
  return kept;
}

void OperateManager::executeDBWrite(const std::function<void()>& write) {
  if (!hasContext_()) {
    return;
  }
  resource_manager_->executeDBWrite(write);
}

// ---- Messages ----

bool OperateManager::saveMessage(const std::shared_ptr<MessageObj>& message, bool notify, bool checked) {
  if (!hasContext_() || !message) {
    return false;
  }
  auto stored = std::make_shared<MessageObj>(*message);
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  auto guard = resource_manager_->lock();
  // The events are raised inside the unit, so they go out as its commit decides: none for a save the
  // stores refused.
  return writeUnit_(bus, "saveMessage", checked, [&] {
    resource_manager_->saveMessage(stored);
    const bool conversationChanged = resource_manager_->updateMsgInfoWithSaveMsg(stored->conversationId, stored);
    if (!notify || !bus) {
      return;
    }
    if (conversationChanged) {
      bus->onUpdateConversation(stored->conversationId);
    }
    // The stored object belongs to the cache from now on; the host gets a copy of it as it is now.
    bus->onUpdateMessage(std::make_shared<MessageObj>(*stored));
  });
}

bool OperateManager::deleteMessage(const std::string& conversationId, const std::string& clientId, bool notify,
                                   bool markQuotes, bool checked) {
  if (!hasContext_() || conversationId.empty() || clientId.empty()) {
    return false;
  }
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  auto guard = resource_manager_->lock();
  std::shared_ptr<MessageObj> deleted = resource_manager_->getCopyMessageWithClientId(conversationId, clientId);
  if (!deleted) {
    // Already gone (a delete command from another device may have come first): nothing was refused.
    return true;
  }
  // As for a save, the events go out as the unit's commit decides: none for a delete the stores refused.
  return writeUnit_(bus, "deleteMessage", checked, [&] {
    resource_manager_->deleteMessage(conversationId, clientId);
    const bool conversationChanged = resource_manager_->updateMsgInfoWithRecallOrDeleteMsg(conversationId, clientId);
    MessageList quoting;
    if (markQuotes) {
      resource_manager_->markRefMessageDeleted(deleted, quoting);
    }
    if (!bus) {
      return;
    }
    if (conversationChanged) {
      bus->onUpdateConversation(conversationId);
    }
    for (const auto& message : quoting) {
      bus->onUpdateMessage(message);
    }
    if (notify) {
      bus->onDeleteMessage(deleted);
    }
  });
}

void OperateManager::updateMessageExt(const std::shared_ptr<MessageObj>& update, MessageList& changed) {
  if (!hasContext_()) {
    return;
  }
  std::string changedConversation;
  {
    auto guard = resource_manager_->lock();
    std::shared_ptr<MessageObj> updated = resource_manager_->updateMessageExt(update, changed);
    if (updated && resource_manager_->updateMsgInfoWithSaveMsg(updated->conversationId, updated)) {
      changedConversation = updated->conversationId;
    }
  }
  if (!changedConversation.empty()) {
    notifyConversation_(changedConversation);
  }
}

std::shared_ptr<MessageObj> OperateManager::updatePropertyMsg(const std::shared_ptr<MessageObj>& message, bool notify) {
  if (!hasContext_() || !message) {
    return nullptr;
  }
  std::shared_ptr<MessageObj> updated;
  std::shared_ptr<MessageObj> announced;
  bool conversationChanged = false;
  std::shared_ptr<Conversation> openConversation;
  {
    auto guard = resource_manager_->lock();
    updated = resource_manager_->updatePropertyMsg(message);
    if (updated) {
      // The caller, the host and the conversation's state each get their own copy.
      announced = std::make_shared<MessageObj>(*updated);
      conversationChanged =
          resource_manager_->updateMsgInfoWithSaveMsg(updated->conversationId, std::make_shared<MessageObj>(*updated));
      if (conversationChanged && updated->conversationId == getContext_()->getCurConvId()) {
        openConversation = resource_manager_->getCopyConversation(updated->conversationId);
      }
    }
  }
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  if (notify && bus) {
    bus->onUpdateMessage(announced);
  }
  if (conversationChanged) {
    // The host has the conversation open, so the new reaction is seen at once.
    if (openConversation) {
      if (auto markRead = resolve<IStoragePropertyRead>(ServiceIdentity::kMarkReadManager)) {
        // A request to the server: inside a store unit it goes out once the unit committed.
        CoreEventbus::afterCommitOn(bus, [markRead, id = openConversation->id, shortId = openConversation->shortId] {
          markRead->markPropertyRead(id, shortId);
        });
      }
    }
    if (notify && bus) {
      bus->onUpdateConversation(message->conversationId);
    }
  }
  return updated;
}

void OperateManager::batchModifyMessageLocalExt(const std::vector<std::shared_ptr<BatchModifyLocalExtProps>>& entries) {
  if (!hasContext_() || entries.empty()) {
    return;
  }
  MessageList updated;
  {
    auto guard = resource_manager_->lock();
    resource_manager_->batchModifyMessageLocalExt(entries);
    updated.reserve(entries.size());
    // One entry per request entry, in order; an absent message (or a null entry) leaves an empty one.
    for (const auto& entry : entries) {
      updated.push_back(entry ? resource_manager_->getCopyMessageWithClientId(entry->convId, entry->clientId)
                              : nullptr);
    }
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onBatchUpdateMessages(std::move(updated));
  }
}

std::shared_ptr<MessageObj> OperateManager::getCopyMessageWithClientId(std::string conversationId,
                                                                       std::string clientId) {
  if (!hasContext_() || conversationId.empty() || clientId.empty()) {
    return nullptr;
  }
  return resource_manager_->getCopyMessageWithClientId(conversationId, clientId);
}

std::shared_ptr<MessageObj> OperateManager::getCopyMessageWithServerId(const std::string& conversationId,
                                                                       int64_t serverId) {
  if (!hasContext_() || conversationId.empty() || serverId == 0) {
    return nullptr;
  }
  return resource_manager_->getCopyMessageWithServerId(conversationId, serverId);
}

void OperateManager::markMessageRecalled(const std::string& conversationId, const std::string& clientId,
                                         int64_t serverId, int64_t recallTime, MessageList& changed) {
  if (!hasContext_() || conversationId.empty() || clientId.empty()) {
    return;
  }
  resource_manager_->markMessageRecalled(conversationId, clientId, serverId, recallTime, changed);
}

void OperateManager::modifyMessageLocalExt(const std::string& conversationId, const std::string& clientId,
                                           const std::shared_ptr<std::map<std::string, std::string>>& pairs) {
  if (!hasContext_() || conversationId.empty() || clientId.empty()) {
    return;
  }
  resource_manager_->modifyMessageLocalExt(conversationId, clientId, pairs);
}

void OperateManager::markMessageSendFailed(const std::string& conversationId, const std::string& clientId) {
  if (!hasContext_() || conversationId.empty() || clientId.empty()) {
    return;
  }
  resource_manager_->markMessageSendFailed(conversationId, clientId);
}

void OperateManager::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  resource_manager_->getMaxMessageIndex(conversationId, maxIndex, maxOrder);
}

int64_t OperateManager::getMaxIndexInConv(const std::string& conversationId) {
  if (!hasContext_() || conversationId.empty()) {
    return -1;
  }
  return resource_manager_->getMaxIndexInConv(conversationId);
}

void OperateManager::getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                        SafeSerializedI64& maxIndex) {
  if (!hasContext_() || conversationId.empty()) {
    return;
  }
  resource_manager_->getIndexMsgMapInfo(conversationId, count, minIndex, maxIndex);
}

std::shared_ptr<MessageObj> OperateManager::getVaildMinMessage(const std::string& conversationId) {
  return resource_manager_->getVaildMinMessage(conversationId);
}

std::shared_ptr<MessageObj> OperateManager::getVaildMaxMessage(const std::string& conversationId) {
  return resource_manager_->getVaildMaxMessage(conversationId);
}

void OperateManager::getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int count, bool older,
                                    MessageList& out, bool& hasMore, bool inclusive) {
  if (!hasContext_()) {
    return;
  }
  resource_manager_->getMessageList(conversationId, anchor, count, older, out, hasMore, inclusive);
}

// ---- Straight from the stores ----

int64_t OperateManager::getLocalMsgCounts(const std::string& conversationId) {
  if (!hasContext_() || conversationId.empty() || !startUpDone_()) {
    return 0;
  }
  return storage_manager_->getLocalMsgCounts(conversationId);
}

int32_t OperateManager::getCountOfAllConvs() {
  if (!hasContext_() || !startUpDone_()) {
    return 0;
  }
  return storage_manager_->getCountOfAllConvs();
}

int64_t OperateManager::trimStrangerConversations(std::vector<std::string>& trimmed) {
  if (!hasContext_()) {
    return -1;
  }
  return resource_manager_->trimStrangerConversations(trimmed);
}

std::list<std::shared_ptr<MessageObj>> OperateManager::getIndexV2InvalidMessageList(const std::string& conversationId) {
  if (!hasContext_() || !startUpDone_()) {
    return {};
  }
  return storage_manager_->getIndexV2InvalidMessageList(conversationId);
}

std::shared_ptr<MessageObj> OperateManager::getLastSendMessage(const std::string& conversationId,
                                                               const std::string& senderId) {
  if (!hasContext_() || !startUpDone_()) {
    return nullptr;
  }
  return storage_manager_->getLastSendMessage(conversationId, senderId);
}

Tavrin::Result<SearchMsgHits> OperateManager::searchMsg(const std::string& key) {
  if (!startUpDone_()) {
    return searchFailure<SearchMsgHits>("searchMsg");
  }
  return storage_manager_->searchMsg(key);
}

Tavrin::Result<SearchMsgHits> OperateManager::searchMsgInConv(const std::string& conversationId, const std::string& key,
                                                              int64_t cursor, int32_t limit) {
  if (!startUpDone_()) {
    return searchFailure<SearchMsgHits>("searchMsgInConv");
  }
  return storage_manager_->searchMsgInConv(key, conversationId, cursor, limit);
}

Tavrin::Result<SearchConvHits> OperateManager::searchConv(const std::string& key) {
  if (!startUpDone_()) {
    return searchFailure<SearchConvHits>("searchConv");
  }
  return storage_manager_->searchConv(key);
}

Tavrin::Result<SearchConvHits> OperateManager::searchConvByContact(
    const std::vector<std::shared_ptr<SearchContactMeta>>& contacts) {
  if (!startUpDone_()) {
    return searchFailure<SearchConvHits>("searchConvByContact");
  }
  return storage_manager_->searchConvByContact(contacts);
}

std::string OperateManager::getCoreInfo(const std::string& conversationId) {
  if (!startUpDone_()) {
    return "";
  }
  return storage_manager_->getCoreInfo(conversationId);
}

std::map<std::string, std::string> OperateManager::batchGetCoreInfo(const std::vector<std::string>& conversationIds) {
  if (!startUpDone_()) {
    return {};
  }
  return storage_manager_->batchGetCoreInfo(conversationIds);
}

}  // namespace wevra

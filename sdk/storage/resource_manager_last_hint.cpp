// The last and hint message of a conversation: turning the stored ids back into messages, the page search
// over the local messages when an id is missing or stale, and keeping both (with max index and order and
// the sort order) up to date when a message is saved, recalled or deleted, or taking them again from the
// stored messages when the conversation store lost a unit's view of them.
#include <initializer_list>
#include <limits>
#include <set>

#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/conv_proxy_base.h"
#include "sdk/storage/msg_proxy_base.h"
#include "sdk/storage/resource_manager.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr int kPageSize = 200;
// The list form may read further back than a single recalculation: a page of conversations is read once.
constexpr int kListFormMaxPages = 20;
constexpr int kRecalculateMaxPages = 10;
constexpr int64_t kNewestCursor = std::numeric_limits<int64_t>::max();

}  // namespace

// Max index and max order are computed from the stored messages once (they start at -1).
bool ResourceManager::raiseMaxIndexAndOrder_(const std::shared_ptr<Conversation>& conversation) {
  if (conversation->maxOrder >= 0 && conversation->maxIndex >= 0) {
    return false;
  }
  int64_t maxIndex = 0;
  int64_t maxOrder = 0;
  msg_proxy_->getMaxMessageIndex(conversation->id, maxIndex, maxOrder);
  if (conversation->maxIndex < maxIndex || conversation->maxOrder < maxOrder) {
    conversation->setMaxIndex(maxIndex);
    conversation->setMaxOrder(maxOrder);
    conv_proxy_->saveConversation(conversation, true);
    return true;
  }
  return false;
}

void ResourceManager::loadLastAndHintMessageFirst(const std::shared_ptr<Conversation>& conversation) {
  if (!conversation) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  if (!conversation->propertyMessage) {
    const auto summary = conversation->getPropertyInfo();
    if (!summary.clientId.empty()) {
      conversation->propertyMessage = msg_proxy_->getMessageWithClientId(conversation->id, summary.clientId);
    }
  }
  raiseMaxIndexAndOrder_(conversation);
  if (conversation->lastMessage && conversation->hintMessage) {
    return;
  }
  if (!conversation->lastMsgUuid.empty()) {
    if (auto last = msg_proxy_->getMessageWithClientId(conversation->id, conversation->lastMsgUuid)) {
      conversation->setLastMessage(last);
    }
  }
  if (!conversation->hintMsgUuid.empty()) {
    auto hint = msg_proxy_->getMessageWithClientId(conversation->id, conversation->hintMsgUuid);
    if (hint && isHintMessage_(hint)) {
      conversation->setHintMessage(hint);
    }
  }
  if (!conversation->lastMessage || !conversation->hintMessage) {
    logger().debug("loadLastAndHintMessageFirst#updateLastAndHintMsg {}", conversation->id);
    recalculateLastAndHintMsg_(conversation);
  }
  conv_proxy_->saveConversation(conversation, false);
}

void ResourceManager::queryConversationLastAndHintMessage(ConversationList& conversations) {
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  std::set<std::string> clientIds;
  for (const auto& conversation : conversations) {
    if (!conversation) {
      continue;
    }
    if (!conversation->lastMsgUuid.empty()) {
      clientIds.insert(conversation->lastMsgUuid);
    }
    if (!conversation->hintMsgUuid.empty()) {
      clientIds.insert(conversation->hintMsgUuid);
    }
    const auto summary = conversation->getPropertyInfo();
    if (!summary.clientId.empty()) {
      clientIds.insert(summary.clientId);
    }
    raiseMaxIndexAndOrder_(conversation);
  }
  std::map<std::string, std::shared_ptr<MessageObj>> found;
  if (!clientIds.empty()) {
    found = storage_manager_->batchGetMsgsWithClientIds(clientIds);
  }
  auto lookup = [&found](const std::string& clientId) -> std::shared_ptr<MessageObj> {
    auto it = found.find(clientId);
    return it == found.end() ? nullptr : it->second;
  };

  for (const auto& conversation : conversations) {
    if (!conversation) {
      continue;
    }
    if (auto last = lookup(conversation->lastMsgUuid)) {
      conversation->setLastMessage(last);
    }
    if (auto hint = lookup(conversation->hintMsgUuid)) {
      conversation->setHintMessage(hint);
    }
    if (auto reacted = lookup(conversation->getPropertyInfo().clientId)) {
      conversation->propertyMessage = reacted;
    }
    if (!conversation->lastMessage || !conversation->hintMessage) {
      logger().debug("loadFirstPageData#updateLastAndHintMsg {}", conversation->id);
      int64_t cursor = kNewestCursor;
      bool lastFound = false;
      bool hintFound = false;
      for (int page = 0; page < kListFormMaxPages && (!conversation->lastMessage || !conversation->hintMessage);
           ++page) {
        const auto messages = storage_manager_->getMsgsByOrder(conversation->id, cursor, kPageSize);
        logger().debug("从数据库中分页读取消息, 会话id:{}, 消息数量:{}, 游标:{}, 第{}页", conversation->id,
                       messages.size(), cursor, page);
        if (messages.empty()) {
          break;
        }
        cursor = messages.begin()->first;
        processLastAndHintMsg_(conversation, messages, lastFound, hintFound);
        logger().debug("从数据库中读取消息并寻找last msg、hint msg的结果, conv id:{}, last msg:{}, hint msg:{}",
                       conversation->id, conversation->lastMsgUuid, conversation->hintMsgUuid);
      }
    }
    cached_conv_ids_.insert(conversation->id);
    conv_proxy_->saveConversation(conversation, false);
  }
}

void ResourceManager::processLastAndHintMsg_(const std::shared_ptr<Conversation>& conversation,
                                             const std::map<SafeSerializedI64, std::shared_ptr<MessageObj>>& page,
                                             bool& lastFound, bool& hintFound) {
  if (!conversation || page.empty()) {
    return;
  }
  const int64_t oldLastIndex = conversation->lastMsgIndex;
  const std::string oldLastId = conversation->lastMsgUuid;
  const std::string oldHintId = conversation->hintMsgUuid;
  for (auto it = page.rbegin(); it != page.rend() && !(lastFound && hintFound); ++it) {
    const auto& message = it->second;
    if (!message || !isVisible_(message)) {
      continue;
    }
    if (!lastFound) {
      conversation->setLastMessage(message);
      lastFound = true;
    }
    if (!hintFound && isHintMessage_(message)) {
      conversation->setHintMessage(message);
      hintFound = true;
    }
  }
  if (!lastFound) {
    conversation->setLastMessage(nullptr);
  }
  if (!hintFound) {
    conversation->setHintMessage(nullptr);
  }
  const bool idsChanged = conversation->lastMsgIndex != oldLastIndex || conversation->lastMsgUuid != oldLastId ||
                          conversation->hintMsgUuid != oldHintId;
  conv_proxy_->saveConversation(conversation, idsChanged);
}

bool ResourceManager::recalculateLastAndHintMsg_(const std::shared_ptr<Conversation>& conversation) {
  if (!conversation) {
    return false;
  }
  const bool searching = !conversation->lastMessage || !conversation->hintMessage;
  if (searching && nothingVisible_(conversation->id)) {
    // What the search would end with: neither message, the ids written when that changed them.
    const int64_t oldLastIndex = conversation->lastMsgIndex;
    const std::string oldLastId = conversation->lastMsgUuid;
    const std::string oldHintId = conversation->hintMsgUuid;
    conversation->setLastMessage(nullptr);
    conversation->setHintMessage(nullptr);
    conv_proxy_->saveConversation(conversation, conversation->lastMsgIndex != oldLastIndex ||
                                                    conversation->lastMsgUuid != oldLastId ||
                                                    conversation->hintMsgUuid != oldHintId);
    return true;
  }
  int64_t cursor = kNewestCursor;
  bool lastFound = false;
  bool hintFound = false;
  bool readAny = false;
  for (int page = 0; page < kRecalculateMaxPages && (!conversation->lastMessage || !conversation->hintMessage);
       ++page) {
    const auto messages = msg_proxy_->getMsgsByOrder(conversation->id, cursor, kPageSize);
    if (messages.empty()) {
      logger().debug("重新计算会话的last msg和hint msg, 没有更多的本地消息, convId:{}, cursor:{}, page:{}",
                     conversation->id, cursor, page);
      break;
    }
    readAny = true;
    processLastAndHintMsg_(conversation, messages, lastFound, hintFound);
    logger().debug(
        "重新计算会话的last msg和hint msg, convId:{}, cursor:{}, page:{}, 是否获取到last msg:{}, last msg "
        "clientId:{}, 是否获取到hint msg:{}, hint msg clientId:{}",
        conversation->id, cursor, page, conversation->lastMessage != nullptr, conversation->lastMsgUuid,
        conversation->hintMessage != nullptr, conversation->hintMsgUuid);
    cursor = messages.begin()->first;
  }
  // A conversation without messages is not remembered: its search is one empty read, and the first
  // message stored, visible or not, changes what the search does.
  if (readAny && !lastFound && !hintFound) {
    nothing_visible_[conversation->id] = visibilityBasis_();
  }
  return true;
}

bool ResourceManager::nothingVisible_(const std::string& conversationId) const {
  auto it = nothing_visible_.find(conversationId);
  return it != nothing_visible_.end() && it->second == visibilityBasis_();
}

void ResourceManager::forgetNothingVisible_(const std::string& conversationId) {
  nothing_visible_.erase(conversationId);
}

// A search that found no visible message among the newest ones finds none again after a message that is
// not visible is added, wherever its order falls: it can only push older messages out of reach. A visible
// one may be found; a message that moves to another order, or one that goes, may bring an older message
// into reach.
void ResourceManager::storeMessage_(const std::shared_ptr<MessageObj>& message) {
  if (!message) {
    return;
  }
  if (nothing_visible_.count(message->conversationId) != 0) {
    bool keep = !isVisible_(message);
    if (keep) {
      // Changes made in place leave the stored object itself here, whose order is then unchanged.
      const auto previous = msg_proxy_->getMessageWithClientId(message->conversationId, message->clientId());
      keep = !previous || previous->orderInConversation == message->orderInConversation;
    }
    if (!keep) {
      forgetNothingVisible_(message->conversationId);
    }
  }
  msg_proxy_->saveMessage(message);
}

bool ResourceManager::updateMsgInfoWithSaveMsg(const std::string& conversationId,
                                               const std::shared_ptr<MessageObj>& message) {
  if (!message) {
    return false;
  }
  auto held = holdConversation_(conversationId);
  // A reference rather than a structured binding: the early answer below captures it, which not every
  // compiler we build with allows of a binding.
  const std::shared_ptr<Conversation>& conversation = held.conversation;
  if (!conversation) {
    return false;
  }
  // Raised for every stored message, whatever follows: the next local message takes its index from here,
  // and two local messages must never share one.
  bool raised = false;
  if (conversation->maxIndex < message->indexInConversation || conversation->maxOrder < message->orderInConversation) {
    conversation->setMaxIndex(message->indexInConversation);
    conversation->setMaxOrder(message->orderInConversation);
    raised = true;
  }
  auto earlyAnswer = [&](bool changed) {
    if (raised) {
      conv_proxy_->saveConversation(conversation, true);
    }
    return changed;
  };
  if (message->isRecalled()) {
    return earlyAnswer(updateMsgInfoWithRecallOrDeleteMsg(conversationId, message->clientId()));
  }
  if (!conversation->lastMessage || !conversation->hintMessage) {
    return earlyAnswer(recalculateLastAndHintMsg_(conversation));
  }
  if (!isVisible_(message)) {
    return earlyAnswer(false);
  }

  bool changed = raised;
  if (message->orderInConversation >= conversation->lastMessage->orderInConversation) {
    conversation->setLastMessage(message);
    changed = true;
  }
  if (message->orderInConversation >= conversation->hintMessage->orderInConversation && isHintMessage_(message)) {
    conversation->setHintMessage(message);
    changed = true;
  }
  if (conversation->lastMsgCreateTime < message->createdAt && isFloatMessage_(message)) {
    calculateSortOrder_(conversation, message->createdAt);
    changed = true;
  }
  if (updateConvLatestPropertyInfo_(conversation, message)) {
    changed = true;
  }
  if (changed) {
    conv_proxy_->saveConversation(conversation, true);
  }
  return changed;
}

bool ResourceManager::updateMsgInfoWithRecallOrDeleteMsg(const std::string& conversationId,
                                                         const std::string& clientId) {
  if (clientId.empty()) {
    return false;
  }
  auto [hold, conversation] = holdConversation_(conversationId);
  if (!conversation) {
    return false;
  }
  bool cleared = false;
  if (conversation->lastMsgUuid == clientId) {
    conversation->setLastMessage(nullptr);
    cleared = true;
  }
  if (conversation->hintMsgUuid == clientId) {
    conversation->setHintMessage(nullptr);
    cleared = true;
  }
  // Only the pointer goes; the summary stays until a newer reaction replaces it.
  if (conversation->getPropertyInfo().clientId == clientId) {
    conversation->propertyMessage = nullptr;
  }
  if (!cleared) {
    return false;
  }
  const bool answer = recalculateLastAndHintMsg_(conversation);
  // With no message left the search reads an empty page and saves nothing; the cleared ids must still
  // reach the store, or a later load would name the removed message again.
  conv_proxy_->saveConversation(conversation, true);
  return answer;
}

void ResourceManager::getConvAndLastMsg(const std::string& conversationId, ConversationMessageV2& out) {
  auto [hold, conversation] = holdConversation_(conversationId);
  if (!conversation) {
    return;
  }
  out.conversation = std::make_shared<Conversation>(*conversation);
  if (!conversation->lastMessage) {
    recalculateLastAndHintMsg_(conversation);
  }
  // The answer leaves the lock, so it carries a copy rather than the cached message.
  const auto& last = conversation->lastMessage;
  out.messages.push_back(last ? std::make_shared<MessageObj>(*last) : nullptr);
}

void ResourceManager::alignWithMessages_(const std::shared_ptr<Conversation>& conversation) {
  // The stored ids may name a message the message store no longer holds, or one older than its newest: the
  // conversation store kept the view from before the unit, so both are searched anew among what is stored.
  conversation->setLastMessage(nullptr);
  conversation->setHintMessage(nullptr);
  recalculateLastAndHintMsg_(conversation);
  int64_t maxIndex = 0;
  int64_t maxOrder = 0;
  msg_proxy_->getMaxMessageIndex(conversation->id, maxIndex, maxOrder);
  conversation->setMaxIndex(maxIndex);
  conversation->setMaxOrder(maxOrder);
  // As a save of the message would have moved it; a message that went leaves the sort order, as a delete
  // does.
  for (const auto& message : {conversation->lastMessage, conversation->hintMessage}) {
    if (message && conversation->lastMsgCreateTime < message->createdAt && isFloatMessage_(message)) {
      calculateSortOrder_(conversation, message->createdAt);
    }
  }
  conv_proxy_->saveConversation(conversation, false);
}

void ResourceManager::alignIfOutOfStep_(const std::shared_ptr<Conversation>& conversation) {
  if (out_of_step_.empty()) {
    return;
  }
  auto it = out_of_step_.find(conversation->id);
  if (it == out_of_step_.end() || it->second.lock() == conversation) {
    return;
  }
  it->second = conversation;
  alignWithMessages_(conversation);
}

bool ResourceManager::bringInStep(const std::string& conversationId) {
  auto held = holdConversation_(conversationId);
  const std::shared_ptr<Conversation>& conversation = held.conversation;
  if (!conversation) {
    return false;
  }
  // Again also when the load aligned it: messages may have come or gone since.
  alignWithMessages_(conversation);
  // Writes the conversation, and hands its count on once the unit committed.
  updateUnreadLocked_(conversationId);
  return true;
}

}  // namespace wevra

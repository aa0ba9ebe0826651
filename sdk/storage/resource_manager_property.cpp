// Reactions: a stored message taking a property update, and the conversation's summary of the newest
// reaction by another user to one of the current user's own messages.
#include <algorithm>
#include <string>
#include <vector>

#include "sdk/core/logger_manager.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/conv_proxy_base.h"
#include "sdk/storage/msg_proxy_base.h"
#include "sdk/storage/resource_manager.h"

namespace wevra {

namespace {

// Keeps reaction data on two levels, both guarded by the resource lock or a conversation hold. A
// newer property update replaces the reactions of a stored message. From a message's reactions the
// conversation summary is then worked out: it is replaced by a newer reaction, moved back when its
// own reaction is gone, or left alone. Reading the conversation later marks that summary as read
// and writes the local info to the store.
LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr const char* kReactionKeyPrefix = "se:";
constexpr int64_t kMsPerSecond = 1000;
// Reaction times are seconds; beyond this one the time in milliseconds would pass the sort-order bound.
constexpr int64_t kMaxReactionSeconds = kSortOrderBound / kMsPerSecond;

}  // namespace

// Needs both the stored message and its conversation, and a strictly higher version, so a repeated
// or late update returns null and changes nothing. The result is a copy of the message as stored.
std::shared_ptr<MessageObj> ResourceManager::updatePropertyMsg(const std::shared_ptr<MessageObj>& message) {
  if (!message) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return nullptr;
  }
  auto stored = msg_proxy_->getMessageWithClientId(message->conversationId, message->clientId());
  auto conversation = fetchConversation_(message->conversationId);
  if (!conversation || !stored || !(stored->version < message->version)) {
    return nullptr;
  }
  logger().info("ResourceManager::updatePropertyMsg, clientId: {}, new version : {}, old version : {}",
                message->clientId(), message->version, stored->version);
  stored->version = message->version;
  // The whole property map is replaced, not merged, so a reaction missing from the update
  // disappears from the stored message.
  stored->property = message->property;
  storeMessage_(stored);
  return std::make_shared<MessageObj>(*stored);
}

// Returns true when the conversation was changed and false when it was left as it was. The hint
// message is required because its time is compared with the reaction's below.
bool ResourceManager::updateConvLatestPropertyInfo_(const std::shared_ptr<Conversation>& conversation,
                                                    const std::shared_ptr<MessageObj>& message) {
  const std::string userId = currentUserId_();
  if (!conversation || !message || !conversation->hintMessage || !message->isSelfMsg(userId)) {
    return false;
  }
  std::vector<PropertyInfo> candidates;
  for (const auto& [key, entries] : message->property) {
    if (key.rfind(kReactionKeyPrefix, 0) != 0) {
      continue;
    }
    // Cuts the prefix off the key, so "se:smile" gives "smile".
    const std::string emoji = key.substr(std::char_traits<char>::length(kReactionKeyPrefix));
    for (const auto& entry : entries) {
      if (entry.userId == userId) {
        continue;
      }
      const int64_t createdAt = entry.createTime;
      // A time that would overflow (or pass the bound) once in milliseconds is a bogus server value.
      if (createdAt < 0 || createdAt > kMaxReactionSeconds) {
        continue;
      }
      candidates.emplace_back(entry.messageId, emoji, entry.userId, createdAt, false);
    }
  }
  // Newest first. Entries with the same second keep the order in which they were collected, so the
  // choice between them does not vary from run to run.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PropertyInfo& a, const PropertyInfo& b) { return a.createdAt > b.createdAt; });
  const PropertyInfo newest = candidates.empty() ? PropertyInfo() : candidates.front();
  const PropertyInfo current = conversation->getPropertyInfo();
  // The hint message's time is in milliseconds and reaction times are in seconds, so it is rounded
  // down before they are compared.
  const int64_t hintSeconds = conversation->hintMessage->createdAt / kMsPerSecond;
  const std::string clientId = message->clientId();

  // The reaction must be later than both the current summary and the hint message. With a hint at
  // 12900 ms, which is 12 s, and a summary at 10, a reaction at 12 loses and one at 13 wins,
  // raising the sort order with 13000.
  if (current.createdAt < newest.createdAt && hintSeconds < newest.createdAt) {
    logger().info("新增表态消息, new createdAt:{}, old createdAt:{}, hint createdAt:{}, emoji:{}", newest.createdAt,
                  current.createdAt, hintSeconds, newest.emoji);
    conversation->setPropertyInfo(newest);
    conversation->propertyMessage = message;
    // A new reaction raises the conversation as a new message would.
    calculateSortOrder_(conversation, newest.createdAt * kMsPerSecond);
    return true;
  }
  // The summary came from this message and its newest reaction is now older, so the former one was
  // taken back. With reactions at 20 and 15, removing 20 moves the summary to 15; with none left
  // it becomes empty and the message pointer is cleared. The sort order is not recalculated.
  if (newest.createdAt < current.createdAt && clientId == current.clientId) {
    logger().info("删除表态消息, new createdAt:{}, old createdAt:{}, hint createdAt:{}, emoji:{}", newest.createdAt,
                  current.createdAt, hintSeconds, newest.emoji);
    conversation->setPropertyInfo(newest);
    conversation->propertyMessage = newest.clientId.empty() ? nullptr : message;
    return true;
  }
  // The summary still belongs to this message, so only the pointer is renewed to the object passed
  // in. The summary itself, with its read mark, stays.
  if (!current.clientId.empty() && clientId == current.clientId) {
    conversation->propertyMessage = message;
    return true;
  }
  return false;
}

// Returns true only for the call that sets the mark; an empty summary or one already read gives
// false without a write. The hold lives until the method returns and so spans the check, the
// change and the write.
bool ResourceManager::markPropertyMsgReadIfNeed(const std::string& conversationId) {
  auto [hold, conversation] = holdConversation_(conversationId);
  if (!conversation) {
    return false;
  }
  auto summary = conversation->getPropertyInfo();
  if (summary.clientId.empty() || summary.markRead) {
    return false;
  }
  summary.markRead = true;
  conversation->setPropertyInfo(summary);
  // Read after setPropertyInfo, so that what the call changed in the local info is part of what
  // gets written.
  const auto localInfo = conversation->localInfo;
  conv_proxy_->updateLocalExt(conversationId, localInfo);
  return true;
}

}  // namespace wevra

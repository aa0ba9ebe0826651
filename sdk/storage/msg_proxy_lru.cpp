#include "sdk/storage/msg_proxy_lru.h"

#include <utility>

#include "sdk/db/database.h"
#include "sdk/model/message.h"

namespace wevra {

MsgProxyWithLRUCache::MsgProxyWithLRUCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseMsgProxy(std::move(storageManager)) {}

MsgProxyWithLRUCache::~MsgProxyWithLRUCache() = default;

// Everything but the client-id lookup goes to the store; the cache sees only saves, lookups and deletes.

void MsgProxyWithLRUCache::saveMessage(std::shared_ptr<MessageObj> message) {
  if (!message) {
    return;
  }
  unitNotes_.note(message->conversationId);
  cache_.put(message->clientId(), message);
  (void)storageManager_->saveMessage(message);
}

bool MsgProxyWithLRUCache::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  unitNotes_.note(conversationId);
  cache_.remove(clientId);
  (void)storageManager_->deleteMessage(conversationId, clientId);
  return true;
}

// The cache is keyed by client id alone, so the bulk deletes cannot pick one conversation's entries out
// of it: they drop every entry, which only costs later reads a trip to the store.
void MsgProxyWithLRUCache::deleteAllMsgsInConv(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  cache_.reset();
  (void)storageManager_->deleteMessages(conversationId);
}

void MsgProxyWithLRUCache::deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) {
  unitNotes_.note(conversationId);
  cache_.reset();
  (void)storageManager_->deleteMessagesWithMinIndex(conversationId, minIndex);
}

void MsgProxyWithLRUCache::forgetConversation(const std::string& conversationId) {
  cache_.removeIf([&](const std::shared_ptr<MessageObj>& message) {
    return !message || message->conversationId == conversationId;
  });
}

std::shared_ptr<MessageObj> MsgProxyWithLRUCache::getMessageWithClientId(std::string conversationId,
                                                                         std::string clientId) {
  unitNotes_.note(conversationId);
  if (clientId.empty()) {
    return nullptr;
  }
  // Client ids are unique only by convention: an entry of another conversation is no answer for this one
  // and does not count as a use of it.
  if (const auto* cached = cache_.peek(clientId);
      cached != nullptr && *cached && (*cached)->conversationId == conversationId) {
    return *cache_.get(clientId);
  }
  auto loaded = storageManager_->getMessageWithClientId(conversationId, clientId);
  if (loaded) {
    cache_.put(loaded->clientId(), loaded);
  }
  return loaded;
}

std::shared_ptr<MessageObj> MsgProxyWithLRUCache::getVaildMinMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getVaildMinMessage(conversationId);
}

std::shared_ptr<MessageObj> MsgProxyWithLRUCache::getVaildMaxMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getVaildMaxMessage(conversationId);
}

std::shared_ptr<MessageObj> MsgProxyWithLRUCache::getMessageWithServerId(const std::string& conversationId,
                                                                         int64_t serverId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMessageWithServerId(conversationId, serverId);
}

void MsgProxyWithLRUCache::getIndexMsgMapInfo(const std::string& conversationId, int& count,
                                              SafeSerializedI64& minIndex, SafeSerializedI64& maxIndex) {
  unitNotes_.note(conversationId);
  storageManager_->getIndexMsgMapInfo(conversationId, count, minIndex, maxIndex);
}

void MsgProxyWithLRUCache::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) {
  unitNotes_.note(conversationId);
  storageManager_->getMaxMessageIndex(conversationId, maxIndex, maxOrder);
}

int64_t MsgProxyWithLRUCache::getMaxIndexInConv(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMaxIndexInConv(conversationId);
}

MessageMap MsgProxyWithLRUCache::getMsgsByOrder(const std::string& conversationId, int64_t order, int limit) {
  unitNotes_.note(conversationId);
  return storageManager_->getMsgsByOrder(conversationId, order, limit);
}

MessageMap MsgProxyWithLRUCache::getMsgsByIndexV1(const std::string& conversationId, int limit, bool excludeUser,
                                                  const std::string& userId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMsgsByIndexV1(conversationId, limit, excludeUser, userId);
}

std::vector<std::shared_ptr<MessageObj>> MsgProxyWithLRUCache::getAllRefMsgs(const std::string& conversationId,
                                                                             SafeSerializedI64 refServerId) {
  unitNotes_.note(conversationId);
  return storageManager_->getAllRefMsgs(conversationId, refServerId);
}

MessageMap MsgProxyWithLRUCache::getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int limit,
                                                bool older, bool inclusive) {
  return storageManager_->getMessageList(conversationId, anchor, limit, older, inclusive);
}

}  // namespace wevra

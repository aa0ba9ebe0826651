#include "sdk/storage/msg_proxy_lru.h"

#include <utility>

#include "sdk/db/database.h"
#include "sdk/model/message.h"

namespace wevra {

MsgProxyWithLRUCache::MsgProxyWithLRUCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseMsgProxy(std::move(storageManager)) {}

void MsgProxyWithLRUCache::saveMessage(std::shared_ptr<MessageObj> message) {
  if (message) {
    cache_.put(message->clientId(), message);
  }
  BaseMsgProxy::saveMessage(std::move(message));
}

bool MsgProxyWithLRUCache::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  cache_.remove(clientId);
  return BaseMsgProxy::deleteMessage(conversationId, clientId);
}

// The cache is keyed by client id alone, so the bulk deletes cannot pick one conversation's entries out
// of it: they drop every entry, which only costs later reads a trip to the store.
void MsgProxyWithLRUCache::deleteAllMsgsInConv(const std::string& conversationId) {
  cache_.reset();
  BaseMsgProxy::deleteAllMsgsInConv(conversationId);
}

void MsgProxyWithLRUCache::deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) {
  cache_.reset();
  BaseMsgProxy::deleteMsgsWithMinIndex(conversationId, minIndex);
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

void MsgProxyWithLRUCache::forgetConversation(const std::string& conversationId) {
  cache_.removeIf([&](const std::shared_ptr<MessageObj>& message) {
    return !message || message->conversationId == conversationId;
  });
}

}  // namespace wevra

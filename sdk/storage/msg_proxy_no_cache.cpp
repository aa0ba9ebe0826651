#include "sdk/storage/msg_proxy_no_cache.h"

#include <utility>

#include "sdk/db/database.h"
#include "sdk/model/message.h"

namespace wevra {

MsgProxyWithNoCache::MsgProxyWithNoCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseMsgProxy(std::move(storageManager)) {}

MsgProxyWithNoCache::~MsgProxyWithNoCache() = default;

void MsgProxyWithNoCache::saveMessage(std::shared_ptr<MessageObj> message) {
  if (!message) {
    return;
  }
  unitNotes_.note(message->conversationId);
  (void)storageManager_->saveMessage(message);
}

bool MsgProxyWithNoCache::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  unitNotes_.note(conversationId);
  (void)storageManager_->deleteMessage(conversationId, clientId);
  return true;
}

void MsgProxyWithNoCache::deleteAllMsgsInConv(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  (void)storageManager_->deleteMessages(conversationId);
}

void MsgProxyWithNoCache::deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) {
  unitNotes_.note(conversationId);
  (void)storageManager_->deleteMessagesWithMinIndex(conversationId, minIndex);
}

// Nothing is held.
void MsgProxyWithNoCache::forgetConversation(const std::string& /*conversationId*/) {}

std::shared_ptr<MessageObj> MsgProxyWithNoCache::getMessageWithClientId(std::string conversationId,
                                                                        std::string clientId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMessageWithClientId(conversationId, clientId);
}

std::shared_ptr<MessageObj> MsgProxyWithNoCache::getVaildMinMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getVaildMinMessage(conversationId);
}

std::shared_ptr<MessageObj> MsgProxyWithNoCache::getVaildMaxMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getVaildMaxMessage(conversationId);
}

std::shared_ptr<MessageObj> MsgProxyWithNoCache::getMessageWithServerId(const std::string& conversationId,
                                                                        int64_t serverId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMessageWithServerId(conversationId, serverId);
}

void MsgProxyWithNoCache::getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                             SafeSerializedI64& maxIndex) {
  unitNotes_.note(conversationId);
  storageManager_->getIndexMsgMapInfo(conversationId, count, minIndex, maxIndex);
}

void MsgProxyWithNoCache::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) {
  unitNotes_.note(conversationId);
  storageManager_->getMaxMessageIndex(conversationId, maxIndex, maxOrder);
}

int64_t MsgProxyWithNoCache::getMaxIndexInConv(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMaxIndexInConv(conversationId);
}

MessageMap MsgProxyWithNoCache::getMsgsByOrder(const std::string& conversationId, int64_t order, int limit) {
  unitNotes_.note(conversationId);
  return storageManager_->getMsgsByOrder(conversationId, order, limit);
}

MessageMap MsgProxyWithNoCache::getMsgsByIndexV1(const std::string& conversationId, int limit, bool excludeUser,
                                                 const std::string& userId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMsgsByIndexV1(conversationId, limit, excludeUser, userId);
}

std::vector<std::shared_ptr<MessageObj>> MsgProxyWithNoCache::getAllRefMsgs(const std::string& conversationId,
                                                                            SafeSerializedI64 refServerId) {
  unitNotes_.note(conversationId);
  return storageManager_->getAllRefMsgs(conversationId, refServerId);
}

MessageMap MsgProxyWithNoCache::getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int limit,
                                               bool older, bool inclusive) {
  return storageManager_->getMessageList(conversationId, anchor, limit, older, inclusive);
}

}  // namespace wevra

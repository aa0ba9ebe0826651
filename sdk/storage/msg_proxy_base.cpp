/*
 * Passes message operations on to the store and keeps no messages itself. An operation that takes
 * part in unit tracking first records its conversation in unitNotes_ and then makes one call on
 * storageManager_, so the note exists whatever the store answers. Reads return the store's answer
 * unchanged, and writes drop the store's result. The caching proxies reuse these methods as the
 * last step of their own writes, after changing memory, and so leave both the note and the store
 * call to them.
 */
#include "sdk/storage/msg_proxy_base.h"

#include <utility>

#include "sdk/db/database.h"
#include "sdk/model/message.h"

namespace wevra {

BaseMsgProxy::BaseMsgProxy(std::shared_ptr<DatabaseManager> storageManager)
    : BaseStoreProxy(std::move(storageManager)) {}

void BaseMsgProxy::saveMessage(std::shared_ptr<MessageObj> message) {
  // Both caching proxies pass a null message down to here without stopping it themselves, so this
  // test must stay ahead of the read of conversationId.
  if (!message) {
    return;
  }
  unitNotes_.note(message->conversationId);
  (void)storageManager_->saveMessage(message);
}

bool BaseMsgProxy::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  unitNotes_.note(conversationId);
  (void)storageManager_->deleteMessage(conversationId, clientId);
  // Says only that the request was passed on; the result is the same whether or not the store had
  // such a message.
  return true;
}

void BaseMsgProxy::deleteAllMsgsInConv(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  (void)storageManager_->deleteMessages(conversationId);
}

void BaseMsgProxy::deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) {
  unitNotes_.note(conversationId);
  (void)storageManager_->deleteMessagesWithMinIndex(conversationId, minIndex);
}

std::shared_ptr<MessageObj> BaseMsgProxy::getMessageWithClientId(std::string conversationId, std::string clientId) {
  unitNotes_.note(conversationId);
  // The object comes straight from the store and is not kept here, so a second call asks the store
  // again.
  return storageManager_->getMessageWithClientId(conversationId, clientId);
}

std::shared_ptr<MessageObj> BaseMsgProxy::getVaildMinMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getVaildMinMessage(conversationId);
}

std::shared_ptr<MessageObj> BaseMsgProxy::getVaildMaxMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getVaildMaxMessage(conversationId);
}

std::shared_ptr<MessageObj> BaseMsgProxy::getMessageWithServerId(const std::string& conversationId, int64_t serverId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMessageWithServerId(conversationId, serverId);
}

void BaseMsgProxy::getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                      SafeSerializedI64& maxIndex) {
  unitNotes_.note(conversationId);
  // The three outputs are handed on by reference, so what they hold afterwards, for a conversation
  // without messages too, is up to the store.
  storageManager_->getIndexMsgMapInfo(conversationId, count, minIndex, maxIndex);
}

void BaseMsgProxy::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) {
  unitNotes_.note(conversationId);
  storageManager_->getMaxMessageIndex(conversationId, maxIndex, maxOrder);
}

int64_t BaseMsgProxy::getMaxIndexInConv(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMaxIndexInConv(conversationId);
}

MessageMap BaseMsgProxy::getMsgsByOrder(const std::string& conversationId, int64_t order, int limit) {
  unitNotes_.note(conversationId);
  return storageManager_->getMsgsByOrder(conversationId, order, limit);
}

MessageMap BaseMsgProxy::getMsgsByIndexV1(const std::string& conversationId, int limit, bool excludeUser,
                                          const std::string& userId) {
  unitNotes_.note(conversationId);
  return storageManager_->getMsgsByIndexV1(conversationId, limit, excludeUser, userId);
}

std::vector<std::shared_ptr<MessageObj>> BaseMsgProxy::getAllRefMsgs(const std::string& conversationId,
                                                                     SafeSerializedI64 refServerId) {
  unitNotes_.note(conversationId);
  return storageManager_->getAllRefMsgs(conversationId, refServerId);
}

MessageMap BaseMsgProxy::getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int limit,
                                        bool older, bool inclusive) {
  return storageManager_->getMessageList(conversationId, anchor, limit, older, inclusive);
}

// Nothing to drop at this level; the proxies that do hold messages override this.
void BaseMsgProxy::forgetConversation(const std::string& /*conversationId*/) {}

}  // namespace wevra

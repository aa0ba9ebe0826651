/*
 * Lookups by id try the subclass's cache first and fall back to the store, keeping what they find;
 * saves, deletes and local info updates change the cache before the store. Finding, keeping and
 * forgetting an entry are virtual, so the same steps run over either cache. The list queries and
 * the minimum index are forwarded to the store without consulting or filling the cache.
 */
#include "sdk/storage/conv_proxy_base.h"

#include <utility>

#include "sdk/db/database.h"
#include "sdk/model/conversation.h"

namespace wevra {

BaseConvProxy::BaseConvProxy(std::shared_ptr<DatabaseManager> storageManager)
    : BaseStoreProxy(std::move(storageManager)) {}

std::shared_ptr<Conversation> BaseConvProxy::getConversation(const std::string& conversationId) {
  if (conversationId.empty()) {
    return nullptr;
  }
  unitNotes_.note(conversationId);
  if (auto cached = findCached_(conversationId)) {
    return cached;
  }
  // A null result is not cached, so asking again for an id that is not stored queries the store
  // each time.
  auto loaded = storageManager_->loadConversationWithConvId(conversationId);
  if (loaded) {
    keepCached_(conversationId, loaded);
  }
  return loaded;
}

void BaseConvProxy::saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) {
  if (!conversation || conversation->id.empty()) {
    return;
  }
  unitNotes_.note(conversation->id);
  // Without writeToDb the change lives only in the cache: once the entry is dropped, the next
  // getConversation reads whatever the store holds.
  keepCached_(conversation->id, conversation);
  if (writeToDb) {
    storageManager_->saveConversation(conversation);
  }
}

void BaseConvProxy::deleteConversation(const std::string& conversationId) {
  if (conversationId.empty()) {
    return;
  }
  unitNotes_.note(conversationId);
  forgetConversation(conversationId);
  storageManager_->deleteConversation(conversationId);
}

void BaseConvProxy::updateLocalExt(const std::string& conversationId,
                                   const std::unordered_map<std::string, std::string>& localExt) {
  if (conversationId.empty()) {
    return;
  }
  unitNotes_.note(conversationId);
  if (auto cached = findCached_(conversationId)) {
    // Replaces the whole map in the shared object, so keys absent from localExt disappear and
    // everyone already holding this conversation sees the change. On a miss nothing is loaded; a
    // later lookup reads the store.
    cached->localInfo = localExt;
  }
  storageManager_->updateLocalExt(conversationId, localExt);
}

void BaseConvProxy::loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count,
                                                       std::vector<std::shared_ptr<Conversation>>& conversations) {
  if (sortOrder <= 0 || count <= 0) {
    return;
  }
  storageManager_->loadMoreConversationsWithSortOrder(sortOrder, count, conversations);
}

std::vector<std::shared_ptr<Conversation>> BaseConvProxy::loadConvsWithSortOrderRange(int64_t upper, int64_t lower) {
  // Equal bounds pass: upper 5 and lower 5 asks for sort order 5 alone, while 4 and 5 returns
  // empty.
  if (upper < lower || upper < 0 || lower < 0) {
    return {};
  }
  return storageManager_->loadConvsWithSortOrderRange(upper, lower);
}

void BaseConvProxy::updateConvMinIndex(const std::string& conversationId, int64_t minIndex) {
  storageManager_->updateConvMinIndex(conversationId, minIndex);
}

int64_t BaseConvProxy::getConvMinIndex(const std::string& conversationId) {
  return storageManager_->getConvMinIndex(conversationId);
}

void BaseConvProxy::loadLastFoldConversation(std::shared_ptr<Conversation>& conversation) {
  storageManager_->loadLastFoldConversation(conversation);
}

void BaseConvProxy::queryFoldConversations(std::vector<std::shared_ptr<Conversation>>& conversations) {
  storageManager_->queryFoldConversations(conversations);
}

std::shared_ptr<Conversation> BaseConvProxy::loadLastStrangerConversation() {
  return storageManager_->loadLastStrangerConversation();
}

std::vector<std::shared_ptr<Conversation>> BaseConvProxy::queryStrangerConversations() {
  return storageManager_->queryStrangerConversations();
}

}  // namespace wevra

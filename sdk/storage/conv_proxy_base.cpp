#include "sdk/storage/conv_proxy_base.h"

#include <utility>

#include "sdk/db/database.h"
#include "sdk/model/conversation.h"

namespace wevra {

BaseConvProxy::BaseConvProxy(std::shared_ptr<DatabaseManager> storageManager)
    : storageManager_(std::move(storageManager)) {}

BaseConvProxy::~BaseConvProxy() = default;

void BaseConvProxy::loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count,
                                                       std::vector<std::shared_ptr<Conversation>>& conversations) {
  if (sortOrder <= 0 || count <= 0) {
    return;
  }
  storageManager_->loadMoreConversationsWithSortOrder(sortOrder, count, conversations);
}

std::vector<std::shared_ptr<Conversation>> BaseConvProxy::loadConvsWithSortOrderRange(int64_t upper, int64_t lower) {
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

#include "sdk/storage/conv_proxy_normal.h"

#include <utility>

#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/model/conversation.h"

namespace wevra {

namespace {
LoggerManager& logger() { return LoggerManager::get_instance(); }
}  // namespace

ConvProxyWithNormalCache::ConvProxyWithNormalCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseConvProxy(std::move(storageManager)) {}

ConvProxyWithNormalCache::~ConvProxyWithNormalCache() { logger().info("析构ConvProxyWithNormalCache"); }

std::shared_ptr<Conversation> ConvProxyWithNormalCache::getConversation(const std::string& conversationId) {
  if (conversationId.empty()) {
    return nullptr;
  }
  unitNotes_.note(conversationId);
  if (auto it = conversations_.find(conversationId); it != conversations_.end() && it->second) {
    return it->second;
  }
  auto loaded = storageManager_->loadConversationWithConvId(conversationId);
  if (loaded) {
    conversations_[conversationId] = loaded;
  }
  return loaded;
}

void ConvProxyWithNormalCache::saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) {
  if (!conversation || conversation->id.empty()) {
    return;
  }
  unitNotes_.note(conversation->id);
  conversations_[conversation->id] = conversation;
  if (writeToDb) {
    storageManager_->saveConversation(conversation);
  }
}

void ConvProxyWithNormalCache::deleteConversation(const std::string& conversationId) {
  if (conversationId.empty()) {
    return;
  }
  unitNotes_.note(conversationId);
  conversations_.erase(conversationId);
  storageManager_->deleteConversation(conversationId);
}

void ConvProxyWithNormalCache::forgetConversation(const std::string& conversationId) {
  conversations_.erase(conversationId);
}

void ConvProxyWithNormalCache::updateLocalExt(const std::string& conversationId,
                                              const std::unordered_map<std::string, std::string>& localExt) {
  if (conversationId.empty()) {
    return;
  }
  unitNotes_.note(conversationId);
  if (auto it = conversations_.find(conversationId); it != conversations_.end() && it->second) {
    it->second->localInfo = localExt;
  }
  storageManager_->updateLocalExt(conversationId, localExt);
}

}  // namespace wevra

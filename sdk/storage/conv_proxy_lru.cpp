#include "sdk/storage/conv_proxy_lru.h"

#include <utility>

#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/model/conversation.h"

namespace wevra {

namespace {
LoggerManager& logger() { return LoggerManager::get_instance(); }
}  // namespace

ConvProxyWithLRUCache::ConvProxyWithLRUCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseConvProxy(std::move(storageManager)) {
  logger().info("构造ConvProxyWithLRUCache");
}

ConvProxyWithLRUCache::~ConvProxyWithLRUCache() { logger().info("析构ConvProxyWithLRUCache"); }

std::shared_ptr<Conversation> ConvProxyWithLRUCache::getConversation(const std::string& conversationId) {
  if (conversationId.empty()) {
    return nullptr;
  }
  unitNotes_.note(conversationId);
  if (auto cached = cache_.get(conversationId)) {
    return *cached;
  }
  auto loaded = storageManager_->loadConversationWithConvId(conversationId);
  if (loaded) {
    cache_.put(loaded->id, loaded);
  }
  return loaded;
}

void ConvProxyWithLRUCache::saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) {
  if (!conversation || conversation->id.empty()) {
    return;
  }
  unitNotes_.note(conversation->id);
  cache_.put(conversation->id, conversation);
  if (writeToDb) {
    storageManager_->saveConversation(conversation);
  }
}

void ConvProxyWithLRUCache::deleteConversation(const std::string& conversationId) {
  if (conversationId.empty()) {
    return;
  }
  unitNotes_.note(conversationId);
  cache_.remove(conversationId);
  storageManager_->deleteConversation(conversationId);
}

void ConvProxyWithLRUCache::forgetConversation(const std::string& conversationId) { cache_.remove(conversationId); }

void ConvProxyWithLRUCache::updateLocalExt(const std::string& conversationId,
                                           const std::unordered_map<std::string, std::string>& localExt) {
  if (conversationId.empty()) {
    return;
  }
  unitNotes_.note(conversationId);
  if (auto cached = cache_.get(conversationId); cached && *cached) {
    (*cached)->localInfo = localExt;
  }
  storageManager_->updateLocalExt(conversationId, localExt);
}

}  // namespace wevra

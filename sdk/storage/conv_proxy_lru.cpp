/*
 * Supplies the find, keep and forget steps of the base proxy by delegating to an LRU cache, so
 * both lookups and saves refresh an entry's recency.
 */
#include "sdk/storage/conv_proxy_lru.h"

#include <utility>

#include "sdk/core/logger_manager.h"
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

std::shared_ptr<Conversation> ConvProxyWithLRUCache::findCached_(const std::string& conversationId) {
  // A miss yields an empty optional, which becomes the null that makes getConversation go to the
  // store.
  return cache_.get(conversationId).value_or(nullptr);
}

void ConvProxyWithLRUCache::keepCached_(const std::string& conversationId, std::shared_ptr<Conversation> conversation) {
  // Replacing a present id evicts nothing; only a new id can push out the oldest entry.
  cache_.put(conversationId, std::move(conversation));
}

void ConvProxyWithLRUCache::forgetConversation(const std::string& conversationId) { cache_.remove(conversationId); }

}  // namespace wevra

/*
 * Implements the base proxy's cache steps over an ordered map, where a lookup changes nothing and
 * entries leave only through forgetConversation, which deleteConversation also calls.
 */
#include "sdk/storage/conv_proxy_normal.h"

#include <utility>

#include "sdk/core/logger_manager.h"
#include "sdk/model/conversation.h"

namespace wevra {

namespace {
LoggerManager& logger() { return LoggerManager::get_instance(); }
}  // namespace

ConvProxyWithNormalCache::ConvProxyWithNormalCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseConvProxy(std::move(storageManager)) {}

ConvProxyWithNormalCache::~ConvProxyWithNormalCache() { logger().info("析构ConvProxyWithNormalCache"); }

std::shared_ptr<Conversation> ConvProxyWithNormalCache::findCached_(const std::string& conversationId) {
  // Uses find because operator[] would insert a null entry for each id that is missed.
  auto it = conversations_.find(conversationId);
  return it == conversations_.end() ? nullptr : it->second;
}

void ConvProxyWithNormalCache::keepCached_(const std::string& conversationId,
                                           std::shared_ptr<Conversation> conversation) {
  // Inserts a new id or replaces the pointer of a known one; holders of the previous object keep
  // it alive.
  conversations_[conversationId] = std::move(conversation);
}

void ConvProxyWithNormalCache::forgetConversation(const std::string& conversationId) {
  // Erasing an id that is not cached does nothing.
  conversations_.erase(conversationId);
}

}  // namespace wevra

/*
 * Declares the bounded variant of the conversation cache, where a lookup also relinks the recency
 * list and therefore needs the same exclusion as a write.
 */
#pragma once

#include <memory>
#include <string>

#include "sdk/storage/conv_proxy_base.h"
#include "sdk/storage/lru_cache.h"

namespace wevra {

// Holds at most kConvCacheCapacity conversations, dropping the least recently used.
class ConvProxyWithLRUCache final : public BaseConvProxy {
 public:
  static constexpr int kConvCacheCapacity = 2000;

  explicit ConvProxyWithLRUCache(std::shared_ptr<DatabaseManager> storageManager);
  ~ConvProxyWithLRUCache() override;

  void forgetConversation(const std::string& conversationId) override;

 private:
  std::shared_ptr<Conversation> findCached_(const std::string& conversationId) override;
  void keepCached_(const std::string& conversationId, std::shared_ptr<Conversation> conversation) override;

  // With 2000 entries held, a new id evicts the last one in the list. Eviction releases only the
  // cache's reference and writes nothing to the store.
  LRUCache<std::string, std::shared_ptr<Conversation>> cache_{kConvCacheCapacity};
};

}  // namespace wevra

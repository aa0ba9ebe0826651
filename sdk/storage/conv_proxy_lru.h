#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "sdk/storage/conv_proxy_base.h"
#include "sdk/storage/lru_cache.h"

namespace wevra {

// Holds at most kConvCacheCapacity conversations, dropping the least recently used.
class ConvProxyWithLRUCache final : public BaseConvProxy {
 public:
  static constexpr int kConvCacheCapacity = 2000;

  explicit ConvProxyWithLRUCache(std::shared_ptr<DatabaseManager> storageManager);
  ~ConvProxyWithLRUCache() override;

  std::shared_ptr<Conversation> getConversation(const std::string& conversationId) override;
  void saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) override;
  void deleteConversation(const std::string& conversationId) override;
  void forgetConversation(const std::string& conversationId) override;
  void updateLocalExt(const std::string& conversationId,
                      const std::unordered_map<std::string, std::string>& localExt) override;

 private:
  LRUCache<std::string, std::shared_ptr<Conversation>> cache_{kConvCacheCapacity};
};

}  // namespace wevra

#pragma once

#include <memory>
#include <string>

#include "sdk/storage/lru_cache.h"
#include "sdk/storage/msg_proxy_base.h"

namespace wevra {

// Serves client-id lookups from a bounded cache of recent messages; every other read goes to the store.
class MsgProxyWithLRUCache final : public BaseMsgProxy {
 public:
  static constexpr int kMsgCacheCapacity = 1000;

  explicit MsgProxyWithLRUCache(std::shared_ptr<DatabaseManager> storageManager);

  // The cache sees only saves, client-id lookups and deletes.
  void saveMessage(std::shared_ptr<MessageObj> message) override;
  bool deleteMessage(const std::string& conversationId, const std::string& clientId) override;
  void deleteAllMsgsInConv(const std::string& conversationId) override;
  void deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) override;
  std::shared_ptr<MessageObj> getMessageWithClientId(std::string conversationId, std::string clientId) override;
  void forgetConversation(const std::string& conversationId) override;

 private:
  // Keyed by client id alone; a hit is checked against the asked conversation.
  LRUCache<std::string, std::shared_ptr<MessageObj>> cache_{kMsgCacheCapacity};
};

}  // namespace wevra

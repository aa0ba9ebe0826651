#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sdk/storage/lru_cache.h"
#include "sdk/storage/msg_proxy_base.h"

namespace wevra {

// Serves client-id lookups from a bounded cache of recent messages; every other read goes to the store.
class MsgProxyWithLRUCache final : public BaseMsgProxy {
 public:
  static constexpr int kMsgCacheCapacity = 1000;

  explicit MsgProxyWithLRUCache(std::shared_ptr<DatabaseManager> storageManager);
  ~MsgProxyWithLRUCache() override;

  void saveMessage(std::shared_ptr<MessageObj> message) override;
  bool deleteMessage(const std::string& conversationId, const std::string& clientId) override;
  void deleteAllMsgsInConv(const std::string& conversationId) override;
  void deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) override;
  void forgetConversation(const std::string& conversationId) override;
  std::shared_ptr<MessageObj> getMessageWithClientId(std::string conversationId, std::string clientId) override;
  std::shared_ptr<MessageObj> getVaildMinMessage(const std::string& conversationId) override;
  std::shared_ptr<MessageObj> getVaildMaxMessage(const std::string& conversationId) override;
  std::shared_ptr<MessageObj> getMessageWithServerId(const std::string& conversationId, int64_t serverId) override;
  void getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                          SafeSerializedI64& maxIndex) override;
  void getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) override;
  int64_t getMaxIndexInConv(const std::string& conversationId) override;
  MessageMap getMsgsByOrder(const std::string& conversationId, int64_t order, int limit) override;
  MessageMap getMsgsByIndexV1(const std::string& conversationId, int limit, bool excludeUser,
                              const std::string& userId) override;
  std::vector<std::shared_ptr<MessageObj>> getAllRefMsgs(const std::string& conversationId,
                                                         SafeSerializedI64 refServerId) override;
  MessageMap getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int limit, bool older,
                            bool inclusive) override;

 private:
  // Keyed by client id alone; a hit is checked against the asked conversation.
  LRUCache<std::string, std::shared_ptr<MessageObj>> cache_{kMsgCacheCapacity};
};

}  // namespace wevra

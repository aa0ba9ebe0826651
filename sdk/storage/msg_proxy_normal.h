#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "sdk/storage/msg_proxy_base.h"

namespace wevra {

// The first touch of a conversation loads all of its stored messages; later reads of it are answered from
// memory. Nothing is evicted while the proxy lives. The newest-page read for the unread count always goes
// to the store.
class MsgProxyWithNormalCache final : public BaseMsgProxy {
 public:
  explicit MsgProxyWithNormalCache(std::shared_ptr<DatabaseManager> storageManager);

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
  std::vector<std::shared_ptr<MessageObj>> getAllRefMsgs(const std::string& conversationId,
                                                         SafeSerializedI64 refServerId) override;
  MessageMap getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int limit, bool older,
                            bool inclusive) override;

 private:
  // Loads the conversation unless it is loaded, and says whether it is now. It counts as loaded only after
  // a successful read, so a failed read is tried again at the next touch instead of leaving the
  // conversation empty for good; meanwhile its reads go to the store.
  bool initCachedMessages(const std::string& conversationId);
  bool isLoaded_(const std::string& conversationId) const;

  std::map<std::string, std::map<std::string, std::shared_ptr<MessageObj>>> messagesByClientId_;
  std::map<std::string, MessageMap> messagesByOrder_;
  std::map<std::string, MessageMap> messagesByIndex_;
  std::unordered_set<std::string> loadedConversations_;
};

}  // namespace wevra

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdk/storage/msg_proxy_base.h"

namespace wevra {

// The first touch of a conversation loads all of its stored messages; later reads of it are answered from
// memory. Nothing is evicted while the proxy lives. The newest-page read for the unread count always goes
// to the store. Server-id and quote lookups go through an index of the loaded messages, so a recall costs
// the same in a conversation of any length.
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
  // Where one loaded conversation's messages are found by server id and by the server id they quote.
  // Each message is filed under the ids it had when it was last stored in memory (`keys`), so a save of
  // an object changed in place still finds and drops its old entries. Only positive ids are filed: no
  // lookup asks for another.
  using IdMap = std::unordered_map<int64_t, std::set<std::string>>;
  struct IdIndex {
    struct Keys {
      int64_t serverId = 0;
      int64_t refServerId = 0;
    };
    std::unordered_map<std::string, Keys> keys;
    IdMap byServerId;
    IdMap byRefServerId;

    void file(const std::string& clientId, const MessageObj& message);
    void drop(const std::string& clientId);
  };
  using IdOf = int64_t (*)(const MessageObj&);
  // The loaded messages filed under id in one map of the conversation's index, in client-id order (the
  // order of a walk of the client-id map), each checked against the id it carries now.
  std::vector<std::shared_ptr<MessageObj>> filedMessages_(const std::string& conversationId, IdMap IdIndex::*map,
                                                          int64_t id, IdOf idOf) const;

  std::map<std::string, std::map<std::string, std::shared_ptr<MessageObj>>> messagesByClientId_;
  std::map<std::string, MessageMap> messagesByOrder_;
  std::map<std::string, MessageMap> messagesByIndex_;
  // Kept in step with messagesByClientId_: every change of that map changes this one.
  std::map<std::string, IdIndex> idIndexes_;
  std::unordered_set<std::string> loadedConversations_;
};

}  // namespace wevra

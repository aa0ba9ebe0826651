#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/model/safe_serialized_i64.h"
#include "sdk/storage/unit_notes.h"

namespace wevra {

class DatabaseManager;
class MessageObj;

// Result of the paged reads: ascending by order or by index in conversation, as each operation says.
using MessageMap = std::map<SafeSerializedI64, std::shared_ptr<MessageObj>>;

// The message cache in front of the message store. Every write goes to the cache (if any) and then to the
// store in the same call. A proxy hands out the very objects it holds (callers copy when they need a
// private one) and takes no lock: the resource manager calls it under its own mutex.
class BaseMsgProxy {
 public:
  explicit BaseMsgProxy(std::shared_ptr<DatabaseManager> storageManager);
  virtual ~BaseMsgProxy();
  BaseMsgProxy(const BaseMsgProxy&) = delete;
  BaseMsgProxy& operator=(const BaseMsgProxy&) = delete;

  // A null message is ignored.
  virtual void saveMessage(std::shared_ptr<MessageObj> message) = 0;
  // True unless the proxy refuses an empty id.
  virtual bool deleteMessage(const std::string& conversationId, const std::string& clientId) = 0;
  virtual void deleteAllMsgsInConv(const std::string& conversationId) = 0;
  // Deletes the messages whose index in conversation is at most minIndex.
  virtual void deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) = 0;
  virtual std::shared_ptr<MessageObj> getMessageWithClientId(std::string conversationId, std::string clientId) = 0;
  // Valid messages have an index that is a multiple of 10000.
  virtual std::shared_ptr<MessageObj> getVaildMinMessage(const std::string& conversationId) = 0;
  virtual std::shared_ptr<MessageObj> getVaildMaxMessage(const std::string& conversationId) = 0;
  virtual std::shared_ptr<MessageObj> getMessageWithServerId(const std::string& conversationId, int64_t serverId) = 0;
  virtual void getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                  SafeSerializedI64& maxIndex) = 0;
  virtual void getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) = 0;
  virtual int64_t getMaxIndexInConv(const std::string& conversationId) = 0;
  // Keyed by order: the (at most) limit messages with the highest orders below `order`.
  virtual MessageMap getMsgsByOrder(const std::string& conversationId, int64_t order, int limit) = 0;
  // Keyed by order: the limit messages with the highest indexes, without userId's with excludeUser.
  virtual MessageMap getMsgsByIndexV1(const std::string& conversationId, int limit, bool excludeUser,
                                      const std::string& userId) = 0;
  // Messages quoting the message with server id refServerId.
  virtual std::vector<std::shared_ptr<MessageObj>> getAllRefMsgs(const std::string& conversationId,
                                                                 SafeSerializedI64 refServerId) = 0;
  // Keyed by index: the limit messages nearest to the anchor on the asked side.
  virtual MessageMap getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int limit, bool older,
                                    bool inclusive) = 0;

  // Drops what memory holds of the conversation's messages, leaving the store as it is: the next read
  // loads them again.
  virtual void forgetConversation(const std::string& conversationId) = 0;
  // Every operation notes its conversation while a unit is open.
  UnitNotes& unitNotes() { return unitNotes_; }

  std::shared_ptr<DatabaseManager> getStorageManager() const { return storageManager_; }

 protected:
  std::shared_ptr<DatabaseManager> storageManager_;
  UnitNotes unitNotes_;
};

}  // namespace wevra

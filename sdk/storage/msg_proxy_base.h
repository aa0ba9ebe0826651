#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/model/safe_serialized_i64.h"
#include "sdk/storage/store_proxy_base.h"

namespace wevra {

class MessageObj;

// Result of the paged reads: ascending by order or by index in conversation, as each operation says.
using MessageMap = std::map<SafeSerializedI64, std::shared_ptr<MessageObj>>;

// The message cache in front of the message store. Every write goes to the cache (if any) and then to the
// store in the same call. A proxy hands out the very objects it holds (callers copy when they need a
// private one).
//
// Each operation here is the store's own answer, its conversation noted while a unit is open; a cache
// overrides what it answers from memory or must keep in step, and leaves the store part to these.
class BaseMsgProxy : public BaseStoreProxy {
 public:
  // A null message is ignored.
  virtual void saveMessage(std::shared_ptr<MessageObj> message);
  // True unless the proxy refuses an empty id.
  virtual bool deleteMessage(const std::string& conversationId, const std::string& clientId);
  virtual void deleteAllMsgsInConv(const std::string& conversationId);
  // Deletes the messages whose index in conversation is at most minIndex.
  virtual void deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex);
  virtual std::shared_ptr<MessageObj> getMessageWithClientId(std::string conversationId, std::string clientId);
  // Valid messages have an index that is a multiple of 10000.
  virtual std::shared_ptr<MessageObj> getVaildMinMessage(const std::string& conversationId);
  virtual std::shared_ptr<MessageObj> getVaildMaxMessage(const std::string& conversationId);
  virtual std::shared_ptr<MessageObj> getMessageWithServerId(const std::string& conversationId, int64_t serverId);
  virtual void getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                  SafeSerializedI64& maxIndex);
  virtual void getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder);
  virtual int64_t getMaxIndexInConv(const std::string& conversationId);
  // Keyed by order: the (at most) limit messages with the highest orders below `order`.
  virtual MessageMap getMsgsByOrder(const std::string& conversationId, int64_t order, int limit);
  // Keyed by order: the limit messages with the highest indexes, without userId's with excludeUser.
  virtual MessageMap getMsgsByIndexV1(const std::string& conversationId, int limit, bool excludeUser,
                                      const std::string& userId);
  // Messages quoting the message with server id refServerId.
  virtual std::vector<std::shared_ptr<MessageObj>> getAllRefMsgs(const std::string& conversationId,
                                                                 SafeSerializedI64 refServerId);
  // Keyed by index: the limit messages nearest to the anchor on the asked side. Noted by no proxy: its one
  // caller copies the page and changes nothing in it.
  virtual MessageMap getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int limit, bool older,
                                    bool inclusive);

  // The store holds everything; memory nothing.
  void forgetConversation(const std::string& conversationId) override;

 protected:
  explicit BaseMsgProxy(std::shared_ptr<DatabaseManager> storageManager);
};

}  // namespace wevra

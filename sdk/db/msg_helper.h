#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/db/search_meta.h"
#include "sdk/db/sql_store.h"
#include "sdk/model/serialize.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wevra {

class MessageObj;

// The column list of every message load; `mapperDBColumnToMessage` reads it by position.
inline constexpr char sql_for_select_msg[] =
    "msg_uuid, msg_server_id, conversation_id, conversation_short_id, conversation_type, type, "
    "index_in_conversation, order_index, status, net_status, version_v2, create_time, sender, sec_sender, content, "
    "ext, ref_info, property, at_users,index_in_conversation_v2, local_info";

using MessagePtr = std::shared_ptr<MessageObj>;

// The message store of one signed-in user: messages with their searchable text, mentions and
// properties. DatabaseManager opens the connection, hands it to `init` and closes it once it has
// finalized what is kept prepared on it. One lock per connection (ConnectionLock) keeps a save's
// transaction apart from the statements of other threads.
class MsgDbHelper : public SqlStore {
 public:
  static constexpr int kVersion = 2;

  explicit MsgDbHelper(CoreCtx* ctx);

  // Creates the tables, index triggers and indexes, migrates and stores version 2. 0, or the code of the
  // first creation that failed. A migration that failed leaves the stored version alone.
  unsigned init(sqlite3* db);
  unsigned createTables();
  // True when every step succeeded (each is skipped when already done).
  bool onUpgrade(int oldVersion, int newVersion);
  void onDowngrade(int oldVersion, int newVersion);

  // Writes the message row, its searchable text, mentions and properties in one transaction; false (and
  // nothing written) when a statement failed. The message must not be null.
  bool saveMessage(const MessagePtr& message);

  bool deleteMessage(const std::string& conversationId, const std::string& clientId);
  bool deleteMessages(const std::string& conversationId);
  // Marks deleted every message of the conversation whose index is at most minIndex.
  bool deleteMessagesWithMinIndex(const std::string& conversationId, int64_t minIndex);

  // Adds the conversation's live messages by client id; false when the read failed.
  bool loadMessagesByConversation(const std::string& conversationId, std::map<std::string, MessagePtr>& messages);
  MessagePtr getMessageWithClientId(const std::string& conversationId, const std::string& clientId);
  std::map<std::string, MessagePtr> batchGetMsgsWithClientIds(const std::set<std::string>& clientIds);
  // Keyed by order: the `limit` live messages with the largest order below `order`.
  std::map<SafeSerializedI64, MessagePtr> getMsgsByOrder(const std::string& conversationId, int64_t order, int limit);
  // Keyed by order: the `limit` newest live messages by index, without those `userId` sent when asked to.
  std::map<SafeSerializedI64, MessagePtr> getMsgsByIndexV1(const std::string& conversationId, int limit,
                                                           bool excludeUser, const std::string& userId);
  // Keyed by index v2, deleted messages included.
  std::map<SafeSerializedI64, MessagePtr> getMsgsWithIndexV2Interval(const std::string& conversationId, int64_t low,
                                                                     int64_t high);
  MessagePtr getLastSendMessage(const std::string& conversationId, const std::string& userId);
  MessagePtr getVaildMinMessage(const std::string& conversationId);
  MessagePtr getVaildMaxMessage(const std::string& conversationId);
  MessagePtr getMessageWithServerId(const std::string& conversationId, int64_t serverId);
  std::vector<MessagePtr> getAllRefMsgs(const std::string& conversationId, SafeSerializedI64 refServerId);
  // Keyed by index: at most `limit` messages next to `anchor`, older or newer, the anchor itself when inclusive.
  std::map<SafeSerializedI64, MessagePtr> getMessageList(const std::string& conversationId, SafeSerializedI64 anchor,
                                                         int limit, bool older, bool inclusive);
  std::list<MessagePtr> getIndexV2InvalidMessageList(const std::string& conversationId);

  int64_t getLocalMsgCounts(const std::string& conversationId);
  int64_t getMaxIndexInConv(const std::string& conversationId);
  void getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder);
  void getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                          SafeSerializedI64& maxIndex);

  // Copies the quoted message's server id from each live message's reference into ref_msg_server_id.
  bool upgradeRefInfoInConv(const std::string& conversationId);

  // Text messages of every conversation matching the keyword: one hit per conversation, newest first. An
  // error when the statement could not run to its end (a hit's highlight alone may fail: it stays empty).
  [[nodiscard]] Tavrin::Result<SearchMsgHits> searchMsg(const std::string& keyword);
  // Text messages of one conversation below index `cursor`, newest first, at most `limit`; an error as for
  // searchMsg.
  [[nodiscard]] Tavrin::Result<SearchMsgHits> searchMsgInConv(const std::string& keyword,
                                                              const std::string& conversationId, int64_t cursor,
                                                              int32_t limit);

 private:
  // The message of the read's last row, or null.
  MessagePtr readMessage_(const std::string& sql, const char* tag);
  // The store's lowest or highest message whose index is a multiple of 10,000.
  MessagePtr validBoundaryMessage_(const std::string& conversationId, bool highest, const char* tag);
};

// A fresh message from one row of "SELECT sql_for_select_msg ..."; never null.
MessagePtr mapperDBColumnToMessage(sqlite3_stmt* stmt);

}  // namespace wevra

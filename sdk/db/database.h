#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "sdk/core/base_class.h"
#include "sdk/db/conv_helper.h"
#include "sdk/db/msg_helper.h"
#include "sdk/db/msg_interval.h"
#include "sdk/db/param_helper.h"
#include "sdk/db/search_meta.h"
#include "sdk/model/safe_serialized_i64.h"

struct sqlite3;

namespace wevra {

class Conversation;
class MessageObj;

inline constexpr const char* NOLVA_IM_MESSAGE_DB_NAME = "nolva_im_message_db";
inline constexpr const char* NOLVA_IM_CONV_DB_NAME = "nolva_im_conv_db";
inline constexpr const char* NOLVA_IM_INFO_DB_NAME = "nolva_im_info_db";

// The per-user SQL stores of one instance. `init` opens them once, in parallel, under
// <localPath>/<userId>/; afterwards the rest of the library reaches the conversation and message stores
// through the forwarders below, from any thread (the engine serialises calls on a connection). The
// forwarders check nothing: after a failed start-up a call reaches its store with a null connection
// and gets that store's failure result.
class DatabaseManager : public IWithContext {
 public:
  explicit DatabaseManager(CoreCtx* ctx);
  ~DatabaseManager() override;
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // Opens the message database, the conversation database and the key-value store (copying the
  // legacy information store into it once per user) on three threads and waits for them; then starts
  // the reference-info upgrade. False when the message database or the key-value store did not open,
  // or the user id cannot name a directory. Runs once per instance.
  [[nodiscard]] bool init(const Tavrin::Path& localPath, const std::string& userId);
  // The start-up indicator: status 0 after a successful init, 1 otherwise. Nothing once released.
  void reportDBInitStatus();

  // Conversation store.
  void saveConversation(const std::shared_ptr<Conversation>& conversation);
  void deleteConversation(const std::string& conversationId);
  void updateConvMinIndex(const std::string& conversationId, int64_t minIndex);
  int64_t getConvMinIndex(const std::string& conversationId);
  [[nodiscard]] Tavrin::Result<SearchConvHits> searchConv(const std::string& keyword);
  [[nodiscard]] Tavrin::Result<SearchConvHits> searchConvByContact(
      std::vector<std::shared_ptr<SearchContactMeta>> contacts);
  std::string getCoreInfo(const std::string& conversationId);
  std::map<std::string, std::string> batchGetCoreInfo(std::vector<std::string> conversationIds);
  void updateMsgContinuity(const std::string& conversationId, const Interval& interval);
  Interval getMsgContinuityInterval(const std::string& conversationId);
  // Empty for an empty id, without a query.
  std::shared_ptr<Conversation> loadConversationWithConvId(const std::string& conversationId);
  // Leaves the vector as it was when sortOrder or limit is 0.
  void loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t limit,
                                          std::vector<std::shared_ptr<Conversation>>& conversations);
  void loadLastFoldConversation(std::shared_ptr<Conversation>& conversation);
  void queryFoldConversations(std::vector<std::shared_ptr<Conversation>>& conversations);
  std::shared_ptr<Conversation> loadLastStrangerConversation();
  std::vector<std::shared_ptr<Conversation>> queryStrangerConversations();
  void loadConvListWithUnreadCount(std::vector<std::shared_ptr<Conversation>>& conversations);
  std::vector<std::shared_ptr<Conversation>> loadConvsWithSortOrderRange(int64_t beginSortOrder, int64_t endSortOrder);
  int32_t getCountOfAllConvs();
  std::vector<std::string> loadAllConvIdOrderBySortOrder();
  void updateLocalExt(const std::string& conversationId, const std::unordered_map<std::string, std::string>& localExt);
  std::set<std::string> getAllConvIds();
  int64_t trimStrangerConversations(std::vector<std::string>& trimmed);

  // Runs `body` with every write this thread makes to the message and conversation stores meanwhile
  // grouped into one transaction per store (a pulled page then pays for two commits, not two per
  // message). The unit is all or nothing: when `body` returns false or any write inside either store
  // failed, both stores are rolled back. True when both stores committed. Only a COMMIT can still fail
  // once both are written; the message store commits first, and `messagesKept` (when given) tells
  // whether it committed a write of the unit, also when the conversation store's COMMIT then failed (a
  // unit that wrote nothing there keeps nothing there). Holds both connections' locks
  // for the call, so the caller must already hold any lock that other writers take before them (the
  // storage facade's resource lock).
  [[nodiscard]] bool runInOneTransaction(const std::string& tag, const std::function<bool()>& body,
                                         bool* messagesKept = nullptr);

  // Message store.
  bool deleteMessagesWithMinIndex(const std::string& conversationId, int64_t minIndex);
  bool saveMessage(const std::shared_ptr<MessageObj>& message);
  bool deleteMessages(const std::string& conversationId);
  bool deleteMessage(const std::string& conversationId, const std::string& clientId);
  // Replaces the map's contents with the conversation's messages; the result holds their number, or an error
  // (with the map empty) when the read failed.
  Tavrin::Result<int64_t> loadMessageByConversation(const std::string& conversationId,
                                                    std::map<std::string, std::shared_ptr<MessageObj>>& messages);
  [[nodiscard]] Tavrin::Result<SearchMsgHits> searchMsg(const std::string& keyword);
  [[nodiscard]] Tavrin::Result<SearchMsgHits> searchMsgInConv(const std::string& keyword,
                                                              const std::string& conversationId, int64_t cursor,
                                                              int32_t limit);
  std::shared_ptr<MessageObj> getMessageWithClientId(const std::string& conversationId, const std::string& clientId);
  std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> getMsgsWithIndexV2Interval(const std::string& conversationId,
                                                                                      int64_t low, int64_t high);
  int64_t getLocalMsgCounts(const std::string& conversationId);
  std::shared_ptr<MessageObj> getLastSendMessage(const std::string& conversationId, const std::string& userId);
  std::map<std::string, std::shared_ptr<MessageObj>> batchGetMsgsWithClientIds(const std::set<std::string>& clientIds);
  std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> getMsgsByOrder(const std::string& conversationId,
                                                                          int64_t order, int limit);
  std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> getMsgsByIndexV1(const std::string& conversationId,
                                                                            int limit, bool excludeUser,
                                                                            const std::string& userId);
  std::shared_ptr<MessageObj> getVaildMinMessage(const std::string& conversationId);
  std::shared_ptr<MessageObj> getVaildMaxMessage(const std::string& conversationId);
  std::shared_ptr<MessageObj> getMessageWithServerId(const std::string& conversationId, int64_t serverId);
  int64_t getMaxIndexInConv(const std::string& conversationId);
  void getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder);
  void getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                          SafeSerializedI64& maxIndex);
  bool upgradeRefInfoInConv(const std::string& conversationId);
  std::vector<std::shared_ptr<MessageObj>> getAllRefMsgs(const std::string& conversationId,
                                                         SafeSerializedI64 refServerId);
  std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> getMessageList(const std::string& conversationId,
                                                                          SafeSerializedI64 anchor, int limit,
                                                                          bool older, bool inclusive);
  std::list<std::shared_ptr<MessageObj>> getIndexV2InvalidMessageList(const std::string& conversationId);

 private:
  // Up to three attempts; a failed attempt's connection is closed, so *db is null on failure.
  bool openDb_(sqlite3** db, const Tavrin::Path& dir, const std::string& fileName, const std::string& passphrase);
  void initMsgDb_(const Tavrin::Path& dir, const std::string& passphrase);
  void initConvDb_(const Tavrin::Path& dir, const std::string& passphrase);
  void initKvStore_(const Tavrin::Path& dir, const std::string& passphrase);
  // The one-time copy of the legacy information store; true when it is done for good.
  bool copyLegacyInfo_(const Tavrin::Path& dir, const std::string& passphrase);
  void timeMeasure_(const char* label);
  void markInitFailed_() { initFlag_.exchange(false); }

  sqlite3* msgDb_ = nullptr;
  sqlite3* convDb_ = nullptr;
  sqlite3* infoDb_ = nullptr;
  std::atomic<bool> initFlag_{true};
  // Declared in this order so that they are destroyed information, conversation, message.
  MsgDbHelper msgDbHelper_;
  ConvDbHelper convDbHelper_;
  ParamDbHelper paramDbHelper_;
};

}  // namespace wevra

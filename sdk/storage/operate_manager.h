#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/db/search_meta.h"
#include "sdk/event/conversation_source.h"
#include "sdk/model/safe_serialized_i64.h"
#include "sdk/storage/resource_manager.h"

namespace im_proto {
class ConversationInfoV2;
class Response;
}  // namespace im_proto

namespace wevra {

class CoreEventbus;
class ImOption;

// The one door through which the library reads and changes stored conversations and messages. It owns
// the stores (DatabaseManager) and the state in front of them (ResourceManager), opens the stores once
// per instance, forwards most operations to the resource manager and, after a change, raises the host
// events. Events go out after the resource lock is released, and every record they carry is a copy
// taken under that lock, so nothing announced is changed afterwards.
//
// Guards: without a context, and for empty ids where an operation names them, an operation does nothing
// and returns its default (nothing, false, 0, -1, null or empty).
class OperateManager : public IWithContext, public IConversationSource {
 public:
  // Store states, once per instance: not started -> opening -> opened or failed; never back.
  static constexpr int32_t kInitNotStarted = 0;
  static constexpr int32_t kInitOpening = 1;
  static constexpr int32_t kInitOpened = 2;
  static constexpr int32_t kInitFailed = 3;

  // Builds both managers; opens nothing.
  explicit OperateManager(CoreCtx* ctx);
  ~OperateManager() override;

  // The store start-up: runs once, whichever of pre-init and init comes first; a racing second call
  // waits for the first and returns. A failed start-up is not retried.
  void init(const ImOption& option);
  bool isInitSuccess() const { return init_state_.load() == kInitOpened; }
  int32_t initState() const { return init_state_.load(); }
  // The start-up indicator (status 0 opened, 1 not), reported by the stores.
  void reportDBInitStatus();
  std::shared_ptr<DatabaseManager> getStorageManager() const { return storage_manager_; }
  std::shared_ptr<ResourceManager> getResourceManager() const { return resource_manager_; }
  // Nothing to stop: the stores close when their last holder lets go.
  void release() {}

  // ---- Conversations ----
  // Null too while the stores are not open (or failed to open).
  std::shared_ptr<Conversation> getCopyConversation(const std::string& conversationId) override;
  bool hasConversation(const std::string& conversationId);
  void saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb);
  // With recount, the unread count of the record's own conversation is computed again.
  void mergeConversation(const std::string& logId, const im_proto::ConversationInfoV2& info, bool recount);
  void updateUnread(const std::string& conversationId);
  void updateBadgeCount(const std::string& conversationId, int32_t badgeCount);
  // Announces the conversation whether or not anything changed.
  void updateReadBadgeCount(const std::string& conversationId, int64_t readIndex, int64_t readIndexV2,
                            int64_t readBadgeCount);
  void updateConvDraftTime(const std::string& conversationId, int64_t draftTime);
  void deleteConversation(const std::string& conversationId, int64_t minIndex, bool notify);
  // True when the conversation was found (and saved with the flag).
  bool setIsParticipant(const std::string& conversationId, bool isParticipant, bool notify);
  bool mergeConversationSettingInfo(const std::string& conversationId, const im_proto::Response& response);
  bool markPropertyMsgReadIfNeed(const std::string& conversationId);
  bool updateConversationWithBizExtData(const std::string& conversationId, const CommandMessage& command);
  void getConvAndLastMsg(const std::string& conversationId, ConversationMessageV2& out);
  // The first screen of conversations, then the newest folded and stranger-box conversations.
  void loadFirstPageData();
  // The list loads answer private copies of the cached conversations.
  void loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count, ConversationList& out);
  ConversationList loadConvsWithSortOrderRange(int64_t upperSortOrder, int64_t lowerSortOrder);
  void loadLastFoldConversation(std::shared_ptr<Conversation>& out);
  void queryFoldConversations(ConversationList& out);
  std::shared_ptr<Conversation> loadLastStrangerConversation();
  ConversationList queryStrangerConversations();
  void getAllCachedConversations(std::vector<std::string>& out);
  // Runs the function under the resource lock, serialising it with every cache change.
  void executeDBWrite(const std::function<void()>& write);
  // Runs `page` under the resource lock with every store write it makes grouped into one transaction
  // per store; all of them are rolled back when `page` returns false or a write failed, and then the caches
  // hold nothing of what `page` did (see ResourceManager::runStoreUnit). True when the stores committed.
  // False without doing anything while the stores are not open. `messagesKept` as for
  // DatabaseManager::runInOneTransaction: a false result with it set means the message store committed the
  // unit's writes and the conversation store's COMMIT failed; then only the events of messages go out, and
  // every conversation the unit touched is brought in step with the message store (its last and hint
  // message and what follows from them) and announced once, right after the next unit that commits.
  [[nodiscard]] bool writeInOneTransaction(const std::string& tag, const std::function<bool()>& page,
                                           bool* messagesKept = nullptr);

  // ---- Messages ----
  // Stores a copy: the caller may go on changing its object. With `checked`, the writes run as one unit and
  // the result says whether the stores took the message and the conversation's view of it (inside an outer
  // transaction, the outer one's commit decides), and a refused unit leaves nothing of it in the caches and
  // announces nothing; without, they run as they always did and the result is true. A checked unit refused
  // after its message store committed leaves its conversation to be brought in step, as for
  // writeInOneTransaction.
  bool saveMessage(const std::shared_ptr<MessageObj>& message, bool notify, bool checked = false);
  // As for a save: with `checked`, false when the stores refused the delete; a message that is not stored
  // counts as deleted.
  bool deleteMessage(const std::string& conversationId, const std::string& clientId, bool notify, bool markQuotes,
                     bool checked = false);
  // The changed messages are appended to `changed`; announcing them is the caller's.
  void updateMessageExt(const std::shared_ptr<MessageObj>& update, MessageList& changed);
  // A copy of the stored message after the update, or null.
  std::shared_ptr<MessageObj> updatePropertyMsg(const std::shared_ptr<MessageObj>& message, bool notify);
  void batchModifyMessageLocalExt(const std::vector<std::shared_ptr<BatchModifyLocalExtProps>>& entries);
  std::shared_ptr<MessageObj> getCopyMessageWithClientId(std::string conversationId, std::string clientId);
  std::shared_ptr<MessageObj> getCopyMessageWithServerId(const std::string& conversationId, int64_t serverId);
  void markMessageRecalled(const std::string& conversationId, const std::string& clientId, int64_t serverId,
                           int64_t recallTime, MessageList& changed);
  void modifyMessageLocalExt(const std::string& conversationId, const std::string& clientId,
                             const std::shared_ptr<std::map<std::string, std::string>>& pairs);
  void markMessageSendFailed(const std::string& conversationId, const std::string& clientId);
  void getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder);
  int64_t getMaxIndexInConv(const std::string& conversationId);
  void getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                          SafeSerializedI64& maxIndex);
  std::shared_ptr<MessageObj> getVaildMinMessage(const std::string& conversationId);
  std::shared_ptr<MessageObj> getVaildMaxMessage(const std::string& conversationId);
  void getMessageList(const std::string& conversationId, SafeSerializedI64 anchor, int count, bool older,
                      MessageList& out, bool& hasMore, bool inclusive);

  // ---- Straight from the stores (no cache is read or filled) ----
  int64_t getLocalMsgCounts(const std::string& conversationId);
  int32_t getCountOfAllConvs();
  // Also drops the trimmed conversations from the cache. -1 when there was nothing to trim.
  int64_t trimStrangerConversations(std::vector<std::string>& trimmed);
  std::list<std::shared_ptr<MessageObj>> getIndexV2InvalidMessageList(const std::string& conversationId);
  std::shared_ptr<MessageObj> getLastSendMessage(const std::string& conversationId, const std::string& senderId);
  // The searches answer an error when their read failed, and while the stores are not open.
  [[nodiscard]] Tavrin::Result<SearchMsgHits> searchMsg(const std::string& key);
  [[nodiscard]] Tavrin::Result<SearchMsgHits> searchMsgInConv(const std::string& conversationId, const std::string& key,
                                                              int64_t cursor, int32_t limit);
  [[nodiscard]] Tavrin::Result<SearchConvHits> searchConv(const std::string& key);
  [[nodiscard]] Tavrin::Result<SearchConvHits> searchConvByContact(
      const std::vector<std::shared_ptr<SearchContactMeta>>& contacts);
  std::string getCoreInfo(const std::string& conversationId);
  std::map<std::string, std::string> batchGetCoreInfo(const std::vector<std::string>& conversationIds);

 private:
  bool hasContext_() const { return getContext_() != nullptr; }
  // The start-up threads assign the stores' connections: until the start-up has ended (opened or failed),
  // whatever reads the stores directly answers as for stores that are not open.
  bool startUpDone_() const {
    const int32_t state = init_state_.load();
    return state == kInitOpened || state == kInitFailed;
  }
  void timeMeasure_(const char* label);
  void notifyConversation_(const std::string& conversationId);
  // A checked write as one unit (see saveMessage); an unchecked one runs as it is.
  bool writeUnit_(const std::shared_ptr<CoreEventbus>& bus, const std::string& tag, bool checked,
                  const std::function<void()>& write);
  // Under the resource lock, right after an outermost unit: what a unit whose conversation store alone failed
  // touched is remembered (ResourceManager::noteOutOfStep).
  void noteUnit_(const StoreUnitNotes& notes, bool kept, bool messagesKept);
  // After a unit committed: brings the remembered conversations in step, a bounded number per unit, each
  // announced once its unit committed; what a refused unit left stays remembered.
  void bringInStep_(const std::shared_ptr<CoreEventbus>& bus);
  // One unit bringing the conversations in step; true when it committed (the events then went out).
  bool bringInStepUnit_(const std::shared_ptr<CoreEventbus>& bus, const std::vector<std::string>& conversationIds);

  std::shared_ptr<DatabaseManager> storage_manager_;
  std::shared_ptr<ResourceManager> resource_manager_;
  std::mutex init_mutex_;  // serialises the store start-up
  std::atomic<int32_t> init_state_{kInitNotStarted};
  std::atomic<bool> is_inited_{false};
};

}  // namespace wevra

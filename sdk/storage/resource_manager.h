#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/model/safe_serialized_i64.h"

namespace im_proto {
class ConversationInfoV2;
class Response;
}  // namespace im_proto

namespace wevra {

class BaseConvProxy;
class BaseMsgProxy;
class Conversation;
class DatabaseManager;
class MessageObj;
struct BatchModifyLocalExtProps;
struct CommandMessage;

// A conversation with messages of it: the facade's answer to "conversation and its last message".
struct ConversationMessageV2 {
  std::shared_ptr<Conversation> conversation;
  std::vector<std::shared_ptr<MessageObj>> messages;
};

using MessageList = std::vector<std::shared_ptr<MessageObj>>;
using ConversationList = std::vector<std::shared_ptr<Conversation>>;

// What a store unit leaves its caller beyond its result: whether it was the outermost unit (a nested one's
// outer unit decides, so only the outermost one acts on the outcome), and for that one the conversations
// it touched.
struct StoreUnitNotes {
  bool outermost = false;
  std::set<std::string> touched;
};

// Bound of list sort orders (milliseconds): later timestamps are refused, and a conversation stuck on top
// gets it added to its last-message time, which places it above every other one.
inline constexpr int64_t kSortOrderBound = 500000000000000;

// The in-memory state of one instance's conversations and messages, in front of the stores, behind the
// storage facade (its only caller). Stored conversations are reached only through the conversation proxy
// and stored messages through the message proxy.
//
// One recursive mutex guards everything here: the proxies (which take no lock), every cached Conversation
// and MessageObj, and the derived values of a conversation (sort order, unread and badge counts, last and
// hint message, reaction summary), so that they stay consistent with its messages whichever thread changes
// them. Every public operation but init and getStorageManager takes it for its whole run. Operations called
// before init answer their defaults. Records handed out are copies taken under the lock, except the cached
// conversations of the list loads and loadLastStrangerConversation.
class ResourceManager : public IWithContext {
 public:
  ResourceManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> storageManager);
  ~ResourceManager() override;

  // Chooses the two proxies from the A/B values ("memory_opt_conv_cache", "memory_opt_msg_cache") and the
  // state of the reference-info upgrade. Runs once, after the stores were opened (also after a failure).
  void init();
  std::shared_ptr<DatabaseManager> getStorageManager() const;

  // The resource lock, for the facade's operations of several steps (recursive: the steps take it again).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock();

  // ---- Conversations ----
  // A private copy, or null.
  std::shared_ptr<Conversation> getCopyConversation(const std::string& conversationId);
  bool hasConversation(const std::string& conversationId);
  // Stores the given object itself; writes the store too when writeToDb is set.
  void saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb);
  void deleteConversation(const std::string& conversationId, int64_t targetMinIndex);
  // Creates or updates the conversation from a server record; an empty conversation id does nothing.
  void mergeConversation(const std::string& logId, const im_proto::ConversationInfoV2& info);
  // True when the answer carried a setting info that was merged.
  bool mergeConversationSettingInfo(const std::string& conversationId, const im_proto::Response& response);
  void updateUnread(const std::string& conversationId);
  // Only ever raises the count; writes when it grew.
  void updateBadgeCount(const std::string& conversationId, int32_t badgeCount);
  void updateReadBadgeCount(const std::string& conversationId, int64_t readIndex, int64_t readIndexV2,
                            int64_t readBadgeCount);
  // True when the conversation exists (the flag is then set and written).
  bool setIsParticipant(const std::string& conversationId, bool isParticipant);
  // True when the sort order changed (the conversation is then written).
  bool updateConvDraftTime(const std::string& conversationId, int64_t& draftTime);
  // Applies a command message's setting-ext entries, guarded by the per-key versions; false (and nothing
  // changed) when the conversation, its ext versions or the entries are missing, or an entry has version 0.
  bool updateConversationWithExtData(const std::string& conversationId, const CommandMessage& command);
  // The cached conversations below a sort order, highest first. Sort order 0 or count 0 leaves `out` as is.
  void loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count, ConversationList& out);
  ConversationList loadConvsWithSortOrderRange(int64_t upperSortOrder, int64_t lowerSortOrder);
  // The first 20 conversations of the list with their last and hint messages.
  void loadFirstPageData(ConversationList& out);
  void loadLastFoldConversation(std::shared_ptr<Conversation>& out);
  void queryFoldConversations(ConversationList& out);
  std::shared_ptr<Conversation> loadLastStrangerConversation();
  ConversationList queryStrangerConversations();
  // Appends the id of every conversation a list load has handled.
  void getAllCachedConversations(std::vector<std::string>& out);
  // Runs the function once under the resource lock; an empty function does nothing.
  void executeDBWrite(const std::function<void()>& write);
  // Runs a store unit under the resource lock; its result says whether the stores kept its writes. When
  // they did not, the caches drop every conversation they handed out, took or changed during it (its
  // entry and its messages), so the next read takes it from the stores as they are; a kept unit leaves
  // the caches as it made them. Units nest: the outermost one decides. `notes`, when given, tells whether
  // this was the outermost unit and which conversations it touched.
  bool runStoreUnit(const std::function<bool()>& unit, StoreUnitNotes* notes = nullptr);
  // Trims the stranger box in the store and drops the trimmed conversations from the cache, as one step.
  // -1 when there was nothing to trim.
  int64_t trimStrangerConversations(std::vector<std::string>& trimmed);

  // ---- Last and hint messages ----
  void loadLastAndHintMessageFirst(const std::shared_ptr<Conversation>& conversation);
  // The list form: one store read for the ids of the whole list; fills the conversations in place.
  void queryConversationLastAndHintMessage(ConversationList& conversations);
  // After a message was stored: true when the conversation changed (and was written).
  bool updateMsgInfoWithSaveMsg(const std::string& conversationId, const std::shared_ptr<MessageObj>& message);
  // After a message was recalled or deleted: true when the last or hint message was recomputed.
  bool updateMsgInfoWithRecallOrDeleteMsg(const std::string& conversationId, const std::string& clientId);
  // A copy of the conversation and its last message; `out` untouched when the conversation is not stored.
  void getConvAndLastMsg(const std::string& conversationId, ConversationMessageV2& out);

  // ---- Conversations out of step with their messages ----
  // A unit whose message store committed and whose conversation store did not leaves the conversations it
  // touched as the conversation store had them before it: a last message that is gone, or older than the
  // newest, max index and order below the stored messages'. They are remembered here until a unit that
  // brought them in step committed; meanwhile each is taken in step in memory whenever it is loaded, so
  // what is read of it, and the index of the next local message, follow the message store. Past
  // kMaxOutOfStepConversations every stored conversation counts as out of step, and is brought in step by a
  // pass in id order (without the in-memory step, which would remember every conversation).
  static constexpr size_t kMaxOutOfStepConversations = 1000;
  void noteOutOfStep(const std::set<std::string>& touched);
  // The next remembered conversations, at most `count`; empty when none is left. `fromEveryPass` tells
  // whether they came from the pass over every stored conversation.
  std::vector<std::string> nextOutOfStep(size_t count, bool& fromEveryPass);
  // After a unit that brought `chunk` in step committed, except for the ones in `refused`, whose unit the
  // stores refused: those stay remembered.
  void settleOutOfStep(const std::vector<std::string>& chunk, const std::vector<std::string>& refused,
                       bool fromEveryPass);
  // Takes the conversation again from what the message store holds: the last and hint message searched
  // anew, max index and order raised to the stored messages', the sort order moved by a newer floating
  // last or hint message, and the unread count computed again; written. False when the conversation is
  // not stored.
  bool bringInStep(const std::string& conversationId);

  // ---- Messages ----
  // Stores the given object itself (callers hand over a copy of their own).
  void saveMessage(std::shared_ptr<MessageObj> message);
  void deleteMessage(const std::string& conversationId, const std::string& clientId);
  std::shared_ptr<MessageObj> getCopyMessageWithClientId(const std::string& conversationId,
                                                         const std::string& clientId);
  std::shared_ptr<MessageObj> getCopyMessageWithServerId(const std::string& conversationId, int64_t serverId);
  std::shared_ptr<MessageObj> getVaildMinMessage(const std::string& conversationId);
  std::shared_ptr<MessageObj> getVaildMaxMessage(const std::string& conversationId);
  void getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                          SafeSerializedI64& maxIndex);
  void getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder);
  int64_t getMaxIndexInConv(const std::string& conversationId);
  // A page of visible messages beside the cursor index: newest first when older, else oldest first.
  void getMessageList(const std::string& conversationId, SafeSerializedI64 cursor, int limit, bool older,
                      MessageList& out, bool& hasMore, bool includeCursor);
  // The changed messages are appended to `changed` as copies.
  void markMessageRecalled(const std::string& conversationId, const std::string& clientId, int64_t serverId,
                           int64_t recallTime, MessageList& changed);
  void markRefMessageRecalled(const std::string& conversationId, SafeSerializedI64 serverId, MessageList& changed);
  // Clears `changed` first.
  void markRefMessageDeleted(const std::shared_ptr<MessageObj>& message, MessageList& changed);
  void updateRefMessageEdit(const std::string& conversationId, const std::shared_ptr<MessageObj>& edited,
                            MessageList& changed);
  // A copy of the updated stored message, or null when nothing was updated.
  std::shared_ptr<MessageObj> updateMessageExt(const std::shared_ptr<MessageObj>& update, MessageList& changed);
  void modifyMessageLocalExt(const std::string& conversationId, const std::string& clientId,
                             const std::shared_ptr<std::map<std::string, std::string>>& pairs);
  void batchModifyMessageLocalExt(const std::vector<std::shared_ptr<BatchModifyLocalExtProps>>& entries);
  void markMessageSendFailed(const std::string& conversationId, const std::string& clientId);

  // ---- Reactions ----
  // A copy of the stored message after taking the update's properties, or null.
  std::shared_ptr<MessageObj> updatePropertyMsg(const std::shared_ptr<MessageObj>& message);
  // True when the conversation's reaction summary was marked read now.
  bool markPropertyMsgReadIfNeed(const std::string& conversationId);

 private:
  // The start of an operation on one stored conversation: the resource lock, and the conversation with its
  // last and hint messages loaded. The conversation is null (the operation then answers its default) for
  // an empty id, which takes no lock, before init, or when it is not stored.
  struct HeldConversation {
    std::unique_lock<std::recursive_mutex> hold;
    std::shared_ptr<Conversation> conversation;
  };
  HeldConversation holdConversation_(const std::string& conversationId);

  // All of these run under the caller's hold of mutex_, with both proxies set.
  bool ready_() const { return conv_proxy_ != nullptr && msg_proxy_ != nullptr; }
  std::shared_ptr<Conversation> fetchConversation_(const std::string& conversationId);
  bool calculateSortOrder_(const std::shared_ptr<Conversation>& conversation, int64_t timestamp);
  void updateUnreadLocked_(const std::string& conversationId);
  bool raiseMaxIndexAndOrder_(const std::shared_ptr<Conversation>& conversation);
  void processLastAndHintMsg_(const std::shared_ptr<Conversation>& conversation,
                              const std::map<SafeSerializedI64, std::shared_ptr<MessageObj>>& page, bool& lastFound,
                              bool& hintFound);
  bool recalculateLastAndHintMsg_(const std::shared_ptr<Conversation>& conversation);
  // The in-memory part of bringInStep: everything but the unread count, cached only.
  void alignWithMessages_(const std::shared_ptr<Conversation>& conversation);
  // Once per loaded object of a remembered conversation (see noteOutOfStep).
  void alignIfOutOfStep_(const std::shared_ptr<Conversation>& conversation);
  // Whether the last search of the conversation is known to find no visible message again, and the
  // forgetting of that (see nothing_visible_).
  bool nothingVisible_(const std::string& conversationId) const;
  void forgetNothingVisible_(const std::string& conversationId);
  // Every save of a message goes through here: it keeps nothing_visible_ true to the messages.
  void storeMessage_(const std::shared_ptr<MessageObj>& message);
  // What a message's visibility is judged by besides the message itself.
  std::string visibilityBasis_() const;
  bool updateConvLatestPropertyInfo_(const std::shared_ptr<Conversation>& conversation,
                                     const std::shared_ptr<MessageObj>& message);
  // A live message found by client id, else by server id; null when none.
  std::shared_ptr<MessageObj> findLiveMessage_(const std::string& conversationId, const std::string& clientId,
                                               int64_t serverId);
  bool isVisible_(const std::shared_ptr<MessageObj>& message) const;
  bool isHintMessage_(const std::shared_ptr<MessageObj>& message) const;
  bool isFloatMessage_(const std::shared_ptr<MessageObj>& message) const;
  // Runs the action once the store unit open on this thread committed, or at once outside a unit.
  void afterCommit_(std::function<void()> action);
  void notifyUnreadCount_(const std::shared_ptr<Conversation>& conversation);
  void clearUnreadCount_(const std::string& conversationId);
  std::string currentUserId_() const;
  std::set<std::string> closeStoreUnit_(bool kept);

  std::recursive_mutex mutex_;
  const std::shared_ptr<DatabaseManager> storage_manager_;
  std::set<std::string> cached_conv_ids_;
  std::shared_ptr<BaseConvProxy> conv_proxy_;
  std::shared_ptr<BaseMsgProxy> msg_proxy_;
  bool store_unit_open_ = false;
  // Conversations whose last search for a last and hint message read messages and found none visible,
  // with the visibility basis it judged by. A search that finds nothing finds nothing again until a
  // message that could be found is stored, or messages go (which may bring older ones into its reach),
  // so until then the search is answered from here: a conversation full of messages the host does not
  // show would otherwise be searched again at every fetch and every stored message. Memory only.
  std::unordered_map<std::string, std::string> nothing_visible_;
  // The conversations out of step (see noteOutOfStep), each with the cached object last aligned in memory: a
  // load that replaced it (a rolled-back unit, an eviction, a list load) aligns the new one.
  std::map<std::string, std::weak_ptr<Conversation>> out_of_step_;
  bool every_out_of_step_ = false;
  std::string every_from_;
};

}  // namespace wevra

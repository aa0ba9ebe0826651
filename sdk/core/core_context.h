#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/core/imoption.h"
#include "sdk/core/request_records.h"

namespace ImBiz {
class GetMessageListReq;
class ImCallbackResp;
}  // namespace ImBiz

namespace wevra {

class CoreEventbus;
class MessageObj;

// The host's callback: one serialized notification record per call. The buffer is allocated with
// new[] at exactly `size` bytes and belongs to the host from the call on (it frees it with delete[]).
using ImSdkCallback = void (*)(uint64_t size, void* data);

// Monitoring indicator keys, shared by every service that reports one.
inline const std::string COMMON_KEY_PREFIX = "nolva_im_pc_";
inline const std::string KEY_WS_ONLINE_STATE = COMMON_KEY_PREFIX + "ws_online_state";
inline const std::string KEY_WS_CONNECT_SUCCESS_RATE = COMMON_KEY_PREFIX + "ws_connect_success_rate";
inline const std::string KEY_MSG_DB_INIT_STATE = COMMON_KEY_PREFIX + "msg_db_init_state";
inline const std::string KEY_CONTACT_DB_INIT_STATE = COMMON_KEY_PREFIX + "contact_db_init_state";
inline const std::string KEY_MESSAGE_COMPLETE_RATE = COMMON_KEY_PREFIX + "message_complete_rate";
inline constexpr const char* kImSdkInfoKey = "im_sdk_info";

// One instance of the library: its options, its service registry and its life from construction to
// release. Held by shared pointer in the handle table; services keep only a plain pointer to it, so
// anything that may run after release has finished (network answers, timers of other owners) must
// hold a weak reference from weakFromThis() or test the released flag under a strong one.
class CoreCtx : public IContext, public std::enable_shared_from_this<CoreCtx> {
 public:
  explicit CoreCtx(const ImOption& option);
  // Releases first when nobody did, so that no pool thread outlives the context.
  ~CoreCtx();

  CoreCtx(const CoreCtx&) = delete;
  CoreCtx& operator=(const CoreCtx&) = delete;

  // Replaces the options record; every later read sees the new one.
  void updateOption(const ImOption& option);
  // Hands the host callback to the event bus, replacing an earlier one.
  void setCallback(ImSdkCallback callback);

  // False when the store start-up was already asked for with another user id or local path than
  // `option` names: the stores of one user never serve another.
  bool acceptsStoreIdentity(const ImOption& option) const;
  // The host's init as one step: refuses (false, nothing changed) options that name other stores than
  // the ones already asked for, else updateOption, setCallback and init in this order.
  bool initWith(const ImOption& option, ImSdkCallback callback);

  // Posts the early store start-up. Returns at once.
  void preInit();
  // Posts the start-up tasks, once per context; a later call only returns.
  void init();
  // Stops the instance's work; runs on the release thread. Safe to call more than once.
  void release();

  bool isCoreCtxRelease() const { return released_.load(std::memory_order_acquire); }
  // The context's own record; the record guards its own reads against replacement.
  ImOption* getOption() { return &option_; }
  const ImOption* getOption() const { return &option_; }

  std::string getCurConvId() const;
  void setCurConvId(const std::string& convId);
  bool inStrangerBox() const { return inStrangerBox_.load(std::memory_order_acquire); }
  void setInStrangerBox(bool inBox) { inStrangerBox_.store(inBox, std::memory_order_release); }

  // Whether the host may see the message, by the options' user id and app version; a hidden message is
  // logged with the scene that dropped it. False for a null message.
  bool messageIsVisible(const std::shared_ptr<MessageObj>& message, const std::string& scene) const;

  std::weak_ptr<CoreCtx> weakFromThis() { return weak_from_this(); }

  // Monitoring: dropped once release has begun.
  void reportEvent(const std::string& eventName, const std::string& params);
  void reportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status, const std::string& extra);
  // The indicator "im_sdk_info" with the number of stored conversations.
  void reportIMSDKInfo();
  // Stores a new token when the options use one and restarts the long connection; false otherwise.
  bool replaceToken(std::string token);

  // Host operations of messages, conversations, boxes, contacts, search and join applications, and
  // the accessors of the member, contact and conversation managers, join here with their services.
  // ---- Host message operations: each copies its arguments into a task and returns at once. ----
  void createLocalCustomMessage(int64_t reqId, const std::string& convId, const std::string& content, int32_t msgType,
                                const std::vector<int64_t>& mentionedUsers,
                                std::shared_ptr<std::map<std::string, std::string>> ext,
                                const ReferencedMessageInfo& refInfo, std::map<std::string, std::string> timing);
  void sendCustomMessage(int64_t reqId, const std::string& convId, const std::string& content, int32_t msgType,
                         const std::vector<int64_t>& mentionedUsers,
                         std::shared_ptr<std::map<std::string, std::string>> ext, bool resend,
                         const std::string& clientMsgId, const ReferencedMessageInfo& refInfo,
                         std::map<std::string, std::string> timing);
  void recallMessage(int64_t reqId, const std::string& convId, const std::string& clientMsgId);
  void deleteMessage(int64_t reqId, const std::string& convId, const std::string& clientMsgId);
  void getMessageList(int64_t reqId, const ImBiz::GetMessageListReq& req);
  void modifyMessageProperty(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                             std::vector<PropertyContent> changes);
  void getMessageWithClientId(int64_t reqId, const std::string& convId, const std::string& clientMsgId);
  void getMessageWithServerId(int64_t reqId, const std::string& convId, int64_t serverId);
  void markMessageSendFailed(int64_t reqId, const std::string& convId, const std::string& clientMsgId);
  void deleteLocalMessage(int64_t reqId, const std::string& convId, const std::string& clientMsgId);
  void modifyMessageLocalExt(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                             std::shared_ptr<std::map<std::string, std::string>> ext);
  void batchModifyMessageLocalExt(int64_t reqId, std::vector<std::shared_ptr<BatchModifyLocalExtProps>> entries);
  void getAllMsgsForMock();

  // Contacts and search. Each copies its arguments into a misc-pool task and returns at once; the reads
  // and searches answer reqId from there, the saves answer nothing.
  void getContact(int64_t reqId, const std::string& userId);
  void getFriendsWithLimits(int64_t reqId, int32_t limit);
  void saveContacts(std::vector<std::shared_ptr<struct Contact>> contacts);
  // Raises the contact-list event with every stored contact.
  void localContactList();
  // The limit is the host's; every match is answered.
  void combinedSearch(int64_t reqId, const std::string& keyword, int32_t limit);
  void searchMsgInConv(int64_t reqId, const std::string& keyword, const std::string& convId, int64_t cursor,
                       int32_t limit);
  std::shared_ptr<class ContactManager> getContactManager();

  // ---- Host conversation operations, lists and boxes, join applications and audits
  // (core_context_conversation.cpp). ----
  // Each copies its arguments into a misc-pool task and returns at once, but for the participant check of
  // a creation, which may refuse the call on the caller's thread, and the member manager's part of
  // entering a conversation. An empty shared value of a creation means "not given".
  void createConversation(int64_t reqId, const std::vector<std::string>& participants,
                          std::shared_ptr<int32_t> inboxType, std::shared_ptr<int32_t> convType,
                          std::shared_ptr<bool> persist, std::shared_ptr<std::string> name,
                          std::shared_ptr<std::string> avatarUrl, std::shared_ptr<std::string> description,
                          std::shared_ptr<std::map<std::string, std::string>> ext);
  // Always answered; the error text is not empty when nothing was deleted.
  void deleteConversation(int64_t reqId, const std::string& convId);
  // Answered only when the leave succeeded.
  void leaveConversation(int64_t reqId, const std::string& convId);
  void enterConversation(const std::string& convId);
  // Every group conversation the server lists for the user; no answer when a page fails.
  void getUserAllConversationList(int64_t reqId);
  // The inbox type of the refresh is always 1; the answer carries the stored copy (or an empty record).
  void fetchOrUpdateConversation(int64_t reqId, const std::string& convId, const std::string& shortId,
                                 int32_t convType);
  void updateConvDraftTime(int64_t reqId, const std::string& convId, int64_t draftTime);
  void getConvAndLastMsg(int64_t reqId, const std::string& convId);
  // List and box loads. A count <= 0 answers an empty list.
  void loadMoreConversationsWithSortOrder(int64_t reqId, int64_t sortOrder, int32_t count);
  void loadConvsWithSortOrderRange(int64_t reqId, int64_t beginSortOrder, int64_t endSortOrder);
  void loadLastFoldConversation();
  void queryFoldConversations(int64_t reqId);
  void loadLastStrangerConversation(int64_t reqId);
  void queryStrangerConversations(int64_t reqId);
  void loadMoreStrangerConversations(int64_t reqId);
  // Join applications and audits: each sends one request and answers with a copy of the server's body,
  // or nothing when the request failed. clearAuditUnread answers nothing.
  void sendApplyJoinGroup(int64_t reqId, int64_t convShortId, int32_t convType);
  void ackApplyJoinGroup(int64_t reqId, int64_t applyId, int32_t applyStatus);
  void getAuditList(int64_t reqId, int64_t cursor, int32_t limit);
  void getAuditUnread(int64_t reqId);
  void clearAuditUnread();
  // Writes the pairs into the conversation's per-user settings at the server and stores the settings the
  // server answers; never answered.
  void upsertConversationSettingExtInfo(int64_t reqId, const std::string& convId,
                                        std::map<std::string, std::string> ext);
  // So spelled in the host interface's dispatch.
  std::shared_ptr<class ConversationManager> getConversatiobManager();

  // ---- Host member and read-receipt operations (core_context_member.cpp). ----
  // The instance's group-member manager; empty when it is not registered.
  std::shared_ptr<class GroupMemberManager> getMemberManager();

  // ---- Host unread and mark-read operations (core_context_read.cpp). ----
  // Posts the mark of a conversation as read up to the given message; the index texts are decimal (a text
  // that is no number reads as 0). Nothing is answered.
  void markConversationRead(const std::string& convId, int64_t serverId, const std::string& readIndex,
                            const std::string& readIndexV2);

 private:
  struct StoreIdentity {
    std::string userId;
    std::string localPath;
  };

  void buildServices_();
  void setUpDebugLog_();
  void claimStoreIdentity_();
  void postInMisc_(std::function<void()> task);
  // Hands the host the answer to request reqId; `fill` writes it into the callback record. Nothing is
  // answered when the instance has no event bus.
  void answerHost_(int64_t reqId, std::function<void(ImBiz::ImCallbackResp*)> fill);
  // Answers request reqId with `record`, moved into the field of the callback record that `set` (one of its
  // set_allocated_ members) names.
  template <class Record, class Set>
  void answerRecord_(int64_t reqId, std::shared_ptr<Record> record, Set set) {
    answerHost_(reqId, [record, set](ImBiz::ImCallbackResp* resp) { (resp->*set)(new Record(std::move(*record))); });
  }
  void startUpTaskOne_();
  void startUpTaskTwo_();

  // The registration, start-up and release steps of each group of services, defined in the group's own
  // file; buildServices_, startUpTaskOne_ and release call them in their order. A step whose service is
  // not built yet does nothing.
  // Pulls (core_context_sync.cpp).
  void registerPullManager_();
  void pullWhenColdLaunch_();
  void loopingPull_();
  void stopLoopingPull_();
  // Continuity and completeness checks, reference-info upgrade (core_context_checks.cpp).
  void registerMessageCheckers_();  // MsgContinuityManager, MsgCompleteManager
  void registerRefInfoUpgradeManager_();
  void registerConvCompleteManager_();
  void releaseSyncLoops_();
  // Conversations (core_context_conversation.cpp).
  void registerConversationManager_();
  // Group members and read receipts (core_context_member.cpp).
  void registerGroupMemberManager_();
  void clearMemberReadIndex_();
  // Unread counts and mark-read (core_context_read.cpp).
  void registerMarkReadManager_();
  void registerUnreadManager_();
  void readBadgeCountMonitor_();
  void releaseUnreadLoop_();
  // The conversation count of the storage facade; empty until the storage facade is registered.
  std::optional<int32_t> countOfAllConvs_();

  ImOption option_;
  std::atomic<bool> released_{false};
  mutable std::mutex curConvLock_;  // guards curConvId_
  std::string curConvId_;
  std::atomic<bool> inStrangerBox_{false};

  std::mutex initLock_;  // makes the store check and the option replacement of one init one step
  std::atomic<bool> started_{false};
  std::once_flag releaseOnce_;
  mutable std::mutex storeIdentityLock_;  // guards storeIdentity_
  std::optional<StoreIdentity> storeIdentity_;
};

}  // namespace wevra

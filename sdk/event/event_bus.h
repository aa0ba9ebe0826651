#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/base_class.h"
#include "sdk/core/core_context.h"
#include "sdk/core/host_report_sink.h"
#include "sdk/db/db_hooks.h"
#include "sdk/net/ws_push_sink.h"

namespace im_proto {
class GetConversationAuditUnreadResponseBody;
}  // namespace im_proto

namespace wevra {

struct Contact;
class Conversation;
class MessageObj;
struct Participant;

// One conversation's share of the total unread count, as the unread service hands it over.
struct UnreadInfo {
  std::string convId;
  int64_t sortOrder = 0;
  int64_t unreadCount = 0;
  // Muted: left out of the total.
  bool needDowngrade = false;
};

// The only way out of the library towards the host. Every answer and event becomes one serialized
// ImSDKNotify handed to the host callback on the instance's callback pool: one thread, posting order.
// Raising threads only copy their arguments into a task; records are built and serialized there.
class CoreEventbus : public IWithContext,
                     public IDbTimeMeasure,
                     public HostReportSink,
                     public WsEventSink,
                     public std::enable_shared_from_this<CoreEventbus> {
 public:
  using Task = std::function<void()>;
  // Sets one member of the payload, handing it a record the function owns.
  using FillFunc = std::function<void(ImBiz::ImCallbackResp*)>;

  static constexpr uint64_t kIndicatorDelayMs = 5000;

  explicit CoreEventbus(CoreCtx* ctx);
  ~CoreEventbus() override = default;

  void setCallback(ImSdkCallback callback);
  ImSdkCallback getCallback() const;

  // Dropped unrun when no callback is installed, the bus has no context or the pools are gone.
  void postCallback(Task task);
  void postCallbackWithDelay(Task task, uint64_t delayMs);

  // While one lives, the host events and answers its thread posts to this bus (postCallback) are kept
  // instead of posted, and so are the actions handed to afterCommit; release() posts the events and runs
  // the actions in the order they came, and what is still kept when it goes is dropped. Changes stored
  // together announce nothing and start nothing outside the stores (counts, member updates, requests)
  // before their stores committed, and nothing at all when the stores rolled them back, so a unit tried
  // again starts each of them once. Reports, delayed tasks and the bus's own events (data init,
  // connection state, foreign frames) are never held: a refused write's report must reach the host.
  // Holds nest on a thread: a released inner hold passes what it kept to the outer one.
  class HeldEvents {
   public:
    // A null bus holds nothing.
    explicit HeldEvents(std::shared_ptr<CoreEventbus> bus);
    ~HeldEvents();
    HeldEvents(const HeldEvents&) = delete;
    HeldEvents& operator=(const HeldEvents&) = delete;

    void release();
    // Posts the kept events of messages (upsert, delete, new message and a page's batch) and drops the
    // rest with the kept actions: for a unit whose message store committed and whose conversation store
    // did not, the host hears of the stored messages only, while the conversation changes and what the
    // actions would change are applied again with the rest of the unit when the pull brings it back.
    void releaseMessageEventsOnly();

   private:
    friend class CoreEventbus;
    enum class Kind { kEvent, kMessageEvent, kAction };
    struct Kept {
      Task task;
      Kind kind = Kind::kEvent;
    };
    void end_();
    void pass_(bool all);

    std::shared_ptr<CoreEventbus> bus_;
    HeldEvents* outer_ = nullptr;
    bool holding_ = false;
    std::vector<Kept> kept_;
  };

  // Runs `action` once the stores committed the unit this thread is writing (see HeldEvents), or at once
  // when no unit is open; dropped with a unit the stores refused. For effects outside the stores that a
  // stored change starts: handing counts to another service, posting member updates or requests.
  void afterCommit(Task action);
  // As afterCommit on `bus`; without a bus there is no unit to wait for and the action runs at once.
  static void afterCommitOn(const std::shared_ptr<CoreEventbus>& bus, Task action);

  // Answers one host call; the fill function runs on the callback thread.
  void onCommonCallback(int64_t reqId, FillFunc fill);
  void onCommonCallback_(int64_t reqId, const FillFunc& fill);
  void onEventCallback_(ImBiz::ImSDKEventType type, const FillFunc& fill);

  // Start-up milestones reported by the data-init event; an empty label is ignored.
  void onTimeMeasure(std::string label, std::string value) override;
  std::map<std::string, std::string> timeMeasures() const;

  // Monitoring sinks of the context: the event goes out at once, the indicator 5,000 ms later.
  void onReportEvent(const std::string& eventName, const std::string& params) override;
  void onReportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status,
                                       const std::string& extra) override;
  // The end of the first synchronisation, with every time measure in label order.
  void onDataInit(bool isSuccess, const std::string& error);

  // Long-connection events: every state change, and frames that belong to neither the IM nor the
  // business service.
  void onWsConnectStatusChange(int32_t status) override;
  void onReceiveQuorlaneMessage(const std::string& quorlaneMessage) override;

  // Host events. Arguments are copied into a task (model records by shared pointer, so a record is
  // reported as it is at delivery: callers hand over records nobody changes afterwards); the payload is
  // built on the callback thread. Events of messages the host must not see are dropped there, and the
  // conversation events announce a fresh copy read from the stores at delivery, or nothing.
  void onContactsUpdate(std::vector<std::shared_ptr<Contact>> contacts);
  void onUpdateMessage(std::shared_ptr<MessageObj> message);
  void onDeleteMessage(std::shared_ptr<MessageObj> message);
  void onNewMessage(std::shared_ptr<MessageObj> message);
  void onDeleteConversationResp(std::string convId);
  void onCreateConversation(std::string convId);
  void onUpdateConversation(std::string convId);
  void onUpdateConversationMember(std::string convId, std::vector<Participant> members);
  void onAddConversationMember(std::string convId, std::vector<Participant> members);
  void onRemoveConversationMembers(std::string convId, std::vector<int64_t> userIds);
  void onUpdateConversationMinIndex(std::string convId, int64_t minIndex);
  // Sent even when no message is visible.
  void onBatchUpdateMessages(std::vector<std::shared_ptr<MessageObj>> messages);
  void onUpdateTotalUnreadCountInfo(int64_t total, std::unordered_map<std::string, UnreadInfo> infos);
  // The first call of an instance records the measure "sdkStartFFICall".
  void onFirstLoadConversations(std::vector<std::shared_ptr<Conversation>> conversations);
  // Conversation id to (client message id to message); sent even when empty.
  using ConvMsgMap = std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<MessageObj>>>;
  void onBatchUpdateConvMsg(ConvMsgMap convMsgs, std::vector<std::string> deletedMsgs);
  // Takes ownership of the record.
  void onConversationReadIndexChange(ImBiz::ConversationReadIndexChangeResp* resp);
  // Nothing is sent for a null conversation or an empty list.
  void onLoadFoldConversation(const std::shared_ptr<Conversation>& conversation);
  void onLoadLastStrangerConversation(const std::shared_ptr<Conversation>& conversation);
  void onBatchDeleteConversations(std::vector<std::string> convIds);
  // The join-application audit count, fetched anew after a join-application notification; passed on as
  // the server sent it.
  void onUpdateAuditUnread(const im_proto::GetConversationAuditUnreadResponseBody& body);

  static std::string IMSDKCallTypeToString(ImBiz::ImSDKCallType type);
  static std::string ImSDKEventTypeToString(ImBiz::ImSDKEventType type);

 private:
  void deliver_(ImBiz::ImSDKNotify& notify);
  // Kept by the innermost hold of this thread on this bus, or posted (an action run) at once.
  void keepOrPost_(Task task, HeldEvents::Kind kind);
  // As postCallback, for an event of messages, which a hold passes on also when only the message store
  // committed.
  void postMessageEvent_(Task task);
  // Posts a task that builds the event's payload on the callback thread.
  void raiseEvent_(ImBiz::ImSDKEventType type, FillFunc fill, uint64_t delayMs = 0);
  // Runs on the callback thread.
  std::shared_ptr<Conversation> freshConversation_(const std::string& convId) const;
  bool isVisible_(const std::shared_ptr<MessageObj>& message, const std::string& scene) const;
  void raiseMessageEvent_(ImBiz::ImSDKEventType type, std::shared_ptr<MessageObj> message, const char* scene);
  void raiseConversationEvent_(ImBiz::ImSDKEventType type, std::string convId);
  void raiseLoadedConversation_(ImBiz::ImSDKEventType type, const std::shared_ptr<Conversation>& conversation);
  void raiseMembers_(ImBiz::ImSDKEventType type, const char* logLine, std::string convId,
                     std::vector<Participant> members);

  std::atomic<ImSdkCallback> callback_{nullptr};
  mutable std::mutex timeMeasureLock_;  // guards timeMeasures_
  std::map<std::string, std::string> timeMeasures_;
  std::once_flag firstLoadOnce_;
};

}  // namespace wevra

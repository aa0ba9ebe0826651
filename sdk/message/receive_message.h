#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/net/ws_push_sink.h"

namespace im_proto {
class NewP2PMessageNotify;
class Response;
}  // namespace im_proto

namespace wevra {

class AppliedCommands;
class BatchUpdateManager;
class IMessageConversationSource;
class MessageObj;
class OperateManager;
class RefusedVersions;
struct CommandKey;
struct CommandMessage;

// What a chain knows of the request that brought a page, beside the page's messages.
struct PageRequest {
  // The inbox the request asked about, and the stream cursors of that inbox it was sent with; a stream
  // without one (the chains that send none) counts from its stored cursor, and one named as sent from the top
  // (INT64_MAX: a page no pull of the stream brings again, as a history page) is not held by a refusal.
  int32_t inbox = 0;
  std::optional<int64_t> sentRecent;
  std::optional<int64_t> sentCmd;
  // The badge counts the answer names per conversation, stored in the page's unit before its messages.
  std::vector<std::pair<std::string, int32_t>> badgeCounts;
};

// The single entry of incoming messages: pushes from the long connection (cursor checks, gap pulls) and
// pulled pages (one batch per page). Both run the same dispatch by message type. Its state: the versions the
// stores refused, pushed or pulled, which no cursor the push path stores may pass until a pull brought them;
// the command streams a pull is on its way for, whose cursors no push raises meanwhile; and the commands
// applied lately, so that one that comes again changes nothing.
class ReceiveMessageManager : public IWithContext, public WsPushSink {
 public:
  explicit ReceiveMessageManager(CoreCtx* ctx);
  ~ReceiveMessageManager() override;

  // One push, handled as a burst of one.
  void onNewMessageFromPush(std::shared_ptr<im_proto::Response> response) override;
  // Each push is checked and applied as if it had come alone, in order, but the stored effects of a run
  // of storable pushes are one store unit: then its cursors are stored, then its events raised. A unit
  // the stores refuse is handled again one push a unit, so a refused write costs only its own message.
  void onNewMessagesFromPush(std::vector<std::shared_ptr<im_proto::Response>> responses) override;
  void processP2PMessage(const im_proto::NewP2PMessageNotify& notify);
  // Fetches the page's missing conversations, then applies it (both below).
  void batchProcessMessageFromPull(const std::vector<std::shared_ptr<MessageObj>>& msgs, bool notify);
  // Asks the server for every conversation that an ordinary message of `msgs` names and the store lacks.
  // Blocks on the network: never called while a store or resource lock is held.
  void fetchMissingConversations(const std::vector<std::shared_ptr<MessageObj>>& msgs);
  // The page sink without any network request, so it may run inside the page's store transaction: a
  // conversation still missing is not fetched here, its messages are stored all the same.
  void applyPulledPage(const std::vector<std::shared_ptr<MessageObj>>& msgs, bool notify);
  // applyPulledPage as one store unit, whose commit decides; false when the stores did not keep the page whole.
  // A refused page holds every stream it carries, and every stream of `heldAlong` (what the same answer
  // carries after it, which its chain then leaves unstored), as a refused push holds its own: no push of such
  // a stream is applied from one past the cursor the request was sent with (`request`; else the stored
  // cursor) until a pull moved the cursor there, which brings the page first. The request's badge counts are
  // stored in the same unit. Without a network request, and never called while a store or resource lock is
  // held.
  [[nodiscard]] bool storePageInOneUnit(const std::vector<std::shared_ptr<MessageObj>>& msgs, bool notify,
                                        const std::vector<std::shared_ptr<MessageObj>>& heldAlong,
                                        const PageRequest& request = {});

  // The mixed chain's run for an inbox, begun before it reads the cursors it sends and ended on every path.
  // Meanwhile a pushed command of the inbox is applied as ever, but its push does not raise the inbox's
  // command cursor: the run's page, which may carry the command too, raises it once kept, and a refused page
  // then holds the stream from the cursor the run sent. `commandPartStored`: the run kept the inbox's command
  // stream to its end (an answer's command part that has no more, or an answer without one). Until an inbox's
  // first run since the launch did, no push raises its command cursor either: a page refused in the last launch
  // held it from a cursor that launch forgot. A command push left to the pull opens that window again, until a
  // run begun after it kept the stream to its end.
  void beginCommandPull(int32_t inboxType);
  void endCommandPull(int32_t inboxType, bool commandPartStored);

  // Where the order of a run of pushes against a pull that begins is decided: a run of pushes has checked
  // what is held back and not yet stored its cursors; a pull that begins waits for such a run.
  enum class OrderPoint { kPushRunChecked, kPullWaitsForPushRun };
  using OrderHook = void (*)(OrderPoint);
  // Tests only: called at each point on the thread that reaches it. None by default.
  static void setOrderHookForTesting(OrderHook hook);

  // Dispatch by type; a null batch means a pushed message whose changes are announced at once.
  void processNewMessage(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch);
  void processRecallMsg(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch);
  void processCmdMessage(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch);
  void processUpdateMessageExt(const std::shared_ptr<MessageObj>& msg,
                               const std::shared_ptr<BatchUpdateManager>& batch);
  void processConvDestroy(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch);
  void processUpdateProperty(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch);
  void processTextMessage(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch);

  void processCommandMessage(int32_t commandType, const CommandMessage& command,
                             const std::shared_ptr<BatchUpdateManager>& batch);
  void processCommandMessage_MarkRead(int32_t commandType, const CommandMessage& command,
                                      const std::shared_ptr<BatchUpdateManager>& batch);
  void processCommandMessage_DeleteConv(int32_t commandType, const CommandMessage& command,
                                        const std::shared_ptr<BatchUpdateManager>& batch);
  void processCommandMessage_ParticipantUpdate(int32_t commandType, const CommandMessage& command,
                                               const std::shared_ptr<BatchUpdateManager>& batch);
  void updateConversationSetting(const CommandMessage& command);
  void processCommandMessage_KickedOut(const std::string& convId, const std::shared_ptr<BatchUpdateManager>& batch);

  // Completes the incoming copy from the stored one (either may be null). A copy older than the stored one
  // (lower version) keeps the stored content, ext and version.
  static void mergeLocalMsg(const std::shared_ptr<MessageObj>& incoming, const std::shared_ptr<MessageObj>& stored);

 private:
  enum class PushKind;
  static PushKind kindOf_(const im_proto::Response* response);

  // Both push entries; a sink that wraps them (a checking one) overrides either without the other.
  void handleBurst_(std::vector<std::shared_ptr<im_proto::Response>>& responses);

  void announceChanged_(const std::vector<std::shared_ptr<MessageObj>>& changed,
                        const std::shared_ptr<BatchUpdateManager>& batch);
  bool contextLive_() const;
  // Runs one push's handling; an exception is logged and ends only that push's handling.
  static void contained_(const char* what, const std::function<void()>& handle);
  // A command that deletes a conversation (or clears it) ends its unit.
  static bool canDeleteConversation_(const MessageObj& msg);
  // storeInOneUnit_ with an exception counted as a refused unit.
  bool tryUnit_(const std::vector<std::shared_ptr<im_proto::Response>>& pushes);
  // Runs the action once the store unit open on this thread committed (at once outside a unit).
  void afterCommit_(std::function<void()> action);
  void refreshAfterCommit_(const std::shared_ptr<IMessageConversationSource>& convs, const std::string& convId,
                           int64_t shortId, int32_t inboxType, int32_t convType);
  // A push that is not stored here: a peer notify, a malformed push, one left to a pull.
  void handleUnstoredPush_(PushKind kind, const std::shared_ptr<im_proto::Response>& response);
  // Stores a run of storable pushes and empties it.
  void storePushes_(std::vector<std::shared_ptr<im_proto::Response>>& run);
  // One unit for all of `unit`, or, when the stores refused it, one unit a push; empties it. A push refused
  // in a unit of its own is remembered as refused.
  void storeUnitOrEachPush_(std::vector<std::shared_ptr<im_proto::Response>>& unit);
  // An ordinary message whose conversation is not stored: it is asked for before the message is stored.
  bool lacksConversation_(OperateManager& op, const MessageObj& msg);
  // The cursor checks, the stored effects, the cursors and the events of `pushes` as one unit; false
  // when the unit was not kept (nothing of it is then stored, announced or covered by a cursor). True too
  // when only its conversation store's COMMIT failed: its messages are kept and announced, no cursor
  // moves, its pushes count as refused and its inboxes are pulled, so the unit is not tried again. A push
  // after a refused push or page of its inbox and stream is not applied: the pull brings both, in order.
  bool storeInOneUnit_(const std::vector<std::shared_ptr<im_proto::Response>>& pushes);
  // The dispatch; false when the message could not be applied (context gone, store not open, not stored),
  // so a push leaves its cursor where it was and the next pull brings the message again. `pushedCmdIndex`:
  // the command index a push names for its message (0 for a page).
  bool dispatch_(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch,
                 int64_t pushedCmdIndex = 0);
  static CommandKey commandKeyOf_(const MessageObj& msg, int64_t pushedCmdIndex);
  // A command applied before (in a kept unit, or earlier in this one): dropped whole.
  bool repeatsAppliedCommand_(const MessageObj& msg, int64_t pushedCmdIndex);
  // Reads back, once, the commands a push applied in an earlier launch while their cursor was held back.
  void loadAppliedCommands_();
  // Of `inboxes`, those whose command cursor no push may raise now (a pull on its way, or none since the launch,
  // or since a command push was left to the pull, kept the stream to its end), and of those the ones a pull
  // must be posted for: a window no pull on its way will end, left open by a pull that ended or by a launch that
  // did not pull the inbox. Under unitOrderLock_, so no pull begins meanwhile.
  struct CommandHolds {
    std::set<int32_t> heldBack;
    std::set<int32_t> toPull;
  };
  CommandHolds commandHolds_(const std::set<int32_t>& inboxes);
  // A command push of `inbox` left to the pull: no push raises the inbox's command cursor until a pull begun
  // after now kept the stream to its end, so none passes the command before the pull brought it.
  void reopenCommandWindow_(int32_t inbox);
  // The commands a kept push unit applied while their cursor was held back come again with the next pull,
  // possibly after the next launch: they are kept in the user's key-value store until a cursor covers them.
  void persistHeldBackCommands_(const std::vector<CommandKey>& applied, const std::set<int32_t>& heldBack);
  bool storeText_(const std::shared_ptr<MessageObj>& msg, const std::shared_ptr<BatchUpdateManager>& batch);
  // A mixed pull of the response's inbox, when it names one. At most one is posted and not yet begun per inbox:
  // the one posted reads the cursors only once it begins, so it brings whatever every push before that wanted.
  void postGapPull_(const im_proto::Response& response);
  void postPullOf_(int32_t inbox);
  void holdPageStreams_(const std::vector<std::shared_ptr<MessageObj>>& msgs,
                        const std::vector<std::shared_ptr<MessageObj>>& heldAlong, const PageRequest& request);

  std::unique_ptr<RefusedVersions> refused_;
  std::unique_ptr<AppliedCommands> applied_;
  std::atomic<bool> appliedLoaded_{false};
  // Held by a run of pushes from its cursor checks to its stored cursors, by a pulled page's unit until a
  // refusal is remembered, and by the start of a command pull: no push is admitted against a memory that a
  // page being stored may still change, and no pull reads the command cursor it sends while a run of pushes
  // may still raise it.
  std::mutex unitOrderLock_;
  std::mutex commandPullsLock_;  // guards the four below
  // The tickets of the pulls on their way, per inbox, oldest first; a pull's ticket counts the pulls begun
  // before it and itself.
  std::map<int32_t, std::deque<uint64_t>> commandPullsOnWay_;
  uint64_t commandPullsBegun_ = 0;
  // The count of pulls begun when a command push was last left to the pull: only a later one ends a window.
  uint64_t commandWindowReopenedAt_ = 0;
  // The inboxes pulled since the launch, each with whether its window has ended.
  std::map<int32_t, bool> commandsPulled_;
  std::mutex gapPullsLock_;  // guards gapPullsPosted_
  // The inboxes with a pull posted whose task has not begun.
  std::set<int32_t> gapPullsPosted_;
};

}  // namespace wevra

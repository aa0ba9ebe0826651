#include "sdk/message/receive_message.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MMKV.h"
#include "im_api.pb.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/applied_commands.h"
#include "sdk/message/batch_update_manager.h"
#include "sdk/message/message_hooks.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/model/web_payload.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/safe_method.h"
#include "sdk/utils/time_utils.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

constexpr int32_t kNewMsgNotify = 500;
constexpr int32_t kNewP2PMsgNotify = 504;
constexpr int32_t kSpecialTypeFloor = 50000;
constexpr int32_t kTypeRecall = 40001;
constexpr int32_t kTypeCommand = 50001;
constexpr int32_t kTypeExtUpdate = 50002;
constexpr int32_t kTypeConvDestroy = 50005;
constexpr int32_t kTypeProperty = 70002;
constexpr int32_t kP2PStrangerRefresh = 50015;
constexpr int32_t kP2PReadIndex = 50013;
// The stranger box lives in inbox 1 whatever inbox the notify came through.
constexpr int32_t kStrangerInbox = 1;
// The commands a push applied while their command cursor was held back, in the user's key-value store (the
// cursors' store), as AppliedCommands::format writes them.
const std::string kAppliedCommandsKey = "key_applied_cmd_index";
// The inboxes remembered as pulled since the launch. Only pulled inboxes enter; one past the bound keeps its
// window for the run, which only keeps its pushes from raising its command cursor or posting a pull for it.
constexpr size_t kCommandSyncedInboxesKept = 64;

std::atomic<ReceiveMessageManager::OrderHook> orderHookForTesting{nullptr};

void reachOrderPoint(ReceiveMessageManager::OrderPoint point) {
  if (auto hook = orderHookForTesting.load(std::memory_order_relaxed)) {
    hook(point);
  }
}

LoggerManager& log() { return LoggerManager::get_instance(); }

std::string clientIdOf(const im_proto::MessageBody& body) {
  auto it = body.ext().find("s:client_message_id");
  return it == body.ext().end() ? std::string() : it->second;
}

// A command that came again is dropped as if it had not come; only this line tells.
void logRepeatedCommand(const MessageObj& msg, int64_t pushedCmdIndex) {
  log().info("ReceiveMessageManager::processCmdMessage, applied before, dropped, convId:{}, serverId:{}, index:{}",
             msg.conversationId, msg.serverId, pushedCmdIndex);
}

// A storable push's message, made anew for each use: applying it changes the object.
std::shared_ptr<MessageObj> pushedMessageOf(const im_proto::Response& response) {
  return std::make_shared<MessageObj>(response.inbox_type(), response.body().has_new_message_notify().message(),
                                      MessageSource::kPush, response.log_id(), false);
}

}  // namespace

// The versions the stores refused, per inbox and stream (ordinary messages and commands, each with a cursor of its
// own), of pushes and of pulled pages alike. A cursor stored past a refused version would make the pull that
// starts from it skip that version for good, so the push path stores none that reaches one. A pushed version is
// known; a page's messages name no version of their stream, so a refused page counts from one past the cursor
// its request was sent with (the stream's stored cursor when the chain names none): every push at or above that
// is left to the pull, which brings the page again before them. A refused version is forgotten once the stored
// cursor covers it (only a pull raises it that far, after storing every page up to there) or, for a push, once
// the same push came again and was kept.
class RefusedVersions {
 public:
  struct Stream {
    int32_t inbox;
    bool commands;
    auto operator<=>(const Stream&) const = default;
  };
  struct Refused {
    std::set<int64_t> pushes;
    // The lowest version a refused page of the stream may hold; none while no page is held.
    std::optional<int64_t> pageFrom;
  };
  using Versions = std::map<Stream, Refused>;

  static int64_t coveredBy(IMessageCursorStore& cursors, const Stream& stream) {
    return stream.commands ? cursors.cmdVersion(stream.inbox) : cursors.recentVersion(stream.inbox);
  }

  // What is still refused, once what the stored cursors cover is forgotten.
  Versions current(IMessageCursorStore& cursors) {
    std::lock_guard lock(lock_);
    for (auto it = versions_.begin(); it != versions_.end();) {
      const int64_t covered = coveredBy(cursors, it->first);
      Refused& refused = it->second;
      refused.pushes.erase(refused.pushes.begin(), refused.pushes.upper_bound(covered));
      if (refused.pageFrom && *refused.pageFrom <= covered) {
        refused.pageFrom.reset();
      }
      it = refused.pushes.empty() && !refused.pageFrom ? versions_.erase(it) : std::next(it);
    }
    return versions_;
  }
  void add(const Stream& stream, int64_t version) {
    std::lock_guard lock(lock_);
    auto& versions = versions_[stream].pushes;
    versions.insert(version);
    // Pushes above the lowest refused one are not applied, so only pushes arriving in falling order add to
    // this; past the bound the highest is let go (the lowest still holds the cursors below all of them).
    if (versions.size() > kMaxRefusedPerStream) {
      versions.erase(std::prev(versions.end()));
    }
  }
  // `from`: one past the cursor the page was asked from; `covered`: the stream's stored cursor. The lower of
  // two holds not yet covered stays, so one value a stream holds every refused page.
  void addPage(const Stream& stream, int64_t from, int64_t covered) {
    std::lock_guard lock(lock_);
    std::optional<int64_t>& held = versions_[stream].pageFrom;
    held = held && *held > covered ? std::min(*held, from) : from;
  }
  void forget(const std::vector<std::pair<Stream, int64_t>>& kept) {
    std::lock_guard lock(lock_);
    for (const auto& [stream, version] : kept) {
      auto it = versions_.find(stream);
      if (it != versions_.end() && it->second.pushes.erase(version) > 0 && it->second.pushes.empty() &&
          !it->second.pageFrom) {
        versions_.erase(it);
      }
    }
  }

 private:
  static constexpr size_t kMaxRefusedPerStream = 1024;

  std::mutex lock_;  // guards versions_
  Versions versions_;
};

namespace {

RefusedVersions::Stream streamOf(const im_proto::Response& response) {
  const int32_t type = response.body().has_new_message_notify().message().message_type();
  return {response.inbox_type(), type >= kSpecialTypeFloor};
}

// The cursor value the push moves its stream's cursor to once stored.
int64_t versionOf(const im_proto::Response& response) {
  const im_proto::NewMessageNotify& notify = response.body().has_new_message_notify();
  return streamOf(response).commands ? notify.cmd_message_index() : notify.conversation_version();
}

// The stream cursors as a run of pushes leaves them once stored: each inbox's stored value, raised by the
// pushes checked so far. Nothing is written before store(), so no cursor covers a message whose unit has
// not committed. The stored cursors only ever rise, so the highest value per inbox is all store() needs.
class PendingCursors {
 public:
  PendingCursors(IMessageCursorStore& stored, RefusedVersions::Versions refused)
      : stored_(stored), refused_(std::move(refused)) {}

  int64_t recent(int32_t inbox) const { return std::max(stored_.recentVersion(inbox), valueOf(recent_, inbox)); }
  int64_t radical(int32_t inbox) const {
    return std::max(stored_.radicalRecentVersion(inbox), valueOf(radical_, inbox));
  }
  void raiseRecent(int32_t inbox, int64_t version) { raise(recent_, inbox, version); }
  void raiseRadical(int32_t inbox, int64_t version) { raise(radical_, inbox, version); }
  void raiseCmd(int32_t inbox, int64_t version) { raise(cmd_, inbox, version); }

  // Whether the push may be applied: it comes before every refused push and page of its stream, or it is the
  // lowest refused push come again (then the pushes after it in the run are checked as if it was kept). One
  // after a refused push or within or after a refused page waits for the pull, which brings them in order:
  // applied now, its cursor would pass what was refused, or the pull would apply it a second time. No push
  // counts as a refused page's come again: the page's versions are not known one by one.
  bool admits(const im_proto::Response& response) {
    const RefusedVersions::Stream stream = streamOf(response);
    const int64_t version = versionOf(response);
    auto it = refused_.find(stream);
    if (it == refused_.end()) {
      return true;
    }
    RefusedVersions::Refused& refused = it->second;
    if (refused.pageFrom && version >= *refused.pageFrom) {
      return false;
    }
    if (refused.pushes.empty() || version < *refused.pushes.begin()) {
      return true;
    }
    if (version != *refused.pushes.begin()) {
      return false;
    }
    refused.pushes.erase(refused.pushes.begin());
    readmitted_.emplace_back(stream, version);
    return true;
  }
  // The refused pushes that came again in the run, forgotten once it is kept.
  const std::vector<std::pair<RefusedVersions::Stream, int64_t>>& readmitted() const { return readmitted_; }

  // The radical cursor before the recent one, as a lone push moves them. The command cursors of `cmdHeldBack`
  // stay: a pull of their stream raises them.
  void store(const std::set<int32_t>& cmdHeldBack) const {
    for (const auto& [inbox, version] : radical_) {
      stored_.setRadicalRecentVersion(inbox, version);
    }
    for (const auto& [inbox, version] : recent_) {
      stored_.setRecentVersion(inbox, version);
    }
    for (const auto& [inbox, version] : cmd_) {
      if (cmdHeldBack.contains(inbox)) {
        log().info(
            "ReceiveMessageManager::onNewMessageFromPush, command cursor of inbox {} left for the pull, index:{}",
            inbox, version);
        continue;
      }
      stored_.setCmdVersion(inbox, version);
    }
  }

 private:
  using Versions = std::map<int32_t, int64_t>;
  static int64_t valueOf(const Versions& versions, int32_t inbox) {
    auto it = versions.find(inbox);
    return it == versions.end() ? std::numeric_limits<int64_t>::min() : it->second;
  }
  static void raise(Versions& versions, int32_t inbox, int64_t version) {
    auto [it, added] = versions.try_emplace(inbox, version);
    if (!added) {
      it->second = std::max(it->second, version);
    }
  }

  IMessageCursorStore& stored_;
  RefusedVersions::Versions refused_;
  std::vector<std::pair<RefusedVersions::Stream, int64_t>> readmitted_;
  Versions recent_;
  Versions radical_;
  Versions cmd_;
};

}  // namespace

// What a push is to the push path. Only a notify of one complete message is stored here; the others are
// handled on their own, most by a pull of their inbox.
enum class ReceiveMessageManager::PushKind {
  kNone,
  kPeerNotify,
  kPeerNotifyWithoutBody,
  kOtherCommand,
  kNoBody,
  kNoNotify,
  kNeedPull,
  // A notify that names no message, conversation or client id (a server's own command may carry none) is
  // not applied as a push and must not move a cursor: the pull of its inbox brings it as a page.
  kIncomplete,
  // A notify of the command stream (types from 50000) that names no index in it (the field is optional; the
  // stream counts from 1): no cursor would cover it, no refusal of it could hold the stream, and it could not
  // be told from its page copy by index. The pull of its inbox brings it in order, as a page.
  kUnplaced,
  kStorable,
};

ReceiveMessageManager::PushKind ReceiveMessageManager::kindOf_(const im_proto::Response* response) {
  if (response == nullptr) {
    return PushKind::kNone;
  }
  if (response->cmd() == kNewP2PMsgNotify) {
    return response->has_body() && response->body().has_has_new_p2p_message_notify()
               ? PushKind::kPeerNotify
               : PushKind::kPeerNotifyWithoutBody;
  }
  if (response->cmd() != kNewMsgNotify) {
    return PushKind::kOtherCommand;
  }
  if (!response->has_body()) {
    return PushKind::kNoBody;
  }
  if (!response->body().has_has_new_message_notify()) {
    return PushKind::kNoNotify;
  }
  const im_proto::NewMessageNotify& notify = response->body().has_new_message_notify();
  if (notify.need_pull()) {
    return PushKind::kNeedPull;
  }
  if (!notify.has_message() || notify.message().conversation_id().empty() || clientIdOf(notify.message()).empty()) {
    return PushKind::kIncomplete;
  }
  if (notify.message().message_type() >= kSpecialTypeFloor && notify.cmd_message_index() <= 0) {
    return PushKind::kUnplaced;
  }
  return PushKind::kStorable;
}

ReceiveMessageManager::ReceiveMessageManager(CoreCtx* ctx)
    : IWithContext(ctx), refused_(std::make_unique<RefusedVersions>()), applied_(std::make_unique<AppliedCommands>()) {}

ReceiveMessageManager::~ReceiveMessageManager() = default;

bool ReceiveMessageManager::contextLive_() const {
  return getContext_() != nullptr && !getContext_()->isCoreCtxRelease();
}

void ReceiveMessageManager::onNewMessageFromPush(std::shared_ptr<im_proto::Response> response) {
  std::vector<std::shared_ptr<im_proto::Response>> one;
  one.push_back(std::move(response));
  handleBurst_(one);
}

void ReceiveMessageManager::onNewMessagesFromPush(std::vector<std::shared_ptr<im_proto::Response>> responses) {
  handleBurst_(responses);
}

void ReceiveMessageManager::handleBurst_(std::vector<std::shared_ptr<im_proto::Response>>& responses) {
  // A push that is not stored here is handled after the run before it is stored: what it starts (a pull,
  // a refresh) finds those pushes stored and their cursors moved, as when each push came alone.
  std::vector<std::shared_ptr<im_proto::Response>> run;
  for (auto& response : responses) {
    const PushKind kind = kindOf_(response.get());
    if (kind == PushKind::kStorable) {
      run.push_back(std::move(response));
      continue;
    }
    storePushes_(run);
    contained_("handleUnstoredPush", [&] { handleUnstoredPush_(kind, response); });
  }
  storePushes_(run);
}

// One push's handling failing must not unwind out of the burst and take the pushes after it along.
void ReceiveMessageManager::contained_(const char* what, const std::function<void()>& handle) {
  try {
    handle();
  } catch (const std::exception& e) {
    log().error("ReceiveMessageManager::{} error {}", what, e.what());
  } catch (...) {
    log().error("ReceiveMessageManager::{} error", what);
  }
}

void ReceiveMessageManager::handleUnstoredPush_(PushKind kind, const std::shared_ptr<im_proto::Response>& response) {
  switch (kind) {
    case PushKind::kNone:
      log().error("ReceiveMessageManager::onNewMessageFromPush, empty resp");
      return;
    case PushKind::kPeerNotify:
      processP2PMessage(response->body().has_new_p2p_message_notify());
      return;
    case PushKind::kPeerNotifyWithoutBody:
      log().error("ReceiveMessageManager::NEW_P2P_MSG_NOTIFY, not body");
      return;
    case PushKind::kOtherCommand:
      log().error("ReceiveMessageManager::onNewMessageFromPush, type is not NEW_MSG_NOTIFY {}", response->cmd());
      return;
    case PushKind::kNoBody:
      log().info("ReceiveMessageManager::onNewMessageFromPush error, has_body is false");
      break;
    case PushKind::kNoNotify:
      log().info("ReceiveMessageManager::onNewMessageFromPush error, has_has_new_message_notify is false");
      break;
    case PushKind::kNeedPull:
      log().info("ReceiveMessageManager::onNewMessageFromPush, need pull:{}",
                 response->body().has_new_message_notify().need_pull());
      break;
    case PushKind::kIncomplete:
      log().info("ReceiveMessageManager::onNewMessageFromPush, incomplete message left to a pull, has message:{}",
                 response->body().has_new_message_notify().has_message());
      break;
    case PushKind::kUnplaced:
      log().info("ReceiveMessageManager::onNewMessageFromPush, command without an index left to a pull, type:{}",
                 response->body().has_new_message_notify().message().message_type());
      break;
    case PushKind::kStorable:
      return;
  }
  const im_proto::NewMessageNotify& notify = response->body().has_new_message_notify();
  if (notify.has_message() && notify.message().message_type() >= kSpecialTypeFloor) {
    reopenCommandWindow_(response->inbox_type());
  }
  postGapPull_(*response);
}

void ReceiveMessageManager::storePushes_(std::vector<std::shared_ptr<im_proto::Response>>& run) {
  if (run.empty()) {
    return;
  }
  auto pushes = std::exchange(run, {});
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto cursors = resolve<IMessageCursorStore>(ServiceIdentity::kCursorManager);
  if (!contextLive_() || !op || !op->isInitSuccess() || !cursors) {
    // Nothing can be stored yet; the cursor stays, so the next pull brings the message.
    for (size_t i = 0; i < pushes.size(); ++i) {
      log().info("ReceiveMessageManager::onNewMessageFromPush, store not ready, push left to the next pull");
    }
    return;
  }
  // A missing conversation is fetched before the unit takes the stores' locks. The unit is cut before a
  // push that needs such a fetch, so the fetch and what it announces come where they came when each
  // push came alone; and a push that can delete a conversation ends its unit, so that a later push of
  // that conversation finds it missing and asks for it, as it would have alone.
  std::vector<std::shared_ptr<im_proto::Response>> unit;
  for (const auto& response : pushes) {
    std::shared_ptr<MessageObj> msg;
    contained_("storePushes", [&] { msg = pushedMessageOf(*response); });
    if (!msg) {
      // Not stored, so its cursor is not raised past it: the pull of its inbox brings it.
      continue;
    }
    if (lacksConversation_(*op, *msg)) {
      storeUnitOrEachPush_(unit);
      contained_("fetchMissingConversations", [&] { fetchMissingConversations({msg}); });
    }
    unit.push_back(response);
    if (canDeleteConversation_(*msg)) {
      storeUnitOrEachPush_(unit);
    }
  }
  storeUnitOrEachPush_(unit);
}

bool ReceiveMessageManager::canDeleteConversation_(const MessageObj& msg) {
  if (msg.type != kTypeCommand) {
    return false;
  }
  CommandMessage command;
  try {
    from_json(Tavrin::parseJson(msg.content), command);
  } catch (const std::exception&) {
    return false;  // dropped by the dispatch as well
  }
  return command.command_type == 3 || command.command_type == 620 || command.command_type == 1010;
}

bool ReceiveMessageManager::tryUnit_(const std::vector<std::shared_ptr<im_proto::Response>>& pushes) {
  bool decided = false;
  contained_("storeInOneUnit", [&] { decided = storeInOneUnit_(pushes); });
  return decided;
}

void ReceiveMessageManager::storeUnitOrEachPush_(std::vector<std::shared_ptr<im_proto::Response>>& unit) {
  auto pushes = std::exchange(unit, {});
  if (pushes.empty() || tryUnit_(pushes)) {
    return;
  }
  if (pushes.size() == 1) {
    refused_->add(streamOf(*pushes.front()), versionOf(*pushes.front()));
    return;
  }
  // The unit was rolled back whole; each push again in a unit of its own, as if it had come alone.
  for (const auto& response : pushes) {
    if (!contextLive_()) {
      return;
    }
    if (!tryUnit_({response})) {
      refused_->add(streamOf(*response), versionOf(*response));
    }
  }
}

bool ReceiveMessageManager::storeInOneUnit_(const std::vector<std::shared_ptr<im_proto::Response>>& pushes) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto cursors = resolve<IMessageCursorStore>(ServiceIdentity::kCursorManager);
  if (!op || !cursors) {
    return false;
  }
  auto ab = resolve<ABManager>(ServiceIdentity::kABManager);
  const bool dualCursor = ab && ab->getRecentCursorOpt();

  // From the check to the stored cursors, no pulled page's unit runs: a page refused meanwhile would hold its
  // streams only after this run was admitted against a memory without it, and its cursors would pass the page.
  std::unique_lock order(unitOrderLock_);
  // The cursor checks first, each push against the cursors as the pushes before it leave them once
  // stored; the stores are written only after, and the cursors only once the stores kept everything.
  PendingCursors pending(*cursors, refused_->current(*cursors));
  // What is held back is decided before anything is applied, and holds for the whole run: no pull begins while
  // the run holds the order lock.
  std::set<int32_t> cmdInboxes;
  for (const auto& response : pushes) {
    if (streamOf(*response).commands) {
      cmdInboxes.insert(response->inbox_type());
    }
  }
  CommandHolds holds = commandHolds_(cmdInboxes);
  std::vector<std::shared_ptr<im_proto::Response>> applied;
  std::vector<std::shared_ptr<im_proto::Response>> gapPulls;
  std::set<int32_t> reopened;
  // A command left to the pull holds its stream's cursor from the pushes after it, in this run as after it.
  const auto leaveToThePull = [&](const std::shared_ptr<im_proto::Response>& response) {
    gapPulls.push_back(response);
    if (streamOf(*response).commands) {
      reopened.insert(response->inbox_type());
      holds.heldBack.insert(response->inbox_type());
    }
  };
  const auto leftToThePull = [&](const std::shared_ptr<im_proto::Response>& response) {
    log().info(
        "ReceiveMessageManager::onNewMessageFromPush, after a refused push or page of its inbox, left to the pull, "
        "version:{}",
        versionOf(*response));
    leaveToThePull(response);
  };
  for (const auto& response : pushes) {
    const im_proto::NewMessageNotify& notify = response->body().has_new_message_notify();
    const int32_t inbox = response->inbox_type();
    const int32_t type = notify.message().message_type();
    const int64_t prev = notify.previous_conversation_version();
    if (type >= kSpecialTypeFloor) {
      // A page names its commands by server id only: applied now without one, this command would apply again
      // with the page that brings it.
      if (type == kTypeCommand && notify.message().server_message_id() == 0 && holds.heldBack.contains(inbox)) {
        log().info(
            "ReceiveMessageManager::onNewMessageFromPush, command without a server id while its stream is held back, "
            "left to the pull, index:{}",
            notify.cmd_message_index());
        leaveToThePull(response);
        continue;
      }
      // Commands have no gap check of their own; only a refused one before them holds them back.
      if (!pending.admits(*response)) {
        leftToThePull(response);
        continue;
      }
      applied.push_back(response);
      pending.raiseCmd(inbox, notify.cmd_message_index());
      continue;
    }
    if (!dualCursor) {
      const int64_t local = pending.recent(inbox);
      if (prev <= local) {
        if (!pending.admits(*response)) {
          leftToThePull(response);
          continue;
        }
        applied.push_back(response);
        pending.raiseRecent(inbox, notify.conversation_version());
        continue;
      }
      log().info("ReceiveMessageManager::onNewMessageFromPush error, pre version:{}, local version:{}, type:{}",
                 prev, local, type);
      gapPulls.push_back(response);
      continue;
    }
    const int64_t radical = pending.radical(inbox);
    if (radical < prev) {
      log().info("ReceiveMessageManager::onNewMessageFromPush error, pre cursor:{}, radical recent cursor:{}", prev,
                 radical);
      gapPulls.push_back(response);
      continue;
    }
    if (!pending.admits(*response)) {
      leftToThePull(response);
      continue;
    }
    applied.push_back(response);
    pending.raiseRadical(inbox, notify.conversation_version());
    const int64_t local = pending.recent(inbox);
    if (prev <= local) {
      pending.raiseRecent(inbox, notify.conversation_version());
      continue;
    }
    log().info("ReceiveMessageManager::onNewMessageFromPush error, pre cursor:{}, recent cursor:{}", prev, local);
    gapPulls.push_back(response);
  }
  for (int32_t inbox : reopened) {
    reopenCommandWindow_(inbox);
  }

  if (!applied.empty()) {
    // Every stored effect of the run, whatever the pushes' types, is one unit whose commit decides: a
    // refused write leaves every cursor and drops every event and after-commit action the unit raised.
    // The facade holds them until its commit; this hold keeps them until the cursors are stored too.
    CoreEventbus::HeldEvents events(resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus));
    bool messagesKept = false;
    AppliedCommands::Unit commands(*applied_);
    const bool kept = op->writeInOneTransaction(
        "pushedMessage",
        [&] {
          for (const auto& response : applied) {
            const im_proto::NewMessageNotify& notify = response->body().has_new_message_notify();
            auto msg = pushedMessageOf(*response);
            // Its cursor moves all the same: the command was applied.
            if (repeatsAppliedCommand_(*msg, notify.cmd_message_index())) {
              continue;
            }
            op->updateBadgeCount(notify.message().conversation_id(), notify.badge_count());
            if (!dispatch_(msg, nullptr, notify.cmd_message_index())) {
              return false;
            }
          }
          return true;
        },
        &messagesKept);
    // A unit whose conversation store alone failed counts as refused here: the pull brings its commands
    // again, and they must apply then.
    const std::vector<CommandKey> keptCommands = commands.end(kept);
    reachOrderPoint(OrderPoint::kPushRunChecked);
    if (!kept && !messagesKept) {
      return false;
    }
    if (kept) {
      // Also when the context's release began since the commit: a cursor left below a kept unit, or a held-back
      // command not kept across the launch, would have the next launch apply the command again. The release
      // closes the key-value store only after the pools that run pushes and pulls are joined; a store already
      // closed (a push on a thread of its own) is not resolved, and nothing is stored.
      pending.store(holds.heldBack);
      refused_->forget(pending.readmitted());
      persistHeldBackCommands_(keptCommands, holds.heldBack);
      // A window that no pull on its way will end: the pull a command pushed into it posts, once per inbox.
      for (const auto& response : applied) {
        if (streamOf(*response).commands && holds.toPull.erase(response->inbox_type()) > 0) {
          gapPulls.push_back(response);
        }
      }
    } else {
      // The message store committed and the conversation store's COMMIT failed: the stored messages are
      // announced (the facade passed on only their events), no cursor moves, and the pull of each inbox
      // writes the rest. Tried again push by push, the unit would find its messages stored and announce
      // nothing. Its pushes count as refused, so no later push raises a cursor past them before that pull.
      for (const auto& response : applied) {
        refused_->add(streamOf(*response), versionOf(*response));
      }
      std::set<int32_t> pulled;
      for (const auto& response : gapPulls) {
        if (response->has_inbox_type()) {
          pulled.insert(response->inbox_type());
        }
      }
      for (const auto& response : applied) {
        if (response->has_inbox_type() && pulled.insert(response->inbox_type()).second) {
          gapPulls.push_back(response);
        }
      }
    }
    // What the unit starts outside the stores may store a page itself.
    order.unlock();
    events.release();
  }
  for (const auto& response : gapPulls) {
    postGapPull_(*response);
  }
  return true;
}

CommandKey ReceiveMessageManager::commandKeyOf_(const MessageObj& msg, int64_t pushedCmdIndex) {
  return {msg.serverId, msg.inboxType, std::max<int64_t>(pushedCmdIndex, 0)};
}

bool ReceiveMessageManager::repeatsAppliedCommand_(const MessageObj& msg, int64_t pushedCmdIndex) {
  if (msg.type != kTypeCommand) {
    return false;
  }
  loadAppliedCommands_();
  if (!applied_->applied(commandKeyOf_(msg, pushedCmdIndex))) {
    return false;
  }
  logRepeatedCommand(msg, pushedCmdIndex);
  return true;
}

namespace {

std::shared_ptr<MMKV> userStoreOf(const IWithContext& service) {
  auto kv = service.resolve<KVManager>(ServiceIdentity::kKVManager);
  return kv ? kv->getMMKV() : nullptr;
}

AppliedCommands::CursorOf cmdCursorOf(const std::shared_ptr<IMessageCursorStore>& cursors) {
  return [cursors](int32_t inbox) { return cursors->cmdVersion(inbox); };
}

AppliedCommands::Writer writerOf(const std::shared_ptr<MMKV>& store) {
  return [store](const std::string& text) {
    if (text.empty()) {
      store->removeValueForKey(kAppliedCommandsKey);
    } else if (!store->set(text, kAppliedCommandsKey)) {
      log().warning("ReceiveMessageManager, applied commands not stored, {} chars", text.size());
    }
  };
}

}  // namespace

void ReceiveMessageManager::loadAppliedCommands_() {
  if (appliedLoaded_.load()) {
    return;
  }
  auto store = userStoreOf(*this);
  auto cursors = resolve<IMessageCursorStore>(ServiceIdentity::kCursorManager);
  if (!store || !cursors) {
    return;
  }
  std::string text;
  // The stored value is outside input: one longer than any this code writes is not read at all.
  if (store->containsKey(kAppliedCommandsKey)) {
    const size_t size = store->getValueSize(kAppliedCommandsKey, true);
    if (size <= AppliedCommands::kPersistedTextMaxChars) {
      (void)store->getString(kAppliedCommandsKey, text);
    } else {
      log().warning("ReceiveMessageManager, stored applied commands ignored, {} bytes", size);
    }
  }
  applied_->load(text, cmdCursorOf(cursors));
  appliedLoaded_ = true;
}

ReceiveMessageManager::CommandHolds ReceiveMessageManager::commandHolds_(const std::set<int32_t>& inboxes) {
  auto puller = resolve<IMessagePuller>(ServiceIdentity::kPullManager);
  const bool launched = puller && puller->isDataInitSuccess();
  std::lock_guard lock(commandPullsLock_);
  CommandHolds holds;
  for (int32_t inbox : inboxes) {
    auto onWay = commandPullsOnWay_.find(inbox);
    const bool pulling = onWay != commandPullsOnWay_.end() && !onWay->second.empty();
    auto pulled = commandsPulled_.find(inbox);
    const bool windowEnded = pulled != commandsPulled_.end() && pulled->second;
    if (pulling || !windowEnded) {
      holds.heldBack.insert(inbox);
    }
    // Before the inbox's first pull of the launch ended, that pull is still to come; once the launch is done, one
    // it did not pull has none to come.
    if (!pulling && !windowEnded && (pulled != commandsPulled_.end() || launched)) {
      holds.toPull.insert(inbox);
    }
  }
  return holds;
}

void ReceiveMessageManager::reopenCommandWindow_(int32_t inbox) {
  std::lock_guard lock(commandPullsLock_);
  // A pull begun before now may have been answered before the server had the command; one begun later brings
  // it, or names more to come. One count for every inbox: only the pulls on their way meanwhile end no window.
  commandWindowReopenedAt_ = commandPullsBegun_;
  auto pulled = commandsPulled_.find(inbox);
  if (pulled != commandsPulled_.end()) {
    pulled->second = false;
  }
}

void ReceiveMessageManager::persistHeldBackCommands_(const std::vector<CommandKey>& applied,
                                                     const std::set<int32_t>& heldBack) {
  std::vector<CommandKey> kept;
  for (const CommandKey& key : applied) {
    if (heldBack.contains(key.inbox)) {
      kept.push_back(key);
    }
  }
  auto store = userStoreOf(*this);
  auto cursors = resolve<IMessageCursorStore>(ServiceIdentity::kCursorManager);
  if (kept.empty() || !store || !cursors) {
    return;
  }
  applied_->persist(kept, cmdCursorOf(cursors), writerOf(store));
}

void ReceiveMessageManager::setOrderHookForTesting(OrderHook hook) { orderHookForTesting.store(hook); }

void ReceiveMessageManager::beginCommandPull(int32_t inboxType) {
  // No run of pushes is between its checks and its stored cursors now: the command cursor the pull reads next
  // is what every run before it left, and no run after it raises it.
  std::unique_lock order(unitOrderLock_, std::try_to_lock);
  if (!order.owns_lock()) {
    reachOrderPoint(OrderPoint::kPullWaitsForPushRun);
    order.lock();
  }
  std::lock_guard lock(commandPullsLock_);
  commandPullsOnWay_[inboxType].push_back(++commandPullsBegun_);
}

void ReceiveMessageManager::endCommandPull(int32_t inboxType, bool commandPartStored) {
  {
    std::lock_guard lock(commandPullsLock_);
    // Of several pulls of one inbox on their way, the oldest is taken as the one that ends: an older ticket
    // ends a window only where the newer one would.
    uint64_t ticket = 0;
    auto onWay = commandPullsOnWay_.find(inboxType);
    if (onWay != commandPullsOnWay_.end()) {
      if (!onWay->second.empty()) {
        ticket = onWay->second.front();
        onWay->second.pop_front();
      }
      if (onWay->second.empty()) {
        commandPullsOnWay_.erase(onWay);
      }
    }
    auto pulled = commandsPulled_.find(inboxType);
    if (pulled == commandsPulled_.end() && commandsPulled_.size() < kCommandSyncedInboxesKept) {
      pulled = commandsPulled_.emplace(inboxType, false).first;
    }
    if (commandPartStored && ticket > commandWindowReopenedAt_ && pulled != commandsPulled_.end()) {
      pulled->second = true;
    }
  }
  if (!commandPartStored) {
    return;
  }
  // What the stored part covers is no longer kept across a launch.
  loadAppliedCommands_();
  auto store = userStoreOf(*this);
  auto cursors = resolve<IMessageCursorStore>(ServiceIdentity::kCursorManager);
  if (store && cursors) {
    applied_->prunePersisted(cmdCursorOf(cursors), writerOf(store));
  }
}

void ReceiveMessageManager::postGapPull_(const im_proto::Response& response) {
  if (response.has_inbox_type()) {
    postPullOf_(response.inbox_type());
  }
}

void ReceiveMessageManager::postPullOf_(int32_t inbox) {
  log().info("ReceiveMessageManager::onNewMessageFromPush, needGetUserMessage");
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools || !contextLive_()) {
    return;
  }
  {
    std::lock_guard lock(gapPullsLock_);
    if (!gapPullsPosted_.insert(inbox).second) {
      log().info("ReceiveMessageManager::onNewMessageFromPush, a pull of inbox {} is posted already", inbox);
      return;
    }
  }
  // The pool is joined before the context goes, so the task may use the service it resolves there.
  pools->postInMiscPool([this, inbox] {
    {
      // Before the pull reads the cursors it sends: a push from now on may come after that, and posts a pull
      // of its own, which a busy chain runs after this one.
      std::lock_guard lock(gapPullsLock_);
      gapPullsPosted_.erase(inbox);
    }
    if (!contextLive_()) {
      return;
    }
    if (auto puller = resolve<IMessagePuller>(ServiceIdentity::kPullManager)) {
      puller->getUserMsg(inbox, MessageSource::kMixedPull);
    }
  });
}

void ReceiveMessageManager::processP2PMessage(const im_proto::NewP2PMessageNotify& notify) {
  if (notify.message_type() == kP2PStrangerRefresh) {
    log().info("P2P通知拉取拉陌生人消息");
    if (auto puller = resolve<IMessagePuller>(ServiceIdentity::kPullManager)) {
      puller->refreshStrangerConvs(kStrangerInbox);
    }
  } else if (notify.message_type() == kP2PReadIndex) {
    if (auto members = resolve<IMessageMemberEvents>(ServiceIdentity::kGroupMemberManager)) {
      members->onReceiveP2PMessage(notify);
    }
  }
}

void ReceiveMessageManager::batchProcessMessageFromPull(const std::vector<std::shared_ptr<MessageObj>>& msgs,
                                                        bool notify) {
  fetchMissingConversations(msgs);
  applyPulledPage(msgs, notify);
}

void ReceiveMessageManager::fetchMissingConversations(const std::vector<std::shared_ptr<MessageObj>>& msgs) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto convs = resolve<IMessageConversationSource>(ServiceIdentity::kConversationManager);
  if (!op || !convs) {
    return;
  }
  std::set<std::string> asked;
  for (const auto& msg : msgs) {
    if (!msg || msg->type == kTypeRecall || !msg->isNormalMsg() || !asked.insert(msg->conversationId).second) {
      continue;
    }
    if (!contextLive_()) {
      return;
    }
    if (op->getCopyConversation(msg->conversationId)) {
      continue;
    }
    log().warning("ReceiveMessageManager::processTextMessage, no local conv {}", msg->conversationId);
    (void)convs->refreshSync(msg->conversationId, msg->convShortId, msg->inboxType, msg->convType);
  }
}

// As fetchMissingConversations picks what to ask for.
bool ReceiveMessageManager::lacksConversation_(OperateManager& op, const MessageObj& msg) {
  return msg.type != kTypeRecall && msg.isNormalMsg() && !op.getCopyConversation(msg.conversationId);
}

void ReceiveMessageManager::applyPulledPage(const std::vector<std::shared_ptr<MessageObj>>& msgs, bool notify) {
  if (msgs.empty()) {
    return;
  }
  auto batch = std::make_shared<BatchUpdateManager>(getContext_());
  log().info("ReceiveMessageManager::batchProcessMessageFromPull, msgs size : {}", msgs.size());
  std::set<std::string> convIds;
  for (const auto& msg : msgs) {
    if (!msg) {
      continue;
    }
    processNewMessage(msg, batch);
    convIds.insert(msg->conversationId);
  }
  if (auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
    for (const auto& id : convIds) {
      op->updateUnread(id);
    }
  }
  if (notify) {
    batch->batchUpdateToJS();
  }
}

bool ReceiveMessageManager::storePageInOneUnit(const std::vector<std::shared_ptr<MessageObj>>& msgs, bool notify,
                                               const std::vector<std::shared_ptr<MessageObj>>& heldAlong,
                                               const PageRequest& request) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op) {
    return false;
  }
  // The page's events and what it starts outside the stores go out once the order lock is let go: what
  // they start may store a push or a page of its own.
  CoreEventbus::HeldEvents events(resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus));
  std::unique_lock order(unitOrderLock_);
  AppliedCommands::Unit commands(*applied_);
  const bool kept = op->writeInOneTransaction("storePulledPage", [&] {
    for (const auto& [conversationId, badgeCount] : request.badgeCounts) {
      op->updateBadgeCount(conversationId, badgeCount);
    }
    applyPulledPage(msgs, notify);
    return contextLive_();
  });
  (void)commands.end(kept);
  if (!kept) {
    holdPageStreams_(msgs, heldAlong, request);
  }
  order.unlock();
  events.release();
  return kept;
}

void ReceiveMessageManager::holdPageStreams_(const std::vector<std::shared_ptr<MessageObj>>& msgs,
                                             const std::vector<std::shared_ptr<MessageObj>>& heldAlong,
                                             const PageRequest& request) {
  auto cursors = resolve<IMessageCursorStore>(ServiceIdentity::kCursorManager);
  if (!cursors) {
    return;
  }
  std::set<RefusedVersions::Stream> streams;
  for (const auto* list : {&msgs, &heldAlong}) {
    for (const auto& msg : *list) {
      if (msg) {
        streams.insert({msg->inboxType, msg->type >= kSpecialTypeFloor});
      }
    }
  }
  for (const RefusedVersions::Stream& stream : streams) {
    // What the page held lies above the cursor its request was sent with. A push while the request was on its
    // way may have moved the stored one since (the messages' own, which their gap check keeps in order), so the
    // stored cursor counts only where the chain names none.
    const int64_t covered = RefusedVersions::coveredBy(*cursors, stream);
    const std::optional<int64_t>& sent = stream.commands ? request.sentCmd : request.sentRecent;
    const int64_t from = sent && stream.inbox == request.inbox ? *sent : covered;
    if (from == std::numeric_limits<int64_t>::max()) {
      continue;
    }
    refused_->addPage(stream, from + 1, covered);
    log().info("ReceiveMessageManager::storePulledPage, a refused page holds the {} of inbox {} after {}",
               stream.commands ? "commands" : "messages", stream.inbox, from);
  }
}

void ReceiveMessageManager::processNewMessage(const std::shared_ptr<MessageObj>& msg,
                                              const std::shared_ptr<BatchUpdateManager>& batch) {
  (void)dispatch_(msg, batch);
}

bool ReceiveMessageManager::dispatch_(const std::shared_ptr<MessageObj>& msg,
                                      const std::shared_ptr<BatchUpdateManager>& batch, int64_t pushedCmdIndex) {
  if (!msg || !contextLive_()) {
    return false;
  }
  if (msg->type == kTypeCommand) {
    loadAppliedCommands_();
    if (!applied_->admit(commandKeyOf_(*msg, pushedCmdIndex))) {
      logRepeatedCommand(*msg, pushedCmdIndex);
      return contextLive_();
    }
  }
  bool applied = true;
  try {
    switch (msg->type) {
      case kTypeRecall:
        processRecallMsg(msg, batch);
        break;
      case kTypeCommand:
        processCmdMessage(msg, batch);
        break;
      case kTypeExtUpdate:
        processUpdateMessageExt(msg, batch);
        break;
      case kTypeConvDestroy:
        processConvDestroy(msg, batch);
        break;
      case kTypeProperty:
        processUpdateProperty(msg, batch);
        break;
      default:
        if (msg->isNormalMsg()) {
          applied = storeText_(msg, batch);
        }
        break;
    }
  } catch (const std::exception& e) {
    log().error("ReceiveMessageManager::processNewMessage error {}", e.what());
    applied = false;
  }
  if (!batch) {
    if (auto checker = resolve<IMessageContinuityCheck>(ServiceIdentity::kMsgContinuityManager)) {
      afterCommit_([checker, id = msg->conversationId] { checker->checkMsgContinuity(id); });
    }
  }
  return applied && contextLive_();
}

void ReceiveMessageManager::processTextMessage(const std::shared_ptr<MessageObj>& msg,
                                               const std::shared_ptr<BatchUpdateManager>& batch) {
  fetchMissingConversations({msg});
  (void)storeText_(msg, batch);
}

bool ReceiveMessageManager::storeText_(const std::shared_ptr<MessageObj>& msg,
                                       const std::shared_ptr<BatchUpdateManager>& batch) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op) {
    return false;
  }
  // A missing conversation was asked for before the stores' locks were taken (fetchMissingConversations);
  // when it is still missing the message is stored all the same.
  auto conv = op->getCopyConversation(msg->conversationId);
  const std::string clientId = msg->clientId();
  auto stored = clientId.empty() ? nullptr : op->getCopyMessageWithClientId(msg->conversationId, clientId);
  mergeLocalMsg(msg, stored);
  // A pushed message the stores refused must not count as applied: the caller would raise a cursor past it.
  // The cache may hold it all the same, so only the stores' own answer tells. A page's messages are not
  // checked one by one: the page is one unit of its own, whose commit decides.
  const bool saved = op->saveMessage(msg, batch == nullptr, /*checked=*/batch == nullptr);
  if (batch) {
    batch->markMsgBeUpdated(msg);
    return saved;
  }
  const std::string userId = getContext_()->getOption()->getUserId();
  if (!msg->isSelfMsg(userId)) {
    auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    if (conv && msg->isIncreaseUnread()) {
      op->updateUnread(msg->conversationId);
      if (bus) {
        bus->onUpdateConversation(msg->conversationId);
      }
    }
    if (!stored && bus) {
      bus->onNewMessage(msg);
    }
  }
  return saved;
}

void ReceiveMessageManager::mergeLocalMsg(const std::shared_ptr<MessageObj>& incoming,
                                          const std::shared_ptr<MessageObj>& stored) {
  if (!incoming || !stored) {
    return;
  }
  // An older copy (a late re-push, a page pulled before an edit) never rolls back what is stored.
  if (incoming->version < stored->version) {
    incoming->content = stored->content;
    incoming->ext = stored->ext;
    incoming->version = stored->version;
  }
  for (const auto& [key, value] : stored->ext) {
    incoming->ext.try_emplace(key, value);
  }
  for (const auto& [key, value] : stored->localExt) {
    incoming->localExt.try_emplace(key, value);
  }
  if (incoming->content.empty() && !stored->content.empty()) {
    incoming->content = stored->content;
  }
  if (stored->orderInConversation > 0) {
    incoming->orderInConversation = stored->orderInConversation;
  }
}

void ReceiveMessageManager::processRecallMsg(const std::shared_ptr<MessageObj>& msg,
                                             const std::shared_ptr<BatchUpdateManager>& batch) {
  if (getContext_()->getOption()->getIgnore40001()) {
    log().info("mock setting, ignore40001");
    return;
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op) {
    return;
  }
  auto extOf = [&](const char* key) {
    auto it = msg->ext.find(key);
    return it == msg->ext.end() ? std::string() : it->second;
  };
  const std::string targetClientId = extOf("s:target_client_message_id");
  const int64_t targetServerId = safe_stoll(extOf("s:target_server_message_id"));
  const int64_t now = time_utils::millisec_since_epoch();
  const int64_t createdAt = msg->createdAt;
  const int64_t recallTime = (createdAt > 0 && createdAt < now) ? createdAt : now;
  log().info("ReceiveMessageManager::processRecallMsg, convId:{}, clientId:{}, curTimestamp:{}, createdAt:{}",
             msg->conversationId, msg->clientId(), now, createdAt);
  MessageList changed;
  op->markMessageRecalled(msg->conversationId, targetClientId, targetServerId, recallTime, changed);
  op->saveMessage(msg, false);
  announceChanged_(changed, batch);
}

// Messages a recall or ext update changed join the caller's batch, or go out as a batch of their own.
void ReceiveMessageManager::announceChanged_(const MessageList& changed,
                                             const std::shared_ptr<BatchUpdateManager>& batch) {
  if (batch) {
    for (const auto& m : changed) {
      batch->markMsgBeUpdated(m);
    }
    return;
  }
  auto own = std::make_shared<BatchUpdateManager>(getContext_());
  own->batchUpdateConvMsg(changed);
  own->batchUpdateToJS();
}

void ReceiveMessageManager::processUpdateMessageExt(const std::shared_ptr<MessageObj>& msg,
                                                    const std::shared_ptr<BatchUpdateManager>& batch) {
  if (getContext_()->getOption()->getIgnore50002()) {
    log().info("mock setting, ignore50002");
    return;
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op) {
    return;
  }
  MessageList changed;
  op->updateMessageExt(msg, changed);
  announceChanged_(changed, batch);
}

void ReceiveMessageManager::processUpdateProperty(const std::shared_ptr<MessageObj>& msg,
                                                  const std::shared_ptr<BatchUpdateManager>& batch) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op) {
    return;
  }
  auto updated = op->updatePropertyMsg(msg, batch == nullptr);
  if (batch && updated) {
    batch->markMsgBeUpdated(updated);
  }
}

void ReceiveMessageManager::processConvDestroy(const std::shared_ptr<MessageObj>& msg,
                                               const std::shared_ptr<BatchUpdateManager>& batch) {
  log().info("ReceiveMessageManager::processConvDestroy, convId:{}", msg->conversationId);
  if (auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
    (void)op->setIsParticipant(msg->conversationId, false, batch == nullptr);
  }
  if (batch) {
    batch->markConvBeUpdated(msg->conversationId);
  }
}

void ReceiveMessageManager::processCmdMessage(const std::shared_ptr<MessageObj>& msg,
                                              const std::shared_ptr<BatchUpdateManager>& batch) {
  CommandMessage command;
  try {
    from_json(Tavrin::parseJson(msg->content), command);
  } catch (const std::exception& e) {
    log().error("processCmdMessage err {}", e.what());
    return;
  }
  const int32_t type = command.command_type;
  if (type <= 0) {
    return;
  }
  if (type == 2) {
    auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    if (!op) {
      return;
    }
    auto target = op->getCopyMessageWithServerId(command.conversation_id, command.message_id);
    if (!target) {
      return;
    }
    op->deleteMessage(command.conversation_id, target->clientId(), true, true);
    if (batch) {
      batch->markMsgBeDeleted(target->clientId());
    }
    return;
  }
  switch (type) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 14:
    case 15:
    case 620:
    case 1010:
      processCommandMessage(type, command, batch);
      if (batch) {
        batch->markConvBeUpdated(msg->conversationId);
      }
      break;
    default:
      break;
  }
}

void ReceiveMessageManager::processCommandMessage(int32_t commandType, const CommandMessage& command,
                                                  const std::shared_ptr<BatchUpdateManager>& batch) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto convs = resolve<IMessageConversationSource>(ServiceIdentity::kConversationManager);
  switch (commandType) {
    case 1:
    case 14:
      processCommandMessage_MarkRead(commandType, command, batch);
      break;
    case 3:
      processCommandMessage_DeleteConv(commandType, command, batch);
      break;
    case 4:
      updateConversationSetting(command);
      break;
    case 6: {
      auto conv = op ? op->getCopyConversation(command.conversation_id) : nullptr;
      if (!conv) {
        log().debug("ReceiveMessageManager::processCommandMessage not find local conv {}", command.conversation_id);
      } else if (conv->coreInfo.version < command.group_version) {
        if (convs) {
          refreshAfterCommit_(convs, conv->id, conv->shortId, conv->inboxType, conv->type);
        }
      } else {
        log().debug(
            "ReceiveMessageManager::processCommandMessage not sync conv {}, local version: {}, cmd msg group "
            "version: {}",
            conv->id, conv->coreInfo.version, command.group_version);
      }
      break;
    }
    case 7:
      processCommandMessage_ParticipantUpdate(commandType, command, batch);
      break;
    case 15: {
      auto conv = op ? op->getCopyConversation(command.conversation_id) : nullptr;
      if (!conv) {
        log().debug("ReceiveMessageManager::processCommandMessage not find local conv {}", command.conversation_id);
      } else if (convs) {
        refreshAfterCommit_(convs, conv->id, conv->shortId, conv->inboxType, conv->type);
      }
      break;
    }
    case 620:
    case 1010:
      log().debug("processCommandMessage clear msg {} {} {}", commandType, command.conversation_id,
                  command.last_message_index);
      processCommandMessage_DeleteConv(commandType, command, batch);
      break;
    default:
      break;
  }
}

void ReceiveMessageManager::processCommandMessage_MarkRead(int32_t /*commandType*/, const CommandMessage& command,
                                                           const std::shared_ptr<BatchUpdateManager>& /*batch*/) {
  if (auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
    op->updateReadBadgeCount(command.conversation_id, command.read_index, command.read_index_v2,
                             command.read_badge_count);
  }
}

void ReceiveMessageManager::processCommandMessage_DeleteConv(int32_t /*commandType*/, const CommandMessage& command,
                                                             const std::shared_ptr<BatchUpdateManager>& /*batch*/) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op) {
    return;
  }
  const int64_t index = command.last_message_index;
  auto conv = op->getCopyConversation(command.conversation_id);
  if (!conv) {
    log().warning("{}, delete conv passively, id : {}, index : {}", "processCommandMessage_DeleteConv",
                  command.conversation_id, index);
    return;
  }
  op->deleteConversation(command.conversation_id, index, true);
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  if (!bus) {
    return;
  }
  if (index < conv->lastMsgIndex) {
    bus->onUpdateConversationMinIndex(command.conversation_id, index);
  } else {
    bus->onDeleteConversationResp(command.conversation_id);
  }
}

void ReceiveMessageManager::updateConversationSetting(const CommandMessage& command) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op) {
    return;
  }
  auto conv = op->getCopyConversation(command.conversation_id);
  if (!conv) {
    return;
  }
  if (op->updateConversationWithBizExtData(command.conversation_id, command)) {
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onUpdateConversation(command.conversation_id);
    }
    return;
  }
  if (command.conversation_version >= conv->settingInfo.version) {
    if (auto convs = resolve<IMessageConversationSource>(ServiceIdentity::kConversationManager)) {
      refreshAfterCommit_(convs, conv->id, conv->shortId, conv->inboxType, conv->type);
    }
  }
}

void ReceiveMessageManager::processCommandMessage_ParticipantUpdate(int32_t commandType, const CommandMessage& command,
                                                                    const std::shared_ptr<BatchUpdateManager>& batch) {
  log().debug("ReceiveMessageManager::processCommandMessage_ParticipantUpdate, cmdType: {}", commandType);
  const int64_t me = safeStoll(getContext_()->getOption()->getUserId());
  for (int64_t removed : command.removed_participant) {
    if (removed == me) {
      processCommandMessage_KickedOut(command.conversation_id, batch);
    }
  }
  // The member service applies these on its own threads; they start once the unit committed.
  auto members = resolve<IMessageMemberEvents>(ServiceIdentity::kGroupMemberManager);
  if (!command.removed_participant.empty() && members) {
    afterCommit_([members, id = command.conversation_id, removed = command.removed_participant] {
      members->onRemoveParticipant(id, removed);
    });
  }
  if (!command.added_participant.empty() && members) {
    afterCommit_([members, id = command.conversation_id] { members->onAddParticipant(id); });
  }
  if (!command.added_participant.empty() || !command.modified_participant.empty()) {
    if (auto convs = resolve<IMessageConversationSource>(ServiceIdentity::kConversationManager)) {
      refreshAfterCommit_(convs, command.conversation_id, safeStoll(command.conversation_id), command.inbox_type,
                          command.conversation_type);
    }
  }
}

void ReceiveMessageManager::afterCommit_(std::function<void()> action) {
  CoreEventbus::afterCommitOn(resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus), std::move(action));
}

// A refresh reads the conversation from the server and writes it on another thread: asked for inside a
// unit, it starts only once the unit committed, and not again for a unit tried again after a refusal.
void ReceiveMessageManager::refreshAfterCommit_(const std::shared_ptr<IMessageConversationSource>& convs,
                                                const std::string& convId, int64_t shortId, int32_t inboxType,
                                                int32_t convType) {
  afterCommit_([convs, convId, shortId, inboxType, convType] {
    convs->refreshAsync(convId, shortId, inboxType, convType, false, true);
  });
}

void ReceiveMessageManager::processCommandMessage_KickedOut(const std::string& convId,
                                                            const std::shared_ptr<BatchUpdateManager>& batch) {
  log().debug("ReceiveMessageManager::processCommandMessage_KickedOut, id: {}", convId);
  if (auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
    (void)op->setIsParticipant(convId, false, batch == nullptr);
  }
}

}  // namespace wevra

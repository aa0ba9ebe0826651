#include "sdk/sync/mix_chain_puller.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/message/receive_message.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/sync/pulled_page.h"

namespace wevra {

namespace {

LoggerManager& log() { return LoggerManager::get_instance(); }

// An answer that leaves out its inbox files its cursors and messages under the inbox that was asked for.
int32_t inboxOf(const im_proto::Response& resp, int32_t requested) {
  return resp.has_inbox_type() ? resp.inbox_type() : requested;
}

bool hasCmdPart(const im_proto::Response& resp) {
  return resp.has_body() && resp.body().has_get_user_message() && resp.body().get_user_message().has_cmd_messages();
}

// The command part's messages, one record each: stored by the command part, and held along with the recent
// part when the stores refuse that.
std::vector<std::shared_ptr<MessageObj>> cmdMessagesOf(const im_proto::Response& resp, int32_t requestedInbox,
                                                       MessageSource source) {
  std::vector<std::shared_ptr<MessageObj>> messages;
  if (!hasCmdPart(resp)) {
    return messages;
  }
  const int32_t inbox = inboxOf(resp, requestedInbox);
  for (const im_proto::MessageBody& message : resp.body().get_user_message().cmd_messages().messages()) {
    messages.push_back(std::make_shared<MessageObj>(inbox, message, source, resp.log_id(), false));
  }
  return messages;
}

// A run's pull of its inbox's command stream, as the receive service hears of it: begun before the run reads
// the cursors it sends, ended when the run ends, whichever way.
class CommandPull {
 public:
  CommandPull(std::shared_ptr<ReceiveMessageManager> receive, int32_t inbox)
      : receive_(std::move(receive)), inbox_(inbox) {
    if (receive_) {
      receive_->beginCommandPull(inbox_);
    }
  }
  ~CommandPull() {
    if (!receive_) {
      return;
    }
    try {
      receive_->endCommandPull(inbox_, stored_);
    } catch (const std::exception& e) {
      log().error("MixChainPuller::pull, endCommandPull exception: {}", e.what());
    } catch (...) {
      log().error("MixChainPuller::pull, endCommandPull exception");
    }
  }
  CommandPull(const CommandPull&) = delete;
  CommandPull& operator=(const CommandPull&) = delete;
  void commandPartStored() { stored_ = true; }

 private:
  std::shared_ptr<ReceiveMessageManager> receive_;
  int32_t inbox_;
  bool stored_ = false;
};

}  // namespace

MixChainPuller::MixChainPuller(CoreCtx* ctx) : IWithContext(ctx) {}

bool MixChainPuller::shouldContinue(const StreamStep& recent, const StreamStep& cmd, const StreamStep& markRead,
                                    bool* stalled) {
  bool advancing = false;
  bool stuck = false;
  for (const StreamStep* step : {&recent, &cmd, &markRead}) {
    if (!step->hasMore) {
      continue;
    }
    if (step->next > step->sent) {
      advancing = true;
    } else {
      stuck = true;
    }
  }
  if (stalled != nullptr) {
    *stalled = stuck;
  }
  return advancing;
}

void MixChainPuller::pull(int32_t inboxType, MessageSource source) {
  {
    std::lock_guard lock(runLock_);
    if (busy_) {
      // Remembered, not dropped: the running pull may already be past the cursor this ask is about.
      pending_[inboxType] = source;
      return;
    }
    busy_ = true;
  }
  int32_t inbox = inboxType;
  MessageSource src = source;
  while (true) {
    try {
      run_(inbox, src);
    } catch (const std::exception& e) {
      log().error("MixChainPuller::pull exception: {}", e.what());
    }
    std::lock_guard lock(runLock_);
    CoreCtx* ctx = getContext_();
    if (pending_.empty() || ctx == nullptr || ctx->isCoreCtxRelease()) {
      pending_.clear();
      busy_ = false;
      return;
    }
    auto next = pending_.begin();
    inbox = next->first;
    src = next->second;
    pending_.erase(next);
  }
}

void MixChainPuller::run_(int32_t inboxType, MessageSource source) {
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  if (!cursors) {
    return;
  }
  CommandPull commandPull(resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager), inboxType);
  int64_t recent = cursors->recentVersion(inboxType);
  int64_t cmd = cursors->cmdVersion(inboxType);
  int64_t markRead = cursors->markReadVersion(inboxType);
  const std::string sourceText = std::to_string(static_cast<int32_t>(source));

  while (true) {
    CoreCtx* ctx = getContext_();
    if (ctx == nullptr || ctx->isCoreCtxRelease()) {
      return;
    }
    auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
    if (!api) {
      return;
    }
    // The stranger version is not sent (-1): the looping pull asks about strangers separately.
    auto result = api->rawGetUserMessagesSync(inboxType, sourceText, recent, -1, cmd, markRead);
    if (!result.ok()) {
      log().warning("MixChainPuller::pull failed");
      return;
    }
    const im_proto::Response& resp = result.value();
    const StreamStep recentSent{false, recent, recent};
    const StreamStep cmdSent{false, cmd, cmd};
    const StreamStep markReadSent{false, markRead, markRead};
    bool ok = true;
    const std::vector<std::shared_ptr<MessageObj>> commands = cmdMessagesOf(resp, inboxType, source);
    // A refused page holds its streams from what this request was sent with, whatever came by push meanwhile.
    PageRequest sent{.inbox = inboxType, .sentRecent = recentSent.sent, .sentCmd = cmdSent.sent};
    const bool hasMoreRecent = processRecentMessage_(resp, inboxType, recent, source, commands, sent, ok);
    const bool hasMoreCmd = ok && processCmdMessage_(resp, inboxType, cmd, commands, sent, ok);
    // The launch's window ends once the stream was kept to its end: a kept command part that has no more, or an
    // answer without one, which says the stream has nothing past the index asked from. A part that claims more
    // (also at the index it was asked from), or a later request that fails, may still lie before a command the
    // last launch refused, which no memory of this launch holds.
    if (ok && !hasMoreCmd && inboxOf(resp, inboxType) == inboxType) {
      commandPull.commandPartStored();
    }
    const bool hasMoreMarkRead = ok && processMarkReadMessage_(resp, inboxType, markRead, ok);
    if (!ok) {
      log().warning("MixChainPuller::pull, a page was not stored, the run ends with its cursors unmoved");
      return;
    }
    if (!hasMoreRecent && !hasMoreCmd && !hasMoreMarkRead) {
      return;
    }
    log().info("MixChainPuller::pull, hasMore: {}, hasMoreRecentMessage: {}, hasMoreMarkRead: {}, hasMoreCmdIndex: {}",
               true, hasMoreRecent, hasMoreMarkRead, hasMoreCmd);
    bool stalled = false;
    const bool goOn = shouldContinue({hasMoreRecent, recentSent.sent, recent}, {hasMoreCmd, cmdSent.sent, cmd},
                                     {hasMoreMarkRead, markReadSent.sent, markRead}, &stalled);
    if (stalled) {
      log().warning(
          "MixChainPuller::pull, a stream has more but its cursor did not move, recentVersion:{}, cmdIndex:{}, "
          "markReadVersion:{}",
          recent, cmd, markRead);
    }
    if (!goOn) {
      return;
    }
  }
}

bool MixChainPuller::processRecentMessage_(const im_proto::Response& resp, int32_t requestedInbox,
                                           int64_t& recentCursor, MessageSource source,
                                           const std::vector<std::shared_ptr<MessageObj>>& commands, PageRequest sent,
                                           bool& ok) {
  if (!resp.has_body() || !resp.body().has_get_user_message() || !resp.body().get_user_message().has_messages()) {
    return false;
  }
  const im_proto::GetRecentMessageRespBody& body = resp.body().get_user_message().messages();
  const int32_t inbox = inboxOf(resp, requestedInbox);
  const int64_t next = body.next_conversation_version();
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  auto ab = resolve<ABManager>(ServiceIdentity::kABManager);
  const bool dualCursor = ab && ab->getRecentCursorOpt();
  // Only the radical cursor runs ahead of the page; the recent cursor follows once the page is stored.
  if (dualCursor && cursors && cursors->radicalRecentVersion(inbox) < next) {
    cursors->setRadicalRecentVersion(inbox, next);
  }

  std::vector<std::shared_ptr<MessageObj>> messages;
  std::vector<std::pair<std::string, size_t>> counts;
  std::map<std::string, size_t> countIndex;
  for (const im_proto::ConversationRecentMessage& conv : body.messages()) {
    // Stored in the page's unit, before its messages: a refused count comes again with the page.
    sent.badgeCounts.emplace_back(conv.conversation_id(), conv.badge_count());
    for (const im_proto::MessageBody& message : conv.messages()) {
      messages.push_back(std::make_shared<MessageObj>(inbox, message, source, resp.log_id(), false));
    }
    for (const im_proto::MessageBody& message : conv.ext_messages()) {
      messages.push_back(std::make_shared<MessageObj>(inbox, message, source, resp.log_id(), false));
    }
    const size_t count = static_cast<size_t>(conv.messages_size() + conv.ext_messages_size());
    auto [it, added] = countIndex.emplace(conv.conversation_id(), counts.size());
    if (added) {
      counts.emplace_back(conv.conversation_id(), count);
    } else {
      counts[it->second].second = count;
    }
  }
  if (!counts.empty()) {
    std::string info;
    for (const auto& [id, count] : counts) {
      info += fmt::format("({}, {})", id, count);
    }
    log().info("MixChainPuller::processRecentMessage_, conv size:{}, msg info:{}", counts.size(), info);
  }
  // Refused, this page ends the run before the command part is stored: no pushed command may pass that part
  // either before the next pull brings it after this page.
  if (!storePulledPage(getContext_(), messages, true, commands, sent)) {
    ok = false;
    return false;
  }
  if (recentCursor < next) {
    recentCursor = next;
  }
  if (cursors) {
    cursors->setRecentVersion(inbox, next);
  }
  return body.has_more();
}

bool MixChainPuller::processCmdMessage_(const im_proto::Response& resp, int32_t requestedInbox, int64_t& cmdCursor,
                                        const std::vector<std::shared_ptr<MessageObj>>& commands,
                                        const PageRequest& sent, bool& ok) {
  if (!hasCmdPart(resp)) {
    return false;
  }
  const im_proto::GetCmdMessageRespBody& body = resp.body().get_user_message().cmd_messages();
  const int32_t inbox = inboxOf(resp, requestedInbox);
  if (body.messages_size() > 0) {
    log().info("MixChainPuller::processCmdMessage_, messages size: {}", body.messages_size());
  }
  if (!storePulledPage(getContext_(), commands, true, {}, sent)) {
    ok = false;
    return false;
  }
  if (cmdCursor < body.next_cmd_index()) {
    cmdCursor = body.next_cmd_index();
    if (auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager)) {
      cursors->setCmdVersion(inbox, cmdCursor);
    }
  }
  return body.has_more();
}

bool MixChainPuller::processMarkReadMessage_(const im_proto::Response& resp, int32_t requestedInbox,
                                             int64_t& markReadCursor, bool& ok) {
  if (!resp.has_body() || !resp.body().has_get_user_message() || !resp.body().get_user_message().has_read_info()) {
    return false;
  }
  const im_proto::ConversationReadInfoRespBody& body = resp.body().get_user_message().read_info();
  const int32_t inbox = inboxOf(resp, requestedInbox);
  if (body.read_info_size() > 0) {
    log().info("MixChainPuller::processMarkReadMessage_, messages size: {}", body.read_info_size());
    auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    // One unit, whose events go out once it committed: refused, the cursor stays and the next pull brings the
    // read states again.
    const bool kept = operate && operate->writeInOneTransaction("storeReadInfo", [&] {
      for (const im_proto::ConversationReadInfo& info : body.read_info()) {
        operate->updateReadBadgeCount(info.conversationid(), info.read_index(), info.read_index_v2(),
                                      info.read_badge_count());
      }
      return true;
    });
    if (!kept) {
      ok = false;
      return false;
    }
  }
  if (markReadCursor < body.next_version()) {
    markReadCursor = body.next_version();
    if (auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager)) {
      cursors->setMarkReadVersion(inbox, markReadCursor);
    }
  }
  return body.has_more();
}

}  // namespace wevra

/*
 * Fetches stranger conversations page by page, stores them and moves two cursors held by
 * CursorManager: the stranger version and the load-more version. pull only probes and hands over
 * to refresh; refresh and loadMore both run request_, which builds a page's conversations, stores
 * its messages through storePulledPage and moves cursors only after that succeeded. A refresh that
 * reaches its end calls trim_, which may cut the local box and raise the load-more cursor. One
 * flag for each kind of run turns away a second call while the first is at work.
 */
#include "sdk/sync/stranger_chain_puller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/message_hooks.h"
#include "sdk/model/conversation.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/sync/pulled_page.h"
#include "sdk/utils/conv_id_utils.h"
#include "sdk/utils/safe_method.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& log() { return LoggerManager::get_instance(); }

// Shared by every instance of the process.
std::atomic<int64_t> lastTrimTS{0};

constexpr const char* kStrangerSource = "code_up";

// Clears a flag on every way out of a run.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~FlagGuard() { flag_.store(false); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

StrangerChainPuller::StrangerChainPuller(CoreCtx* ctx) : IWithContext(ctx) {}

void StrangerChainPuller::resetLastTrimForTest() { lastTrimTS.store(0); }

void StrangerChainPuller::pull(int32_t inboxType) {
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr || ctx->isCoreCtxRelease()) {
    return;
  }
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!cursors || !api || !operate || !operate->isInitSuccess()) {
    return;
  }
  const int64_t version = std::max<int64_t>(cursors->strangerVersion(inboxType), 0);
  // The probe asks only about strangers: no source, no recent cursor, no command or read cursor.
  auto result = api->rawGetUserMessagesSync(inboxType, "", -1, version, -1, -1);
  if (!result.ok()) {
    log().warning("查询是否有陌生人消息失败, stranger version:{}", version);
    return;
  }
  const im_proto::Response& resp = result.value();
  // Only the presence of the stranger field counts; what the probe brought is not stored, as
  // refresh asks for the pages itself.
  const bool hasStranger =
      resp.has_body() && resp.body().has_get_user_message() && resp.body().get_user_message().has_stranger_message();
  if (hasStranger) {
    log().info("存在陌生人消息，通过2047拉取，stranger version:{}", version);
    refresh(inboxType);
  }
}

void StrangerChainPuller::refresh(int32_t inboxType) {
  // The exchange tests and sets in one step, so of two simultaneous calls one runs and the other
  // is dropped, not queued. The flag is not kept by inbox type: a refresh of one inbox also turns
  // away that of another.
  if (refreshing_.exchange(true)) {
    return;
  }
  // Built only after the flag was won, so a call turned away above cannot clear the flag of the
  // run that holds it.
  FlagGuard guard(refreshing_);
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  if (!cursors) {
    return;
  }
  const int64_t version = std::max<int64_t>(cursors->strangerVersion(inboxType), 0);
  // The upper bound starts at the largest value, so the walk begins with the newest page and ends
  // at the stored cursor.
  request_(inboxType, std::numeric_limits<int64_t>::max(), version, LoadMode::kRefresh);
}

void StrangerChainPuller::loadMore(int32_t inboxType) {
  if (loadingMore_.exchange(true)) {
    return;
  }
  FlagGuard guard(loadingMore_);
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  if (!cursors) {
    return;
  }
  // The load-more cursor is the upper bound and 0 leaves the lower end open.
  request_(inboxType, cursors->strangerLoadMoreVersion(inboxType), 0, LoadMode::kLoadMore);
}

// Example of a refresh with earliest 100: page one has more and gives next 500, so page two is
// asked for below 500; it gives next 80, which is past 100, and the walk ends. A return inside the
// loop also skips the trim.
void StrangerChainPuller::request_(int32_t inboxType, int64_t latest, int64_t earliest, LoadMode mode) {
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!cursors || !api) {
    return;
  }
  // A page builds conversations before its messages are stored: against stores that did not open nothing
  // of it could be kept, so the walk does not start.
  if (!operate || !operate->isInitSuccess()) {
    log().warning("拉取陌生人消息, the local stores did not open, nothing is pulled");
    return;
  }
  // A refresh lowers latest as it walks; loadMore compares the cursor with the value its request
  // was sent with.
  const int64_t startLatest = latest;
  const int32_t modeNumber = static_cast<int32_t>(mode);
  int32_t pageCount = 0;
  int32_t convCount = 0;
  bool goOn = true;
  while (goOn) {
    auto resp = api->rawGetRecentStrangerMessagesV2(inboxType, kStrangerSource, latest, earliest, 0, "");
    ++pageCount;
    // The context can be released while the request is out, so it is fetched and tested again
    // before the answer touches the stores.
    CoreCtx* ctx = getContext_();
    if (ctx == nullptr || ctx->isCoreCtxRelease()) {
      return;
    }
    if (!resp) {
      log().error("拉取陌生人消息失败, no resp");
      return;
    }
    if (resp->status_code() != 0 && resp->status_code() != 200) {
      log().error("拉取陌生人消息失败, code:{}, logid:{}", resp->status_code(), resp->log_id());
      return;
    }
    // An answer without the expected body counts as an empty page with no more to come, which ends
    // the walk without an error.
    const im_proto::GetRecentStrangerMessageRespBody empty;
    const im_proto::GetRecentStrangerMessageRespBody& body =
        resp->has_body() && resp->body().has_get_recent_stranger_message() ? resp->body().get_recent_stranger_message()
                                                                           : empty;
    // Stays negative when no entry has a version of at least 1, and the stranger cursor is then
    // left alone.
    int64_t pageMax = std::numeric_limits<int64_t>::min();
    std::vector<std::shared_ptr<MessageObj>> messages;
    for (const im_proto::ConversationRecentMessage& entry : body.messages()) {
      if (entry.version() >= 1 && entry.version() > pageMax) {
        pageMax = entry.version();
      }
      for (const im_proto::MessageBody& message : entry.messages()) {
        messages.push_back(
            std::make_shared<MessageObj>(inboxType, message, MessageSource::kMixedPull, resp->log_id(), true));
      }
      (void)buildConversation_(inboxType, entry);
      // Entries that buildConversation_ refuses count too, so they also use up the refresh limit.
      ++convCount;
    }
    // Must come before the cursor updates: on failure both cursors stay as the previous page left
    // them, and this page's range can be asked for again.
    if (!storePulledPage(ctx, messages, true)) {
      log().error("拉取陌生人消息失败, the page was not stored, logid:{}", resp->log_id());
      return;
    }
    if (!messages.empty()) {
      log().info("拉取陌生人消息, 拉取区间为[{}, {}], 拉取模式为:{}, 第{}页", earliest, latest, modeNumber, pageCount);
    }

    const int64_t next = body.next_stranger_version();
    if (mode == LoadMode::kLoadMore) {
      if (next > 0) {
        // A refresh or a trim may have moved the cursor during the request. If it was sent at 500
        // and the cursor is now 300, this answer's next version is dropped rather than written
        // over the newer value.
        const int64_t current = cursors->strangerLoadMoreVersion(inboxType);
        if (current == startLatest && cursors->compareAndSetStrangerLoadMoreVersion(inboxType, startLatest, next)) {
          log().info("加载更多陌生人场景下, 更新strangerLoadMoreVersion, 从{}->{}", startLatest, next);
        } else {
          log().info("加载更多陌生人场景下, 没有正确更新游标, startLoadMoreVersion:{}, curLoadMoreVersion:{}",
                     startLatest, current);
        }
      }
      goOn = false;
    } else if (body.has_more()) {
      // More pages on the server do not suffice: the walk also ends at the known range or at the
      // conversation limit, and the load-more cursor set below marks where loadMore goes on.
      goOn = next > earliest && convCount < kMaxRefreshConversations;
      if (goOn && next >= latest) {
        // The next page would be the same one again (or a newer one): the walk makes no progress.
        log().warning("拉取陌生人消息, next version {} does not move below {}, the run ends", next, latest);
        goOn = false;
      }
      if (next > 0) {
        // In this branch the cursor gets its first value or moves down: 500 with next 300 becomes
        // 300, while 200 stays, since older pages were already reached.
        const int64_t current = cursors->strangerLoadMoreVersion(inboxType);
        if ((current < 1 || current > next) &&
            cursors->compareAndSetStrangerLoadMoreVersion(inboxType, current, next)) {
          log().info("还有更多陌生人消息, 更新load more游标, 从{}->{}", current, next);
        }
        latest = next;
      }
    } else {
      // Everything down to earliest has now been read, so a cursor of 300 drops to an earliest of
      // 100, while one of 50 is already further down and stays.
      const int64_t current = cursors->strangerLoadMoreVersion(inboxType);
      if ((current < 1 || current > earliest) &&
          cursors->compareAndSetStrangerLoadMoreVersion(inboxType, current, earliest)) {
        log().info("没有更多陌生人消息, 更新load more游标, 从{}->{}", current, earliest);
      }
      goOn = false;
    }
    // Pages come newest first, so the first one carries the highest version; a later page would
    // move the cursor back. The walk keeps its own copy in earliest and still goes down to the old
    // cursor.
    if (mode == LoadMode::kRefresh && pageCount == 1 && pageMax > 0) {
      cursors->setStrangerVersion(inboxType, pageMax);
    }
  }
  if (mode == LoadMode::kRefresh) {
    trim_(inboxType);
  }
}

void StrangerChainPuller::trim_(int32_t inboxType) {
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr || ctx->inStrangerBox()) {
    return;
  }
  const int64_t now = time_utils::seconds_since_epoch();
  // One timestamp serves all inbox types: a trim 180 seconds ago still blocks this one, a trim 181
  // seconds ago does not.
  if (now - lastTrimTS.load() < kTrimIntervalSec) {
    return;
  }
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  if (!operate || !cursors) {
    return;
  }
  std::vector<std::string> trimmed;
  const int64_t oldestKept = operate->trimStrangerConversations(trimmed);
  if (!trimmed.empty()) {
    log().info("裁剪陌生人会话, convIds:{}", fmt::join(trimmed, ","));
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onBatchDeleteConversations(trimmed);
    }
  }
  // Here the cursor rises, unlike in request_, so that loadMore can fetch again what was cut: 100
  // becomes 400 when the trim returns 400, while 500 stays.
  const int64_t current = cursors->strangerLoadMoreVersion(inboxType);
  if (current < oldestKept && cursors->compareAndSetStrangerLoadMoreVersion(inboxType, current, oldestKept)) {
    log().info("陌生人本地会话裁剪，裁剪后strangerLoadMoreVersion:{}, old version:{}", oldestKept, current);
  }
  // Set only after a trim ran, so the early returns above do not use up the interval.
  lastTrimTS.store(now);
}

// Works on a copy of the stored conversation or on a new one. A known conversation has just its
// box flag, version and badge count changed; its type, mode and ext stay as stored.
std::shared_ptr<Conversation> StrangerChainPuller::buildConversation_(
    int32_t inboxType, const im_proto::ConversationRecentMessage& entry) {
  // A missing id of either kind refuses the conversation only; its messages are already in the
  // page and go on to storePulledPage.
  if (entry.conversation_id().empty() || entry.conversation_short_id() == 0) {
    log().info("错误的参数，会话id为0");
    return nullptr;
  }
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate) {
    return nullptr;
  }
  std::shared_ptr<Conversation> conv = operate->getCopyConversation(entry.conversation_id());
  if (conv) {
    conv->isInStrangerBox = true;
    conv->strangerVersion = entry.version();
    conv->setBadgeCount(entry.badge_count());
  } else {
    conv = std::make_shared<Conversation>();
    conv->id = entry.conversation_id();
    conv->shortId = entry.conversation_short_id();
    conv->inboxType = inboxType;
    // The entry's last message gives the type; an entry without messages gets 1.
    conv->type = entry.messages_size() > 0 ? entry.messages(entry.messages_size() - 1).conversation_type() : 1;
    conv->participantCount = 2;
    conv->isParticipant = true;
    conv->isInStrangerBox = true;
    conv->strangerVersion = entry.version();
    conv->setBadgeCount(entry.badge_count());
    const std::string userId = getContext_()->getOption()->getUserId();
    conv->coreInfo.ext["stranger"] = userId;
    // For the id "x:y:7:9", user 7 gets mode 2, user 9 gets 1 and any other user 0.
    conv->coreInfo.mode = getModeFromStrangerConvId(userId, conv->id);
  }
  // Saved before refreshAsync is called, so the refresh can find the conversation in the store.
  operate->saveConversation(conv, true);
  if (auto convs = resolve<IMessageConversationSource>(ServiceIdentity::kConversationManager)) {
    convs->refreshAsync(conv->id, conv->shortId, inboxType, conv->type, false, true);
  }
  return conv;
}

}  // namespace wevra

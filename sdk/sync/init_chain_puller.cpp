#include "sdk/sync/init_chain_puller.h"

#include <set>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/batch_update_manager.h"
#include "sdk/model/conversation.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/sync/pulled_page.h"
#include "sdk/sync/sync_hooks.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& log() { return LoggerManager::get_instance(); }

}  // namespace

InitChainPuller::InitChainPuller(CoreCtx* ctx) : IWithContext(ctx) {}

void InitChainPuller::pull(int32_t inboxType) {
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  if (!cursors) {
    return;
  }
  Run run;
  // A failed inline page leaves the chain to the continuation; only a bound ends the run here.
  if (pullPages_(inboxType, run, Part::kInline) == Step::kEnd) {
    return;
  }
  if (cursors->hasMoreWithInitChain(inboxType) && !pastPageCap_(cursors->pageWithInitChain(inboxType))) {
    continueInBackground_(inboxType, run);
  }
}

bool InitChainPuller::pastPageCap_(int32_t page) {
  if (page <= kMaxPage) {
    return false;
  }
  // The position stays: a later launch stops here as well instead of asking on.
  log().warning("InitChainPuller::pull, the chain still claims more after page {}, it stops here", kMaxPage);
  return true;
}

void InitChainPuller::continueInBackground_(int32_t inboxType, Run run) {
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  std::weak_ptr<InitChainPuller> weak = weak_from_this();
  pools->postInMiscPool([weak, inboxType, run]() mutable {
    if (auto self = weak.lock()) {
      (void)self->pullPages_(inboxType, run, Part::kBackground);
    }
  });
}

InitChainPuller::Step InitChainPuller::pullPages_(int32_t inboxType, Run& run, Part part) {
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  if (!cursors) {
    return Step::kFailed;
  }
  const bool inlinePart = part == Part::kInline;
  // The inline part counts its own pages as well: a page cursor that cannot be stored would otherwise
  // keep it below the limit for ever.
  for (int32_t pulled = 0; !inlinePart || pulled < kInlinePageLimit - 1; ++pulled) {
    if (!cursors->hasMoreWithInitChain(inboxType) ||
        (inlinePart && cursors->pageWithInitChain(inboxType) >= kInlinePageLimit)) {
      break;
    }
    const Step step = step_(inboxType, run);
    if (step == Step::kFailed) {
      log().warning("InitChainPuller::pull, {} pull failure, nextVersion:{}, pageNum:{}", inlinePart ? "sync" : "async",
                    cursors->nextVersion(inboxType), cursors->pageWithInitChain(inboxType));
    }
    if (step != Step::kNext) {
      return step;
    }
  }
  return Step::kNext;
}

InitChainPuller::Step InitChainPuller::step_(int32_t inboxType, Run& run) {
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  if (!cursors) {
    return Step::kFailed;
  }
  const int32_t page = cursors->pageWithInitChain(inboxType);
  if (pastPageCap_(page)) {
    return Step::kEnd;
  }
  const PageOutcome outcome = pullMsgFromInitChain_(inboxType, cursors->nextVersion(inboxType), page);
  if (outcome == PageOutcome::kFailed) {
    return Step::kFailed;
  }
  if (cursors->pageWithInitChain(inboxType) <= page) {
    log().warning("InitChainPuller::pull, the page cursor did not move, pageNum:{}", page);
    return Step::kEnd;
  }
  // An empty page may claim more (the next page carries on); only a long run of them means the server
  // hands out pages without end. Their positions are stored, so a later launch goes on after them.
  run.emptyInARow = outcome == PageOutcome::kEmpty ? run.emptyInARow + 1 : 0;
  if (run.emptyInARow >= kMaxEmptyPagesInARow && cursors->hasMoreWithInitChain(inboxType)) {
    log().warning(
        "InitChainPuller::pull, {} pages in a row without a conversation still claim more, the run stops "
        "at page {}",
        run.emptyInARow, page);
    return Step::kEnd;
  }
  return Step::kNext;
}

bool InitChainPuller::mergeConversations_(OperateManager& operate, const im_proto::MessageByInitResponseBody& body,
                                          const std::string& logId) {
  if (body.messages().empty()) {
    return true;
  }
  // One unit for all of them: a conversation the store refused must keep the page where it is, since no
  // later page brings it again; its messages follow in the page's own unit, which finds it stored.
  return operate.writeInOneTransaction("initChainConversations", [&] {
    for (const im_proto::ConversationMessage& entry : body.messages()) {
      operate.mergeConversation(logId, entry.conversations(), true);
    }
    const CoreCtx* ctx = getContext_();
    return ctx != nullptr && !ctx->isCoreCtxRelease();
  });
}

InitChainPuller::PageOutcome InitChainPuller::pullMsgFromInitChain_(int32_t inboxType, int64_t version,
                                                                    int32_t pageNum) {
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr || ctx->isCoreCtxRelease()) {
    return PageOutcome::kFailed;
  }
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  if (pageNum == 1 && bus) {
    bus->onTimeMeasure("sdkStartInitData", std::to_string(time_utils::millisec_since_epoch()));
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  std::shared_ptr<im_proto::Response> resp = api ? api->rawGetMessagesByInitSync(inboxType, version, pageNum) : nullptr;
  if (ctx->isCoreCtxRelease()) {
    return PageOutcome::kFailed;
  }
  const PageOutcome result = [&] {
    if (!resp) {
      log().error("初始链请求异常, resp为空");
      return PageOutcome::kFailed;
    }
    if (resp->status_code() != 0 && resp->status_code() != 200) {
      log().error("初始链请求异常, status_code:{}, logId:{}", resp->status_code(), resp->log_id());
      return PageOutcome::kFailed;
    }
    if (!resp->has_body() || !resp->body().has_message_by_init()) {
      log().error("初始链请求异常, resp.body.has_message_by_init 为 false, logId:{}", resp->log_id());
      return PageOutcome::kFailed;
    }
    const im_proto::MessageByInitResponseBody& body = resp->body().message_by_init();
    auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
    auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    auto ab = resolve<ABManager>(ServiceIdentity::kABManager);
    const bool dualCursor = ab && ab->getRecentCursorOpt();
    if (!cursors || !operate) {
      return PageOutcome::kFailed;
    }
    // Only the radical cursor may run ahead of the page; every other cursor is stored once the page is in
    // the store, so a failure in between never skips what the page carried.
    if (body.has_version() && body.version() > 0 && dualCursor) {
      cursors->setRadicalRecentVersion(inboxType, body.version());
    }

    if (!mergeConversations_(*operate, body, resp->log_id())) {
      log().error("初始链请求异常, the page's conversations were not stored, pageNum:{}, logId:{}", pageNum,
                  resp->log_id());
      return PageOutcome::kFailed;
    }
    std::vector<std::string> pinned;
    std::vector<std::shared_ptr<MessageObj>> messages;
    std::set<std::string> convIds;
    for (const im_proto::ConversationMessage& entry : body.messages()) {
      const std::string& convId = entry.conversations().conversation_id();
      if (pageNum != 1 && entry.conversations().conversation_setting_info().stick_on_top() != 0) {
        pinned.push_back(convId);
      }
      for (const im_proto::MessageBody& message : entry.messages()) {
        messages.push_back(
            std::make_shared<MessageObj>(inboxType, message, MessageSource::kInitChain, resp->log_id(), false));
      }
      convIds.insert(convId);
    }
    if (!storePulledPage(ctx, messages, false)) {
      log().error("初始链请求异常, the page was not stored, pageNum:{}, logId:{}", pageNum, resp->log_id());
      return PageOutcome::kFailed;
    }

    // The chain walks by page number: whatever version a page names, the next page is the one after it.
    // The stored version only falls (an answer naming a larger one leaves it).
    if (body.has_has_more()) {
      cursors->setHasMoreWithInitChain(inboxType, body.has_more());
    }
    if (body.has_next_init_version()) {
      cursors->setNextVersion(inboxType, body.next_init_version());
    }
    if (body.has_version() && body.version() > 0) {
      cursors->setRecentVersion(inboxType, body.version());
    }
    if (body.has_cmd_index() && body.cmd_index() > 0) {
      cursors->setCmdVersion(inboxType, body.cmd_index());
    }
    if (body.has_readconv_version() && body.readconv_version() > 0) {
      cursors->setMarkReadVersion(inboxType, body.readconv_version());
    }
    cursors->setPageWithInitChain(inboxType, pageNum + 1);

    log().info(
        "InitChainPuller::pullMsgFromInitChain_, pageNum:{}, hasMore:{}, nextVersion:{}, recentVersion:{}, "
        "cmdVersion:{}, markReadVersion:{}, conv size:{}, logId:{}",
        pageNum, body.has_more(), body.next_init_version(), body.version(), body.cmd_index(), body.readconv_version(),
        convIds.size(), resp->log_id());

    if (pageNum == 1) {
      operate->loadFirstPageData();
      if (auto unread = resolve<ISyncUnreadCache>(ServiceIdentity::kUnreadManager)) {
        unread->initCacheAndNotify();
      }
    }

    std::vector<std::shared_ptr<MessageObj>> lastMessages;
    auto addLast = [&](const std::string& convId) {
      auto conv = operate->getCopyConversation(convId);
      if (conv && conv->lastMessage) {
        lastMessages.push_back(conv->lastMessage);
      }
    };
    if (pageNum <= kPinnedOnlyAfterPage) {
      for (const im_proto::ConversationMessage& entry : body.messages()) {
        addLast(entry.conversations().conversation_id());
      }
      log().info("拉取初始链,返回第{}页数据, size:{}", pageNum, lastMessages.size());
    } else {
      for (const std::string& convId : pinned) {
        log().info("处理拉取初始链过程中第{}页的置顶会话, convId:{}", pageNum, convId);
        addLast(convId);
      }
    }
    if (!lastMessages.empty()) {
      auto batch = std::make_shared<BatchUpdateManager>(ctx);
      batch->batchUpdateConvMsg(lastMessages);
      batch->batchUpdateToJS();
    }
    return body.messages().empty() ? PageOutcome::kEmpty : PageOutcome::kStored;
  }();
  if (pageNum == 1 && bus) {
    bus->onTimeMeasure("sdkInitDataDone", std::to_string(time_utils::millisec_since_epoch()));
  }
  return result;
}

}  // namespace wevra

// The conversation operations of an instance and how their service is built: creating, deleting, leaving,
// entering and fetching conversations, the server's conversation list, the list and box loads, join
// applications and audits, and the per-user setting extension. Each copies its arguments into a misc-pool
// task; answers go out through the event bus.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/misc.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/conversation/conversation_hooks.h"
#include "sdk/conversation/conversation_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"
#include "sdk/message/message_hooks.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/storage/storage_hooks.h"
#include "sdk/sync/msg_complete_manager.h"
#include "sdk/sync/pull_manager.h"
#include "sdk/utils/cursor_walk.h"
#include "sdk/utils/safe_method.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

// Carries out the host's conversation calls in misc-pool tasks that look up their services as they
// run. Store reads go through OperateManager, are converted to protobuf and leave by
// answerRecord_; create, delete, leave and refresh go through ConversationManager, with bus events
// following the first three when they succeed. Join applications, audits and setting changes go to
// the server through ApiManager, and where their answer is used, its handling is posted back to
// the misc pool. A pool task may use the context directly, but a network answer holds it by weak
// reference, since it can arrive after the context is gone.
constexpr const char* kOneToOneTooManyText = "one to one chat can only has 2 participants";
constexpr int32_t kOneToOneChat = 1;
constexpr int32_t kGroupChat = 2;
constexpr int32_t kFetchInboxType = 1;
constexpr int32_t kApplyInboxType = 1;
constexpr int32_t kStrangerInboxType = 1;
constexpr int32_t kListInboxType = 0;
constexpr int32_t kListPageSize = 20;
// Pages of the server's group list at most: 20,000 groups, far more than a user is in. Against a server that
// never says the list ended, only this bound and a cursor asked for before end the list; a page without
// groups, or a cursor lower than the one before, does not.
constexpr size_t kListMaxPages = 1000;
constexpr int32_t kSortByJoinTime = 1;

LoggerManager& logger() { return LoggerManager::get_instance(); }

// Keeps an argument that was not given apart from a zero or an empty text in the log: a null
// pointer prints as null, a pointer to 0 prints as 0.
template <class T>
std::string orNull(const std::shared_ptr<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("null");
}

// The comma depends on the text so far, not on the position: "7" and "8" give "7,8", while an
// empty first item leaves no leading comma.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// Both 0 and 200 count as success. The apply answers and the setting change share this test, so a
// code added here changes both.
bool statusOk(const im_proto::Response& response) {
  return response.status_code() == 0 || response.status_code() == 200;
}

// The caller owns the returned record. The load methods put it into a shared pointer at once, and
// answerRecord_ later moves its content into a second record that the callback message owns. An
// empty list still gives a record, so those loads are answered even without a store.
ImBiz::ConversationLoadResp* loadRespOf(const ConversationList& list) {
  auto* record = new ImBiz::ConversationLoadResp();
  convert(list, record);
  return record;
}

}  // namespace

// Runs in buildServices_ before the event bus, the thread pools and OperateManager are registered,
// so the ConversationManager constructor cannot find them yet.
void CoreCtx::registerConversationManager_() {
  managed(ServiceIdentity::kConversationManager, std::make_shared<ConversationManager>(this));
}

std::shared_ptr<ConversationManager> CoreCtx::getConversatiobManager() {
  return resolve<ConversationManager>(ServiceIdentity::kConversationManager);
}

// ---- create, delete, leave, enter ----

void CoreCtx::createConversation(int64_t reqId, const std::vector<std::string>& participants,
                                 std::shared_ptr<int32_t> inboxType, std::shared_ptr<int32_t> convType,
                                 std::shared_ptr<bool> persist, std::shared_ptr<std::string> name,
                                 std::shared_ptr<std::string> avatarUrl, std::shared_ptr<std::string> description,
                                 std::shared_ptr<std::map<std::string, std::string>> ext) {
  // Taken before the task is posted, so the duration logged at the end includes the wait in the
  // pool's queue.
  const int64_t start = Tavrin::getMsTickCount();
  logger().trace("CoreCtx::createConversation, rid:{}, part:[{}], it:{}, ct:{}, name:{}", reqId, joined(participants),
                 orNull(inboxType), orNull(convType), orNull(name));
  // One snapshot, so the default inbox and the own id below belong to the same options even when
  // updateOption runs meanwhile.
  const ImOption option(*getOption());
  if (!inboxType) {
    const std::vector<int32_t> inboxes = option.getInboxType();
    // The first configured inbox is the default, or 0 when the options list none.
    inboxType = std::make_shared<int32_t>(inboxes.empty() ? 0 : inboxes.front());
  }
  if (!convType) {
    // Counts the participants as given, before the own id is added: one other user gives a
    // one-to-one chat, two entries give a group even if one of them is the user.
    convType = std::make_shared<int32_t>(participants.size() < 2 ? kOneToOneChat : kGroupChat);
  }
  if (!persist) {
    persist = std::make_shared<bool>(false);
  }
  // Ids are compared as numbers: "0101" and "101" name one user.
  auto ids = std::make_shared<std::vector<int64_t>>(mapStringUserIdToInt64(participants));
  const int64_t ownId = safeStoll(option.getUserId());
  // Adds the user when not listed: own id 101 with participant 7 gives 7 and 101. An own id that
  // reads as 0 is left out.
  if (ownId != 0 && std::find(ids->begin(), ids->end(), ownId) == ids->end()) {
    ids->push_back(ownId);
  }
  // Checked after the own id has joined, so a one-to-one chat asked for with 7 and 8 by user 101
  // counts three and is refused. A type chosen by default does not end here, because two
  // participants already make it a group.
  if (ids->size() > 2 && *convType == kOneToOneChat) {
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onCommonCallback(reqId, [](ImBiz::ImCallbackResp* resp) {
        resp->set_allocated_createconversationresp(generateOnCreateConversationResp("", kOneToOneTooManyText, ""));
      });
    }
    return;
  }
  // The optional values are captured as shared pointers, not copied: the caller must leave what
  // they point at unchanged until the task has run.
  postInMisc_([this, reqId, ids, inboxType, convType, persist, name, avatarUrl, description, ext, start] {
    auto manager = getConversatiobManager();
    auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    if (!manager || !bus) {
      return;
    }
    // Handed to createConvAsync to fill and passed on to the host with a failure as well as with a
    // success.
    std::string detail;
    auto created =
        manager->createConvAsync(*ids, *inboxType, *convType, persist, name, avatarUrl, description, ext, detail);
    if (!created) {
      // A failure is answered with an empty conversation id and the error text; no event follows
      // it.
      std::string error = created.desc();
      bus->onCommonCallback(reqId, [error, detail](ImBiz::ImCallbackResp* resp) {
        resp->set_allocated_createconversationresp(generateOnCreateConversationResp("", error, detail));
      });
      return;
    }
    const std::string convId = created.value()->id;
    logger().trace("CoreCtx::createConversation finish in {}ms, rid: {}, conv id : {}",
                   Tavrin::getMsTickCount() - start, reqId, convId);
    bus->onCommonCallback(reqId, [convId, detail](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_createconversationresp(generateOnCreateConversationResp(convId, "", detail));
    });
    // The events come after the answer, so the bus is told the result of reqId before it is told
    // of the new conversation.
    bus->onCreateConversation(convId);
    bus->onUpdateConversation(convId);
  });
}

void CoreCtx::deleteConversation(int64_t reqId, const std::string& convId) {
  postInMisc_([this, reqId, convId] {
    auto manager = getConversatiobManager();
    auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    // Preset for the case where there is no manager and the && below skips deleteAsync. A success
    // has to clear it, or the host would take the deletion for a failure.
    std::string error = "conversation service is not available";
    const bool deleted = manager && manager->deleteAsync(convId, &error);
    if (!bus) {
      return;
    }
    // Answered whatever the outcome; the host tells a failure by the error text.
    if (deleted) {
      error.clear();
    } else if (error.empty()) {
      // Fills in a text when deleteAsync failed without giving one, because an empty text means
      // success to the host.
      error = fmt::format("delete conversation failed, convId:{}", convId);
    }
    bus->onCommonCallback(reqId, [convId, error](ImBiz::ImCallbackResp* resp) {
      ImBiz::OnChangeConversationResp* record = generateOnChangeConversationResp(convId);
      record->set_errmsg(error);
      resp->set_allocated_changeconversationresp(record);
    });
    // The deletion event is raised only for a real deletion, whereas the answer above goes out
    // either way.
    if (deleted) {
      bus->onDeleteConversationResp(convId);
    }
  });
}

void CoreCtx::leaveConversation(int64_t reqId, const std::string& convId) {
  postInMisc_([this, reqId, convId] {
    auto manager = getConversatiobManager();
    if (!manager) {
      return;
    }
    if (auto left = manager->leaveAsync(convId); !left) {
      return;
    }
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onCommonCallback(reqId, [convId](ImBiz::ImCallbackResp* resp) {
        resp->set_allocated_changeconversationresp(generateOnChangeConversationResp(convId));
      });
      // A leave is announced as an update of the conversation, not with the deletion event that
      // deleteConversation raises.
      bus->onUpdateConversation(convId);
    }
  });
}

void CoreCtx::enterConversation(const std::string& convId) {
  postInMisc_([this, convId] {
    setCurConvId(convId);
    logger().info("enterConversation {}", convId);
    // Both checks need nothing but the id, so they come before the store lookup and also run for a
    // conversation that is not stored.
    if (auto complete = resolve<MsgCompleteManager>(ServiceIdentity::kMsgCompleteManager)) {
      complete->checkMsgComplete(convId);
    }
    if (auto continuity = resolve<IMessageContinuityCheck>(ServiceIdentity::kMsgContinuityManager)) {
      continuity->checkMsgContinuity(convId);
    }
    auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    auto stored = operate ? operate->getCopyConversation(convId) : nullptr;
    // Marking as read and refreshing need the short id, and the refresh also the inbox and the
    // type, which the host did not pass. Without a stored copy the entry ends here.
    if (!stored) {
      logger().debug("enterConversation refreshAsync not find local conv {}", convId);
      return;
    }
    if (auto markRead = resolve<IStoragePropertyRead>(ServiceIdentity::kMarkReadManager)) {
      markRead->markPropertyRead(stored->id, stored->shortId);
    }
    if (auto manager = getConversatiobManager()) {
      manager->refreshAsync(stored->id, stored->shortId, stored->inboxType, stored->type, false, true);
    }
  });
  // Runs on the caller's thread, outside the task, so the member manager may be told before
  // setCurConvId has taken effect. It must not count on the current conversation id being set.
  if (auto members = resolve<IConversationMemberEntry>(ServiceIdentity::kGroupMemberManager)) {
    members->onEnterConversation(convId);
  }
}

// ---- fetches ----

void CoreCtx::getUserAllConversationList(int64_t reqId) {
  postInMisc_([this, reqId] {
    std::vector<std::shared_ptr<Conversation>> all;
    int64_t cursor = 0;
    CursorWalk walk(kListMaxPages);
    while (true) {
      // Tested before every page: release raises the flag before it joins the pools, so a long
      // walk gives up after the page in progress instead of holding the join for the whole list.
      if (isCoreCtxRelease()) {
        return;
      }
      // A cursor sent before would only bring pages already gathered, and the cap ends a list longer than any
      // user's: either way the groups gathered are answered.
      const CursorWalk::Step step = walk.next(cursor);
      if (step != CursorWalk::Step::kSend) {
        logger().warning("pull user conversation list ({},{}) stops: {}", kListInboxType, cursor,
                         CursorWalk::reason(step));
        break;
      }
      auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
      if (!api) {
        return;
      }
      auto page = api->rawGetAllConversationList(kListInboxType, kSortByJoinTime, cursor, kListPageSize);
      if (!page) {
        logger().warning("pull user conversation list ({},{}) failed, {}", kListInboxType, cursor, page.desc());
        // Drops the pages gathered so far and leaves reqId unanswered, unlike the stop above,
        // which answers with what it has. A partial list is thus not passed off as complete after
        // a failed request.
        return;
      }
      const im_proto::GetUserConversationListResponseBody& body = page.value().body().get_conversation_list_body();
      for (const im_proto::ConversationInfoV2& info : body.list()) {
        all.push_back(std::make_shared<Conversation>(info));
      }
      // Looked at after the page's groups are added, so those of the last page are kept.
      if (!body.has_more()) {
        break;
      }
      cursor = body.next_cursor();
    }
    logger().info("pull user all conversation list, length : {}", all.size());
    auto record = std::make_shared<ImBiz::GetConversationListResp>();
    for (const auto& conversation : all) {
      convert(conversation, record->add_conversations());
    }
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_conversationlistresp);
  });
}

void CoreCtx::fetchOrUpdateConversation(int64_t reqId, const std::string& convId, const std::string& shortId,
                                        int32_t convType) {
  postInMisc_([this, reqId, convId, shortId, convType] {
    logger().info("fetchOrUpdateConversation {}", convId);
    if (auto manager = getConversatiobManager()) {
      (void)manager->refreshSync(convId, safe_stoll(shortId), kFetchInboxType, convType);
    }
    auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    // The answer is built from the store and not from the refresh, whose result is ignored. When
    // the refresh fails, the host still gets whatever copy is stored.
    auto stored = operate ? operate->getCopyConversation(convId) : nullptr;
    auto record = std::make_shared<ImBiz::FetchConversationResp>();
    convert(stored, record->mutable_conversation());
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_fetchconversationresp);
  });
}

void CoreCtx::updateConvDraftTime(int64_t reqId, const std::string& convId, int64_t draftTime) {
  (void)reqId;  // never answered
  postInMisc_([this, convId, draftTime] {
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      operate->updateConvDraftTime(convId, draftTime);
    }
  });
}

void CoreCtx::getConvAndLastMsg(int64_t reqId, const std::string& convId) {
  postInMisc_([this, reqId, convId] {
    ConversationMessageV2 found;
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      operate->getConvAndLastMsg(convId, found);
    }
    auto record = std::make_shared<ImBiz::ConversationMessage>();
    // mutable_conversation creates the field, so it is present in the answer even when nothing was
    // found; presence alone does not tell the host that the conversation exists.
    convert(found.conversation, record->mutable_conversation());
    for (const auto& message : found.messages) {
      convert(message, record->add_messages());
    }
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_conversationandlastmessageresp);
  });
}

// ---- list and box loads ----

void CoreCtx::loadMoreConversationsWithSortOrder(int64_t reqId, int64_t sortOrder, int32_t count) {
  postInMisc_([this, reqId, sortOrder, count] {
    logger().debug("loadMoreConversationsWithSortOrder sortOrder : {}, count : {}", sortOrder, count);
    ConversationList list;
    // A negative count would reach the store as "no limit".
    if (count > 0) {
      if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
        operate->loadMoreConversationsWithSortOrder(sortOrder, count, list);
      }
    }
    // Also reached with a count of 0 or less and without a store; the host then gets an empty list
    // rather than no answer.
    std::shared_ptr<ImBiz::ConversationLoadResp> record(loadRespOf(list));
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_conversationloadresp);
  });
}

void CoreCtx::loadConvsWithSortOrderRange(int64_t reqId, int64_t beginSortOrder, int64_t endSortOrder) {
  postInMisc_([this, reqId, beginSortOrder, endSortOrder] {
    ConversationList list;
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      list = operate->loadConvsWithSortOrderRange(beginSortOrder, endSortOrder);
    }
    logger().debug("loadConvsWithSortOrderRange, beginSortOrder:{}, endSortOrder:{}, count:{}", beginSortOrder,
                   endSortOrder, list.size());
    std::shared_ptr<ImBiz::ConversationLoadResp> record(loadRespOf(list));
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_conversationloadresp);
  });
}

void CoreCtx::loadLastFoldConversation() {
  postInMisc_([this] {
    std::shared_ptr<Conversation> last;
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      operate->loadLastFoldConversation(last);
    }
    // No event when there is no such conversation. The stranger counterpart below does raise its
    // event with a null conversation.
    if (!last) {
      return;
    }
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onLoadFoldConversation(last);
    }
  });
}

void CoreCtx::queryFoldConversations(int64_t reqId) {
  postInMisc_([this, reqId] {
    ConversationList list;
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      operate->queryFoldConversations(list);
    }
    logger().debug("queryFoldConversations size: {}", list.size());
    std::shared_ptr<ImBiz::ConversationLoadResp> record(loadRespOf(list));
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_conversationloadresp);
  });
}

void CoreCtx::loadLastStrangerConversation(int64_t reqId) {
  (void)reqId;  // answered by event only
  postInMisc_([this] {
    std::shared_ptr<Conversation> last;
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      last = operate->loadLastStrangerConversation();
    }
    // Raised even when nothing was loaded, so the receiver has to cope with a null conversation.
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onLoadLastStrangerConversation(last);
    }
  });
}

void CoreCtx::queryStrangerConversations(int64_t reqId) {
  postInMisc_([this, reqId] {
    ConversationList list;
    if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      // The list stays empty without a storage service, and the answer is sent all the same.
      list = operate->queryStrangerConversations();
    }
    std::shared_ptr<ImBiz::ConversationLoadResp> record(loadRespOf(list));
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_conversationloadresp);
  });
}

void CoreCtx::loadMoreStrangerConversations(int64_t reqId) {
  postInMisc_([this, reqId] {
    // The stranger page itself arrives through the message flow's events; the answer only says the load
    // has ended.
    if (auto pull = resolve<PullManager>(ServiceIdentity::kPullManager)) {
      // Called directly in the task, so the answer below is sent after this call returns.
      pull->loadMoreStrangerConvs(kStrangerInboxType);
    }
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      // The fill writes nothing: the request id alone is the message. It is sent even when there
      // is no pull service.
      bus->onCommonCallback(reqId, [](ImBiz::ImCallbackResp*) {});
    }
  });
}

// ---- join applications and audits ----

namespace {

// Posts the handling of an apply or audit answer back to the misc pool, where the host gets a copy of the
// command's body, or nothing when the request failed. The context is reached only through a weak
// reference: the answer may arrive after it is gone.
template <class Body>
ApiCallback applyAnswer(std::weak_ptr<CoreCtx> weakCtx, int64_t reqId, bool dropEmptyAtOnce,
                        bool (im_proto::ResponseBody::*has)() const, const Body& (im_proto::ResponseBody::*get)() const,
                        void (ImBiz::ImCallbackResp::*set)(Body*)) {
  // Copies the member pointers and the weak reference into the callback. The compiler checks that
  // get and set name the same Body, but has is a plain bool getter: one taken from another command
  // would still compile, and the answer would be dropped or sent empty.
  return [=](std::shared_ptr<im_proto::Response> response, const std::string&) {
    auto ctx = weakCtx.lock();
    // dropEmptyAtOnce just moves a test forward. When it is false, an empty response is still
    // posted and then dropped in the task, so the host gets no answer either way; the released
    // flag, however, is tested only when it is true.
    if (!ctx || (dropEmptyAtOnce && (!response || ctx->isCoreCtxRelease()))) {
      return;
    }
    auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    if (!pools) {
      return;
    }
    // Captures the weak reference again and not the locked one: a strong reference waiting in the
    // queue would keep the context alive from inside its own pool.
    pools->postInMiscPool([weakCtx, reqId, response, has, get, set] {
      auto ctx = weakCtx.lock();
      // The has test matters because protobuf returns a default body for an absent one, which
      // would reach the host as an empty but successful answer.
      if (!ctx || !response || !statusOk(*response) || !(response->body().*has)()) {
        return;
      }
      auto record = std::make_shared<Body>((response->body().*get)());
      if (auto bus = ctx->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
        // The fill moves the record's content out, so it is good for one call. The new Body passes
        // to the callback message, which frees it.
        bus->onCommonCallback(
            reqId, [record, set](ImBiz::ImCallbackResp* resp) { (resp->*set)(new Body(std::move(*record))); });
      }
    });
  };
}

}  // namespace

void CoreCtx::sendApplyJoinGroup(int64_t reqId, int64_t convShortId, int32_t convType) {
  postInMisc_([this, reqId, convShortId, convType] {
    logger().info("CoreCtx::sendApplyJoinGroup, short id : {}, conv type : {}", convShortId, convType);
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      // Passes true, so an empty response or a released context ends in the network callback
      // without a task being posted.
      api->rawSendNewConversationApply(
          kApplyInboxType, convShortId, convType, {},
          applyAnswer(weakFromThis(), reqId, true, &im_proto::ResponseBody::has_send_conversation_apply_body,
                      &im_proto::ResponseBody::send_conversation_apply_body,
                      &ImBiz::ImCallbackResp::set_allocated_sendapplyjoingroupresp));
    }
  });
}

void CoreCtx::ackApplyJoinGroup(int64_t reqId, int64_t applyId, int32_t applyStatus) {
  postInMisc_([this, reqId, applyId, applyStatus] {
    logger().info("CoreCtx::ackApplyJoinGroup, apply id : {}, apply status : {}", applyId, applyStatus);
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      // Passes false: a failed request still costs one pool task, which then finds no response and
      // ends. The two audit reads below do the same.
      api->rawCheckConversationApply(
          kApplyInboxType, applyId, applyStatus, {},
          applyAnswer(weakFromThis(), reqId, false, &im_proto::ResponseBody::has_ack_conversation_apply_body,
                      &im_proto::ResponseBody::ack_conversation_apply_body,
                      &ImBiz::ImCallbackResp::set_allocated_ackapplyjoingroupresp));
    }
  });
}

void CoreCtx::getAuditList(int64_t reqId, int64_t cursor, int32_t limit) {
  postInMisc_([this, reqId, cursor, limit] {
    logger().info("CoreCtx::getAuditList, cursor: {}, limit : {}", cursor, limit);
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      api->rawFetchConversationApplies(
          kApplyInboxType, cursor, limit,
          applyAnswer(weakFromThis(), reqId, false, &im_proto::ResponseBody::has_get_conversation_audit_list_body,
                      &im_proto::ResponseBody::get_conversation_audit_list_body,
                      &ImBiz::ImCallbackResp::set_allocated_getauditlistresp));
    }
  });
}

void CoreCtx::getAuditUnread(int64_t reqId) {
  postInMisc_([this, reqId] {
    logger().info("CoreCtx::getAuditUnread");
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      api->rawFetchLastApplyAndUnreadCount(
          kApplyInboxType,
          applyAnswer(weakFromThis(), reqId, false, &im_proto::ResponseBody::has_get_conversation_audit_unread_body,
                      &im_proto::ResponseBody::get_conversation_audit_unread_body,
                      &ImBiz::ImCallbackResp::set_allocated_getauditunreadresp));
    }
  });
}

void CoreCtx::clearAuditUnread() {
  postInMisc_([this] {
    logger().info("CoreCtx::clearAuditUnread");
    if (auto api = resolve<ApiManager>(ServiceIdentity::kApiManager)) {
      // No callback is given, so the outcome of the clear is neither checked nor reported here.
      api->rawClearConversationAuditUnreadCount(kApplyInboxType, nullptr);
    }
  });
}

// ---- setting extension ----

void CoreCtx::upsertConversationSettingExtInfo(int64_t reqId, const std::string& convId,
                                               std::map<std::string, std::string> ext) {
  (void)reqId;  // never answered
  postInMisc_([this, convId, ext = std::move(ext)] {
    if (isCoreCtxRelease()) {
      return;
    }
    auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    // This copy supplies the inbox, short id and type for the request, and an unknown conversation
    // sends none. It is not kept for the save, because it may be out of date when the server
    // answers.
    auto stored = operate ? operate->getCopyConversation(convId) : nullptr;
    auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
    if (!stored || !api) {
      return;
    }
    std::weak_ptr<CoreCtx> weakCtx = weakFromThis();
    api->rawUpsertSettingExt(stored->inboxType, stored->id, stored->shortId, stored->type, ext,
                             [weakCtx, convId](std::shared_ptr<im_proto::Response> response, const std::string&) {
                               auto ctx = weakCtx.lock();
                               // Failures end here, before a task is posted; the local settings
                               // stay as they were and the host is told nothing.
                               if (!ctx || !response || ctx->isCoreCtxRelease() || !statusOk(*response)) {
                                 return;
                               }
                               auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
                               if (!pools) {
                                 return;
                               }
                               // The store work runs on the misc pool, not in the network
                               // callback. The task holds the response, which keeps the setting
                               // referred to below alive until the save is done.
                               pools->postInMiscPool([weakCtx, convId, response] {
                                 auto ctx = weakCtx.lock();
                                 // Both levels are tested because an absent message reads as a
                                 // default one, and saving that would replace the stored settings
                                 // with empty ones.
                                 if (!ctx || !response->body().has_upsert_conversation_setting_ext_info_body() ||
                                     !response->body().upsert_conversation_setting_ext_info_body().has_setting_info()) {
                                   return;
                                 }
                                 auto operate = ctx->resolve<OperateManager>(ServiceIdentity::kOperateManager);
                                 if (!operate) {
                                   return;
                                 }
                                 const im_proto::ConversationSettingInfo& setting =
                                     response->body().upsert_conversation_setting_ext_info_body().setting_info();
                                 auto unread = ctx->resolve<IStorageUnreadSink>(ServiceIdentity::kUnreadManager);
                                 // Set inside the function given to executeDBWrite and read right
                                 // after it, which relies on that call running the function before
                                 // it returns.
                                 bool saved = false;
                                 // Read, change and save in one hold of the resource lock, so a change stored meanwhile
                                 // (a message, a merge from the server) is not overwritten by an older copy.
                                 operate->executeDBWrite([&] {
                                   auto copy = operate->getCopyConversation(convId);
                                   // The conversation may have been deleted since the request was
                                   // sent; saving nothing then keeps it from coming back.
                                   if (!copy) {
                                     return;
                                   }
                                   // The server's settings replace the stored ones as a whole.
                                   // updataIsFoldedBox has to follow this and precede the save, so
                                   // that the folded state is worked out from the new settings and
                                   // stored together with them.
                                   copy->settingInfo = ConversationSettingInfo(setting);
                                   copy->updataIsFoldedBox();
                                   operate->saveConversation(copy, true);
                                   // A fold takes the conversation out of the unread total and an unfold brings it
                                   // back; told under the same hold, so the total sees the stored state and no
                                   // later write is overtaken. The unread service works on its own thread: it
                                   // gets a copy of its own.
                                   if (unread) {
                                     unread->updateUnreadCount(std::make_shared<Conversation>(*copy));
                                   }
                                   saved = true;
                                 });
                                 if (!saved) {
                                   return;
                                 }
                                 // Raised after the hold has ended and only when something was
                                 // saved, so the bus is not called under the resource lock.
                                 if (auto bus = ctx->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
                                   bus->onUpdateConversation(convId);
                                 }
                               });
                             });
  });
}

}  // namespace wevra

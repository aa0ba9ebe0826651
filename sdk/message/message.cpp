/*
 * Reads, recalls, deletes and edits messages, keeping the local store and the server in step.
 * History is served from the store; when that is short, pages are pulled, stored through the
 * receive manager and read back, so pulled messages reach the caller by way of the store. Recall
 * answers are handled later on a pool, while deletes and property changes wait for the server
 * within the call. Results reach the host as return values, batch updates or event bus callbacks.
 */
#include "sdk/message/message.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/answer_in_pool.h"
#include "sdk/message/batch_update_manager.h"
#include "sdk/message/message_hooks.h"
#include "sdk/message/receive_message.h"
#include "sdk/model/conv_id_tuple.h"
#include "sdk/model/conversation.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/cursor_walk.h"
#include "sdk/utils/time_utils.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

constexpr int32_t kCodeConvNotFound = 1002;
constexpr int32_t kCodeMsgNotFound = 1003;
// The stores refused a local change the operation needs.
constexpr int32_t kCodeStoreFailed = -1;
// Recalls and property changes go out with these fixed inboxes, while deletes and history pulls
// pass the conversation's own inboxType.
constexpr int32_t kRecallInbox = 1;
constexpr int32_t kPropertyInbox = 0;

LoggerManager& log() { return LoggerManager::get_instance(); }

bool successStatus(int64_t status) { return status == 0 || status == 200; }

// The entry of a key's list that a change names: same idempotent id (the first with an empty one when the
// change has none).
std::vector<MessageProperty>::iterator findEntry(std::vector<MessageProperty>& list, const std::string& idempotentId) {
  return std::find_if(list.begin(), list.end(),
                      [&](const MessageProperty& p) { return p.idempotentId == idempotentId; });
}

}  // namespace

MessageManager::MessageManager(CoreCtx* ctx) : IWithContext(ctx) {}

// Needs both the manager and a successful set-up of its store. While this is false,
// getMessageList, markMessageSendFailed and getAllMsgsForMock return quietly, and the two local
// edit calls report the conversation as not found.
bool MessageManager::storeReady_() const {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  return op && op->isInitSuccess();
}

// Reads a page from the store first and asks the server only when it is short and the conversation
// may have more history. Each round pulls one server page into the store and reads the store
// again, until the page is full, the server has no more, a pull fails or the walk is cut off.
// Messages are appended to out, which is not cleared; a limit or cursor below 1 adds nothing and
// reports no more.
void MessageManager::getMessageList(std::string convId, SafeSerializedI64 cursor, int limit, bool older,
                                    std::vector<std::shared_ptr<MessageObj>>& out, bool& hasMore, bool inclusive) {
  hasMore = false;
  if (limit < 1 || cursor < 1 || !storeReady_()) {
    return;
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto convs = resolve<IMessageConversationSource>(ServiceIdentity::kConversationManager);
  auto addPage = [&out](MessageList& page) {
    for (auto& m : page) {
      out.push_back(std::move(m));
    }
  };
  MessageList page;
  op->getMessageList(convId, cursor, limit, older, page, hasMore, inclusive);
  // A full page needs no server; hasMore stays as the store reported it.
  if (static_cast<int>(page.size()) >= limit) {
    addPage(page);
    return;
  }
  if (!convs || !convs->hasMoreHistoryMessage(convId)) {
    addPage(page);
    return;
  }
  log().info("本地消息不足, 从server拉取, convId:{}, curosr:{}, limit:{}, pre:{}, size:{}", convId, cursor, limit,
             older, page.size());
  bool serverHasMore = true;
  SafeSerializedI64 serverCursor = cursor;
  const auto direction = older ? im_proto::OLDER : im_proto::NEWER;
  // Every message at or below the cleared index is dropped as it comes, so the visible history ends there
  // whatever the server says: an older walk that reached it asks no more.
  const auto conv = op->getCopyConversation(convId);
  // Without a stored conversation the index is 0, so nothing counts as cleared.
  const int64_t clearedIndex = conv ? conv->settingInfo.minIndex.value() : 0;
  // Holds serverCursor by reference, so each call sees the cursor that the latest pull wrote. With
  // a cleared index of 50, a cursor of 50 ends an older walk and 51 does not.
  auto reachedTheClear = [&] { return older && serverCursor <= clearedIndex; };
  if (reachedTheClear()) {
    addPage(page);
    return;
  }
  // Short of the end or the cleared index, only a request that would repeat one of this read ends it early:
  // an empty page that claims more, or a cursor that moves the other way, goes on until the bound.
  CursorWalk walk(kMaxServerRounds);
  bool stoppedEarly = false;
  for (;;) {
    // Asked before each request, the first included; any step but kSend means that the request is
    // not made.
    const CursorWalk::Step step = walk.next(serverCursor);
    if (step != CursorWalk::Step::kSend) {
      log().warning("MessageManager::getMessageList, server paging ended early: {}, convId:{}, cursor:{}",
                    CursorWalk::reason(step), convId, serverCursor);
      stoppedEarly = true;
      break;
    }
    const bool answered = getMsgsFromServerSync(convId, serverCursor, limit, direction, serverHasMore);
    // Turned off before the mark is saved below, so later reads of this conversation do not ask
    // the server for history that was cleared.
    if (answered && reachedTheClear()) {
      serverHasMore = false;
    }
    // Only a real answer may say that the history ended; a failed pull leaves the mark as it was.
    if (older && answered) {
      convs->setHasMoreHistoryMessage(convId, serverHasMore);
    }
    // Read again from the caller's cursor, not from serverCursor, because the pull puts messages
    // into the store and hands none back. With a limit of 20, 5 local messages and 10 newly stored
    // ones make a page of 15, and another round follows. Without the clear, the first 5 could come
    // twice.
    page.clear();
    op->getMessageList(convId, cursor, limit, older, page, hasMore, inclusive);
    // A failed pull ends the loop too, but only after the store was read again, so the caller
    // still gets what is there.
    if (static_cast<int>(page.size()) >= limit || !answered || !serverHasMore) {
      break;
    }
    // A newer walk goes on only while the server cursor is beyond the point where the read
    // started. Leaving here is not an early stop, so hasMore keeps what the store said.
    if (!older && !(cursor < serverCursor)) {
      break;
    }
  }
  // The server still has more than this read fetched: the host must not take the short page for the end.
  if (stoppedEarly) {
    hasMore = true;
  }
  addPage(page);
}

bool MessageManager::getMsgsFromServerSync(const std::string& convId, SafeSerializedI64& cursor, int limit,
                                           im_proto::MessageDirection direction, bool& hasMore) {
  return pullPage_(convId, cursor, limit, direction, hasMore, false);
}

// Pulls a single page for its effect on the store; the next cursor, the has-more flag and the
// outcome are dropped.
void MessageManager::getMsgsFrom301(const std::string& convId, int64_t cursor, int limit, bool older, bool notify) {
  SafeSerializedI64 serverCursor = cursor;
  bool hasMore = false;
  (void)pullPage_(convId, serverCursor, limit, older ? im_proto::OLDER : im_proto::NEWER, hasMore, notify);
}

// Pulls one page and stores it. True means answered and stored, and only then do cursor and
// hasMore take the server's values; on any failure cursor is unchanged and hasMore is false, so
// the same page can be asked for again. The request blocks the calling thread.
bool MessageManager::pullPage_(const std::string& convId, SafeSerializedI64& cursor, int limit,
                               im_proto::MessageDirection direction, bool& hasMore, bool notify) {
  hasMore = false;
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto conv = op ? op->getCopyConversation(convId) : nullptr;
  if (!conv) {
    log().info("通过301拉消息失败,不存在本地会话 {}", convId);
    return false;
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api) {
    return false;
  }
  auto resp = api->rawGetMessagesByConversationSync(conv->inboxType, conv->id, conv->shortId, conv->type, limit, cursor,
                                                    direction);
  if (!resp) {
    log().info("通过301拉消息失败,resp为空");
    return false;
  }
  if (!successStatus(resp->status_code())) {
    log().info("通过301拉消息失败, status code:{}, desc:{}, logId:{}", resp->status_code(), resp->error_desc(),
               resp->log_id());
    return false;
  }
  // Read again because the request took time: the conversation may have been deleted or cleared
  // meanwhile, and the filter below needs the present cleared index.
  conv = op->getCopyConversation(convId);
  if (!conv) {
    log().info("通过301拉消息失败,不存在本地会话 {}", convId);
    return false;
  }
  const im_proto::MessagesInConversationResponseBody& body = resp->body().messages_in_conversation_body();
  std::vector<std::shared_ptr<MessageObj>> kept;
  for (const auto& server : body.messages()) {
    // The cleared index itself is dropped as well: with minIndex 50, message 50 goes and 51 stays.
    if (server.index_in_conversation() > conv->settingInfo.minIndex) {
      kept.push_back(std::make_shared<MessageObj>(conv->inboxType, server, MessageSource::kConversationHistory,
                                                  resp->log_id(), false));
    }
  }
  log().info("通过301拉消息, convId:{}, index:{}, limit:{}, pre:{}, msg size:{}", convId, cursor, limit,
             direction == im_proto::OLDER, kept.size());
  if (!storeHistoryPage_(conv->inboxType, kept, notify)) {
    log().warning("MessageManager::pullPage, the page was not stored, convId:{}, cursor:{}", convId, cursor);
    return false;
  }
  // Taken over only once the page is stored; moving the cursor earlier would skip messages when
  // the store refuses them.
  hasMore = body.has_more();
  cursor = body.next_cursor();
  return true;
}

bool MessageManager::storeHistoryPage_(int32_t inbox, const std::vector<std::shared_ptr<MessageObj>>& page,
                                       bool notify) {
  auto receiver = resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
  if (!receiver) {
    return false;
  }
  // An empty page counts as stored, so pullPage_ still takes over its cursor and has-more flag and
  // a walk can pass a gap.
  if (page.empty()) {
    return true;
  }
  // The network first: the unit holds the resource lock and both store connections.
  receiver->fetchMissingConversations(page);
  // A history page lies outside its inbox's streams: no stream cursor covers it and no pull of a stream brings
  // it again (the next read of that history does). Named as asked from the top of both streams, a refused page
  // holds no push of them back.
  PageRequest request;
  request.inbox = inbox;
  request.sentRecent = std::numeric_limits<int64_t>::max();
  request.sentCmd = std::numeric_limits<int64_t>::max();
  return receiver->storePageInOneUnit(page, notify, {}, request);
}

// Sends the recall and returns without waiting. The local message is not touched here;
// handleRecallAnswer_ does that once the server has agreed.
void MessageManager::recallMessage(int64_t reqId, std::string convId, std::string clientMsgId) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto conv = op ? op->getCopyConversation(convId) : nullptr;
  if (!conv) {
    log().error("MessageManager::recallMessage, 本地不存在该会话, convId:{}", convId);
    return;
  }
  auto msg = op->getCopyMessageWithClientId(convId, clientMsgId);
  if (!msg) {
    log().error("MessageManager::recallMessage, 本地不存在该消息, convId:{}, clientId:{}", convId, clientMsgId);
    return;
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api) {
    return;
  }
  // The handler keeps its own copies of the ids, since this call has returned by the time the
  // answer comes.
  api->rawRecallMessage(
      kRecallInbox, conv->id, conv->shortId, conv->type, msg->serverId,
      answerInPool<MessageManager>(
          *getContext_(), &ThreadPoolManager::postInMiscPool, ServiceIdentity::kMessageManager,
          [reqId, convId, clientMsgId](MessageManager& self, const std::shared_ptr<im_proto::Response>& resp) {
            self.handleRecallAnswer_(reqId, convId, clientMsgId, resp);
          }));
}

// Runs on the misc pool. A success first marks the stored message as recalled and announces what
// changed; then an answer with a body, success or refusal, goes to the host under the request id
// with its status and description.
void MessageManager::handleRecallAnswer_(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                                         const std::shared_ptr<im_proto::Response>& resp) {
  // A 2xx answer of zero bytes parses as an envelope with no field set, which would read as a success: it
  // carries nothing and counts as no answer. A success that merely lacks its body is still a success.
  if (!resp || resp->ByteSizeLong() == 0) {
    log().error("撤回消息请求失败，resp为nullptr");
    return;
  }
  if (successStatus(resp->status_code())) {
    if (auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager)) {
      MessageList changed;
      // Fills changed with the messages to announce; when it stays empty, the batch below sends no
      // event.
      op->markMessageRecalled(convId, clientMsgId, 0, time_utils::millisec_since_epoch(), changed);
      auto batch = std::make_shared<BatchUpdateManager>(getContext_());
      batch->batchUpdateConvMsg(changed);
      batch->batchUpdateToJS();
    }
  }
  if (!resp->has_body()) {
    return;
  }
  auto answer = std::make_shared<ImBiz::RecallMessageResp>();
  answer->set_convid(convId);
  answer->set_clientmsgid(clientMsgId);
  answer->set_statuscode(std::to_string(resp->status_code()));
  answer->set_errordesc(resp->error_desc());
  if (resp->body().has_recall_message_body()) {
    answer->set_toast(resp->body().recall_message_body().toast());
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    // The lambda shares ownership of answer, so it lives until the callback runs. Swap empties it,
    // so only the first run would deliver the content.
    bus->onCommonCallback(
        reqId, [answer](ImBiz::ImCallbackResp* out) { out->mutable_recallmessageresp()->Swap(answer.get()); });
  }
}

// Deletes on the server first and locally after, so a refused or failed request leaves the local
// message in place and returns the server call's error.
Tavrin::Result<void> MessageManager::deleteMessageWithClientId(int64_t /*reqId*/, const std::string& convId,
                                                               const std::string& clientMsgId) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto conv = op ? op->getCopyConversation(convId) : nullptr;
  if (!conv) {
    return Tavrin::resultOther(
        kCodeConvNotFound, fmt::format("MessageManager::deleteMessageWithClientId, conv not found, id: {}", convId));
  }
  auto msg = op->getCopyMessageWithClientId(convId, clientMsgId);
  if (!msg) {
    log().error("{} err: {}", "deleteMessageWithClientId",
                fmt::format("CoreCtx::deleteMessage msg not found {} {}", convId, clientMsgId));
    return Tavrin::resultOther(
        kCodeConvNotFound,
        fmt::format("MessageManager::deleteMessageWithClientId, msg not found, id: {}", clientMsgId));
  }
  log().trace("MessageManager::deleteMessageWithClientId, convId: {}, clientId: {}", convId, clientMsgId);
  // A server id of 0 means there is nothing to name in a request, so such a message is deleted
  // locally only.
  if (msg->serverId != 0) {
    auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
    if (!api) {
      return Tavrin::resultOther(-1, "MessageManager::deleteMessageWithClientId, no api client");
    }
    auto answer =
        api->rawDeleteMessage(conv->inboxType, ConvIdTuple{conv->id, conv->shortId, conv->type}, msg->serverId);
    if (!answer) {
      return answer.releaseError();
    }
  }
  // A message with a server id is already gone from the server here; an error from this step
  // speaks of the local copy alone.
  if (!op->deleteMessage(convId, clientMsgId, true, true, /*checked=*/true)) {
    return Tavrin::resultOther(
        kCodeStoreFailed,
        fmt::format("MessageManager::deleteMessageWithClientId, local delete failed, id: {}", clientMsgId));
  }
  log().trace("MessageManager::deleteMessage done, convId: {}, msgId: {}", convId, msg->serverId);
  return {};
}

// Shows the change locally before the server has agreed. It merges the change into the stored
// message, sends the request, then either marks the entries as confirmed or puts the old ones
// back. The call waits for the server and returns status 0 or 1 on success; any other outcome is
// an error.
Tavrin::Result<int> MessageManager::modifyMessageProperty(const std::string& convId, const std::string& clientMsgId,
                                                          const std::vector<PropertyContent>& changes) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto conv = op ? op->getCopyConversation(convId) : nullptr;
  if (!conv) {
    return Tavrin::resultOther(kCodeConvNotFound,
                               fmt::format("MessageManager::modifyMessageProperty, conv not found, id : {}", convId));
  }
  log().trace("MessageManager::modifyMessageProperty, convId: {}", convId);
  auto notFound = [&] {
    return Tavrin::resultOther(
        kCodeMsgNotFound,
        fmt::format("MessageManager::modifyMessageProperty, message not found, client_msg_id : {}", clientMsgId));
  };
  auto msg = op->getCopyMessageWithClientId(convId, clientMsgId);
  if (!msg) {
    return notFound();
  }
  log().trace("MessageManager::modifyMessageProperty, client_msg_id: {}", clientMsgId);

  ModifyMessageRequest req;
  req.conversationId = conv->id;
  req.conversationType = conv->type;
  req.shortId = conv->shortId;
  req.ticket = conv->ticket;
  req.serverMessageId = msg->serverId;
  req.clientMessageId = clientMsgId;
  req.contents = changes;

  // What the touched keys held before, so a refused change can be taken back exactly.
  std::map<std::string, std::optional<std::vector<MessageProperty>>> snapshot;
  // The old values are taken under the same hold as the merge, so they are exactly what the merge
  // replaces.
  const bool shown = saveStoredCopy_(*op, convId, clientMsgId, [&](const std::shared_ptr<MessageObj>& current) {
    for (const auto& change : changes) {
      auto it = current->property.find(change.key);
      // Only the first change to a key records it; by a second one the list is still the old one,
      // as merging starts after this loop. An empty optional stands for a key that did not exist.
      snapshot.try_emplace(change.key, it == current->property.end() ? std::nullopt : std::make_optional(it->second));
    }
    mergeMessageProperty(current, changes);
  });
  if (!shown) {
    return notFound();
  }

  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  // Three outcomes are told apart: empty when there is no client, an error when the request
  // failed, and a response otherwise.
  std::optional<Tavrin::Result<im_proto::Response>> answer;
  if (api) {
    answer.emplace(api->rawModifyMessageProperty(kPropertyInbox, req));
  }

  // The outcome is applied to the message as stored when the answer came, so a change saved meanwhile stays;
  // a message deleted meanwhile stays deleted.
  auto settle = [&](const std::function<void(const std::shared_ptr<MessageObj>&)>& outcome) {
    if (!saveStoredCopy_(*op, convId, clientMsgId, outcome)) {
      log().info("MessageManager::modifyMessageProperty, message deleted meanwhile, client_msg_id: {}", clientMsgId);
    }
  };
  // Puts back the whole list of each touched key, or removes the key if it was absent before. Keys
  // outside the snapshot stay as they are stored now.
  auto restore = [&](const std::shared_ptr<MessageObj>& current) {
    for (const auto& [key, before] : snapshot) {
      if (before) {
        current->property[key] = *before;
      } else {
        current->property.erase(key);
      }
    }
  };
  if (!answer || !*answer) {
    settle(restore);
    if (!answer) {
      return Tavrin::resultOther(-1, "MessageManager::modifyMessageProperty, no api client");
    }
    return answer->releaseError();
  }
  const auto& resp = answer->value();
  const auto& body = resp.body().modify_message_property_body();
  // The verdict is read from the body of the answer, not from the status code of its envelope.
  const int32_t status = static_cast<int32_t>(body.status());
  if (status == 0 || status == 1) {
    settle([&](const std::shared_ptr<MessageObj>& current) {
      if (body.has_version()) {
        current->version = body.version();
      }
      // Raises the entries from the 0 that mergeMessageProperty gave them to 1, now that the
      // server took the change.
      modifyMessagePropertyStatus(current, changes, 1);
    });
    return status;
  }
  settle(restore);
  return Tavrin::resultOther(status, "MessageManager::modifyMessageProperty, send message failed.");
}

// Applies change to a fresh copy of the stored message and saves it. False means that the message
// no longer exists, and change was not called. Since change runs under the lock, it must stay
// short; modifyMessageProperty makes its request between two calls of this, not inside one.
bool MessageManager::saveStoredCopy_(OperateManager& op, const std::string& convId, const std::string& clientMsgId,
                                     const std::function<void(const std::shared_ptr<MessageObj>&)>& change) {
  // Set by the lambda and read right after, which relies on executeDBWrite having run it before
  // returning.
  bool saved = false;
  // Read and save under one hold of the resource lock: a delete landing between them would be undone by a
  // save of the copy read before it.
  op.executeDBWrite([&] {
    auto current = op.getCopyMessageWithClientId(convId, clientMsgId);
    if (!current) {
      return;
    }
    change(current);
    op.saveMessage(current, true);
    saved = true;
  });
  return saved;
}

// Applies the changes in order to the message in memory; saving is left to the caller. Each key
// holds a list of entries told apart by idempotent id. From the list a, b: adding c gives a, b, c;
// adding a again changes nothing; removing a leaves b; setting d leaves d alone; deleting drops
// the key.
void MessageManager::mergeMessageProperty(const std::shared_ptr<Message>& msg,
                                          const std::vector<PropertyContent>& changes) {
  const std::string userId = getContext_() ? getContext_()->getOption()->getUserId() : std::string();
  for (const auto& change : changes) {
    MessageProperty entry;
    entry.key = change.key;
    entry.value = change.value;
    entry.idempotentId = change.idempotentId;
    entry.messageId = msg->clientId();
    entry.conversationId = msg->conversationId;
    entry.userId = userId;
    entry.createTime = getMsTickCount();
    // Not confirmed yet: modifyMessagePropertyStatus raises it when the server agrees.
    entry.status = 0;
    auto it = msg->property.find(change.key);
    if (it == msg->property.end()) {
      // On an absent key only adding and setting have an effect; removing or deleting finds
      // nothing to take away.
      if (change.operation == im_proto::ADD_PROPERTY_ITEM || change.operation == im_proto::SET_PROPERTY) {
        msg->property[change.key] = {entry};
      }
      continue;
    }
    auto& list = it->second;
    auto match = findEntry(list, change.idempotentId);
    switch (change.operation) {
      case im_proto::ADD_PROPERTY_ITEM:
        // An entry with this id stays as it is, value included, so repeating an add is harmless.
        if (match == list.end()) {
          list.push_back(entry);
        }
        break;
      case im_proto::REMOVE_PROPERTY_ITEM:
        if (match != list.end()) {
          list.erase(match);
          // A key is not left with an empty list by a removal. The erase also ends the life of
          // list and match, so neither may be used after it.
          if (list.empty()) {
            msg->property.erase(it);
          }
        }
        break;
      case im_proto::SET_PROPERTY:
        list.clear();
        list.push_back(entry);
        break;
      case im_proto::DEL_PROPERTY:
        msg->property.erase(it);
        break;
      default:
        break;
    }
  }
}

// Changes whose key or entry is gone are passed over, which is the normal case for a removal or
// deletion: it leaves no entry to mark.
void MessageManager::modifyMessagePropertyStatus(const std::shared_ptr<Message>& msg,
                                                 const std::vector<PropertyContent>& changes, int32_t status) {
  for (const auto& change : changes) {
    auto it = msg->property.find(change.key);
    if (it == msg->property.end()) {
      continue;
    }
    auto match = findEntry(it->second, change.idempotentId);
    if (match != it->second.end()) {
      match->status = status;
    }
  }
}

// Deletes from the local store only and sends nothing to the server, unlike
// deleteMessageWithClientId.
Tavrin::Result<void> MessageManager::deleteLocalMessageWithClientId(const std::string& convId,
                                                                    const std::string& clientMsgId) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op || !storeReady_() || !op->hasConversation(convId)) {
    log().trace("MessageManager::deleteLocalMessageWithClientId, not find conv, convid: {}", convId);
    return Tavrin::resultOther(
        kCodeConvNotFound,
        fmt::format("MessageManager::deleteLocalMessageWithClientId, conv not found, id: {}", convId));
  }
  if (!op->getCopyMessageWithClientId(convId, clientMsgId)) {
    log().trace("MessageManager::deleteLocalMessageWithClientId, not find msg, clientId: {}", clientMsgId);
    return Tavrin::resultOther(
        kCodeMsgNotFound,
        fmt::format("MessageManager::deleteLocalMessageWithClientId, message not found, clientId : {}", clientMsgId));
  }
  op->deleteMessage(convId, clientMsgId, true, false);
  log().trace("MessageManager::deleteLocalMessageWithClientId done, convId: {}, clientId: {}", convId, clientMsgId);
  return {};
}

// Changes local data only, with no request to the server. A null ext is passed on as an empty map,
// and success returns 1.
Tavrin::Result<int> MessageManager::modifyMessageLocalExt(
    const std::string& convId, const std::string& clientMsgId,
    const std::shared_ptr<std::map<std::string, std::string>>& ext) {
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!op || !storeReady_() || !op->hasConversation(convId)) {
    return Tavrin::resultOther(kCodeConvNotFound,
                               fmt::format("MessageManager::modifyMessageLocalExt, conv not found, id : {}", convId));
  }
  log().trace("MessageManager::modifyMessageLocalExt, convId: {}", convId);
  if (!op->getCopyMessageWithClientId(convId, clientMsgId)) {
    return Tavrin::resultOther(
        kCodeMsgNotFound,
        fmt::format("MessageManager::modifyMessageLocalExt, message not found, client_msg_id : {}", clientMsgId));
  }
  log().trace("MessageManager::modifyMessageLocalExt, client_msg_id: {}", clientMsgId);
  op->modifyMessageLocalExt(convId, clientMsgId, ext ? ext : std::make_shared<std::map<std::string, std::string>>());
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    // The message is read again so that the event carries it as stored after the change.
    bus->onUpdateMessage(op->getCopyMessageWithClientId(convId, clientMsgId));
  }
  return 1;
}

// Updates the stored message, then announces the copy read back from the store. It reports nothing
// to its caller, not even that the store was not ready.
void MessageManager::markMessageSendFailed(const std::string& convId, const std::string& clientMsgId) {
  if (!storeReady_()) {
    return;
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  op->markMessageSendFailed(convId, clientMsgId);
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onUpdateMessage(op->getCopyMessageWithClientId(convId, clientMsgId));
  }
}

// Walks back through the history of up to kMockConversationCount conversations, one blocking pull
// at a time, to fill the store. The pulled messages are not returned, and no event is asked for.
void MessageManager::getAllMsgsForMock() {
  if (!storeReady_()) {
    return;
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  ConversationList convs;
  op->loadMoreConversationsWithSortOrder(std::numeric_limits<int64_t>::max(), kMockConversationCount, convs);
  for (const auto& conv : convs) {
    // The last message gives the index to start from, so a conversation without one is skipped.
    // After a release the remaining conversations are passed over without a request.
    if (!conv || !conv->lastMessage || getContext_()->isCoreCtxRelease()) {
      continue;
    }
    SafeSerializedI64 cursor = conv->lastMessage->indexInConversation;
    const int64_t clearedIndex = conv->settingInfo.minIndex;
    bool hasMore = true;
    // Older pages come with a falling cursor: one that does not fall would ask again for what was had, and
    // below the cleared index every message is dropped. An empty page that claims more goes on.
    for (int round = 0; hasMore; ++round) {
      // Checked before the pull, so at most kMockMaxRounds pages are requested for a conversation.
      if (round == kMockMaxRounds) {
        log().warning("MessageManager::getAllMsgsForMock, {} pages and still more, convId:{}, cursor:{}",
                      kMockMaxRounds, conv->id, cursor);
        break;
      }
      const SafeSerializedI64 before = cursor;
      // Release is checked again here because it may have come while the pull was waiting for the
      // server.
      if (!getMsgsFromServerSync(conv->id, cursor, kMockPageSize, im_proto::OLDER, hasMore) ||
          getContext_()->isCoreCtxRelease()) {
        break;
      }
      // From a cursor of 120, a next cursor of 100 goes on, while 120 or 130 ends this
      // conversation. Without more pages the cursor does not matter, as the loop ends anyway.
      if (hasMore && !(cursor < before)) {
        log().warning("MessageManager::getAllMsgsForMock, cursor did not fall, convId:{}, cursor:{}, next:{}", conv->id,
                      before, cursor);
        break;
      }
      if (cursor <= clearedIndex) {
        break;
      }
    }
  }
}

}  // namespace wevra

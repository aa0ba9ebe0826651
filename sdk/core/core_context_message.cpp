// The host's message operations: copy the arguments, post, answer from the pool.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"
#include "sdk/message/message.h"
#include "sdk/message/send_message.h"
#include "sdk/model/conversation.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/safe_method.h"

namespace wevra {

namespace {

// Runs the host's message calls on worker threads. The two custom-message calls go to the send
// pool and the rest go through postInMisc_. Each job looks up the service it needs when it runs,
// not when it is posted. Where this layer answers, it builds a protobuf record and passes
// answerHost_ a function that puts the record into the callback under the request id. Otherwise
// the id goes on to a manager, or the call ends without an answer. Jobs hold a bare pointer to the
// context, so the context must outlive them.
LoggerManager& log() { return LoggerManager::get_instance(); }

// Before the store start-up succeeded nothing is stored as far as the host can tell.
std::shared_ptr<OperateManager> readyStore(CoreCtx* ctx) {
  // Both tests are made when the job runs, so a store that becomes ready between posting and
  // running is used. Callers need to test only for null.
  auto op = ctx->resolve<OperateManager>(ServiceIdentity::kOperateManager);
  return op && op->isInitSuccess() ? op : nullptr;
}

// The host tells a failure from a success only by a non-empty error text, so a failure whose description
// is empty (a server refusal without one) still gets a text.
template <class Result>
std::string errorText(const Result& result) {
  // A success must give exactly the empty string, since that is what the host reads as success. A
  // failure with code 7 and no description gives "request failed, code 7"; with a description,
  // that text goes out unchanged.
  if (result) {
    return {};
  }
  return result.desc().empty() ? fmt::format("request failed, code {}", result.code()) : result.desc();
}

using AnswerFill = std::function<void(ImBiz::ImCallbackResp*)>;

// The answer to an operation on one stored message: its ids and the outcome's error text, in the record
// that `slot` of the callback holds.
template <class Record, class Result>
AnswerFill outcomeAnswer(const std::string& convId, const std::string& clientMsgId, const Result& result,
                         Record* (ImBiz::ImCallbackResp::*slot)()) {
  // Record is deduced from the type of slot, so the accessor passed in alone decides which
  // response message is built. The record is shared because std::function needs a copyable
  // callable, and it must live until the callback is filled.
  auto record = std::make_shared<Record>();
  record->set_convid(convId);
  record->set_clientmsgid(clientMsgId);
  record->set_error(errorText(result));
  // Swap hands the contents over and leaves the record with whatever the slot held before, so the
  // returned function is good for one call only.
  return [record, slot](ImBiz::ImCallbackResp* out) { (out->*slot)()->Swap(record.get()); };
}

// The answer to a message lookup: the message found, or an empty one.
AnswerFill messageAnswer(const std::shared_ptr<MessageObj>& msg) {
  auto record = std::make_shared<ImBiz::OnMessageResp>();
  // Touching the field marks it as present even when nothing was found, so the host gets an empty
  // message rather than an absent one.
  record->mutable_message();
  if (msg) {
    ::convert(msg, record->mutable_message());
  }
  return [record](ImBiz::ImCallbackResp* out) { out->mutable_messageresp()->Swap(record.get()); };
}

}  // namespace

void CoreCtx::createLocalCustomMessage(int64_t reqId, const std::string& convId, const std::string& content,
                                       int32_t msgType, const std::vector<int64_t>& mentionedUsers,
                                       std::shared_ptr<std::map<std::string, std::string>> ext,
                                       const ReferencedMessageInfo& refInfo,
                                       std::map<std::string, std::string> timing) {
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  // Once the context is being released nothing more is posted, and the call returns without an
  // answer.
  if (!pools || isCoreCtxRelease()) {
    return;
  }
  // Strings, vectors and the timing map are copied into the job, but ext is a shared pointer: the
  // job sees the caller's own map, which must not be changed after the call.
  pools->postInSendMsgPool([this, reqId, convId, content, msgType, mentionedUsers, ext, refInfo, timing] {
    if (auto sender = resolve<SendMessageManager>(ServiceIdentity::kSendMessageManager)) {
      sender->createLocalCustomMessage(reqId, convId, content, msgType, mentionedUsers, ext, refInfo, timing);
    }
  });
}

void CoreCtx::sendCustomMessage(int64_t reqId, const std::string& convId, const std::string& content, int32_t msgType,
                                const std::vector<int64_t>& mentionedUsers,
                                std::shared_ptr<std::map<std::string, std::string>> ext, bool resend,
                                const std::string& clientMsgId, const ReferencedMessageInfo& refInfo,
                                std::map<std::string, std::string> timing) {
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools || isCoreCtxRelease()) {
    return;
  }
  // The request id travels with the job to the send manager; nothing is answered from here. The
  // resend flag and clientMsgId are passed on unchecked. As with local messages, ext is shared
  // with the caller and not copied.
  pools->postInSendMsgPool(
      [this, reqId, convId, content, msgType, mentionedUsers, ext, resend, clientMsgId, refInfo, timing] {
        if (auto sender = resolve<SendMessageManager>(ServiceIdentity::kSendMessageManager)) {
          sender->sendCustomMessage(reqId, convId, content, msgType, mentionedUsers, ext, resend, clientMsgId, refInfo,
                                    timing);
        }
      });
}

void CoreCtx::recallMessage(int64_t reqId, const std::string& convId, const std::string& clientMsgId) {
  postInMisc_([this, reqId, convId, clientMsgId] {
    // Unlike deleteMessage, no result is turned into an answer here; the manager receives the
    // request id instead.
    if (auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager)) {
      messages->recallMessage(reqId, convId, clientMsgId);
    }
  });
}

void CoreCtx::deleteMessage(int64_t reqId, const std::string& convId, const std::string& clientMsgId) {
  postInMisc_([this, reqId, convId, clientMsgId] {
    auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager);
    if (!messages) {
      return;
    }
    auto result = messages->deleteMessageWithClientId(reqId, convId, clientMsgId);
    answerHost_(reqId, outcomeAnswer(convId, clientMsgId, result, &ImBiz::ImCallbackResp::mutable_deletemessageresp));
  });
}

void CoreCtx::getMessageList(int64_t reqId, const ImBiz::GetMessageListReq& req) {
  postInMisc_([this, reqId, req] {
    auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager);
    if (!messages) {
      return;
    }
    const std::string convId = req.conversationid();
    const int64_t cursor = safe_stoll(req.cursor());
    std::vector<std::shared_ptr<MessageObj>> list;
    // Both flags stay false for a side whose page size is zero or negative, so false can also mean
    // that side was not asked for.
    bool hasNext = false;
    bool hasPre = false;
    if (req.nextpagesize() > 0) {
      messages->getMessageList(convId, cursor, req.nextpagesize(), false, list, hasNext, req.includecurrent());
    }
    if (req.prepagesize() > 0) {
      std::vector<std::shared_ptr<MessageObj>> older;
      messages->getMessageList(convId, cursor, req.prepagesize(), true, older, hasPre, req.includecurrent());
      // With both sides inclusive the cursor's message heads both pages; the list holds it once.
      std::set<std::string> listed;
      // Only the next page's ids are collected, and the previous page is appended after it without
      // them. With both sizes 20, the cursor included and both pages full, the second page loses
      // the shared message and the list holds 39.
      for (const auto& msg : list) {
        listed.insert(msg->clientId());
      }
      for (auto& msg : older) {
        if (!listed.contains(msg->clientId())) {
          list.push_back(std::move(msg));
        }
      }
    }
    log().info("CoreCtx::getMessageList, convId:{}, cursor:{}, pre:{}, next:{}, include:{} msg size:{}", convId, cursor,
               req.prepagesize(), req.nextpagesize(), req.includecurrent(), list.size());
    auto record = std::make_shared<ImBiz::GetMessageListResp>();
    for (const auto& msg : list) {
      // Hidden messages are dropped after paging, so the host may get fewer than it asked for, and
      // fewer than the size logged above. The two flags come from the manager and do not reflect
      // this filter.
      if (messageIsVisible(msg, "getMessageList")) {
        ::convert(msg, record->add_messages());
      }
    }
    record->set_hasnext(hasNext);
    record->set_haspre(hasPre);
    record->set_convid(convId);
    answerHost_(reqId, [record](ImBiz::ImCallbackResp* out) { out->mutable_messagelistresp()->Swap(record.get()); });
  });
}

void CoreCtx::modifyMessageProperty(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                                    std::vector<PropertyContent> changes) {
  postInMisc_([this, reqId, convId, clientMsgId, changes] {
    auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager);
    if (!messages) {
      return;
    }
    auto result = messages->modifyMessageProperty(convId, clientMsgId, changes);
    answerHost_(reqId,
                outcomeAnswer(convId, clientMsgId, result, &ImBiz::ImCallbackResp::mutable_modifymessagepropertyresp));
  });
}

void CoreCtx::getMessageWithClientId(int64_t reqId, const std::string& convId, const std::string& clientMsgId) {
  postInMisc_([this, reqId, convId, clientMsgId] {
    auto op = readyStore(this);
    // Looks only in the local store. A store that is not ready and a message that is not there
    // both give the same empty answer.
    answerHost_(reqId, messageAnswer(op ? op->getCopyMessageWithClientId(convId, clientMsgId) : nullptr));
  });
}

void CoreCtx::getMessageWithServerId(int64_t reqId, const std::string& convId, int64_t serverId) {
  postInMisc_([this, reqId, convId, serverId] {
    auto op = readyStore(this);
    auto msg = op ? op->getCopyMessageWithServerId(convId, serverId) : nullptr;
    // The server is asked only on a local miss with a ready store, because the request needs the
    // inbox type, type and short id of the stored conversation. If the conversation is unknown or
    // the request fails, msg stays null and the host gets the empty answer, with no error text.
    if (!msg && op) {
      auto conv = op->getCopyConversation(convId);
      auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
      if (conv && api) {
        auto result = api->rawGetMessagesByServerId(conv->inboxType, convId, conv->type, conv->shortId, serverId);
        if (result) {
          // This refers into result, so the message has to be built before result goes out of
          // scope.
          const im_proto::Response& resp = result.value();
          msg = std::make_shared<MessageObj>(resp.inbox_type(), resp.body().get_message_by_id_body().msg_info().body(),
                                             MessageSource::kMixedPull, resp.log_id(), false);
        }
      }
    }
    answerHost_(reqId, messageAnswer(msg));
  });
}

void CoreCtx::markMessageSendFailed(int64_t /*reqId*/, const std::string& convId, const std::string& clientMsgId) {
  postInMisc_([this, convId, clientMsgId] {
    if (auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager)) {
      messages->markMessageSendFailed(convId, clientMsgId);
    }
  });
}

void CoreCtx::deleteLocalMessage(int64_t /*reqId*/, const std::string& convId, const std::string& clientMsgId) {
  postInMisc_([this, convId, clientMsgId] {
    if (auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager)) {
      // The outcome goes only to the debug log; the host is not told whether the deletion worked.
      auto result = messages->deleteLocalMessageWithClientId(convId, clientMsgId);
      log().debug("deleteLocalMessage result, convId: {}, clientId: {}, ret: {}", convId, clientMsgId,
                  static_cast<bool>(result));
    }
  });
}

void CoreCtx::modifyMessageLocalExt(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                                    std::shared_ptr<std::map<std::string, std::string>> ext) {
  postInMisc_([this, reqId, convId, clientMsgId, ext] {
    auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager);
    if (!messages) {
      return;
    }
    auto result = messages->modifyMessageLocalExt(convId, clientMsgId, ext);
    log().debug("modifyMessageLocalExt result, convId: {}, clientId: {}, ret: {}", convId, clientMsgId,
                result.hasValue());
    // Shares the response slot of modifyMessageProperty, so the host tells the two apart by
    // request id, not by record type.
    answerHost_(reqId,
                outcomeAnswer(convId, clientMsgId, result, &ImBiz::ImCallbackResp::mutable_modifymessagepropertyresp));
  });
}

void CoreCtx::batchModifyMessageLocalExt(int64_t /*reqId*/,
                                         std::vector<std::shared_ptr<BatchModifyLocalExtProps>> entries) {
  postInMisc_([this, entries] {
    // Goes straight to the store, past the message manager. If the store is not ready the whole
    // batch is dropped, and in neither case does an answer follow. Copying the vector copies only
    // pointers, so the entries must stay unchanged until the job has run.
    if (auto op = readyStore(this)) {
      op->batchModifyMessageLocalExt(entries);
    }
  });
}

void CoreCtx::getAllMsgsForMock() {
  // A whole-history download: it runs on the misc pool so the host's thread returns at once.
  postInMisc_([this] {
    if (auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager)) {
      messages->getAllMsgsForMock();
    }
  });
}

}  // namespace wevra

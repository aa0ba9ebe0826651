#include "sdk/message/send_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "base/hash.h"
#include "base/json_serializer.h"
#include "base/serialize.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"
#include "sdk/message/answer_in_pool.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/safe_method.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

constexpr int kCodeOk = 0;
constexpr int kCodeNoConversation = -1001;
constexpr int kCodeMessageGone = -1002;
constexpr int kCodeNoResponse = -1003;
constexpr int64_t kServerCodeBase = -10000;
constexpr int32_t kFlightFailed = -1;
const char* const kClientIdKey = "s:client_message_id";

LoggerManager& log() { return LoggerManager::get_instance(); }

std::string nowText() { return std::to_string(getMsTickCount()); }

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Read once per process, at the first message any instance builds.
bool useOldIndexOrder(const ImOption& option) {
  static const bool useOld = option.maxIndexOrderSwitch();
  return useOld;
}

// No answer at all, or a success that says nothing about the message: one without the send body, or without
// a server id. A content check's verdict is an answer of its own: the server does not keep a message it
// refused, so the verdict may come without an id.
bool countsAsNoAnswer(const std::shared_ptr<im_proto::Response>& resp) {
  if (!resp) {
    return true;
  }
  const int64_t status = resp->status_code();
  if (status != 0 && status != 200) {
    return false;
  }
  const bool withBody = resp->has_body() && resp->body().has_send_message_body();
  const im_proto::SendMessageResponseBody& body = resp->body().send_message_body();
  const bool checkVerdict = body.check_code() == 1 || body.check_code() == 2;
  return !withBody || (body.server_message_id() <= 0 && !checkVerdict);
}

}  // namespace

int64_t safeGetInt64FromMap(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : safe_stoll(it->second);
}

SendMessageManager::SendMessageManager(CoreCtx* ctx) : IWithContext(ctx) {}

int32_t SendMessageManager::serverStatusCode(int64_t status) {
  // A status near either end of its range must not wrap the code into a success or a positive number.
  const int64_t code = kServerCodeBase - std::clamp<int64_t>(status, std::numeric_limits<int32_t>::min(),
                                                             std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(std::clamp<int64_t>(code, std::numeric_limits<int32_t>::min(), -1));
}

void SendMessageManager::sendCustomMessage(int64_t reqId, const std::string& convId, const std::string& content,
                                           int32_t msgType, const std::vector<int64_t>& mentionedUsers,
                                           const ExtMap& ext, bool resend, const std::string& clientMsgId,
                                           const ReferencedMessageInfo& refInfo, TimingMap timing) {
  if (!timing.empty()) {
    timing["sdk_receive_send_msg"] = nowText();
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto conv = op ? op->getCopyConversation(convId) : nullptr;
  if (!conv) {
    sendMsgCallBack_(reqId, convId, clientMsgId, nullptr, kCodeNoConversation, {});
    return;
  }
  // Client ids are stored lower-case, so a resend finds its message whatever case the host kept.
  const std::string givenId = lowerCase(clientMsgId);
  const bool sendExisting = resend && op->getCopyMessageWithClientId(convId, givenId) != nullptr;
  log().trace("MessageManager::sendCustomMessage, convId: {}, type: {}, resend: {}, cliendMsgId: {}, sendExistMsg: {}",
              convId, msgType, resend, givenId, sendExisting);
  SendMessageRequest req;
  constructCommonSendMessageReq(req, conv, refInfo, mentionedUsers, ext, sendExisting, givenId);
  req.content = content;
  req.messageType = msgType;
  if (!sendExisting) {
    auto msg = constructMessage(req, conv);
    op->saveMessage(msg, true);
  }
  sendBaseMessage(reqId, conv->inboxType, req, timing);
}

void SendMessageManager::createLocalCustomMessage(int64_t reqId, const std::string& convId, const std::string& content,
                                                  int32_t msgType, const std::vector<int64_t>& mentionedUsers,
                                                  const ExtMap& ext, const ReferencedMessageInfo& refInfo,
                                                  TimingMap timing) {
  if (!timing.empty()) {
    timing["sdk_receive_create_local_msg"] = nowText();
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto conv = op ? op->getCopyConversation(convId) : nullptr;
  if (!conv) {
    sendMsgCallBack_(reqId, convId, "", nullptr, kCodeNoConversation, {});
    return;
  }
  SendMessageRequest req;
  constructCommonSendMessageReq(req, conv, refInfo, mentionedUsers, ext, false, "");
  req.content = content;
  req.messageType = msgType;
  auto msg = constructMessage(req, conv);
  if (!op->saveMessage(msg, true, /*checked=*/true)) {
    // A message the stores did not take must not be reported as created: the host would show one that is
    // gone at the next start. Answered as a message that is not stored.
    log().error("SendMessageManager::createLocalCustomMessage, save failed, convId: {}, clientId: {}", convId,
                msg->clientId());
    sendMsgCallBack_(reqId, convId, msg->clientId(), nullptr, kCodeMessageGone, {});
    return;
  }
  if (!timing.empty()) {
    timing["sdk_end_create_local_msg"] = nowText();
  }
  sendMsgCallBack_(reqId, convId, msg->clientId(), msg, kCodeOk, timing);
}

void SendMessageManager::constructCommonSendMessageReq(SendMessageRequest& req,
                                                       const std::shared_ptr<Conversation>& conv,
                                                       const ReferencedMessageInfo& refInfo,
                                                       const std::vector<int64_t>& mentionedUsers, const ExtMap& ext,
                                                       bool useGivenId, const std::string& clientMsgId) {
  req.conversationId = conv->id;
  req.shortId = conv->shortId;
  req.conversationType = conv->type;
  req.ticket = conv->ticket;
  std::string id = useGivenId ? clientMsgId : Tavrin::makeGuid(false);
  req.ext[kClientIdKey] = id;
  if (ext) {
    for (const auto& [key, value] : *ext) {
      req.ext[key] = value;
    }
  }
  // A host entry for the client id replaces the generated one: it is then the id of the record, the save,
  // the request and the answer lookup alike.
  req.clientMessageId = lowerCase(req.ext[kClientIdKey]);
  req.ext[kClientIdKey] = req.clientMessageId;
  req.mentionedUsers = mentionedUsers;
  req.ignoreBadgeCount = false;
  req.referencedMessageInfo = refInfo;
}

std::shared_ptr<MessageObj> SendMessageManager::constructMessage(const SendMessageRequest& req,
                                                                 const std::shared_ptr<Conversation>& conv) {
  auto msg = std::make_shared<MessageObj>();
  msg->conversationId = req.conversationId;
  msg->convType = req.conversationType;
  msg->convShortId = req.shortId;
  msg->type = req.messageType;
  msg->content = req.content;
  msg->referenceInfo.refMessageId = req.referencedMessageInfo.referencedMessageId;
  msg->referenceInfo.hint = req.referencedMessageInfo.hint;
  msg->referenceInfo.rootMessageId = req.referencedMessageInfo.rootMessageId;
  msg->referenceInfo.rootMessageConvIndex = req.referencedMessageInfo.rootMessageConvIndex;
  msg->ext = req.ext;
  msg->createdAt = getMsTickCount();
  msg->version = 0;
  msg->flightStatus = 0;
  const ImOption* option = getContext_()->getOption();
  msg->sender = option->getUserId();
  msg->secSender = option->getSecUserId();

  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (useOldIndexOrder(*option)) {
    int64_t maxIndex = 0;
    int64_t maxOrder = 0;
    if (op) {
      op->getMaxMessageIndex(req.conversationId, maxIndex, maxOrder);
    }
    msg->indexInConversation = maxIndex + 1;
    msg->orderInConversation = maxOrder + 1;
  } else {
    int64_t maxIndex = conv->maxIndex;
    int64_t maxOrder = conv->maxOrder;
    if ((maxIndex < 0 || maxOrder < 0) && op) {
      const int64_t oldIndex = maxIndex;
      const int64_t oldOrder = maxOrder;
      op->getMaxMessageIndex(req.conversationId, maxIndex, maxOrder);
      if (maxIndex != oldIndex || maxOrder != oldOrder) {
        log().info("会话最大index、order逻辑存在异常, convId:{}, maxIndex:{}, maxOrder:{}", req.conversationId,
                   maxIndex, maxOrder);
        const std::map<std::string, std::string> report{{"conv_id", req.conversationId},
                                                        {"max_index", std::to_string(maxIndex)},
                                                        {"max_order", std::to_string(maxOrder)}};
        getContext_()->reportEvent("max_index_order_exception", Tavrin::Serializer<Tavrin::JsonTarget>::write(report));
      }
    }
    msg->indexInConversation = std::max<int64_t>(maxIndex, 0) + 1;
    msg->orderInConversation = std::max<int64_t>(maxOrder, 0) + 1;
    log().info("构造消息, convId:{}, clientId:{}, index:{}, order:{}", req.conversationId, req.clientMessageId,
               msg->indexInConversation, msg->orderInConversation);
  }
  for (int64_t user : req.mentionedUsers) {
    msg->atUsers.emplace_back(user);
  }
  return msg;
}

void SendMessageManager::sendBaseMessage(int64_t reqId, int32_t inboxType, const SendMessageRequest& req,
                                         TimingMap timing) {
  if (!timing.empty()) {
    timing["sdk_send_msg_req"] = nowText();
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api) {
    return;
  }
  // The answer is handled on this instance's send-message pool, in order with the pool's builds and saves.
  api->rawSendMessage(
      inboxType, req,
      answerInPool<SendMessageManager>(
          *getContext_(), &ThreadPoolManager::postInSendMsgPool, ServiceIdentity::kSendMessageManager,
          [reqId, req, timing](SendMessageManager& self, const std::shared_ptr<im_proto::Response>& resp) {
            self.handleSendAnswer_(reqId, req, resp, timing);
          }));
}

void SendMessageManager::handleSendAnswer_(int64_t reqId, const SendMessageRequest& req,
                                           const std::shared_ptr<im_proto::Response>& resp, TimingMap timing) {
  if (!timing.empty()) {
    timing["sdk_send_msg_resp"] = nowText();
  }
  auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  std::shared_ptr<MessageObj> msg;
  int code = kCodeMessageGone;
  if (op) {
    // Read and save under one hold of the resource lock: a delete of the message while it was in flight must
    // not be undone by saving the copy read before it.
    op->executeDBWrite([&] {
      msg = op->getCopyMessageWithClientId(req.conversationId, req.clientMessageId);
      if (!msg) {
        return;
      }
      // Every attempt went unanswered, but a pull stored the server's copy meanwhile: an attempt was handled
      // and only its answer lost. The message was delivered; marking it failed would leave it so for good,
      // as the cursor is already past it. A copy marked failed says no such thing, whatever id it carries (a
      // check verdict that named one, the host's mark): told success, the host would show as delivered a
      // message the server may not hold.
      if (countsAsNoAnswer(resp) && msg->serverId > 0 && msg->flightStatus != kFlightFailed) {
        log().info(
            "SendMessageManager::handleSendAnswer_, no answer but stored with a server id, convId: {}, "
            "clientId: {}, serverId: {}",
            req.conversationId, req.clientMessageId, msg->serverId);
        code = kCodeOk;
        return;
      }
      code = processSendMsgResponse_(msg, resp);
      op->saveMessage(msg, true);
    });
  }
  if (!msg) {
    sendMsgCallBack_(reqId, req.conversationId, req.clientMessageId, nullptr, kCodeMessageGone, {});
    return;
  }
  sendMsgCallBack_(reqId, msg->conversationId, msg->clientId(), msg, code, {});
  reportSendMsgPerformance_(timing);
}

int SendMessageManager::processSendMsgResponse_(const std::shared_ptr<MessageObj>& msg,
                                                const std::shared_ptr<im_proto::Response>& resp) {
  if (!msg) {
    return kCodeMessageGone;
  }
  if (countsAsNoAnswer(resp)) {
    msg->flightStatus = -1;
    return kCodeNoResponse;
  }
  const int64_t status = resp->status_code();
  if (status != 0 && status != 200) {
    msg->flightStatus = -1;
    return serverStatusCode(status);
  }
  const im_proto::SendMessageResponseBody& body = resp->body().send_message_body();
  msg->serverId = body.server_message_id();
  msg->serverStatus = body.status();
  if (body.check_code() == 2) {
    msg->flightStatus = -1;
  } else if (body.check_code() == 1) {
    msg->flightStatus = -3;
  } else if (msg->flightStatus != 4) {
    // 4 is the server's copy, which the server also pushes to the sender's own connections and which can be
    // stored before this answer is handled: it stays the copy the store keeps.
    msg->flightStatus = 3;
  }
  if (!body.filtered_content().empty()) {
    msg->updateContent(body.filtered_content());
  }
  msg->localExt["s:send_response_extra_code"] = std::to_string(body.status());
  msg->localExt["s:send_response_extra_msg"] = body.extra_info();
  msg->localExt["s:send_response_check_code"] = std::to_string(body.check_code());
  msg->localExt["s:send_response_check_msg"] = body.check_message();
  return kCodeOk;
}

void SendMessageManager::sendMsgCallBack_(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                                          const std::shared_ptr<MessageObj>& msg, int code, const TimingMap& monitor) {
  auto resp = std::make_shared<ImBiz::SendMessageResp>();
  resp->set_convid(convId);
  resp->set_clientmsgid(clientMsgId);
  if (msg) {
    ::convert(msg, resp->mutable_message());
  }
  resp->set_errorcode(code);
  for (const auto& [key, value] : monitor) {
    (*resp->mutable_monitorinfo())[key] = value;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onCommonCallback(reqId,
                          [resp](ImBiz::ImCallbackResp* out) { out->mutable_sendmessageresp()->Swap(resp.get()); });
  }
  log().trace("发消息结果, convId:{}, clientId:{}, errorCode:{}", convId, clientMsgId, code);
}

void SendMessageManager::reportSendMsgPerformance_(const TimingMap& timing) {
  if (timing.empty()) {
    return;
  }
  const int64_t a = safeGetInt64FromMap(timing, "begin_create_local_msg");
  const int64_t b = safeGetInt64FromMap(timing, "sdk_receive_create_local_msg");
  const int64_t c = safeGetInt64FromMap(timing, "sdk_end_create_local_msg");
  const int64_t d = safeGetInt64FromMap(timing, "begin_send_msg");
  const int64_t e = safeGetInt64FromMap(timing, "sdk_receive_send_msg");
  const int64_t f = safeGetInt64FromMap(timing, "sdk_send_msg_req");
  const int64_t g = safeGetInt64FromMap(timing, "sdk_send_msg_resp");
  if (a == 0 || b == 0 || c == 0 || d == 0 || e == 0 || f == 0 || g == 0) {
    return;
  }
  const std::string params = fmt::format(
      "{{\"create_local_msg_ipc\":{},\"create_local_msg\":{},\"end_create_local_ipc\":{},\"send_msg_ipc\":{},"
      "\"find_local_msg\":{},\"send_msg_req\":{},\"duration\":{}}}",
      b - a, c - b, d - c, e - d, f - e, g - f, g - a);
  getContext_()->reportEvent("send_msg_performance", params);
}

}  // namespace wevra

#include "sdk/conversation/mark_read_manager.h"

#include <MMKV.h>
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "im_api.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/conv_id_tuple.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/net/api_manager.h"
#include "sdk/net/fenwa_http_client.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr int32_t kMarkReadInboxType = 1;
constexpr char kPropertyReadPath[] = "/nolva/v1/im_communication/msg_reactions/mark_read/?conversation_short_id={}";

bool isSuccess(int32_t statusCode) { return statusCode == 0 || statusCode == 200; }

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A context that may be gone by the time an answer arrives: held weakly, used only while alive and not
// released.
std::shared_ptr<CoreCtx> liveContext(const std::weak_ptr<CoreCtx>& weak) {
  auto ctx = weak.lock();
  return ctx && !ctx->isCoreCtxRelease() ? ctx : nullptr;
}

std::weak_ptr<CoreCtx> weakContext(CoreCtx* ctx) {
  return ctx != nullptr ? ctx->weakFromThis() : std::weak_ptr<CoreCtx>();
}

}  // namespace

MarkReadManager::MarkReadManager(CoreCtx* ctx) : IWithContext(ctx), webHosts_(WebHosts::fromEnvironment()) {}

bool MarkReadManager::live_() const {
  const CoreCtx* ctx = getContext_();
  return ctx != nullptr && !ctx->isCoreCtxRelease();
}

std::string MarkReadManager::propertyReadUrl(const std::string& webApiHost, int64_t shortId) {
  return "https://" + webApiHost + fmt::format(kPropertyReadPath, shortId);
}

std::map<std::string, std::string> MarkReadManager::propertyReadHeaders(
    const std::map<std::string, std::string>& optionHeaders, const std::string& webSiteHost) {
  std::map<std::string, std::string> headers = optionHeaders;
  // The host's own headers win: these are only defaults.
  headers.emplace("Sdk-Version", "2");
  headers.emplace("authority", webSiteHost);
  headers.emplace("referer", "https://" + webSiteHost);
  return headers;
}

std::string MarkReadManager::markReadAbnormalBody(int32_t statusCode, const std::string& errorDesc) {
  return compact(nlohmann::json{{"error_desc", errorDesc}, {"status_code", statusCode}});
}

std::string MarkReadManager::abnormalReadBadgeCountBody(const std::vector<std::string>& abnormalIds) {
  return compact(nlohmann::json{{"abnormal_or_not", !abnormalIds.empty()},
                                {"conv_id_list", compact(nlohmann::json(abnormalIds))}});
}

// ---- Mark read ----

void MarkReadManager::mark(const std::string& conversationId, int64_t serverId, int64_t readIndex,
                           int64_t readIndexV2) {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  std::shared_ptr<Conversation> copy = operate ? operate->getCopyConversation(conversationId) : nullptr;
  if (!copy) {
    logger().error("会话mark read异常,本地不存在该会话, convId:{}, serverId:{}, readIndex:{}, readIndexV2:{}",
                   conversationId, serverId, readIndex, readIndexV2);
    return;
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api) {
    return;
  }
  const ConvIdTuple tuple{copy->id, copy->shortId, copy->type};
  // Nothing stays unread: the server is told the whole badge count is read.
  const int32_t badgeCount = copy->badgeCount;
  api->rawMarkConversationRead(
      kMarkReadInboxType, tuple, serverId, readIndex, readIndexV2, badgeCount,
      [weakSelf = weak_from_this(), weakCtx = weakContext(getContext_()), conversationId, serverId, readIndex,
       readIndexV2, badgeCount](const std::shared_ptr<im_proto::Response>& response, const std::string& /*error*/) {
        auto self = weakSelf.lock();
        if (!self || !liveContext(weakCtx)) {
          return;
        }
        self->onMarkAnswer_(conversationId, serverId, readIndex, readIndexV2, badgeCount, response);
      });
}

void MarkReadManager::onMarkAnswer_(const std::string& conversationId, int64_t serverId, int64_t readIndex,
                                    int64_t readIndexV2, int32_t badgeCount,
                                    const std::shared_ptr<im_proto::Response>& response) {
  if (!response) {
    logger().info("会话mark read网络请求异常，无resp");
    return;
  }
  if (isSuccess(response->status_code())) {
    return;
  }
  logger().error(
      "会话mark read网络请求异常, convId:{}, serverId:{}, readIndex:{}, readIndexV2:{}, badgeCount:{}, status:{}, "
      "desc:{}, logid:{}",
      conversationId, serverId, readIndex, readIndexV2, badgeCount, response->status_code(), response->error_desc(),
      response->log_id());
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  // Store work stays off the network thread, which serves every instance of the process.
  pools->postInMiscPool([weakSelf = weak_from_this(), weakCtx = weakContext(getContext_()), conversationId, readIndex,
                         statusCode = response->status_code(), errorDesc = response->error_desc()] {
    auto self = weakSelf.lock();
    if (!self || !liveContext(weakCtx)) {
      return;
    }
    self->markFallback_(conversationId, readIndex, statusCode, errorDesc);
  });
}

void MarkReadManager::markFallback_(const std::string& conversationId, int64_t readIndex, int32_t statusCode,
                                    const std::string& errorDesc) {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate) {
    return;
  }
  bool written = false;
  // One hold of the resource lock from the read to the save: a read state that a mark-read notice or a
  // pull stores meanwhile is neither lost nor overwritten with older values.
  operate->executeDBWrite([&] {
    std::shared_ptr<Conversation> copy = operate->getCopyConversation(conversationId);
    std::shared_ptr<MessageObj> newest = operate->getVaildMaxMessage(conversationId);
    if (!copy || !newest || copy->unreadCount <= 0 || readIndex < newest->indexInConversation) {
      return;
    }
    if (auto ctx = getContext_()) {
      ctx->reportEvent("mark_read_abnormal", markReadAbnormalBody(statusCode, errorDesc));
    }
    logger().error(
        "会话mark read 本地假写 convId:{}, readIndex:{}, old unreadCount:{}, new readBadgeCount:{}, new readIndex:{} "
        "new readIndexV2:{}",
        conversationId, readIndex, copy->unreadCount, copy->badgeCount, newest->indexInConversation,
        newest->indexInConversationV2);
    copy->settingInfo.setReadBadgeCount(copy->badgeCount);
    copy->settingInfo.readIndex = newest->indexInConversation;
    copy->settingInfo.setReadIndexV2(newest->indexInConversationV2);
    operate->saveConversation(copy, true);
    operate->updateUnread(conversationId);
    written = true;
  });
  if (!written) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onUpdateConversation(conversationId);
  }
}

// ---- Reactions ----

void MarkReadManager::markPropertyRead(const std::string& conversationId, int64_t shortId) {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate || !operate->markPropertyMsgReadIfNeed(conversationId)) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onUpdateConversation(conversationId);
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  std::shared_ptr<HttpClient> http = api ? api->getHttpClient() : nullptr;
  CoreCtx* ctx = getContext_();
  if (!http || ctx == nullptr) {
    return;
  }
  const ImOption* option = ctx->getOption();
  // The reaction is read locally whatever the server hears: a request that cannot even be made fails as an
  // unanswered one does, with its log line, and the caller (entering the conversation, a stored reaction)
  // goes on. The client then never calls the completion.
  try {
    http->DoAsyncPost(propertyReadUrl(webHosts_.webApiHost, shortId),
                      propertyReadHeaders(option->getHeadersMap(), webHosts_.webSiteHost), option->getQueryMap(),
                      std::string(),
                      [weakCtx = weakContext(ctx)](RequestStatus status, const std::string& statusText,
                                                   int32_t httpCode, std::string /*body*/) {
                        if (!liveContext(weakCtx) || status == RequestStatus::kSucceeded) {
                          return;
                        }
                        logger().error("markPropertyRead faild: {} {}", httpCode, statusText);
                      });
  } catch (...) {
    try {
      logger().error("markPropertyRead faild: {} {}", -1, HttpClient::kRefusedText);
    } catch (...) {
    }
  }
}

// ---- Daily read-badge audit ----

void MarkReadManager::readBadgeCountMonitor() {
  auto kv = resolve<KVManager>(ServiceIdentity::kKVManager);
  std::shared_ptr<MMKV> store = kv ? kv->getMMKV() : nullptr;
  if (!store) {
    // Without its time stamp the audit cannot keep to once a day: it waits for a start-up with the store.
    logger().warning("MarkReadManager::readBadgeCountMonitor, no key-value store, skipped");
    return;
  }
  const int64_t last = store->getInt64(kLastReadBadgeCountMonitorKey, 0);
  if (time_utils::seconds_since_epoch() - last < kReadBadgeMonitorIntervalSeconds) {
    return;
  }
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!operate || !api) {
    return;
  }
  ConversationList conversations;
  operate->loadMoreConversationsWithSortOrder(std::numeric_limits<int64_t>::max(), kReadBadgeMonitorConvCount,
                                              conversations);
  std::unordered_map<std::string, std::shared_ptr<Conversation>> byId;
  std::vector<std::vector<ConvIdTuple>> batches;
  for (const auto& conversation : conversations) {
    if (!conversation) {
      continue;
    }
    byId.emplace(conversation->id, conversation);
    if (batches.empty() || batches.back().size() >= kReadBadgeMonitorBatchSize) {
      batches.emplace_back();
    }
    batches.back().push_back(ConvIdTuple{conversation->id, conversation->shortId, conversation->type});
  }

  std::vector<std::string> abnormal;
  for (const auto& batch : batches) {
    // Release may come while the audit blocks on its requests: a stopped instance asks no more.
    if (!live_()) {
      return;
    }
    std::shared_ptr<im_proto::Response> response = api->rawGetConversationInfoList(kMarkReadInboxType, batch);
    if (!response) {
      logger().error("批量请求会话信息失败，无返回值");
      return;
    }
    if (!isSuccess(response->status_code())) {
      logger().error("批量请求会话信息失败, statue code:{}, error:{}", response->status_code(), response->error_desc());
      return;
    }
    if (!response->has_body() || !response->body().has_get_conversation_info_list_v2_body()) {
      continue;
    }
    for (const auto& info : response->body().get_conversation_info_list_v2_body().conversation_info_list()) {
      auto found = byId.find(info.conversation_id());
      if (found == byId.end()) {
        continue;
      }
      const int64_t local = found->second->settingInfo.readBadgeCount;
      const int64_t server = info.conversation_setting_info().read_badge_count();
      if (local > server) {
        abnormal.push_back(info.conversation_id());
        logger().error("会话ReadBadgeCount异常，convId:{}, local readBadgeCount:{}, server readBadgeCount:{}",
                       info.conversation_id(), local, server);
      }
    }
  }
  (void)store->set(time_utils::seconds_since_epoch(), kLastReadBadgeCountMonitorKey);
  const std::string body = abnormalReadBadgeCountBody(abnormal);
  logger().info("ReadBadgeCount异常情况排查结果:{}", body);
  if (auto ctx = getContext_()) {
    ctx->reportEvent("abnormal_read_bagde_count", body);
  }
}

}  // namespace wevra

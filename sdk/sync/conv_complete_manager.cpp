/*
 * Finds conversations that the server lists but the store lacks, and brings them in.
 * checkConvComplete hands checkNow to a pool thread; checkNow compares the stored time with the
 * interval and then lets _check read the list, diff it against the store, repair through
 * _batchGetLeakConvs and diff again. The difference between the two results is what gets reported.
 * The check time in the key-value store is what carries over from run to run, and a run that fails
 * on the way leaves it untouched.
 */
#include "sdk/sync/conv_complete_manager.h"

#include <MMKV.h>

#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/db/database.h"
#include "sdk/message/message.h"
#include "sdk/model/conv_id_tuple.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

// The check always reads the server's list of the main inbox.
constexpr int32_t kCheckInboxType = 1;

bool answered(const im_proto::Response& response) {
  return response.status_code() == 0 || response.status_code() == 200;
}

// Null when the manager or its store is absent; the callers then read no last time or store none.
std::shared_ptr<MMKV> storeOf(const IWithContext& service) {
  auto kv = service.resolve<KVManager>(ServiceIdentity::kKVManager);
  return kv ? kv->getMMKV() : nullptr;
}

}  // namespace

// The JSON library finds this by argument lookup, which lets _check dump a whole CheckList as an
// object keyed by conversation id.
void to_json(nlohmann::json& json, const ConvCheckInfo& info) {
  json = nlohmann::json{{"shortId", info.shortId}, {"convId", info.convId}, {"convType", info.convType}};
}

ConvCompleteManager::ConvCompleteManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database,
                                         int64_t checkIntervalSec)
    : IWithContext(ctx), database_(std::move(database)), checkIntervalSec_(checkIntervalSec) {}

// A missing context counts as released. The check asks again after each request, since the context
// may go away while the thread waits for the answer.
bool ConvCompleteManager::released_() const {
  CoreCtx* ctx = getContext_();
  return ctx == nullptr || ctx->isCoreCtxRelease();
}

void ConvCompleteManager::checkConvComplete() {
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  // The queued task holds only a weak pointer, so it does not keep the manager alive. The manager
  // must be owned by a shared_ptr, otherwise the lock fails and nothing runs.
  std::weak_ptr<ConvCompleteManager> weak = weak_from_this();
  pools->postInMiscPool([weak] {
    if (auto self = weak.lock()) {
      self->checkNow();
    }
  });
}

void ConvCompleteManager::checkNow() {
  try {
    // Zero stands for no earlier check, which makes the elapsed time the whole epoch and lets the
    // first run through.
    int64_t last = 0;
    if (auto store = storeOf(*this)) {
      bool hasValue = false;
      const int64_t stored = store->getInt64(kCheckTimeKey, 0, &hasValue);
      last = hasValue ? stored : 0;
    }
    // With the default interval of 86401, a check stored 86400 seconds ago still blocks and one
    // second later it runs. A stored time in the future gives a negative difference and blocks
    // too.
    if (time_utils::seconds_since_epoch() - last < checkIntervalSec_) {
      return;
    }
    _check();
  } catch (const std::exception& e) {
    logger().error("ConvCompleteManager::_check, exception : {}", e.what());
  }
}

// Compares by id alone and reads the local ids from the database on each call, so a second call
// sees what the repair merged.
ConvCompleteManager::CheckList ConvCompleteManager::missingFrom_(const CheckList& server) const {
  const std::set<std::string> local = database_ ? database_->getAllConvIds() : std::set<std::string>{};
  CheckList missing;
  for (const auto& [id, info] : server) {
    if (!local.contains(id)) {
      missing.emplace(id, info);
    }
  }
  return missing;
}

void ConvCompleteManager::_check() {
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api || !database_) {
    return;
  }
  CheckList server;
  int64_t version = -1;
  int32_t page = 1;
  bool hasMore = true;
  // After page 5 the counter is 6 and the loop ends even if the server claims more; conversations
  // past that point are not compared.
  while (hasMore && page <= kMaxPages) {
    auto response = api->rawCheckConvInfoSync(kCheckInboxType, version, page);
    if (released_()) {
      return;
    }
    if (!response) {
      logger().error("检查会话完整性请求失败, no resp");
      return;
    }
    if (!answered(*response)) {
      logger().error("检查会话完整性请求失败, code:{}, logid:{}", response->status_code(), response->log_id());
      return;
    }
    const auto& body = response->body().get_conversations_checkinfo_v2();
    for (const auto& entry : body.conversation_checkinfo_list()) {
      // emplace keeps the first entry of an id, so a conversation that shows up on two pages is
      // counted once.
      server.emplace(entry.conversation_id(),
                     ConvCheckInfo{entry.conversation_short_id(), entry.conversation_id(), entry.conversation_type()});
    }
    // The list moves by its page number, so a page without entries that claims more is followed by the
    // next one; the page cap bounds a list that never ends.
    ++page;
    // An answer without this body ends the loop; the pages read before it are still compared.
    hasMore = response->body().has_get_conversations_checkinfo_v2() && body.has_more();
    version = body.next_version();
  }
  // The day's time is taken once the list is read, and kept only when the run reached a verdict.
  const int64_t readAt = time_utils::seconds_since_epoch();
  auto storeCheckTime = [this, readAt] {
    if (auto store = storeOf(*this)) {
      (void)store->set(readAt, kCheckTimeKey);
    }
  };

  const CheckList before = missingFrom_(server);
  // A server list with no entries ends here as well, since nothing can be missing from it.
  if (before.empty()) {
    logger().info("(前置)会话完整性检查完成，完整无缺失");
    storeCheckTime();
    _report(0);
    return;
  }
  if (!_batchGetLeakConvs(before)) {
    // The repair did not reach the server: no verdict and no stored time, so the next cold launch tries again.
    return;
  }
  const CheckList after = missingFrom_(server);
  storeCheckTime();
  // With 5 missing before and 2 after, 3 is reported.
  if (before.size() > after.size()) {
    _report(static_cast<int32_t>(before.size() - after.size()));
    // dump throws on text that is not valid UTF-8. The time and the report are already done by
    // then, so a bad id costs only this log line.
    try {
      logger().info("完成会话完整性检查, 前置会话校验缺失数量:{}, 详情:{}, 后置会话校验缺失数量:{}, 详情:{}",
                    before.size(), nlohmann::json(before).dump(), after.size(), nlohmann::json(after).dump());
    } catch (const std::exception& e) {
      logger().error("会话完整性json解析异常 {}", e.what());
    }
  } else {
    _report(0);
    logger().info("(后置)会话完整性检查完成，完整无缺失");
  }
}

bool ConvCompleteManager::_batchGetLeakConvs(const CheckList& leaks) {
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api) {
    return false;
  }
  std::vector<ConvIdTuple> tuples;
  tuples.reserve(leaks.size());
  for (const auto& [id, info] : leaks) {
    ConvIdTuple tuple;
    tuple.convId = info.convId;
    tuple.shortId = info.shortId;
    tuple.convType = info.convType;
    tuples.push_back(std::move(tuple));
  }
  // One request carries all the missing conversations, so a failure here repairs none of them.
  auto response = api->rawGetConversationInfoList(kCheckInboxType, tuples);
  if (released_()) {
    return false;
  }
  if (!response) {
    logger().error("批量请求会话失败， no resp");
    return false;
  }
  if (!answered(*response)) {
    logger().error("批量请求会话失败, code:{}, logid:{}", response->status_code(), response->log_id());
    return false;
  }
  // An answer without the list still counts as answered: nothing is merged, but the caller goes on
  // to store the check time.
  if (!response->body().has_get_conversation_info_list_v2_body()) {
    return true;
  }
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto messages = resolve<MessageManager>(ServiceIdentity::kMessageManager);
  for (const auto& info : response->body().get_conversation_info_list_v2_body().conversation_info_list()) {
    // Conversations the user does not take part in are not merged, so they stay missing in the
    // second comparison.
    if (!info.is_participant()) {
      continue;
    }
    logger().info("检查到会话缺失, 补齐会话 convId:{}", info.conversation_id());
    if (operate) {
      operate->mergeConversation(response->log_id(), info, true);
    }
    // The history is asked for after the merge; the largest possible position makes the pull start
    // from the newest message.
    if (messages) {
      messages->getMsgsFrom301(info.conversation_id(), std::numeric_limits<int64_t>::max(), kHistoryLimit, true, true);
    }
  }
  return true;
}

void ConvCompleteManager::_report(int32_t count) {
  if (CoreCtx* ctx = getContext_()) {
    ctx->reportEvent("conv_complete_rate", nlohmann::json{{"leak_count", count}}.dump());
  }
}

}  // namespace wevra

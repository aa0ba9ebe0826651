/*
 * Judges whether the top of a conversation's continuous index range is really held locally, by
 * reading that window before and after a repair pull. checkMsgComplete turns away missing or
 * deleted conversations and a second audit of one already running. checkMsgComplete_ then applies
 * the interval gate, narrows the gaps with the server's bounds and has MsgContinuityManager fetch
 * them. The check time that the gate reads is written only with a verdict, so an audit that stops
 * early does not hold back the next one.
 */
#include "sdk/sync/msg_complete_manager.h"

#include <MMKV.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/json_serializer.h"
#include "base/serialize.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/msg_continuity_manager.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

// Changing this prefix orphans the stored times, and every conversation then counts as never
// checked.
constexpr char kCheckTimeKeyPrefix[] = "msg_complete_last_check_time_";

std::shared_ptr<MMKV> storeOf(const IWithContext& service) {
  auto kv = service.resolve<KVManager>(ServiceIdentity::kKVManager);
  return kv ? kv->getMMKV() : nullptr;
}

// Every integer of [lo, hi] that is not a key of `local`, ascending; empty for lo > hi.
std::vector<int64_t> missingValues(int64_t lo, int64_t hi,
                                   const std::map<SafeSerializedI64, std::shared_ptr<MessageObj>>& local) {
  std::vector<int64_t> missing;
  if (hi < lo) {
    return missing;
  }
  // The end test sits in the body, after the value is handled: with hi at the int64 maximum, a
  // `value <= hi` condition would never turn false and the increment would overflow.
  for (int64_t value = lo;; ++value) {
    if (!local.contains(SafeSerializedI64(value))) {
      missing.push_back(value);
    }
    if (value == hi) {
      break;
    }
  }
  return missing;
}

}  // namespace

MsgCompleteManager::MsgCompleteManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database, int64_t checkIntervalMs)
    : IWithContext(ctx), database_(std::move(database)), checkIntervalMs_(checkIntervalMs) {}

std::string MsgCompleteManager::getCheckTimeKey(const std::string& conversationId) {
  return kCheckTimeKeyPrefix + conversationId;
}

void MsgCompleteManager::checkMsgComplete(const std::string& conversationId) {
  if (conversationId.empty()) {
    return;
  }
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto conversation = operate ? operate->getCopyConversation(conversationId) : nullptr;
  if (!conversation || conversation->deleted != 0) {
    logger().info("MsgCompleteManager::checkMsgComplete, no loacl conv or be deleted, convId : {}", conversationId);
    return;
  }
  // Taken before the interval gate, so two threads cannot both pass the gate before one of them
  // stores a check time. Each successful tryBegin needs its end below.
  if (!checking_.tryBegin(conversationId)) {
    logger().info("MsgCompleteManager::checkMsgComplete, isChecking, convId : {}", conversationId);
    return;
  }
  // An exception caught here still reaches end(); otherwise the conversation would stay marked and
  // later audits would be turned away.
  try {
    checkMsgComplete_(conversationId);
  } catch (const std::exception& e) {
    logger().error("MsgCompleteManager::checkMsgComplete, convId : {}, exception : {}", conversationId, e.what());
  }
  checking_.end(conversationId);
}

void MsgCompleteManager::checkMsgComplete_(const std::string& conversationId) {
  if (!couldCheckMsgComplete_(conversationId)) {
    return;
  }
  auto continuity = resolve<MsgContinuityManager>(ServiceIdentity::kMsgContinuityManager);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!continuity || !operate || !api || !database_) {
    return;
  }
  const Interval interval = continuity->getMsgContinuityInterval(conversationId);
  // A range with a bound below 1 is unknown, and an inverted one was never verified.
  if (interval.lower < 1 || interval.upper < 1 || interval.upper < interval.lower) {
    logger().info("MsgCompleteManager::checkMsgComplete, interval is unvaild, convId : {}, min : {}, max : {}",
                  conversationId, interval.lower, interval.upper);
    return;
  }
  const int64_t checkMax = interval.upper;
  // Both ends count, hence the minus one: a range of 1 to 120 gives 71 to 120, which is 50 values,
  // while 100 to 120 is checked whole.
  const int64_t checkMin = std::max(interval.lower, checkMax - (kCheckWindow - 1));
  logger().info("MsgCompleteManager::checkMsgComplete, convId : {}, check interval, min : {}, max : {}", conversationId,
                checkMin, checkMax);
  const auto firstLocal = MsgContinuityManager::localMessagesInRange(*database_, conversationId, checkMin, checkMax);
  // A window without gaps is settled locally, with no request to the server.
  if (missingValues(checkMin, checkMax, firstLocal).empty()) {
    reportMsgComplete_(conversationId, true);
    return;
  }

  auto conversation = operate->getCopyConversation(conversationId);
  if (!conversation) {
    return;
  }
  auto result = api->rawGetMessagesCheckInfoInConversation(conversation->inboxType, conversationId, conversation->type,
                                                           conversation->shortId, checkMin, checkMax);
  // A failed or incomplete answer gives no verdict and leaves the check time alone.
  if (!result || !result.hasValue() || !result->body().has_get_messages_checkinfo_in_conversation_body()) {
    return;
  }
  const auto& list = result->body().get_messages_checkinfo_in_conversation_body().index_v2_list();
  if (list.empty()) {
    logger().info("消息完整性检查异常,resp中index_v2_list为空,logid:{}", result->log_id());
    return;
  }
  // The server's bounds are trusted only inside the window that was asked about.
  const int64_t first = std::max(*list.begin(), checkMin);
  // Only the first and last entries are used, as the ends of what the server holds. With a window
  // of 71 to 120 and a list running from 75 to 118, absent values 71 to 74 and 119 to 120 are not
  // counted as gaps.
  const int64_t last = std::min(*(list.end() - 1), checkMax);
  const std::vector<int64_t> missing = missingValues(first, last, firstLocal);
  if (missing.empty()) {
    reportMsgComplete_(conversationId, true);
    return;
  }

  // Collected before the pull, because the repair may give these messages a valid index. One that
  // then appears in the window was already held locally and must not count as a lost message.
  std::set<std::string> invalidClientIds;
  for (const auto& message : operate->getIndexV2InvalidMessageList(conversationId)) {
    if (message) {
      invalidClientIds.insert(message->clientId());
    }
  }
  if (!continuity->pullleakMsgs(conversationId, missing)) {
    // Nothing new may be in the store: no verdict, so the next entry tries again.
    logger().info("MsgCompleteManager::checkMsgComplete, convId : {}, repair failed", conversationId);
    return;
  }
  // The same window as the first read, so whatever is new in it arrived in between.
  const auto secondLocal = MsgContinuityManager::localMessagesInRange(*database_, conversationId, checkMin, checkMax);
  std::map<int64_t, std::shared_ptr<MessageObj>> foundMissing;
  for (const auto& [index, message] : secondLocal) {
    if (message && !invalidClientIds.contains(message->clientId()) && !firstLocal.contains(index)) {
      foundMissing.emplace(index.value(), message);
    }
  }
  for (const auto& [index, message] : foundMissing) {
    logger().info("消息完整性检查,存在消息缺失, convId:{}, clientId:{}, serverId:{}", message->conversationId,
                  message->clientId(), message->serverId.value());
  }
  // The verdict rests on what the repair brought in, not on the gaps that remain. If 80 and 95
  // were absent and only 80 arrives, the result is incomplete; if neither arrives, it is complete.
  reportMsgComplete_(conversationId, foundMissing.empty());
}

bool MsgCompleteManager::couldCheckMsgComplete_(const std::string& conversationId) {
  const int64_t last = getLastCheckTime_(conversationId);
  if (last < 0) {
    logger().info("MsgCompleteManager::checkMsgComplete, first check msg complete convId : {}", conversationId);
    return true;
  }
  const int64_t difference = time_utils::millisec_since_epoch() - last;
  logger().info("MsgCompleteManager::checkMsgComplete, convId : {}, time difference : {} ", conversationId, difference);
  // Strictly greater: at exactly the interval, the conversation is not audited yet.
  return difference > checkIntervalMs_;
}

int64_t MsgCompleteManager::getLastCheckTime_(const std::string& conversationId) {
  auto store = storeOf(*this);
  if (!store) {
    // Without a store the conversation looks never checked, so the interval holds nothing back.
    return -1;
  }
  bool hasValue = false;
  const int64_t value = store->getInt64(getCheckTimeKey(conversationId), -1, &hasValue);
  return hasValue ? value : -1;
}

void MsgCompleteManager::updateCheckTime_(const std::string& conversationId) {
  if (auto store = storeOf(*this)) {
    (void)store->set(static_cast<uint64_t>(time_utils::millisec_since_epoch()), getCheckTimeKey(conversationId));
  }
}

void MsgCompleteManager::reportMsgComplete_(const std::string& conversationId, bool complete) {
  logger().info("MsgCompleteManager::checkMsgComplete, convId : {}, isComplete : {}", conversationId, complete);
  // Stored before the context is looked up, so a verdict starts the interval even when there is no
  // context to report it through.
  updateCheckTime_(conversationId);
  const std::map<std::string, std::string> extra{{"convId", conversationId}};
  if (CoreCtx* ctx = getContext_()) {
    ctx->reportCoreTechnicalIndicators(kIndicatorType, KEY_MESSAGE_COMPLETE_RATE, complete ? 1 : 0,
                                       Tavrin::Serializer<Tavrin::JsonTarget>::write(extra));
  }
}

}  // namespace wevra

/*
 * Works out which index-v2 values of a conversation are missing locally and fetches them from the
 * server. checkMsgContinuity marks the conversation and posts a delayed job; the job takes the
 * span between the oldest and newest valid message, subtracts the range already known to be
 * complete and cuts the rest into steps. Each step is compared with the store in chunks, missing
 * runs are fetched page by page, and a step is merged into the known range only after all its
 * fetches succeeded. That range lives in intervalCache_ and the database, and it decides where the
 * next check starts.
 */
#include "sdk/sync/msg_continuity_manager.h"

#include <algorithm>
#include <utility>

#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/owned_loop.h"
#include "sdk/sync/pulled_page.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

// The inbox every gap fill asks in.
constexpr int32_t kFillInboxType = 1;

// hi - lo for lo <= hi, without overflow.
uint64_t spanOf(int64_t lo, int64_t hi) { return static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo); }

// A null context counts as released, so long work stops in both cases. The loops below ask again
// before each step and each chunk.
bool released(const IWithContext& service) {
  CoreCtx* ctx = service.getContext_();
  return ctx == nullptr || ctx->isCoreCtxRelease();
}

}  // namespace

// The loop has several threads, so checks of different conversations can run side by side.
// checking_ keeps scheduled checks of one conversation from overlapping.
MsgContinuityManager::MsgContinuityManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database,
                                           uint64_t checkDelayMs)
    : IWithContext(ctx),
      database_(std::move(database)),
      checkDelayMs_(checkDelayMs),
      loop_(Tavrin::EventLoop::create(kLoopThreads)) {}

MsgContinuityManager::~MsgContinuityManager() { release(); }

void MsgContinuityManager::release() { stopOwnedLoop(loopLock_, loop_); }

// The mark is set when the check is asked for, not when it starts. Requests that come during the
// delay or the run are therefore dropped, and the next one accepted is the first after end().
void MsgContinuityManager::checkMsgContinuity(const std::string& conversationId) {
  if (conversationId.empty()) {
    return;
  }
  if (!checking_.tryBegin(conversationId)) {
    return;
  }
  // The queued job holds only a weak reference, so a waiting check does not keep the manager alive
  // through the delay.
  std::weak_ptr<MsgContinuityManager> weak = weak_from_this();
  auto job = [weak, conversationId] {
    auto self = weak.lock();
    // A released instance leaves the mark set: nothing is checked any more.
    if (!self || released(*self)) {
      return;
    }
    // checkNow catches standard exceptions, so a failed check still reaches end() and the
    // conversation can be scheduled again.
    self->checkNow(conversationId);
    self->checking_.end(conversationId);
  };
  // release() works on loop_ under the same lock, so the loop cannot be taken away between the
  // test and the post.
  std::lock_guard lock(loopLock_);
  if (loop_) {
    loop_->postJob(std::move(job), checkDelayMs_);
  }
}

void MsgContinuityManager::checkNow(const std::string& conversationId) {
  try {
    checkMsgContinuity_(conversationId);
  } catch (const std::exception& e) {
    logger().error("MsgContinuityManager::checkMsgContinuity_, convId : {}, exception : {}", conversationId, e.what());
  }
}

Interval MsgContinuityManager::getMsgContinuityInterval(const std::string& conversationId) {
  return getMsgContinuityInterval_(conversationId);
}

// The ranges returned include the known end they border on. With stored {10, 20} and a span of 5
// to 30 the result is {5, 10} and {20, 30}; limitToCheckSpan relies on that shared value to
// recognise the upper part. With a span of 9 to 21 the result is empty, since 9 and 21 touch the
// stored range.
std::vector<Interval> MsgContinuityManager::getNeedCheckInterval(const Interval& stored, int64_t lowest,
                                                                 int64_t highest) {
  if (stored.lower == 0 && stored.upper == 0) {
    return {Interval{lowest, highest}};
  }
  // A difference of 1 means the ranges touch: nothing lies between them.
  std::vector<Interval> ranges;
  if (lowest < stored.lower && spanOf(lowest, stored.lower) >= 2) {
    ranges.push_back(Interval{lowest, stored.lower});
  }
  if (stored.upper < highest && spanOf(stored.upper, highest) >= 2) {
    ranges.push_back(Interval{stored.upper, highest});
  }
  return ranges;
}

// Values 3, 4, 5, 9 become {3, 5} and {9, 9}, so one request covers a whole run. Only a value
// exactly one above the last run's end extends it; a repeated or descending value opens a new run.
// The INT64_MAX test comes first because adding 1 to it would overflow.
std::vector<Interval> MsgContinuityManager::mergeLeakIndexV2(const std::vector<int64_t>& indexes) {
  std::vector<Interval> runs;
  for (int64_t index : indexes) {
    if (!runs.empty() && runs.back().upper != INT64_MAX && runs.back().upper + 1 == index) {
      runs.back().upper = index;
    } else {
      runs.push_back(Interval{index, index});
    }
  }
  return runs;
}

// With stored {10, 20}, a verified {21, 30} touches it and gives {10, 30}, while {22, 30} leaves
// 21 unexamined and is returned alone. A verified {12, 18} adds nothing and gives no value, which
// spares the caller a write.
std::optional<Interval> MsgContinuityManager::mergedInterval(const Interval& stored, const Interval& verified) {
  // An inverted range says nothing about the store; it is never written as continuous.
  if (verified.upper < verified.lower) {
    return std::nullopt;
  }
  // A zero at either end is enough here to take the verified range without trying a union.
  if (stored.lower == 0 || stored.upper == 0) {
    return verified;
  }
  // With a gap between them the gap must not be claimed: the verified range replaces the stored one, and
  // what lies beyond it is examined again later.
  const bool apartBelow = verified.upper < stored.lower && spanOf(verified.upper, stored.lower) > 1;
  // spanOf needs its lower argument first, so the comparison before it must stay in front: with
  // the order reversed the unsigned difference would wrap to a huge number.
  const bool apartAbove = verified.lower > stored.upper && spanOf(stored.upper, verified.lower) > 1;
  if (apartBelow || apartAbove) {
    return verified;
  }
  // Touching or overlapping: every value of both is present, so their union is. Keeping the stored part is
  // what lets a span checked in steps grow to the whole span instead of trading one step for another.
  const Interval merged{std::min(stored.lower, verified.lower), std::max(stored.upper, verified.upper)};
  if (merged == stored) {
    return std::nullopt;
  }
  return merged;
}

// A span below kMaxCheckSpan means at most kMaxCheckSpan values, as both ends count. With stored
// {1, 10}, the range {10, 250000} is cut to {10, 100009}, and the next check goes on from 100009.
// With nothing known, {1, 250000} is cut to {150001, 250000}. Either way the step borders on the
// known range if there is one, so mergedInterval can join the two.
Interval MsgContinuityManager::limitToCheckSpan(const Interval& range, const Interval& stored) {
  if (range.upper < range.lower || spanOf(range.lower, range.upper) < static_cast<uint64_t>(kMaxCheckSpan)) {
    return range;
  }
  // Without this test a range starting at 0 would equal the empty range's upper end and be taken
  // for the part above a known range.
  const bool nothingKnown = stored.lower == 0 && stored.upper == 0;
  if (!nothingKnown && range.lower == stored.upper) {
    // Above the known range: the step next to it, so the known range grows upward.
    return Interval{range.lower, range.lower + (kMaxCheckSpan - 1)};
  }
  // Below the known range, or nothing known: the newest step.
  return Interval{range.upper - (kMaxCheckSpan - 1), range.upper};
}

// Both steps are cut against the same stored range, so there are at most two: one below it and one
// above it. With stored {200000, 200010} and a span of 1 to 200015 they are {100001, 200000} and
// {200010, 200015}.
std::vector<Interval> MsgContinuityManager::checkSteps(const Interval& stored, int64_t lowest, int64_t highest) {
  std::vector<Interval> steps;
  for (const Interval& range : getNeedCheckInterval(stored, lowest, highest)) {
    steps.push_back(limitToCheckSpan(range, stored));
  }
  return steps;
}

std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> MsgContinuityManager::localMessagesInRange(
    DatabaseManager& database, const std::string& conversationId, int64_t lo, int64_t hi) {
  // The store's range read answers nothing for a range of one value: read one more below and drop it.
  if (lo == hi && lo > 0) {
    // For the single value 7 this reads 6 to 7 and removes 6 again. Such ranges do occur: chunksOf
    // leaves a last chunk of one value when a step holds 5001 values.
    auto found = database.getMsgsWithIndexV2Interval(conversationId, lo - 1, hi);
    found.erase(SafeSerializedI64(lo - 1));
    return found;
  }
  return database.getMsgsWithIndexV2Interval(conversationId, lo, hi);
}

void MsgContinuityManager::checkMsgContinuity_(const std::string& conversationId) {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate || !database_) {
    return;
  }
  // A conversation that is not found or is marked deleted is left alone, and its stored range
  // stays as it was.
  auto conversation = operate->getCopyConversation(conversationId);
  if (!conversation || conversation->deleted != 0) {
    return;
  }
  auto lowestMsg = operate->getVaildMinMessage(conversationId);
  auto highestMsg = operate->getVaildMaxMessage(conversationId);
  // When both ends are the same message there is nothing between them to look for.
  if (!lowestMsg || !highestMsg || lowestMsg->clientId() == highestMsg->clientId()) {
    return;
  }
  const int64_t lowest = lowestMsg->indexInConversationV2;
  const int64_t highest = highestMsg->indexInConversationV2;
  if (highest < lowest) {
    // The oldest and newest confirmed messages disagree on their order: nothing can be claimed.
    logger().warning("MsgContinuityManager::checkMsgContinuity_, convId : {}, inverted span, min : {}, max : {}",
                     conversationId, lowest, highest);
    return;
  }
  const std::vector<Interval> steps = checkSteps(getMsgContinuityInterval_(conversationId), lowest, highest);
  // No steps means that whatever lies outside the stored range only touches it. The two ends are
  // local messages themselves, so stored {10, 20} with a span of 9 to 21 can grow to {9, 21}
  // without a fetch.
  if (steps.empty()) {
    updateMsgContinuityInterval_(conversationId, Interval{lowest, highest});
    return;
  }
  // The failure of one step does not stop the next.
  for (const Interval& step : steps) {
    if (released(*this)) {
      return;
    }
    // A verified step is written at once, so it is kept even if the next one fails. The write
    // reads the stored range again, so the second step is merged into what the first one left.
    if (verifyRange_(conversation, step)) {
      updateMsgContinuityInterval_(conversationId, step);
    }
  }
}

// {1, 12000} with size 5000 gives {1, 5000}, {5001, 10000} and {10001, 12000}. The loop ends on
// equality with the upper end, so lower is never moved past it, even at INT64_MAX.
std::vector<Interval> MsgContinuityManager::chunksOf(const Interval& range, int64_t size) {
  std::vector<Interval> chunks;
  if (range.upper < range.lower || size < 1) {
    return chunks;
  }
  for (int64_t lower = range.lower;;) {
    // lower + (size - 1) is computed only when it still lies inside the range, so it cannot
    // overflow.
    const int64_t upper = spanOf(lower, range.upper) < static_cast<uint64_t>(size) ? range.upper : lower + (size - 1);
    chunks.push_back(Interval{lower, upper});
    if (upper == range.upper) {
      return chunks;
    }
    lower = upper + 1;
  }
}

// The result rests on the fetches: the store is not read a second time after them. One failed
// fetch or a release makes the whole range unverified, although pages already stored stay in
// place.
bool MsgContinuityManager::verifyRange_(const std::shared_ptr<Conversation>& conversation, const Interval& range) {
  if (range.upper < range.lower) {
    return false;
  }
  for (const Interval& chunk : chunksOf(range, kCheckChunk)) {
    if (released(*this)) {
      return false;
    }
    const auto local = localMessagesInRange(*database_, conversation->id, chunk.lower, chunk.upper);
    std::vector<int64_t> missing;
    // The end test sits after the body so that the last value is examined too and the counter
    // never steps beyond it, which would overflow at INT64_MAX.
    for (int64_t value = chunk.lower;; ++value) {
      if (!local.contains(SafeSerializedI64(value))) {
        missing.push_back(value);
      }
      if (value == chunk.upper) {
        break;
      }
    }
    // After the first group that fails, the later ones of this range wait for the next check.
    for (const Interval& group : mergeLeakIndexV2(missing)) {
      if (!getMsgsByIndexV2Interval_(conversation, group, im_proto::OLDER)) {
        return false;
      }
    }
  }
  return true;
}

// Fetches one run of missing values and stores it page by page on the calling thread. Going OLDER,
// lower stays fixed and upper drops to the server's next index: for {100, 200} and a next index of
// 150 the second request asks for 100 to 150. True means that the last page reported no more and
// every page was stored.
bool MsgContinuityManager::getMsgsByIndexV2Interval_(const std::shared_ptr<Conversation>& conversation,
                                                     const Interval& range, im_proto::MessageDirection direction) {
  if (!conversation) {
    return false;
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!api || !operate) {
    return false;
  }
  int64_t lower = range.lower;
  int64_t upper = range.upper;
  for (int32_t page = 0; page < kMaxFetchPages; ++page) {
    logger().info("MsgContinuityManager::getMsgsByIndexV2Interval_, convId : {}, minIndexV2 : {}, maxIndexV2 : {}",
                  conversation->id, lower, upper);
    auto result = api->rawGetMessagesByIndexV2Range(kFillInboxType, conversation->id, conversation->type,
                                                    conversation->shortId, lower, upper, direction);
    // A failed request and an answer without the expected body are treated alike: the range stays
    // unverified and a later check may ask again.
    if (!result || !result.hasValue() || !result->body().has_get_message_info_by_index_v2_range_body()) {
      logger().info("MsgContinuityManager::getMsgsByIndexV2Interval_, 网络异常");
      return false;
    }
    const im_proto::Response& response = *result;
    const auto& body = response.body().get_message_info_by_index_v2_range_body();
    std::vector<std::shared_ptr<MessageObj>> kept;
    for (const im_proto::MessageInfo& info : body.infos()) {
      auto message = std::make_shared<MessageObj>(kFillInboxType, info.body(), MessageSource::kMixedPull,
                                                  response.log_id(), false);
      // Messages below the conversation's minIndex are not stored, but skipping them does not make
      // the fetch fail.
      if (message->indexInConversation < conversation->settingInfo.minIndex) {
        continue;
      }
      // A message already held under the same client id is replaced only in some cases. A local
      // copy with server id 0 gives way to the server's message, as does one with the same server
      // id whose index-v2 is not positive or is equal.
      if (auto local = operate->getCopyMessageWithClientId(message->conversationId, message->clientId())) {
        logger().debug("补齐消息时, 本地存在相同clientId的消息, clientId:{}, 本地消息serverId:{}, 新消息serverId:{}",
                       message->clientId(), local->serverId.value(), message->serverId.value());
        if (local->serverId == message->serverId) {
          if (local->indexInConversationV2 > 0 && local->indexInConversationV2 != message->indexInConversationV2) {
            logger().debug(
                "补齐消息时, 本地存在相同serverId的消息, clientId:{}, serverId:{}, local indexV2:{}, new indexV2:{}",
                message->clientId(), message->serverId.value(), local->indexInConversationV2.value(),
                message->indexInConversationV2.value());
            continue;
          }
        } else if (local->serverId != 0) {
          // The local copy belongs to another server message, so it is kept and the pulled one
          // dropped.
          continue;
        }
      }
      logger().info("补齐缺失的消息, convId:{}, clientId:{}, serverId:{}", message->conversationId, message->clientId(),
                    message->serverId.value());
      kept.push_back(std::move(message));
    }
    // The page goes through the pulls' page transaction: a page that was not stored must not let the range
    // be stored as continuous, or the hole would never be looked at again.
    if (!storePulledPage(getContext_(), kept, true)) {
      logger().warning("MsgContinuityManager::getMsgsByIndexV2Interval_, convId : {}, the page was not stored",
                       conversation->id);
      return false;
    }
    if (!body.has_more()) {
      return true;
    }
    // The next page must lie inside what is left of the range; anything else would loop or wander.
    const int64_t next = body.next_index_in_conversation_v2();
    if (direction == im_proto::OLDER) {
      // After a first page of {100, 200} with next index 150, the following one must lie in 100 to
      // 149. A next index equal to upper would repeat the same request.
      if (next < range.lower || next >= upper) {
        logger().warning("MsgContinuityManager::getMsgsByIndexV2Interval_, convId : {}, next {} not inside [{}, {})",
                         conversation->id, next, range.lower, upper);
        return false;
      }
      upper = next;
    } else {
      if (next <= lower || next > range.upper) {
        logger().warning("MsgContinuityManager::getMsgsByIndexV2Interval_, convId : {}, next {} not inside ({}, {}]",
                         conversation->id, next, lower, range.upper);
        return false;
      }
      lower = next;
    }
  }
  // Running out of pages counts as failure, so the range is not recorded as complete. The pages
  // stored so far remain, and the next check finds fewer values missing.
  logger().warning("MsgContinuityManager::getMsgsByIndexV2Interval_, convId : {}, more than {} pages", conversation->id,
                   kMaxFetchPages);
  return false;
}

// Runs on the caller's thread and stops at the first run that fails; runs fetched before it stay
// stored. An empty list succeeds without a request, provided the conversation exists and is not
// deleted.
bool MsgContinuityManager::pullleakMsgs(const std::string& conversationId, const std::vector<int64_t>& indexes) {
  if (conversationId.empty()) {
    return false;
  }
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate) {
    return false;
  }
  auto conversation = operate->getCopyConversation(conversationId);
  if (!conversation || conversation->deleted != 0) {
    return false;
  }
  for (const Interval& group : mergeLeakIndexV2(indexes)) {
    if (!getMsgsByIndexV2Interval_(conversation, group, im_proto::OLDER)) {
      return false;
    }
  }
  return true;
}

Interval MsgContinuityManager::getMsgContinuityInterval_(const std::string& conversationId) {
  if (conversationId.empty()) {
    return {};
  }
  // The lock is held across the database read, so threads asking together for an uncached
  // conversation cause one load.
  std::lock_guard lock(intervalLock_);
  auto it = intervalCache_.find(conversationId);
  if (it != intervalCache_.end()) {
    return it->second;
  }
  const Interval stored = database_ ? database_->getMsgContinuityInterval(conversationId) : Interval{};
  // An unknown range is cached as well, so the database is asked once per conversation; later
  // changes come in through updateMsgContinuityInterval_.
  intervalCache_[conversationId] = stored;
  return stored;
}

// Reading and writing take the lock separately, so two updates of one conversation must not
// interleave. For scheduled checks the mark in checking_ sees to that.
void MsgContinuityManager::updateMsgContinuityInterval_(const std::string& conversationId, const Interval& verified) {
  const Interval stored = getMsgContinuityInterval_(conversationId);
  const std::optional<Interval> next = mergedInterval(stored, verified);
  if (!next) {
    return;
  }
  {
    std::lock_guard lock(intervalLock_);
    intervalCache_[conversationId] = *next;
  }
  // The database is written after intervalLock_ is let go, so readers of the cache do not wait for
  // it.
  if (database_) {
    database_->updateMsgContinuity(conversationId, *next);
  }
}

}  // namespace wevra

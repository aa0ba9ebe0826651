#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "im_api.pb.h"
#include "sdk/core/base_class.h"
#include "sdk/db/msg_interval.h"
#include "sdk/message/message_hooks.h"
#include "sdk/model/safe_serialized_i64.h"
#include "sdk/sync/checking_conversations.h"

namespace wevra {

class Conversation;
class DatabaseManager;
class MessageObj;

// Finds and fills holes in a conversation's local message sequence. Every server message carries an
// index-v2 value, one per integer; the range of values known to be present locally is remembered per
// conversation (memory and MSG_CONTINUITY), and a check fetches by command 2041 only the values missing
// from the part of the span between the oldest and the newest server-confirmed message that is not known
// yet. Checks run on the service's own loop some time after they are asked for, so a burst of pushes
// causes one check per conversation.
class MsgContinuityManager : public IWithContext,
                             public IMessageContinuityCheck,
                             public std::enable_shared_from_this<MsgContinuityManager> {
 public:
  static constexpr uint64_t kCheckDelayMs = 3000;
  static constexpr uint32_t kLoopThreads = 6;
  // One check examines at most this many index values of one range: a conversation whose span is larger
  // (a corrupt or hostile index) is examined in steps, the part next to the known range first (or the
  // newest part when nothing is known), one step per check.
  static constexpr int64_t kMaxCheckSpan = 100000;
  // The values of a step are read from the store and listed in chunks of this size, so memory stays
  // bounded whatever the span.
  static constexpr int64_t kCheckChunk = 5000;
  // A fetch of one missing run follows the server's has_more for at most this many pages.
  static constexpr int32_t kMaxFetchPages = 1000;

  // checkDelayMs is the wait between a request and its check.
  MsgContinuityManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database, uint64_t checkDelayMs = kCheckDelayMs);
  ~MsgContinuityManager() override;
  MsgContinuityManager(const MsgContinuityManager&) = delete;
  MsgContinuityManager& operator=(const MsgContinuityManager&) = delete;

  // Schedules a check unless one of the conversation is scheduled or running; returns at once.
  void checkMsgContinuity(const std::string& conversationId) override;
  // The stored continuous range; {0, 0} when nothing is known.
  Interval getMsgContinuityInterval(const std::string& conversationId);
  // Fetches the listed (ascending) values by command 2041; true when every fetch succeeded. The stored
  // range is not changed.
  bool pullleakMsgs(const std::string& conversationId, const std::vector<int64_t>& indexes);
  // Drops the scheduled checks and stops the loop; a running check finishes first. Safe to call twice.
  void release();

  // Range arithmetic, open for tests.
  // The parts of [lowest, highest] outside the stored range that hold values to look at.
  static std::vector<Interval> getNeedCheckInterval(const Interval& stored, int64_t lowest, int64_t highest);
  // Runs of consecutive values, in the given order.
  static std::vector<Interval> mergeLeakIndexV2(const std::vector<int64_t>& indexes);
  // The stored range after `verified` was found complete: their union when they touch or overlap, else
  // `verified` alone; empty when nothing is to be written.
  static std::optional<Interval> mergedInterval(const Interval& stored, const Interval& verified);
  // The step of `range` one check examines (see kMaxCheckSpan); `range` itself when it is small enough.
  static Interval limitToCheckSpan(const Interval& range, const Interval& stored);
  // The steps one check of the span [lowest, highest] examines, in order: its parts outside the stored
  // range, each cut to the check span; none when the stored range covers the span.
  static std::vector<Interval> checkSteps(const Interval& stored, int64_t lowest, int64_t highest);

  // The range cut into consecutive pieces of at most `size` values (size >= 1), in order; none for an
  // inverted range.
  static std::vector<Interval> chunksOf(const Interval& range, int64_t size);
  // The stored messages of the conversation with lo <= index-v2 <= hi, deleted ones included, by index-v2.
  static std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> localMessagesInRange(
      DatabaseManager& database, const std::string& conversationId, int64_t lo, int64_t hi);

  // One check at once on the calling thread, as the scheduled job runs it.
  void checkNow(const std::string& conversationId);

 private:
  void checkMsgContinuity_(const std::string& conversationId);
  Interval getMsgContinuityInterval_(const std::string& conversationId);
  // Looks at every value of the range, chunk by chunk, and fetches the missing runs; true when the range
  // is now known to be complete.
  bool verifyRange_(const std::shared_ptr<Conversation>& conversation, const Interval& range);
  bool getMsgsByIndexV2Interval_(const std::shared_ptr<Conversation>& conversation, const Interval& range,
                                 im_proto::MessageDirection direction);
  void updateMsgContinuityInterval_(const std::string& conversationId, const Interval& verified);
  std::shared_ptr<DatabaseManager> getStorageManager_() const { return database_; }

  const std::shared_ptr<DatabaseManager> database_;
  const uint64_t checkDelayMs_;

  std::recursive_mutex intervalLock_;  // guards intervalCache_
  std::unordered_map<std::string, Interval> intervalCache_;
  CheckingConversations checking_;
  std::mutex loopLock_;  // guards loop_ (the reference; the loop locks for itself)
  Tavrin::EventLoopPtr loop_;
};

}  // namespace wevra

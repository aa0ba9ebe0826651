#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sdk/core/base_class.h"

namespace im_proto {
class ConversationRecentMessage;
}  // namespace im_proto

namespace wevra {

class Conversation;

// Keeps the stranger box in step with the server. Stranger pages (command 2047) are asked for between a
// latest and an earliest stranger version, newest first; `pull` probes with the mixed command whether
// anything newer than the local stranger cursor exists, `refresh` walks down to that cursor and trims the
// box, `loadMore` reads one older page below the load-more cursor. Nothing is retried: a failed page ends
// the run and the next trigger starts again from the stored cursors.
class StrangerChainPuller : public IWithContext {
 public:
  enum class LoadMode : int32_t { kRefresh = 0, kLoadMore = 1 };

  // A refresh stops asking for pages once this many conversations came over the whole run.
  static constexpr int32_t kMaxRefreshConversations = 200;
  // Seconds that must pass between two trims anywhere in the process.
  static constexpr int64_t kTrimIntervalSec = 181;

  explicit StrangerChainPuller(CoreCtx* ctx);
  ~StrangerChainPuller() override = default;

  void pull(int32_t inboxType);
  void refresh(int32_t inboxType);
  void loadMore(int32_t inboxType);

  // Forgets when the box was last trimmed, so the next refresh may trim again. For tests.
  static void resetLastTrimForTest();

 private:
  void request_(int32_t inboxType, int64_t latest, int64_t earliest, LoadMode mode);
  std::shared_ptr<Conversation> buildConversation_(int32_t inboxType, const im_proto::ConversationRecentMessage& entry);
  void trim_(int32_t inboxType);

  std::atomic<bool> refreshing_{false};
  std::atomic<bool> loadingMore_{false};
};

}  // namespace wevra

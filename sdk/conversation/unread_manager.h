#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>

#include "base/event_loop.h"
#include "sdk/core/base_class.h"
#include "sdk/event/event_bus.h"
#include "sdk/storage/storage_hooks.h"
#include "sdk/sync/sync_hooks.h"

namespace wevra {

class Conversation;
class DatabaseManager;

// The JSON form of one unread entry, for log lines only.
void to_json(nlohmann::json& out, const UnreadInfo& info);

// The unread state of every conversation the host's main list shows, and the host's total over it. The
// cache lives only in memory: the pulls rebuild it at cold launch from the conversation store, and the
// storage facade keeps it current after every recount or change of sort order. Muted entries stay in the
// cache and reach the host, but are left out of the total.
//
// Every read and write of the cache runs on the manager's own one-thread loop, so the cache takes no
// lock; the entry points only copy what they need and post. Jobs run in posting order, so updates and
// clears of one conversation take effect in the order they were asked for.
class UnreadManager : public IWithContext, public IStorageUnreadSink, public ISyncUnreadCache {
 public:
  UnreadManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> storage);
  // Stops the loop when release never did, so no job outlives the manager.
  ~UnreadManager() override;

  UnreadManager(const UnreadManager&) = delete;
  UnreadManager& operator=(const UnreadManager&) = delete;

  // Posts a rebuild of the cache from the store, which always ends with the total-unread event.
  void initCacheAndNotify() override;
  // A conversation that leaves the main list (deleted, folded, moved to the stranger box, hidden by the
  // options, sort order 0) loses its entry, so the host's total never counts a conversation it cannot see.
  void updateUnreadCount(std::shared_ptr<Conversation> conversation) override;
  void clearUnreadCount(const std::string& conversationId) override;
  // Drops queued jobs, lets a running one finish and stops the loop; later calls do nothing.
  void release();

  // Whether the conversation belongs to the host's main list (the id is not tested here).
  bool isEligible(const Conversation& conversation) const;

 private:
  // Applies one entry on the loop thread; true when the cache changed.
  bool updateUnreadInfo_(const UnreadInfo& info);
  int64_t computeTotalUnreadCount_() const;
  void loggerDetailUnreadInfo_() const;
  void notifyTotal_();
  bool live_() const;
  // Posts onto the loop while it exists; false when it is gone.
  bool post_(Tavrin::EventLoop::Func job);

  void rebuild_();
  void applyUpdate_(const UnreadInfo& info);
  void dropEntry_(const std::string& conversationId);
  void clear_(const std::string& conversationId);

  // Loop thread only.
  std::unordered_map<std::string, UnreadInfo> cache_;
  std::shared_ptr<DatabaseManager> storage_;
  mutable std::mutex loopLock_;  // guards loop_ (the pointer; the loop itself is thread safe)
  Tavrin::EventLoopPtr loop_;
  // Loop thread only: whole seconds since the Unix epoch of the last detail log written by an update.
  int64_t lastDetailLogTime_ = 0;
};

}  // namespace wevra

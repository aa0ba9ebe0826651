#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "sdk/core/base_class.h"
#include "sdk/db/db_hooks.h"
#include "sdk/storage/storage_hooks.h"

namespace wevra {

class DatabaseManager;

// Key-value keys of the migration's progress, spelled as stored.
inline const std::string kRefInfoUpgradeIsDone = "kRefInfoUpgradeIsDone";
inline const std::string kRefInfoUpgradeHasGetConvIdList = "kRefInfoUpgradeHasGetConvIdList";
inline const std::string kRefInfoUpgradeConvIdList = "kRefInfoUpgradeConvIdList";
inline const std::string kRefInfoUpgradeCompletedIndex = "kRefInfoUpgradeCompletedIndex";
inline const std::string kRefInfoUpgradeRetruCount = "kRefInfoUpgradeRetruCount";

// The one-time migration of a user's message store that fills each message's quoted server id from its
// stored reference info, conversation by conversation on its own one-thread loop. The list of
// conversations, the position reached and the number of starts live in the user's key-value store, so a
// later start resumes where the last one stopped; the end is reported as "wash_ref_info_duration".
class RefInfoUpgradeManager : public IWithContext,
                              public IDbRefInfoUpgrade,
                              public IStorageRefInfoState,
                              public std::enable_shared_from_this<RefInfoUpgradeManager> {
 public:
  // How long the job waits for the store start-up that started it to settle.
  static constexpr int64_t kStoreWaitMs = 60000;

  RefInfoUpgradeManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database);
  ~RefInfoUpgradeManager() override;
  RefInfoUpgradeManager(const RefInfoUpgradeManager&) = delete;
  RefInfoUpgradeManager& operator=(const RefInfoUpgradeManager&) = delete;

  // Starts the migration on a new one-thread loop unless it is done; returns at once.
  void upgrade() override;
  // Whether the migration has finished, read afresh from the key-value store.
  bool isCompleted() override;
  // Drops a migration not yet started and stops the loop; a running one stops before its next
  // conversation, its position stored. Runs before the stores close.
  void release();

  // The ids as the log lines write them: ["a", "b"].
  static std::string formatIdList(const std::vector<std::string>& ids);

 private:
  void runJob_();
  // Waits for the store start-up to settle; true when the message store and the key-value store are open.
  bool storesOpen_();

  const std::shared_ptr<DatabaseManager> database_;
  std::mutex loopLock_;  // guards loop_
  Tavrin::EventLoopPtr loop_;
};

}  // namespace wevra

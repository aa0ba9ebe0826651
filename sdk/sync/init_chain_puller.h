#pragma once

#include <cstdint>
#include <memory>

#include "sdk/core/base_class.h"

namespace wevra {

// Fills an inbox that was never synchronised, or whose first synchronisation was cut short, from the init
// chain (command 2043): numbered pages of conversations with their recent messages and the starting
// positions of the other streams. Pages 1 to 4 run on the caller's thread so that the first screen is ready
// when the cold launch goes on; the rest runs on the misc pool. Progress lives in the cursors, so a chain
// cut short continues from where it stopped at the next cold launch.
class InitChainPuller : public IWithContext, public std::enable_shared_from_this<InitChainPuller> {
 public:
  // A page is pulled inline only while the stored page is below this.
  static constexpr int32_t kInlinePageLimit = 5;
  // Above this page only pinned conversations' last messages are announced.
  static constexpr int32_t kPinnedOnlyAfterPage = 4;

  explicit InitChainPuller(CoreCtx* ctx);
  ~InitChainPuller() override = default;

  void pull(int32_t inboxType);

  // Whether a page that claims more moved the chain: it names a version (not negative), below `sent`, the
  // stored next version it was asked with, unless none was stored yet (negative).
  static bool initVersionMoved(int64_t sent, int64_t next);

 private:
  enum class PageOutcome {
    kFailed,   // not processed; its cursors untouched
    kStored,   // processed and its cursors stored
    kStalled,  // processed, but it claims more without a falling version: the run ends, its position is kept
  };
  PageOutcome pullMsgFromInitChain_(int32_t inboxType, int64_t version, int32_t pageNum);
  void continueInBackground_(int32_t inboxType);
};

}  // namespace wevra

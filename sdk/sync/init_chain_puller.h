#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/core/base_class.h"

namespace im_proto {
class MessageByInitResponseBody;
}  // namespace im_proto

namespace wevra {

class OperateManager;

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
  // The chain moves by its page number, whatever versions its pages name. These bounds only end a chain
  // that a server never lets end; no real chain reaches either: at 20 conversations a page the page cap
  // stands for 200,000 conversations.
  static constexpr int32_t kMaxPage = 10000;
  static constexpr int32_t kMaxEmptyPagesInARow = 10;

  explicit InitChainPuller(CoreCtx* ctx);
  ~InitChainPuller() override = default;

  void pull(int32_t inboxType);

 private:
  enum class PageOutcome {
    kFailed,  // not processed; its cursors untouched
    kStored,  // processed and its cursors stored
    kEmpty,   // processed and its cursors stored, but it carried no conversation
  };
  enum class Step {
    kNext,    // the page was processed; the chain may go on
    kFailed,  // the page was not processed
    kEnd,     // a bound was reached; already logged
  };
  // What one run has gone through, its inline part and its continuation together.
  struct Run {
    int32_t emptyInARow = 0;
  };
  enum class Part {
    kInline,      // on the caller's thread, while the stored page is below the inline limit
    kBackground,  // on the misc pool, to the end of the chain
  };
  // True, with a warning, once the chain has gone past its page cap.
  static bool pastPageCap_(int32_t page);
  // Asks for the stored page with the stored version and checks the bounds of the chain.
  Step step_(int32_t inboxType, Run& run);
  // Pulls the pages of one part of the run while the chain claims more; the step that stopped it, kNext when
  // the chain or the part ended.
  Step pullPages_(int32_t inboxType, Run& run, Part part);
  // Stores the page's conversations in one store unit; false when the stores refused any of them.
  bool mergeConversations_(OperateManager& operate, const im_proto::MessageByInitResponseBody& body,
                           const std::string& logId);
  PageOutcome pullMsgFromInitChain_(int32_t inboxType, int64_t version, int32_t pageNum);
  void continueInBackground_(int32_t inboxType, Run run);
};

}  // namespace wevra

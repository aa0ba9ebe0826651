#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/model/message.h"

namespace im_proto {
class Response;
}  // namespace im_proto

namespace wevra {

struct PageRequest;

// Brings one inbox up to date through the mixed chain: one command (2048) answers with the recent, command
// and read-state streams at once, each with its own cursor. Runs on the caller's thread, page after page,
// until no stream has more. One run at a time for all inboxes; a run asked for meanwhile is remembered and
// runs right after the current one, so a push gap found during a run is never left unfilled.
class MixChainPuller : public IWithContext {
 public:
  explicit MixChainPuller(CoreCtx* ctx);
  ~MixChainPuller() override = default;

  void pull(int32_t inboxType, MessageSource source);

  // Whether a run that just handled a page asks for the next one: some stream has more and its cursor moved.
  // A stream that claims more without moving its cursor would be asked the same page again forever.
  struct StreamStep {
    bool hasMore = false;
    int64_t sent = 0;
    int64_t next = 0;
  };
  static bool shouldContinue(const StreamStep& recent, const StreamStep& cmd, const StreamStep& markRead,
                             bool* stalled);

 private:
  // One run of pages; false when a page could not be stored (the run ended early).
  void run_(int32_t inboxType, MessageSource source);
  // Each returns has_more of its stream; `ok` turns false when the page's messages (or the read states) were
  // not stored. `commands`: the answer's command part, which a refused recent part leaves unstored as well.
  // `sent`: the cursors the request was sent with.
  bool processRecentMessage_(const im_proto::Response& resp, int32_t inboxType, int64_t& recentCursor,
                             MessageSource source, const std::vector<std::shared_ptr<MessageObj>>& commands,
                             PageRequest sent, bool& ok);
  bool processCmdMessage_(const im_proto::Response& resp, int32_t inboxType, int64_t& cmdCursor,
                          const std::vector<std::shared_ptr<MessageObj>>& commands, const PageRequest& sent, bool& ok);
  bool processMarkReadMessage_(const im_proto::Response& resp, int32_t inboxType, int64_t& markReadCursor, bool& ok);

  std::mutex runLock_;  // guards busy_ and pending_
  bool busy_ = false;
  // Inboxes asked for while a run was busy, with the source of the latest ask.
  std::map<int32_t, MessageSource> pending_;
};

}  // namespace wevra

#pragma once

#include <memory>
#include <vector>

#include "sdk/message/receive_message.h"

namespace wevra {

class CoreCtx;
class MessageObj;

// Hands one pulled page to the message flow's page sink. The page's saves are one store unit, and what the
// page announces or starts outside the stores goes out once the unit committed. False when the page could
// not be stored whole, and the caller must not move the cursor that covers it, so the page comes again:
// nothing of it stays in the store and nothing is announced, but for its messages when only the
// conversation store's COMMIT failed, which stay and are announced as kept. A page refused holds the streams
// it carries, and those of `heldAlong` (what the same answer carries after it and the caller then leaves
// unstored), as a refused push does: no later push of them is applied past the page before the pull that
// brings it again. `request`: the cursors the page's request was sent with, which the hold counts from, and
// the answer's badge counts, stored in the page's unit (a page of no messages but badge counts is a unit of
// just those).
bool storePulledPage(CoreCtx* ctx, const std::vector<std::shared_ptr<MessageObj>>& messages, bool notify,
                     const std::vector<std::shared_ptr<MessageObj>>& heldAlong = {}, const PageRequest& request = {});

}  // namespace wevra

#pragma once

#include <memory>
#include <vector>

namespace wevra {

class CoreCtx;
class MessageObj;

// Hands one pulled page to the message flow's page sink. The page's saves are grouped into one store
// transaction where the store offers it; false when the page could not be stored, in which case nothing
// of it stays in the store and the caller must not move the cursor that covers it.
bool storePulledPage(CoreCtx* ctx, const std::vector<std::shared_ptr<MessageObj>>& messages, bool notify);

}  // namespace wevra

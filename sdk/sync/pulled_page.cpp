#include "sdk/sync/pulled_page.h"

#include "sdk/core/core_context.h"
#include "sdk/message/receive_message.h"
#include "sdk/storage/operate_manager.h"

namespace wevra {

bool storePulledPage(CoreCtx* ctx, const std::vector<std::shared_ptr<MessageObj>>& messages, bool notify,
                     const std::vector<std::shared_ptr<MessageObj>>& heldAlong, const PageRequest& request) {
  if (ctx == nullptr) {
    return false;
  }
  auto receive = registryOf(ctx)->resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
  auto operate = registryOf(ctx)->resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!receive || !operate || !operate->isInitSuccess()) {
    return false;
  }
  if (messages.empty() && request.badgeCounts.empty()) {
    return true;
  }
  // The network first: the transaction holds the resource lock and both store connections, which every
  // host call and push waits for.
  receive->fetchMissingConversations(messages);
  return receive->storePageInOneUnit(messages, notify, heldAlong, request);
}

}  // namespace wevra

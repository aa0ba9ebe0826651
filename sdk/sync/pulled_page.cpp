#include "sdk/sync/pulled_page.h"

#include "sdk/core/core_context.h"
#include "sdk/message/receive_message.h"
#include "sdk/storage/operate_manager.h"

namespace wevra {

bool storePulledPage(CoreCtx* ctx, const std::vector<std::shared_ptr<MessageObj>>& messages, bool notify) {
  if (ctx == nullptr) {
    return false;
  }
  auto receive = registryOf(ctx)->resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
  auto operate = registryOf(ctx)->resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!receive || !operate || !operate->isInitSuccess()) {
    return false;
  }
  if (messages.empty()) {
    return true;
  }
  return operate->writeInOneTransaction("storePulledPage", [&] {
    receive->batchProcessMessageFromPull(messages, notify);
    return !ctx->isCoreCtxRelease();
  });
}

}  // namespace wevra

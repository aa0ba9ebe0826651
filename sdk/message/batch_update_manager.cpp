/*
 * Gathers changed messages by conversation and deleted client ids in memory, then passes both to
 * the event bus in one call. Marking works without a live context, but batchUpdateConvMsg and
 * batchUpdateToJS do nothing once the context is released.
 */
#include "sdk/message/batch_update_manager.h"

#include "sdk/core/core_context.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/message.h"

namespace wevra {

BatchUpdateManager::BatchUpdateManager(CoreCtx* ctx) : IWithContext(ctx) {}

bool BatchUpdateManager::contextLive_() const { return getContext_() != nullptr && !getContext_()->isCoreCtxRelease(); }

void BatchUpdateManager::markConvBeUpdated(const std::string& convId) { updated_.try_emplace(convId); }

void BatchUpdateManager::markMsgBeUpdated(const std::shared_ptr<MessageObj>& msg) {
  if (!msg) {
    return;
  }
  // Also creates the conversation's entry when it is new; a later mark of the same client id
  // replaces the earlier message.
  updated_[msg->conversationId][msg->clientId()] = msg;
}

void BatchUpdateManager::markMsgBeDeleted(const std::string& clientId) {
  if (!clientId.empty()) {
    deleted_.push_back(clientId);
  }
}

void BatchUpdateManager::batchUpdateConvMsg(std::vector<std::shared_ptr<MessageObj>> msgs) {
  if (!contextLive_() || msgs.empty()) {
    return;
  }
  for (const auto& msg : msgs) {
    markMsgBeUpdated(msg);
  }
}

void BatchUpdateManager::batchUpdateToJS() {
  if (!contextLive_() || (updated_.empty() && deleted_.empty())) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    // Neither collection is cleared, so a second call would announce the same changes again.
    bus->onBatchUpdateConvMsg(updated_, deleted_);
  }
}

}  // namespace wevra

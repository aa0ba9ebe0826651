// The unread and mark-read operations of an instance and how their services are built, started and
// stopped.
#include <memory>
#include <string>

#include "sdk/conversation/mark_read_manager.h"
#include "sdk/conversation/unread_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/safe_method.h"

namespace wevra {

void CoreCtx::registerMarkReadManager_() {
  managed(ServiceIdentity::kMarkReadManager, std::make_shared<MarkReadManager>(this));
}

void CoreCtx::registerUnreadManager_() {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  managed(ServiceIdentity::kUnreadManager,
          std::make_shared<UnreadManager>(this, operate ? operate->getStorageManager() : nullptr));
}

void CoreCtx::readBadgeCountMonitor_() {
  if (auto markRead = resolve<MarkReadManager>(ServiceIdentity::kMarkReadManager)) {
    markRead->readBadgeCountMonitor();
  }
}

void CoreCtx::releaseUnreadLoop_() {
  if (auto unread = resolve<UnreadManager>(ServiceIdentity::kUnreadManager)) {
    unread->release();
  }
}

void CoreCtx::markConversationRead(const std::string& convId, int64_t serverId, const std::string& readIndex,
                                   const std::string& readIndexV2) {
  // The task owns copies; the pool drops it once release has begun and joins it before the context goes.
  postInMisc_([this, convId, serverId, readIndex, readIndexV2] {
    if (auto markRead = resolve<MarkReadManager>(ServiceIdentity::kMarkReadManager)) {
      markRead->mark(convId, serverId, safe_stoll(readIndex), safe_stoll(readIndexV2));
    }
  });
}

}  // namespace wevra

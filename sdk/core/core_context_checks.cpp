// The continuity and completeness checks and the reference-info upgrade of an instance: how their
// services are built and stopped.
#include "sdk/core/core_context.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/conv_complete_manager.h"
#include "sdk/sync/msg_complete_manager.h"
#include "sdk/sync/msg_continuity_manager.h"
#include "sdk/sync/ref_info_upgrade_manager.h"

namespace wevra {

namespace {

// The database manager the storage facade made; the checks share it.
std::shared_ptr<DatabaseManager> sharedDatabase(const CoreCtx& ctx) {
  auto operate = ctx.resolve<OperateManager>(ServiceIdentity::kOperateManager);
  return operate ? operate->getStorageManager() : nullptr;
}

}  // namespace

void CoreCtx::registerMessageCheckers_() {
  managed(ServiceIdentity::kMsgContinuityManager, std::make_shared<MsgContinuityManager>(this, sharedDatabase(*this)));
  managed(ServiceIdentity::kMsgCompleteManager, std::make_shared<MsgCompleteManager>(this, sharedDatabase(*this)));
}

void CoreCtx::registerRefInfoUpgradeManager_() {
  managed(ServiceIdentity::kRefInfoUpgradeManager,
          std::make_shared<RefInfoUpgradeManager>(this, sharedDatabase(*this)));
}

void CoreCtx::registerConvCompleteManager_() {
  managed(ServiceIdentity::kConvCompleteManager, std::make_shared<ConvCompleteManager>(this, sharedDatabase(*this)));
}

// Both loops read the stores: they stop here, after the pools and before the stores can close.
void CoreCtx::releaseSyncLoops_() {
  if (auto continuity = resolve<MsgContinuityManager>(ServiceIdentity::kMsgContinuityManager)) {
    continuity->release();
  }
  if (auto refInfo = resolve<RefInfoUpgradeManager>(ServiceIdentity::kRefInfoUpgradeManager)) {
    refInfo->release();
  }
}

}  // namespace wevra

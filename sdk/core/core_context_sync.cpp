// The pulls of an instance: how their service is built, started and stopped.
#include "sdk/core/core_context.h"
#include "sdk/sync/pull_manager.h"

namespace wevra {

void CoreCtx::registerPullManager_() { managed(ServiceIdentity::kPullManager, std::make_shared<PullManager>(this)); }

void CoreCtx::pullWhenColdLaunch_() {
  if (auto pulls = resolve<PullManager>(ServiceIdentity::kPullManager)) {
    pulls->pullMsgWhenColdLaunch();
  }
}

void CoreCtx::loopingPull_() {
  if (auto pulls = resolve<PullManager>(ServiceIdentity::kPullManager)) {
    pulls->loopingPullMsg();
  }
}

void CoreCtx::stopLoopingPull_() {
  if (auto pulls = resolve<PullManager>(ServiceIdentity::kPullManager)) {
    pulls->release();
  }
}

}  // namespace wevra

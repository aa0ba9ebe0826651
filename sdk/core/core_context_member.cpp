// The member and read-receipt operations of an instance and how their service is built and stopped.
#include "sdk/conversation/group_member_manager.h"
#include "sdk/core/core_context.h"

namespace wevra {

// After ApiManager: the member manager keeps the API client it finds at construction.
void CoreCtx::registerGroupMemberManager_() {
  managed(ServiceIdentity::kGroupMemberManager, std::make_shared<GroupMemberManager>(this));
}

std::shared_ptr<GroupMemberManager> CoreCtx::getMemberManager() {
  return resolve<GroupMemberManager>(ServiceIdentity::kGroupMemberManager);
}

// Runs after the pools have stopped, so no receipt work is in flight.
void CoreCtx::clearMemberReadIndex_() {
  if (auto members = getMemberManager()) {
    members->release();
  }
}

}  // namespace wevra

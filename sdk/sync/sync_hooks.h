#pragma once
// What the pulls ask of the conversation services (unread counts, group members) above them. Each is
// resolved by service identity at the moment of use; while the service is absent its step is skipped.
namespace wevra {

// Implemented by UnreadManager (ServiceIdentity::kUnreadManager).
class ISyncUnreadCache {
 public:
  virtual ~ISyncUnreadCache() = default;
  // Rebuilds the unread counts from the stored conversations and tells the host their total.
  virtual void initCacheAndNotify() = 0;
};

// Implemented by GroupMemberManager (ServiceIdentity::kGroupMemberManager).
class ISyncMemberWork {
 public:
  virtual ~ISyncMemberWork() = default;
  // Called once at the end of the first synchronisation; posts the member work and returns.
  virtual void onPullMessageFinish() = 0;
};

// Implemented by ConvCompleteManager (ServiceIdentity::kConvCompleteManager), built beside the pulls.
class ISyncConvComplete {
 public:
  virtual ~ISyncConvComplete() = default;
  // Posts the daily check that the store holds every conversation the server lists; returns at once.
  virtual void checkConvComplete() = 0;
};

}  // namespace wevra

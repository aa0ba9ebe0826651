#pragma once

#include <string>

namespace wevra {

// What the conversation operations need of the member service beside them. The member service implements
// it and the operations find it through the context's registry (`resolve<IConversation...>` under the
// identity named beside it) at the moment of use; while nothing implementing it is registered, the step is
// skipped.

// The group-member manager's view of the open conversation. Registered as the group-member manager.
class IConversationMemberEntry {
 public:
  virtual ~IConversationMemberEntry() = default;
  // Runs on the host's thread: makes the conversation the current one, posts a refresh of its members'
  // read indexes and restarts the read-index timer for it. Returns at once.
  virtual void onEnterConversation(const std::string& conversationId) = 0;
};

}  // namespace wevra

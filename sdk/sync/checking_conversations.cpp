/*
 * Keeps at most one check per conversation in flight: tryBegin claims the id, end releases it for
 * later.
 */
#include "sdk/sync/checking_conversations.h"

namespace wevra {

bool CheckingConversations::tryBegin(const std::string& conversationId) {
  std::lock_guard lock(lock_);
  return marked_.insert(conversationId).second;
}

void CheckingConversations::end(const std::string& conversationId) {
  std::lock_guard lock(lock_);
  marked_.erase(conversationId);
}

}  // namespace wevra

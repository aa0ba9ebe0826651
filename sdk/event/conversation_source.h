#pragma once

#include <memory>
#include <string>

namespace wevra {

class Conversation;

// Where the conversation events read the conversation they announce. Implemented by the storage facade,
// which sits above the event bus; the bus finds it under ServiceIdentity::kOperateManager at delivery.
class IConversationSource {
 public:
  virtual ~IConversationSource() = default;
  // A private deep copy, or null when the id is empty, the conversation is not stored or the stores
  // are not open.
  virtual std::shared_ptr<Conversation> getCopyConversation(const std::string& conversationId) = 0;
};

}  // namespace wevra

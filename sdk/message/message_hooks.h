#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/model/message.h"

namespace im_proto {
class NewP2PMessageNotify;
}  // namespace im_proto

namespace wevra {

// What the message flow needs of the synchronisation, conversation and member services. Each service
// implements the matching interface and the message flow finds it through the context's registry
// (`resolve<IMessage...>` under the identity named beside it) at the moment of use; while nothing
// implementing it is registered, the step is skipped. The interfaces are header-only, so a service that
// implements one needs nothing else of the message flow.

// The per-inbox stream cursors in the user's key-value store. Registered as the cursor manager. Setters
// only raise (never lower) the stored value.
class IMessageCursorStore {
 public:
  virtual ~IMessageCursorStore() = default;
  virtual int64_t recentVersion(int32_t inboxType) = 0;
  virtual int64_t radicalRecentVersion(int32_t inboxType) = 0;
  virtual int64_t cmdVersion(int32_t inboxType) = 0;
  virtual void setRecentVersion(int32_t inboxType, int64_t version) = 0;
  virtual void setRadicalRecentVersion(int32_t inboxType, int64_t version) = 0;
  virtual void setCmdVersion(int32_t inboxType, int64_t version) = 0;
};

// Pulls that fill what a push could not apply. Registered as the pull manager.
class IMessagePuller {
 public:
  virtual ~IMessagePuller() = default;
  // One mixed-chain pull of the inbox; its page comes back through the receive service's page sink.
  virtual void getUserMsg(int32_t inboxType, MessageSource source) = 0;
  virtual void refreshStrangerConvs(int32_t inboxType) = 0;
  // Whether the cold launch's pull of every inbox it pulls has ended: an inbox not pulled by then has no launch
  // pull to come.
  virtual bool isDataInitSuccess() const = 0;
};

// The per-conversation gap check after a pushed message. Registered as the message continuity manager.
class IMessageContinuityCheck {
 public:
  virtual ~IMessageContinuityCheck() = default;
  // Schedules a check of the conversation unless one is pending; returns at once.
  virtual void checkMsgContinuity(const std::string& conversationId) = 0;
};

// Conversation info from the server and the no-more-history set. Registered as the conversation manager.
class IMessageConversationSource {
 public:
  virtual ~IMessageConversationSource() = default;
  // Blocks until the server answered; true when the answer carried conversation info (now stored).
  virtual bool refreshSync(const std::string& conversationId, int64_t shortId, int32_t inboxType, int32_t convType) = 0;
  virtual void refreshAsync(const std::string& conversationId, int64_t shortId, int32_t inboxType, int32_t convType,
                            bool force, bool notify) = 0;
  virtual bool hasMoreHistoryMessage(const std::string& conversationId) = 0;
  virtual void setHasMoreHistoryMessage(const std::string& conversationId, bool hasMore) = 0;
};

// Membership and peer read state of groups. Registered as the group-member manager. Each call returns at
// once.
class IMessageMemberEvents {
 public:
  virtual ~IMessageMemberEvents() = default;
  // A peer's read index (peer-to-peer notify of type 50013).
  virtual void onReceiveP2PMessage(const im_proto::NewP2PMessageNotify& notify) = 0;
  // An empty list is ignored.
  virtual void onRemoveParticipant(const std::string& conversationId, const std::vector<int64_t>& userIds) = 0;
  virtual void onAddParticipant(const std::string& conversationId) = 0;
};

}  // namespace wevra

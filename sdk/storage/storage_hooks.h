#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wevra {

class Conversation;
struct ParticipantsPage;

// What the storage facade needs of services above it. Storage sits below those services, so each service
// implements the matching interface and storage finds it through the context's registry
// (`resolve<IStorage...>` under the service's identity) at the moment of use, seeing nothing else of it.
// While a service is not registered its step is skipped.

// Total-unread bookkeeping. Registered as the unread manager. Both calls return at once: the work runs
// on the service's own thread, so the conversation handed over is a private copy.
class IStorageUnreadSink {
 public:
  virtual ~IStorageUnreadSink() = default;
  virtual void updateUnreadCount(std::shared_ptr<Conversation> conversation) = 0;
  // An empty id does nothing.
  virtual void clearUnreadCount(const std::string& conversationId) = 0;
};

// Latest chat time of a contact, which ranks the contact search. Registered as the contact manager.
class IStorageContactTimestamp {
 public:
  virtual ~IStorageContactTimestamp() = default;
  virtual void updateContactTimestamp(const std::string& userId, int64_t seconds) = 0;
};

// The in-memory set of conversations known to have no older history. Registered as the conversation
// manager.
class IStorageHistoryFlag {
 public:
  virtual ~IStorageHistoryFlag() = default;
  virtual void setHasMoreHistoryMessage(const std::string& conversationId, bool hasMore) = 0;
};

// The member store of a conversation's first member page. Registered as the group-member manager. The
// call may take the resource lock again (it writes through the storage facade's executeDBWrite).
class IStorageMemberPage {
 public:
  virtual ~IStorageMemberPage() = default;
  virtual void saveFirstPage(const std::string& conversationId, const ParticipantsPage& page) = 0;
};

// Marks the latest reaction of the open conversation as seen at the server. Registered as the mark-read
// manager.
class IStoragePropertyRead {
 public:
  virtual ~IStoragePropertyRead() = default;
  virtual void markPropertyRead(const std::string& conversationId, int64_t shortId) = 0;
};

// The one-time reference-info upgrade. Registered as the reference-info upgrade manager. Until it has
// completed the message cache must see every quote row as the upgrade left it, so the resource manager
// keeps the full message cache.
class IStorageRefInfoState {
 public:
  virtual ~IStorageRefInfoState() = default;
  virtual bool isCompleted() = 0;
};

}  // namespace wevra

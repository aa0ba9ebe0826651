#pragma once

#include <memory>
#include <string>
#include <utility>

#include "sdk/storage/unit_notes.h"

namespace wevra {

class DatabaseManager;

// What the conversation cache and the message cache share: the store they stand in front of, and the notes
// of what they served while a store unit was open, which the resource manager drops from them when the
// stores roll the unit back. A proxy takes no lock: the resource manager calls it under its own mutex.
class BaseStoreProxy {
 public:
  virtual ~BaseStoreProxy() = default;
  BaseStoreProxy(const BaseStoreProxy&) = delete;
  BaseStoreProxy& operator=(const BaseStoreProxy&) = delete;

  // Drops what memory holds of the conversation, leaving the store as it is: the next read loads it again.
  virtual void forgetConversation(const std::string& conversationId) = 0;
  UnitNotes& unitNotes() { return unitNotes_; }

 protected:
  explicit BaseStoreProxy(std::shared_ptr<DatabaseManager> storageManager)
      : storageManager_(std::move(storageManager)) {}

  std::shared_ptr<DatabaseManager> storageManager_;
  UnitNotes unitNotes_;
};

}  // namespace wevra

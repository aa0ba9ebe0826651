#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/storage/unit_notes.h"

namespace wevra {

class Conversation;
class DatabaseManager;

// The conversation cache in front of the conversation store. Lookups by id and single-conversation
// writes go through the cache; list queries and the minimum index go straight to the store. A proxy
// hands out the very objects it holds (never a copy) and takes no lock: the resource manager calls it
// under its own mutex.
class BaseConvProxy {
 public:
  explicit BaseConvProxy(std::shared_ptr<DatabaseManager> storageManager);
  virtual ~BaseConvProxy();
  BaseConvProxy(const BaseConvProxy&) = delete;
  BaseConvProxy& operator=(const BaseConvProxy&) = delete;

  // Null for an empty id or when not stored (a deleted conversation is not stored).
  virtual std::shared_ptr<Conversation> getConversation(const std::string& conversationId) = 0;
  // Null or an empty id is ignored; the store is written only with writeToDb.
  virtual void saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) = 0;
  virtual void deleteConversation(const std::string& conversationId) = 0;

  // Appends the next page below sortOrder (store objects, not cached ones); nothing unless both are > 0.
  virtual void loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count,
                                                  std::vector<std::shared_ptr<Conversation>>& conversations);
  // Conversations with lower <= sort order <= upper; empty when upper < lower or either is negative.
  virtual std::vector<std::shared_ptr<Conversation>> loadConvsWithSortOrderRange(int64_t upper, int64_t lower);
  // The store column only; no cached conversation changes.
  virtual void updateConvMinIndex(const std::string& conversationId, int64_t minIndex);
  virtual int64_t getConvMinIndex(const std::string& conversationId);

  // Replaces the local info of the cached conversation (if cached) and always writes the store.
  virtual void updateLocalExt(const std::string& conversationId,
                              const std::unordered_map<std::string, std::string>& localExt) = 0;

  virtual void loadLastFoldConversation(std::shared_ptr<Conversation>& conversation);
  virtual void queryFoldConversations(std::vector<std::shared_ptr<Conversation>>& conversations);
  virtual std::shared_ptr<Conversation> loadLastStrangerConversation();
  virtual std::vector<std::shared_ptr<Conversation>> queryStrangerConversations();

  // Drops the cached entry, leaving the store as it is: the next read loads the conversation again.
  virtual void forgetConversation(const std::string& conversationId) = 0;
  // Every lookup by id and every single-conversation write notes its conversation while a unit is open.
  UnitNotes& unitNotes() { return unitNotes_; }

  std::shared_ptr<DatabaseManager> getStorageManager() const { return storageManager_; }

 protected:
  std::shared_ptr<DatabaseManager> storageManager_;
  UnitNotes unitNotes_;
};

}  // namespace wevra

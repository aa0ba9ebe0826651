#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/storage/store_proxy_base.h"

namespace wevra {

class Conversation;

// The conversation cache in front of the conversation store. Lookups by id and single-conversation
// writes go through the cache; list queries and the minimum index go straight to the store. A proxy
// hands out the very objects it holds (never a copy).
//
// The lookups and writes are the same for every cache; a cache supplies only how it finds, keeps and
// drops (forgetConversation) one entry.
class BaseConvProxy : public BaseStoreProxy {
 public:
  // Null for an empty id or when not stored (a deleted conversation is not stored).
  std::shared_ptr<Conversation> getConversation(const std::string& conversationId);
  // Null or an empty id is ignored; the store is written only with writeToDb.
  void saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb);
  void deleteConversation(const std::string& conversationId);
  // Replaces the local info of the cached conversation (if cached) and always writes the store.
  void updateLocalExt(const std::string& conversationId, const std::unordered_map<std::string, std::string>& localExt);

  // Appends the next page below sortOrder (store objects, not cached ones); nothing unless both are > 0.
  void loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t count,
                                          std::vector<std::shared_ptr<Conversation>>& conversations);
  // Conversations with lower <= sort order <= upper; empty when upper < lower or either is negative.
  std::vector<std::shared_ptr<Conversation>> loadConvsWithSortOrderRange(int64_t upper, int64_t lower);
  // The store column only; no cached conversation changes.
  void updateConvMinIndex(const std::string& conversationId, int64_t minIndex);
  int64_t getConvMinIndex(const std::string& conversationId);

  void loadLastFoldConversation(std::shared_ptr<Conversation>& conversation);
  void queryFoldConversations(std::vector<std::shared_ptr<Conversation>>& conversations);
  std::shared_ptr<Conversation> loadLastStrangerConversation();
  std::vector<std::shared_ptr<Conversation>> queryStrangerConversations();

 protected:
  explicit BaseConvProxy(std::shared_ptr<DatabaseManager> storageManager);

  // The cached entry of a non-empty id, or null; a hit counts as a use where the cache keeps an order.
  virtual std::shared_ptr<Conversation> findCached_(const std::string& conversationId) = 0;
  // Takes (or replaces) the entry of a non-empty id with a non-null conversation.
  virtual void keepCached_(const std::string& conversationId, std::shared_ptr<Conversation> conversation) = 0;
};

}  // namespace wevra

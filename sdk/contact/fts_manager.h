#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/db/search_meta.h"

namespace wevra {

class OperateManager;

// Answers the host's two searches: the combined search over messages (one hit per conversation),
// friends and conversations (by name and by member), and the search within one conversation. Keeps no
// state; finds the storage facade, the contact service and the event bus at each call.
class FTSManager : public IWithContext {
 public:
  explicit FTSManager(CoreCtx* ctx);
  ~FTSManager() override = default;
  FTSManager(const FTSManager&) = delete;
  FTSManager& operator=(const FTSManager&) = delete;

  // Answers reqId exactly once; every list is complete (there is no limit). An empty key answers three
  // empty lists.
  void combinedSearch(int64_t reqId, const std::string& key);
  // Matches below the cursor, newest first, at most limit, each with the conversation's core info; a
  // conversation without stored core info answers none.
  void searchMsgInConv(int64_t reqId, const std::string& key, const std::string& convId, int64_t cursor, int32_t limit);

  // The weight of the best-matching name: remark 7, nickname 4, custom id 1, none 0.
  static int64_t getContentTypePriority(const std::shared_ptr<SearchContactMeta>& hit);
  // Latest chat time times 100000 plus the name weight; 0 for a missing hit or contact.
  static int64_t getContactFTSPriority(const std::shared_ptr<SearchContactMeta>& hit);
  // True when a ranks strictly before b.
  static bool compartSearchContact(const std::shared_ptr<SearchContactMeta>& a,
                                   const std::shared_ptr<SearchContactMeta>& b);

 private:
  // The conversations found by name and through the contact hits' memberships, unsorted; empty when
  // either read failed.
  static SearchConvHits searchConversations_(OperateManager& operate, const std::string& key,
                                             const std::vector<std::shared_ptr<SearchContactMeta>>& contactHits);
};

}  // namespace wevra

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/db/search_meta.h"
#include "sdk/db/store_statement.h"

struct sqlite3;

namespace wevra {

// Full-text search over the contacts' nickname, customID and remarkName, and the latest chat time of
// each contact that ranks the hits. Shares the contact store's connection and its lock.
class ContactFTS : public IWithContext {
 public:
  ContactFTS(CoreCtx* ctx, sqlite3* db);
  ~ContactFTS() override;
  ContactFTS(const ContactFTS&) = delete;
  ContactFTS& operator=(const ContactFTS&) = delete;

  // Every matching contact, in the engine's order, with the first marked span of each name and the
  // latest chat time (0 without one). The key is searched as plain text: it is bound and turned into
  // quoted phrases by the tokenizer's query function, so no operator in it reaches the index. Empty for
  // an empty key or a limit below 1; any positive limit returns every match.
  std::vector<std::shared_ptr<SearchContactMeta>> searchContacts(const std::string& key, int32_t limit);
  // Replaces the uid's latest chat time, contact or not; an empty uid does nothing.
  void updateTimestamp(const std::string& uid, int64_t timestamp);

 private:
  sqlite3* const db_;
  std::shared_ptr<std::recursive_mutex> connectionLock_;
  StoreStatement search_;
  StoreStatement updateTimestamp_;
};

}  // namespace wevra

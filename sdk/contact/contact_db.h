#pragma once

#include <string>

#include "base/file.h"
#include "sdk/core/base_class.h"

struct sqlite3;

namespace wevra {

inline constexpr const char* NOLVA_IM_CONTACT_DB_NAME = "nolva_im_contact_db";

// The user's encrypted contact store: CONTACT, its full-text index CONTACT_FTS (kept in step by
// triggers) and CONTACT_TIMESTAMP, in <localPath>/<userId>/nolva_im_contact_db. Owns the connection;
// the store access and search objects borrow it. No schema version: every open creates what is
// missing and alters nothing.
class ContactDB : public IWithContext {
 public:
  explicit ContactDB(CoreCtx* ctx);
  ~ContactDB() override;
  ContactDB(const ContactDB&) = delete;
  ContactDB& operator=(const ContactDB&) = delete;

  // Opens (three attempts), switches to WAL and creates the schema; reports the start-up indicator
  // once. True only when every table and trigger exists afterwards. Call once.
  [[nodiscard]] bool init(const Tavrin::Path& localPath, const std::string& userId);
  sqlite3* getDB() const { return db_; }

 private:
  void reportInitState_(int32_t status, const std::string& error);

  sqlite3* db_ = nullptr;
};

}  // namespace wevra

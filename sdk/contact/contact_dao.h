#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/db/store_statement.h"
#include "sdk/model/contact.h"

struct sqlite3;

namespace wevra {

// Reads and writes CONTACT rows on the contact store's connection (owned by ContactDB). Every value is
// bound, never written into the statement text, so reports and logs carry no names. Each statement
// runs under the connection's lock, which also keeps the prepared statements to one user at a time.
class ContactDAO : public IWithContext {
 public:
  ContactDAO(CoreCtx* ctx, sqlite3* db);
  ~ContactDAO() override;
  ContactDAO(const ContactDAO&) = delete;
  ContactDAO& operator=(const ContactDAO&) = delete;

  // One transaction of one prepared REPLACE per contact; records without a uid are skipped. A record
  // with an empty customID gets its shortID as customID (visible to the caller). False for an empty list
  // or a failed write (nothing of the batch is kept); true when every record lacked a uid.
  bool saveContacts(const std::vector<std::shared_ptr<Contact>>& contacts);
  std::shared_ptr<Contact> getContact(const std::string& uid);
  // True also when no row matched. The contact's CONTACT_TIMESTAMP row stays.
  bool deleteContact(const std::string& uid);
  std::vector<std::shared_ptr<Contact>> getAll();
  // Contacts with followStatus 2 in the text order of uid; a negative limit sets no bound.
  std::vector<std::shared_ptr<Contact>> getFriendsWithLimits(int32_t limit);
  void updateRemark(const std::string& uid, const std::string& remark);
  void updateFollowStatus(const std::string& uid, int32_t followStatus);

 private:
  std::vector<std::shared_ptr<Contact>> selectContacts_(StoreStatement& statement, const char* sql, int64_t limit,
                                                        bool bindLimit);

  sqlite3* const db_;
  std::shared_ptr<std::recursive_mutex> connectionLock_;
  // Prepared on first use, used and reset under connectionLock_.
  StoreStatement replace_;
  StoreStatement select_;
  StoreStatement delete_;
  StoreStatement selectAll_;
  StoreStatement selectFriends_;
  StoreStatement updateRemark_;
  StoreStatement updateFollowStatus_;
};

}  // namespace wevra

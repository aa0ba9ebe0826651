/*
 * Reads and writes CONTACT through seven prepared statements, one per operation. A call takes the
 * connection lock, prepares its statement, binds values by position, then runs or fetches; the two
 * list reads share selectContacts_. The index CONTACT_FTS is never written here: the triggers on
 * CONTACT follow its inserts, updates and deletes, and that is how ContactFTS comes to find a
 * saved name. The tables have to exist before the first statement is prepared, so ContactDB::init
 * comes first.
 */
#include "sdk/contact/contact_dao.h"

#include <sqlite3.h>

#include "sdk/contact/contact_utils.h"
#include "sdk/db/connection_lock.h"

namespace wevra {

namespace {

// The column list, the placeholders and bindContact must agree in order and number, 31 of each.
// For a uid already stored, REPLACE removes the old row and inserts a new one, so every column
// takes the new value, including a remarkName or followStatus set by the update statements below.
constexpr const char* kReplaceSql =
    "REPLACE INTO CONTACT (uid, nickname, signature, customID, customVerifyInfo, weiboVerifyInfo, verificationType, "
    "hasEAccountRole, latestChatTimestamp, followStatus, closeFriendsStatus, followerStatus, blockStatus, shortID, "
    "commerceUserLevel, secUserID, contactName, mtShareable, recType, lastUpdateTimestamp, enterpriseVerifyInfo, "
    "liveSPName, liveSPAvatar, avatarStrUrls, imageSendExempt, roleTagStr, remarkName, originalCustomID, im_role_ids, "
    "avatar_small, avatar_thumb) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?);";
// The star returns columns in CREATE TABLE order, so a change to the table layout changes what the
// row mapper receives.
constexpr const char* kSelectSql = "select * from CONTACT where uid = ?;";
constexpr const char* kDeleteSql = "delete from CONTACT where uid = ?;";
constexpr const char* kSelectAllSql = "select * from CONTACT;";
constexpr const char* kSelectFriendsSql = "select * from CONTACT where followStatus = 2 order by uid limit ?;";
constexpr const char* kUpdateRemarkSql = "update CONTACT set remarkName = ? where uid = ?;";
constexpr const char* kUpdateFollowStatusSql = "update CONTACT set followStatus = ? where uid = ?;";

// SQLite numbers parameters from 1, hence the increment before use: uid lands on 1 and
// avatar_thumb on 31. A field added here but not at the same place in kReplaceSql would shift
// every later value into its neighbour's column.
void bindContact(StoreStatement& statement, const Contact& c) {
  int i = 0;
  statement.bind(++i, c.uid);
  statement.bind(++i, c.nickname);
  statement.bind(++i, c.signature);
  statement.bind(++i, c.customID);
  statement.bind(++i, c.customVerifyInfo);
  statement.bind(++i, c.weiboVerifyInfo);
  statement.bind(++i, static_cast<int64_t>(c.verificationType));
  statement.bind(++i, static_cast<int64_t>(c.hasEAccountRole));
  statement.bind(++i, c.latestChatTimestamp);
  statement.bind(++i, static_cast<int64_t>(c.followStatus));
  statement.bind(++i, static_cast<int64_t>(c.closeFriendsStatus));
  statement.bind(++i, static_cast<int64_t>(c.followerStatus));
  statement.bind(++i, static_cast<int64_t>(c.blockStatus));
  statement.bind(++i, c.shortID);
  statement.bind(++i, static_cast<int64_t>(c.commerceUserLevel));
  statement.bind(++i, c.secUserID);
  statement.bind(++i, c.contactName);
  statement.bind(++i, static_cast<int64_t>(c.mtShareable));
  statement.bind(++i, static_cast<int64_t>(c.recType));
  statement.bind(++i, c.lastUpdateTimestamp);
  statement.bind(++i, c.enterpriseVerifyInfo);
  statement.bind(++i, c.liveSPName);
  statement.bind(++i, c.liveSPAvatar);
  statement.bind(++i, c.avatarStrUrls);
  statement.bind(++i, static_cast<int64_t>(c.imageSendExempt ? 1 : 0));
  statement.bind(++i, c.roleTagStr);
  statement.bind(++i, c.remarkName);
  statement.bind(++i, c.originalCustomID);
  statement.bind(++i, imRoleIdsToJson(c.im_role_ids));
  statement.bind(++i, avatarToJson(c.avatar_small));
  statement.bind(++i, avatarToJson(c.avatar_thumb));
}

}  // namespace

ContactDAO::ContactDAO(CoreCtx* ctx, sqlite3* db)
    : IWithContext(ctx), db_(db), connectionLock_(ConnectionLock::of(db)) {}

// The statements must go before the connection does; ContactDB outlives this object.
ContactDAO::~ContactDAO() {
  // Finalizing in the body keeps it under the lock; the guard is released before the members
  // themselves are destroyed.
  std::lock_guard lock(*connectionLock_);
  replace_.finalize();
  select_.finalize();
  delete_.finalize();
  selectAll_.finalize();
  selectFriends_.finalize();
  updateRemark_.finalize();
  updateFollowStatus_.finalize();
}

bool ContactDAO::saveContacts(const std::vector<std::shared_ptr<Contact>>& contacts) {
  if (contacts.empty()) {
    return false;
  }
  std::vector<std::shared_ptr<Contact>> rows;
  rows.reserve(contacts.size());
  // Filtering happens before the lock is taken, so the connection is not held for records that
  // will not be written. The pointers are shared, not copied, and a uid that occurs twice stays in
  // twice: the later record replaces the earlier one.
  for (const auto& contact : contacts) {
    if (!contact || contact->uid.empty()) {
      continue;
    }
    if (contact->customID.empty()) {
      contact->customID = contact->shortID;
    }
    rows.push_back(contact);
  }
  if (rows.empty()) {
    // Nothing to write is a success here, and no statement or transaction is started for it.
    return true;
  }
  CoreCtx* ctx = getContext_();
  std::lock_guard lock(*connectionLock_);
  if (!replace_.prepare(db_, kReplaceSql, "saveContacts", ctx)) {
    return false;
  }
  // Returning false from the callback at the first failed row stops the loop and makes the batch
  // fail as a whole.
  return runTransaction(db_, "saveContacts", ctx, [&] {
    for (const auto& contact : rows) {
      bindContact(replace_, *contact);
      if (!replace_.run("saveContacts", ctx)) {
        return false;
      }
    }
    return true;
  });
}

// Null stands for a missing contact as well as for a failed prepare or read; the caller cannot
// tell them apart. As uid is the primary key, at most one row matches.
std::shared_ptr<Contact> ContactDAO::getContact(const std::string& uid) {
  CoreCtx* ctx = getContext_();
  std::lock_guard lock(*connectionLock_);
  if (!select_.prepare(db_, kSelectSql, "getContact", ctx)) {
    return nullptr;
  }
  std::shared_ptr<Contact> found;
  select_.bind(1, uid);
  if (!select_.fetch("getContact", ctx, [&](sqlite3_stmt* stmt) { found = mapperDBColumnToContact(stmt); })) {
    return nullptr;
  }
  return found;
}

// Deleting the row also fires CONTACT_FTS_ad, which takes its names out of the search index.
bool ContactDAO::deleteContact(const std::string& uid) {
  CoreCtx* ctx = getContext_();
  std::lock_guard lock(*connectionLock_);
  if (!delete_.prepare(db_, kDeleteSql, "deleteContact", ctx)) {
    return false;
  }
  delete_.bind(1, uid);
  return delete_.run("deleteContact", ctx);
}

// The list reads are the plain form: a failure is logged, never reported as an execution error or a
// slow statement (no context goes with them).
std::vector<std::shared_ptr<Contact>> ContactDAO::selectContacts_(StoreStatement& statement, const char* sql,
                                                                  int64_t limit, bool bindLimit) {
  // Still empty when the prepare fails, so callers see the same result as for a table without
  // matching rows.
  std::vector<std::shared_ptr<Contact>> contacts;
  std::lock_guard lock(*connectionLock_);
  if (!statement.prepare(db_, sql, "", nullptr)) {
    return contacts;
  }
  // Tells whether sql has a placeholder: kSelectFriendsSql has one, while kSelectAllSql has none
  // and so no parameter 1 to bind.
  if (bindLimit) {
    statement.bind(1, limit);
  }
  // A failing step keeps the rows read before it.
  (void)statement.fetch("", nullptr, [&](sqlite3_stmt* stmt) { contacts.push_back(mapperDBColumnToContact(stmt)); });
  return contacts;
}

std::vector<std::shared_ptr<Contact>> ContactDAO::getAll() {
  return selectContacts_(selectAll_, kSelectAllSql, 0, false);
}

// The limit widens to 64 bits with its sign kept, so -1 reaches SQLite as -1; 0 gives an empty
// list.
std::vector<std::shared_ptr<Contact>> ContactDAO::getFriendsWithLimits(int32_t limit) {
  return selectContacts_(selectFriends_, kSelectFriendsSql, limit, true);
}

// An unknown uid changes nothing, and no outcome is returned. On a match CONTACT_FTS_au swaps the
// old index entry for the new one, so the contact can be found by the new remark at once.
void ContactDAO::updateRemark(const std::string& uid, const std::string& remark) {
  CoreCtx* ctx = getContext_();
  std::lock_guard lock(*connectionLock_);
  if (!updateRemark_.prepare(db_, kUpdateRemarkSql, "updateRemark", ctx)) {
    return;
  }
  updateRemark_.bind(1, remark);
  updateRemark_.bind(2, uid);
  (void)updateRemark_.run("updateRemark", ctx);
}

// Setting 2 brings the contact into getFriendsWithLimits, and any other value takes it out.
void ContactDAO::updateFollowStatus(const std::string& uid, int32_t followStatus) {
  CoreCtx* ctx = getContext_();
  std::lock_guard lock(*connectionLock_);
  if (!updateFollowStatus_.prepare(db_, kUpdateFollowStatusSql, "updateFollowStatus", ctx)) {
    return;
  }
  updateFollowStatus_.bind(1, static_cast<int64_t>(followStatus));
  updateFollowStatus_.bind(2, uid);
  (void)updateFollowStatus_.run("updateFollowStatus", ctx);
}

}  // namespace wevra

/*
 * Searches contacts by nickname, customID and remarkName, and stores the chat time that goes with
 * each hit. The typed key passes through simple_query into a MATCH on CONTACT_FTS, whose rowids
 * lead back to the CONTACT rows. Both statements run under the connection's lock.
 */
#include "sdk/contact/contact_fts.h"

#include <sqlite3.h>

#include "sdk/contact/contact_utils.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/connection_lock.h"

namespace wevra {

namespace {

// Columns 0 to 30 are CONTACT's in table order, 31 to 33 the highlighted names, 34 the chat time. The
// names that CONTACT_FTS and CONTACT_TIMESTAMP share with CONTACT are qualified.
constexpr const char* kSearchSql =
    "SELECT CONTACT.uid, CONTACT.nickname, signature, CONTACT.customID, customVerifyInfo, weiboVerifyInfo, "
    "verificationType, hasEAccountRole, latestChatTimestamp, followStatus, closeFriendsStatus, followerStatus, "
    "blockStatus, shortID, commerceUserLevel, secUserID, contactName, mtShareable, recType, lastUpdateTimestamp, "
    "enterpriseVerifyInfo, liveSPName, liveSPAvatar, avatarStrUrls, imageSendExempt, roleTagStr, CONTACT.remarkName, "
    "originalCustomID, im_role_ids, avatar_small, avatar_thumb, "
    "highlight(CONTACT_FTS, 0, '[%', '%]'), highlight(CONTACT_FTS, 1, '[%', '%]'), "
    "highlight(CONTACT_FTS, 2, '[%', '%]'), CONTACT_TIMESTAMP.timestamp "
    "FROM CONTACT INNER JOIN CONTACT_FTS ON CONTACT.rowid = CONTACT_FTS.rowid "
    "LEFT JOIN CONTACT_TIMESTAMP ON CONTACT.uid = CONTACT_TIMESTAMP.uid "
    "WHERE CONTACT_FTS MATCH simple_query(?);";
// One row per uid, overwritten by each call. The search uses a LEFT JOIN, so a contact without
// such a row is still found, with a NULL time.
constexpr const char* kUpdateTimestampSql = "REPLACE INTO CONTACT_TIMESTAMP (uid, timestamp) VALUES (?, ?);";

}  // namespace

ContactFTS::ContactFTS(CoreCtx* ctx, sqlite3* db)
    : IWithContext(ctx), db_(db), connectionLock_(ConnectionLock::of(db)) {}

ContactFTS::~ContactFTS() {
  std::lock_guard lock(*connectionLock_);
  search_.finalize();
  updateTimestamp_.finalize();
}

// A failed prepare gives an empty list, and a failing step keeps the hits read before it.
std::vector<std::shared_ptr<SearchContactMeta>> ContactFTS::searchContacts(const std::string& key, int32_t limit) {
  std::vector<std::shared_ptr<SearchContactMeta>> hits;
  if (limit <= 0 || key.empty()) {
    return hits;
  }
  CoreCtx* ctx = getContext_();
  {
    // The inner block ends the lock before the log call, so logging does not hold up other users
    // of the connection.
    std::lock_guard lock(*connectionLock_);
    if (search_.prepare(db_, kSearchSql, "searchContacts", ctx)) {
      // The key is bound as typed, since simple_query does the quoting: "li 王" becomes "li"* AND
      // "王", and a key of punctuation alone becomes an empty phrase that matches nothing.
      search_.bind(1, key);
      (void)search_.fetch("searchContacts", ctx,
                          [&](sqlite3_stmt* stmt) { hits.push_back(mapperDBColumnToSearchContact(stmt)); });
    }
  }
  // What the user typed stays out of the log; its length is enough to follow a search.
  LoggerManager::get_instance().info("搜索联系人, key length:{}, count:{}", key.size(), hits.size());
  return hits;
}

// Writes only CONTACT_TIMESTAMP; latestChatTimestamp in CONTACT stays as it is, and no contact
// with this uid needs to exist.
void ContactFTS::updateTimestamp(const std::string& uid, int64_t timestamp) {
  if (uid.empty()) {
    return;
  }
  CoreCtx* ctx = getContext_();
  std::lock_guard lock(*connectionLock_);
  if (!updateTimestamp_.prepare(db_, kUpdateTimestampSql, "updateTimestamp", ctx)) {
    return;
  }
  updateTimestamp_.bind(1, uid);
  updateTimestamp_.bind(2, timestamp);
  (void)updateTimestamp_.run("updateTimestamp", ctx);
}

}  // namespace wevra

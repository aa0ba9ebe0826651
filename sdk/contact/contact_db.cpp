#include "sdk/contact/contact_db.h"

#include <sqlite3.h>

#include "base/hash.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/db_utils.h"

namespace wevra {

namespace {

constexpr int kOpenAttempts = 3;
constexpr int32_t kContactDbIndicatorType = 5;

constexpr const char* kCreateContactSql =
    "CREATE TABLE IF NOT EXISTS CONTACT ("
    "uid TEXT PRIMARY KEY, nickname TEXT, signature TEXT, customID TEXT, customVerifyInfo TEXT, "
    "weiboVerifyInfo TEXT, verificationType INTEGER, hasEAccountRole INTEGER, latestChatTimestamp LONG, "
    "followStatus INTEGER, closeFriendsStatus INTEGER, followerStatus INTEGER, blockStatus INTEGER, shortID TEXT, "
    "commerceUserLevel INTEGER, secUserID TEXT, contactName TEXT, mtShareable INTEGER, recType INTEGER, "
    "lastUpdateTimestamp LONG, enterpriseVerifyInfo TEXT, liveSPName TEXT, liveSPAvatar TEXT, avatarStrUrls TEXT, "
    "imageSendExempt BOOLEAN, roleTagStr TEXT, remarkName TEXT, originalCustomID TEXT, im_role_ids TEXT, "
    "avatar_small TEXT, avatar_thumb TEXT);";

// External content: the index keeps no copy of the names; highlight reads them back from CONTACT.
constexpr const char* kCreateContactFtsSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS CONTACT_FTS USING fts5("
    "nickname, customID, remarkName, content='CONTACT', tokenize='simple');";

// The connection runs with recursive triggers on, so the rows that a REPLACE removes leave the index
// through CONTACT_FTS_ad like any delete: one entry per current row.
constexpr const char* kCreateContactTriggersSql =
    "CREATE TRIGGER IF NOT EXISTS CONTACT_FTS_ai AFTER INSERT ON CONTACT BEGIN "
    "INSERT INTO CONTACT_FTS(rowid, nickname, customID, remarkName) "
    "VALUES (new.rowid, new.nickname, new.customID, new.remarkName); END;"
    "CREATE TRIGGER IF NOT EXISTS CONTACT_FTS_ad AFTER DELETE ON CONTACT BEGIN "
    "INSERT INTO CONTACT_FTS(CONTACT_FTS, rowid, nickname, customID, remarkName) "
    "VALUES ('delete', old.rowid, old.nickname, old.customID, old.remarkName); END;"
    "CREATE TRIGGER IF NOT EXISTS CONTACT_FTS_au AFTER UPDATE ON CONTACT BEGIN "
    "INSERT INTO CONTACT_FTS(CONTACT_FTS, rowid, nickname, customID, remarkName) "
    "VALUES ('delete', old.rowid, old.nickname, old.customID, old.remarkName); "
    "INSERT INTO CONTACT_FTS(rowid, nickname, customID, remarkName) "
    "VALUES (new.rowid, new.nickname, new.customID, new.remarkName); END;";

constexpr const char* kCreateContactTimestampSql =
    "CREATE TABLE IF NOT EXISTS CONTACT_TIMESTAMP (uid TEXT PRIMARY KEY, timestamp BIGINT DEFAULT 0);";

LoggerManager& logger() { return LoggerManager::get_instance(); }

}  // namespace

ContactDB::ContactDB(CoreCtx* ctx) : IWithContext(ctx) {}

ContactDB::~ContactDB() {
  if (db_ != nullptr) {
    sqlite3_close(db_);
  }
}

void ContactDB::reportInitState_(int32_t status, const std::string& error) {
  if (CoreCtx* ctx = getContext_()) {
    ctx->reportCoreTechnicalIndicators(kContactDbIndicatorType, KEY_CONTACT_DB_INIT_STATE, status, error);
  }
}

bool ContactDB::init(const Tavrin::Path& localPath, const std::string& userId) {
  // The user id names a directory: one that could step outside the local path never becomes one.
  if (!KVManager::isSafeUserId(userId)) {
    reportInitState_(1, "user id unfit for a directory name");
    return false;
  }
  Tavrin::Path userDir = localPath;
  userDir /= userId;
  if (!Tavrin::isDir(userDir)) {
    (void)Tavrin::mkDir(userDir);  // a missing directory shows as a failed open below
  }
  std::string lastError;
  bool opened = false;
  for (int attempt = 0; attempt < kOpenAttempts && !opened; ++attempt) {
    // Derived at each open and never kept.
    const std::string passphrase = Tavrin::getSha256(userId, true);
    Tavrin::Path path = userDir;
    path /= NOLVA_IM_CONTACT_DB_NAME;
    const int rc = db_utils::open_db(path.u8string(), passphrase, &db_, true);
    if (rc == 0) {
      opened = true;
      break;
    }
    lastError = db_ != nullptr ? sqlite3_errmsg(db_) : "db nullptr";
    logger().debug("联系人数据库初始化失败, name:{}, code:{}, err:{}, try counts:{}", NOLVA_IM_CONTACT_DB_NAME, rc,
                   lastError, attempt);
    // The engine hands out a connection even when a later step failed; the next attempt starts afresh.
    sqlite3_close(db_);
    db_ = nullptr;
  }
  if (!opened) {
    reportInitState_(1, lastError);
    return false;
  }

  if (const int rc = db_utils::enable_wal(db_); rc != 0) {
    logger().error("联系人数据库开启wal模式失败, code:{}", rc);
  }
  struct Step {
    const char* sql;
    const char* failureLog;
  };
  static constexpr Step kSteps[] = {
      {kCreateContactSql, "联系人数据库创建CONTACT表失败, err:{}"},
      {kCreateContactFtsSql, "联系人数据库创建FTS表失败, err:{}"},
      {kCreateContactTriggersSql, "联系人数据库创建trigger失败, err:{}"},
      {kCreateContactTimestampSql, "联系人数据库创建timestamp失败, err:{}"},
  };
  for (const Step& step : kSteps) {
    std::string err;
    if (db_utils::execute_sql(db_, step.sql, err) != 0) {
      logger().error(step.failureLog, err);
      reportInitState_(1, err);
      return false;
    }
  }
  reportInitState_(0, "");
  return true;
}

}  // namespace wevra

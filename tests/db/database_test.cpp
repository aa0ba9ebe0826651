// Store start-up: the three stores of a user open under <local>/<user>/, keyed by the user id; the
// legacy information store is copied into the key-value store once, and again after a failed copy;
// user ids that are no plain directory name open nothing; keyed lookups answer across a reopen.
#include "sdk/db/database.h"

#include <MMKV.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/kv_manager.h"
#include "sdk/db/db_utils.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCopyDoneKey = "HAS_DATA_MIGRATION_FROM_INFO_DB";

// One running instance: a context for the user and its database manager.
struct Instance {
  Instance(const std::string& local, const std::string& userId) {
    ImBiz::ImOption record;
    record.set_localpath(local);
    record.set_userid(userId);
    ctx = std::make_shared<CoreCtx>(ImOption(record));
    db = std::make_unique<DatabaseManager>(ctx.get());
  }
  ~Instance() {
    db.reset();
    ctx->release();
  }
  std::shared_ptr<MMKV> kv() { return ctx->resolve<KVManager>(ServiceIdentity::kKVManager)->getMMKV(); }

  std::shared_ptr<CoreCtx> ctx;
  std::unique_ptr<DatabaseManager> db;
};

// The files of the two stores in `dir` (with their journals) that this process holds open.
std::vector<std::string> openStoreFiles(const fs::path& dir) {
  std::vector<std::string> open;
  const fs::path canonical = fs::weakly_canonical(dir);
  for (const char* name : {NOLVA_IM_MESSAGE_DB_NAME, NOLVA_IM_CONV_DB_NAME}) {
    const std::string prefix = (canonical / name).string();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().rfind(prefix, 0) == 0) {
        open.push_back(target.string());
      }
    }
  }
  return open;
}

class DatabaseManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-dbm-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    local_ = (fs::path(base_) / "local").string();
    // Instances of one user share the key-value store within a process, so each test has its own user.
    static std::atomic<int> counter{0};
    user_ = "user-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    userDir_ = fs::path(local_) / user_;
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes a file of the user's directory as an earlier version did: keyed, with COREINFOV2 rows.
  void writeLegacy(const std::string& key, const std::string& rowsSql) {
    fs::create_directories(userDir_);
    fs::remove(userDir_ / NOLVA_IM_INFO_DB_NAME);
    sqlite3* db = nullptr;
    ASSERT_EQ(db_utils::open_db((userDir_ / NOLVA_IM_INFO_DB_NAME).string(), key, &db, false), 0);
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(db, "CREATE TABLE COREINFOV2(key TEXT PRIMARY KEY, value TEXT);" + rowsSql, err), 0)
        << err;
    ASSERT_EQ(db_utils::set_version(db, 2), 0);
    sqlite3_close_v2(db);
  }

  // Runs SQL on the user's legacy file, creating it when missing; false when any step failed.
  bool execLegacy(const std::string& sql) {
    fs::create_directories(userDir_);
    sqlite3* db = nullptr;
    std::string err;
    const bool ok = db_utils::open_db((userDir_ / NOLVA_IM_INFO_DB_NAME).string(), passphrase(), &db, false) == 0 &&
                    db_utils::execute_sql(db, sql, err) == 0;
    sqlite3_close_v2(db);
    return ok;
  }
  int legacyVersion() {
    sqlite3* db = nullptr;
    const int version = db_utils::open_db((userDir_ / NOLVA_IM_INFO_DB_NAME).string(), passphrase(), &db, false) == 0
                            ? db_utils::get_version(db)
                            : -2;
    sqlite3_close_v2(db);
    return version;
  }

  std::string passphrase() const { return Tavrin::getSha256(user_, true); }

  std::string base_;
  std::string local_;
  std::string user_;
  fs::path userDir_;
};

TEST_F(DatabaseManagerTest, FreshUserGetsBothStoresAndTheCopyMarkedDone) {
  Instance one(local_, user_);
  ASSERT_TRUE(one.db->init(local_, user_));
  EXPECT_TRUE(fs::is_regular_file(userDir_ / NOLVA_IM_MESSAGE_DB_NAME));
  EXPECT_TRUE(fs::is_regular_file(userDir_ / NOLVA_IM_CONV_DB_NAME));
  // Nothing was ever kept in a legacy store, so none is made.
  EXPECT_FALSE(fs::exists(userDir_ / NOLVA_IM_INFO_DB_NAME));
  EXPECT_TRUE(one.kv()->getBool(kCopyDoneKey, false));

  // The files are keyed with the SHA-256 of the user id, which earlier files rely on.
  sqlite3* db = nullptr;
  EXPECT_EQ(db_utils::open_db((userDir_ / NOLVA_IM_MESSAGE_DB_NAME).string(), passphrase(), &db, true), 0);
  EXPECT_EQ(db_utils::get_version(db), MsgDbHelper::kVersion);
  sqlite3_close_v2(db);
  db = nullptr;
  EXPECT_EQ(db_utils::open_db((userDir_ / NOLVA_IM_CONV_DB_NAME).string(), "another key", &db, true), SQLITE_NOTADB);
  sqlite3_close_v2(db);
}

TEST_F(DatabaseManagerTest, LegacyValuesAreCopiedOnce) {
  writeLegacy(passphrase(),
              "INSERT INTO COREINFOV2 VALUES('key_init_has_more_1','5');"
              "INSERT INTO COREINFOV2 VALUES('cursor_0','1700000000123');");
  {
    Instance one(local_, user_);
    ASSERT_TRUE(one.db->init(local_, user_));
    auto kv = one.kv();
    EXPECT_TRUE(kv->getBool("key_init_has_more_1", false));  // any non-zero value is true
    EXPECT_EQ(kv->getInt64("cursor_0", 0), 1700000000123);
    EXPECT_TRUE(kv->getBool(kCopyDoneKey, false));
  }
  // A later start leaves the key-value store alone, whatever the legacy file holds by then.
  writeLegacy(passphrase(), "INSERT INTO COREINFOV2 VALUES('cursor_0','1');");
  Instance two(local_, user_);
  ASSERT_TRUE(two.db->init(local_, user_));
  EXPECT_EQ(two.kv()->getInt64("cursor_0", 0), 1700000000123);
}

TEST_F(DatabaseManagerTest, FailedCopyIsRetriedAtTheNextStart) {
  // A legacy file that cannot be opened (here: keyed otherwise) must not be marked copied.
  writeLegacy("not the user's key", "INSERT INTO COREINFOV2 VALUES('cursor_0','77');");
  {
    Instance one(local_, user_);
    EXPECT_TRUE(one.db->init(local_, user_));  // the main stores opened; the copy is not one of them
    EXPECT_FALSE(one.kv()->getBool(kCopyDoneKey, false));
    EXPECT_EQ(one.kv()->getInt64("cursor_0", 0), 0);
  }
  writeLegacy(passphrase(), "INSERT INTO COREINFOV2 VALUES('cursor_0','77');");
  Instance two(local_, user_);
  ASSERT_TRUE(two.db->init(local_, user_));
  EXPECT_EQ(two.kv()->getInt64("cursor_0", 0), 77);
  EXPECT_TRUE(two.kv()->getBool(kCopyDoneKey, false));
}

// A version-1 file whose values cannot all be moved to the decimal table is not copied and stays at
// version 1; the next start moves and copies them all.
TEST_F(DatabaseManagerTest, FailedMoveOfVersionOneValuesIsRetriedAtTheNextStart) {
  // "\x08\x4d" is the encoded value 77, "\x08\x05" the value 5.
  ASSERT_TRUE(execLegacy(
      "CREATE TABLE COREINFO(key TEXT PRIMARY KEY, value TEXT);"
      "INSERT INTO COREINFO VALUES('cursor_0', CAST(x'084d' AS TEXT)), ('key_init_has_more_1', CAST(x'0805' AS TEXT));"
      "CREATE TABLE COREINFOV2(key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TRIGGER refuse BEFORE INSERT ON COREINFOV2 WHEN NEW.key = 'cursor_0' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;"
      "PRAGMA user_version = 1;"));
  {
    Instance one(local_, user_);
    EXPECT_TRUE(one.db->init(local_, user_));
    EXPECT_FALSE(one.kv()->getBool(kCopyDoneKey, false));
    EXPECT_EQ(one.kv()->getInt64("cursor_0", 0), 0);
  }
  EXPECT_EQ(legacyVersion(), 1);

  ASSERT_TRUE(execLegacy("DROP TRIGGER refuse;"));
  Instance two(local_, user_);
  ASSERT_TRUE(two.db->init(local_, user_));
  EXPECT_EQ(two.kv()->getInt64("cursor_0", 0), 77);
  EXPECT_TRUE(two.kv()->getBool("key_init_has_more_1", false));
  EXPECT_TRUE(two.kv()->getBool(kCopyDoneKey, false));
  EXPECT_EQ(legacyVersion(), 2);
}

TEST_F(DatabaseManagerTest, MessageStoreWithAnotherKeyFailsTheStartUp) {
  fs::create_directories(userDir_);
  sqlite3* db = nullptr;
  ASSERT_EQ(db_utils::open_db((userDir_ / NOLVA_IM_MESSAGE_DB_NAME).string(), "someone else", &db, false), 0);
  std::string err;
  ASSERT_EQ(db_utils::execute_sql(db, "CREATE TABLE x(a);", err), 0);
  sqlite3_close_v2(db);

  Instance one(local_, user_);
  EXPECT_FALSE(one.db->init(local_, user_));
  // The store that did open stays usable.
  EXPECT_EQ(one.db->getCountOfAllConvs(), 0);
  // Calls into the store that did not open fail there, quietly.
  EXPECT_EQ(one.db->getMessageWithClientId("c", "m"), nullptr);
}

TEST_F(DatabaseManagerTest, UserIdsThatAreNoPlainNameOpenNothing) {
  const std::string ids[] = {"", ".", "..", "../x", "a/b", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    Instance one(local_, id);
    EXPECT_FALSE(one.db->init(local_, id)) << id;
  }
  // No file of a store was made anywhere under the temp dir.
  for (const auto& entry : fs::recursive_directory_iterator(base_)) {
    EXPECT_EQ(entry.path().filename().string().rfind("nolva_im_", 0), std::string::npos) << entry.path();
  }
}

// Keyed lookups that stay prepared on their connection: they answer the same after the stores were
// closed and opened again, and a closed store leaves no handle on its files.
TEST_F(DatabaseManagerTest, LookupsAnswerAcrossReopenAndClosedStoresHoldNoFiles) {
  // Quotes and a placeholder mark in the keys: values are bound, never pasted into the text.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"conv-1", "msg-1"}, {"conv-'2", "msg-'2"}, {"conv-?3", "msg-?3"}};
  auto lookUpAll = [&](DatabaseManager& db) {
    for (const auto& [convId, clientId] : keys) {
      auto conv = db.loadConversationWithConvId(convId);
      ASSERT_NE(conv, nullptr) << convId;
      EXPECT_EQ(conv->id, convId);
      EXPECT_EQ(conv->coreInfo.name, "name of " + convId);
      auto msg = db.getMessageWithClientId(convId, clientId);
      ASSERT_NE(msg, nullptr) << clientId;
      EXPECT_EQ(msg->clientId(), clientId);
      EXPECT_EQ(msg->conversationId, convId);
      // Neither key alone finds the message of the other conversation.
      EXPECT_EQ(db.getMessageWithClientId("conv-1", clientId) != nullptr, convId == "conv-1");
    }
    EXPECT_EQ(db.loadConversationWithConvId("absent"), nullptr);
    EXPECT_EQ(db.getMessageWithClientId("conv-1", "absent"), nullptr);
  };

  {
    Instance one(local_, user_);
    ASSERT_TRUE(one.db->init(local_, user_));
    int64_t index = 1;
    for (const auto& [convId, clientId] : keys) {
      auto conv = std::make_shared<Conversation>();
      conv->id = convId;
      conv->type = 2;
      conv->coreInfo.name = "name of " + convId;
      conv->sortOrder = 100 + index;
      one.db->saveConversation(conv);
      auto msg = std::make_shared<MessageObj>();
      msg->setClientId(clientId);
      msg->conversationId = convId;
      msg->type = 7;
      msg->indexInConversation = index;
      msg->indexInConversationV2 = index;
      msg->orderInConversation = index * 10;
      msg->createdAt = 1700000000000 + index;
      msg->sender = "1001";
      ASSERT_TRUE(one.db->saveMessage(msg));
      ++index;
    }
    lookUpAll(*one.db);
    lookUpAll(*one.db);  // again, on the statements kept from the first round
    EXPECT_FALSE(openStoreFiles(userDir_).empty());
  }
  const std::vector<std::string> leftOpen = openStoreFiles(userDir_);
  EXPECT_TRUE(leftOpen.empty()) << leftOpen.front();

  Instance two(local_, user_);
  ASSERT_TRUE(two.db->init(local_, user_));
  lookUpAll(*two.db);
}

}  // namespace
}  // namespace wevra

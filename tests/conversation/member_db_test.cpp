// The member tables on a real conversation store: what a save, a delete and the read-position writes leave
// behind, and the rebuild of PARTICIPANT in files written before it had its block columns, which either
// completes or leaves the file (and its version) exactly as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/conversation/group_member_db.h"
#include "sdk/conversation/group_member_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/db/conv_helper.h"
#include "sdk/db/db_utils.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;

class MemberDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-memberdb-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ImBiz::ImOption record;
    record.set_userid("5005");
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ASSERT_EQ(db_utils::open_db((fs::path(dir_) / "conv").string(), "k", &db_, true), 0);
  }
  void TearDown() override {
    helper_.reset();
    sqlite3_close_v2(db_);
    ctx_->release();
    fs::remove_all(dir_);
  }

  // Opens the conversation store on the file as the start-up does; the member tables join through it.
  int openStore() {
    helper_ = std::make_unique<ConvDbHelper>(ctx_.get());
    return helper_->init(db_);
  }
  std::shared_ptr<GroupMemberDB> members() { return ctx_->getMemberManager()->memberStore(); }

  void exec(const std::string& sql) {
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(db_, sql, err), 0) << err << " in " << sql;
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    db_utils::execute_query(
        db_, sql, [&](sqlite3_stmt* s) { out.push_back(db_utils::convert_string(sqlite3_column_text(s, 0))); });
    return out;
  }

  static Participant member(int64_t id, const std::string& alias = "", int32_t role = 0) {
    Participant p;
    p.userId = id;
    p.sortOrder = id * 10;
    p.role = role;
    p.alias = alias;
    p.secUid = "sec-" + std::to_string(id);
    return p;
  }
  static im_proto::ParticipantReadIndex readIndex(int64_t user, int64_t index) {
    im_proto::ParticipantReadIndex r;
    r.set_user_id(user);
    r.set_index(index);
    return r;
  }
  static im_proto::ParticipantMinIndex minIndex(int64_t user, int64_t index) {
    im_proto::ParticipantMinIndex r;
    r.set_user_id(user);
    r.set_index(index);
    return r;
  }

  std::string dir_;
  std::shared_ptr<CoreCtx> ctx_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<ConvDbHelper> helper_;
};

TEST_F(MemberDbTest, SavesReplaceWholeRowsAndReadsSkipRemovedAndDeletedMembers) {
  ASSERT_EQ(openStore(), 0);
  auto store = members();
  ASSERT_NE(store, nullptr);
  const std::string conv = "g'1";  // quotes are stored and matched as they are
  store->saveParitipant(conv, {member(1, "o'neil", 1), member(2), member(3)});
  // A second save of a member replaces every column; the later of two entries wins.
  store->saveParitipant(conv, {member(2, "first"), member(2, "second")});
  auto stored = store->getParitipants(conv);
  ASSERT_EQ(stored.size(), 3u);
  std::map<int64_t, Participant> byId;
  for (auto& p : stored) byId[p.userId] = p;
  EXPECT_EQ(byId[1].alias, "o'neil");
  EXPECT_EQ(byId[1].role, 1);
  EXPECT_EQ(byId[2].alias, "second");
  EXPECT_EQ(byId[3].secUid, "sec-3");

  // Read positions: the first read index leaves min_index 0; a lower value overwrites a higher one.
  store->saveParticipantReadIndex(conv, {readIndex(1, 50000), readIndex(2, 70000)}, true);
  store->saveParticipantMinIndex(conv, {minIndex(2, 10000)});
  store->saveReadIndexOrMinIndex(conv, 1, GroupMemberDB::ReadColumn::kReadIndex, 40000);
  EXPECT_EQ(store->getParticipantReadIndex(conv, 1), 40000);
  EXPECT_EQ(store->getParticipantMinIndex(conv, 1), 0);
  EXPECT_EQ(store->getParticipantMinIndex(conv, 2), 10000);
  EXPECT_EQ(store->getParticipantReadIndex(conv, 3), -1);  // member without a READINDEX row
  EXPECT_EQ(store->getConversationMemberReadIndex(conv).size(), 2u);

  // A removed member drops out of every read while its READINDEX row stays, until that row goes too.
  store->deleteParticipants(conv, {2});
  EXPECT_EQ(store->getParticipantReadIndex(conv, 2), -1);
  EXPECT_EQ(column("SELECT COUNT(*) FROM READINDEX WHERE user_id = 2"), (std::vector<std::string>{"1"}));
  store->deleteParticipantReadIndex(conv, {2});
  EXPECT_EQ(column("SELECT COUNT(*) FROM READINDEX WHERE user_id = 2"), (std::vector<std::string>{"0"}));

  // The conversation store's delete marks the rows; a member saved anew counts again.
  helper_->deleteConversation(conv);
  EXPECT_TRUE(store->getParitipants(conv).empty());
  EXPECT_EQ(store->getParticipantReadIndex(conv, 1), -1);
  store->saveParitipant(conv, {member(1)});
  EXPECT_EQ(store->getParticipantReadIndex(conv, 1), 40000);
}

TEST_F(MemberDbTest, BatchOfReadPositionsIsOneTransaction) {
  ASSERT_EQ(openStore(), 0);
  auto store = members();
  store->saveParitipant("a", {member(1)});
  store->saveParitipant("b", {member(1)});
  // A failing step inside the batch rolls back what the batch wrote before it.
  EXPECT_FALSE(store->transaction("batchSaveReadIndex", [&] {
    store->saveParticipantReadIndex("a", {readIndex(1, 10)}, false);
    return false;
  }));
  EXPECT_EQ(store->getParticipantReadIndex("a", 1), -1);
  EXPECT_TRUE(store->transaction("batchSaveReadIndex", [&] {
    store->saveParticipantReadIndex("a", {readIndex(1, 10)}, false);
    store->saveParticipantReadIndex("b", {readIndex(1, 20)}, false);
    return true;
  }));
  EXPECT_EQ(store->getParticipantReadIndex("a", 1), 10);
  EXPECT_EQ(store->getParticipantReadIndex("b", 1), 20);
}

// Files written at version 5 and before: PARTICIPANT without block columns, under another key.
void writeOldFile(sqlite3* db, bool withDeleted) {
  const std::string participant =
      std::string(
          "CREATE TABLE PARTICIPANT(user_id INTEGER, sort_order INTEGER, role INTEGER, conversation_id TEXT, "
          "alias TEXT, sec_uid TEXT") +
      (withDeleted ? ", deleted INTEGER DEFAULT 0)" : ")");
  std::string err;
  ASSERT_EQ(db_utils::execute_sql(db, participant, err), 0) << err;
  const std::string rows =
      withDeleted ? "INSERT INTO PARTICIPANT VALUES (1, 10, 1, 'g', 'a', 's1', 0), (1, 11, 0, 'g', "
                    "'dup', 's1', 0), (2, 20, 0, 'g', 'b', 's2', 1)"
                  : "INSERT INTO PARTICIPANT VALUES (1, 10, 1, 'g', 'a', 's1'), (2, 20, 0, 'g', 'b', 's2')";
  ASSERT_EQ(db_utils::execute_sql(db, rows, err), 0) << err;
  ASSERT_EQ(db_utils::set_version(db, 5), 0);
}

TEST_F(MemberDbTest, UpgradeRebuildsParticipantOnceAndKeepsTheOldTable) {
  writeOldFile(db_, true);
  ASSERT_EQ(openStore(), 0);
  EXPECT_EQ(db_utils::get_version(db_), 9);
  EXPECT_EQ(column("SELECT name FROM pragma_table_info('PARTICIPANT')"),
            (std::vector<std::string>{"user_id", "sort_order", "role", "conversation_id", "alias", "sec_uid", "deleted",
                                      "blocked", "leftBlockTime"}));
  // Of rows with the same key the first survives; block columns start at 0; deleted rows stay deleted.
  EXPECT_EQ(column("SELECT alias || ',' || blocked || ',' || leftBlockTime || ',' || deleted FROM PARTICIPANT "
                   "ORDER BY user_id"),
            (std::vector<std::string>{"a,0,0,0", "b,0,0,1"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM PARTICIPANT_old"), (std::vector<std::string>{"3"}));

  // Opening again changes nothing: the table already has its columns.
  helper_.reset();
  exec("INSERT INTO PARTICIPANT(user_id, conversation_id, blocked) VALUES (3, 'g', 1)");
  ASSERT_EQ(openStore(), 0);
  EXPECT_EQ(column("SELECT COUNT(*) FROM PARTICIPANT"), (std::vector<std::string>{"3"}));
}

TEST_F(MemberDbTest, FailedUpgradeStepLeavesFileAndVersionAsTheyWere) {
  struct Case {
    const char* name;
    bool withDeleted;
    const char* extra;  // what makes one step fail
  };
  const Case cases[] = {
      {"the rename fails on a leftover old table", true, "CREATE TABLE PARTICIPANT_old(x INTEGER)"},
      {"the copy fails on a table without the deleted column", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper_.reset();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    fs::remove(fs::path(dir_) / "conv");
    ASSERT_EQ(db_utils::open_db((fs::path(dir_) / "conv").string(), "k", &db_, true), 0);
    writeOldFile(db_, c.withDeleted);
    if (c.extra != nullptr) exec(c.extra);
    const auto before = column("SELECT name FROM pragma_table_info('PARTICIPANT')");

    EXPECT_EQ(openStore(), 0);
    // Not advanced: the next open runs the upgrade again.
    EXPECT_EQ(db_utils::get_version(db_), 5);
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('PARTICIPANT')"), before);
    EXPECT_EQ(column("SELECT COUNT(*) FROM PARTICIPANT"), (std::vector<std::string>{c.withDeleted ? "3" : "2"}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM sqlite_master WHERE name = 'PARTICIPANT_old'"),
              (std::vector<std::string>{c.extra != nullptr ? "1" : "0"}));
    // No transaction was left open on the connection.
    EXPECT_NE(sqlite3_get_autocommit(db_), 0);
  }
}

}  // namespace
}  // namespace wevra::test

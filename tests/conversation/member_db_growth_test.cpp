// The member tables beside many groups: one group's members and read positions are found through an
// index on the conversation, answer exactly as a file without that index does (order included), and files
// made before the index get it at their next open.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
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

constexpr int kGroups = 100;
constexpr int kMembersPerGroup = 100;
const char* const kTarget = "group-42";

Participant member(int64_t id, const std::string& alias = "") {
  Participant p;
  p.userId = id;
  p.sortOrder = id * 10;
  p.role = static_cast<int32_t>(id % 3);
  p.alias = alias;
  p.secUid = "sec-" + std::to_string(id);
  return p;
}

std::vector<im_proto::ParticipantReadIndex> readIndexes(int64_t from, int64_t to) {
  std::vector<im_proto::ParticipantReadIndex> out;
  for (int64_t user = from; user >= to; --user) {  // descending: READINDEX rows in another order than members
    im_proto::ParticipantReadIndex r;
    r.set_user_id(user);
    r.set_index(user * 1000);
    out.push_back(r);
  }
  return out;
}

std::string describe(const std::vector<Participant>& members) {
  std::string out;
  for (const auto& p : members) {
    out += std::to_string(p.userId.value()) + "/" + std::to_string(p.sortOrder.value()) + "/" + std::to_string(p.role) +
           "/" + p.alias + "/" + p.secUid + " ";
  }
  return out;
}

std::string describe(const std::vector<MemberReadIndex>& entries) {
  std::string out;
  for (const auto& r : entries) {
    out += std::to_string(r.userId) + "/" + std::to_string(r.readIndex) + "/" + std::to_string(r.minIndex) + "/" +
           r.secUid + " ";
  }
  return out;
}

int collectStatement(unsigned, void* context, void* p, void*) {
  static_cast<std::set<std::string>*>(context)->insert(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
  return 0;
}

class MemberDbGrowthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-membergrowth-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(db_utils::open_db((fs::path(dir_) / "large").string(), "k", &large_, true), 0);
    ASSERT_EQ(db_utils::open_db((fs::path(dir_) / "alone").string(), "k", &alone_, true), 0);
  }
  void TearDown() override {
    sqlite3_close_v2(large_);
    sqlite3_close_v2(alone_);
    fs::remove_all(dir_);
  }

  std::vector<std::string> column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    db_utils::execute_query(
        db, sql, [&](sqlite3_stmt* s) { out.push_back(db_utils::convert_string(sqlite3_column_text(s, 0))); });
    return out;
  }
  void exec(sqlite3* db, const std::string& sql) {
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(db, sql, err), 0) << err << " in " << sql;
  }

  // The target group's history, as the member service writes it: members saved in two pages, one saved
  // again (its row moves), one removed, read positions saved in another order and one updated.
  void writeTarget(GroupMemberDB& store) {
    std::vector<Participant> first, second;
    for (int64_t id = 1; id <= kMembersPerGroup; ++id) {
      (id <= 60 ? first : second).push_back(member(id, "m" + std::to_string(id)));
    }
    store.saveParitipant(kTarget, first);
    store.saveParticipantReadIndex(kTarget, readIndexes(80, 1), true);
    store.saveParitipant(kTarget, second);
    store.saveParitipant(kTarget, {member(7, "seven again")});
    store.deleteParticipants(kTarget, {13});
    store.saveReadIndexOrMinIndex(kTarget, 5, GroupMemberDB::ReadColumn::kMinIndex, 44);
  }
  void writeOtherGroup(GroupMemberDB& store, int group) {
    const std::string conv = "group-" + std::to_string(group) + "-other";
    std::vector<Participant> members;
    for (int64_t id = 1; id <= kMembersPerGroup; ++id) {
      members.push_back(member(id + group * 1000));
    }
    members.push_back(member(7));  // members the target shares with other groups
    members.push_back(member(50));
    store.saveParitipant(conv, members);
    store.saveParticipantReadIndex(conv, readIndexes(group * 1000 + 30, group * 1000 + 1), true);
    store.saveParticipantReadIndex(conv, readIndexes(50, 50), true);
  }

  // Plans of the statements that `read` prepares, as they run on `db`.
  std::vector<std::string> plansOf(sqlite3* db, const std::function<void()>& read) {
    std::set<std::string> statements;
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, collectStatement, &statements);
    read();
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    std::vector<std::string> plans;
    for (const auto& sql : statements) {
      std::string plan;
      db_utils::execute_query(db, "EXPLAIN QUERY PLAN " + sql, [&](sqlite3_stmt* s) {
        plan += db_utils::convert_string(sqlite3_column_text(s, 3)) + "; ";
      });
      plans.push_back(plan);
    }
    return plans;
  }

  std::string dir_;
  sqlite3* large_ = nullptr;
  sqlite3* alone_ = nullptr;
};

// One group among 100 (10,000 other member rows, members shared between groups): its members and read
// positions come out exactly as from a file holding that group alone without the index, and the reads
// search by conversation instead of scanning every member row.
TEST_F(MemberDbGrowthTest, OneGroupAmongAHundredAnswersAsAloneAndSearchesByConversation) {
  GroupMemberDB large(large_, nullptr);
  ASSERT_EQ(large.createTable(), 0);
  for (int group = 0; group < kGroups; ++group) {
    if (group == kGroups / 2) {
      writeTarget(large);
    } else {
      writeOtherGroup(large, group);
    }
  }
  GroupMemberDB alone(alone_, nullptr);
  ASSERT_EQ(alone.createTable(), 0);
  // The answer as it was before the index: the same statements over unindexed tables.
  exec(alone_, "DROP INDEX participant_conversation_index; DROP INDEX readindex_conversation_index");
  writeTarget(alone);

  const auto members = large.getParitipants(kTarget);
  EXPECT_EQ(members.size(), static_cast<size_t>(kMembersPerGroup - 1));
  EXPECT_EQ(describe(members), describe(alone.getParitipants(kTarget)));
  const auto readPositions = large.getConversationMemberReadIndex(kTarget);
  EXPECT_EQ(readPositions.size(), 79u);
  EXPECT_EQ(describe(readPositions), describe(alone.getConversationMemberReadIndex(kTarget)));
  EXPECT_EQ(large.getParticipantReadIndex(kTarget, 50), alone.getParticipantReadIndex(kTarget, 50));
  EXPECT_EQ(large.getParticipantMinIndex(kTarget, 5), 44);

  const auto plans = plansOf(large_, [&] {
    (void)large.getParitipants(kTarget);
    (void)large.getConversationMemberReadIndex(kTarget);
  });
  ASSERT_EQ(plans.size(), 2u);
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan);
    EXPECT_EQ(plan.find("SCAN"), std::string::npos);
    EXPECT_NE(plan.find("conversation_index"), std::string::npos);
  }
}

// Files made before the index get it at their next open: a current file without it, and a file whose
// member table is rebuilt by the upgrade (the old table keeps no index under the new one's name). Opening
// again changes nothing.
TEST_F(MemberDbGrowthTest, OldFilesGetTheIndexAtOpen) {
  ImBiz::ImOption record;
  record.set_userid("5005");
  struct Case {
    const char* name;
    const char* before;
  };
  const Case cases[] = {
      {"current tables without the index",
       "CREATE TABLE PARTICIPANT(user_id INTEGER, sort_order INTEGER, role INTEGER, conversation_id TEXT, alias TEXT, "
       "sec_uid TEXT, deleted INTEGER DEFAULT 0, blocked INTEGER DEFAULT 0, leftBlockTime BIGINT DEFAULT 0, "
       "PRIMARY KEY(user_id, conversation_id)); INSERT INTO PARTICIPANT(user_id, conversation_id) VALUES (1, 'g'); "
       "PRAGMA user_version = 9"},
      {"a member table rebuilt by the upgrade",
       "CREATE TABLE PARTICIPANT(user_id INTEGER, sort_order INTEGER, role INTEGER, conversation_id TEXT, alias TEXT, "
       "sec_uid TEXT, deleted INTEGER DEFAULT 0); INSERT INTO PARTICIPANT(user_id, conversation_id) VALUES (1, 'g'); "
       "PRAGMA user_version = 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* db = nullptr;
    const std::string file = (fs::path(dir_) / (std::string("old-") + std::to_string(&c - cases))).string();
    ASSERT_EQ(db_utils::open_db(file, "k", &db, true), 0);
    exec(db, c.before);
    auto ctx = std::make_shared<CoreCtx>(ImOption(record));
    for (int open = 0; open < 2; ++open) {
      ConvDbHelper helper(ctx.get());
      EXPECT_EQ(helper.init(db), 0);
      EXPECT_EQ(column(db,
                       "SELECT tbl_name || ':' || name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                       "'%conversation_index' ORDER BY name"),
                (std::vector<std::string>{"PARTICIPANT:participant_conversation_index",
                                          "READINDEX:readindex_conversation_index"}));
      EXPECT_EQ(column(db, "SELECT COUNT(*) FROM PARTICIPANT WHERE conversation_id = 'g'"),
                (std::vector<std::string>{"1"}));
      EXPECT_EQ(db_utils::get_version(db), 9);
    }
    auto store = ctx->getMemberManager()->memberStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->getParitipants("g").size(), 1u);
    ctx->release();
    sqlite3_close_v2(db);
  }
}

}  // namespace
}  // namespace wevra::test

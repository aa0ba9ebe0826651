// The conversation store: its schema on a new and on an old file, saving and mapping back, the
// conversation-name index staying in step with the core info, the stranger trim, and saves from
// several threads on the one shared connection.
#include "sdk/db/conv_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/db/db_hooks.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation.h"
#include "tests/db/store_fixture.h"

namespace wevra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Stands in for the group-member service: the two member tables and a record of the upgrade calls.
class FakeMemberTables : public IDbMemberTables {
 public:
  // Creates both tables on the connection the store passes in, which is why they turn up in the
  // store's own schema list. IF NOT EXISTS matters because a test runs init twice on one
  // connection.
  int initDB(sqlite3* db) override {
    std::string err;
    return db_utils::execute_sql(db,
                                 "CREATE TABLE IF NOT EXISTS PARTICIPANT(conversation_id TEXT, user_id INTEGER, "
                                 "deleted INTEGER DEFAULT 0, PRIMARY KEY(conversation_id, user_id));"
                                 "CREATE TABLE IF NOT EXISTS READINDEX(conversation_id TEXT PRIMARY KEY, idx BIGINT);",
                                 err);
  }
  // Records the version pair and reports success without touching a table, so a test can check
  // whether the store passed the upgrade on, and with which versions.
  bool upgradeDB(int oldVersion, int newVersion) override {
    upgrades.emplace_back(oldVersion, newVersion);
    return true;
  }
  void downgradeDB(int, int) override {}

  // The (old, new) pairs in call order; stays empty as long as no upgrade was passed on.
  std::vector<std::pair<int, int>> upgrades;
};

// Runs the real store without a context. The base class gets null, and the override of
// memberTables_ supplies the member tables that the test chose.
class TestConvDbHelper : public ConvDbHelper {
 public:
  explicit TestConvDbHelper(std::shared_ptr<IDbMemberTables> members)
      : ConvDbHelper(nullptr), members_(std::move(members)) {}

 protected:
  std::shared_ptr<IDbMemberTables> memberTables_() const override { return members_; }

 private:
  // Shared with the test, which keeps its own pointer to read the recorded upgrades after init.
  std::shared_ptr<IDbMemberTables> members_;
};

// Builds a group conversation: type 2 is what the contact search finds, while type 1 is left out
// there. The last-message time is set to the sort order as well, so a test that picks an order
// gets a matching time.
std::shared_ptr<Conversation> makeConv(const std::string& id, const std::string& name, int64_t sortOrder = 100) {
  auto c = std::make_shared<Conversation>();
  c->id = id;
  c->type = 2;
  c->coreInfo.name = name;
  c->sortOrder = sortOrder;
  c->lastMsgCreateTime = sortOrder;
  return c;
}

class ConvDbHelperTest : public test::StoreFixture {
 protected:
  // The base fixture is set up before open() is used, and the store is initialised before any test
  // body runs. A failing init ends the test here, so no body works on a store without tables.
  void SetUp() override {
    StoreFixture::SetUp();
    db_ = open();
    ASSERT_EQ(helper_.init(db_), 0);
  }

  // "id:highlight" of each hit, or only the ids.
  std::vector<std::string> searchIds(const std::string& keyword, bool withHighlight = true) {
    // Ids are collected in the order the search returned them, so a test using ElementsAre checks
    // the ranking as well as the hits.
    std::vector<std::string> ids;
    for (const auto& hit : hitsOf(helper_.searchConv(keyword))) {
      ids.push_back(withHighlight ? hit->conversationId + ":" + hit->highlight : hit->conversationId);
    }
    return ids;
  }

  // Has to stay declared above helper_: members are initialised in declaration order, and helper_
  // copies this pointer in its initialiser.
  std::shared_ptr<FakeMemberTables> members_ = std::make_shared<FakeMemberTables>();
  TestConvDbHelper helper_{members_};
  sqlite3* db_ = nullptr;
};

// Each entry is name, type and default, with "-" for no default; "deleted INTEGER 0" therefore
// stands for DEFAULT 0, and the last two columns default to -1. The 43 entries are in table order
// and are compared in that order, so a new column has to be added here at its place in the table.
const std::vector<std::string> kConvListColumns = {"conversation_id TEXT -",
                                                   "short_id BIGINT -",
                                                   "type INTEGER -",
                                                   "last_msg_index BIGINT -",
                                                   "updated_time INTEGER -",
                                                   "unread_count INTEGER -",
                                                   "read_index BIGINT -",
                                                   "inbox INTEGER -",
                                                   "min_index BIGINT -",
                                                   "drafted_time INTEGER -",
                                                   "draft_content TEXT -",
                                                   "ticket TEXT -",
                                                   "local_info TEXT -",
                                                   "is_member INTEGER -",
                                                   "has_more INTEGER -",
                                                   "member_count INTEGER -",
                                                   "status INTEGER -",
                                                   "participant TEXT -",
                                                   "first_page TEXT -",
                                                   "coreinfo TEXT -",
                                                   "setting_info TEXT -",
                                                   "deleted INTEGER 0",
                                                   "role INTEGER -",
                                                   "last_show_msg_uuid TEXT -",
                                                   "stranger INTEGER 0",
                                                   "sort_order INTEGER -",
                                                   "min_index_v2 BIGINT -",
                                                   "max_index_v2 BIGINT -",
                                                   "read_index_v2 BIGINT -",
                                                   "badge_count INTEGER -",
                                                   "read_badge_count INTEGER -",
                                                   "is_in_box INTEGER 0",
                                                   "stranger_version BIGINT 0",
                                                   "is_in_stranger_box INTEGER 0",
                                                   "delete_time INTEGER 0",
                                                   "last_msg_create_time INTEGER 0",
                                                   "other_pages TEXT -",
                                                   "last_msg_uuid TEXT -",
                                                   "ai_robots TEXT -",
                                                   "hint_msg_uuid TEXT -",
                                                   "is_folded INTEGER 0",
                                                   "max_index BIGINT -1",
                                                   "max_order BIGINT -1"};

TEST_F(ConvDbHelperTest, NewFileGetsTheWholeSchemaAtVersion9) {
  // The match is exact, so one extra or missing object fails it. The single full-text table
  // search_conv_index accounts for six of the tables, because FTS5 keeps its data in five
  // companion tables; the _content one means that the index holds its own copy of the text. The
  // three triggers belong to it too, and the PARTICIPANT and READINDEX tables come from the fake.
  EXPECT_THAT(
      schemaObjects(db_),
      ElementsAre("index conv_list_index", "index sql_create_conv_list_sort_order_index", "table CONV_COREINFO",
                  "table CONV_LIST", "table CONV_SETTING", "table MSG_CONTINUITY", "table PARTICIPANT",
                  "table READINDEX", "table search_conv_index", "table search_conv_index_config",
                  "table search_conv_index_content", "table search_conv_index_data", "table search_conv_index_docsize",
                  "table search_conv_index_idx", "trigger search_conv_index_ad", "trigger search_conv_index_ai",
                  "trigger search_conv_index_au"));
  EXPECT_THAT(tableInfo(db_, "CONV_LIST"), ElementsAreArray(kConvListColumns));
  EXPECT_THAT(
      tableInfo(db_, "CONV_COREINFO"),
      ElementsAre("conversation_id TEXT -", "info_version BIGINT -", "name TEXT -", "desc TEXT -", "icon TEXT -",
                  "notice TEXT -", "owner_id INTEGER -", "sec_owner TEXT -", "ext TEXT -", "deleted INTEGER -"));
  EXPECT_THAT(tableInfo(db_, "CONV_SETTING"),
              ElementsAre("conversation_id TEXT -", "info_versation BIGINT -", "stick_top INTEGER -", "mute INTEGER -",
                          "favor INTEGER -", "ext TEXT -", "deleted INTEGER -"));
  // The version is kept in SQLite's user_version, which is 0 in a fresh file, so init has to write
  // it even when there is nothing to upgrade.
  EXPECT_EQ(value(db_, "PRAGMA user_version"), "9");
  EXPECT_EQ(value(db_, "PRAGMA journal_mode"), "wal");
  // A new file is created at the current version directly; the member tables must not be told of
  // an upgrade that did not happen.
  EXPECT_TRUE(members_->upgrades.empty());

  // A second open of a current file changes nothing.
  TestConvDbHelper again(members_);
  // Runs init again on the same open connection, so creating the tables, indexes and triggers has
  // to tolerate that they already exist.
  EXPECT_EQ(again.init(db_), 0);
  EXPECT_THAT(tableInfo(db_, "CONV_LIST"), ElementsAreArray(kConvListColumns));
}

// Old files: a version-1 table gains every later column; a file whose earlier upgrade added some of them
// already (a step that is run again) finishes without failing on those.
TEST_F(ConvDbHelperTest, OldFilesGainTheMissingColumns) {
  // extraColumns is pasted into the CREATE TABLE text after the last fixed column, which is why a
  // non-empty value starts with a comma.
  struct Case {
    int version;
    std::string extraColumns;
  };
  // The table below has 37 columns. The version 1 file must gain six to reach 43. The version 5
  // file already has four of those six, so it gains just max_index and max_order. SQLite rejects
  // adding a column that exists, so the upgrade has to get past the four duplicates instead of
  // stopping at the first.
  const Case cases[] = {{1, ""}, {5, ", last_msg_uuid TEXT, ai_robots TEXT, hint_msg_uuid TEXT, is_folded INTEGER"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    sqlite3* db = open("old_" + std::to_string(c.version));
    // CONV_LIST is the one table the old file has; the core-info, setting and index tables are
    // left for init to create.
    exec(
        db,
        "CREATE TABLE CONV_LIST(conversation_id TEXT PRIMARY KEY, short_id BIGINT, type INTEGER, last_msg_index "
        "BIGINT, "
        "updated_time INTEGER, unread_count INTEGER, read_index BIGINT, inbox INTEGER, min_index BIGINT, drafted_time "
        "INTEGER, draft_content TEXT, ticket TEXT, local_info TEXT, is_member INTEGER, has_more INTEGER, member_count "
        "INTEGER, status INTEGER, participant TEXT, first_page TEXT, coreinfo TEXT, setting_info TEXT, deleted INTEGER "
        "DEFAULT 0, role INTEGER, last_show_msg_uuid TEXT, stranger INTEGER DEFAULT 0, sort_order INTEGER, "
        "min_index_v2 BIGINT, max_index_v2 BIGINT, read_index_v2 BIGINT, badge_count INTEGER, read_badge_count "
        "INTEGER, is_in_box INTEGER DEFAULT 0, stranger_version BIGINT DEFAULT 0, is_in_stranger_box INTEGER DEFAULT "
        "0, delete_time INTEGER DEFAULT 0, last_msg_create_time INTEGER DEFAULT 0, other_pages TEXT" +
            c.extraColumns + ")");
    // The row names three columns and leaves the rest NULL or at their defaults. deleted = 0 makes
    // it a live conversation, so it can be loaded after the upgrade.
    exec(db, "INSERT INTO CONV_LIST(conversation_id, sort_order, deleted) VALUES('old', 7, 0)");
    // Has to be set before init, which takes the old version from here; the recorded pair below
    // shows that it did.
    exec(db, "PRAGMA user_version = " + std::to_string(c.version));

    auto members = std::make_shared<FakeMemberTables>();
    TestConvDbHelper helper(members);
    EXPECT_EQ(helper.init(db), 0);
    EXPECT_EQ(tableInfo(db, "CONV_LIST").size(), kConvListColumns.size());
    EXPECT_THAT(tableInfo(db, "CONV_LIST"), ::testing::Contains("max_order BIGINT -1"));
    EXPECT_EQ(value(db, "PRAGMA user_version"), "9");
    // Exactly one call per file, going straight from the old version to 9, for example (1, 9), and
    // not one call for each step between.
    EXPECT_THAT(members->upgrades, ElementsAre(std::make_pair(c.version, 9)));
    auto old = helper.loadConversationWithConvId("old");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->sortOrder, 7);
    // A column added with a default gives that value to rows already stored, so the old row reads
    // -1 although nothing ever wrote its max_index.
    EXPECT_EQ(old->maxIndex, -1);
    // A save writes the core info and the settings too, so it succeeds only if init also created
    // the tables that the old file lacked.
    EXPECT_TRUE(helper.saveConversation(makeConv("new", "n")));
  }
}

TEST_F(ConvDbHelperTest, SavedConversationLoadsBackWithEveryStoredField) {
  // The quote and the Chinese characters in the name, like the quotes in the ticket and in the ext
  // value below, show that text reaches the database as a value and comes back unchanged.
  auto c = makeConv("0:1:2:3", "O'Brien's group 测试");
  c->shortId = 123456789012345;
  c->inboxType = 0;
  c->participantCount = 3;
  c->unreadCount = 4;
  c->isParticipant = true;
  c->ticket = "t'icket";
  c->lastMsgIndex = 99;
  c->lastMsgUuid = "uuid-1";
  c->hintMsgUuid = "uuid-2";
  c->coreInfo.ext = {{"k", "v'"}};
  c->coreInfo.owner = 42;
  c->settingInfo.stickOnTop = 1;
  // Deliberately at odds with isFolded = true below. The flag loads back as true, so it is stored
  // on its own and not worked out from this ext entry when loading.
  c->settingInfo.ext = {{"a:s_is_folded", "0"}};
  c->localInfo = {{"b", "2"}, {"a", "中"}};
  c->userInfo.userId = 42;
  c->isFolded = true;
  c->isInStrangerBox = true;
  c->strangerVersion = 17;
  c->setBadgeCount(5);
  c->setMaxIndex(1000);
  c->setMaxOrder(2000);
  ASSERT_TRUE(helper_.saveConversation(c));
  // The same conversation is saved a second time on purpose: the second save has to replace the
  // rows. Inserting again would show up as a count of 2 in the checks at the end.
  ASSERT_TRUE(helper_.saveConversation(c));

  std::map<std::string, std::shared_ptr<Conversation>> all;
  helper_.loadConversation(all);
  ASSERT_EQ(all.size(), 1u);
  const Conversation& back = *all.begin()->second;
  EXPECT_EQ(back.id, c->id);
  EXPECT_EQ(back.shortId, c->shortId);
  EXPECT_EQ(back.type, 2);
  EXPECT_EQ(back.inboxType, 0);
  EXPECT_EQ(back.participantCount, 3);
  EXPECT_EQ(back.unreadCount, 4);
  EXPECT_TRUE(back.isParticipant);
  EXPECT_EQ(back.ticket, "t'icket");
  EXPECT_EQ(back.lastMsgIndex, 99);
  EXPECT_EQ(back.lastMsgUuid, "uuid-1");
  EXPECT_EQ(back.hintMsgUuid, "uuid-2");
  EXPECT_EQ(back.coreInfo.name, "O'Brien's group 测试");
  EXPECT_EQ(back.coreInfo.ext, c->coreInfo.ext);
  EXPECT_EQ(back.coreInfo.owner, 42);
  EXPECT_EQ(back.settingInfo.stickOnTop, 1);
  EXPECT_EQ(back.localInfo, c->localInfo);
  EXPECT_EQ(back.userInfo.userId, 42);
  EXPECT_TRUE(back.isFolded);
  EXPECT_TRUE(back.isInStrangerBox);
  EXPECT_EQ(back.strangerVersion, 17);
  EXPECT_EQ(back.badgeCount, 5);
  EXPECT_EQ(back.maxIndex, 1000);
  EXPECT_EQ(back.maxOrder, 2000);

  // One row per table, the stored JSON forms, the constant columns, and one name-index entry.
  for (const char* table : {"CONV_LIST", "CONV_COREINFO", "CONV_SETTING", "search_conv_index"}) {
    EXPECT_EQ(value(db_, std::string("SELECT COUNT(*) FROM ") + table), "1") << table;
  }
  EXPECT_EQ(value(db_, "SELECT name FROM CONV_COREINFO"), "O'Brien's group 测试");
  // The stored JSON has its keys sorted, although b was given first, and keeps Chinese characters
  // as plain UTF-8 instead of escapes.
  EXPECT_EQ(value(db_, "SELECT local_info FROM CONV_LIST"), R"({"a":"中","b":"2"})");
  EXPECT_EQ(value(db_, "SELECT ext FROM CONV_COREINFO"), R"({"k":"v'"})");
  // Nine columns are joined into one string, so nine zeros mean that each holds 0. In SQL, joining
  // with NULL gives NULL, so one column left unset would spoil the whole result.
  EXPECT_EQ(value(db_,
                  "SELECT draft_content || last_show_msg_uuid || updated_time || has_more || status || role || "
                  "max_index_v2 || is_in_box || delete_time FROM CONV_LIST"),
            "000000000");
}

// A save is one unit: when its last statement fails, the earlier ones are rolled back and the caller hears
// of it.
TEST_F(ConvDbHelperTest, FailedSaveLeavesNoPartRowsBehind) {
  // Committed before the failure; the last check of the test counts it, to show that the rollback
  // undoes the failed save and leaves earlier ones alone.
  ASSERT_TRUE(helper_.saveConversation(makeConv("before", "n")));
  // With the table gone, the write of the settings fails after the list and core-info rows were
  // written, which leaves something to roll back.
  exec(db_, "DROP TABLE CONV_SETTING");
  EXPECT_FALSE(helper_.saveConversation(makeConv("c", "name")));
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM CONV_LIST WHERE conversation_id = 'c'"), "0");
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM CONV_COREINFO WHERE conversation_id = 'c'"), "0");
  // The index entry made for the failed save has to vanish with the rows. The earlier conversation
  // is called "n", so it cannot match this keyword.
  EXPECT_THAT(searchIds("name"), ::testing::IsEmpty());
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM CONV_LIST"), "1");
}

TEST_F(ConvDbHelperTest, RowsWithBrokenColumnsMapToDefaults) {
  ASSERT_TRUE(helper_.saveConversation(makeConv("c", "n")));
  // Each column is broken in its own way: text that is not JSON, an array cut short, a number
  // where local_info needs a string, a NULL, and negative numbers. The row still has to load, with
  // each bad value replaced by itself.
  exec(db_,
       "UPDATE CONV_LIST SET participant = '', coreinfo = 'not json', ai_robots = '[', local_info = '{\"a\":1}', "
       "max_index = -5, max_order = NULL, badge_count = -3");
  auto back = helper_.loadConversationWithConvId("c");
  ASSERT_NE(back, nullptr);
  // CONV_COREINFO still holds the name "n", yet the loaded name is empty: loading a conversation
  // takes the core info from the JSON in CONV_LIST, not from that table.
  EXPECT_EQ(back->coreInfo.name, "");
  EXPECT_TRUE(back->bots.empty());
  EXPECT_TRUE(back->localInfo.empty());
  // The fallbacks differ: a max_index below -1 is raised to -1, a NULL max_order reads as 0, and a
  // negative badge count becomes 0.
  EXPECT_EQ(back->maxIndex, -1);
  EXPECT_EQ(back->maxOrder, 0);
  EXPECT_EQ(back->badgeCount, 0);
}

// The name index mirrors the core-info rows: a rename leaves only the new name findable, a delete none.
TEST_F(ConvDbHelperTest, NameIndexFollowsRenamesAndDeletes) {
  auto c = makeConv("c1", "alpha team");
  ASSERT_TRUE(helper_.saveConversation(c));
  // The highlight is the matched word, not the whole name "alpha team".
  EXPECT_THAT(searchIds("alpha"), ElementsAre("c1:alpha"));
  c->coreInfo.name = "beta team";
  ASSERT_TRUE(helper_.saveConversation(c));
  EXPECT_THAT(searchIds("alpha"), ::testing::IsEmpty());
  EXPECT_THAT(searchIds("beta"), ElementsAre("c1:beta"));
  // The count proves that the rename replaced the index entry; a leftover row for the old name
  // would make it 2.
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_conv_index"), "1");

  // This delete hides the conversation and keeps its data: it can no longer be searched or loaded,
  // but its core info can still be read, and a later save brings it back. realDeleteConversation
  // below is the one that also takes the row out of the index.
  helper_.deleteConversation("c1");
  EXPECT_THAT(searchIds("beta"), ::testing::IsEmpty());
  EXPECT_EQ(helper_.getCoreInfo("c1").empty(), false);
  EXPECT_EQ(helper_.loadConversationWithConvId("c1"), nullptr);
  ASSERT_TRUE(helper_.saveConversation(c));  // saving makes it live again
  EXPECT_THAT(searchIds("beta"), ElementsAre("c1:beta"));

  helper_.realDeleteConversation("c1");
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_conv_index"), "0");
}

TEST_F(ConvDbHelperTest, SearchByNameTakesCjkLatinAndHostileKeywordsAsPlainText) {
  ASSERT_TRUE(helper_.saveConversation(makeConv("cjk", "产品设计讨论组")));
  ASSERT_TRUE(helper_.saveConversation(makeConv("latin", "Weekend Hiking")));
  ASSERT_TRUE(helper_.saveConversation(makeConv("odd", "say \"hi\" OR NEAR col:x it's *")));
  struct Case {
    std::string keyword;
    std::vector<std::string> hits;
  };
  // The name has no spaces, and the keyword is its third and fourth characters, so the index has
  // to match inside an unbroken run of Chinese text.
  EXPECT_THAT(searchIds("设计"), ElementsAre("cjk:设计"));
  // Matching ignores case, while the highlight keeps the spelling of the stored name.
  EXPECT_THAT(searchIds("hiking"), ElementsAre("latin:Hiking"));
  // Query syntax and quotes in a keyword are text to find: the conversation holding it, or nothing.
  const Case cases[] = {
      {"it's", {"odd"}},
      {"\"", {}},
      {"*", {}},
      {"NEAR", {"odd"}},
      {"OR", {"odd"}},
      {"col:x", {"odd"}},
      {"') OR 1=1 --", {}},
      {"hiking OR 设计", {}},
  };
  // If OR worked as an operator, the last keyword would hit both "cjk" and "latin"; as plain text
  // it is in neither name. A keyword of bare punctuation, such as * or a lone quote, finds nothing
  // even though the "odd" name contains it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_THAT(searchIds(c.keyword, false), ElementsAreArray(c.hits));
  }
}

TEST_F(ConvDbHelperTest, SearchByContactFindsGroupsOnceByMember) {
  ASSERT_TRUE(helper_.saveConversation(makeConv("g1", "group")));
  auto single = makeConv("p1", "pair");
  // Type 1 marks this as a non-group. It shares member 11 with g1 below, so it would appear among
  // the hits if the search did not filter by type.
  single->type = 1;
  ASSERT_TRUE(helper_.saveConversation(single));
  exec(db_, "INSERT INTO PARTICIPANT(conversation_id, user_id) VALUES('g1', 11), ('g1', 22), ('p1', 11)");
  auto hitFor = [](const std::string& uid) {
    auto meta = std::make_shared<SearchContactMeta>();
    meta->contact = std::make_shared<Contact>();
    meta->contact->uid = uid;
    return meta;
  };
  auto a = hitFor("11");
  auto b = hitFor("22");
  // As a piece of SQL this would match every member row. Compared as one value it equals no user
  // id, so it adds no hit.
  auto hostile = hitFor("11') OR ('1'='1");
  auto hits = hitsOf(helper_.searchConvByContact({a, b, hostile}));
  // One hit per matching contact and group: g1 comes back twice, once for 11 and once for 22. Each
  // hit carries the very contact object that was passed in, since the comparison below is by
  // pointer.
  ASSERT_EQ(hits.size(), 2u);
  std::vector<std::shared_ptr<SearchContactMeta>> contacts;
  for (const auto& h : hits) {
    EXPECT_EQ(h->conversationId, "g1");
    EXPECT_TRUE(h->byContactSearch);
    contacts.push_back(h->contact);
  }
  EXPECT_THAT(contacts, UnorderedElementsAre(a, b));
  EXPECT_TRUE(hitsOf(helper_.searchConvByContact({hitFor("")})).empty());
}

TEST_F(ConvDbHelperTest, TrimKeepsTheNewestStrangerConversations) {
  for (int i = 1; i <= 203; ++i) {
    auto c = makeConv("s" + std::to_string(i), "s");
    c->isInStrangerBox = true;
    // Versions run from 10 to 2030 while the sort order is the same for all, so the version alone
    // decides which conversations count as newest.
    c->strangerVersion = i * 10;
    ASSERT_TRUE(helper_.saveConversation(c));
  }
  std::vector<std::string> trimmed{"earlier"};
  // Of 203 conversations 200 are kept, so s1 to s3 with versions 10, 20 and 30 go. The result 40
  // is the lowest version still stored, that of s4. Removed ids are appended, oldest first, behind
  // what the caller's list already held.
  EXPECT_EQ(helper_.trimStrangerConversations(trimmed), 40);
  EXPECT_THAT(trimmed, ElementsAre("earlier", "s1", "s2", "s3"));
  EXPECT_EQ(helper_.getAllConvIds().size(), 200u);
  trimmed.clear();
  // With exactly 200 left there is nothing to trim; -1 says so and the list is not touched.
  EXPECT_EQ(helper_.trimStrangerConversations(trimmed), -1);
  EXPECT_TRUE(trimmed.empty());
}

TEST_F(ConvDbHelperTest, ListLoadsSelectTheirBoxes) {
  auto fold = makeConv("fold", "f", 50);
  fold->isFolded = true;
  auto zero = makeConv("zero", "z", 0);
  zero->unreadCount = 2;
  ASSERT_TRUE(helper_.saveConversation(makeConv("a", "a", 30)));
  ASSERT_TRUE(helper_.saveConversation(makeConv("b", "b", 20)));
  ASSERT_TRUE(helper_.saveConversation(fold));
  ASSERT_TRUE(helper_.saveConversation(zero));

  // Starts with an entry so that both outcomes show: a sort order of 0 leaves the list as it was,
  // while a real load replaces it.
  std::vector<std::shared_ptr<Conversation>> page{fold};
  helper_.loadMoreConversationsWithSortOrder(0, 10, page);
  EXPECT_EQ(page.size(), 1u);  // untouched
  helper_.loadMoreConversationsWithSortOrder(100, 10, page);
  std::vector<std::string> ids;
  for (const auto& c : page) ids.push_back(c->id);
  // Newest first below 100. "fold" is left out for being folded and "zero" for its sort order of
  // 0, although the limit of 10 had room for both.
  EXPECT_THAT(ids, ElementsAre("a", "b"));
  // Both ends of the range are included: 20 to 20 still finds "b".
  EXPECT_EQ(helper_.loadConvsWithSortOrderRange(20, 20).size(), 1u);
  EXPECT_TRUE(helper_.loadConvsWithSortOrderRange(5, 6).empty());
  // Unlike the paged load, this one includes folded conversations; a sort order of 0 is still left
  // out.
  EXPECT_THAT(helper_.loadAllConvIdOrderBySortOrder(), ElementsAre("fold", "a", "b"));
  std::vector<std::shared_ptr<Conversation>> unread;
  helper_.loadConvListWithUnreadCount(unread);
  ASSERT_EQ(unread.size(), 1u);
  // Unread conversations are found even with a sort order of 0, which keeps them out of the lists
  // above.
  EXPECT_EQ(unread[0]->id, "zero");
  EXPECT_EQ(helper_.getCountOfAllConvs(), 4);

  helper_.updateMinIndex("a", 77);
  EXPECT_EQ(helper_.getLocalMinIndex("a"), 77);
  // An unknown conversation gives -1, whereas an unknown continuity interval below gives {0, 0}.
  EXPECT_EQ(helper_.getLocalMinIndex("missing"), -1);
  // No conversation has this id, so an interval can be stored without one; the quote in it has to
  // survive both the write and the read.
  helper_.updateMsgContinuity("a'", {5, 9});
  EXPECT_EQ(helper_.getMsgContinuityInterval("a'"), (Interval{5, 9}));
  EXPECT_EQ(helper_.getMsgContinuityInterval("none"), (Interval{0, 0}));
  helper_.updateLocalExt("a", {{"b", "1"}, {"a", "2"}});
  EXPECT_EQ(value(db_, "SELECT local_info FROM CONV_LIST WHERE conversation_id = 'a'"), R"({"a":"2","b":"1"})");
  // The empty and the unknown id are skipped without spoiling the rest of the batch.
  EXPECT_THAT(helper_.batchGetCoreInfo({"a", "", "missing"}), ::testing::SizeIs(1));
}

// Several threads save at once on the one connection (the store's own saves and a member-store style
// writer); every save lands, and no transaction swallows another's statements.
TEST_F(ConvDbHelperTest, ConcurrentSavesLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. It is the first
    // half of each id, so no two threads ever write the same conversation.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!helper_.saveConversation(makeConv(id, "name " + id))) {
          ++failures;
        }
        // A write outside the save, which can fall while another thread's save is open. A SQLite
        // transaction belongs to the connection, not the thread, so without locking this statement
        // could join that transaction and be rolled back with it.
        helper_.updateMsgContinuity(id, {1, 2});
      }
    });
  }
  // Everything is joined before the counts are read; 6 threads with 40 saves each must leave 240
  // rows in the list, the name index and the continuity table.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(helper_.getCountOfAllConvs(), kThreads * kPerThread);
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_conv_index"), std::to_string(kThreads * kPerThread));
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM MSG_CONTINUITY"), std::to_string(kThreads * kPerThread));
}

}  // namespace
}  // namespace wevra

// The contact store on its own: schema, saves and reads, the full-text index kept in step with the rows,
// and the contact search with its highlights and times.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/contact/contact_dao.h"
#include "sdk/contact/contact_db.h"
#include "sdk/contact/contact_fts.h"
#include "sdk/contact/contact_utils.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/db/db_utils.h"
#include "tests/ffi/store_key.h"
#include "tests/support/event_inbox.h"

namespace wevra::test {
namespace {

// Builds a record in memory only; nothing is stored until saveContacts gets it. The default
// followStatus 2 is the value the friend list returns, so tests pass 1 for a contact that list
// must leave out.
std::shared_ptr<Contact> contact(const std::string& uid, const std::string& nickname, int32_t followStatus = 2,
                                 const std::string& remark = "", const std::string& customID = "") {
  auto c = std::make_shared<Contact>();
  c->uid = uid;
  c->nickname = nickname;
  c->followStatus = followStatus;
  c->remarkName = remark;
  c->customID = customID;
  return c;
}

// Gives each test its own temporary directory and a fresh database for user "42". The DAO and the
// search object work on the raw handle taken from db_, so a test that replaces db_ has to build
// them anew.
class ContactStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-contact-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and dir_ may be set
    // only after it has succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = std::make_unique<ContactDB>(nullptr);
    ASSERT_TRUE(db_->init(dir_, "42"));
    dao_ = std::make_unique<ContactDAO>(nullptr, db_->getDB());
    fts_ = std::make_unique<ContactFTS>(nullptr, db_->getDB());
  }
  void TearDown() override {
    // Reverse order of SetUp: the users of the handle go first, then the database, then its files.
    // Resetting a pointer that a test has already emptied does nothing.
    fts_.reset();
    dao_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Returns the first column of each row as text, in result order, so numbers compare as strings
  // such as "77". With no rows, the .at(0) used by callers throws, which gtest reports as a
  // failure.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    db_utils::execute_query(db_->getDB(), sql, [&](sqlite3_stmt* s) {
      out.push_back(db_utils::convert_string(sqlite3_column_text(s, 0)));
    });
    return out;
  }
  // Searches with limit 1 and still expects every matching contact, because the limit does not cut
  // the hits. Sorting frees the comparisons from the order in which the search returns them.
  std::vector<std::string> uidsFound(const std::string& key) {
    std::vector<std::string> uids;
    for (const auto& hit : fts_->searchContacts(key, 1)) uids.push_back(hit->contact->uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  }

  std::string dir_;
  std::unique_ptr<ContactDB> db_;
  std::unique_ptr<ContactDAO> dao_;
  std::unique_ptr<ContactFTS> fts_;
};

TEST_F(ContactStoreTest, SchemaHasTheThreeTablesTriggersAndWal) {
  // AND binds tighter than OR here. The NOT LIKE on CONTACT_FTS_% hides the tables that the
  // full-text index creates for itself, but it hides the three triggers too, and the last OR
  // brings those back. CONTACT_FTS itself stays, since the pattern needs at least one more
  // character.
  EXPECT_EQ(column("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                   "'CONTACT_FTS_%' OR name LIKE 'CONTACT_FTS_a%' ORDER BY type, name"),
            (std::vector<std::string>{"table CONTACT", "table CONTACT_FTS", "table CONTACT_TIMESTAMP",
                                      "trigger CONTACT_FTS_ad", "trigger CONTACT_FTS_ai", "trigger CONTACT_FTS_au"}));
  // The rows come in column order, so the checks below pin positions as well as names and types: a
  // column added ahead of index 8 would shift the later ones and fail here.
  const auto columns = column("SELECT name || ' ' || type FROM pragma_table_info('CONTACT')");
  ASSERT_EQ(columns.size(), 31u);
  EXPECT_EQ(columns[0], "uid TEXT");
  EXPECT_EQ(columns[8], "latestChatTimestamp LONG");
  EXPECT_EQ(columns[24], "imageSendExempt BOOLEAN");
  EXPECT_EQ(columns[30], "avatar_thumb TEXT");
  EXPECT_EQ(column("PRAGMA journal_mode").at(0), "wal");
  // Opening again keeps tables and rows.
  ASSERT_TRUE(dao_->saveContacts({contact("1", "alice")}));
  fts_.reset();
  dao_.reset();
  // The assignment destroys the old ContactDB before init runs on the new one, so the file is
  // really opened a second time. fts_ stays empty for the rest of this test.
  db_ = std::make_unique<ContactDB>(nullptr);
  ASSERT_TRUE(db_->init(dir_, "42"));
  dao_ = std::make_unique<ContactDAO>(nullptr, db_->getDB());
  EXPECT_EQ(dao_->getAll().size(), 1u);
}

TEST_F(ContactStoreTest, FileIsKeyedWithTheUserIdHashAndRefusesAnotherKey) {
  ASSERT_TRUE(dao_->saveContacts({contact("1", "a")}));
  // The fixture's own objects are released first, so the row below is read through a separate
  // connection opened with the key.
  db_.reset();
  dao_.reset();
  fts_.reset();
  const std::string path = (std::filesystem::path(dir_) / "42" / "nolva_im_contact_db").string();
  sqlite3* keyed = nullptr;
  ASSERT_EQ(db_utils::open_db(path, sha256Hex("42"), &keyed, false), 0);
  std::vector<std::string> count;
  EXPECT_EQ(db_utils::execute_query(
                keyed, "SELECT COUNT(*) FROM CONTACT",
                [&](sqlite3_stmt* s) { count.push_back(db_utils::convert_string(sqlite3_column_text(s, 0))); }),
            0);
  EXPECT_EQ(count, std::vector<std::string>{"1"});
  sqlite3_close(keyed);
  sqlite3* wrong = nullptr;
  // A wrong key has to fail in open_db itself, not only at the first query.
  EXPECT_NE(db_utils::open_db(path, "not-the-key", &wrong, false), 0);
  // sqlite3_close accepts a null pointer, so this holds whether or not the failed open left a
  // handle behind.
  sqlite3_close(wrong);
  // A user id that could leave the local path never opens a file.
  ContactDB escaping(nullptr);
  EXPECT_FALSE(escaping.init(dir_, "../x"));
}

TEST_F(ContactStoreTest, SaveFillsCustomIdAndReadsEveryFieldBack) {
  // The single quotes in the name, the remark and the avatar data would break any statement that
  // pasted values into its SQL text. customID is left empty so that the save has to fill it from
  // shortID.
  auto c = contact("7", "it's me", 2, "o'remark");
  c->shortID = "123";
  c->latestChatTimestamp = 5'000'000'000'123;  // beyond 32 bits
  // This is 2 to the power of 32, which would read back as 0 if it were cut to 32 bits.
  c->lastUpdateTimestamp = 4'294'967'296;
  c->imageSendExempt = true;
  c->im_role_ids = {1, 2};
  c->avatar_small = {"u'ri", {"https://a/1", "https://a/'2"}};
  c->originalCustomID = "orig";
  // An empty list is refused with false, while a list holding only a record without uid succeeds
  // and stores nothing.
  EXPECT_FALSE(dao_->saveContacts({}));
  EXPECT_TRUE(dao_->saveContacts({contact("", "nobody")}));
  EXPECT_TRUE(dao_->getAll().empty());
  // A record without uid is passed over and does not stop the rest of the batch.
  ASSERT_TRUE(dao_->saveContacts({c, contact("", "skipped")}));
  EXPECT_EQ(c->customID, "123");  // the caller's record changed too
  auto back = dao_->getContact("7");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nickname, "it's me");
  EXPECT_EQ(back->remarkName, "o'remark");
  EXPECT_EQ(back->customID, "123");
  EXPECT_EQ(back->latestChatTimestamp, 5'000'000'000'123);
  EXPECT_EQ(back->lastUpdateTimestamp, 4'294'967'296);
  EXPECT_TRUE(back->imageSendExempt);
  EXPECT_EQ(back->im_role_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(back->avatar_small.uri, "u'ri");
  EXPECT_EQ(back->avatar_small.url_list, (std::vector<std::string>{"https://a/1", "https://a/'2"}));
  EXPECT_EQ(back->originalCustomID, "orig");
  // An avatar that was not set is stored as a JSON object with empty parts, not as NULL or empty
  // text.
  EXPECT_EQ(column("SELECT avatar_thumb FROM CONTACT").at(0), R"({"uri":"","url_list":[]})");
  EXPECT_EQ(column("SELECT im_role_ids FROM CONTACT").at(0), "[1,2]");
  // An unknown uid gives a null pointer, not an empty record.
  EXPECT_EQ(dao_->getContact("8"), nullptr);
  // A uid full of SQL is only a value.
  EXPECT_EQ(dao_->getContact("7' OR '1'='1"), nullptr);
}

TEST_F(ContactStoreTest, JsonColumnsThatDoNotParseCostOnlyTheirField) {
  ASSERT_TRUE(dao_->saveContacts({contact("1", "a")}));
  std::string err;
  // Both values are valid JSON of the wrong shape: a string among the numbers, and an array where
  // an object is expected. One bad element empties the whole role list, so the leading 1 is not
  // kept. Plain SQL is used to put such values into the row.
  ASSERT_EQ(db_utils::execute_sql(db_->getDB(), "UPDATE CONTACT SET im_role_ids='[1,\"x\"]', avatar_small='[1]'", err),
            0);
  auto back = dao_->getContact("1");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->im_role_ids.empty());
  EXPECT_TRUE(back->avatar_small.uri.empty());
  EXPECT_EQ(back->nickname, "a");
}

TEST_F(ContactStoreTest, FriendsComeInTextOrderOfUidUpToTheLimit) {
  ASSERT_TRUE(dao_->saveContacts({contact("9", "n9"), contact("10", "n10"), contact("11", "n11", 1)}));
  auto uids = [](const std::vector<std::shared_ptr<Contact>>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c->uid);
    return out;
  };
  // uid is a TEXT column, so "10" sorts before "9". Contact 11 is missing because its followStatus
  // is 1. A limit of -1 means no limit, 0 gives nothing, and 1 keeps the first after sorting.
  EXPECT_EQ(uids(dao_->getFriendsWithLimits(-1)), (std::vector<std::string>{"10", "9"}));
  EXPECT_EQ(uids(dao_->getFriendsWithLimits(1)), (std::vector<std::string>{"10"}));
  EXPECT_TRUE(dao_->getFriendsWithLimits(0).empty());
}

TEST_F(ContactStoreTest, IndexFollowsUpdatesReplacesAndDeletes) {
  ASSERT_TRUE(dao_->saveContacts({contact("1", "old name"), contact("2", "other")}));
  // The time is kept in CONTACT_TIMESTAMP, apart from the contact row, which is why 77 is still
  // there after the replace and the delete below.
  fts_->updateTimestamp("1", 77);
  EXPECT_EQ(uidsFound("old"), (std::vector<std::string>{"1"}));

  // The old name must leave the index together with the old row. SQLite fires delete triggers for
  // rows removed by REPLACE only when recursive_triggers is on, so a save built on REPLACE depends
  // on that setting.
  ASSERT_TRUE(dao_->saveContacts({contact("1", "fresh name")}));  // replaces the row
  EXPECT_TRUE(uidsFound("old").empty());
  EXPECT_EQ(uidsFound("fresh"), (std::vector<std::string>{"1"}));

  dao_->updateRemark("1", "buddy");
  EXPECT_EQ(uidsFound("buddy"), (std::vector<std::string>{"1"}));
  // Changing the follow status must leave the remark set just before it untouched.
  dao_->updateFollowStatus("1", 1);
  EXPECT_EQ(dao_->getContact("1")->followStatus, 1);
  EXPECT_EQ(dao_->getContact("1")->remarkName, "buddy");

  EXPECT_TRUE(dao_->deleteContact("1"));
  // Deleting an unknown uid also returns true, so the result does not tell whether a row was
  // removed.
  EXPECT_TRUE(dao_->deleteContact("never-stored"));
  EXPECT_TRUE(uidsFound("fresh").empty());
  EXPECT_TRUE(uidsFound("buddy").empty());
  EXPECT_EQ(column("SELECT timestamp FROM CONTACT_TIMESTAMP WHERE uid='1'"), (std::vector<std::string>{"77"}));
  // One index entry per row, whatever happened before.
  EXPECT_EQ(column("SELECT count(*) FROM CONTACT_FTS WHERE CONTACT_FTS MATCH 'other'").at(0), "1");
  EXPECT_EQ(column("SELECT count(*) FROM CONTACT").at(0), "1");
}

TEST_F(ContactStoreTest, SearchHighlightsTheFirstMatchOfEachNameAndCarriesTheChatTime) {
  ASSERT_TRUE(dao_->saveContacts(
      {contact("1", "red fox red", 2, "", "fox99"), contact("2", "blue", 2, "red"), contact("3", "红色 狐狸", 2)}));
  // An empty key or a limit of 0 gives no hits, although any limit above 0 used here returns the
  // full set.
  EXPECT_TRUE(fts_->searchContacts("", 10).empty());
  EXPECT_TRUE(fts_->searchContacts("red", 0).empty());

  auto hits = fts_->searchContacts("red", 1);  // the limit does not cut the hits
  ASSERT_EQ(hits.size(), 2u);
  // The order of the hits is not assumed, so each is recognised by uid; with two hits, the else
  // branch is contact 2, found through its remark alone.
  for (const auto& hit : hits) {
    if (hit->contact->uid == "1") {
      // "red fox red" matches twice, but only the first marked part is returned. A name without a
      // match gives an empty highlight, and a contact without a stored time gives 0.
      EXPECT_EQ(hit->nickNameHighlight, "red");
      EXPECT_EQ(hit->remarkNameHighlight, "");
      EXPECT_EQ(hit->latestChatTime, 0);
    } else {
      EXPECT_EQ(hit->nickNameHighlight, "");
      EXPECT_EQ(hit->customIdHighlight, "");
      EXPECT_EQ(hit->remarkNameHighlight, "red");
    }
  }
  fts_->updateTimestamp("2", 1'700'000'000'000);
  // A time for an empty uid must not spill over to others: contact 1 still reads 0 in the loop
  // below.
  fts_->updateTimestamp("", 5);
  for (const auto& hit : fts_->searchContacts("red", 5)) {
    EXPECT_EQ(hit->latestChatTime, hit->contact->uid == "2" ? 1'700'000'000'000 : 0);
  }
  // One character out of the word 狐狸 is enough to find the contact, and only that character is
  // highlighted.
  auto cjk = fts_->searchContacts("狐", 5);
  ASSERT_EQ(cjk.size(), 1u);
  EXPECT_EQ(cjk[0]->nickNameHighlight, "狐");
  auto custom = fts_->searchContacts("fox99", 5);
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]->customIdHighlight, "fox99");

  // A timestamp written before its contact exists is used once the contact is saved.
  fts_->updateTimestamp("4", 9);
  ASSERT_TRUE(dao_->saveContacts({contact("4", "late")}));
  auto late = fts_->searchContacts("late", 5);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]->latestChatTime, 9);
}

// Keys that would be operators, filters or quotes in a raw full-text query are searched as plain text.
TEST_F(ContactStoreTest, HostileKeysAreSearchedAsPlainText) {
  ASSERT_TRUE(dao_->saveContacts(
      {contact("1", "rock OR roll"), contact("2", "say \"hi\" near(x)"), contact("3", "o'neil col:umn")}));
  struct Case {
    std::string key;
    std::vector<std::string> uids;
  };
  // Punctuation alone finds nothing, and case does not matter: "NEAR(" finds "near(x)". As an
  // operator, "rock OR nothing" would find contact 1; as plain words each one must occur, and
  // "nothing" does not. "OR" alone finds contact 1 because the word stands in its name.
  const std::vector<Case> cases = {
      {"'", {}},       {"\"", {}},        {"*", {}},         {"OR", {"1"}},           {"NEAR(", {"2"}},
      {"col:", {"3"}}, {"o'neil", {"3"}}, {"\"hi\"", {"2"}}, {"rock OR nothing", {}}, {"roll*", {"1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uidsFound(c.key), c.uids) << "key " << c.key;
  }
}

// The tags of the "sql_execution_error" reports that reach the host.
struct ErrorReports {
  static ErrorReports& get() {
    static ErrorReports reports;
    return reports;
  }
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = test::takeNotify(size, data, notify);
    // Other notifications also come through this callback; only report events with the matching
    // event name go on.
    if (!parsed || notify.eventdata().type() != ImBiz::onReportEvent) {
      return;
    }
    const auto& event = notify.eventdata().resp().onreportevent();
    if (event.eventname() != "sql_execution_error") {
      return;
    }
    ErrorReports& self = get();
    std::lock_guard lock(self.mu);
    self.tags.push_back(nlohmann::json::parse(event.params()).value("tag", ""));
    self.cv.notify_all();
  }
  // The predicate is checked before waiting, so a report that came earlier is not missed. After 30
  // seconds without the tag it returns what did arrive, and the caller's comparison then fails
  // instead of hanging. The copy is made under the lock.
  std::vector<std::string> waitForTag(const std::string& tag) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return std::find(tags.begin(), tags.end(), tag) != tags.end(); });
    return tags;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tags;
};

// The two list reads are the plain form: a failing one answers what it read (nothing) and reports nothing,
// while the keyed operations report under their own tags.
TEST_F(ContactStoreTest, OnlyTheKeyedOperationsReportAFailedStatement) {
  auto ctx = std::make_shared<CoreCtx>(ImOption(ImBiz::ImOption()));
  ctx->setCallback(&ErrorReports::callback);
  // This DAO shares the fixture's handle but has a context, which the fixture's own DAO lacks, so
  // its failures can reach the callback.
  auto reporting = std::make_unique<ContactDAO>(ctx.get(), db_->getDB());
  ASSERT_TRUE(reporting->saveContacts({contact("1", "a")}));
  ASSERT_EQ(reporting->getAll().size(), 1u);  // both list statements are prepared before the table goes
  ASSERT_EQ(reporting->getFriendsWithLimits(5).size(), 1u);
  std::string err;
  ASSERT_EQ(db_utils::execute_sql(db_->getDB(), "DROP TABLE CONTACT", err), 0) << err;
  EXPECT_TRUE(reporting->getAll().empty());
  EXPECT_TRUE(reporting->getFriendsWithLimits(5).empty());
  EXPECT_EQ(reporting->getContact("1"), nullptr);
  // getContact ran after both list reads, so with reports arriving in order, one from either list
  // would already stand in tags and break the exact comparison below.
  const auto tags = ErrorReports::get().waitForTag("getContact");
  // The DAO was built with a raw pointer to the context, so it goes before the context is
  // released.
  reporting.reset();
  ctx->release();
  EXPECT_EQ(tags, std::vector<std::string>{"getContact"});
}

// A keyword hitting several names, many times each, or none of a name: each name keeps its own first marked
// part.
TEST_F(ContactStoreTest, EachHighlightKeepsItsOwnNamesFirstMarkedPart) {
  std::string manyHits;
  // Builds 8000 characters with 2000 matches, of which the highlight must still be a single "red".
  for (int i = 0; i < 2000; ++i) manyHits += "red ";
  struct Case {
    const char* name;
    std::string nickname;
    std::string customId;
    std::string remark;
    const char* keyword;
    const char* nicknameHighlight;
    const char* customIdHighlight;
    const char* remarkHighlight;
  };
  // A keyword matching the start of a word marks the whole word: "red" gives "red99". In "红 fox"
  // both words must occur, but in any of the names; the nickname holds both and returns 红, its
  // first. "[%boss%]" already contains the mark characters, so "boss" comes back although the hit
  // is in the remark.
  const std::vector<Case> cases = {
      {"every name", "red fox red", "red99", "the red one", "red", "red", "red99", "red"},
      {"many hits in two names", manyHits, "blue", manyHits + "end", "red", "red", "", "red"},
      {"two keywords in different names", "小红 fox", "fox7", "老朋友", "红 fox", "红", "fox7", ""},
      {"adjacent CJK hits form one part", "红红火火", "", "红色", "红", "红红", "", "红"},
      {"a name without hit keeps its own marks", "[%boss%]", "", "red", "red", "boss", "", "red"},
  };
  int uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = contact(std::to_string(++uid), c.nickname, 2, c.remark, c.customId);
    ASSERT_TRUE(dao_->saveContacts({saved}));
    const auto hits = fts_->searchContacts(c.keyword, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->nickNameHighlight, c.nicknameHighlight);
    EXPECT_EQ(hits[0]->customIdHighlight, c.customIdHighlight);
    EXPECT_EQ(hits[0]->remarkNameHighlight, c.remarkHighlight);
    // Each case leaves the store empty again, so the next search for "red" finds only its own
    // contact and the single-hit check holds.
    ASSERT_TRUE(dao_->deleteContact(saved->uid));
  }
}

}  // namespace
}  // namespace wevra::test

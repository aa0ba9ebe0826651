// The conversation store beside many others: a save finds its name-index entry by key, whatever the
// number of stored conversations, and answers as before; files made before the index was keyed get it
// rebuilt once; the first page written with each save reads back as it was, page changes included, and
// only the pages of the conversations saved most recently are kept for saves to reuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/db/connection_lock.h"
#include "sdk/db/conv_helper.h"
#include "sdk/db/store_statement.h"
#include "sdk/model/conversation.h"
#include "tests/db/store_fixture.h"

namespace wevra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int kOthers = 10000;

// The triggers as files made before the keyed index hold them: removal by conversation id.
const char* const kUnkeyedTriggers =
    "CREATE TRIGGER search_conv_index_ai AFTER INSERT ON conv_coreinfo BEGIN "
    "INSERT INTO search_conv_index(conversation_id, name) VALUES (new.conversation_id, new.name); END;"
    "CREATE TRIGGER search_conv_index_ad AFTER DELETE ON conv_coreinfo BEGIN "
    "DELETE FROM search_conv_index WHERE conversation_id = old.conversation_id; END;"
    "CREATE TRIGGER search_conv_index_au AFTER UPDATE ON conv_coreinfo BEGIN "
    "DELETE FROM search_conv_index WHERE conversation_id = old.conversation_id; "
    "INSERT INTO search_conv_index(conversation_id, name) VALUES (new.conversation_id, new.name); END;";

std::shared_ptr<Conversation> makeConv(const std::string& id, const std::string& name, int64_t sortOrder = 100) {
  auto c = std::make_shared<Conversation>();
  c->id = id;
  c->type = 2;
  c->coreInfo.name = name;
  c->sortOrder = sortOrder;
  c->lastMsgCreateTime = sortOrder;
  return c;
}

Participant member(int64_t id) {
  Participant p;
  p.userId = id;
  p.sortOrder = id * 10;
  p.role = static_cast<int32_t>(id % 3);
  p.alias = "alias " + std::to_string(id);
  p.secUid = "sec-" + std::to_string(id);
  return p;
}

ParticipantsPage pageOf(int members, int64_t cursor = 7) {
  ParticipantsPage page;
  for (int i = 1; i <= members; ++i) {
    page.participants.push_back(member(i));
  }
  page.hasMore = true;
  page.cursor = cursor;
  return page;
}

void expectSamePage(const ParticipantsPage& got, const ParticipantsPage& want) {
  EXPECT_EQ(got.hasMore, want.hasMore);
  EXPECT_EQ(got.cursor.value(), want.cursor.value());
  EXPECT_TRUE(got.participants == want.participants)
      << got.participants.size() << " members, want " << want.participants.size();
}

// Counts the first pages it writes out: a save that finds its page kept writes none.
class CountingConvDbHelper : public ConvDbHelper {
 public:
  CountingConvDbHelper() : ConvDbHelper(nullptr) {}
  int written() const { return written_; }

 protected:
  std::string firstPageText_(const ParticipantsPage& page) const override {
    ++written_;
    return ConvDbHelper::firstPageText_(page);
  }

 private:
  mutable int written_ = 0;
};

class ConvStoreGrowthTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    db_ = open();
    // The member table that the conversation deletes also mark; the member service owns it elsewhere.
    exec(db_, "CREATE TABLE PARTICIPANT(conversation_id TEXT, user_id INTEGER, deleted INTEGER DEFAULT 0)");
    ASSERT_EQ(helper_->init(db_), 0);
  }

  // `count` conversations "other N", in one commit.
  void fillOthers(ConvDbHelper& helper, int count) {
    std::lock_guard lock(*ConnectionLock::of(db_));
    StoreBatch batch(db_, "fill", nullptr);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(helper.saveConversation(makeConv("other-" + std::to_string(i), "other " + std::to_string(i), i)));
    }
    ASSERT_TRUE(batch.commit());
  }

  std::vector<std::string> searchIds(ConvDbHelper& helper, const std::string& keyword) {
    std::vector<std::string> ids;
    for (const auto& hit : hitsOf(helper.searchConv(keyword))) {
      ids.push_back(hit->conversationId + ":" + hit->highlight);
    }
    return ids;
  }

  // Entries that sit under the rowid of the core-info row they mirror, with its id and name.
  std::string keyedEntries() {
    return value(db_,
                 "SELECT COUNT(*) FROM search_conv_index s JOIN CONV_COREINFO c ON c.rowid = s.rowid AND "
                 "c.conversation_id = s.conversation_id AND c.name IS s.name");
  }

  // The plan of each DELETE that the name-index triggers run, with the row's values as parameters.
  std::vector<std::string> triggerDeletePlans() {
    std::vector<std::string> plans;
    for (const std::string& sql :
         column(db_, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'conv_coreinfo'")) {
      for (size_t at = sql.find("DELETE FROM"); at != std::string::npos; at = sql.find("DELETE FROM", at + 1)) {
        std::string statement = sql.substr(at, sql.find(';', at) - at);
        for (size_t old = statement.find("old."); old != std::string::npos; old = statement.find("old.")) {
          statement.replace(old, 4, ":old_");
        }
        std::string plan;
        db_utils::execute_query(db_, "EXPLAIN QUERY PLAN " + statement,
                                [&](sqlite3_stmt* s) { plan += db_utils::convert_string(sqlite3_column_text(s, 3)); });
        plans.push_back(plan);
      }
    }
    return plans;
  }

  std::unique_ptr<ConvDbHelper> helper_ = std::make_unique<ConvDbHelper>(nullptr);
  sqlite3* db_ = nullptr;
};

// Among 10,000 other conversations a save, a rename and a delete leave one entry per conversation, under
// its core-info row, and the name search answers as it does in an empty store.
TEST_F(ConvStoreGrowthTest, SaveAndNameSearchAmongTenThousandOthers) {
  fillOthers(*helper_, kOthers);
  auto target = makeConv("target", "alpha team");
  ASSERT_TRUE(helper_->saveConversation(target));
  ASSERT_TRUE(helper_->saveConversation(target));  // a save that changes no name
  EXPECT_THAT(searchIds(*helper_, "alpha"), ElementsAre("target:alpha"));
  target->coreInfo.name = "beta team";
  target->lastMsgUuid = "m2";
  ASSERT_TRUE(helper_->saveConversation(target));
  EXPECT_THAT(searchIds(*helper_, "alpha"), IsEmpty());
  EXPECT_THAT(searchIds(*helper_, "beta"), ElementsAre("target:beta"));
  EXPECT_THAT(searchIds(*helper_, "9999"), ElementsAre("other-9999:9999"));
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_conv_index"), std::to_string(kOthers + 1));
  EXPECT_EQ(keyedEntries(), std::to_string(kOthers + 1));

  helper_->deleteConversation("target");
  EXPECT_THAT(searchIds(*helper_, "beta"), IsEmpty());
  ASSERT_TRUE(helper_->saveConversation(target));
  EXPECT_THAT(searchIds(*helper_, "beta"), ElementsAre("target:beta"));
  helper_->realDeleteConversation("target");
  helper_->realDeleteConversation("other-5");
  EXPECT_THAT(searchIds(*helper_, "beta"), IsEmpty());
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_conv_index"), std::to_string(kOthers - 1));
  EXPECT_EQ(keyedEntries(), std::to_string(kOthers - 1));
  // A conversation stored after a delete may take a freed rowid; it still gets an entry of its own.
  ASSERT_TRUE(helper_->saveConversation(makeConv("late", "gamma")));
  EXPECT_THAT(searchIds(*helper_, "gamma"), ElementsAre("late:gamma"));
  EXPECT_EQ(keyedEntries(), std::to_string(kOthers));
}

// The triggers remove an entry by its key: a filter on a column of the full-text table reads every entry
// (the unkeyed delete plans as a bare scan, the keyed one as a rowid lookup).
TEST_F(ConvStoreGrowthTest, NameIndexTriggersDeleteByKey) {
  const auto plans = triggerDeletePlans();
  ASSERT_EQ(plans.size(), 2u);
  std::string bareScan;
  db_utils::execute_query(db_, "EXPLAIN QUERY PLAN DELETE FROM search_conv_index WHERE conversation_id = ?",
                          [&](sqlite3_stmt* s) { bareScan += db_utils::convert_string(sqlite3_column_text(s, 3)); });
  for (const auto& plan : plans) {
    EXPECT_NE(plan, bareScan);
    EXPECT_THAT(plan, HasSubstr(":="));  // the full-text table's rowid constraint
  }
  EXPECT_THAT(bareScan, Not(HasSubstr(":=")));
}

// A file made before the keyed index (entries under rowids of their own, one stale entry of an earlier
// name, one entry whose conversation is gone) gets keyed triggers and an index rebuilt from the core info
// at its next open; the search then answers for the stored names, and opening again changes nothing.
TEST_F(ConvStoreGrowthTest, OldFileGetsTheIndexKeyedOnceAtOpen) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(helper_->saveConversation(makeConv("c" + std::to_string(i), "name " + std::to_string(i))));
  }
  exec(db_, "DROP TRIGGER search_conv_index_ai; DROP TRIGGER search_conv_index_ad; DROP TRIGGER search_conv_index_au");
  exec(db_, kUnkeyedTriggers);
  exec(db_, "DELETE FROM search_conv_index");
  exec(db_,
       "INSERT INTO search_conv_index(rowid, conversation_id, name) SELECT 1000 - rowid, conversation_id, name FROM "
       "CONV_COREINFO");
  exec(db_, "INSERT INTO search_conv_index(conversation_id, name) VALUES ('c3', 'earlier'), ('gone', 'ghost')");
  ASSERT_EQ(keyedEntries(), "0");

  helper_ = std::make_unique<ConvDbHelper>(nullptr);
  ASSERT_EQ(helper_->init(db_), 0);
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_conv_index"), "50");
  EXPECT_EQ(keyedEntries(), "50");
  EXPECT_THAT(searchIds(*helper_, "earlier"), IsEmpty());
  EXPECT_THAT(searchIds(*helper_, "ghost"), IsEmpty());
  EXPECT_THAT(searchIds(*helper_, "7"), ElementsAre("c7:7"));
  EXPECT_EQ(triggerDeletePlans().size(), 2u);

  auto c7 = makeConv("c7", "renamed");
  ASSERT_TRUE(helper_->saveConversation(c7));
  ASSERT_TRUE(helper_->saveConversation(makeConv("new", "fresh")));
  const std::string before = value(db_, "SELECT group_concat(rowid || conversation_id || name) FROM search_conv_index");
  helper_ = std::make_unique<ConvDbHelper>(nullptr);
  ASSERT_EQ(helper_->init(db_), 0);
  EXPECT_EQ(value(db_, "SELECT group_concat(rowid || conversation_id || name) FROM search_conv_index"), before);
  EXPECT_THAT(searchIds(*helper_, "renamed"), ElementsAre("c7:renamed"));
  EXPECT_THAT(searchIds(*helper_, "fresh"), ElementsAre("new:fresh"));
  EXPECT_EQ(keyedEntries(), "51");
}

// The first page is written with every save: after saves that change only what a message changes, and
// after each kind of page change (a member edited in place, one removed, the cursor moved, a page of the
// same members from elsewhere, a small page), it reads back exactly as saved, beside 10,000 others.
TEST_F(ConvStoreGrowthTest, FirstPageReadsBackAfterMessageSavesAndPageChanges) {
  fillOthers(*helper_, kOthers);
  auto group = makeConv("group", "big group");
  group->firstPage = pageOf(5000);
  ASSERT_TRUE(helper_->saveConversation(group));
  auto other = makeConv("other-big", "other group");
  other->firstPage = pageOf(300, 9);
  ASSERT_TRUE(helper_->saveConversation(other));

  struct Step {
    const char* what;
    void (*change)(Conversation&);
  };
  const Step steps[] = {
      {"message save",
       [](Conversation& c) {
         c.lastMsgUuid = "m1";
         c.sortOrder += 1;
       }},
      {"member edited in place", [](Conversation& c) { c.firstPage.participants[2500].alias = "renamed"; }},
      {"message save after the edit", [](Conversation& c) { c.lastMsgUuid = "m2"; }},
      {"member removed", [](Conversation& c) { c.firstPage.participants.erase(c.firstPage.participants.begin()); }},
      {"cursor moved", [](Conversation& c) { c.firstPage.cursor = 8; }},
      {"last page", [](Conversation& c) { c.firstPage.hasMore = false; }},
      {"the first page again, from elsewhere", [](Conversation& c) { c.firstPage = pageOf(5000); }},
      {"a small page", [](Conversation& c) { c.firstPage = pageOf(3); }},
      {"back to the large page", [](Conversation& c) { c.firstPage = pageOf(5000); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(*group);
    ASSERT_TRUE(helper_->saveConversation(group));
    auto back = helper_->loadConversationWithConvId("group");
    ASSERT_NE(back, nullptr);
    expectSamePage(back->firstPage, group->firstPage);
    EXPECT_EQ(back->lastMsgUuid, group->lastMsgUuid);
    // A copy saved as the cached record is (what a member change does) reads back the same.
    auto copy = std::make_shared<Conversation>(*back);
    ASSERT_TRUE(helper_->saveConversation(copy));
    expectSamePage(helper_->loadConversationWithConvId("group")->firstPage, group->firstPage);
  }
  expectSamePage(helper_->loadConversationWithConvId("other-big")->firstPage, pageOf(300, 9));

  // A later open of the file reads what the last save wrote.
  helper_ = std::make_unique<ConvDbHelper>(nullptr);
  ASSERT_EQ(helper_->init(db_), 0);
  expectSamePage(helper_->loadConversationWithConvId("group")->firstPage, pageOf(5000));
}

// Only the pages of the most recently saved conversations are kept. Beyond the bound every page still
// reads back as saved; a kept page saved again is not written out again and its stored text stays the
// same bytes; an evicted one is written once more and kept again; saving a kept page keeps it among the
// most recent; a page changed while evicted, and a page saved after a real delete, are written out.
TEST_F(ConvStoreGrowthTest, FirstPagesBeyondTheBoundReadBackAndKeptOnesAreReused) {
  constexpr size_t kKept = ConvDbHelper::kFirstPageTextsKept;
  auto counting = std::make_unique<CountingConvDbHelper>();
  CountingConvDbHelper& helper = *counting;
  helper_ = std::move(counting);
  ASSERT_EQ(helper.init(db_), 0);

  std::vector<std::shared_ptr<Conversation>> groups;
  for (size_t g = 0; g < 3 * kKept; ++g) {
    auto group = makeConv("g" + std::to_string(g), "group " + std::to_string(g), static_cast<int64_t>(g) + 1);
    group->firstPage = pageOf(40 + static_cast<int>(g), static_cast<int64_t>(g));
    ASSERT_TRUE(helper.saveConversation(group));
    groups.push_back(group);
  }
  EXPECT_EQ(helper.written(), static_cast<int>(groups.size()));
  auto storedText = [&](size_t g) {
    return value(db_, "SELECT first_page FROM CONV_LIST WHERE conversation_id = '" + groups[g]->id + "'");
  };
  std::vector<std::string> texts;
  for (size_t g = 0; g < groups.size(); ++g) {
    texts.push_back(storedText(g));
    auto back = helper.loadConversationWithConvId(groups[g]->id);
    ASSERT_NE(back, nullptr);
    expectSamePage(back->firstPage, groups[g]->firstPage);
  }

  // Saves group g as a stored message does, which writes `writes` pages out; the page reads back as saved
  // and the stored text is the one recorded for the group, or a new one after a page change.
  int messages = 0;
  auto saveAgain = [&](size_t g, int writes, bool pageChanged = false) {
    SCOPED_TRACE("group " + std::to_string(g) + ", save " + std::to_string(messages + 1));
    const int before = helper.written();
    groups[g]->lastMsgUuid = "m" + std::to_string(++messages);
    groups[g]->sortOrder += 1;
    ASSERT_TRUE(helper.saveConversation(groups[g]));
    EXPECT_EQ(helper.written() - before, writes);
    auto back = helper.loadConversationWithConvId(groups[g]->id);
    ASSERT_NE(back, nullptr);
    expectSamePage(back->firstPage, groups[g]->firstPage);
    EXPECT_EQ(back->lastMsgUuid, groups[g]->lastMsgUuid);
    const std::string stored = storedText(g);
    EXPECT_EQ(stored == texts[g], !pageChanged) << "the stored text " << (pageChanged ? "stayed" : "changed");
    texts[g] = stored;
  };

  for (size_t g = groups.size() - kKept; g < groups.size(); ++g) saveAgain(g, 0);  // the kept ones
  saveAgain(0, 1);                                                                 // evicted long ago
  saveAgain(0, 0);                                                                 // kept again
  for (size_t g = 1; g < kKept; ++g) saveAgain(g, 1);
  saveAgain(0, 0);      // saved again it is the most recent, so the next write evicts another
  saveAgain(kKept, 1);  // evicts group 1, the least recent
  saveAgain(0, 0);
  saveAgain(1, 1);

  // Changed while evicted: written out, and the new page is the one kept.
  groups[2 * kKept]->firstPage.participants[5].alias = "renamed";
  groups[2 * kKept]->firstPage.cursor = 99;
  saveAgain(2 * kKept, 1, true);
  saveAgain(2 * kKept, 0);

  // A real delete forgets the page; the conversation stored again writes it.
  helper.realDeleteConversation(groups[0]->id);
  EXPECT_EQ(helper.loadConversationWithConvId(groups[0]->id), nullptr);
  saveAgain(0, 1);
  saveAgain(0, 0);

  // Every page reads back as last saved, from a later open too.
  helper_ = std::make_unique<ConvDbHelper>(nullptr);
  ASSERT_EQ(helper_->init(db_), 0);
  for (size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    expectSamePage(helper_->loadConversationWithConvId(groups[g]->id)->firstPage, groups[g]->firstPage);
    EXPECT_TRUE(storedText(g) == texts[g]);
  }
}

}  // namespace
}  // namespace wevra

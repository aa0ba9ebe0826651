// The message store: its schema on a new and on a version-1 file, saving with searchable text, mentions
// and properties, mapping rows back, the reads by index and order, and saves from several threads.
#include "sdk/db/msg_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sdk/model/message.h"
#include "tests/db/store_fixture.h"
#include "tests/support/deep_json.h"

namespace wevra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a message whose other numbers follow from the index: index 5 gives order 50 and a
// creation time of 1700000000005. Order and index thus differ, so a read that used the wrong
// column would return other rows. Type 7 is the default, with its words under "text" in the
// content.
std::shared_ptr<MessageObj> makeMsg(const std::string& clientId, const std::string& conv, int64_t index,
                                    int32_t type = 7, const std::string& text = "hello") {
  auto m = std::make_shared<MessageObj>();
  m->setClientId(clientId);
  m->conversationId = conv;
  m->type = type;
  m->indexInConversation = index;
  m->indexInConversationV2 = index;
  m->orderInConversation = index * 10;
  m->createdAt = 1700000000000 + index;
  m->sender = "1001";
  // Built through the JSON library, so quotes and other special characters in the text are escaped
  // correctly.
  m->content = nlohmann::json{{"text", text}}.dump();
  return m;
}

// Gives each test a helper initialised on a connection of its own. The tests reach the same
// connection through db_, so they can compare what the helper returns with what the tables hold,
// or change a table behind the helper's back.
class MsgDbHelperTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    db_ = open();
    // init has to succeed before any other call here; the ASSERT keeps a test body from running on
    // an incomplete schema.
    ASSERT_EQ(helper_.init(db_), 0u);
  }
  void TearDown() override {
    // Prepared statements belong to their connection, so they are released first, while the
    // connection is certainly still open.
    helper_.finalizeStatements();
    StoreFixture::TearDown();
  }

  MsgDbHelper helper_{nullptr};
  sqlite3* db_ = nullptr;
};

// Each entry is name, type and default, with "-" for no default; the "-1" of
// index_in_conversation_v2 is a real default. The order counts, because the list is compared
// position by position.
const std::vector<std::string> kMetaColumns = {"msg_uuid TEXT -",
                                               "msg_server_id BIGINT -",
                                               "conversation_id TEXT -",
                                               "conversation_short_id BIGINT -",
                                               "conversation_type INTEGER -",
                                               "type INTEGER -",
                                               "index_in_conversation BIGINT -",
                                               "order_index BIGINT -",
                                               "status INTEGER -",
                                               "net_status INTEGER -",
                                               "version INTEGER -",
                                               "deleted INTEGER -",
                                               "recalled INTEGER 0",
                                               "create_time BIGINT -",
                                               "sender TEXT -",
                                               "sec_sender TEXT -",
                                               "content TEXT -",
                                               "ext TEXT -",
                                               "local_info TEXT -",
                                               "read_status INTEGER -",
                                               "property TEXT -",
                                               "at_users TEXT -",
                                               "ref_info TEXT -",
                                               "index_in_conversation_v2 BIGINT -1",
                                               "table_flag BIGINT 0",
                                               "need_build_fts_index INTEGER 1",
                                               "ref_msg_server_id BIGINT -",
                                               "version_v2 BIGINT -"};

TEST_F(MsgDbHelperTest, NewFileGetsTheWholeSchemaAtVersion2) {
  // The list is matched in full, so an extra object fails as well as a missing one. The four
  // tables with a suffix are made by FTS5 itself for search_text_index. It makes no content table,
  // because the text stays in search_text and the three triggers carry each change over to the
  // index.
  EXPECT_THAT(schemaObjects(db_),
              ElementsAre("index message_meta_conv_id_index", "index msg_index_v2", "index order_index_table",
                          "table message_meta", "table message_metion", "table message_property", "table search_text",
                          "table search_text_index", "table search_text_index_config", "table search_text_index_data",
                          "table search_text_index_docsize", "table search_text_index_idx", "trigger search_text_ad",
                          "trigger search_text_ai", "trigger search_text_au"));
  EXPECT_THAT(tableInfo(db_, "message_meta"), ElementsAreArray(kMetaColumns));
  EXPECT_THAT(tableInfo(db_, "message_property"),
              ElementsAre("uuid TEXT -", "msg_uuid TEXT -", "conversation_id TEXT -", "key TEXT -",
                          "idempotent_id TEXT -", "sender TEXT -", "sec_sender TEXT -", "create_time BIGINT -",
                          "value TEXT -", "version INTEGER -", "deleted INTEGER -", "status INTEGER -"));
  EXPECT_THAT(tableInfo(db_, "message_metion"), ElementsAre("msg_uuid TEXT -", "conversation_id TEXT -",
                                                            "ids_str TEXT -", "sender TEXT -", "create_time BIGINT -"));
  EXPECT_THAT(tableInfo(db_, "search_text"), ElementsAre("id INTEGER -", "uuid TEXT -", "text TEXT -"));
  EXPECT_EQ(value(db_, "PRAGMA user_version"), "2");
  EXPECT_EQ(value(db_, "PRAGMA journal_mode"), "wal");
}

TEST_F(MsgDbHelperTest, VersionOneFileGainsItsColumnsAndKeepsItsRows) {
  sqlite3* db = open("v1");
  // The old table lacks three columns: recalled, ref_msg_server_id and version_v2. The row is
  // written before init runs, so the upgrade has existing data to keep.
  exec(db,
       "CREATE TABLE message_meta(msg_uuid TEXT PRIMARY KEY NOT NULL UNIQUE, msg_server_id BIGINT, conversation_id "
       "TEXT, conversation_short_id BIGINT, conversation_type INTEGER, type INTEGER, index_in_conversation BIGINT, "
       "order_index BIGINT, status INTEGER, net_status INTEGER, version INTEGER, deleted INTEGER, create_time BIGINT, "
       "sender TEXT, sec_sender TEXT, content TEXT, ext TEXT, local_info TEXT, read_status INTEGER, property TEXT, "
       "at_users TEXT, ref_info TEXT, index_in_conversation_v2 BIGINT default -1, table_flag BIGINT default 0, "
       "need_build_fts_index INTEGER default 1)");
  exec(db, "INSERT INTO message_meta(msg_uuid, conversation_id, deleted, version) VALUES('old', 'c', 0, 3)");
  // This number is what marks the file as an older one, from which init has to upgrade.
  exec(db, "PRAGMA user_version = 1");
  MsgDbHelper helper(nullptr);
  EXPECT_EQ(helper.init(db), 0u);
  EXPECT_EQ(value(db, "PRAGMA user_version"), "2");
  const auto columns = tableInfo(db, "message_meta");
  // Compared without regard to order: SQLite puts an added column at the end of the table, while a
  // new file has recalled right after deleted.
  EXPECT_THAT(columns,
              ::testing::IsSupersetOf({"ref_msg_server_id BIGINT -", "version_v2 BIGINT -", "recalled INTEGER 0"}));
  // Existing rows take the declared default, so recalled reads 0. version_v2 has no default and
  // stays NULL.
  EXPECT_EQ(value(db, "SELECT recalled || '/' || IFNULL(version_v2, 'null') FROM message_meta"), "0/null");
  auto old = helper.getMessageWithClientId("c", "old");
  ASSERT_NE(old, nullptr);
  // The message's version is read from version_v2, not from the old version column: the row was
  // stored with version 3 there and still comes back as 0.
  EXPECT_EQ(old->version, 0);
  EXPECT_TRUE(helper.saveMessage(makeMsg("new", "c", 1)));
  helper.finalizeStatements();
}

// The quotes in the ids, the text and the property value would break any statement that put them
// in unescaped. Each field gets a value of its own where it could be mixed up with a neighbour,
// such as flightStatus 2 and serverStatus 1.
TEST_F(MsgDbHelperTest, SavedMessageMapsBackWithItsStoredForms) {
  auto m = makeMsg("cid'1", "conv'1", 5, 7, "it's 你好");
  m->serverId = 7001;
  m->convShortId = 9;
  m->convType = 2;
  m->version = 4;
  m->flightStatus = 2;
  m->serverStatus = 1;
  m->secSender = "sec";
  m->ext["k"] = "v'";
  m->localExt["local"] = "x";
  m->atUsers = {11, 22};
  m->referenceInfo.refMessageId = 42;
  m->referenceInfo.hint = "quoted";
  MessageProperty p;
  p.key = "like";
  p.value = "it's";
  p.idempotentId = "x";
  p.messageId = "cid'1";
  p.conversationId = "conv'1";
  p.userId = "1001";
  p.status = 1;
  m->property["like"] = {p, p};  // the same entry twice: one row
  ASSERT_TRUE(helper_.saveMessage(m));
  // The second save has to replace the first; the counts of 1 below would be 2 if it added rows.
  ASSERT_TRUE(helper_.saveMessage(m));

  auto back = helper_.getMessageWithClientId("conv'1", "cid'1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->clientId(), "cid'1");
  EXPECT_EQ(back->serverId, 7001);
  EXPECT_EQ(back->conversationId, "conv'1");
  EXPECT_EQ(back->convShortId, 9);
  EXPECT_EQ(back->convType, 2);
  EXPECT_EQ(back->type, 7);
  EXPECT_EQ(back->indexInConversation, 5);
  EXPECT_EQ(back->indexInConversationV2, 5);
  EXPECT_EQ(back->orderInConversation, 50);
  EXPECT_EQ(back->version, 4);
  EXPECT_EQ(back->flightStatus, 2);
  EXPECT_EQ(back->serverStatus, 1);
  EXPECT_EQ(back->createdAt, m->createdAt);
  EXPECT_EQ(back->sender, "1001");
  EXPECT_EQ(back->secSender, "sec");
  EXPECT_EQ(back->content, m->content);
  EXPECT_EQ(back->ext, m->ext);
  EXPECT_EQ(back->localExt, m->localExt);
  EXPECT_EQ(back->atUsers, m->atUsers);
  EXPECT_EQ(back->referenceInfo, m->referenceInfo);
  // Both equal entries come back with the message, although message_property keeps a single row
  // for them.
  EXPECT_EQ(back->property, m->property);

  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM message_meta"), "1");
  // Read in order: the version column is written as 0 and the real version 4 goes to version_v2;
  // flightStatus 2 is stored as status and serverStatus 1 as net_status. The quoted message's id
  // has a column of its own, and the time is stored as an integer, not as text.
  EXPECT_EQ(value(db_,
                  "SELECT version || '/' || version_v2 || '/' || status || '/' || net_status || '/' || "
                  "ref_msg_server_id || '/' || typeof(create_time) FROM message_meta"),
            "0/4/2/1/42/integer");
  EXPECT_EQ(value(db_, "SELECT ids_str FROM message_metion"), "[11, 22]");
  // The row's uuid joins message id, key and idempotent id with commas. Two equal properties
  // therefore produce the same key, which is why they end up as one row. Its version is the
  // message's 4, as the property was given none.
  EXPECT_EQ(value(db_, "SELECT uuid || '|' || value || '|' || version FROM message_property"), "cid'1,like,x|it's|4");
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM message_property"), "1");
  EXPECT_EQ(value(db_, "SELECT text FROM search_text"), "it's 你好");

  // A deleted message saved again is live again.
  EXPECT_TRUE(helper_.deleteMessage("conv'1", "cid'1"));
  EXPECT_EQ(helper_.getMessageWithClientId("conv'1", "cid'1"), nullptr);
  // Deleting only marks the property row; it stays in the table with deleted set to 1, while the
  // lookup above no longer finds the message.
  EXPECT_EQ(value(db_, "SELECT deleted FROM message_property"), "1");
  ASSERT_TRUE(helper_.saveMessage(m));
  EXPECT_NE(helper_.getMessageWithClientId("conv'1", "cid'1"), nullptr);
}

// A save is one unit: a failing mention write takes the message row and its search text back with it.
TEST_F(MsgDbHelperTest, FailedSaveLeavesNoPartRowsBehind) {
  ASSERT_TRUE(helper_.saveMessage(makeMsg("warm", "c", 1)));  // statements prepared before the table goes
  // With this table gone, the save fails at one of its writes while the tables for the message and
  // its search text still work, which is the case that could leave part of a message behind.
  exec(db_, "DROP TABLE message_metion");
  auto m = makeMsg("m", "c", 2, 7, "lost words");
  // Mentions are needed for the failure: the last save of this test has none and succeeds without
  // the table.
  m->atUsers = {11};
  EXPECT_FALSE(helper_.saveMessage(m));
  // The one row is "warm". The same holds for search_text, and the search shows that the full-text
  // index was taken back as well.
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM message_meta"), "1");
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_text"), "1");
  EXPECT_TRUE(hitsOf(helper_.searchMsg("lost")).empty());
  // Also shows that the failed save left no open transaction behind that would block the next one.
  EXPECT_TRUE(helper_.saveMessage(makeMsg("after", "c", 3)));
}

// The save and lookup statements are kept per connection: a store on another file never runs this one's,
// releasing that store's statements leaves this one's working, and a connection whose statements were
// released closes at once (sqlite3_close refuses while any statement is still prepared on it).
TEST_F(MsgDbHelperTest, StatementsAreKeptPerConnectionAndReleasedBeforeItCloses) {
  // Opened without the fixture's open(), because this test closes the connection itself with
  // sqlite3_close and checks the result.
  sqlite3* other = nullptr;
  ASSERT_EQ(db_utils::open_db((std::filesystem::path(dir_) / "other").string(), "key", &other, true), 0);
  MsgDbHelper second(nullptr);
  ASSERT_EQ(second.init(other), 0u);
  // Both messages use conversation "c" and index 1, so only the file tells them apart. A statement
  // run on the wrong connection would find the wrong one.
  ASSERT_TRUE(helper_.saveMessage(makeMsg("here", "c", 1)));
  ASSERT_TRUE(second.saveMessage(makeMsg("there", "c", 1)));
  EXPECT_NE(helper_.getMessageWithClientId("c", "here"), nullptr);
  EXPECT_EQ(helper_.getMessageWithClientId("c", "there"), nullptr);
  EXPECT_NE(second.getMessageWithClientId("c", "there"), nullptr);
  EXPECT_EQ(second.getMessageWithClientId("c", "here"), nullptr);

  second.finalizeStatements();
  EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
  EXPECT_TRUE(helper_.saveMessage(makeMsg("here-2", "c", 2)));
  EXPECT_NE(helper_.getMessageWithClientId("c", "here-2"), nullptr);

  // Released statements are prepared again at their next use.
  helper_.finalizeStatements();
  EXPECT_TRUE(helper_.saveMessage(makeMsg("here-3", "c", 3)));
  EXPECT_NE(helper_.getMessageWithClientId("c", "here-3"), nullptr);
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM message_meta"), "3");
}

TEST_F(MsgDbHelperTest, OnlyTextAndFileMessagesAreIndexed) {
  struct Case {
    int32_t type;
    std::string content;
    std::string indexed;
  };
  const Case cases[] = {
      {7, R"({"text":"plain"})", "plain"},
      {7, R"({"text":""})", "<none>"},
      {150, R"({"name":"report.pdf","text":"no"})", "report.pdf"},
      {1, R"({"text":"other type"})", "<none>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The counter gives each case its own client id and index; otherwise a later save could
    // replace the row of an earlier case.
    ++n;
    auto m = makeMsg("m" + std::to_string(n), "c", n, c.type);
    m->content = c.content;
    ASSERT_TRUE(helper_.saveMessage(m));
    EXPECT_EQ(value(db_, "SELECT text FROM search_text WHERE uuid = '" + m->clientId() + "'"), c.indexed);
  }
}

// Content nested past the JSON bound is stored as it came, with no searchable text (its "text" reads as
// missing); within the bound its text is indexed as any other. Saved on a stack the size of a pool thread's.
TEST_F(MsgDbHelperTest, DeeplyNestedContentIsStoredUnchanged) {
  // Each type is run on both sides of the bound with the same member, so the nesting depth alone
  // decides whether the text is indexed.
  struct Case {
    int32_t type;
    std::string members;
    size_t levels;
    std::string indexed;
  };
  const Case cases[] = {
      {7, R"("text":"plain")", test::kShallowJsonLevels, "plain"},
      {7, R"("text":"plain")", test::kDeepJsonLevels, "<none>"},
      {150, R"("name":"report.pdf")", test::kShallowJsonLevels, "report.pdf"},
      {150, R"("name":"report.pdf")", test::kDeepJsonLevels, "<none>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.levels));
    ++n;
    auto m = makeMsg("m" + std::to_string(n), "c", n, c.type);
    m->content = test::nestedObject(c.members, c.levels);
    bool saved = false;
    // The result is carried out in a variable because a failing ASSERT_TRUE inside the lambda
    // would leave only the lambda, and the test would go on.
    test::onDefaultStackThread([&] { saved = helper_.saveMessage(m); });
    ASSERT_TRUE(saved);
    auto back = helper_.getMessageWithClientId("c", m->clientId());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->content, m->content);
    EXPECT_EQ(value(db_, "SELECT text FROM search_text WHERE uuid = '" + m->clientId() + "'"), c.indexed);
  }
  // The next message is stored and indexed as usual.
  ASSERT_TRUE(helper_.saveMessage(makeMsg("after", "c", ++n, 7, "next")));
  EXPECT_EQ(value(db_, "SELECT text FROM search_text WHERE uuid = 'after'"), "next");
}

// Six messages with indexes 10 to 60 and orders 100 to 600. The comparisons check the order of the
// returned keys as well as their values.
TEST_F(MsgDbHelperTest, ReadsByIndexOrderAndInterval) {
  for (int64_t index : {10, 20, 30, 40, 50, 60}) {
    ASSERT_TRUE(helper_.saveMessage(makeMsg("m" + std::to_string(index), "c", index)));
  }
  auto keys = [](const auto& map) {
    std::vector<int64_t> out;
    for (const auto& [k, v] : map) out.push_back(k);
    return out;
  };
  // The first flag picks the direction and the second says whether the start itself counts. From
  // 50 with a limit of 3, going down gives 30, 40, 50 with the start and 20, 30, 40 without it:
  // the nearest messages are taken, not the lowest, and are still returned in ascending order.
  // Going up ends at 60 with two, since a limit is only a maximum.
  EXPECT_THAT(keys(helper_.getMessageList("c", 50, 3, true, true)), ElementsAre(30, 40, 50));
  EXPECT_THAT(keys(helper_.getMessageList("c", 50, 3, true, false)), ElementsAre(20, 30, 40));
  EXPECT_THAT(keys(helper_.getMessageList("c", 50, 3, false, true)), ElementsAre(50, 60));
  // The given order is excluded: below 400 the nearest two are 300 and 200. Below 0 there is
  // nothing.
  EXPECT_THAT(keys(helper_.getMsgsByOrder("c", 400, 2)), ElementsAre(200, 300));
  EXPECT_TRUE(helper_.getMsgsByOrder("c", 0, 2).empty());
  // Both ends of the interval are included.
  EXPECT_THAT(keys(helper_.getMsgsWithIndexV2Interval("c", 20, 40)), ElementsAre(20, 30, 40));
  EXPECT_TRUE(helper_.getMsgsWithIndexV2Interval("c", 5, 5).empty());

  // Removes index 30 itself along with the lower ones, despite the "Min" in its name, so 40, 50
  // and 60 remain for the checks below.
  EXPECT_TRUE(helper_.deleteMessagesWithMinIndex("c", 30));
  EXPECT_EQ(helper_.getLocalMsgCounts("c"), 3);
  EXPECT_EQ(helper_.getMaxIndexInConv("c"), 60);
  // A conversation without messages gives 0, while an empty conversation id is an error and gives
  // -1; callers have to keep the two apart.
  EXPECT_EQ(helper_.getMaxIndexInConv("none"), 0);
  EXPECT_EQ(helper_.getMaxIndexInConv(""), -1);
  // Starts at a value that no real count can have, so the check fails if the call leaves it
  // untouched.
  int count = -1;
  SafeSerializedI64 minIndex;
  SafeSerializedI64 maxIndex;
  helper_.getIndexMsgMapInfo("c", count, minIndex, maxIndex);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(minIndex, 40);
  EXPECT_EQ(maxIndex, 60);
  // makeMsg sets no server id, so a lookup with 0 must not return one of these messages.
  EXPECT_EQ(helper_.getMessageWithServerId("c", 0), nullptr);
  // The third id does not exist and contains a quote: it has to be escaped and then simply be
  // missing from the result, without failing the other two.
  EXPECT_THAT(helper_.batchGetMsgsWithClientIds({"m40", "m50", "x'y"}), ::testing::SizeIs(2));
}

TEST_F(MsgDbHelperTest, ReferenceUpgradeFillsTheQuotedId) {
  auto m = makeMsg("q", "c", 1);
  m->referenceInfo.refMessageId = 42;
  ASSERT_TRUE(helper_.saveMessage(m));
  // Puts the row in the state of one from an upgraded file, where the new column is still NULL
  // while the quoted id is kept in the message's reference info.
  exec(db_, "UPDATE message_meta SET ref_msg_server_id = NULL");
  // Finding nothing here shows that getAllRefMsgs goes by the column alone, so a conversation has
  // to be upgraded before its older quotes can be found.
  EXPECT_TRUE(helper_.getAllRefMsgs("c", 42).empty());
  EXPECT_TRUE(helper_.upgradeRefInfoInConv("c"));
  ASSERT_EQ(helper_.getAllRefMsgs("c", 42).size(), 1u);
  EXPECT_FALSE(helper_.upgradeRefInfoInConv(""));
}

TEST_F(MsgDbHelperTest, LastSentMessageSkipsWhatDoesNotCount) {
  // Applies the change before saving, so each message differs from a plain one in just the
  // property under test.
  auto add = [&](const std::string& id, int64_t index, auto&& change) {
    auto m = makeMsg(id, "c", index);
    change(*m);
    ASSERT_TRUE(helper_.saveMessage(m));
  };
  // The message that counts has the lowest index, and each later one is ruled out for a single
  // reason: another sender, type 1001, a serverStatus of 1, or the recall mark in ext. If one of
  // these checks were lost, that newer message would be returned in place of "mine".
  add("mine", 1, [](MessageObj&) {});
  add("other", 2, [](MessageObj& m) { m.sender = "2002"; });
  add("system", 3, [](MessageObj& m) { m.type = 1001; });
  add("failed", 4, [](MessageObj& m) { m.serverStatus = 1; });
  add("recalled", 5, [](MessageObj& m) { m.ext["s:is_recalled"] = "true"; });
  auto last = helper_.getLastSendMessage("c", "1001");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->clientId(), "mine");
}

// Several threads save at once through the one connection; every message lands with its search row.
TEST_F(MsgDbHelperTest, ConcurrentSavesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  // Failures are counted in an atomic and checked after the joins, so the threads share no other
  // state of the test than the helper itself.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and loop number together make the client id unique, as in "3-17"; a repeated id
        // would replace a row and lower the count. Each thread writes to its own conversation,
        // with indexes from 1.
        if (!helper_.saveMessage(
                makeMsg(std::to_string(t) + "-" + std::to_string(i), "c" + std::to_string(t), i + 1))) {
          ++failures;
        }
        // Runs at i = 0, 10, 20, 30, 40 and 50, so deletes mix with the saves. No message belongs
        // to conversation "none", so the expected total stays the same.
        if (i % 10 == 0) {
          helper_.deleteMessages("none");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM message_meta"), std::to_string(kThreads * kPerThread));
  // Counts through the full-text index and not the message table, so a save whose index entry was
  // lost would show here even if its row had landed. Each message carries makeMsg's default text
  // "hello".
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_text_index WHERE search_text_index MATCH simple_query('hello')"),
            std::to_string(kThreads * kPerThread));
}

}  // namespace
}  // namespace wevra

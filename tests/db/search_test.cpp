// Full-text search over stored messages: hits per conversation and within one, highlights, CJK and
// Latin text, keywords that carry query syntax or quotes, an index that follows edits, and failed search
// statements that are logged without what was searched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/db/conv_helper.h"
#include "sdk/db/msg_helper.h"
#include "sdk/db/search_meta.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "tests/db/store_fixture.h"
#include "tests/utils/log_capture.h"

namespace wevra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class MessageSearchTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    db_ = open();
    ASSERT_EQ(helper_.init(db_), 0u);
  }
  void TearDown() override {
    helper_.finalizeStatements();
    StoreFixture::TearDown();
  }

  std::shared_ptr<MessageObj> save(const std::string& id, const std::string& conv, int64_t index,
                                   const std::string& text) {
    auto m = std::make_shared<MessageObj>();
    m->setClientId(id);
    m->conversationId = conv;
    m->type = 7;
    m->indexInConversation = index;
    m->createdAt = 1000 + index;
    m->content = nlohmann::json{{"text", text}}.dump();
    EXPECT_TRUE(helper_.saveMessage(m));
    return m;
  }
  // "client id:highlight" of each hit of the all-conversation search.
  std::vector<std::string> search(const std::string& keyword) {
    std::vector<std::string> out;
    for (const auto& hit : hitsOf(helper_.searchMsg(keyword))) {
      out.push_back(hit->clientId + ":" + hit->highlight);
    }
    return out;
  }

  MsgDbHelper helper_{nullptr};
  sqlite3* db_ = nullptr;
};

TEST_F(MessageSearchTest, OneHitPerConversationForItsNewestMatch) {
  save("a1", "ca", 1, "meeting at noon");
  save("a2", "ca", 2, "the meeting moved");
  save("a3", "ca", 3, "meeting cancelled");
  save("b1", "cb", 1, "明天开会讨论预算");
  save("b2", "cb", 9, "meeting 开会");
  auto hits = hitsOf(helper_.searchMsg("meeting"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]->clientId, "b2");  // newest conversation first
  EXPECT_EQ(hits[0]->cnt, 1);
  EXPECT_EQ(hits[1]->clientId, "a3");
  EXPECT_EQ(hits[1]->cnt, 3);
  EXPECT_EQ(hits[1]->createdAt, 1003);
  EXPECT_EQ(hits[1]->indexInConversation, 3);
  EXPECT_EQ(hits[1]->highlight, "meeting");
  EXPECT_EQ(hits[1]->ext.at("s:client_message_id"), "a3");
  auto cjk = hitsOf(helper_.searchMsg("开会"));
  ASSERT_EQ(cjk.size(), 1u);
  EXPECT_EQ(cjk[0]->clientId, "b2");
  EXPECT_EQ(cjk[0]->cnt, 2);
  EXPECT_EQ(cjk[0]->highlight, "开会");
  EXPECT_THAT(search("预算"), ElementsAre("b1:预算"));
}

// Keywords are text to find, never query syntax or SQL: each finds the message that holds it literally,
// or nothing, and none of them fails the statement.
TEST_F(MessageSearchTest, HostileKeywordsAreSearchedAsPlainText) {
  save("q", "c1", 1, "it's a \"quoted\" NEAR OR col:x star*");
  save("p", "c2", 1, "plain words only");
  struct Case {
    std::string keyword;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {"it's", {"q"}},       {"\"", {}},    {"\"quoted\"", {"q"}}, {"*", {}},
      {"NEAR", {"q"}},       {"OR", {"q"}}, {"col:x", {"q"}},      {"plain OR words", {}},
      {"') OR 1=1; --", {}}, {"'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    std::vector<std::string> all;
    for (const auto& hit : hitsOf(helper_.searchMsg(c.keyword))) all.push_back(hit->clientId);
    EXPECT_THAT(all, ElementsAreArray(c.hits));
    std::vector<std::string> inConv;
    for (const auto& hit : hitsOf(helper_.searchMsgInConv(c.keyword, "c1", 100, 10))) inConv.push_back(hit->clientId);
    EXPECT_THAT(inConv, ElementsAreArray(c.hits));
  }
  EXPECT_THAT(search("NEAR"), ElementsAre("q:NEAR"));
}

// A text that holds a NUL byte (\u0000 in the content's JSON) is found by the words around it, and each
// search's highlight is the word found, wherever the NUL stands.
TEST_F(MessageSearchTest, TextsWithNulBytesAnswerTheWordFound) {
  using namespace std::string_literals;
  struct Case {
    const char* where;
    std::string text;
    const char* keyword;
    const char* highlight;
  };
  const Case cases[] = {
      {"before the word", "x\0 budget review"s, "budget", "budget"},
      {"first byte", "\0budget"s, "budget", "budget"},
      {"after the word", "budget\0 review"s, "review", "review"},
      {"between two hits", "budget wo\0rd and the budget again"s, "budget", "budget"},
      {"inside a CJK text", "会\0议 开会"s, "开会", "开会"},
  };
  int64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string id = "n" + std::to_string(++index);
    const std::string conv = "c" + std::to_string(index);
    auto m = save(id, conv, index, c.text);
    ASSERT_NE(m->content.find("\\u0000"), std::string::npos) << m->content;
    EXPECT_THAT(search(c.keyword), ElementsAre(id + ":" + c.highlight));
    std::vector<std::string> inConv;
    for (const auto& hit : hitsOf(helper_.searchMsgInConv(c.keyword, conv, 100, 10))) {
      inConv.push_back(hit->clientId + ":" + hit->highlight);
    }
    EXPECT_THAT(inConv, ElementsAre(id + ":" + c.highlight));
    ASSERT_TRUE(helper_.deleteMessage(conv, id));
  }
}

TEST_F(MessageSearchTest, EditedAndEmptiedTextsLeaveNoOldMatches) {
  auto m = save("e", "c", 1, "first draft");
  EXPECT_THAT(search("draft"), ElementsAre("e:draft"));
  m->content = nlohmann::json{{"text", "final version"}}.dump();
  ASSERT_TRUE(helper_.saveMessage(m));
  EXPECT_THAT(search("draft"), IsEmpty());
  EXPECT_THAT(search("final"), ElementsAre("e:final"));
  m->content = nlohmann::json{{"text", ""}}.dump();
  ASSERT_TRUE(helper_.saveMessage(m));
  EXPECT_THAT(search("final"), IsEmpty());
  EXPECT_EQ(value(db_, "SELECT COUNT(*) FROM search_text"), "0");
  // The external-content index agrees with its table.
  exec(db_, "INSERT INTO search_text_index(search_text_index, rank) VALUES('integrity-check', 1)");
}

TEST_F(MessageSearchTest, DeletedRecalledAndOtherConversationsAreNotFound) {
  save("live", "c", 1, "budget");
  save("gone", "c", 2, "budget");
  auto recalled = save("recalled", "c", 3, "budget");
  recalled->ext["s:is_recalled"] = "true";
  ASSERT_TRUE(helper_.saveMessage(recalled));
  save("elsewhere", "d", 4, "budget");
  ASSERT_TRUE(helper_.deleteMessage("c", "gone"));
  std::vector<std::string> ids;
  for (const auto& hit : hitsOf(helper_.searchMsgInConv("budget", "c", 100, 10))) ids.push_back(hit->clientId);
  EXPECT_THAT(ids, ElementsAre("live"));
}

TEST_F(MessageSearchTest, InConversationPagesBelowTheCursor) {
  for (int i = 1; i <= 5; ++i) save("m" + std::to_string(i), "c", i, "page text");
  auto ids = [&](int64_t cursor, int32_t limit) {
    std::vector<std::string> out;
    for (const auto& hit : hitsOf(helper_.searchMsgInConv("page", "c", cursor, limit))) out.push_back(hit->clientId);
    return out;
  };
  EXPECT_THAT(ids(4, 2), ElementsAre("m3", "m2"));
  EXPECT_THAT(ids(4, 0), IsEmpty());
  EXPECT_THAT(ids(4, -1), ElementsAre("m3", "m2", "m1"));
  EXPECT_THAT(hitsOf(helper_.searchMsgInConv("", "c", 4, 2)), IsEmpty());
  EXPECT_THAT(hitsOf(helper_.searchMsgInConv("page", "", 4, 2)), IsEmpty());
  EXPECT_THAT(hitsOf(helper_.searchMsg("")), IsEmpty());
}

TEST_F(MessageSearchTest, ExtThatIsNotATextMapGivesAnEmptyExt) {
  save("x", "c", 1, "token");
  exec(db_, "UPDATE message_meta SET ext = '{\"a\":\"1\",\"n\":2}'");
  auto hits = hitsOf(helper_.searchMsg("token"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(hits[0]->ext.empty());
}

// A step that fails after the search has read rows is a failed read: the rows read before it are never
// answered as the whole result. The engine's progress handler makes the statement's last step fail (the
// one that would end it), so every row has been read by then; counting its calls in a run that is let
// through first finds that step, the same in the next run on the same rows.
TEST_F(MessageSearchTest, AStepThatFailsAfterRowsFailsTheSearch) {
  ConvDbHelper convs{nullptr};
  ASSERT_EQ(convs.init(db_), 0);
  for (int i = 1; i <= 3; ++i) {
    save("all-" + std::to_string(i), "conv-" + std::to_string(i), i, "budget review");
    save("in-" + std::to_string(i), "c", 10 + i, "budget review");
    auto conversation = std::make_shared<Conversation>();
    conversation->id = "budget-" + std::to_string(i);
    conversation->type = 2;
    conversation->coreInfo.name = "budget team " + std::to_string(i);
    conversation->sortOrder = conversation->lastMsgCreateTime = 100 + i;
    ASSERT_TRUE(convs.saveConversation(conversation));
  }
  // The member rows the search by contact joins, as the member service stores them: one contact in each
  // conversation.
  exec(db_, "CREATE TABLE PARTICIPANT(conversation_id TEXT, user_id INTEGER, deleted INTEGER DEFAULT 0)");
  std::vector<std::shared_ptr<SearchContactMeta>> contacts;
  for (int i = 1; i <= 3; ++i) {
    exec(db_, "INSERT INTO PARTICIPANT(conversation_id, user_id) VALUES ('budget-" + std::to_string(i) + "', " +
                  std::to_string(700 + i) + ")");
    auto meta = std::make_shared<SearchContactMeta>();
    meta->contact = std::make_shared<Contact>();
    meta->contact->uid = std::to_string(700 + i);
    contacts.push_back(std::move(meta));
  }
  struct Case {
    const char* name;
    std::function<Tavrin::Result<size_t>()> search;  // the number of hits
    size_t hits;
  };
  auto count = [](auto found) -> Tavrin::Result<size_t> {
    if (!found.ok()) return found.releaseError();
    return found.value().size();
  };
  const Case cases[] = {
      {"searchMsg", [&] { return count(helper_.searchMsg("budget")); }, 4},
      {"searchMsgInConv", [&] { return count(helper_.searchMsgInConv("budget", "c", 100, 10)); }, 3},
      {"searchConv", [&] { return count(convs.searchConv("budget")); }, 3},
      {"searchConvByContact", [&] { return count(convs.searchConvByContact(contacts)); }, 3},
  };
  struct Progress {
    int64_t calls = 0;
    int64_t failAt = 0;  // 0: never
  } progress;
  sqlite3_progress_handler(
      db_, 1,
      [](void* arg) {
        auto* p = static_cast<Progress*>(arg);
        return ++p->calls == p->failAt ? 1 : 0;
      },
      &progress);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run prepares what the engine keeps for later runs; the second one counts.
    ASSERT_TRUE(c.search().ok());
    progress = {};
    auto whole = c.search();
    ASSERT_TRUE(whole.ok()) << whole.desc();
    EXPECT_EQ(whole.value(), c.hits);
    ASSERT_GT(progress.calls, 0);
    progress = {.calls = 0, .failAt = progress.calls};
    EXPECT_FALSE(c.search().ok());
    EXPECT_EQ(progress.calls, progress.failAt);
    progress = {};
  }
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

// The shared log capture, held by a store test (both are fixtures, so here it is a member).
class HeldLogCapture : public test::LogCapture {
 public:
  using LogCapture::SetUp;
  using LogCapture::takeLines;
  using LogCapture::TearDown;
  void TestBody() override {}
};

// A failed statement is logged and reported with its text; the searches bind what they look for, so that
// text names neither the keyword nor the conversation.
TEST_F(MessageSearchTest, FailedSearchStatementsNameNoKeywordOrConversation) {
  ConvDbHelper convs{nullptr};
  ASSERT_EQ(convs.init(db_), 0);
  exec(db_, "DROP TABLE search_text_index");
  exec(db_, "DROP TABLE search_conv_index");
  const std::string keyword = "Confidential-Budget";
  const std::string conversation = "private-conversation-77";

  HeldLogCapture log;
  log.SetUp();
  EXPECT_FALSE(helper_.searchMsg(keyword).ok());
  EXPECT_FALSE(helper_.searchMsgInConv(keyword, conversation, 5, 3).ok());
  EXPECT_FALSE(convs.searchConv(keyword).ok());
  const auto lines = log.takeLines();
  log.TearDown();

  size_t failures = 0;
  for (const auto& [level, line] : lines) {
    EXPECT_EQ(line.find("Confidential"), std::string::npos) << line;
    EXPECT_EQ(line.find(conversation), std::string::npos) << line;
    if (line.find("SQL执行错误") != std::string::npos) {
      ++failures;
      EXPECT_NE(line.find("simple_query(?)"), std::string::npos) << line;
    }
  }
  EXPECT_GE(failures, 3u);  // one per search at least (the framework may echo each line)
}

}  // namespace
}  // namespace wevra

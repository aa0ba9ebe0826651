// Message state of the resource manager: history pages, recall and the quote marks it leaves, ext
// updates with their versions and edits, local ext changes and the send-failed mark.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/core/request_records.h"
#include "tests/storage/resource_manager_fixture.h"
#include "tests/support/deep_json.h"

namespace wevra::test {
namespace {

class ResourceManagerMsgTest : public ResourceManagerFixture {
 protected:
  std::shared_ptr<MessageObj> sent(const std::string& clientId, int64_t index, int64_t serverId) {
    auto m = message("c", clientId, index, index);
    m->serverId = serverId;
    m->ext["s:server_message_id"] = std::to_string(serverId);
    return m;
  }
  std::shared_ptr<MessageObj> quoting(const std::string& clientId, int64_t index, int64_t quotedServerId,
                                      int32_t type = 7, const std::string& hint = R"({"content":"old"})") {
    auto m = message("c", clientId, index, index, 0, type);
    m->referenceInfo.refMessageId = quotedServerId;
    m->referenceInfo.hint = hint;
    return m;
  }
  int32_t refStatusOf(const std::string& clientId) {
    return rm_->getCopyMessageWithClientId("c", clientId)->referenceInfo.refMessageStatus;
  }
};

TEST_F(ResourceManagerMsgTest, HistoryPagesSkipInvisibleMessages) {
  start();
  addConversation("c");
  for (int64_t i = 1; i <= 40; ++i) {
    // Every fourth message is invisible.
    put(message("c", "m" + std::to_string(i), i * 10, i * 10, 0, i % 4 == 0 ? 50001 : 7));
  }
  MessageList list;
  bool hasMore = false;
  rm_->getMessageList("c", 401, 20, true, list, hasMore, false);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_TRUE(hasMore);
  EXPECT_EQ(list.front()->clientId(), "m39");  // newest first, m40 is invisible
  EXPECT_EQ(list.back()->clientId(), "m14");

  rm_->getMessageList("c", 100, 20, true, list, hasMore, true);
  EXPECT_EQ(list.size(), 8u);  // 10..100 hold ten messages, two of them invisible
  EXPECT_FALSE(hasMore);

  rm_->getMessageList("c", 200, 3, false, list, hasMore, true);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front()->clientId(), "m21");  // oldest first; m20 is invisible
  EXPECT_TRUE(hasMore);

  // Bad arguments leave both outputs alone.
  hasMore = true;
  rm_->getMessageList("c", 0, 3, false, list, hasMore, true);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(hasMore);
}

// A system message and a notice whose edits change whether the host may see them: each history page answers
// for the content as it stands, whichever message cache holds the messages (the normal cache edits its
// record in place; the others read the edited row back).
TEST_F(ResourceManagerMsgTest, HistoryPagesFollowContentEdits) {
  // Hidden for the fixture's app version 1.0.0, and each edit below keeps the content's size.
  const std::string hiddenSystem = R"({"pc_filter_max_version":"1.0.0"})";
  const std::string shownSystem = R"({"pc_filter_max_version":"0.9.9"})";
  const std::string hiddenNotice = R"({"nolType":100200})";
  const std::string shownNotice = R"({"nolType":100201})";
  const char* const caches[] = {"", R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"lru"})",
                                R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"no"})"};
  for (const char* ab : caches) {
    SCOPED_TRACE(ab);
    TearDown();
    SetUp();
    start(ab, true);
    addConversation("c");
    put(sent("text-1", 10, 901));
    auto system = sent("system", 20, 902);
    system->type = 1;
    system->content = hiddenSystem;
    put(system);
    auto notice = sent("notice", 30, 903);
    notice->type = 1002;
    notice->content = hiddenNotice;
    put(notice);
    put(sent("text-4", 40, 904));

    auto page = [this] {
      MessageList list;
      bool hasMore = false;
      rm_->getMessageList("c", 100, 10, true, list, hasMore, false);
      std::vector<std::string> ids;
      for (const auto& m : list) {
        ids.push_back(m->clientId());
      }
      return ids;
    };
    int64_t version = 1;
    auto edit = [&](const std::shared_ptr<MessageObj>& stored, const std::string& content) {
      auto update = std::make_shared<MessageObj>(*stored);
      update->content = content;
      update->version = ++version;
      update->ext["s:edit_info"] = R"({"content_is_edited":true})";
      MessageList changed;
      ASSERT_NE(rm_->updateMessageExt(update, changed), nullptr);
    };
    EXPECT_EQ(page(), (std::vector<std::string>{"text-4", "text-1"}));
    edit(system, shownSystem);
    EXPECT_EQ(page(), (std::vector<std::string>{"text-4", "system", "text-1"}));
    edit(notice, shownNotice);
    EXPECT_EQ(page(), (std::vector<std::string>{"text-4", "notice", "system", "text-1"}));
    edit(system, hiddenSystem);
    EXPECT_EQ(page(), (std::vector<std::string>{"text-4", "notice", "text-1"}));
    // A copy handed out before an edit keeps answering for the content it holds.
    auto before = rm_->getCopyMessageWithClientId("c", "notice");
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(before->isVisible("", "1.0.0"));
    edit(notice, hiddenNotice);
    EXPECT_EQ(page(), (std::vector<std::string>{"text-4", "text-1"}));
    EXPECT_TRUE(before->isVisible("", "1.0.0"));
    EXPECT_FALSE(rm_->getCopyMessageWithClientId("c", "notice")->isVisible("", "1.0.0"));
  }
}

TEST_F(ResourceManagerMsgTest, RecallMarksOnlyTheMessagesThatQuoteIt) {
  start();
  addConversation("c");
  put(sent("quoted", 10000, 555));
  put(quoting("quotes-555", 20000, 555));
  put(quoting("quotes-nothing", 30000, 0));
  // A local message that never reached the server: server id 0, like every message that quotes nothing.
  put(message("c", "local", 40000, 40000));

  MessageList changed;
  rm_->markMessageRecalled("c", "local", 0, 1, changed);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(refStatusOf("quotes-nothing"), 0);

  changed.clear();
  rm_->markMessageRecalled("c", "not stored", 555, 2, changed);  // found by its server id
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]->clientId(), "quoted");
  EXPECT_EQ(changed[1]->clientId(), "quotes-555");
  EXPECT_EQ(refStatusOf("quotes-555"), 3);
  EXPECT_EQ(refStatusOf("quotes-nothing"), 0);

  // Deleting marks the quoting messages with 4 and reports only them.
  changed.assign(1, nullptr);
  rm_->markRefMessageDeleted(rm_->getCopyMessageWithClientId("c", "quoted"), changed);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(refStatusOf("quotes-555"), 4);
  rm_->markRefMessageDeleted(rm_->getCopyMessageWithClientId("c", "local"), changed);
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(refStatusOf("quotes-nothing"), 0);
}

// A recall quoted by two messages among many, under every message cache: both are marked, also the one
// saved first (long out of the bounded cache) and after the conversation was dropped from memory and
// loaded again; server-id lookups follow a changed server id the same way.
TEST_F(ResourceManagerMsgTest, RecallAmongManyMarksBothQuotingMessages) {
  for (const char* ab : {"", R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"lru"})",
                         R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"no"})"}) {
    SCOPED_TRACE(ab);
    TearDown();
    SetUp();
    start(ab, true);
    addConversation("c");
    put(quoting("early", 10, 9999));
    put(sent("target", 20, 9999));
    for (int64_t i = 1; i <= 1200; ++i) {
      auto m = sent("s" + std::to_string(i), 100 + i, 5000 + i);
      m->referenceInfo.refMessageId = 5000 + i - 1;
      put(m);
    }
    put(quoting("late", 20000, 9999));
    // A store unit that the stores refused: the caches drop what it touched of the conversation.
    auto dropFromMemory = [this] {
      EXPECT_FALSE(rm_->runStoreUnit([this] {
        (void)rm_->getCopyMessageWithClientId("c", "early");
        return false;
      }));
    };
    dropFromMemory();

    MessageList changed;
    rm_->markMessageRecalled("c", "target", 9999, 7, changed);
    std::vector<std::string> ids;
    for (const auto& m : changed) {
      ids.push_back(m->clientId());
    }
    // The recalled message first; the store-backed caches answer the quoting ones in the store's order.
    ASSERT_EQ(ids.size(), 3u);
    std::sort(ids.begin() + 1, ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"target", "early", "late"}));
    EXPECT_EQ(refStatusOf("early"), 3);
    EXPECT_EQ(refStatusOf("late"), 3);
    EXPECT_EQ(db_->getMessageWithClientId("c", "early")->referenceInfo.refMessageStatus, 3);
    EXPECT_EQ(refStatusOf("s600"), 0);

    // The next recall in the chain finds its one quoting message.
    changed.clear();
    rm_->markMessageRecalled("c", "s599", 5599, 8, changed);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1]->clientId(), "s600");

    auto renumbered = sent("s700", 800, 7777);
    renumbered->referenceInfo.refMessageId = 5699;
    put(renumbered);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_NE(rm_->getCopyMessageWithServerId("c", 7777), nullptr);
      EXPECT_EQ(rm_->getCopyMessageWithServerId("c", 7777)->clientId(), "s700");
      EXPECT_EQ(rm_->getCopyMessageWithServerId("c", 5700), nullptr);
      EXPECT_EQ(rm_->getCopyMessageWithServerId("c", 9999)->clientId(), "target");
      dropFromMemory();
    }
  }
}

// Ext updates of a message the server never numbered: its quote work would reach every message that
// quotes nothing (quote server id 0), so it does none.
TEST_F(ResourceManagerMsgTest, ExtUpdatesWithoutAServerIdMarkNoQuotes) {
  start();
  addConversation("c");
  put(quoting("quotes-nothing", 10000, 0));
  const struct {
    const char* name;
    bool storedRecalled;
    int64_t updateVersion;  // the stored version is 1
    const char* editCount;  // null: absent
    bool recalledByUpdate;
    std::vector<std::string> changed;
  } cases[] = {
      {"an edit", false, 2, "1", false, {"local-0"}},
      {"a recall", false, 2, nullptr, true, {"local-1"}},
      {"an older update of a recalled message", true, 1, nullptr, true, {}},
  };
  int64_t index = 20000;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clientId = "local-" + std::to_string(n++);
    auto local = message("c", clientId, index, index);
    index += 10000;
    if (c.storedRecalled) {
      local->ext["s:is_recalled"] = "true";
    }
    put(local);
    auto update = std::make_shared<MessageObj>(*local);
    update->version = c.updateVersion;
    update->content = R"({"text":"new words"})";
    if (c.editCount != nullptr) {
      update->ext["s:edit_count"] = c.editCount;
      update->ext["s:edit_info"] = R"({"content_is_edited":true,"content_editor":1,"content_edit_time":2})";
    }
    if (c.recalledByUpdate) {
      update->ext["s:is_recalled"] = "true";
    }
    ASSERT_EQ(update->ext.count("s:server_message_id"), 0u);
    MessageList changed;
    rm_->updateMessageExt(update, changed);
    std::vector<std::string> changedIds;
    for (const auto& m : changed) {
      changedIds.push_back(m ? m->clientId() : "null");
    }
    EXPECT_EQ(changedIds, c.changed);
    auto untouched = rm_->getCopyMessageWithClientId("c", "quotes-nothing");
    EXPECT_EQ(untouched->referenceInfo.refMessageStatus, 0);
    EXPECT_EQ(untouched->referenceInfo.hint, R"({"content":"old"})");
  }
}

// Without a cache the store's server-id read also answers deleted rows; none may come back to life.
TEST_F(ResourceManagerMsgTest, ChangesReachLiveMessagesOnly) {
  start(R"({"memory_opt_conv_cache":"normal","memory_opt_msg_cache":"no"})", true);
  addConversation("c");
  put(sent("deleted", 10000, 777));
  rm_->deleteMessage("c", "deleted");
  ASSERT_NE(db_->getMessageWithServerId("c", 777), nullptr);

  MessageList changed;
  rm_->markMessageRecalled("c", "other", 777, 1, changed);
  EXPECT_TRUE(changed.empty());
  auto update = sent("", 10000, 777);
  update->ext.erase("s:client_message_id");
  update->version = 9;
  EXPECT_EQ(rm_->updateMessageExt(update, changed), nullptr);
  EXPECT_TRUE(changed.empty());
  // A property update names its message by client id, which answers live rows only.
  auto reaction = sent("deleted", 10000, 777);
  reaction->version = 9;
  MessageProperty like;
  like.key = "se:like";
  like.messageId = "deleted";
  like.conversationId = "c";
  like.userId = "555";
  like.createTime = 1700000000;
  reaction->property["se:like"] = {like};
  EXPECT_EQ(rm_->updatePropertyMsg(reaction), nullptr);
  auto row = db_->getMessageWithServerId("c", 777);
  EXPECT_EQ(row->ext.count("s:is_recalled"), 0u);
  EXPECT_TRUE(row->property.empty());
  EXPECT_EQ(row->version, 1);
}

TEST_F(ResourceManagerMsgTest, ExtUpdateTakesNewerVersionsAndKeepsTheClientId) {
  start();
  addConversation("c");
  put(sent("m", 10000, 900));

  // Found by its server id; the update carries no client id.
  auto update = sent("", 10000, 900);
  update->ext.erase("s:client_message_id");
  update->ext["biz"] = "1";
  update->version = 2;
  MessageList changed;
  auto answer = rm_->updateMessageExt(update, changed);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->clientId(), "m");
  EXPECT_EQ(answer->ext.at("biz"), "1");
  auto stored = rm_->getCopyMessageWithClientId("c", "m");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->version, 2);
  EXPECT_EQ(db_->getMessageWithClientId("c", "m")->ext.at("biz"), "1");

  // The same version again changes nothing.
  update->ext["biz"] = "2";
  changed.clear();
  EXPECT_EQ(rm_->updateMessageExt(update, changed), nullptr);
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "m")->ext.at("biz"), "1");
}

TEST_F(ResourceManagerMsgTest, AnEditRewritesTheQuotesOfQuotingMessages) {
  start();
  addConversation("c");
  put(sent("edited", 10000, 321));
  put(quoting("text-quote", 20000, 321, 7));
  put(quoting("raw-quote", 30000, 321, 27));
  put(quoting("other-type", 40000, 321, 5));
  put(quoting("broken-hint", 50000, 321, 7, ""));

  auto update = sent("edited", 10000, 321);
  update->content = R"({"text":"new words"})";
  update->ext["s:edit_count"] = "1";
  update->ext["s:edit_info"] = R"({"content_is_edited":true,"content_editor":1,"content_edit_time":2})";
  update->version = 5;
  MessageList changed;
  ASSERT_NE(rm_->updateMessageExt(update, changed), nullptr);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "edited")->content, update->content);
  // The four quoting messages, then the edited one.
  ASSERT_EQ(changed.size(), 5u);
  auto hintOf = [&](const std::string& clientId) {
    return nlohmann::json::parse(rm_->getCopyMessageWithClientId("c", clientId)->referenceInfo.hint);
  };
  EXPECT_EQ(hintOf("text-quote")["content"], "new words");
  EXPECT_EQ(hintOf("text-quote")["is_edit"], true);
  EXPECT_EQ(hintOf("raw-quote")["refmsg_content"], update->content);
  EXPECT_EQ(hintOf("raw-quote")["content"], "old");
  EXPECT_EQ(hintOf("other-type")["content"], "old");
  EXPECT_EQ(hintOf("other-type")["is_edit"], true);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "broken-hint")->referenceInfo.hint, "");
}

// A quote hint nested past the JSON bound is one that does not parse: the quoting message is saved and
// listed with its hint as it was, while a hint within the bound is rewritten as any other. The edit runs on
// a stack the size of a pool thread's.
TEST_F(ResourceManagerMsgTest, AnEditLeavesADeeplyNestedQuoteHintAsItWas) {
  start();
  addConversation("c");
  const std::string shallow = test::nestedObject(R"("content":"old")", kShallowJsonLevels);
  const std::string deep = test::nestedObject(R"("content":"old")", kDeepJsonLevels);
  put(sent("edited", 10000, 321));
  put(quoting("shallow-quote", 20000, 321, 7, shallow));
  put(quoting("deep-quote", 30000, 321, 7, deep));

  auto update = sent("edited", 10000, 321);
  update->content = test::nestedObject(R"("text":"new words")", kDeepJsonLevels);
  update->ext["s:edit_count"] = "1";
  update->ext["s:edit_info"] = R"({"content_is_edited":true,"content_editor":1,"content_edit_time":2})";
  update->version = 5;
  MessageList changed;
  std::shared_ptr<MessageObj> answer;
  onDefaultStackThread([&] { answer = rm_->updateMessageExt(update, changed); });
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "edited")->content, update->content);
  // The two quoting messages, then the edited one.
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "deep-quote")->referenceInfo.hint, deep);
  const auto rewritten =
      nlohmann::json::parse(rm_->getCopyMessageWithClientId("c", "shallow-quote")->referenceInfo.hint);
  // The edited content is nested past the bound too: its text reads as missing.
  EXPECT_EQ(rewritten["content"], "");
  EXPECT_EQ(rewritten["is_edit"], true);
  EXPECT_EQ(rewritten["nest"], nlohmann::json::parse(shallow)["nest"]);

  // Within the bound, the edited text reaches the shallow quote.
  auto next = sent("edited", 10000, 321);
  next->content = test::nestedObject(R"("text":"newer")", kShallowJsonLevels);
  next->ext = update->ext;
  next->ext["s:edit_count"] = "2";
  next->version = 6;
  changed.clear();
  onDefaultStackThread([&] { answer = rm_->updateMessageExt(next, changed); });
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(nlohmann::json::parse(rm_->getCopyMessageWithClientId("c", "shallow-quote")->referenceInfo.hint)["content"],
            "newer");
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "deep-quote")->referenceInfo.hint, deep);
}

TEST_F(ResourceManagerMsgTest, LocalExtChangesAndTheSendFailedMark) {
  start();
  addConversation("c");
  auto m = message("c", "m", 10000, 10000);
  m->localExt = {{"x", "0"}, {"y", "2"}};
  put(m);
  rm_->modifyMessageLocalExt(
      "c", "m", std::make_shared<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"x", "1"}}));
  auto stored = rm_->getCopyMessageWithClientId("c", "m");
  EXPECT_EQ(stored->localExt, (MessageExtMap{{"x", "1"}, {"y", "2"}}));

  auto entry = std::make_shared<BatchModifyLocalExtProps>();
  entry->convId = "c";
  entry->clientId = "m";
  entry->ext = {{"z", "3"}};
  auto missing = std::make_shared<BatchModifyLocalExtProps>();
  missing->convId = "c";
  missing->clientId = "missing";
  rm_->batchModifyMessageLocalExt({nullptr, missing, entry});
  EXPECT_EQ(db_->getMessageWithClientId("c", "m")->localExt.at("z"), "3");

  rm_->markMessageSendFailed("c", "m");
  EXPECT_EQ(db_->getMessageWithClientId("c", "m")->flightStatus, -1);
}

}  // namespace
}  // namespace wevra::test

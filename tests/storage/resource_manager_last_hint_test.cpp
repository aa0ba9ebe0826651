// The last and hint message of a conversation after saves, recalls and deletions, with the host's
// not-hint table, and the max index and order that the next local message takes its index from.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage/resource_manager_fixture.h"

namespace wevra::test {
namespace {

// Messages of type 7 whose content names subtype 5 may not be hints.
void notHintSubtype5(ImBiz::ImOption& record) {
  auto* config = record.mutable_notfloathintconfig();
  config->set_enable(true);
  (*config->mutable_not_hint_messages())["7"].add_types(5);
}

class ResourceManagerLastHintTest : public ResourceManagerFixture {
 protected:
  std::shared_ptr<MessageObj> notHint(const std::string& conv, const std::string& clientId, int64_t index) {
    auto m = message(conv, clientId, index, index, 1000 + index);
    m->content = R"({"text":"hi","nolType":5})";
    return m;
  }
  std::string lastOf(const std::string& id) { return copyOf(id)->lastMsgUuid; }
  std::string hintOf(const std::string& id) { return copyOf(id)->hintMsgUuid; }
};

TEST_F(ResourceManagerLastHintTest, SaveRecallAndDeleteKeepLastAndHint) {
  start("", false, notHintSubtype5);
  addConversation("c");
  EXPECT_TRUE(put(message("c", "m1", 10000, 10000, 1000)));
  EXPECT_TRUE(put(message("c", "m2", 20000, 20000, 2000)));
  EXPECT_TRUE(put(notHint("c", "n3", 30000)));
  EXPECT_EQ(lastOf("c"), "n3");
  EXPECT_EQ(hintOf("c"), "m2");
  EXPECT_EQ(stored("c")->lastMsgUuid, "n3");
  EXPECT_EQ(stored("c")->hintMsgUuid, "m2");

  // An older message moves neither.
  EXPECT_FALSE(put(message("c", "old", 5000, 5000, 500)));
  EXPECT_EQ(lastOf("c"), "n3");
  // An invisible newer one neither.
  EXPECT_FALSE(put(message("c", "cmd", 40000, 40000, 4000, 50001)));
  EXPECT_EQ(lastOf("c"), "n3");

  // Recalling the hint message recomputes both from the local messages; a recalled message stays
  // visible (the host shows it as recalled), so it is found again, now marked.
  MessageList changed;
  rm_->markMessageRecalled("c", "m2", 0, 1700000000, changed);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]->ext.at("s:is_recalled"), "true");
  EXPECT_EQ(changed[0]->localExt.at("s:text_recall_timestamp"), "1700000000");
  auto c = copyOf("c");
  EXPECT_EQ(c->lastMsgUuid, "n3");
  ASSERT_NE(c->hintMessage, nullptr);
  EXPECT_EQ(c->hintMsgUuid, "m2");
  EXPECT_TRUE(c->hintMessage->isRecalled());

  // Deleting the last message, as the facade does: delete, then recompute.
  rm_->deleteMessage("c", "n3");
  EXPECT_TRUE(rm_->updateMsgInfoWithRecallOrDeleteMsg("c", "n3"));
  EXPECT_EQ(lastOf("c"), "m2");
  EXPECT_EQ(stored("c")->lastMsgUuid, "m2");
  // A message that is neither changes nothing.
  EXPECT_FALSE(rm_->updateMsgInfoWithRecallOrDeleteMsg("c", "old"));

  // With no visible message left, both go, in the cache and in the store.
  for (const char* id : {"m2", "m1", "old"}) {
    rm_->deleteMessage("c", id);
  }
  EXPECT_TRUE(rm_->updateMsgInfoWithRecallOrDeleteMsg("c", "m2"));
  c = copyOf("c");
  EXPECT_EQ(c->lastMessage, nullptr);
  EXPECT_EQ(c->hintMessage, nullptr);
  EXPECT_EQ(stored("c")->lastMsgUuid, "");
  EXPECT_EQ(stored("c")->hintMsgUuid, "");
}

TEST_F(ResourceManagerLastHintTest, SameOrderReplacesTheLastMessage) {
  start();
  addConversation("c");
  put(message("c", "a", 10000, 10000));
  EXPECT_TRUE(put(message("c", "b", 10001, 10000)));
  EXPECT_EQ(lastOf("c"), "b");
}

TEST_F(ResourceManagerLastHintTest, MaxIndexAndOrderRiseWithEverySavedMessage) {
  start();
  addConversation("c");
  // No last message yet: the early answer still raises them.
  put(message("c", "first", 10000, 10100));
  auto c = copyOf("c");
  EXPECT_EQ(c->maxIndex, 10000);
  EXPECT_EQ(c->maxOrder, 10100);
  // An invisible message answers false, and still raises them, in the store too.
  EXPECT_FALSE(put(message("c", "invisible", 20000, 20100, 0, 60001)));
  c = copyOf("c");
  EXPECT_EQ(c->maxIndex, 20000);
  EXPECT_EQ(c->maxOrder, 20100);
  EXPECT_EQ(stored("c")->maxIndex, 20000);
  EXPECT_EQ(stored("c")->maxOrder, 20100);
  // A recalled message too.
  auto recalled = message("c", "recalled", 30000, 30100);
  recalled->ext["s:is_recalled"] = "true";
  put(recalled);
  EXPECT_EQ(stored("c")->maxIndex, 30000);
  // Lower values never lower them.
  put(message("c", "older", 5000, 5000));
  EXPECT_EQ(copyOf("c")->maxIndex, 30000);
}

TEST_F(ResourceManagerLastHintTest, SortOrderFollowsFloatingMessagesOnly) {
  start("", false, [](ImBiz::ImOption& record) {
    auto* config = record.mutable_notfloathintconfig();
    config->set_enable(true);
    (*config->mutable_not_float_messages())["7"].add_types(9);
  });
  addConversation("c");
  put(message("c", "a", 10000, 10000, 1000));  // first message: the search runs, the sort order stays
  EXPECT_TRUE(put(message("c", "b", 20000, 20000, 2000)));
  EXPECT_EQ(copyOf("c")->sortOrder, 2000);
  auto quiet = message("c", "quiet", 30000, 30000, 3000);
  quiet->content = R"({"text":"x","nolType":9})";
  EXPECT_TRUE(put(quiet));  // it is the new last message, but it does not float
  auto c = copyOf("c");
  EXPECT_EQ(c->lastMsgUuid, "quiet");
  EXPECT_EQ(c->sortOrder, 2000);
}

TEST_F(ResourceManagerLastHintTest, StaleStoredIdsAreReplacedByTheSearch) {
  start();
  addConversation("c");
  put(message("c", "gone", 10000, 10000));
  put(message("c", "visible", 5000, 500));
  // The store lost "gone" behind this instance's back; a new resource manager starts on the same files.
  db_->deleteMessage("c", "gone");
  rm_ = std::make_shared<ResourceManager>(ctx_.get(), db_);
  rm_->init();
  EXPECT_EQ(stored("c")->lastMsgUuid, "gone");
  EXPECT_EQ(lastOf("c"), "visible");
  EXPECT_EQ(stored("c")->lastMsgUuid, "visible");
}

TEST_F(ResourceManagerLastHintTest, TheListFormSearchesFurtherBackThanARecalculation) {
  start("", false, notHintSubtype5);
  addConversation("c");
  put(message("c", "hint", 1, 1));
  // 2001 newer messages that may not be hints: more than ten pages of 200.
  for (int64_t i = 2; i <= 2002; ++i) {
    db_->saveMessage(notHint("c", "n" + std::to_string(i), i));
  }
  ConversationList one{db_->loadConversationWithConvId("c")};
  one[0]->lastMsgUuid.clear();
  one[0]->hintMsgUuid.clear();
  rm_->queryConversationLastAndHintMessage(one);
  EXPECT_EQ(one[0]->lastMsgUuid, "n2002");
  EXPECT_EQ(one[0]->hintMsgUuid, "hint");
}

// Under every message cache: a later read of the conversation must not find the removed messages again.
TEST_F(ResourceManagerLastHintTest, DeletionBelowTheLastIndexDropsTheHintAndTheReactedMessageBelowTheTarget) {
  for (const char* ab : {"", R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"lru"})",
                         R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"no"})"}) {
    SCOPED_TRACE(ab);
    TearDown();
    SetUp();
    start(ab, true, notHintSubtype5);
    addConversation("c");
    put(message("c", "mine", 10000, 10000, 0, 7, user_));
    put(message("c", "h", 20000, 20000));
    put(notHint("c", "last", 40000));
    ASSERT_EQ(hintOf("c"), "h");
    // Another user's reaction to the current user's message below the target.
    auto update = rm_->getCopyMessageWithClientId("c", "mine");
    update->version = 2;
    MessageProperty like;
    like.key = "se:like";
    like.messageId = "mine";
    like.conversationId = "c";
    like.userId = "555";
    like.createTime = 3000;
    update->property["se:like"] = {like};
    auto reacted = rm_->updatePropertyMsg(update);
    ASSERT_NE(reacted, nullptr);
    ASSERT_TRUE(rm_->updateMsgInfoWithSaveMsg("c", reacted));
    ASSERT_NE(copyOf("c")->propertyMessage, nullptr);

    rm_->deleteConversation("c", 30000);
    auto c = copyOf("c");
    EXPECT_EQ(c->lastMsgUuid, "last");
    // "h" is deleted, and no message above the target may be a hint.
    EXPECT_EQ(c->hintMessage, nullptr);
    EXPECT_EQ(c->hintMsgUuid, "");
    EXPECT_EQ(stored("c")->hintMsgUuid, "");
    // "mine" is deleted too; only the pointer goes, the summary stays until a newer reaction replaces it.
    EXPECT_EQ(c->propertyMessage, nullptr);
    EXPECT_EQ(c->getPropertyInfo().clientId, "mine");
  }
}

// Saves from several threads at once, with readers taking copies meanwhile: the lock keeps the derived
// values consistent with the messages, whatever the interleaving.
TEST_F(ResourceManagerLastHintTest, ConcurrentSavesKeepTheConversationConsistent) {
  start();
  addConversation("c");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int64_t index = (i * kThreads + t + 1) * 10;
        put(message("c", "m" + std::to_string(index), index, index, index));
        auto copy = rm_->getCopyConversation("c");
        ASSERT_NE(copy, nullptr);
        if (copy->lastMessage) {
          EXPECT_EQ(copy->lastMessage->clientId(), copy->lastMsgUuid);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const int64_t highest = kThreads * kPerThread * 10;
  auto c = copyOf("c");
  EXPECT_EQ(c->maxIndex, highest);
  EXPECT_EQ(c->lastMsgUuid, "m" + std::to_string(highest));
  EXPECT_EQ(stored("c")->lastMsgUuid, c->lastMsgUuid);
  EXPECT_EQ(db_->getLocalMsgCounts("c"), kThreads * kPerThread);
}

TEST_F(ResourceManagerLastHintTest, ConvAndLastMsgHandsOutCopies) {
  start();
  addConversation("c");
  put(message("c", "m", 10000, 10000));
  ConversationMessageV2 out;
  rm_->getConvAndLastMsg("c", out);
  ASSERT_NE(out.conversation, nullptr);
  ASSERT_EQ(out.messages.size(), 1u);
  ASSERT_NE(out.messages[0], nullptr);
  EXPECT_EQ(out.messages[0]->clientId(), "m");
  // Changing what was handed out changes nothing cached.
  out.messages[0]->content = "changed";
  out.conversation->lastMessage->content = "changed";
  ConversationMessageV2 again;
  rm_->getConvAndLastMsg("c", again);
  EXPECT_NE(again.messages[0]->content, "changed");
  EXPECT_NE(again.conversation->lastMessage->content, "changed");

  ConversationMessageV2 untouched;
  rm_->getConvAndLastMsg("missing", untouched);
  EXPECT_EQ(untouched.conversation, nullptr);
  EXPECT_TRUE(untouched.messages.empty());
}

// The three message caches, as the A/B values choose them (the reference-info upgrade being complete).
const char* const kMsgCaches[] = {"", R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"lru"})",
                                  R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"no"})"};

constexpr int32_t kHiddenType = 50001;  // a command message: stored, never shown

class ResourceManagerHiddenHistoryTest : public ResourceManagerLastHintTest {
 protected:
  void restart(const char* ab) {
    TearDown();
    SetUp();
    start(ab, true);
  }
  static std::shared_ptr<MessageObj> hidden(const std::string& conv, const std::string& clientId, int64_t order) {
    return message(conv, clientId, order, order, 1000 + order, kHiddenType);
  }
  // Written behind the resource manager, in one transaction, before anything reads the conversation.
  void writeBehind(const std::vector<std::shared_ptr<MessageObj>>& messages) {
    ASSERT_TRUE(db_->runInOneTransaction("test", [&] {
      for (const auto& m : messages) {
        if (!db_->saveMessage(m)) {
          return false;
        }
      }
      return true;
    }));
  }
  bool deleteAsTheFacadeDoes(const std::string& conv, const std::string& clientId) {
    rm_->deleteMessage(conv, clientId);
    return rm_->updateMsgInfoWithRecallOrDeleteMsg(conv, clientId);
  }
};

// More hidden messages than one search reads, then visible ones: every answer is the one the search gives,
// also after the search found nothing and was not run again.
TEST_F(ResourceManagerHiddenHistoryTest, HiddenOnlyConversationThenAVisibleOne) {
  for (const char* ab : kMsgCaches) {
    SCOPED_TRACE(ab);
    restart(ab);
    // Beside it, a conversation whose messages are shown.
    std::vector<std::shared_ptr<MessageObj>> behind;
    for (int64_t order = 1; order <= 2000; ++order) {
      behind.push_back(hidden("c", "h" + std::to_string(order), order));
      behind.push_back(message("busy", "b" + std::to_string(order), order, order, 1000 + order));
    }
    writeBehind(behind);
    addConversation("c");
    addConversation("busy");
    for (int64_t order = 2001; order <= 2100; ++order) {
      // Each save searches, or answers as the search would: nothing, so the conversation is reported.
      ASSERT_TRUE(put(hidden("c", "h" + std::to_string(order), order)));
      ASSERT_EQ(copyOf("c")->lastMessage, nullptr);
    }
    ASSERT_TRUE(put(message("busy", "b2001", 2001, 2001, 3001)));
    auto c = copyOf("c");
    EXPECT_EQ(c->lastMessage, nullptr);
    EXPECT_EQ(c->hintMessage, nullptr);
    EXPECT_EQ(stored("c")->lastMsgUuid, "");
    EXPECT_EQ(lastOf("busy"), "b2001");

    EXPECT_TRUE(put(message("c", "v", 3000, 3000, 5000)));
    EXPECT_EQ(lastOf("c"), "v");
    EXPECT_EQ(hintOf("c"), "v");
    EXPECT_EQ(stored("c")->lastMsgUuid, "v");
    EXPECT_FALSE(put(hidden("c", "after", 3001)));
    EXPECT_EQ(lastOf("c"), "v");

    // Deleting the one visible message leaves none again; the next hidden one finds that out again.
    EXPECT_TRUE(deleteAsTheFacadeDoes("c", "v"));
    c = copyOf("c");
    EXPECT_EQ(c->lastMessage, nullptr);
    EXPECT_EQ(c->hintMessage, nullptr);
    EXPECT_EQ(stored("c")->lastMsgUuid, "");
    EXPECT_TRUE(put(hidden("c", "later", 3002)));
    EXPECT_EQ(copyOf("c")->lastMessage, nullptr);

    // A recalled message stays shown (as recalled): recalling the last one finds it again.
    EXPECT_TRUE(put(message("c", "w", 4000, 4000, 6000)));
    MessageList changed;
    rm_->markMessageRecalled("c", "w", 0, 1700000000, changed);
    c = copyOf("c");
    ASSERT_NE(c->lastMessage, nullptr);
    EXPECT_EQ(c->lastMsgUuid, "w");
    EXPECT_TRUE(c->lastMessage->isRecalled());
  }
}

// A visible message just out of the search's reach behind 2000 newer hidden ones: what changes the
// messages within reach changes the answer, and what does not, does not.
TEST_F(ResourceManagerHiddenHistoryTest, TheSearchAnswersAfterEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* last;
  };
  const Case cases[] = {
      {"hidden added above", [this] { put(hidden("c", "new", 5000)); }, ""},
      {"hidden added below", [this] { put(hidden("c", "new", 5)); }, ""},
      {"hidden changed in place", [this] { rm_->markMessageSendFailed("c", "h2010"); }, ""},
      {"hidden saved again", [this] { put(hidden("c", "h2010", 2010)); }, ""},
      {"newest hidden deleted", [this] { deleteAsTheFacadeDoes("c", "h2010"); }, "deep"},
      {"oldest hidden deleted", [this] { deleteAsTheFacadeDoes("c", "h11"); }, "deep"},
      {"hidden moved below it", [this] { put(hidden("c", "h2010", 1)); }, "deep"},
      {"hidden saved as shown", [this] { put(message("c", "h1500", 1500, 1500, 2500)); }, "h1500"},
  };
  for (const char* ab : kMsgCaches) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ab) + " / " + c.name);
      restart(ab);
      std::vector<std::shared_ptr<MessageObj>> behind{message("c", "deep", 10, 10, 1010)};
      for (int64_t order = 11; order <= 2010; ++order) {
        behind.push_back(hidden("c", "h" + std::to_string(order), order));
      }
      writeBehind(behind);
      addConversation("c");
      ASSERT_EQ(copyOf("c")->lastMessage, nullptr);
      // Searched again on every fetch before, answered from memory now; both must agree.
      ASSERT_EQ(copyOf("c")->lastMessage, nullptr);
      c.change();
      EXPECT_EQ(lastOf("c"), c.last);
      EXPECT_EQ(stored("c")->lastMsgUuid, c.last);
    }
  }
}

// The memory that a search found nothing visible holds for the app version it was judged by: system messages
// hidden from one version are found, as last and hint message, once the options name a version that shows
// them; under the same version again nothing is searched for.
TEST_F(ResourceManagerHiddenHistoryTest, AnotherAppVersionFindsTheMessagesItShows) {
  const auto useVersion = [this](const std::string& version) {
    ImBiz::ImOption record = ctx_->getOption()->record();
    record.set_versioncode(version);
    ctx_->updateOption(ImOption(record));
  };
  for (const char* ab : kMsgCaches) {
    SCOPED_TRACE(ab);
    restart(ab);
    addConversation("c");
    // Hidden from 1.0.0 (the fixture's version) on.
    for (int64_t order = 1; order <= 3; ++order) {
      auto system = message("c", "s" + std::to_string(order), order, order, 1000 + order, 1);
      system->content = R"({"text":"upgrade","pc_filter_min_version":"1.0.0"})";
      ASSERT_TRUE(put(system));
    }
    ASSERT_EQ(copyOf("c")->lastMessage, nullptr);
    useVersion("1.0.0");
    ASSERT_EQ(copyOf("c")->lastMessage, nullptr);
    EXPECT_EQ(stored("c")->lastMsgUuid, "");

    useVersion("0.9.5");
    auto c = copyOf("c");
    ASSERT_NE(c->lastMessage, nullptr);
    EXPECT_EQ(c->lastMsgUuid, "s3");
    EXPECT_EQ(c->hintMsgUuid, "s3");
    EXPECT_EQ(stored("c")->lastMsgUuid, "s3");
    // The next hidden-for-everyone message changes nothing that was found.
    EXPECT_FALSE(put(hidden("c", "after", 4)));
    EXPECT_EQ(lastOf("c"), "s3");
  }
}

// A conversation deleted while its search was known to find nothing starts afresh: what the store holds
// for it afterwards is searched. (The store-backed caches see messages written behind them.)
TEST_F(ResourceManagerHiddenHistoryTest, DeletedConversationIsSearchedAfresh) {
  for (const char* ab : {kMsgCaches[1], kMsgCaches[2]}) {
    SCOPED_TRACE(ab);
    restart(ab);
    addConversation("c");
    ASSERT_TRUE(put(hidden("c", "h1", 1)));
    ASSERT_EQ(copyOf("c")->lastMessage, nullptr);
    rm_->deleteConversation("c", 10);
    ASSERT_EQ(copyOf("c"), nullptr);
    writeBehind({message("c", "fresh", 20, 20, 1020)});
    addConversation("c");
    EXPECT_EQ(lastOf("c"), "fresh");
  }
}

}  // namespace
}  // namespace wevra::test

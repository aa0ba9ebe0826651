// Conversation state of the resource manager: the choice of caches, the sort-order rule, the unread rule,
// read and badge counts, setting-ext updates, merges, deletion and the list loads, over real stores.
#include <limits>

#include "im_api.pb.h"
#include "sdk/model/web_payload.h"
#include "tests/storage/resource_manager_fixture.h"

namespace wevra::test {
namespace {

constexpr int64_t kBound = 500000000000000;

using ResourceManagerConvTest = ResourceManagerFixture;

TEST_F(ResourceManagerConvTest, OperationsBeforeInitAnswerTheirDefaults) {
  ImBiz::ImOption record;
  record.set_userid(user_);
  auto ctx = std::make_shared<CoreCtx>(ImOption(record));
  ResourceManager rm(ctx.get(), std::make_shared<DatabaseManager>(ctx.get()));
  EXPECT_EQ(rm.getCopyConversation("c"), nullptr);
  EXPECT_FALSE(rm.hasConversation("c"));
  int64_t draft = 1000;
  EXPECT_FALSE(rm.updateConvDraftTime("c", draft));
  EXPECT_EQ(rm.getMaxIndexInConv("c"), -1);
  EXPECT_EQ(rm.getCopyMessageWithClientId("c", "m"), nullptr);
  ConversationList out{std::make_shared<Conversation>()};
  rm.loadMoreConversationsWithSortOrder(100, 10, out);
  EXPECT_EQ(out.size(), 1u);
  rm.saveMessage(message("c", "m", 10000, 10000));
  rm.updateUnread("c");
  std::vector<std::string> trimmedIds;
  EXPECT_EQ(rm.trimStrangerConversations(trimmedIds), -1);
  ctx->release();
}

// Which caches the A/B values choose shows in what a read answers after the store changed behind them:
// the full message cache answers a loaded conversation from memory only, the LRU cache keeps what it
// holds, and without a cache every read sees the store.
TEST_F(ResourceManagerConvTest, CacheChoiceFollowsAbValuesAndTheRefInfoUpgrade) {
  enum class Kind { kNormal, kLru, kNone };
  const struct {
    std::string ab;
    bool upgraded;
    Kind expected;
  } cases[] = {
      {R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"no"})", true, Kind::kNone},
      {R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"no"})", false, Kind::kNormal},
      {R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"lru"})", true, Kind::kLru},
      {R"({"memory_opt_conv_cache":"LRU","memory_opt_msg_cache":"LRU"})", true, Kind::kNormal},
      {"not json", true, Kind::kNormal},
      {"", true, Kind::kNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ab + (c.upgraded ? " upgraded" : " not upgraded"));
    TearDown();
    SetUp();
    start(c.ab, c.upgraded);
    addConversation("c");
    put(message("c", "kept", 10000, 10000));
    // Loads the conversation into the full cache; caches "kept" in the LRU cache.
    ASSERT_NE(rm_->getCopyMessageWithClientId("c", "kept"), nullptr);
    ASSERT_EQ(rm_->getMaxIndexInConv("c"), 10000);
    // Behind the caches' back: one message appears, the other goes.
    db_->saveMessage(message("c", "direct", 20000, 20000));
    db_->deleteMessage("c", "kept");
    const bool seesDirect = rm_->getCopyMessageWithClientId("c", "direct") != nullptr;
    const bool seesKept = rm_->getCopyMessageWithClientId("c", "kept") != nullptr;
    switch (c.expected) {
      case Kind::kNormal:
        EXPECT_FALSE(seesDirect);
        EXPECT_TRUE(seesKept);
        break;
      case Kind::kLru:
        EXPECT_TRUE(seesDirect);
        EXPECT_TRUE(seesKept);
        break;
      case Kind::kNone:
        EXPECT_TRUE(seesDirect);
        EXPECT_FALSE(seesKept);
        break;
    }
  }
}

TEST_F(ResourceManagerConvTest, SortOrderRule) {
  const int64_t t = 1700000000123;
  const struct {
    const char* name;
    int32_t stickOnTop;
    const char* cellSortTime;  // setting ext "a:cell_sort_time" in seconds; null: absent
    int64_t timestamp;
    bool changed;
    int64_t sortOrder;
    int64_t lastMsgCreateTime = 0;  // as read back from the row before the update
  } cases[] = {
      {"plain", 0, nullptr, t, true, t},
      {"stuck on top", 1, nullptr, t, true, t + kBound},
      {"cell time above the message time", 0, "1800000000", t, true, 1800000000000},
      {"cell time below the message time", 0, "1600000000", t, true, t},
      {"cell time beyond the bound is ignored", 0, "600000000000", t, true, t},
      {"cell time that would overflow is ignored", 0, "9223372036854775", t, true, t},
      {"the bound itself is accepted", 0, nullptr, kBound, true, kBound},
      {"beyond the bound is refused", 0, nullptr, kBound + 1, false, 0},
      {"zero leaves the time", 0, nullptr, 0, false, 0},
      {"stuck on top with a damaged last time saturates", 1, nullptr, t, true, std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max() - 1},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sort-" + std::to_string(n++);
    addConversation(id, 2, [&](Conversation& conversation) {
      conversation.settingInfo.stickOnTop = c.stickOnTop;
      conversation.lastMsgCreateTime = c.lastMsgCreateTime;
      if (c.cellSortTime != nullptr) {
        conversation.settingInfo.ext["a:cell_sort_time"] = c.cellSortTime;
      }
    });
    int64_t timestamp = c.timestamp;
    EXPECT_EQ(rm_->updateConvDraftTime(id, timestamp), c.changed);
    EXPECT_EQ(copyOf(id)->sortOrder, c.sortOrder);
    // A changed position is written through.
    EXPECT_EQ(stored(id)->sortOrder, c.sortOrder);
  }
}

TEST_F(ResourceManagerConvTest, SortOrderChangeReachesUnreadAndTheOneToOnePeer) {
  start();
  const std::string peer = "424242";
  const std::string single = "0:1:" + user_ + ":" + peer;
  addConversation(single, 1);
  addConversation("group", 2);
  int64_t time = 1700000000999;
  ASSERT_TRUE(rm_->updateConvDraftTime(single, time));
  ASSERT_TRUE(rm_->updateConvDraftTime("group", time));
  // Whole seconds of the given time; only the one-to-one conversation names a contact.
  ASSERT_EQ(contacts_->calls.size(), 1u);
  EXPECT_EQ(contacts_->calls[0], std::make_pair(peer, int64_t{1700000000}));
  ASSERT_EQ(unread_->updated.size(), 2u);
  EXPECT_EQ(unread_->updated[0]->sortOrder, time);
  // The same time again moves nothing and tells nobody.
  EXPECT_FALSE(rm_->updateConvDraftTime("group", time));
  EXPECT_EQ(unread_->updated.size(), 2u);
}

TEST_F(ResourceManagerConvTest, UnreadCountFromBadgesOrFromTheNewestMessages) {
  start();
  // Counts agree: the difference.
  addConversation("agree", 2, [](Conversation& c) {
    c.badgeCount = 10;
    c.settingInfo.readBadgeCount = 4;
  });
  rm_->updateUnread("agree");
  EXPECT_EQ(copyOf("agree")->unreadCount, 6);
  EXPECT_EQ(stored("agree")->unreadCount, 6);
  ASSERT_FALSE(unread_->updated.empty());
  EXPECT_EQ(unread_->updated.back()->unreadCount, 6);

  // Read count above the badge count: the messages above both indexes decide.
  addConversation("degraded", 2, [](Conversation& c) {
    c.badgeCount = 10;
    c.settingInfo.readBadgeCount = 12;
    c.settingInfo.readIndex = 20000;
    c.settingInfo.minIndex = 10000;
  });
  const struct {
    const char* clientId;
    int64_t index;
    int32_t type;
    const char* doNotIncrease;
    const char* sender;
    bool counted;
  } messages[] = {
      {"text", 30000, 7, nullptr, "555", true},
      {"second text", 31000, 7, "0", "555", true},
      {"at read index", 20000, 7, nullptr, "555", false},
      {"below min index", 9000, 7, nullptr, "555", false},
      {"type 2000", 32000, 2000, nullptr, "555", false},
      {"type 50000", 33000, 50000, nullptr, "555", false},
      {"read receipt", 34000, 60001, nullptr, "555", false},
      {"not counted", 35000, 7, "1", "555", false},
      {"not counted either", 36000, 7, "true", "555", false},
      {"own", 37000, 7, nullptr, user_.c_str(), false},
  };
  int64_t expected = 0;
  for (const auto& m : messages) {
    auto msg = message("degraded", m.clientId, m.index, m.index, 0, m.type, m.sender);
    if (m.doNotIncrease != nullptr) {
      msg->ext["s:do_not_increase_unread"] = m.doNotIncrease;
    }
    put(msg);
    expected += m.counted ? 1 : 0;
  }
  rm_->updateUnread("degraded");
  EXPECT_EQ(copyOf("degraded")->unreadCount, expected);

  // A conversation that is not stored leaves the total.
  rm_->updateUnread("gone");
  EXPECT_EQ(unread_->cleared, std::vector<std::string>{"gone"});
}

TEST_F(ResourceManagerConvTest, ReadBadgeCountIsRaisedAndClampedWhileReadIndexFollows) {
  start();
  addConversation("c", 2, [](Conversation& c) {
    c.badgeCount = 10;
    c.settingInfo.readIndex = 50000;
    c.settingInfo.readIndexV2 = 500;
    c.settingInfo.readBadgeCount = 4;
  });
  rm_->updateReadBadgeCount("c", 40000, 300, 2);
  auto c = copyOf("c");
  EXPECT_EQ(c->settingInfo.readIndex, 40000);
  EXPECT_EQ(c->settingInfo.readIndexV2, 500);
  EXPECT_EQ(c->settingInfo.readBadgeCount, 4);
  EXPECT_EQ(c->unreadCount, 6);

  // 2^32 + 1 would wrap to 1 and leave the count as it was; it saturates instead.
  rm_->updateReadBadgeCount("c", 40000, 300, (int64_t{1} << 32) + 1);
  c = copyOf("c");
  EXPECT_EQ(c->settingInfo.readBadgeCount, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(stored("c")->settingInfo.readBadgeCount, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(c->unreadCount, 0);  // degraded count over no messages
}

TEST_F(ResourceManagerConvTest, BadgeCountOnlyGrows) {
  start();
  addConversation("c", 2, [](Conversation& c) { c.badgeCount = 10; });
  rm_->updateBadgeCount("c", 7);
  EXPECT_EQ(copyOf("c")->badgeCount, 10);
  rm_->updateBadgeCount("c", 12);
  EXPECT_EQ(copyOf("c")->badgeCount, 12);
  EXPECT_EQ(stored("c")->badgeCount, 12);
}

TEST_F(ResourceManagerConvTest, ExtDataAppliesOnlyWhenEveryEntryPasses) {
  start();
  auto seed = [&](const std::string& id) {
    addConversation(id, 2, [](Conversation& c) {
      c.settingInfo.ext = {{"k1", "old"}, {"gone", "x"}};
      c.settingInfo.extVersion = {{"k1", 3}, {"gone", 3}};
    });
  };
  auto entry = [](std::string key, std::string value, int64_t version, int32_t op) {
    return ExtData{std::move(key), std::move(value), version, op};
  };

  seed("ok");
  CommandMessage command;
  command.ext_data = {entry("k1", "new", 5, 1), entry("gone", "", 4, 2), entry("a:s_is_folded", "1", 1, 1),
                      entry("k1", "stale", 4, 1), entry("x", "", 1, 9)};
  EXPECT_TRUE(rm_->updateConversationWithExtData("ok", command));
  for (const auto& c : {copyOf("ok"), stored("ok")}) {
    EXPECT_EQ(c->settingInfo.ext.at("k1"), "new");
    EXPECT_EQ(c->settingInfo.extVersion.at("k1"), 5);
    EXPECT_EQ(c->settingInfo.ext.count("gone"), 0u);
    EXPECT_TRUE(c->isFolded);
  }
  // The fold reaches the unread total.
  ASSERT_EQ(unread_->updated.size(), 1u);
  EXPECT_EQ(unread_->updated[0]->id, "ok");
  EXPECT_TRUE(unread_->updated[0]->isFolded);
  // Entries no newer than the stored ones change nothing and tell nobody.
  command.ext_data = {entry("k1", "stale", 5, 1)};
  EXPECT_TRUE(rm_->updateConversationWithExtData("ok", command));
  EXPECT_EQ(unread_->updated.size(), 1u);

  // A later entry of version 0 fails the command: the earlier entry must not have landed either.
  seed("failing");
  command.ext_data = {entry("k1", "new", 5, 1), entry("k2", "v", 0, 1)};
  EXPECT_FALSE(rm_->updateConversationWithExtData("failing", command));
  for (const auto& c : {copyOf("failing"), stored("failing")}) {
    EXPECT_EQ(c->settingInfo.ext.at("k1"), "old");
    EXPECT_EQ(c->settingInfo.extVersion.at("k1"), 3);
  }
  EXPECT_EQ(unread_->updated.size(), 1u);

  addConversation("unversioned");
  command.ext_data = {entry("k1", "new", 5, 1)};
  EXPECT_FALSE(rm_->updateConversationWithExtData("unversioned", command));
  command.ext_data.clear();
  EXPECT_FALSE(rm_->updateConversationWithExtData("ok", command));
}

TEST_F(ResourceManagerConvTest, MergeCreatesOrUpdatesFromTheServerRecord) {
  start();
  im_proto::ConversationInfoV2 info;
  info.set_conversation_id("g");
  info.set_conversation_short_id(991);
  info.set_conversation_type(2);
  info.set_inbox_type(5);
  info.mutable_conversation_core_info()->set_inbox_type(0);
  info.mutable_conversation_core_info()->set_name("team");
  info.set_badge_count(8);
  info.set_is_participant(true);
  info.mutable_first_page_participants()->add_participants()->set_user_id(1);
  info.mutable_first_page_participants()->add_participants()->set_user_id(2);
  info.add_bots()->set_user_id(3);

  rm_->mergeConversation("log-1", info);
  auto c = stored("g");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->shortId, 991);
  EXPECT_EQ(c->inboxType, 0);
  EXPECT_EQ(c->badgeCount, 8);
  EXPECT_EQ(c->coreInfo.name, "team");
  EXPECT_EQ(c->bots.size(), 1u);
  EXPECT_EQ(history_->calls, (std::vector<std::pair<std::string, bool>>{{"g", true}}));
  EXPECT_EQ(members_->calls, (std::vector<std::pair<std::string, size_t>>{{"g", 2}}));

  // An update never lowers the badge count.
  info.set_badge_count(3);
  rm_->mergeConversation("log-2", info);
  EXPECT_EQ(copyOf("g")->badgeCount, 8);
  EXPECT_EQ(history_->calls.size(), 1u);

  // Deleted here up to index 40000, then sent again by the server with an older minimum index: what was
  // deleted here stays below the minimum index.
  rm_->deleteConversation("g", 40000);
  ASSERT_FALSE(rm_->hasConversation("g"));
  info.mutable_conversation_setting_info()->set_min_index(10000);
  rm_->mergeConversation("log-3", info);
  c = copyOf("g");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->settingInfo.minIndex, 40000);
  EXPECT_EQ(history_->calls.size(), 2u);

  // A record without conversation id changes nothing and asks nobody.
  info.set_conversation_id("");
  rm_->mergeConversation("log-4", info);
  EXPECT_EQ(history_->calls.size(), 2u);
  EXPECT_EQ(members_->calls.size(), 3u);
  EXPECT_FALSE(rm_->hasConversation(""));
}

TEST_F(ResourceManagerConvTest, SettingInfoAnswerMovesAStuckConversation) {
  start();
  addConversation("c", 2, [](Conversation& c) {
    c.lastMsgCreateTime = 1000;
    c.sortOrder = 1000;
  });
  im_proto::Response answer;
  EXPECT_FALSE(rm_->mergeConversationSettingInfo("c", answer));
  answer.mutable_body()->mutable_set_conversation_setting_info_body()->mutable_setting_info()->set_stick_on_top(1);
  EXPECT_TRUE(rm_->mergeConversationSettingInfo("c", answer));
  EXPECT_EQ(stored("c")->sortOrder, 1000 + kBound);
  EXPECT_FALSE(rm_->mergeConversationSettingInfo("missing", answer));
}

TEST_F(ResourceManagerConvTest, DeleteConversationByTargetIndex) {
  start();
  auto seed = [&](const std::string& id) {
    addConversation(id, 2, [](Conversation& c) { c.settingInfo.minIndex = 10000; });
    for (int64_t index : {20000, 30000, 40000}) {
      put(message(id, id + "-" + std::to_string(index), index, index));
    }
    ASSERT_EQ(copyOf(id)->lastMsgIndex, 40000);
  };

  // At the local minimum index: an odd request, still carried out in full.
  seed("at-min");
  rm_->deleteConversation("at-min", 10000);
  EXPECT_FALSE(rm_->hasConversation("at-min"));
  EXPECT_EQ(stored("at-min"), nullptr);

  // Between: the messages up to the target go, the conversation stays.
  seed("between");
  rm_->deleteConversation("between", 30000);
  ASSERT_TRUE(rm_->hasConversation("between"));
  EXPECT_EQ(db_->getConvMinIndex("between"), 30000);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("between", "between-20000"), nullptr);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("between", "between-30000"), nullptr);
  EXPECT_NE(rm_->getCopyMessageWithClientId("between", "between-40000"), nullptr);
  EXPECT_EQ(db_->getLocalMsgCounts("between"), 1);

  // At or above the last message: everything goes.
  seed("all");
  rm_->deleteConversation("all", 40000);
  EXPECT_FALSE(rm_->hasConversation("all"));
  EXPECT_EQ(db_->getLocalMsgCounts("all"), 0);

  rm_->deleteConversation("never stored", 5);
  std::vector<std::string> cached;
  rm_->getAllCachedConversations(cached);
  EXPECT_TRUE(cached.empty());
}

TEST_F(ResourceManagerConvTest, ListLoadsCacheAndRecordTheirConversations) {
  start();
  for (int i = 1; i <= 25; ++i) {
    const std::string id = "c" + std::to_string(i);
    addConversation(id, 2, [&](Conversation& c) { c.sortOrder = i * 1000; });
    put(message(id, id + "-m", 10000, 10000));
  }
  ConversationList first;
  rm_->loadFirstPageData(first);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front()->id, "c25");
  for (const auto& c : first) {
    ASSERT_NE(c->lastMessage, nullptr);
    EXPECT_EQ(c->lastMessage->clientId(), c->id + "-m");
    EXPECT_NE(c->hintMessage, nullptr);
  }
  ConversationList more{first.front()};
  rm_->loadMoreConversationsWithSortOrder(0, 10, more);
  EXPECT_EQ(more.size(), 1u);  // a bad argument leaves the vector alone
  rm_->loadMoreConversationsWithSortOrder(first.back()->sortOrder, 10, more);
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more.front()->id, "c5");

  rm_->deleteConversation("c25", 1 << 30);
  std::vector<std::string> cached;
  rm_->getAllCachedConversations(cached);
  EXPECT_EQ(cached.size(), 25u);
}

TEST_F(ResourceManagerConvTest, FoldAndStrangerBoxesComeWithTheirMessages) {
  start();
  auto seed = [&](const std::string& id, int64_t sortOrder, bool folded, bool stranger) {
    addConversation(id, 2, [&](Conversation& c) {
      c.sortOrder = sortOrder;
      c.lastMsgCreateTime = sortOrder;
      if (folded) {
        c.settingInfo.ext["a:s_is_folded"] = "1";
        c.updataIsFoldedBox();
      }
      c.isInStrangerBox = stranger;
    });
    put(message(id, id + "-m", 10000, 10000));
  };
  std::shared_ptr<Conversation> fold;
  rm_->loadLastFoldConversation(fold);
  EXPECT_EQ(fold, nullptr);
  EXPECT_EQ(rm_->loadLastStrangerConversation(), nullptr);

  seed("fold-old", 1000, true, false);
  seed("fold-new", 2000, true, false);
  seed("stranger-old", 1000, false, true);
  seed("stranger-new", 2000, false, true);
  seed("plain", 3000, false, false);

  rm_->loadLastFoldConversation(fold);
  ASSERT_NE(fold, nullptr);
  EXPECT_EQ(fold->id, "fold-new");
  ASSERT_NE(fold->lastMessage, nullptr);
  EXPECT_EQ(fold->lastMessage->clientId(), "fold-new-m");
  ConversationList folds;
  rm_->queryFoldConversations(folds);
  ASSERT_EQ(folds.size(), 2u);
  EXPECT_EQ(folds[1]->id, "fold-old");
  EXPECT_NE(folds[1]->hintMessage, nullptr);

  auto stranger = rm_->loadLastStrangerConversation();
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(stranger->id, "stranger-new");
  EXPECT_NE(stranger->lastMessage, nullptr);
  auto strangers = rm_->queryStrangerConversations();
  ASSERT_EQ(strangers.size(), 2u);
  EXPECT_EQ(strangers[1]->lastMsgUuid, "stranger-old-m");

  // The range read leaves out both boxes.
  auto range = rm_->loadConvsWithSortOrderRange(5000, 500);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0]->id, "plain");
  EXPECT_TRUE(rm_->loadConvsWithSortOrderRange(500, 5000).empty());
}

TEST_F(ResourceManagerConvTest, StrangerTrimDropsTrimmedConversationsFromTheCache) {
  start();
  // 201 stranger-box conversations: one more than the box keeps.
  for (int i = 0; i < 201; ++i) {
    addConversation("s" + std::to_string(i), 1, [&](Conversation& c) {
      c.sortOrder = 1000 + i;
      c.strangerVersion = 1000 + i;
      c.isInStrangerBox = true;
    });
  }
  ASSERT_TRUE(rm_->hasConversation("s0"));
  std::vector<std::string> trimmed;
  EXPECT_GE(rm_->trimStrangerConversations(trimmed), 0);
  ASSERT_EQ(trimmed, std::vector<std::string>{"s0"});
  EXPECT_FALSE(rm_->hasConversation("s0"));
  EXPECT_TRUE(rm_->hasConversation("s1"));
}

}  // namespace
}  // namespace wevra::test

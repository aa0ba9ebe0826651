// Reactions: a stored message taking property updates, and the conversation's summary of the newest
// reaction by another user to one of the current user's messages (added, withdrawn, same message).
#include <vector>

#include "tests/storage/resource_manager_fixture.h"

namespace wevra::test {
namespace {

constexpr int64_t kHintCreatedAtMs = 2000000;  // 2000 s

struct Reaction {
  const char* key;
  const char* user;  // null: the current user
  int64_t createTime;
};

class ResourceManagerPropertyTest : public ResourceManagerFixture {
 protected:
  // "mine" (the current user's, older) and the hint message "hint" by someone else.
  void seed() {
    addConversation("c");
    put(message("c", "mine", 10000, 10000, 1000, 7, user_));
    put(message("c", "hint", 20000, 20000, kHintCreatedAtMs));
    ASSERT_EQ(copyOf("c")->hintMsgUuid, "hint");
  }
  // The property update of one message, as the facade applies it.
  std::shared_ptr<MessageObj> react(const std::string& clientId, const std::vector<Reaction>& reactions) {
    auto update = message("c", clientId, 0, 0);
    update->version = ++version_;
    for (const auto& r : reactions) {
      MessageProperty p;
      p.key = r.key;
      p.messageId = clientId;
      p.conversationId = "c";
      p.userId = r.user != nullptr ? r.user : user_;
      p.createTime = r.createTime;
      update->property[r.key].push_back(p);
    }
    auto answer = rm_->updatePropertyMsg(update);
    if (answer) {
      rm_->updateMsgInfoWithSaveMsg("c", answer);
    }
    return answer;
  }
  int64_t version_ = 1;
};

TEST_F(ResourceManagerPropertyTest, SummaryFollowsAddedWithdrawnAndSameReactions) {
  start();
  seed();
  const struct {
    const char* name;
    std::vector<Reaction> reactions;
    const char* clientId;
    const char* emoji;
    const char* sender;
    int64_t createdAt;
    bool propertyMessage;
  } steps[] = {
      {"older than the hint message: nothing", {{"se:like", "555", 1500}}, "", "", "", 0, false},
      {"added", {{"se:like", "555", 3000}}, "mine", "like", "555", 3000, true},
      {"own later reaction never counts",
       {{"se:like", "555", 3000}, {"se:wow", nullptr, 4000}},
       "mine",
       "like",
       "555",
       3000,
       true},
      {"same time: the first key wins",
       {{"se:like", "555", 3000}, {"se:b", "556", 5000}, {"se:a", "557", 5000}},
       "mine",
       "a",
       "557",
       5000,
       true},
      {"withdrawn to an older one", {{"se:like", "555", 3000}}, "mine", "like", "555", 3000, true},
      {"withdrawn, none left", {{"se:wow", nullptr, 4000}}, "", "", "", 0, false},
      {"a time that overflows once in milliseconds is ignored",
       {{"se:like", "555", 9300000000000000}},
       "",
       "",
       "",
       0,
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_NE(react("mine", step.reactions), nullptr);
    auto c = copyOf("c");
    const auto summary = c->getPropertyInfo();
    EXPECT_EQ(summary.clientId, step.clientId);
    EXPECT_EQ(summary.emoji, step.emoji);
    EXPECT_EQ(summary.sender, step.sender);
    EXPECT_EQ(summary.createdAt, step.createdAt);
    EXPECT_FALSE(summary.markRead);
    EXPECT_EQ(c->propertyMessage != nullptr, step.propertyMessage);
    // The summary reaches the store with the conversation.
    EXPECT_EQ(stored("c")->getPropertyInfo().createdAt, step.createdAt);
  }
  // A new reaction raised the conversation as a new message would; a withdrawal never lowers it.
  EXPECT_EQ(copyOf("c")->sortOrder, 5000000);
}

TEST_F(ResourceManagerPropertyTest, UpdatesNeedANewerVersionAndOthersMessagesKeepTheSummary) {
  start();
  seed();
  ASSERT_NE(react("hint", {{"se:like", "555", 9000}}), nullptr);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "hint")->property.count("se:like"), 1u);
  EXPECT_EQ(copyOf("c")->getPropertyInfo().clientId, "");

  auto same = rm_->getCopyMessageWithClientId("c", "hint");
  same->property.clear();
  EXPECT_EQ(rm_->updatePropertyMsg(same), nullptr);  // same version
  EXPECT_EQ(rm_->getCopyMessageWithClientId("c", "hint")->property.count("se:like"), 1u);
  EXPECT_EQ(react("not stored", {{"se:like", "555", 9000}}), nullptr);
}

TEST_F(ResourceManagerPropertyTest, MarkReadOnce) {
  start();
  seed();
  EXPECT_FALSE(rm_->markPropertyMsgReadIfNeed("c"));  // no summary yet
  react("mine", {{"se:like", "555", 3000}});
  EXPECT_TRUE(rm_->markPropertyMsgReadIfNeed("c"));
  EXPECT_FALSE(rm_->markPropertyMsgReadIfNeed("c"));
  EXPECT_TRUE(copyOf("c")->getPropertyInfo().markRead);
  EXPECT_TRUE(stored("c")->getPropertyInfo().markRead);
  // A newer reaction is unread again.
  react("mine", {{"se:like", "555", 3000}, {"se:wow", "556", 3500}});
  EXPECT_FALSE(copyOf("c")->getPropertyInfo().markRead);
  EXPECT_FALSE(rm_->markPropertyMsgReadIfNeed("missing"));
}

TEST_F(ResourceManagerPropertyTest, DeletingTheReactedMessageClearsOnlyThePointer) {
  start();
  seed();
  react("mine", {{"se:like", "555", 3000}});
  ASSERT_NE(copyOf("c")->propertyMessage, nullptr);
  rm_->deleteMessage("c", "mine");
  EXPECT_FALSE(rm_->updateMsgInfoWithRecallOrDeleteMsg("c", "mine"));
  auto c = copyOf("c");
  EXPECT_EQ(c->propertyMessage, nullptr);
  EXPECT_EQ(c->getPropertyInfo().clientId, "mine");
}

}  // namespace
}  // namespace wevra::test

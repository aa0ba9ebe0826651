// The conversation manager on its own: the paths that end before any server exchange, the refreshing mark
// that no way out may leave behind, and the no-more-history set.
#include "sdk/conversation/conversation_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace wevra {
namespace {

TEST(ConversationManagerAlone, OperationsWithoutStoreOrServerEndBeforeSendingAndSayWhy) {
  auto manager = std::make_shared<ConversationManager>(nullptr);

  std::string error;
  EXPECT_FALSE(manager->deleteAsync("g:1", &error));
  EXPECT_EQ(error, "ConversationManager.deleteAsync, no local conv");

  auto left = manager->leaveAsync("g:1");
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.code(), 1002);
  EXPECT_EQ(left.desc(), "ConversationManager::leave, invalid conversation id.");

  EXPECT_FALSE(manager->refreshSync("", 1, 0, 2));
  EXPECT_FALSE(manager->refreshSync("g:1", 1, 0, 2));

  std::string detail = "untouched";
  auto created = manager->createConvAsync({1, 2}, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, detail);
  EXPECT_FALSE(created.ok());
  EXPECT_EQ(detail, "untouched");
}

TEST(ConversationManagerAlone, ARefreshThatCannotBeSentLeavesNoMarkBehind) {
  auto manager = std::make_shared<ConversationManager>(nullptr);
  struct Case {
    const char* id;
    bool force;
  };
  for (const Case& c : {Case{"g:1", false}, Case{"g:1", true}, Case{"", false}, Case{"", true}}) {
    SCOPED_TRACE(std::string(c.id) + (c.force ? " forced" : ""));
    manager->refreshAsync(c.id, 1, 0, 2, c.force, true);
    // A mark left behind would make every later refresh of the id a skipped one.
    EXPECT_FALSE(manager->isUpdating(c.id));
  }
}

TEST(ConversationManagerAlone, HistoryIsAssumedUntilTheServerSaysThereIsNoMore) {
  ConversationManager manager(nullptr);
  EXPECT_TRUE(manager.hasMoreHistoryMessage("never-seen"));
  manager.setHasMoreHistoryMessage("g:1", false);
  EXPECT_FALSE(manager.hasMoreHistoryMessage("g:1"));
  EXPECT_TRUE(manager.hasMoreHistoryMessage("g:2"));
  manager.setHasMoreHistoryMessage("g:1", true);
  EXPECT_TRUE(manager.hasMoreHistoryMessage("g:1"));
}

}  // namespace
}  // namespace wevra

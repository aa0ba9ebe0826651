// Store units: the caches hand out the very objects they hold and take changes before the stores do, so a
// unit the stores rolled back must leave nothing of it in them; a kept unit leaves them as it made them.
#include <memory>
#include <string>
#include <tuple>

#include "tests/storage/resource_manager_fixture.h"

namespace wevra::test {
namespace {

// The A/B text that picks the proxies, and whether the reference-info upgrade (which the no-cache and LRU
// message proxies need) is complete.
using Caches = std::tuple<const char*, bool>;

class ResourceManagerStoreUnitTest : public ResourceManagerFixture, public ::testing::WithParamInterface<Caches> {
 protected:
  void SetUp() override {
    ResourceManagerFixture::SetUp();
    start(std::get<0>(GetParam()), std::get<1>(GetParam()));
    addConversation("a");
    addConversation("b");
    put(message("a", "a-1", 10000, 10000));
    put(message("b", "b-1", 10000, 10000));
    // Both caches hold the conversation and its message before the unit.
    ASSERT_EQ(rm_->getCopyMessageWithClientId("a", "a-1")->version, 1);
    ASSERT_EQ(copyOf("a")->lastMsgUuid, "a-1");
  }

  // Updates a-1 in place, adds a-2 (the conversation's new last message) and touches b, in one unit whose
  // writes the body keeps or rolls back.
  bool unit(bool keep) {
    return rm_->runStoreUnit([&] {
      return db_->runInOneTransaction("unit", [&] {
        auto update = rm_->getCopyMessageWithClientId("a", "a-1");
        update->version = 2;
        update->content = R"({"text":"edited"})";
        MessageList changed;
        rm_->updateMessageExt(update, changed);
        put(message("a", "a-2", 20000, 20000));
        (void)rm_->getCopyConversation("b");
        return keep;
      });
    });
  }
};

TEST_P(ResourceManagerStoreUnitTest, ARolledBackUnitLeavesNothingInTheCaches) {
  EXPECT_FALSE(unit(false));
  EXPECT_EQ(rm_->getCopyMessageWithClientId("a", "a-1")->version, 1);
  EXPECT_EQ(rm_->getCopyMessageWithClientId("a", "a-2"), nullptr);
  EXPECT_EQ(copyOf("a")->lastMsgUuid, "a-1");
  EXPECT_EQ(stored("a")->lastMsgUuid, "a-1");
  int64_t maxIndex = 0;
  int64_t maxOrder = 0;
  rm_->getMaxMessageIndex("a", maxIndex, maxOrder);
  EXPECT_EQ(maxIndex, 10000);
  EXPECT_NE(rm_->getCopyMessageWithClientId("b", "b-1"), nullptr);
  EXPECT_EQ(copyOf("b")->lastMsgUuid, "b-1");

  // The same unit again is applied as if it came for the first time, and kept.
  EXPECT_TRUE(unit(true));
  EXPECT_EQ(rm_->getCopyMessageWithClientId("a", "a-1")->version, 2);
  EXPECT_EQ(db_->getMessageWithClientId("a", "a-1")->version, 2);
  EXPECT_NE(db_->getMessageWithClientId("a", "a-2"), nullptr);
  EXPECT_EQ(copyOf("a")->lastMsgUuid, "a-2");
  EXPECT_EQ(stored("a")->lastMsgUuid, "a-2");
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ResourceManagerStoreUnitTest,
    ::testing::Values(Caches{"", false},
                      Caches{R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"lru"})", true},
                      Caches{R"({"memory_opt_conv_cache":"normal","memory_opt_msg_cache":"no"})", true}));

}  // namespace
}  // namespace wevra::test

// The two conversation caches over a user's real conversation store: what is answered from memory and
// what from the store, eviction of the bounded cache, local-info writes and the store-only list reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/storage/conv_proxy_lru.h"
#include "sdk/storage/conv_proxy_normal.h"
#include "tests/storage/proxy_fixture.h"

namespace wevra {
namespace {

using test::makeConv;

// Pairs a name for the test output with a factory, so that each ConvProxyTest case runs once per
// cache kind against the same expectations. The fixture opens the store, builds the proxy on it
// and hands tests both: proxy_ for the behaviour under test, db_ to look at the store or change it
// unseen by the cache. Comparing pointers shows whether an answer is the cached object. The tests
// at the end use the bounded cache alone, because they depend on eviction.
struct ConvProxyKind {
  const char* name;
  std::function<std::unique_ptr<BaseConvProxy>(std::shared_ptr<DatabaseManager>)> make;
};

const ConvProxyKind kConvProxyKinds[] = {
    {"Lru", [](auto db) { return std::make_unique<ConvProxyWithLRUCache>(std::move(db)); }},
    {"Normal", [](auto db) { return std::make_unique<ConvProxyWithNormalCache>(std::move(db)); }},
};

class ConvProxyTest : public test::ProxyStoreFixture, public ::testing::WithParamInterface<ConvProxyKind> {
 protected:
  // The base set-up has to come first, since the factory is given its db_.
  void SetUp() override {
    ProxyStoreFixture::SetUp();
    proxy_ = GetParam().make(db_);
  }
  void TearDown() override {
    // The proxy goes before the base fixture tears down the store it was built on.
    proxy_.reset();
    ProxyStoreFixture::TearDown();
  }
  std::unique_ptr<BaseConvProxy> proxy_;
};

TEST_P(ConvProxyTest, SavedConversationIsTheCachedObjectAndWritesOnlyWhenAsked) {
  auto kept = makeConv("kept");
  // With false the conversation lives in memory only, so the direct store read below finds
  // nothing.
  proxy_->saveConversation(kept, false);
  EXPECT_EQ(proxy_->getConversation("kept"), kept);
  EXPECT_EQ(db_->loadConversationWithConvId("kept"), nullptr);

  auto written = makeConv("written");
  proxy_->saveConversation(written, true);
  EXPECT_EQ(proxy_->getConversation("written"), written);
  EXPECT_NE(db_->loadConversationWithConvId("written"), nullptr);
  // Only "written" counts; "kept" never reached the store.
  EXPECT_EQ(db_->getCountOfAllConvs(), 1);
}

TEST_P(ConvProxyTest, NullAndEmptyIdsChangeNothing) {
  proxy_->saveConversation(nullptr, true);
  proxy_->saveConversation(makeConv(""), true);
  proxy_->deleteConversation("");
  // None of the four calls may leave a row behind, which the count at the end confirms, even
  // though both saves ask for a store write.
  proxy_->updateLocalExt("", {{"k", "v"}});
  EXPECT_EQ(proxy_->getConversation(""), nullptr);
  EXPECT_EQ(db_->getCountOfAllConvs(), 0);
}

TEST_P(ConvProxyTest, StoredConversationIsLoadedOnceAndMissesAreNotCached) {
  EXPECT_EQ(proxy_->getConversation("c"), nullptr);
  db_->saveConversation(makeConv("c"));
  // The earlier miss left nothing behind, so the store is read again.
  auto loaded = proxy_->getConversation("c");
  ASSERT_NE(loaded, nullptr);
  // The same pointer twice: the second read returns the object the first one loaded.
  EXPECT_EQ(proxy_->getConversation("c"), loaded);
}

TEST_P(ConvProxyTest, DeletedConversationIsGoneFromCacheAndStore) {
  proxy_->saveConversation(makeConv("c"), true);
  proxy_->deleteConversation("c");
  EXPECT_EQ(proxy_->getConversation("c"), nullptr);
  EXPECT_EQ(db_->getCountOfAllConvs(), 0);
}

TEST_P(ConvProxyTest, LocalExtReplacesTheCachedInfoAndAlwaysWritesTheStore) {
  auto cached = makeConv("cached");
  cached->localInfo = {{"old", "1"}};
  proxy_->saveConversation(cached, true);
  const std::unordered_map<std::string, std::string> ext = {{"a:k", "v"}};
  proxy_->updateLocalExt("cached", ext);
  // The test's own pointer sees the change, so the cached object was altered in place. The "old"
  // entry is gone, which means the map is replaced and not merged.
  EXPECT_EQ(cached->localInfo, ext);
  EXPECT_EQ(db_->loadConversationWithConvId("cached")->localInfo, ext);

  // Not cached: the store is written and nothing is loaded into memory.
  db_->saveConversation(makeConv("cold"));
  proxy_->updateLocalExt("cold", ext);
  EXPECT_EQ(db_->loadConversationWithConvId("cold")->localInfo, ext);
  // Had updateLocalExt cached the conversation, the next read would return the earlier sort order
  // instead of 77.
  db_->saveConversation(makeConv("cold", 77));  // behind the proxy's back
  EXPECT_EQ(proxy_->getConversation("cold")->sortOrder, 77);
}

TEST_P(ConvProxyTest, ListReadsGoToTheStoreAndBypassTheCache) {
  // The repeated 9 checks that conversations with equal sort order are all returned.
  const int64_t sortOrders[] = {3, 9, 9, 20};
  for (size_t i = 0; i < std::size(sortOrders); ++i) {
    db_->saveConversation(makeConv("s" + std::to_string(i), sortOrders[i]));
  }
  auto cached = makeConv("cached", 5);
  proxy_->saveConversation(cached, false);

  // Starts with one entry so that a call with a sort order of 0 or below, or a count of 0, is seen
  // neither to append nor to clear.
  std::vector<std::shared_ptr<Conversation>> out = {cached};
  for (auto [sortOrder, count] : {std::pair<int64_t, int>{0, 10}, {-1, 10}, {100, 0}}) {
    proxy_->loadMoreConversationsWithSortOrder(sortOrder, count, out);
    EXPECT_EQ(out.size(), 1u) << sortOrder << "/" << count;
  }
  std::vector<std::shared_ptr<Conversation>> page;
  // Of 3, 9, 9 and 20, those below 10 are 3, 9 and 9; the two nearest the anchor are taken, so 3
  // is left out.
  proxy_->loadMoreConversationsWithSortOrder(10, 2, page);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]->sortOrder, 9);
  EXPECT_EQ(page[1]->sortOrder, 9);

  // The upper bound comes first, so 5 to 9 is a reversed range and gives nothing. A negative lower
  // bound gives nothing either, although 3 lies below 5. Both ends are inclusive, as 9 to 9 finds
  // two.
  EXPECT_TRUE(proxy_->loadConvsWithSortOrderRange(5, 9).empty());
  EXPECT_TRUE(proxy_->loadConvsWithSortOrderRange(5, -1).empty());
  EXPECT_EQ(proxy_->loadConvsWithSortOrderRange(9, 9).size(), 2u);
  // The unsaved cached conversation is not in the store, so the range does not see it.
  EXPECT_EQ(proxy_->loadConvsWithSortOrderRange(20, 1).size(), 4u);

  // Until here the store had no row for this conversation, as it was saved with false.
  db_->saveConversation(cached);
  proxy_->updateConvMinIndex("cached", 30000);
  EXPECT_EQ(proxy_->getConvMinIndex("cached"), 30000);
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ConvProxyTest, ::testing::ValuesIn(kConvProxyKinds),
                         [](const auto& info) { return std::string(info.param.name); });

using ConvProxyLruTest = test::ProxyStoreFixture;

// Saved without writing the store, an evicted conversation can no longer be found at all.
TEST_F(ConvProxyLruTest, HoldsTheMostRecentTwoThousand) {
  struct Case {
    const char* name;
    bool lookUpFirstBeforeLast;
    const char* gone;
    const char* kept;
  };
  // In the plain case c0 is the oldest entry, and "last" pushes it out. Looking c0 up first makes
  // it the most recent, which leaves c1 as the oldest.
  for (const Case& c : {Case{"plain", false, "c0", "c1"}, Case{"first looked up", true, "c1", "c0"}}) {
    ConvProxyWithLRUCache proxy(db_);
    for (int i = 0; i < ConvProxyWithLRUCache::kConvCacheCapacity; ++i) {
      proxy.saveConversation(makeConv("c" + std::to_string(i)), false);
    }
    if (c.lookUpFirstBeforeLast) {
      ASSERT_NE(proxy.getConversation("c0"), nullptr);
    }
    proxy.saveConversation(makeConv("last"), false);
    EXPECT_EQ(proxy.getConversation(c.gone), nullptr) << c.name;
    EXPECT_NE(proxy.getConversation(c.kept), nullptr) << c.name;
    EXPECT_NE(proxy.getConversation("last"), nullptr) << c.name;
  }
}

TEST_F(ConvProxyLruTest, SavingACachedIdAgainReplacesItWithoutEvicting) {
  ConvProxyWithLRUCache proxy(db_);
  for (int i = 0; i < ConvProxyWithLRUCache::kConvCacheCapacity; ++i) {
    proxy.saveConversation(makeConv("c" + std::to_string(i)), false);
  }
  auto replacement = makeConv("c0");
  // The cache is full at this point; treating c0 as a new entry would push out c1, the oldest
  // after it.
  proxy.saveConversation(replacement, false);
  EXPECT_EQ(proxy.getConversation("c0"), replacement);
  EXPECT_NE(proxy.getConversation("c1"), nullptr);
  // c0 was made the most recent, so the next new id evicts c2 (c1 was just looked up).
  proxy.saveConversation(makeConv("new"), false);
  EXPECT_EQ(proxy.getConversation("c2"), nullptr);
  EXPECT_EQ(proxy.getConversation("c0"), replacement);
}

}  // namespace
}  // namespace wevra

// The bounded recency cache: which keys survive a sequence of puts, lookups and removals, and that a
// reset leaves a usable cache of the same capacity.
#include "sdk/storage/lru_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace wevra {
namespace {

// Each case is a small script run against a fresh cache, followed by a check of exactly which keys
// are left. The value stored under a key is the key itself, so a mixed-up entry shows as a wrong
// value. The separate tests below cover what the script cannot express: release of values, peek,
// removal by predicate and a reset at a larger size.
struct LruCase {
  const char* name;
  int capacity;
  // Space-separated steps: "+k" puts k (value: the key), "?k" looks k up, "-k" removes k, "!" resets.
  const char* steps;
  // Must list every surviving key, because its length is also the expected final size.
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// In LookupMakesMostRecent, the puts leave a as the oldest; ?a moves it to the front, so b is now
// the oldest and +d evicts it.
const LruCase kLruCases[] = {
    {"FillsUpToCapacity", 3, "+a +b +c", {"a", "b", "c"}, {}},
    {"NewKeyEvictsLeastRecent", 3, "+a +b +c +d", {"b", "c", "d"}, {"a"}},
    {"LookupMakesMostRecent", 3, "+a +b +c ?a +d", {"a", "c", "d"}, {"b"}},
    {"MissedLookupChangesNothing", 3, "+a +b +c ?z +d", {"b", "c", "d"}, {"a", "z"}},
    {"PutOfCachedKeyMakesMostRecentWithoutEvicting", 3, "+a +b +c +a +d", {"a", "c", "d"}, {"b"}},
    {"RemoveFreesRoomAndIsNoUseOfOthers", 3, "+a +b +c -b +d", {"a", "c", "d"}, {"b"}},
    {"RemoveOfAbsentKeyChangesNothing", 2, "+a +b -z +c", {"b", "c"}, {"a"}},
    {"CapacityOneKeepsOnlyTheNewest", 1, "+a +b", {"b"}, {"a"}},
    {"CapacityOneHoldsItsKey", 1, "+a", {"a"}, {}},
    {"ResetEmptiesAndStaysUsable", 3, "+a +b +c ! +d", {"d"}, {"a", "b", "c"}},
    {"CapacityZeroHoldsNothing", 0, "+a", {}, {"a"}},
};

class LruCacheTest : public ::testing::TestWithParam<LruCase> {};

TEST_P(LruCacheTest, KeysAfterSteps) {
  const LruCase& c = GetParam();
  LRUCache<std::string, std::shared_ptr<std::string>> cache(c.capacity);
  std::istringstream steps(c.steps);
  std::string step;
  while (steps >> step) {
    // For "!" this is an empty string, as substr(1) is valid on a string of length one.
    const std::string key = step.substr(1);
    switch (step[0]) {
      case '+':
        cache.put(key, std::make_shared<std::string>(key));
        break;
      case '?':
        (void)cache.get(key);
        break;
      case '-':
        cache.remove(key);
        break;
      case '!':
        cache.reset();
        break;
      default:
        FAIL() << "bad step " << step;
    }
    // Checked after each step, so a cache that exceeds its capacity only for a while is caught
    // too.
    ASSERT_LE(cache.size(), c.capacity) << step;
  }
  EXPECT_EQ(cache.size(), static_cast<int32_t>(c.present.size()));
  for (const auto& key : c.present) {
    // peek returns a pointer to the stored value, here a shared pointer, hence the double
    // dereference below.
    const auto* value = cache.peek(key);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(**value, key);
  }
  for (const auto& key : c.absent) {
    EXPECT_EQ(cache.peek(key), nullptr) << key;
    // get must agree with peek that the key is gone; it reports a miss as an empty optional.
    EXPECT_FALSE(cache.get(key).has_value()) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, LruCacheTest, ::testing::ValuesIn(kLruCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LruCache, PutReplacesTheValueAndEvictionReleasesIt) {
  LRUCache<std::string, std::shared_ptr<int>> cache(2);
  auto first = std::make_shared<int>(1);
  // A weak pointer does not keep the value alive, so it expires once the last owner lets go.
  std::weak_ptr<int> watch = first;
  cache.put("a", first);
  cache.put("a", std::make_shared<int>(2));
  // Drops the test's own reference, so only the cache could still keep the first value alive.
  first.reset();
  // The replaced value is no longer held by the cache.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(**cache.get("a"), 2);
  EXPECT_EQ(cache.size(), 1);

  auto evicted = std::make_shared<int>(3);
  watch = evicted;
  // Moved in, since a reference left in the test would keep the value alive after eviction.
  cache.put("b", std::move(evicted));
  (void)cache.get("a");
  // The lookup made a the more recent of the two, so the third key evicts b and releases its
  // value.
  cache.put("c", std::make_shared<int>(4));
  EXPECT_TRUE(watch.expired());
}

TEST(LruCache, PeekIsNoUse) {
  LRUCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  ASSERT_NE(cache.peek("a"), nullptr);
  // Although a was just peeked at, it is still the oldest and makes way for c.
  cache.put("c", 3);
  EXPECT_EQ(cache.peek("a"), nullptr);
  EXPECT_NE(cache.peek("b"), nullptr);
}

TEST(LruCache, RemoveIfDropsThePickedEntriesAndKeepsTheOrderOfTheRest) {
  LRUCache<std::string, int> cache(3);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("c", 3);
  // The predicate sees the value, not the key.
  cache.removeIf([](int value) { return value == 2; });
  EXPECT_EQ(cache.size(), 2);
  EXPECT_EQ(cache.peek("b"), nullptr);
  // "a" is still the least recent: two more entries evict it, not "c".
  cache.put("d", 4);
  // After the removal a and c remain; d fills the third place and e then evicts a.
  cache.put("e", 5);
  EXPECT_EQ(cache.peek("a"), nullptr);
  EXPECT_NE(cache.peek("c"), nullptr);
  cache.removeIf([](int) { return true; });
  EXPECT_EQ(cache.size(), 0);
  // A cache emptied by removeIf must still accept entries.
  cache.put("f", 6);
  EXPECT_EQ(*cache.peek("f"), 6);
}

TEST(LruCache, ResetOfAFullCacheKeepsTheCapacity) {
  LRUCache<int, int> cache(1000);
  for (int i = 0; i < 1000; ++i) {
    cache.put(i, i);
  }
  ASSERT_EQ(cache.size(), 1000);
  cache.reset();
  EXPECT_EQ(cache.size(), 0);
  EXPECT_EQ(cache.capacity(), 1000);
  // Key 7 is outside the range 10 to 1009 used next. The first 999 of those keys fill the cache
  // beside it and the thousandth evicts it, which shows the capacity is still 1000.
  cache.put(7, 7);
  EXPECT_EQ(cache.size(), 1);
  for (int i = 0; i < 1000; ++i) {
    cache.put(i + 10, i);
  }
  EXPECT_EQ(cache.size(), 1000);
  EXPECT_EQ(cache.peek(7), nullptr);
}

}  // namespace
}  // namespace wevra

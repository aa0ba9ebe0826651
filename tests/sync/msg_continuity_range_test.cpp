// The continuity checker's range arithmetic: which parts of a span are examined, how missing values become
// fetches, how a verified range changes the stored one (never inverted), and how far one check reaches.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "sdk/sync/msg_continuity_manager.h"

namespace wevra {
namespace {

using Ranges = std::vector<Interval>;

TEST(MsgContinuityRange, PartsOfTheSpanOutsideTheStoredRange) {
  struct Case {
    Interval stored;
    int64_t lowest;
    int64_t highest;
    Ranges expected;
  };
  const Case cases[] = {
      {{0, 0}, 5, 50, {{5, 50}}},                      // nothing known: the whole span
      {{100, 200}, 99, 201, {}},                       // both touch the stored range
      {{100, 200}, 90, 200, {{90, 100}}},              // below
      {{100, 200}, 100, 260, {{200, 260}}},            // above
      {{100, 200}, 98, 202, {{98, 100}, {200, 202}}},  // a difference of 2 leaves a value between
      {{100, 200}, 150, 180, {}},                      // inside
      {{100, 200}, LLONG_MIN, LLONG_MAX, {{LLONG_MIN, 100}, {200, LLONG_MAX}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MsgContinuityManager::getNeedCheckInterval(c.stored, c.lowest, c.highest), c.expected)
        << c.stored.lower << ".." << c.stored.upper << " span " << c.lowest << ".." << c.highest;
  }
}

TEST(MsgContinuityRange, MissingValuesBecomeRunsInTheirOrder) {
  EXPECT_EQ(MsgContinuityManager::mergeLeakIndexV2({5, 6, 7, 10, 12, 13}), (Ranges{{5, 7}, {10, 10}, {12, 13}}));
  EXPECT_EQ(MsgContinuityManager::mergeLeakIndexV2({}), Ranges{});
  EXPECT_EQ(MsgContinuityManager::mergeLeakIndexV2({4}), (Ranges{{4, 4}}));
  EXPECT_EQ(MsgContinuityManager::mergeLeakIndexV2({LLONG_MAX - 1, LLONG_MAX}), (Ranges{{LLONG_MAX - 1, LLONG_MAX}}));
}

TEST(MsgContinuityRange, VerifiedRangeChangesTheStoredOne) {
  struct Case {
    Interval stored;
    Interval verified;
    std::optional<Interval> expected;
  };
  const Case cases[] = {
      {{0, 0}, {5, 9}, Interval{5, 9}},
      {{100, 200}, {90, 100}, Interval{90, 200}},    // below, overlapping: the union
      {{100, 200}, {50, 99}, Interval{50, 200}},     // below, touching: the union
      {{100, 200}, {200, 260}, Interval{100, 260}},  // above: grows
      {{100, 200}, {201, 260}, Interval{100, 260}},  // above, touching: grows
      {{100, 200}, {99, 201}, Interval{99, 201}},
      {{100, 200}, {99, 99}, Interval{99, 200}},     // a single value touching below: grows
      {{100, 200}, {50, 50}, Interval{50, 50}},      // a single value with a gap: the gap is not claimed
      {{100, 200}, {50, 98}, Interval{50, 98}},      // below with a gap: replaces, the gap is not claimed
      {{100, 200}, {300, 400}, Interval{300, 400}},  // above with a gap: the gap is not claimed
      {{100, 200}, {100, 100}, std::nullopt},        // nothing new
      {{100, 200}, {150, 180}, std::nullopt},        // inside: the stored range does not shrink
      {{LLONG_MIN + 1, 5}, {LLONG_MIN, LLONG_MIN}, Interval{LLONG_MIN, 5}},
      // Inverted ranges are never stored.
      {{0, 0}, {9, 5}, std::nullopt},
      {{100, 200}, {150, 90}, std::nullopt},
      {{100, 200}, {260, 200}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MsgContinuityManager::mergedInterval(c.stored, c.verified), c.expected)
        << c.stored.lower << ".." << c.stored.upper << " + " << c.verified.lower << ".." << c.verified.upper;
  }
}

TEST(MsgContinuityRange, OneCheckReachesAtMostTheCheckSpan) {
  constexpr int64_t kSpan = MsgContinuityManager::kMaxCheckSpan;
  struct Case {
    Interval range;
    Interval stored;
    Interval expected;
  };
  const Case cases[] = {
      {{1, kSpan}, {0, 0}, {1, kSpan}},                                        // small enough
      {{1, 1000000}, {0, 0}, {1000000 - kSpan + 1, 1000000}},                  // nothing known: the newest
      {{1, 500000}, {500000, 600000}, {500000 - kSpan + 1, 500000}},           // below: next to the known
      {{600000, 1000000000}, {500000, 600000}, {600000, 600000 + kSpan - 1}},  // above: next to the known
      {{LLONG_MIN, LLONG_MAX}, {0, 0}, {LLONG_MAX - kSpan + 1, LLONG_MAX}},    // no overflow
      {{10, 5}, {0, 0}, {10, 5}},                                              // inverted: left to refuse
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MsgContinuityManager::limitToCheckSpan(c.range, c.stored), c.expected)
        << c.range.lower << ".." << c.range.upper;
  }
}

// Checks in a row over spans larger than one check reaches, every step found complete: the stored range
// only grows, each check examines at most one step on each side, and the whole span is known after as many
// checks as it has steps.
TEST(MsgContinuityRange, ChecksInARowConvergeOnTheWholeSpan) {
  constexpr int64_t kSpan = MsgContinuityManager::kMaxCheckSpan;
  struct Case {
    const char* name;
    Interval stored;
    int64_t lowest;
    int64_t highest;
    int maxChecks;
  };
  const Case cases[] = {
      {"nothing known", {0, 0}, 1, 1000000, 11},  // steps overlap the known range by one value
      {"known in the middle, steps on both sides", {400000, 500000}, 1, 1000000, 6},
      {"known at the top, older values loaded", {900001, 1000000}, 1, 1000000, 10},
      {"known at the bottom, newer values arrived", {1, 100000}, 1, 1000000, 10},
      {"a span that is not a whole number of steps", {0, 0}, -5, 250003, 3},
      {"small enough for one check", {0, 0}, 1, kSpan, 1},
      {"the whole range of values", {-10, 10}, LLONG_MIN, LLONG_MAX, 0},  // only that it never shrinks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Interval stored = c.stored;
    const int checks = c.maxChecks > 0 ? c.maxChecks + 2 : 50;
    int done = 0;
    for (; done < checks; ++done) {
      const std::vector<Interval> steps = MsgContinuityManager::checkSteps(stored, c.lowest, c.highest);
      if (steps.empty()) break;
      ASSERT_LE(steps.size(), 2u);
      for (const Interval& step : steps) {
        ASSERT_LE(step.lower, step.upper);
        ASSERT_LT(static_cast<uint64_t>(step.upper) - static_cast<uint64_t>(step.lower), static_cast<uint64_t>(kSpan));
        ASSERT_GE(step.lower, c.lowest);
        ASSERT_LE(step.upper, c.highest);
        const Interval before = stored;
        stored = MsgContinuityManager::mergedInterval(stored, step).value_or(stored);
        if (before != Interval{0, 0}) {
          ASSERT_LE(stored.lower, before.lower) << "check " << done;
          ASSERT_GE(stored.upper, before.upper) << "check " << done;
        }
      }
    }
    if (c.maxChecks > 0) {
      EXPECT_EQ(stored, (Interval{c.lowest, c.highest}));
      EXPECT_EQ(done, c.maxChecks);
    }
  }
}

TEST(MsgContinuityRange, RangesAreReadInChunks) {
  struct Case {
    Interval range;
    int64_t size;
    Ranges expected;
  };
  const Case cases[] = {
      {{1, 10}, 5, {{1, 5}, {6, 10}}},
      {{1, 11}, 5, {{1, 5}, {6, 10}, {11, 11}}},  // a last chunk of one value
      {{7, 7}, 5, {{7, 7}}},
      {{1, 3}, 5, {{1, 3}}},
      {{LLONG_MAX - 6, LLONG_MAX}, 5, {{LLONG_MAX - 6, LLONG_MAX - 2}, {LLONG_MAX - 1, LLONG_MAX}}},
      {{10, 5}, 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MsgContinuityManager::chunksOf(c.range, c.size), c.expected) << c.range.lower << ".." << c.range.upper;
  }
}

}  // namespace
}  // namespace wevra

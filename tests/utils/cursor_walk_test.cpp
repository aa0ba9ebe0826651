/*
 * Feeds lists of cursors to a walk and checks at which step it says to stop.
 */
#include "sdk/utils/cursor_walk.h"

#include <gtest/gtest.h>

#include <vector>

namespace wevra {
namespace {

using Step = CursorWalk::Step;

// In 3, 43, 83, 3 the last cursor matches one from three steps before, so more than the previous
// cursor is remembered. With a cap of 2 the third call gives kCapped.
TEST(CursorWalkTest, OnlyARepeatedCursorOrTheCapEndsAWalk) {
  struct Case {
    const char* name;
    size_t cap;
    std::vector<int64_t> cursors;
    std::vector<Step> expected;
  };
  const std::vector<Case> cases = {
      {"rising", 5, {0, 20, 40}, {Step::kSend, Step::kSend, Step::kSend}},
      {"falling, zero and negative cursors go on",
       5,
       {147, 47, 0, -3},
       {Step::kSend, Step::kSend, Step::kSend, Step::kSend}},
      {"the same cursor again", 5, {3, 43, 43}, {Step::kSend, Step::kSend, Step::kRepeated}},
      {"a cycle back to the first", 5, {3, 43, 83, 3}, {Step::kSend, Step::kSend, Step::kSend, Step::kRepeated}},
      {"the cap", 2, {1, 2, 3}, {Step::kSend, Step::kSend, Step::kCapped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new walk for each case, since earlier cursors and the count carry over between calls.
    CursorWalk walk(c.cap);
    std::vector<Step> steps;
    for (int64_t cursor : c.cursors) steps.push_back(walk.next(cursor));
    EXPECT_EQ(steps, c.expected);
  }
}

}  // namespace
}  // namespace wevra

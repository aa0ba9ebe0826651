// The page every cursor read of the local server cuts: which entries, the cursor of the last one handed out,
// and whether entries are left after it, in rising and in falling order.
#include "tools/server/stream_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace wevra::tools {
namespace {

struct PageCase {
  const char* name;
  bool falling;
  int64_t after;
  int64_t limit;
  std::vector<int64_t> handed_out;
  int64_t last_cursor;
  bool rest;
};

TEST(StreamPageTest, CutsUpToTheLimitAfterTheCursorInTheListsOrder) {
  const std::vector<int64_t> rising = {3, 5, 8, 13};
  const std::vector<int64_t> falling = {13, 8, 5, 3};
  const PageCase cases[] = {
      {"from before the first", false, 0, 2, {3, 5}, 5, true},
      {"between entries", false, 4, 2, {5, 8}, 8, true},
      {"the last page", false, 5, 10, {8, 13}, 13, false},
      {"past the end: the asked cursor", false, 13, 2, {}, 13, false},
      {"a cursor beyond the list", false, 99, 2, {}, 99, false},
      {"a limit of 0 hands out nothing", false, 0, 0, {}, 0, true},
      {"a negative limit hands out nothing", false, 0, -1, {}, 0, true},
      {"falling from the top", true, 100, 3, {13, 8, 5}, 5, true},
      {"falling from between entries", true, 8, 10, {5, 3}, 3, false},
      {"falling below the last", true, 3, 2, {}, 3, false},
  };
  auto self = [](int64_t entry) { return entry; };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](const auto& page) {
      EXPECT_EQ(std::vector<int64_t>(page.begin, page.end), c.handed_out);
      EXPECT_EQ(page.last_cursor, c.last_cursor);
      EXPECT_EQ(page.rest, c.rest);
    };
    if (c.falling) {
      check(streamPageAfter(falling.begin(), falling.end(), c.after, c.limit, self, std::greater<int64_t>()));
    } else {
      check(streamPageAfter(rising.begin(), rising.end(), c.after, c.limit, self));
    }
  }
}

}  // namespace
}  // namespace wevra::tools

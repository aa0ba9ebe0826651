#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>

namespace wevra::tools {

// One page of a list read from a cursor on (an inbox's recent and command streams, the read-state stream,
// history, stranger conversations, join applications).
template <class Iterator>
struct StreamPage {
  Iterator begin;  // what the page hands out, in the list's order; end excluded
  Iterator end;
  int64_t last_cursor = 0;  // of the last entry handed out; the cursor asked from when the page is empty
  bool rest = false;        // entries are left after the page
};

// The page of [first, last) that a read from `after` gets: up to `limit` entries (none when it is not above 0)
// whose cursor (`cursor_of`) comes after `after` in the list's order. The list is in that order: ascending
// cursors by default, falling ones with std::greater. Each command names its own next cursor and has-more rule
// from the page.
template <class Iterator, class CursorOf, class Order = std::less<int64_t>>
StreamPage<Iterator> streamPageAfter(Iterator first, Iterator last, int64_t after, int64_t limit, CursorOf cursor_of,
                                     Order order = {}) {
  StreamPage<Iterator> page;
  page.begin = std::upper_bound(first, last, after, [&](int64_t cursor, const auto& entry) {
    return order(cursor, static_cast<int64_t>(cursor_of(entry)));
  });
  const int64_t left = static_cast<int64_t>(std::distance(page.begin, last));
  page.end = std::next(page.begin, static_cast<std::ptrdiff_t>(std::clamp<int64_t>(limit, 0, left)));
  page.last_cursor = page.begin == page.end ? after : static_cast<int64_t>(cursor_of(*std::prev(page.end)));
  page.rest = page.end != last;
  return page;
}

}  // namespace wevra::tools

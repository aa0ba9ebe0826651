// How the member list (605) and the user's group list (2006) hand out their pages. The server's own paging
// names where the next page starts; a test may set another style that a server is free to use: pages that
// bring nothing and claim more, cursors that fall, and the faulty ones that stand still, cycle or never end.
#include <algorithm>

#include "tools/server/im_store.h"

namespace wevra::tools {

namespace {

// Marks the cursor of the page that follows an empty one; far above any position or list cursor.
constexpr int64_t kAfterEmptyPage = int64_t{1} << 52;

}  // namespace

void ImStore::setPagingStyle(int32_t cmd, const PagingStyle& style) {
  std::lock_guard lock(state_mu_);
  if (style.kind == PagingStyle::Kind::kNormal && style.page_size <= 0) {
    paging_.erase(cmd);
    return;
  }
  paging_[cmd] = PagingState{style, 0, std::nullopt};
}

ImStore::PageCut ImStore::cutPageLocked_(int32_t cmd, int64_t cursor, int64_t limit, int64_t size,
                                         int64_t cursor_base) {
  // The list's own cursor: the position where the page starts, counted from cursor_base.
  auto position = [&](int64_t at) { return at >= cursor_base ? std::min(at - cursor_base, size) : int64_t{0}; };
  auto cut = [&](int64_t begin) {
    PageCut page;
    page.begin = begin;
    page.end = std::min(size, begin + limit);
    page.next_cursor = cursor_base + page.end;
    page.has_more = page.end < size;
    return page;
  };
  auto found = paging_.find(cmd);
  if (found == paging_.end()) return cut(position(cursor));
  PagingState& state = found->second;
  ++state.seen;
  if (!state.first_cursor) state.first_cursor = cursor;
  if (state.style.page_size > 0) limit = std::min<int64_t>(limit, state.style.page_size);
  const int32_t nth = state.style.nth;
  switch (state.style.kind) {
    case PagingStyle::Kind::kNormal:
      return cut(position(cursor));
    case PagingStyle::Kind::kEmptyMore: {
      if ((cursor & kAfterEmptyPage) != 0) return cut(position(cursor & ~kAfterEmptyPage));
      PageCut empty;
      empty.begin = empty.end = position(cursor);
      empty.next_cursor = cursor | kAfterEmptyPage;
      empty.has_more = true;
      return empty;
    }
    case PagingStyle::Kind::kFalling: {
      PageCut page = cut(cursor == 0 ? 0 : size - position(cursor));
      page.next_cursor = cursor_base + (size - page.end);
      return page;
    }
    case PagingStyle::Kind::kRepeat: {
      PageCut page = cut(position(cursor));
      if (state.seen >= nth) {
        page.next_cursor = cursor;
        page.has_more = true;
      }
      return page;
    }
    case PagingStyle::Kind::kCycle: {
      PageCut page = cut(position(cursor));
      if (state.seen >= nth) {
        page.next_cursor = *state.first_cursor;
        page.has_more = true;
      }
      return page;
    }
    case PagingStyle::Kind::kEndless: {
      PageCut page = cut(position(cursor));
      page.next_cursor = std::max(page.next_cursor, cursor + 1);
      page.has_more = true;
      return page;
    }
  }
  return cut(position(cursor));
}

}  // namespace wevra::tools

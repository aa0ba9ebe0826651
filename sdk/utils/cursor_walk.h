#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace wevra {

// The cursors one run of a paging loop has sent. A server may page with cursors that fall, or hand out pages
// that bring nothing and still claim more, so neither ends a walk. What does: a request that would repeat one
// already sent (the server stands still or cycles, and would answer the same pages again), or more requests
// than any real list needs.
class CursorWalk {
 public:
  enum class Step { kSend, kRepeated, kCapped };

  explicit CursorWalk(size_t maxRequests);

  // Asked before each request with its cursor; kSend counts it as sent.
  [[nodiscard]] Step next(int64_t cursor);
  // Why a walk stopped, for its warning line.
  static const char* reason(Step step);

 private:
  std::unordered_set<int64_t> sent_;
  size_t maxRequests_;
};

}  // namespace wevra

/*
 * Lets a paging loop send each cursor once, judging every call by the set of cursors passed so
 * far.
 */
#include "sdk/utils/cursor_walk.h"

namespace wevra {

CursorWalk::CursorWalk(size_t maxRequests) : maxRequests_(maxRequests) {}

CursorWalk::Step CursorWalk::next(int64_t cursor) {
  // Tested before the cap, so a repeat at the cap still gives kRepeated.
  if (sent_.count(cursor) != 0) {
    return Step::kRepeated;
  }
  if (sent_.size() >= maxRequests_) {
    return Step::kCapped;
  }
  sent_.insert(cursor);
  return Step::kSend;
}

const char* CursorWalk::reason(Step step) {
  return step == Step::kRepeated ? "its cursor was asked for before" : "it reached its page cap";
}

}  // namespace wevra

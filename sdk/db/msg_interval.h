#pragma once

#include <cstdint>

namespace wevra {

// The range of index-v2 values of a conversation's messages that the continuity check found unbroken.
struct Interval {
  int64_t lower = 0;
  int64_t upper = 0;

  bool operator==(const Interval&) const = default;
};

}  // namespace wevra

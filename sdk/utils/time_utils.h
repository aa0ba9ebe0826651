#pragma once

#include <cstdint>

namespace wevra {

// Wall-clock time since the Unix epoch, truncated toward zero.
class time_utils {
 public:
  time_utils() = default;
  ~time_utils() = default;

  static int64_t millisec_since_epoch();
  static int64_t seconds_since_epoch();
};

}  // namespace wevra

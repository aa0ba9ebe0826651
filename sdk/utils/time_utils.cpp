/*
 * Reads the system clock afresh on each call and cuts it to whole units, so a clock adjustment can
 * make results step backwards.
 */
#include "sdk/utils/time_utils.h"

#include <chrono>

namespace wevra {

int64_t time_utils::millisec_since_epoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t time_utils::seconds_since_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace wevra

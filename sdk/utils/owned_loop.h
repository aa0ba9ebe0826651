#pragma once

#include <mutex>
#include <utility>

#include "base/event_loop.h"

namespace wevra {

// Stops a loop that a service owns behind `guard`. The reference is taken out under the lock, so nothing is
// posted to the loop afterwards; its pending jobs and timers are dropped and a running job finishes before
// this returns. Safe to call again; never call it on the loop's own thread. True when this call stopped it.
inline bool stopOwnedLoop(std::mutex& guard, Tavrin::EventLoopPtr& loop) {
  Tavrin::EventLoopPtr taken;
  {
    std::lock_guard lock(guard);
    taken = std::move(loop);
  }
  if (!taken) {
    return false;
  }
  taken->clearJob();
  taken->clearTimer();
  taken->stopAndJoin();
  return true;
}

}  // namespace wevra

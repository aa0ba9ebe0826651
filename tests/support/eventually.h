#pragma once
// Waiting in a test for what another thread or process does: a condition polled until it holds. The limit
// only keeps a broken case from hanging, it is never a timing claim; each caller keeps the limit and the poll
// interval its wait has always had (30 s and 10 ms unless it says otherwise).
#include <chrono>
#include <thread>

namespace wevra::test {

// True once `done` holds; false when it still does not after `limit`.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace wevra::test

#include "sdk/db/connection_lock.h"

#include <map>

namespace wevra {

std::shared_ptr<std::recursive_mutex> ConnectionLock::of(sqlite3* db) {
  static std::mutex registryLock;  // guards registry
  static std::map<sqlite3*, std::weak_ptr<std::recursive_mutex>> registry;
  std::lock_guard guard(registryLock);
  auto& slot = registry[db];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::recursive_mutex>();
    slot = lock;
  }
  // Drop slots of connections that nobody locks any more, so reopened stores do not grow the map.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return lock;
}

}  // namespace wevra

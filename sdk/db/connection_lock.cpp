#include "sdk/db/connection_lock.h"

#include <map>

namespace wevra {

std::shared_ptr<std::recursive_mutex> ConnectionLock::of(sqlite3* db) {
  // Never destroyed: store threads of an instance that a host leaves running at exit may still open
  // connections while the process's static objects are torn down.
  static auto* registryLock = new std::mutex;  // guards registry
  static auto* registryMap = new std::map<sqlite3*, std::weak_ptr<std::recursive_mutex>>;
  auto& registry = *registryMap;
  std::lock_guard guard(*registryLock);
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

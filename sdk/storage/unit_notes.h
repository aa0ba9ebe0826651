#pragma once

#include <set>
#include <string>
#include <utility>

namespace wevra {

// The conversations a cache handed out, took or changed while a store unit was open. A unit the stores
// roll back must not leave its changes in memory, and the cached objects are changed in place by whoever
// was handed them, so every conversation the cache served during the unit counts as touched.
class UnitNotes {
 public:
  void open() {
    open_ = true;
    ids_.clear();
  }
  std::set<std::string> close() {
    open_ = false;
    return std::exchange(ids_, {});
  }
  void note(const std::string& conversationId) {
    if (open_ && !conversationId.empty()) {
      ids_.insert(conversationId);
    }
  }

 private:
  bool open_ = false;
  std::set<std::string> ids_;
};

}  // namespace wevra

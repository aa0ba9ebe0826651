#include "tools/server/relation_store.h"

#include <algorithm>
#include <limits>

namespace wevra::tools {

void RelationStore::put(int64_t user_id, int64_t time, const nlohmann::json& contact) {
  std::lock_guard lock(mu_);
  auto& list = lists_[user_id];
  if (contact.is_object() && contact.contains("uid")) {
    for (auto it = list.begin(); it != list.end();) {
      const auto& other = it->second;
      it = (other.is_object() && other.contains("uid") && other["uid"] == contact["uid"]) ? list.erase(it)
                                                                                          : std::next(it);
    }
  }
  list[time] = contact;
}

void RelationStore::clear(int64_t user_id) {
  std::lock_guard lock(mu_);
  lists_.erase(user_id);
}

void RelationStore::setPageLimit(int32_t limit) {
  std::lock_guard lock(mu_);
  page_limit_ = limit > 0 ? limit : kDefaultPageLimit;
}

nlohmann::json RelationStore::page(int64_t user_id, int64_t max_time, int64_t min_time, int64_t count) const {
  std::lock_guard lock(mu_);
  if (count <= 0 || count > page_limit_) count = page_limit_;
  nlohmann::json answer = {{"status_code", 0}, {"status_msg", ""}};
  nlohmann::json followings = nlohmann::json::array();
  int64_t newest = 0;
  int64_t oldest = 0;
  bool more = false;
  auto list = lists_.find(user_id);
  if (list != lists_.end()) {
    // Newest first, strictly inside the bounds.
    auto it = list->second.lower_bound(max_time);
    while (it != list->second.begin()) {
      --it;
      if (it->first <= min_time) break;
      if (static_cast<int64_t>(followings.size()) == count) {
        more = true;
        break;
      }
      if (followings.empty()) newest = it->first;
      oldest = it->first;
      followings.push_back(it->second);
    }
  }
  // An empty page keeps the caller where it is: its lower bound for both.
  answer["min_time"] = followings.empty() ? min_time : oldest;
  answer["max_time"] = followings.empty() ? min_time : newest;
  answer["has_more"] = more ? 1 : 0;
  answer["followings"] = std::move(followings);
  return answer;
}

}  // namespace wevra::tools

/*
 * Keeps contact lists in memory, ordered by time under one mutex, and answers reads with JSON
 * pages. A reader walks back through a list by passing one answer's min_time as the next max_time.
 * Apart from the store, it also writes made-up pages straight to text and compresses text with
 * gzip.
 */
#include "tools/server/relation_store.h"

#include <algorithm>
#include <array>
#include <limits>

#include "tools/server/gzip_writer.h"

namespace wevra::tools {

void RelationStore::put(int64_t user_id, int64_t time, const nlohmann::json& contact) {
  std::lock_guard lock(mu_);
  auto& list = lists_[user_id];
  if (contact.is_object() && contact.contains("uid")) {
    // The list is keyed by time, so without this scan a contact put again at a new time would
    // appear twice. Contacts without a uid are not matched and give way only to an entry at the
    // same time.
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
  // Zero, a negative count or one above the limit all mean a full page.
  if (count <= 0 || count > page_limit_) count = page_limit_;
  nlohmann::json answer = {{"status_code", 0}, {"status_msg", ""}};
  nlohmann::json followings = nlohmann::json::array();
  int64_t newest = 0;
  int64_t oldest = 0;
  bool more = false;
  // An unknown user gets a valid empty page, and the lookup adds no list.
  auto list = lists_.find(user_id);
  if (list != lists_.end()) {
    // Newest first, strictly inside the bounds.
    auto it = list->second.lower_bound(max_time);
    while (it != list->second.begin()) {
      --it;
      if (it->first <= min_time) break;
      // Checked only once a further entry within the bounds is at hand, so has_more is exact. With
      // times 10, 20, 30 and count 2, the page holds 30 and 20 and sets has_more; asking again
      // with max_time 20 gives 10 and has_more 0.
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

std::string generatedRelationPage(int64_t contacts, int64_t entry_bytes) {
  // Padding goes into texts short enough to live inside their records, as a small contact's names do; the
  // last one takes whatever is left.
  constexpr std::string_view kPadded[] = {"nickname", "signature", "short_id", "contact_name", "remark_name"};
  constexpr size_t kShortText = 15;
  std::string page = R"({"status_code":0,"has_more":0,"min_time":0,"max_time":1000,"followings":[)";
  // The floor of 40 covers the 39 characters that an unpadded entry and its comma take.
  page.reserve(page.size() + static_cast<size_t>(std::max<int64_t>(contacts, 0) * std::max<int64_t>(entry_bytes, 40)));
  for (int64_t i = 0; i < contacts; ++i) {
    if (i > 0) page += ',';
    page += R"({"uid":")" + std::to_string(1000000000 + i) + R"(","follow_status":2)";
    // What is left of the entry with its closing brace and comma.
    int64_t left =
        entry_bytes - static_cast<int64_t>(std::string_view(R"({"uid":"1000000000","follow_status":2},)").size());
    for (size_t f = 0; f < std::size(kPadded); ++f) {
      const auto overhead = static_cast<int64_t>(kPadded[f].size() + 6);  // ,"name":""
      // A name is added only if at least one character of text fits. For entry_bytes 60, 21 are
      // left after the fixed 39; nickname costs 14, so it gets 7 characters and nothing remains.
      if (left <= overhead) break;
      int64_t chars = left - overhead;
      if (f + 1 < std::size(kPadded)) chars = std::min<int64_t>(chars, kShortText);
      page += R"(,")";
      page += kPadded[f];
      page += R"(":")";
      page.append(static_cast<size_t>(chars), 'n');
      page += '"';
      left -= overhead + chars;
    }
    page += '}';
  }
  page += "]}";
  return page;
}

std::string gzipText(std::string_view text) {
  GzipWriter gzip(Z_BEST_SPEED);
  gzip.add(text);
  return gzip.finish();
}

}  // namespace wevra::tools

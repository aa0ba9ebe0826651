#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wevra::tools {

// Every user's relation list for the web relation route: contact objects, each under a time unique in its
// list, handed out newest first in pages bounded by max_time and min_time.
class RelationStore {
 public:
  // The server's own page bound; a client asks for more than a test wants to page through.
  static constexpr int32_t kDefaultPageLimit = 500;

  // Adds or moves a contact: an entry for the same "uid" leaves its old time, and an entry at a taken time
  // replaces what was there.
  void put(int64_t user_id, int64_t time, const nlohmann::json& contact);
  void clear(int64_t user_id);
  void setPageLimit(int32_t limit);

  // The JSON answer for one request: entries with min_time < time < max_time (max_time itself is the
  // previous page's oldest entry), the newest `count` of them.
  nlohmann::json page(int64_t user_id, int64_t max_time, int64_t min_time, int64_t count) const;

 private:
  mutable std::mutex mu_;                                       // guards everything below
  std::map<int64_t, std::map<int64_t, nlohmann::json>> lists_;  // user -> time -> contact
  int32_t page_limit_ = kDefaultPageLimit;
};

// A last relation page of `contacts` made-up contacts with uids from 1000000000 up, written without the JSON
// library; each entry with its comma takes entry_bytes of text (padded with short names), or the least it can.
std::string generatedRelationPage(int64_t contacts, int64_t entry_bytes);

// The text as one gzip stream.
std::string gzipText(std::string_view text);

}  // namespace wevra::tools

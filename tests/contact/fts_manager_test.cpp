// The ranking of contact hits in the combined search: the latest chat time first, then which name matched.
#include "sdk/contact/fts_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sdk/model/contact.h"

namespace wevra {
namespace {

// An empty highlight stands for a name that did not match. The uid plays no part in the expected
// values; it identifies the hit after sorting.
std::shared_ptr<SearchContactMeta> hit(const std::string& uid, int64_t time, const std::string& remark,
                                       const std::string& nickname, const std::string& customId) {
  auto h = std::make_shared<SearchContactMeta>();
  h->contact = std::make_shared<Contact>();
  h->contact->uid = uid;
  h->latestChatTime = time;
  h->remarkNameHighlight = remark;
  h->nickNameHighlight = nickname;
  h->customIdHighlight = customId;
  return h;
}

TEST(FTSManagerRanking, PriorityIsTimeThenTheFirstMatchingNameInRemarkNicknameCustomIdOrder) {
  struct Case {
    std::shared_ptr<SearchContactMeta> hit;
    int64_t weight;
    int64_t priority;
  };
  // The priority is the time times 100000 plus the weight: 1'700'000'000 with a remark match gives
  // 170'000'000'000'000 + 7. The best match therefore adds less than one unit of time. A null hit
  // and a default-made one both count as 0.
  const std::vector<Case> cases = {
      {hit("a", 0, "r", "n", "c"), 7, 7},
      {hit("b", 0, "", "n", "c"), 4, 4},
      {hit("c", 0, "", "", "c"), 1, 1},
      {hit("d", 0, "", "", ""), 0, 0},
      {hit("e", 1, "", "", ""), 0, 100000},
      {hit("f", 1'700'000'000, "r", "", ""), 7, 170'000'000'000'007},
      {nullptr, 0, 0},
      {std::make_shared<SearchContactMeta>(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FTSManager::getContentTypePriority(c.hit), c.weight);
    EXPECT_EQ(FTSManager::getContactFTSPriority(c.hit), c.priority);
  }
}

// The priorities here are 4, 7, 4 and 100000, so nick1 and nick2 tie and have to keep their input
// order.
TEST(FTSManagerRanking, StableSortKeepsTheSearchOrderOfEqualPriorities) {
  std::vector<std::shared_ptr<SearchContactMeta>> hits = {
      hit("nick1", 0, "", "n", ""),
      hit("remark", 0, "r", "", ""),
      hit("nick2", 0, "", "n", ""),
      hit("recent", 1, "", "", ""),
  };
  std::stable_sort(hits.begin(), hits.end(), &FTSManager::compartSearchContact);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h->contact->uid);
  EXPECT_EQ(order, (std::vector<std::string>{"recent", "remark", "nick1", "nick2"}));
  // After the sort these two are the tied hits. The comparison must be false for equals, since
  // std::stable_sort requires a strict ordering.
  EXPECT_FALSE(FTSManager::compartSearchContact(hits[2], hits[3]));
}

}  // namespace
}  // namespace wevra

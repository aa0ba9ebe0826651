// The stranger box keeps its newest conversations only: when the looping pull's stranger refresh brings
// the box over its limit, the oldest are trimmed from the store and the host hears of them in one batch
// delete (event 32).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

using StrangerTrimTest = SyncHost<48>;

std::string strangerId(int i) { return "0:1:5005:" + std::to_string(20000 + i); }

TEST_F(StrangerTrimTest, ARefreshOverTheLimitTrimsTheOldestAndAnnouncesThemOnce) {
  constexpr int kStrangers = 205;
  constexpr int kKept = 200;
  seedConversations(1, 1);
  nlohmann::json strangers = nlohmann::json::array();
  // Stranger versions grow with the index: the first ones are the oldest.
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back({{"id", strangerId(i)},
                         {"short_id", 20000 + i},
                         {"version", 100 + i},
                         {"badge_count", 1},
                         {"messages", {{{"sender", 20000 + i}, {"content", "{\"text\":\"hi\"}"}}}}});
  }
  control_.post("sync/stranger", {{"user_id", kUser}, {"conversations", strangers}});
  // One refresh page brings the whole box.
  control_.post("sync/settings", {{"stranger_page_size", kStrangers + 10}});
  launch();
  ASSERT_TRUE(waitForDataInit());

  std::vector<std::string> trimmed;
  ASSERT_TRUE(Events::waitUntil(
      [&](const std::vector<Notification>& all) {
        for (const HostEvent& e : hostEvents(all)) {
          if (e.type != kEventBatchDelete) continue;
          trimmed.clear();
          for (int i = 0; i < kStrangers; ++i) {
            if (e.resp.find(strangerId(i)) != std::string::npos) trimmed.push_back(strangerId(i));
          }
          return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  std::vector<std::string> oldest;
  for (int i = 0; i < kStrangers - kKept; ++i) oldest.push_back(strangerId(i));
  EXPECT_EQ(trimmed, oldest);

  stop();
  StoreReader conv(std::filesystem::path(dir_) / std::to_string(kUser) / "nolva_im_conv_db", std::to_string(kUser));
  const std::vector<std::string> listed =
      conv.column("SELECT conversation_id FROM CONV_LIST WHERE is_in_stranger_box = 1 AND deleted = 0");
  const std::set<std::string> kept(listed.begin(), listed.end());
  EXPECT_EQ(kept.size(), static_cast<size_t>(kKept));
  for (const std::string& id : oldest) EXPECT_EQ(kept.count(id), 0u) << id;
  EXPECT_EQ(kept.count(strangerId(kStrangers - 1)), 1u);
}

}  // namespace
}  // namespace wevra::test::sync

// The first synchronisation as a host meets it against the local IM server: a cold launch on an empty
// directory pages the init chain and then asks the mixed chain, a relaunch on the same directory starts
// from the stored cursors, and the data-init event closes both.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

using ColdLaunchTest = SyncHost<40>;

std::vector<int64_t> initPages(const std::vector<nlohmann::json>& requests) {
  std::vector<int64_t> pages;
  for (const auto& request : requests) {
    pages.push_back(request["body"]["body"]["message_by_init"].value("page", int64_t{0}));
  }
  return pages;
}

// The first `count` pulls (2043 and 2048) of the observed requests in the order the server saw them, as
// "2043:<page>" and "2048:<source>".
std::vector<std::string> pullOrder(const nlohmann::json& observed, size_t count) {
  std::vector<std::string> order;
  for (const auto& request : observed) {
    if (order.size() == count) break;
    const auto& body = request["body"]["body"];
    const int32_t cmd = request.value("cmd", -1);
    if (cmd == 2043) {
      order.push_back("2043:" + std::to_string(body["message_by_init"].value("page", int64_t{0})));
    } else if (cmd == 2048) {
      order.push_back("2048:" + body["get_user_message"].value("source", std::string()));
    }
  }
  return order;
}

bool has(const std::vector<HostEvent>& events, int32_t type) {
  return std::any_of(events.begin(), events.end(), [&](const HostEvent& e) { return e.type == type; });
}

TEST_F(ColdLaunchTest, AnEmptyDirectoryPagesTheInitChainThenTheMixedChainAndAnnouncesTheData) {
  seedConversations(5, 3);
  control_.post("sync/settings", {{"init_page_size", 2}});
  launch();
  ASSERT_TRUE(waitForDataInit());

  // Three init pages in order, then one mixed pull from the cold launch; no pull came before or between them.
  EXPECT_EQ(initPages(requestsOf(2043)), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(pullOrder(control_.observed(), 4), (std::vector<std::string>{"2043:1", "2043:2", "2043:3", "2048:3"}));
  const std::vector<std::string> sources = mixedSources();
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.front(), "3");
  const auto firstMixed = requestsOf(2048).front()["body"]["body"]["get_user_message"];
  // A fresh inbox sends only its (zero) recent cursor and the source; the init chain stored the others.
  EXPECT_EQ(firstMixed.value("version", int64_t{-1}), 15);

  const std::vector<HostEvent> got = events();
  const DataInit init = dataInitOf(got);
  EXPECT_TRUE(init.success);
  EXPECT_EQ(init.error, "");
  for (const char* label : {"sdkStartInitDB", "sdkInitDBDone", "sdkStartInitData", "sdkInitDataDone"}) {
    EXPECT_NE(std::find(init.measures.begin(), init.measures.end(), label), init.measures.end()) << label;
  }
  EXPECT_TRUE(has(got, kEventFirstLoad));
  EXPECT_TRUE(has(got, kEventBatchUpdate));
  EXPECT_TRUE(Events::waitUntil([](const std::vector<Notification>& all) {
    return indicatorStatuses(hostEvents(all), "nolva_im_pc_msg_db_init_state") == std::vector<int64_t>{0};
  }));

  // Every message of every conversation reached the store.
  for (int i = 0; i < 5; ++i) {
    const std::vector<std::string> stored = storedClientIds(convId(i));
    EXPECT_EQ(stored.size(), 3u) << convId(i);
  }
}

TEST_F(ColdLaunchTest, AnInitChainThatNamesOneVersionForAllItsPagesIsReadToItsEnd) {
  constexpr int kConversations = 7;
  seedConversations(kConversations, 2);
  // The last conversation is pinned, so the host hears of it once its page (the seventh) is stored.
  control_.post("sync/settings", {{"init_page_size", 1}, {"pinned", {convId(kConversations - 1)}}});
  control_.post("sync/paging", {{"cmd", 2043}, {"next_versions", {1000}}});
  ASSERT_EQ(control_.last_status(), 200);
  launch();
  ASSERT_TRUE(waitForDataInit());
  // Pages 5 on come in the background after the data-init event.
  ASSERT_TRUE(control_.waitForObserved([](const nlohmann::json& requests) {
    for (const auto& request : requests) {
      if (request.value("cmd", 0) == 2043 && request["body"]["body"]["message_by_init"].value("page", 0) == 7) {
        return true;
      }
    }
    return false;
  }));
  const std::vector<nlohmann::json> pages = requestsOf(2043);
  EXPECT_EQ(initPages(pages), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // Each page after the first is asked with the one version the chain names.
  for (size_t i = 1; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i]["body"]["body"]["message_by_init"].value("version", int64_t{0}), 1000) << i;
  }
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& all) {
    for (const HostEvent& e : hostEvents(all)) {
      if (e.type == kEventBatchUpdate && e.resp.find(convId(kConversations - 1)) != std::string::npos) return true;
    }
    return false;
  }));
  for (int i = 0; i < kConversations; ++i) {
    EXPECT_EQ(storedClientIds(convId(i)).size(), 2u) << convId(i);
  }
}

TEST_F(ColdLaunchTest, ARelaunchReadsTheFirstScreenFromTheStoreAndPullsFromTheStoredCursors) {
  seedConversations(3, 2);
  launch();
  ASSERT_TRUE(waitForDataInit());
  stop();

  // While the instance was away: one more message and a read-state change.
  control_.message({{"conversation_id", convId(1)},
                    {"sender", 6006},
                    {"content", "{\"text\":\"late\"}"},
                    {"client_message_id", "late-1"},
                    {"push", false}});
  control_.post("sync/read", {{"user_id", kUser},
                              {"inbox_type", 0},
                              {"conversation_id", convId(0)},
                              {"read_index", 20000},
                              {"read_index_v2", 2},
                              {"read_badge_count", 2}});
  control_.clearObserved();
  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(dataInitOf(events()).success) << dataInitOf(events()).error;
  EXPECT_TRUE(requestsOf(2043).empty());
  const std::vector<std::string> sources = mixedSources();
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.front(), "4");
  const auto request = requestsOf(2048).front()["body"]["body"]["get_user_message"];
  EXPECT_EQ(request.value("version", int64_t{0}), 6);
  EXPECT_TRUE(has(events(), kEventFirstLoad));
  EXPECT_TRUE(dataInitOf(events()).success);

  const std::vector<std::string> stored = storedClientIds(convId(1));
  EXPECT_NE(std::find(stored.begin(), stored.end(), "late-1"), stored.end());
}

}  // namespace
}  // namespace wevra::test::sync

// After the first synchronisation, as a host meets it against the local IM server: a push that never
// arrived is filled by the pull that the next push's cursor gap starts, what was stored while the long
// connection was not up comes with the pull of its first connect or of its return, and the looping pull's
// first tick probes for stranger messages and walks the stranger box when there are some.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/ffi/store_key.h"
#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

using SyncLoopTest = SyncHost<41>;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TEST_F(SyncLoopTest, ADroppedPushIsFilledByThePullThatTheNextPushsGapStarts) {
  seedConversations(1, 2);
  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));

  // Stored at the server, never pushed; then a message whose push names a cursor the client never saw.
  control_.message({{"conversation_id", convId(0)},
                    {"sender", 6006},
                    {"content", "{\"text\":\"lost\"}"},
                    {"client_message_id", "dropped-1"},
                    {"push", false}});
  control_.clearObserved();
  control_.message({{"conversation_id", convId(0)},
                    {"sender", 6006},
                    {"content", "{\"text\":\"next\"}"},
                    {"client_message_id", "pushed-2"}});
  ASSERT_TRUE(control_.waitForObserved([](const nlohmann::json& requests) {
    for (const auto& request : requests) {
      const auto& body = request["body"]["body"];
      if (request.value("cmd", 0) == 2048 && body.contains("get_user_message") &&
          body["get_user_message"].value("source", std::string()) == "3") {
        return true;
      }
    }
    return false;
  }));
  // Stopping drops a pull answer still on its way: the host hears of both messages before the store is read.
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& all) {
    bool dropped = false;
    bool pushed = false;
    for (const HostEvent& e : hostEvents(all)) {
      dropped = dropped || e.resp.find("dropped-1") != std::string::npos;
      pushed = pushed || e.resp.find("pushed-2") != std::string::npos;
    }
    return dropped && pushed;
  }));
  const std::vector<std::string> stored = storedClientIds(convId(0));
  EXPECT_TRUE(contains(stored, "dropped-1"));
  EXPECT_TRUE(contains(stored, "pushed-2"));
  EXPECT_EQ(stored.size(), 4u);
}

// Mixed pulls (2048 with source 3) of inbox 0 among the observed requests.
size_t inboxZeroPulls(const nlohmann::json& observed) {
  size_t count = 0;
  for (const auto& request : observed) {
    const bool mixed = request.value("cmd", 0) == 2048 &&
                       request["body"]["body"]["get_user_message"].value("source", std::string()) == "3";
    count += mixed && request["body"].value("inbox_type", 0) == 0;
  }
  return count;
}

// The options name no inbox, so the instance keeps inbox 0, which the looping pull (inbox 1) never asks.
TEST_F(SyncLoopTest, MessagesStoredWhileTheLongConnectionWasDownArriveAfterItComesBack) {
  seedConversations(1, 2);
  // The first connect comes after the cold launch, so its pull of inbox 0 is sure to come.
  control_.post("long_connection", {{"accept", false}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  control_.post("long_connection", {{"accept", true}});
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  ASSERT_TRUE(control_.waitForObserved([](const nlohmann::json& observed) { return inboxZeroPulls(observed) == 2; }));

  // Stored at the server while the connection is lost: their pushes go nowhere.
  for (const char* id : {"lost-1", "lost-2"}) {
    control_.message({{"conversation_id", convId(0)},
                      {"sender", 6006},
                      {"content", "{\"text\":\"lost\"}"},
                      {"client_message_id", id},
                      {"push", false}});
  }
  control_.drop(kUser);
  ASSERT_TRUE(Events::waitUntil(
      [](const std::vector<Notification>& all) {
        bool first = false;
        bool second = false;
        for (const HostEvent& e : hostEvents(all)) {
          first = first || e.resp.find("lost-1") != std::string::npos;
          second = second || e.resp.find("lost-2") != std::string::npos;
        }
        return first && second;
      },
      std::chrono::seconds(60)));
  // Inbox 0 was pulled three times: by the cold launch, at the first connect and once the connection was back.
  EXPECT_EQ(inboxZeroPulls(control_.observed()), 3u);
  const std::vector<std::string> stored = storedClientIds(convId(0));
  EXPECT_TRUE(contains(stored, "lost-1"));
  EXPECT_TRUE(contains(stored, "lost-2"));
  EXPECT_EQ(stored.size(), 4u);
}

// Options naming inbox 0, which the looping pull never asks: the long connection cannot open while the
// instance starts, so the data-init event comes without it, and what the server stores before it opens
// reaches nobody. The pull of its first connect brings it.
TEST_F(SyncLoopTest, AFirstConnectAfterTheColdLaunchBringsWhatWasStoredBeforeIt) {
  option_.bytes(kOptionInboxType, "0");
  seedConversations(1, 2);
  control_.post("long_connection", {{"accept", false}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  EXPECT_EQ(control_.connections(kUser), 0u);
  control_.message({{"conversation_id", convId(0)},
                    {"sender", 6006},
                    {"content", "{\"text\":\"meanwhile\"}"},
                    {"client_message_id", "meanwhile-1"}});
  control_.post("long_connection", {{"accept", true}});
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  EXPECT_TRUE(Events::waitUntil(
      [](const std::vector<Notification>& all) {
        for (const HostEvent& e : hostEvents(all)) {
          if (e.resp.find("meanwhile-1") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  const std::vector<std::string> stored = storedClientIds(convId(0));
  EXPECT_TRUE(contains(stored, "meanwhile-1"));
  EXPECT_EQ(stored.size(), 3u);
}

TEST_F(SyncLoopTest, TheFirstTickProbesForStrangersAndARelaunchAnnouncesTheStrangerBox) {
  seedConversations(1, 1);
  control_.post("sync/stranger", {{"user_id", kUser},
                                  {"conversations",
                                   {{{"id", "0:1:5005:9101"},
                                     {"short_id", 9101},
                                     {"version", 11},
                                     {"badge_count", 1},
                                     {"messages", {{{"sender", 9101}, {"content", "{\"text\":\"hello\"}"}}}}},
                                    {{"id", "0:1:5005:9102"},
                                     {"short_id", 9102},
                                     {"version", 12},
                                     {"badge_count", 2},
                                     {"messages", {{{"sender", 9102}, {"content", "{\"text\":\"hi\"}"}}}}}}}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(control_.waitForObserved([](const nlohmann::json& requests) {
    return std::any_of(requests.begin(), requests.end(),
                       [](const nlohmann::json& r) { return r.value("cmd", 0) == 2047; });
  }));

  // The probe: the mixed command with no source, no recent cursor and the stranger cursor (0).
  std::vector<nlohmann::json> probes;
  for (const auto& request : requestsOf(2048)) {
    const auto& body = request["body"]["body"]["get_user_message"];
    if (body.value("source", std::string("x")).empty()) probes.push_back(body);
  }
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.front().value("version", int64_t{0}), -1);
  EXPECT_EQ(probes.front().value("stranger_version", int64_t{-1}), 0);
  EXPECT_EQ(probes.front().count("cmd_index"), 0u);
  const auto page = requestsOf(2047).front()["body"]["body"]["get_recent_stranger_message"];
  EXPECT_EQ(page.value("source", std::string()), "code_up");
  EXPECT_EQ(page.value("earliest_stranger_version", int64_t{-1}), 0);

  // The refreshed page reaches the host as one batch update.
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& all) {
    for (const HostEvent& e : hostEvents(all)) {
      if (e.type == kEventBatchUpdate && e.resp.find("0:1:5005:9102") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(storedClientIds("0:1:5005:9102").size(), 1u);
  launch();
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& all) {
    for (const HostEvent& e : hostEvents(all)) {
      if (e.type == kEventStrangerConversation) return true;
    }
    return false;
  }));
}

// A conversation store of version 8 or lower kept its stranger box in a form the current one drops: the
// upgrade soft-deletes those conversations and resets the stranger cursor, so the next probe and the
// stranger refresh ask for the whole stranger box again instead of only what is newer than before.
TEST_F(SyncLoopTest, AnUpgradeFromVersionEightAsksForTheStrangerBoxFromTheStart) {
  seedConversations(1, 1);
  control_.post("sync/stranger", {{"user_id", kUser},
                                  {"conversations",
                                   {{{"id", "0:1:5005:9101"},
                                     {"short_id", 9101},
                                     {"version", 12},
                                     {"badge_count", 1},
                                     {"messages", {{{"sender", 9101}, {"content", "{\"text\":\"hello\"}"}}}}}}}});
  // The stranger cursor of the probes seen so far, once there is one.
  auto probedStrangerVersion = [this]() -> std::optional<int64_t> {
    std::optional<int64_t> version;
    EXPECT_TRUE(control_.waitForObserved([&](const nlohmann::json& requests) {
      for (const auto& request : requests) {
        const auto& body = request["body"]["body"]["get_user_message"];
        if (request.value("cmd", 0) == 2048 && body.value("source", std::string("x")).empty()) {
          version = body.value("stranger_version", int64_t{-1});
          return true;
        }
      }
      return false;
    }));
    return version;
  };
  auto refreshed = [this] {
    return control_.waitForObserved([](const nlohmann::json& requests) {
      return std::any_of(requests.begin(), requests.end(),
                         [](const nlohmann::json& r) { return r.value("cmd", 0) == 2047; });
    });
  };

  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_EQ(probedStrangerVersion(), 0);
  ASSERT_TRUE(refreshed());
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& all) {
    for (const HostEvent& e : hostEvents(all)) {
      if (e.type == kEventBatchUpdate && e.resp.find("0:1:5005:9101") != std::string::npos) return true;
    }
    return false;
  }));
  stop();

  // A plain relaunch probes from the version the refresh reached and finds nothing newer.
  control_.clearObserved();
  launch();
  ASSERT_TRUE(waitForDataInit());
  EXPECT_EQ(probedStrangerVersion(), 12);
  stop();

  const std::filesystem::path convDb = std::filesystem::path(dir_) / std::to_string(kUser) / "nolva_im_conv_db";
  ASSERT_TRUE(runInUserStore(convDb.string(), std::to_string(kUser), "PRAGMA user_version = 8;"));
  control_.clearObserved();
  launch();
  ASSERT_TRUE(waitForDataInit());
  EXPECT_EQ(probedStrangerVersion(), 0);
  ASSERT_TRUE(refreshed());
  const auto pages = requestsOf(2047);
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.front()["body"]["body"]["get_recent_stranger_message"].value("earliest_stranger_version",
                                                                              int64_t{-1}),
            0);
}

}  // namespace
}  // namespace wevra::test::sync

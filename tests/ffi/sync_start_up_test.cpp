// The pulls of a start-up as the local IM server sees them, with one inbox and with two: the cold launch asks
// each inbox once; the first connect of the long connection asks again only the inboxes whose cold-launch
// pull went out before it (they may have missed pushes since), and after that only the looping pull asks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

struct StartCase {
  const char* name;
  bool relaunch;
  bool twoInboxes;
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartUpPullTest : public SyncHost<80>, public ::testing::WithParamInterface<StartCase> {
 protected:
  static constexpr const char* kInboxOneConv = "0:1:5005:7300";

  void SetUp() override {
    SyncHost<80>::SetUp();
    if (GetParam().twoInboxes) option_.bytes(kOptionInboxType, "0").bytes(kOptionInboxType, "1");
    seedConversations(1, 2);
    control_.seed(
        {{"conversations",
          {{{"id", kInboxOneConv}, {"short_id", 300}, {"type", 1}, {"inbox_type", 1}, {"members", {kUser, 6006}}}}},
         {"messages",
          {{{"conversation_id", kInboxOneConv},
            {"sender", 6006},
            {"content", "{\"text\":\"b\"}"},
            {"client_message_id", "inbox1-m0"}}}}});
  }

  // A first launch with everything stored, then a message more while the instance is away.
  void launchedBefore() {
    launch();
    ASSERT_TRUE(waitForDataInit());
    stop();
    control_.message({{"conversation_id", convId(0)},
                      {"sender", 6006},
                      {"content", "{\"text\":\"away\"}"},
                      {"client_message_id", "away-1"},
                      {"push", false}});
    control_.clearObserved();
  }
  // The same, with every init-chain page of the first launch refused: its mixed pulls bring everything, but the
  // chain is left unfinished, so the relaunch asks for its next page before any of its mixed pulls.
  void launchedBeforeWithTheInitChainUnfinished() {
    control_.post("sync/fault", {{"cmd", 2043}, {"nth", 1}, {"times", 1000}, {"status_code", 500}});
    launchedBefore();
    control_.post("sync/faults/clear");
  }

  // The mixed pulls of each inbox seen before the n-th stranger probe (the looping pull's tick ends with one),
  // once that probe came: the first tick is due at once, each next one ten seconds later.
  std::map<int32_t, size_t> pullsBeforeProbe(size_t probe) {
    std::map<int32_t, size_t> counts;
    auto count = [&](const nlohmann::json& observed) {
      counts.clear();
      size_t probes = 0;
      for (const auto& request : observed) {
        if (request.value("cmd", 0) != 2048) continue;
        if (request["body"]["body"]["get_user_message"].value("source", std::string()).empty()) {
          if (++probes == probe) return true;
          continue;
        }
        ++counts[request["body"].value("inbox_type", 0)];
      }
      return false;
    };
    EXPECT_TRUE(control_.waitForObserved(count, std::chrono::seconds(90)));
    return counts;
  }
};

// The connect comes once the cold launch has pulled every inbox: each is asked once more, by the connect.
TEST_P(StartUpPullTest, AConnectAfterTheColdLaunchsPullsAsksEachInboxOnceMore) {
  if (GetParam().relaunch) launchedBefore();
  control_.post("long_connection", {{"accept", false}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  control_.post("long_connection", {{"accept", true}});
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  // Before the second tick: inbox 0, which no tick asks, by the cold launch and the connect. Inbox 1 is asked
  // by two ticks whatever the options say, and by the cold launch and the connect when they name it (a tick
  // that finds a pull of it pending may join that one).
  const std::map<int32_t, size_t> pulls = pullsBeforeProbe(2);
  EXPECT_EQ(pulls.at(0), 2u);
  EXPECT_GE(pulls.at(1), GetParam().twoInboxes ? 3u : 2u);
  if (GetParam().relaunch) EXPECT_EQ(storedClientIds(convId(0)).back(), "away-1");
}

// The connect comes while the cold launch's first request is still out, before any of its mixed pulls: it asks
// nothing more, as those pulls come after it.
// Only a launch that asks the init chain has a request before its mixed pulls: a first launch (the chain's first
// page), or a relaunch whose chain the first launch left unfinished (its next page).
class ConnectBeforeTest : public StartUpPullTest {};

TEST_P(ConnectBeforeTest, AConnectBeforeTheColdLaunchsPullsAsksNothingMore) {
  if (GetParam().relaunch) launchedBeforeWithTheInitChainUnfinished();
  // The init chain's page is answered seconds later; the connection is up long before.
  ASSERT_TRUE(control_.override({{"cmd", 2043}, {"delay_ms", 3000}, {"times", 1}}));
  launch();
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  ASSERT_TRUE(waitForDataInit());
  const std::map<int32_t, size_t> pulls = pullsBeforeProbe(2);
  EXPECT_EQ(pulls.at(0), 1u);
  // Inbox 1: by two ticks, and by the cold launch when the options name it.
  EXPECT_GE(pulls.at(1), 2u);
  EXPECT_LE(pulls.at(1), GetParam().twoInboxes ? 3u : 2u);
  if (GetParam().relaunch) {
    // The relaunch asked the init chain before its first mixed pull, which pulled as a relaunch does.
    int32_t firstPull = 0;
    for (const auto& request : control_.observed()) {
      const int32_t cmd = request.value("cmd", 0);
      if (cmd == 2043 || cmd == 2048) {
        firstPull = cmd;
        break;
      }
    }
    EXPECT_EQ(firstPull, 2043);
    EXPECT_EQ(mixedSources().front(), "4");
    EXPECT_EQ(storedClientIds(convId(0)).back(), "away-1");
  }
}

INSTANTIATE_TEST_SUITE_P(Launches, StartUpPullTest,
                         ::testing::Values(StartCase{"first_launch_one_inbox", false, false},
                                           StartCase{"first_launch_two_inboxes", false, true},
                                           StartCase{"relaunch_one_inbox", true, false},
                                           StartCase{"relaunch_two_inboxes", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(FirstLaunches, ConnectBeforeTest,
                         ::testing::Values(StartCase{"one_inbox", false, false}, StartCase{"two_inboxes", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(RelaunchesWithTheInitChainUnfinished, ConnectBeforeTest,
                         ::testing::Values(StartCase{"one_inbox", true, false}, StartCase{"two_inboxes", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wevra::test::sync

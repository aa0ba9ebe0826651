// Options that name two inboxes, as a host meets them against the local IM server: the cold launch
// synchronises inbox 0 and then inbox 1, each on cursors of its own, and the looping pull that follows
// asks inbox 1 only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

class TwoInboxTest : public SyncHost<70> {
 protected:
  void SetUp() override {
    SyncHost<70>::SetUp();
    option_.bytes(kOptionInboxType, "0").bytes(kOptionInboxType, "1");
  }

  // Inbox 0: two conversations of two messages (its cursor reaches 4); inbox 1: one of three (cursor 3).
  void seedBothInboxes() {
    seedConversations(2, 2);
    nlohmann::json messages = nlohmann::json::array();
    for (int m = 0; m < 3; ++m) {
      messages.push_back({{"conversation_id", kInboxOneConv},
                          {"sender", 6006},
                          {"content", "{\"text\":\"b" + std::to_string(m) + "\"}"},
                          {"client_message_id", "inbox1-m" + std::to_string(m)}});
    }
    control_.seed({{"conversations",
                    {{{"id", kInboxOneConv}, {"short_id", 300}, {"type", 1}, {"inbox_type", 1}, {"members", {kUser, 6006}}}}},
                   {"messages", messages}});
  }

  // The pulls the server saw, in order, as "<cmd>:<inbox>:<page or source>".
  std::vector<std::string> pulls() {
    std::vector<std::string> order;
    for (const auto& request : control_.observed()) {
      const int32_t cmd = request.value("cmd", -1);
      const auto& body = request["body"]["body"];
      const std::string inbox = std::to_string(request["body"].value("inbox_type", 0));
      if (cmd == 2043) {
        order.push_back("2043:" + inbox + ":" + std::to_string(body["message_by_init"].value("page", int64_t{0})));
      } else if (cmd == 2048) {
        const std::string source = body["get_user_message"].value("source", std::string());
        // The stranger probe (no source) belongs to the looping pull's tick, not to the cold launch.
        if (!source.empty()) order.push_back("2048:" + inbox + ":" + source);
      }
    }
    return order;
  }
  // The recent cursor each mixed pull of `source` sent, per inbox, in order.
  std::vector<std::string> mixedVersions(const std::string& source) {
    std::vector<std::string> out;
    for (const auto& request : requestsOf(2048)) {
      const auto& body = request["body"]["body"]["get_user_message"];
      if (body.value("source", std::string()) != source) continue;
      out.push_back(std::to_string(request["body"].value("inbox_type", 0)) + ":" +
                    std::to_string(body.value("version", int64_t{-1})));
    }
    return out;
  }

  static constexpr const char* kInboxOneConv = "0:1:5005:7300";
};

TEST_F(TwoInboxTest, TheColdLaunchTakesEachInboxInOptionOrderAndTheLoopingPullAsksInboxOneOnly) {
  seedBothInboxes();
  // No long connection: the pulls of each inbox that its connect makes would mix with the ticks.
  control_.post("long_connection", {{"accept", false}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(dataInitOf(events()).success);

  // Inbox 0's init chain and mixed pull, then inbox 1's; each inbox's first mixed pull sends its own cursor.
  const std::vector<std::string> cold = pulls();
  ASSERT_GE(cold.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(cold.begin(), cold.begin() + 4),
            (std::vector<std::string>{"2043:0:1", "2048:0:3", "2043:1:1", "2048:1:3"}));
  const std::vector<std::string> firstVersions = mixedVersions("3");
  ASSERT_GE(firstVersions.size(), 2u);
  EXPECT_EQ(firstVersions[0], "0:4");
  EXPECT_EQ(firstVersions[1], "1:3");

  // Two ticks of the looping pull (one is due at once, the next ten seconds later): both ask inbox 1.
  ASSERT_TRUE(control_.waitForObserved(
      [this](const nlohmann::json&) {
        size_t inboxOne = 0;
        for (const std::string& pull : pulls()) inboxOne += pull == "2048:1:3";
        return inboxOne >= 3;
      },
      std::chrono::seconds(90)));
  const std::vector<std::string> all = pulls();
  for (size_t i = 4; i < all.size(); ++i) EXPECT_EQ(all[i], "2048:1:3") << i;

  EXPECT_EQ(storedClientIds(convId(0)).size(), 2u);
  EXPECT_EQ(storedClientIds(convId(1)).size(), 2u);
  EXPECT_EQ(storedClientIds(kInboxOneConv),
            (std::vector<std::string>{"inbox1-m0", "inbox1-m1", "inbox1-m2"}));
}

TEST_F(TwoInboxTest, ARelaunchStartsEachInboxFromTheCursorsStoredForIt) {
  seedBothInboxes();
  launch();
  ASSERT_TRUE(waitForDataInit());
  stop();

  // One more message in inbox 1 while the instance was away: only that inbox's cursor is behind.
  control_.message({{"conversation_id", kInboxOneConv},
                    {"sender", 6006},
                    {"content", "{\"text\":\"late\"}"},
                    {"client_message_id", "inbox1-late"},
                    {"push", false}});
  control_.clearObserved();
  launch();
  ASSERT_TRUE(waitForDataInit());
  // Both init chains were stored as finished, and each inbox pulls from its own stored recent cursor.
  EXPECT_TRUE(requestsOf(2043).empty());
  const std::vector<std::string> relaunch = pulls();
  ASSERT_GE(relaunch.size(), 2u);
  EXPECT_EQ(relaunch[0], "2048:0:4");
  EXPECT_EQ(relaunch[1], "2048:1:4");
  EXPECT_EQ(mixedVersions("4"), (std::vector<std::string>{"0:4", "1:3"}));
  const std::vector<std::string> stored = storedClientIds(kInboxOneConv);
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.back(), "inbox1-late");
}

}  // namespace
}  // namespace wevra::test::sync

// The host's unread total (event 20) as messages arrive from the local IM server's program: every listed
// conversation with unread messages is in the event, and a muted one is listed but never counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ffi/read_host.h"

namespace wevra::test::read {
namespace {

using UnreadTotalTest = ReadHost<41>;

constexpr int32_t kCallMuteConversation = 61;
constexpr uint32_t kDataMuteReq = 55;
constexpr uint32_t kConvSettingInfo = 17;

std::string describe(const std::vector<TotalUnread>& totals) {
  std::string out;
  for (const TotalUnread& t : totals) {
    out += "total " + std::to_string(t.total) + ":";
    for (const auto& [id, entry] : t.entries) {
      out += " " + id + "=" + std::to_string(entry.first) + (entry.second ? "(muted)" : "");
    }
    out += "\n";
  }
  return out;
}

TEST_F(UnreadTotalTest, MessagesRaiseTheTotalAndAMutedConversationIsListedButNotCounted) {
  startServer(
      {{{"id", "u:plain"}, {"short_id", 201}, {"type", 1}}, {{"id", "u:muted"}, {"short_id", 202}, {"type", 1}}});
  createStores();
  LocalConversation plain;
  plain.id = "u:plain";
  plain.shortId = 201;
  LocalConversation muted;
  muted.id = "u:muted";
  muted.shortId = 202;
  seedLocal({plain, muted});
  launch();
  ASSERT_TRUE(control().waitForConnections(kUser, 1));
  // The start-up's pull brings the server's settings over the stored ones, so the host mutes the
  // conversation through the server, and the setting comes back as a refreshed copy of it.
  Wire mute;
  mute.record(kDataMuteReq, Wire().bytes(1, "u:muted").varint(2, 1));
  Library::get().call(imCall(kCallMuteConversation, handle_, 78, &mute));
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& got) {
    for (const Event& e : eventsOf(got, kEventUpdateConversation)) {
      const Fields conversation = e.resp.record(kRespConversation).record(1);
      if (text(conversation, 1) == "u:muted" && conversation.record(kConvSettingInfo).signedVarint(4) == 1) {
        return true;
      }
    }
    return false;
  }));

  auto send = [&](const std::string& convId) {
    const auto stored =
        control().message({{"conversation_id", convId}, {"sender", kPeer}, {"content", R"({"text":"hi"})"}});
    ASSERT_TRUE(stored.contains("message")) << stored.dump();
  };
  send("u:plain");
  send("u:muted");
  send("u:muted");
  send("u:plain");

  auto settled = [](const TotalUnread& t) {
    auto plainEntry = t.entries.find("u:plain");
    auto mutedEntry = t.entries.find("u:muted");
    return plainEntry != t.entries.end() && plainEntry->second == std::make_pair(int64_t{2}, false) &&
           mutedEntry != t.entries.end() && mutedEntry->second.second;
  };
  ASSERT_TRUE(Events::waitUntil([&](const std::vector<Notification>& got) {
    const auto totals = totalUnreadEvents(got);
    return !totals.empty() && settled(totals.back());
  })) << describe(totalUnreadEvents(Events::snapshot()));
  const auto totals = totalUnreadEvents(Events::snapshot());
  EXPECT_EQ(totals.back().total, 2);
  // Along the way too, the total is the sum over the conversations that are not muted.
  for (const TotalUnread& t : totals) {
    int64_t sum = 0;
    for (const auto& [id, entry] : t.entries) {
      EXPECT_EQ(entry.second, id == "u:muted") << id;
      if (!entry.second) sum += entry.first;
    }
    EXPECT_EQ(t.total, sum);
  }
}

// The whole road of a mark: the host marks read, the server takes it and tells the user's devices, and the
// read state that comes back takes the conversation out of the host's total.
TEST_F(UnreadTotalTest, AMarkTheServerTakesComesBackAndEmptiesTheTotal) {
  startServer({{{"id", "r:one"}, {"short_id", 301}, {"type", 1}}});
  createStores();
  LocalConversation one;
  one.id = "r:one";
  one.shortId = 301;
  seedLocal({one});
  launch();
  ASSERT_TRUE(control().waitForConnections(kUser, 1));
  nlohmann::json last;
  for (int i = 0; i < 2; ++i) {
    last = control().message({{"conversation_id", "r:one"}, {"sender", kPeer}, {"content", R"({"text":"hi"})"}});
    ASSERT_TRUE(last.contains("message")) << last.dump();
  }
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& got) {
    const auto totals = totalUnreadEvents(got);
    return !totals.empty() && totals.back().total == 2;
  })) << describe(totalUnreadEvents(Events::snapshot()));

  const auto& message = last["message"];
  markRead("r:one", message["server_message_id"].get<int64_t>(),
           std::to_string(message["index_in_conversation"].get<int64_t>()),
           std::to_string(message["index_in_conversation_v2"].get<int64_t>()));
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& got) {
    const auto totals = totalUnreadEvents(got);
    return !totals.empty() && totals.back().total == 0 && totals.back().entries.empty();
  })) << describe(totalUnreadEvents(Events::snapshot()));
  const auto state = control().get("read_state?conversation_id=r%3Aone&user_id=" + std::to_string(kUser));
  EXPECT_EQ(state.value("read_badge_count", -1), 2);
  EXPECT_EQ(state.value("read_index", int64_t{-1}), message["index_in_conversation"].get<int64_t>());
  // Nothing was refused, so nothing was reported.
  EXPECT_TRUE(reportsOf(Events::snapshot(), "mark_read_abnormal").empty());
}

}  // namespace
}  // namespace wevra::test::read

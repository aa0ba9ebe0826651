// The peer notification that asks for a stranger refresh, end to end: the instance pulls the stranger box
// (2047) and stores what it lists. A conversation it lacks is built from the entry, also from one without
// messages; one it holds keeps its own type, core information and a badge higher than the entry's.
// The host shows the stranger box meanwhile (call 59), so the refresh trims nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

constexpr uint32_t kDataGetConvAndLastMsgReq = 37;

using StrangerRefreshTest = SyncHost<62>;

TEST_F(StrangerRefreshTest, APeerNotifyRefreshesTheStrangerBox) {
  const std::string fresh = "0:1:5005:7007";
  const std::string held = convId(0);
  seedConversations(1, 2);
  launch();
  ASSERT_TRUE(waitForDataInit());
  stop();
  // A push reaches only the long connections the server holds: the released instance's must be gone before
  // the relaunched one's is counted.
  ASSERT_TRUE(control_.waitForConnections(kUser, 0));
  int64_t heldBadge = 0;
  {
    StoreReader conv(std::filesystem::path(dir_) / std::to_string(kUser) / "nolva_im_conv_db", std::to_string(kUser));
    const auto badge = conv.column("SELECT badge_count FROM CONV_LIST WHERE conversation_id = '" + held + "'");
    ASSERT_EQ(badge.size(), 1u);
    heldBadge = std::stoll(badge[0]);
  }
  ASSERT_GT(heldBadge, 0);

  // The looping pull probes for stranger messages (2048) as soon as it starts, which may be after the box is
  // listed below: its own refresh would then be running when the notify comes, and the notify's refresh,
  // which does not wait for a running one, would ask nothing. The server's probe answers claim no stranger
  // messages, so only the notify refreshes the box.
  ASSERT_TRUE(control_.override({{"cmd", 2048}, {"body", {{"get_user_message", {{"has_stranger_message", false}}}}}}));
  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  control_.post(
      "sync/stranger",
      {{"user_id", kUser},
       {"conversations",
        {{{"id", fresh}, {"short_id", 7007}, {"version", 300}, {"badge_count", 4}},
         {{"id", held},
          {"short_id", 100},
          {"version", 200},
          {"badge_count", 0},
          {"messages", {{{"sender", 6006}, {"content", "{\"text\":\"again\"}"}, {"conversation_type", 2}}}}}}}});
  const size_t before = requestsOf(2047).size();
  // While the host shows the stranger box (call 59) the refresh trims nothing, so it leaves the
  // process-wide time of the last trim alone.
  Wire inBox;
  inBox.record(wire::kDataIntoStrangerBoxReq, Wire().varint(1, 1));
  Library::get().call(imCall(59, handle_, 0, &inBox));
  Events::clear();
  control_.push({{"user_id", kUser},
                 {"p2p",
                  {{"conversation_id", fresh},
                   {"conversation_short_id", 7007},
                   {"conversation_type", 1},
                   {"message_type", 50015},
                   {"content", "{}"}}}});
  // The page is stored once both conversations are: the held one is announced, the new one can be read.
  ASSERT_TRUE(Events::waitUntil(
      [&](const std::vector<Notification>& all) {
        for (const HostEvent& e : hostEvents(all)) {
          if (e.resp.find(held) != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  bool stored = false;
  for (int32_t reqId = 900; reqId < 1200 && !stored; ++reqId) {
    Wire data;
    data.record(kDataGetConvAndLastMsgReq, Wire().bytes(1, fresh));
    Library::get().call(imCall(38, handle_, reqId, &data));
    ASSERT_TRUE(Events::waitUntil([&](const std::vector<Notification>& all) {
      for (const Notification& n : all) {
        const Fields notify = Fields::parse(n.bytes);
        if (!notify.has(wire::kNotifyCallbackData)) continue;
        const Fields answer = notify.record(wire::kNotifyCallbackData);
        if (answer.signedVarint(1) != reqId) continue;
        stored = answer.bytes.count(2) != 0 && answer.bytes.at(2).find(fresh) != std::string::npos;
        return true;
      }
      return false;
    }));
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stored);
  EXPECT_GT(requestsOf(2047).size(), before);
  stop();

  StoreReader conv(std::filesystem::path(dir_) / std::to_string(kUser) / "nolva_im_conv_db", std::to_string(kUser));
  const std::string columns =
      "SELECT type || ' ' || inbox || ' ' || member_count || ' ' || is_member || ' ' || is_in_stranger_box || ' ' || "
      "stranger_version || ' ' || badge_count FROM CONV_LIST WHERE conversation_id = ";
  // Built from the entry: type 1 without messages, inbox 1, two members, a member, in the box.
  EXPECT_EQ(conv.column(columns + "'" + fresh + "'"), std::vector<std::string>{"1 1 2 1 1 300 4"});
  const auto freshCore = conv.column("SELECT coreinfo FROM CONV_LIST WHERE conversation_id = '" + fresh + "'");
  ASSERT_EQ(freshCore.size(), 1u);
  EXPECT_NE(freshCore[0].find("\"stranger\":\"5005\""), std::string::npos) << freshCore[0];
  // Held: its own type, inbox and badge (higher than the entry's); the stranger version comes from the entry.
  const std::string heldColumns =
      "SELECT type || ' ' || inbox || ' ' || stranger_version || ' ' || badge_count FROM CONV_LIST WHERE "
      "conversation_id = '" +
      held + "'";
  EXPECT_EQ(conv.column(heldColumns), std::vector<std::string>{"1 0 200 " + std::to_string(heldBadge)});
  const auto heldCore = conv.column("SELECT coreinfo FROM CONV_LIST WHERE conversation_id = '" + held + "'");
  ASSERT_EQ(heldCore.size(), 1u);
  EXPECT_EQ(heldCore[0].find("stranger"), std::string::npos) << heldCore[0];
}

}  // namespace
}  // namespace wevra::test::sync

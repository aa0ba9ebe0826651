// Entering a conversation (44) as a host sees it, with a message that never reached the user (an index
// hole): the entry's audit or its continuity check fetches the hole by 2041, the message is stored and
// announced, and the conversation's span is stored as continuous.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ffi/store_key.h"
#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

using EnterHoleTest = SyncHost<49>;

constexpr int32_t kCallEnter = 44;
constexpr uint32_t kEnterReq = 45;
constexpr int kMessages = 4;
constexpr int kHole = 3;  // index-v2 of the message kept out of the user's inbox

std::string clientId(const std::string& conv, int m) { return conv + "-m" + std::to_string(m); }

struct EnterCase {
  const char* name;
  bool rangeClaimsTheHole;  // the stored continuous range already spans the hole: the audit finds it by 302
};

TEST_F(EnterHoleTest, EnteringAConversationFillsItsIndexHole) {
  const std::vector<EnterCase> cases = {
      {"the stored range claims the hole", true},
      {"nothing known of the conversation yet", false},
  };
  for (const EnterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a server and a directory of its own.
    TearDown();
    SetUp();
    const std::string conv = convId(0);
    nlohmann::json messages = nlohmann::json::array();
    for (int m = 1; m <= kMessages; ++m) {
      nlohmann::json message = {{"conversation_id", conv},
                                {"sender", 6006},
                                {"content", "{\"text\":\"m" + std::to_string(m) + "\"}"},
                                {"client_message_id", clientId(conv, m)}};
      if (m == kHole) message["to"] = {6006};
      messages.push_back(message);
    }
    control_.seed({{"conversations",
                    {{{"id", conv}, {"short_id", 100}, {"type", 1}, {"inbox_type", 0}, {"members", {kUser, 6006}}}}},
                   {"messages", messages}});
    ASSERT_EQ(control_.last_status(), 200);
    // History comes through the user's own stream (the mixed chain), which the hole never entered.
    control_.post("sync/settings", {{"init_messages_per_conversation", 0}, {"init_sets_version", false}});

    // The first launch stores every message but the hole; no push comes, so nothing looks for it yet.
    launch();
    ASSERT_TRUE(waitForDataInit());
    stop();
    ASSERT_EQ(storedClientIds(conv).size(), static_cast<size_t>(kMessages - 1));
    const std::filesystem::path userDir = std::filesystem::path(dir_) / std::to_string(kUser);
    if (c.rangeClaimsTheHole) {
      ASSERT_TRUE(runInUserStore(userDir / "nolva_im_conv_db", std::to_string(kUser),
                                 "REPLACE INTO MSG_CONTINUITY(conversation_id, min_index_v2, max_index_v2) VALUES ('" +
                                     conv + "', 1, " + std::to_string(kMessages) + ")"));
    }

    control_.clearObserved();
    launch();
    ASSERT_TRUE(waitForDataInit());
    auto enter = [&] {
      Wire data;
      data.record(kEnterReq, Wire().bytes(1, conv));
      Library::get().call(imCall(kCallEnter, handle_, 1, &data));
    };
    enter();

    auto fetchedHole = [](const nlohmann::json& observed) {
      for (const auto& request : observed) {
        if (request.value("cmd", 0) != 2041) continue;
        const auto body = request["body"]["body"].value("get_message_info_by_index_v2_range_body", nlohmann::json());
        if (body.value("min_index_in_conversation_v2", int64_t{0}) == kHole &&
            body.value("max_index_in_conversation_v2", int64_t{0}) == kHole) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(control_.waitForObserved(fetchedHole)) << "no fetch of the hole";
    const std::string hole = clientId(conv, kHole);
    EXPECT_TRUE(Events::waitUntil([&](const std::vector<Notification>& got) {
      for (const HostEvent& e : hostEvents(got)) {
        if (e.type == kEventBatchUpdate && e.resp.find(hole) != std::string::npos) return true;
      }
      return false;
    })) << "the fetched message was not announced";

    // The audit's verdict comes once its work is over: "incomplete" when it repaired the hole itself. Without
    // a stored range it gives none; once the continuity check has stored the span, an entry's audit finds
    // every value and says "complete".
    auto verdicts = [](const std::vector<Notification>& got) {
      return indicatorStatuses(hostEvents(got), "nolva_im_pc_message_complete_rate");
    };
    if (c.rangeClaimsTheHole) {
      ASSERT_TRUE(Events::waitUntil([&](const std::vector<Notification>& got) { return !verdicts(got).empty(); }));
      EXPECT_EQ(verdicts(Events::snapshot()), std::vector<int64_t>{0});
    } else {
      bool complete = false;
      for (int i = 0; i < 300 && !complete; ++i) {
        enter();
        complete = Events::waitUntil([&](const std::vector<Notification>& got) { return !verdicts(got).empty(); },
                                     std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(complete) << "the span was never stored";
      EXPECT_EQ(verdicts(Events::snapshot()), std::vector<int64_t>{1});
    }
    // One 302 only when the stored range claimed the hole; the hole fetched once.
    EXPECT_EQ(requestsOf(302).size(), c.rangeClaimsTheHole ? 1u : 0u);
    EXPECT_EQ(requestsOf(2041).size(), 1u);

    const std::vector<std::string> stored = storedClientIds(conv);
    EXPECT_EQ(stored.size(), static_cast<size_t>(kMessages));
    EXPECT_NE(std::find(stored.begin(), stored.end(), hole), stored.end());
    StoreReader convDb(userDir / "nolva_im_conv_db", std::to_string(kUser));
    EXPECT_EQ(
        convDb.column("SELECT min_index_v2 || '..' || max_index_v2 FROM MSG_CONTINUITY WHERE conversation_id = '" +
                      conv + "'"),
        std::vector<std::string>{"1.." + std::to_string(kMessages)});
  }
}

}  // namespace
}  // namespace wevra::test::sync

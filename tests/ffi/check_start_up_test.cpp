// The checks as a host meets them through the three entry points, against the local IM server's own
// program: the first start-up of a user's stores ends with the reference-info upgrade's report (once, never
// again), and a message that never reached the user (an index hole) is fetched after the next pushed message
// of its conversation, stored and announced, and the conversation's span stored as continuous.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/support/control_client.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;

Library& lib() { return Library::get(); }

// A cold launch under load runs its checks late: these waits allow 60 s, polled every 20 ms.
constexpr std::chrono::seconds kCheckWait{60};
constexpr std::chrono::milliseconds kCheckPoll{20};

constexpr int32_t kEventBatchUpdate = 23;
constexpr int32_t kEventReportEvent = 29;
constexpr uint32_t kRespReportEvent = 48;
constexpr uint32_t kRespWsConnectStatus = 44;
constexpr int32_t kEventWsConnectStatus = 25;
constexpr int64_t kWsConnected = 2;
// The option fields naming the long connection's IM service and method; the server's program uses 1 and 1.
constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;

// The monitoring events of a name, their JSON parsed.
std::vector<nlohmann::json> reports(const std::vector<Notification>& received, const std::string& name) {
  std::vector<nlohmann::json> found;
  for (const ReceivedEvent& e : receivedEvents(received)) {
    if (e.type != kEventReportEvent) continue;
    const Fields params = e.resp.record(kRespReportEvent);
    if (text(params, 1) == name) found.push_back(nlohmann::json::parse(text(params, 2), nullptr, false));
  }
  return found;
}

bool sawIndicator(const std::vector<Notification>& received, const std::string& key) {
  for (const ReceivedEvent& e : receivedEvents(received)) {
    if (e.type == wire::kEventReport && text(e.resp.record(wire::kRespReport), wire::kReportKey) == key) return true;
  }
  return false;
}

class CheckStartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    Inbox<7>::clear();
    Inbox<8>::clear();
    dir_ = fs::temp_directory_path() / ("wevra_ffi_checks_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Inbox<7>::clear();
    Inbox<8>::clear();
    fs::remove_all(dir_);
  }

  Wire option(const std::string& userId, uint16_t port = 0, const std::string& token = "") const {
    Wire o;
    o.bytes(wire::kOptionUserId, userId).bytes(wire::kOptionLocalPath, dir_.string());
    if (port == 0) {
      // No long connection can be opened: the store steps do not depend on it.
      o.bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws");
    } else {
      const std::string base = "127.0.0.1:" + std::to_string(port);
      o.bytes(wire::kOptionToken, token)
          .varint(wire::kOptionUseToken, 1)
          .varint(kOptionImServiceId, 1)
          .varint(kOptionImMethodId, 1)
          .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
          .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws");
    }
    return o;
  }
  int32_t launch(const Wire& opt) {
    Wire req;
    req.record(wire::kHandleReqOption, opt);
    const int32_t handle = lib().getHandle(req);
    if (handle <= 0 || lib().init(handle, opt, &Inbox<7>::callback) != handle) return -1;
    return handle;
  }
  // Releases and waits until the library has let go of the user's files; the waiting init's start-up
  // announces into an inbox of its own.
  void releaseAndWait(int32_t handle, const Wire& opt, const std::string& userId) {
    lib().release(handle);
    ASSERT_TRUE(lib().waitUntilReleased(handle, opt, &Inbox<8>::callback));
    ASSERT_TRUE(eventually([&] { return openFilesUnder(dir_ / userId).empty(); }, kCheckWait, kCheckPoll));
  }
  // The im_sdk_info indicator comes after its delay, behind what the start-up raised at once.
  static bool waitStartUpSettled() {
    return Inbox<7>::waitUntil([](const std::vector<Notification>& got) { return sawIndicator(got, "im_sdk_info"); },
                               std::chrono::seconds(60));
  }

  fs::path dir_;
};

TEST_F(CheckStartUpTest, FirstStartUpReportsTheReferenceInfoUpgradeOnce) {
  const std::string user = "3001";
  const Wire opt = option(user);
  int32_t handle = launch(opt);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(Inbox<7>::waitUntil(
      [](const std::vector<Notification>& got) { return !reports(got, "wash_ref_info_duration").empty(); }));
  const nlohmann::json report = reports(Inbox<7>::snapshot(), "wash_ref_info_duration").front();
  EXPECT_EQ(report["conv_size"], 0);
  EXPECT_EQ(report["retry_count"], 0);
  EXPECT_TRUE(report["duration"].is_number_integer());
  releaseAndWait(handle, opt, user);

  // The same stores again: the upgrade is done for good.
  Inbox<7>::clear();
  handle = launch(opt);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(waitStartUpSettled());
  EXPECT_TRUE(reports(Inbox<7>::snapshot(), "wash_ref_info_duration").empty());
  releaseAndWait(handle, opt, user);
}

TEST_F(CheckStartUpTest, IndexHoleIsFilledAfterTheNextPushAndStoredAsContinuous) {
  ServerProcess server;
  ASSERT_TRUE(server.ok()) << "the local IM server did not start";
  ControlClient control = server.control();
  const std::string conv = "0:1:3002:3003";
  control.seed({{"users", {{{"id", 3002}, {"token", "tok-3002"}}, {{"id", 3003}, {"token", "tok-3003"}}}},
                {"conversations", {{{"id", conv}, {"short_id", 12}, {"type", 1}, {"members", {3002, 3003}}}}}});
  ASSERT_EQ(control.last_status(), 200);

  // The conversation is stored before the launch, as an earlier session left it.
  const std::string user = "3002";
  const Wire offline = option(user);
  int32_t handle = launch(offline);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / user / "nolva_im_conv_db"); }, kCheckWait, kCheckPoll));
  ASSERT_TRUE(waitStartUpSettled());
  releaseAndWait(handle, offline, user);
  {
    UserStore convDb(dir_ / user / "nolva_im_conv_db", user);
    ASSERT_TRUE(convDb.exec(
        "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, last_msg_create_time, "
        "is_folded, is_in_stranger_box) VALUES ('" +
        conv + "', 12, 1, 0, 1, 1000, 1000, 0, 0)"));
  }

  Inbox<7>::clear();
  const Wire online = option(user, server.port(), "tok-3002");
  handle = launch(online);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(Inbox<7>::waitUntil([](const std::vector<Notification>& got) {
    for (const ReceivedEvent& e : receivedEvents(got)) {
      if (e.type == kEventWsConnectStatus && e.resp.record(kRespWsConnectStatus).signedVarint(1) == kWsConnected) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return control.get("connections?user_id=3002").value("count", 0) == 1; }, kCheckWait,
                         kCheckPoll));

  // Two messages reach me, the third is kept out of my inbox and pushes, the fourth reaches me.
  std::string holeClientId;
  for (int i = 1; i <= 4; ++i) {
    nlohmann::json message = {{"conversation_id", conv},
                              {"sender", 3003},
                              {"content", nlohmann::json{{"text", "m" + std::to_string(i)}}.dump()}};
    if (i == 3) message["to"] = {3003};
    const nlohmann::json stored = control.message(message);
    ASSERT_EQ(control.last_status(), 200) << stored.dump();
    if (i == 3) holeClientId = stored["message"]["ext"]["s:client_message_id"].get<std::string>();
  }

  auto fetchedHole = [&] {
    for (const auto& request : control.observed()) {
      if (request.value("cmd", 0) != 2041) continue;
      // "body" is the whole request record; its own "body" holds the command's body.
      const nlohmann::json envelope = request.value("body", nlohmann::json::object());
      const nlohmann::json outer = envelope.value("body", nlohmann::json::object());
      const nlohmann::json body = outer.value("get_message_info_by_index_v2_range_body", nlohmann::json::object());
      if (body.value("min_index_in_conversation_v2", int64_t{0}) == 3 &&
          body.value("max_index_in_conversation_v2", int64_t{0}) == 3) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(fetchedHole, kCheckWait, kCheckPoll)) << "no fetch of the hole";
  // Announced to the host in a batch update.
  ASSERT_TRUE(Inbox<7>::waitUntil([&](const std::vector<Notification>& got) {
    for (const ReceivedEvent& e : receivedEvents(got)) {
      if (e.type == kEventBatchUpdate && e.respBytes.find(holeClientId) != std::string::npos) return true;
    }
    return false;
  }));
  releaseAndWait(handle, online, user);

  UserStore msgDb(dir_ / user / "nolva_im_message_db", user);
  EXPECT_EQ(msgDb.number("SELECT COUNT(*) FROM message_meta WHERE conversation_id = '" + conv +
                         "' AND index_in_conversation_v2 = 3"),
            1);
  UserStore convDb(dir_ / user / "nolva_im_conv_db", user);
  EXPECT_EQ(convDb.number("SELECT min_index_v2 FROM MSG_CONTINUITY WHERE conversation_id = '" + conv + "'"), 1);
  EXPECT_EQ(convDb.number("SELECT max_index_v2 FROM MSG_CONTINUITY WHERE conversation_id = '" + conv + "'"), 4);
}

}  // namespace
}  // namespace wevra::test

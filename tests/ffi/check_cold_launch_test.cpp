// The daily conversation completeness check as a host meets it, against the local IM server's own program:
// never at the first launch of a user's stores, once at the next cold launch (a conversation the pulls never
// brought is fetched by id and its messages pulled, and the repair reported), and not again within a day.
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

constexpr int32_t kEventReportEvent = 29;
constexpr uint32_t kRespReportEvent = 48;
constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;

std::vector<nlohmann::json> reports(const std::vector<Notification>& received, const std::string& name) {
  std::vector<nlohmann::json> found;
  for (const Notification& n : received) {
    const Fields notify = Fields::parse(n.bytes);
    if (!notify.has(wire::kNotifyEventData)) continue;
    const Fields data = notify.record(wire::kNotifyEventData);
    if (data.signedVarint(wire::kEventType) != kEventReportEvent) continue;
    const Fields params = data.record(wire::kEventResp).record(kRespReportEvent);
    if (text(params, 1) == name) found.push_back(nlohmann::json::parse(text(params, 2), nullptr, false));
  }
  return found;
}

class CheckColdLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    Inbox<9>::clear();
    dir_ = fs::temp_directory_path() / ("wevra_ffi_cold_check_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Inbox<9>::clear();
    Inbox<10>::clear();
    fs::remove_all(dir_);
  }

  Wire option(uint16_t port) const {
    const std::string base = "127.0.0.1:" + std::to_string(port);
    Wire o;
    o.bytes(wire::kOptionUserId, kUser)
        .bytes(wire::kOptionLocalPath, dir_.string())
        .bytes(wire::kOptionToken, "tok-3101")
        .varint(wire::kOptionUseToken, 1)
        .varint(kOptionImServiceId, 1)
        .varint(kOptionImMethodId, 1)
        .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws");
    return o;
  }
  int32_t launch(const Wire& opt) {
    Wire req;
    req.record(wire::kHandleReqOption, opt);
    const int32_t handle = lib().getHandle(req);
    if (handle <= 0 || lib().init(handle, opt, &Inbox<9>::callback) != handle) return -1;
    return handle;
  }
  void releaseAndWait(int32_t handle, const Wire& opt) {
    lib().release(handle);
    ASSERT_TRUE(lib().waitUntilReleased(handle, opt, &Inbox<10>::callback));
    ASSERT_TRUE(eventually([&] { return openFilesUnder(dir_ / kUser).empty(); }, kCheckWait, kCheckPoll));
  }
  // The im_sdk_info indicator follows its delay after the cold-launch pull has posted the check, which has
  // run by then.
  static bool waitStartUpSettled() {
    return Inbox<9>::waitUntil(
        [](const std::vector<Notification>& got) {
          for (const Notification& n : got) {
            const Fields notify = Fields::parse(n.bytes);
            if (!notify.has(wire::kNotifyEventData)) continue;
            const Fields data = notify.record(wire::kNotifyEventData);
            if (data.signedVarint(wire::kEventType) == wire::kEventReport &&
                text(data.record(wire::kEventResp).record(wire::kRespReport), wire::kReportKey) == "im_sdk_info") {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
  }
  static size_t countOf(ControlClient& control, int32_t cmd) {
    size_t n = 0;
    for (const auto& request : control.observed()) n += request.value("cmd", 0) == cmd ? 1 : 0;
    return n;
  }

  static constexpr char kUser[] = "3101";
  fs::path dir_;
};

TEST_F(CheckColdLaunchTest, SecondColdLaunchFetchesWhatThePullsNeverBroughtAndTheNextOneIsGated) {
  ServerProcess server;
  ASSERT_TRUE(server.ok()) << "the local IM server did not start";
  ControlClient control = server.control();
  // One conversation the pulls of inbox 0 bring, one in inbox 1 that only the check lists: the looping pull
  // walks inbox 1 as well, so its message reaches the peer's stream alone and no pull of 3101 ever brings it.
  const std::string pulled = "0:1:3101:3102";
  const std::string listedOnly = "0:1:3101:3103";
  control.seed({{"users", {{{"id", 3101}, {"token", "tok-3101"}}, {{"id", 3102}, {"token", "tok-3102"}}}},
                {"conversations",
                 {{{"id", pulled}, {"short_id", 21}, {"type", 1}, {"inbox_type", 0}, {"members", {3101, 3102}}},
                  {{"id", listedOnly}, {"short_id", 22}, {"type", 1}, {"inbox_type", 1}, {"members", {3101, 3102}}}}},
                {"messages",
                 {{{"conversation_id", pulled}, {"sender", 3102}, {"content", R"({"text":"a"})"}},
                  {{"conversation_id", listedOnly}, {"sender", 3102}, {"content", R"({"text":"b"})"}, {"to", {3102}}}}}});
  ASSERT_EQ(control.last_status(), 200);
  const Wire opt = option(server.port());

  // First launch: the pulls fill the store; the check is never run for a first pull.
  int32_t handle = launch(opt);
  ASSERT_GT(handle, 0);
  const bool pulled2048 = eventually([&] { return countOf(control, 2048) > 0; }, kCheckWait, kCheckPoll);
  if (!pulled2048) releaseAndWait(handle, opt);
  ASSERT_TRUE(pulled2048) << "the cold launch never pulled";
  ASSERT_TRUE(waitStartUpSettled());
  releaseAndWait(handle, opt);
  EXPECT_EQ(countOf(control, 2046), 0u);

  // Second launch: listed, fetched by id, its messages pulled, the repair reported.
  control.post("observed/clear");
  Inbox<9>::clear();
  handle = launch(opt);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(Inbox<9>::waitUntil(
      [](const std::vector<Notification>& got) { return !reports(got, "conv_complete_rate").empty(); }));
  EXPECT_EQ(reports(Inbox<9>::snapshot(), "conv_complete_rate").front(), (nlohmann::json{{"leak_count", 1}}));
  EXPECT_EQ(countOf(control, 2046), 1u);
  EXPECT_EQ(countOf(control, 610), 1u);
  EXPECT_TRUE(eventually([&] { return countOf(control, 301) >= 1; }, kCheckWait, kCheckPoll));
  releaseAndWait(handle, opt);
  EXPECT_EQ(UserStore(dir_ / kUser / "nolva_im_conv_db", kUser)
                .number("SELECT COUNT(*) FROM CONV_LIST WHERE deleted = 0 AND conversation_id = '" + listedOnly + "'"),
            1);
  EXPECT_EQ(UserStore(dir_ / kUser / "nolva_im_message_db", kUser)
                .number("SELECT COUNT(*) FROM message_meta WHERE conversation_id = '" + listedOnly + "'"),
            1);

  // Third launch within the day: the pulls run, the check does not.
  control.post("observed/clear");
  Inbox<9>::clear();
  handle = launch(opt);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(eventually([&] { return countOf(control, 2048) > 0; }, kCheckWait, kCheckPoll));
  ASSERT_TRUE(waitStartUpSettled());
  releaseAndWait(handle, opt);
  EXPECT_EQ(countOf(control, 2046), 0u);
}

}  // namespace
}  // namespace wevra::test

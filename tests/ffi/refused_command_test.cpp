// A user on two devices against the local IM server program, through the library's three entry points: a
// delete made on the second device while the first is away waits in the user's command stream; the first
// device's message store refuses that message's row when its start-up pull brings the delete, and a second
// delete pushed while it is online is not applied past the refused one. Once the refusal ends, the next launch
// deletes both, each announced once, and every pull the server saw was asked once. The same when the second
// delete is pushed while the pull that brings the first is on its way: applied at once, it does not carry the
// command cursor past the refused one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/ffi/command_host.h"
#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

constexpr uint32_t kOptionDeviceId = 6;
constexpr int32_t kCallDelete = 5;
constexpr int32_t kCallGetByClientId = 6;
constexpr uint32_t kDataDeleteMessageReq = 9;
constexpr uint32_t kDataGetByClientIdReq = 6;
// DeleteMessageReq and the lookup by client id: convId, clientId.
constexpr uint32_t kOpReqConvId = 1;
constexpr uint32_t kOpReqClientId = 2;
// ImCallbackResp.deleteMessageResp, DeleteMessageResp.error.
constexpr uint32_t kRespDeleteMessage = 13;
constexpr uint32_t kOpRespError = 3;
constexpr int32_t kCmdDelete = 701;
constexpr int32_t kCmdPullUserMessages = 2048;

// How many deletion events named the message.
size_t deletionsOf(const std::vector<HostEvent>& events, const std::string& clientId) {
  return messageEvents(events, kEventDeleteMessage, clientId);
}

class RefusedCommandTest : public SyncHost<90> {
 protected:
  using Second = Inbox<91>;
  static constexpr const char* kDeletedFirst = "0:1:5005:6100-m0";
  static constexpr const char* kDeletedLater = "0:1:5005:6100-m1";

  void SetUp() override {
    SyncHost<90>::SetUp();
    option_.bytes(kOptionDeviceId, "device-1");
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-ffi-second-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    secondDir_ = tmpl;
    const std::string base = "127.0.0.1:" + std::to_string(server_->port());
    second_.bytes(wire::kOptionUserId, std::to_string(kUser))
        .bytes(wire::kOptionLocalPath, secondDir_)
        .bytes(wire::kOptionToken, "tok-5005")
        .varint(wire::kOptionUseToken, 1)
        .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws")
        .varint(kOptionImServiceId, 1)
        .varint(kOptionImMethodId, 1)
        .bytes(kOptionDeviceId, "device-2");
    seedConversations(1, 2);
  }
  void TearDown() override {
    stopSecond();
    SyncHost<90>::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(secondDir_, ignored);
  }

  void launchSecond() {
    Second::clear();
    Wire req;
    req.record(wire::kHandleReqOption, second_);
    secondHandle_ = Library::get().getHandle(req);
    ASSERT_GT(secondHandle_, 0);
    ASSERT_EQ(Library::get().init(secondHandle_, second_, &Second::callback), secondHandle_);
    ASSERT_TRUE(Second::waitUntil([](const std::vector<Notification>& got) { return dataInitOf(hostEvents(got)).seen; },
                                  std::chrono::seconds(60)));
  }
  void stopSecond() {
    if (secondHandle_ <= 0) return;
    Library::get().release(secondHandle_);
    EXPECT_TRUE(Library::get().waitUntilReleased(secondHandle_, second_, &Second::callback));
    secondHandle_ = -1;
    waitForFilesClosedUnder(secondDir_);
  }
  // A delete on the second device (call 5): its answer's error text, once it came.
  std::optional<std::string> deleteOnSecond(int32_t reqId, const std::string& clientId) {
    Wire data;
    data.record(kDataDeleteMessageReq, Wire().bytes(kOpReqConvId, convId(0)).bytes(kOpReqClientId, clientId));
    Library::get().call(imCall(kCallDelete, secondHandle_, reqId, &data));
    std::optional<Fields> answer;
    Second::waitUntil(
        [&](const std::vector<Notification>& got) { return (answer = answerOf(got, reqId)).has_value(); });
    if (!answer) return std::nullopt;
    return text(answer->record(kRespDeleteMessage), kOpRespError);
  }
  // The first device's lookup of a message by client id: the client id of the copy it holds ("" for none).
  std::string heldOnFirst(int32_t reqId, const std::string& clientId) {
    Wire data;
    data.record(kDataGetByClientIdReq, Wire().bytes(kOpReqConvId, convId(0)).bytes(kOpReqClientId, clientId));
    Library::get().call(imCall(kCallGetByClientId, handle_, reqId, &data));
    std::optional<Fields> answer;
    Events::waitUntil(
        [&](const std::vector<Notification>& got) { return (answer = answerOf(got, reqId)).has_value(); });
    return answer ? text(answer->record(kRespMessage).record(1), kMessageClientIdField) : "<no answer>";
  }
  // The first device's mixed pulls of inbox 0, in order: each one's source and the command cursor it sent.
  struct Pull {
    std::string source;
    int64_t cmdIndex = 0;
  };
  std::vector<Pull> firstDevicePullRequests() {
    std::vector<Pull> pulls;
    for (const auto& request : requestsOf(kCmdPullUserMessages)) {
      if (request["body"].value("device_id", std::string()) != "device-1") continue;
      if (request["body"].value("inbox_type", 0) != 0) continue;
      const nlohmann::json& body = request["body"]["body"]["get_user_message"];
      pulls.push_back({body.value("source", std::string()), body.value("cmd_index", int64_t{0})});
    }
    return pulls;
  }
  std::vector<std::string> firstDevicePulls() {
    std::vector<std::string> sources;
    for (const Pull& pull : firstDevicePullRequests()) sources.push_back(pull.source);
    return sources;
  }
  // Makes the first device's message store refuse, or take again, writes to one message's row; only while
  // no instance holds the store.
  void refuseRowOf(const std::string& clientId, bool refuse) { sync::refuseRowOf(dir_, kUser, clientId, refuse); }
  // The first device stores both messages and goes away; the second deletes the first message, and from then
  // on the first device's store refuses that message's row.
  void deleteWhileTheFirstIsAway() {
    launch();
    ASSERT_TRUE(waitForDataInit());
    stop();
    launchSecond();
    EXPECT_EQ(deleteOnSecond(1, kDeletedFirst), std::optional<std::string>(""));
    refuseRowOf(kDeletedFirst, true);
  }
  // The store takes the row again and the first device starts offline, so only its start-up pulls go out.
  void relaunchOfflineOnceTheRefusalEnds() {
    refuseRowOf(kDeletedFirst, false);
    control_.clearObserved();
    control_.post("long_connection", {{"accept", false}});
    launch();
    ASSERT_TRUE(waitForDataInit());
  }
  // The client ids of the conversation's messages the first device's store keeps (not deleted).
  std::vector<std::string> keptOnFirst() {
    stop();
    return keptMessages(dir_, kUser, convId(0));
  }

  std::string secondDir_;
  Wire second_;
  int32_t secondHandle_ = -1;
};

TEST_F(RefusedCommandTest, ADeleteTheStoreRefusedIsNotPassedByTheNextPushedDelete) {
  ASSERT_NO_FATAL_FAILURE(deleteWhileTheFirstIsAway());

  // The first device starts while its store refuses that row: its start-up pull brings the delete, refused. It
  // connects only then, so the connect's pull comes after the start-up's.
  control_.clearObserved();
  control_.post("long_connection", {{"accept", false}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  control_.post("long_connection", {{"accept", true}});
  ASSERT_TRUE(control_.waitForConnections(kUser, 2));
  ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) { return firstDevicePulls().size() == 2; }));
  // Online, the second device deletes the other message: the first one is pushed the command and leaves it to
  // the pull, which the refusal stops before it.
  EXPECT_EQ(deleteOnSecond(2, kDeletedLater), std::optional<std::string>(""));
  ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) {
    return firstDevicePulls().size() == 3 || deletionsOf(events(), kDeletedLater) > 0;
  }));
  EXPECT_EQ(deletionsOf(events(), kDeletedLater), 0u);
  EXPECT_EQ(heldOnFirst(3, kDeletedFirst), kDeletedFirst);
  EXPECT_EQ(deletionsOf(events(), kDeletedFirst), 0u);
  stopSecond();
  EXPECT_EQ(keptOnFirst(), (std::vector<std::string>{kDeletedFirst, kDeletedLater}));
  // Each pull went out once: the start-up's, the connect's and the one the pushed delete asked for.
  EXPECT_EQ(firstDevicePulls(), (std::vector<std::string>{"4", "3", "3"}));
  EXPECT_EQ(requestsOf(kCmdDelete).size(), 1u);

  // The refusal ends and the first device starts again: both deletes come, each applied and announced once.
  ASSERT_NO_FATAL_FAILURE(relaunchOfflineOnceTheRefusalEnds());
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& got) {
    const std::vector<HostEvent> seen = hostEvents(got);
    return deletionsOf(seen, kDeletedFirst) > 0 && deletionsOf(seen, kDeletedLater) > 0;
  }));
  EXPECT_EQ(heldOnFirst(4, kDeletedFirst), "");
  const std::vector<HostEvent> seen = events();
  EXPECT_EQ(deletionsOf(seen, kDeletedFirst), 1u);
  EXPECT_EQ(deletionsOf(seen, kDeletedLater), 1u);
  EXPECT_EQ(keptOnFirst(), std::vector<std::string>{});
  EXPECT_EQ(firstDevicePulls(), (std::vector<std::string>{"4"}));
}

TEST_F(RefusedCommandTest, ADeletePushedWhileTheRefusedPullIsOnItsWayDoesNotCarryTheCursorPastIt) {
  ASSERT_NO_FATAL_FAILURE(deleteWhileTheFirstIsAway());

  // The first device starts while its store refuses that row. The answer to its start-up pull, which brings the
  // delete, is held at the server; the long connection comes up only once that pull is out, so the connect's
  // pull waits behind it.
  control_.clearObserved();
  ASSERT_TRUE(
      control_.override({{"cmd", kCmdPullUserMessages}, {"device_id", "device-1"}, {"hold", true}, {"times", 1}}));
  // Whatever fails below, the held answer goes out before the instance is stopped.
  struct ReleaseOnExit {
    ControlClient& control;
    ~ReleaseOnExit() { control.release(kCmdPullUserMessages); }
  } releaseOnExit{control_};
  control_.post("long_connection", {{"accept", false}});
  launch();
  ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) { return firstDevicePulls().size() == 1; }));
  const int64_t heldCmdIndex = firstDevicePullRequests().front().cmdIndex;
  control_.post("long_connection", {{"accept", true}});
  ASSERT_TRUE(control_.waitForConnections(kUser, 2));

  // Meanwhile the second device deletes the other message: pushed to the first, applied and announced at once.
  EXPECT_EQ(deleteOnSecond(2, kDeletedLater), std::optional<std::string>(""));
  ASSERT_TRUE(Events::waitUntil(
      [](const std::vector<Notification>& got) { return deletionsOf(hostEvents(got), kDeletedLater) > 0; }));
  EXPECT_EQ(deletionsOf(events(), kDeletedFirst), 0u);
  // The held page goes out and is refused; the connect's pull comes after it.
  EXPECT_EQ(control_.release(kCmdPullUserMessages, kUser), 1u);
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) { return firstDevicePulls().size() == 2; }));
  EXPECT_EQ(heldOnFirst(3, kDeletedFirst), kDeletedFirst);
  EXPECT_EQ(keptOnFirst(), std::vector<std::string>{kDeletedFirst});
  stopSecond();
  EXPECT_EQ(deletionsOf(events(), kDeletedFirst), 0u);
  EXPECT_EQ(deletionsOf(events(), kDeletedLater), 1u);
  // Each pull and the delete went out once, and the connect's pull asked for the refused delete again: the
  // pushed one did not raise the cursor past it.
  const std::vector<Pull> pulls = firstDevicePullRequests();
  ASSERT_EQ(firstDevicePulls(), (std::vector<std::string>{"4", "3"}));
  EXPECT_EQ(pulls[1].cmdIndex, heldCmdIndex);
  EXPECT_EQ(requestsOf(kCmdDelete).size(), 1u);

  // The refusal ends and the first device starts again: the refused delete is applied once, the pushed one is
  // not announced again, and the start-up pull still asks from below the refused delete.
  ASSERT_NO_FATAL_FAILURE(relaunchOfflineOnceTheRefusalEnds());
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& got) {
    return deletionsOf(hostEvents(got), kDeletedFirst) > 0;
  })) << "the refused delete never came again";
  EXPECT_EQ(heldOnFirst(4, kDeletedFirst), "");
  EXPECT_EQ(keptOnFirst(), std::vector<std::string>{});
  const std::vector<HostEvent> seen = events();
  EXPECT_EQ(deletionsOf(seen, kDeletedFirst), 1u);
  EXPECT_EQ(deletionsOf(seen, kDeletedLater), 0u);
  ASSERT_EQ(firstDevicePulls(), (std::vector<std::string>{"4"}));
  EXPECT_EQ(firstDevicePullRequests().front().cmdIndex, heldCmdIndex);
}

}  // namespace
}  // namespace wevra::test::sync

#pragma once
// A host instance against the local IM server for the conversation calls: it starts the server with a seed,
// starts one instance of the library signed in as kUser, and reads back answers (by reqId) and events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/support/control_client.h"

namespace wevra::test::conv {

inline Library& lib() { return Library::get(); }

constexpr int64_t kUser = 5005;
constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;
constexpr const char* kToken = "conv-token";

// Host schema field numbers the conversation tests read and write.
namespace field {
// ImCallData members.
constexpr uint32_t kCreateReq = 10;
constexpr uint32_t kDeleteReq = 11;
constexpr uint32_t kLeaveReq = 12;
constexpr uint32_t kFetchReq = 31;
constexpr uint32_t kLoadMoreReq = 36;
constexpr uint32_t kConvAndLastMsgReq = 37;
constexpr uint32_t kDraftTimeReq = 38;
constexpr uint32_t kSendApplyReq = 40;
constexpr uint32_t kAckApplyReq = 41;
constexpr uint32_t kAuditListReq = 42;
constexpr uint32_t kEnterReq = 45;
constexpr uint32_t kRangeReq = 47;
constexpr uint32_t kSettingExtReq = 52;
constexpr uint32_t kStickReq = 54;
constexpr uint32_t kMuteReq = 55;
// ImCallbackResp members.
constexpr uint32_t kDeleteConversationResp = 5;
constexpr uint32_t kConversationListResp = 8;
constexpr uint32_t kChangeConversationResp = 15;
constexpr uint32_t kCreateConversationResp = 17;
constexpr uint32_t kConversationResp = 24;
constexpr uint32_t kConvAndLastMessageResp = 34;
constexpr uint32_t kSendApplyResp = 35;
constexpr uint32_t kAckApplyResp = 36;
constexpr uint32_t kAuditListResp = 37;
constexpr uint32_t kAuditUnreadResp = 38;
constexpr uint32_t kFetchConversationResp = 40;
constexpr uint32_t kConversationLoadResp = 42;
// Conversation.
constexpr uint32_t kConvId = 1;
constexpr uint32_t kConvParticipantCount = 6;
constexpr uint32_t kConvSettingInfo = 17;
constexpr uint32_t kSettingExt = 12;
}  // namespace field

// Call and event types.
namespace type {
constexpr int32_t kCreate = 8;
constexpr int32_t kDelete = 9;
constexpr int32_t kLeave = 10;
constexpr int32_t kAllList = 26;
constexpr int32_t kFetch = 29;
constexpr int32_t kDraftTime = 35;
constexpr int32_t kLoadMore = 37;
constexpr int32_t kConvAndLastMsg = 38;
constexpr int32_t kSendApply = 39;
constexpr int32_t kAckApply = 40;
constexpr int32_t kAuditList = 41;
constexpr int32_t kAuditUnread = 42;
constexpr int32_t kClearAuditUnread = 43;
constexpr int32_t kEnter = 44;
constexpr int32_t kRange = 47;
constexpr int32_t kLastFold = 53;
constexpr int32_t kQueryFold = 54;
constexpr int32_t kSettingExt = 55;
constexpr int32_t kLastStranger = 56;
constexpr int32_t kQueryStranger = 57;
constexpr int32_t kMoreStranger = 58;
constexpr int32_t kStick = 60;
constexpr int32_t kMute = 61;
constexpr int32_t kEventDeleteConversation = 9;
constexpr int32_t kEventCreateConversation = 12;
constexpr int32_t kEventUpdateConversation = 13;
constexpr int32_t kEventFirstLoad = 21;
constexpr int32_t kEventFoldConversation = 30;
constexpr int32_t kEventStrangerConversation = 31;
}  // namespace type

// The pairs of a map<string, string> field.
inline std::map<std::string, std::string> mapOf(const std::string& record, uint32_t number) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : Fields::repeated(record, number)) {
    const Fields pair = Fields::parse(entry);
    out[text(pair, 1)] = text(pair, 2);
  }
  return out;
}

struct Answer {
  int32_t reqId = 0;
  Fields resp;
  std::string respBytes;
  bool hasResp = false;
};

struct HostEvent {
  int32_t type = 0;
  Fields resp;
  std::string respBytes;
};

using ConvInbox = Inbox<30>;

class ConversationHostTest : public ::testing::Test {
 protected:
  // Seeds the server; the user kUser always exists.
  void startServer(nlohmann::json seed) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-ffi-conv-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    seed["users"].push_back({{"id", kUser}, {"token", kToken}});
    std::ofstream(dir_ + "/seed.json") << seed.dump();
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{dir_ + "/seed.json"});
    ASSERT_TRUE(server_->ok()) << "the local IM server did not start";
    control_ = server_->control();
  }
  void SetUp() override { ASSERT_EQ(lib().error(), ""); }
  void TearDown() override {
    stop();
    server_.reset();
    if (!dir_.empty()) {
      waitForFilesClosedUnder(dir_);
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  Wire option() const {
    const std::string base = "127.0.0.1:" + std::to_string(server_->port());
    Wire o;
    o.bytes(wire::kOptionUserId, std::to_string(kUser))
        .bytes(wire::kOptionToken, kToken)
        .varint(wire::kOptionUseToken, 1)
        .bytes(wire::kOptionLocalPath, dir_ + "/local")
        .bytes(wire::kOptionApiUrl, apiUrl_.empty() ? "http://" + base + "/api" : apiUrl_)
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws")
        // The frame ids the server's answers carry on the long connection.
        .varint(kOptionImServiceId, 1)
        .varint(kOptionImMethodId, 1);
    return o;
  }
  // Starts the instance and waits until its stores are open (the first page is announced then).
  void launch() {
    ConvInbox::clear();
    Wire req;
    req.record(wire::kHandleReqOption, option());
    handle_ = lib().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(lib().init(handle_, option(), &ConvInbox::callback), handle_);
    ASSERT_TRUE(waitEvent(type::kEventFirstLoad)) << "the stores did not open";
  }
  void stop() {
    if (handle_ <= 0) return;
    lib().release(handle_);
    EXPECT_TRUE(lib().waitUntilReleased(handle_, option(), &ConvInbox::callback));
    handle_ = -1;
  }

  int32_t call(int32_t callType, uint32_t dataField = 0, const Wire& record = Wire()) {
    const int32_t reqId = ++nextReqId_;
    if (dataField == 0) {
      lib().call(imCall(callType, handle_, reqId));
    } else {
      Wire data;
      data.record(dataField, record);
      lib().call(imCall(callType, handle_, reqId, &data));
    }
    return reqId;
  }

  // The predicates of ConvInbox::waitUntil run under the inbox's lock: they read the list they are given.
  static std::vector<Answer> answers() { return answers(ConvInbox::snapshot()); }
  static std::vector<Answer> answers(const std::vector<Notification>& received) {
    std::vector<Answer> out;
    for (const Notification& n : received) {
      const Fields notify = Fields::parse(n.bytes);
      if (!notify.has(wire::kNotifyCallbackData)) continue;
      const Fields callback = notify.record(wire::kNotifyCallbackData);
      Answer a;
      a.reqId = static_cast<int32_t>(callback.signedVarint(1));
      a.hasResp = callback.has(2);
      a.respBytes = text(callback, 2);
      a.resp = Fields::parse(a.respBytes);
      out.push_back(std::move(a));
    }
    return out;
  }
  static std::vector<HostEvent> events(int32_t eventType) { return events(eventType, ConvInbox::snapshot()); }
  static std::vector<HostEvent> events(int32_t eventType, const std::vector<Notification>& received) {
    std::vector<HostEvent> out;
    for (ReceivedEvent& e : receivedEvents(received)) {
      if (e.type == eventType) out.push_back({e.type, std::move(e.resp), std::move(e.respBytes)});
    }
    return out;
  }
  // The answers to one call, in arrival order.
  static std::vector<Answer> answersTo(int32_t reqId) { return answersTo(reqId, ConvInbox::snapshot()); }
  static std::vector<Answer> answersTo(int32_t reqId, const std::vector<Notification>& received) {
    std::vector<Answer> out;
    for (Answer& a : answers(received)) {
      if (a.reqId == reqId) out.push_back(std::move(a));
    }
    return out;
  }
  static bool waitAnswer(int32_t reqId) {
    return ConvInbox::waitUntil(
        [&](const std::vector<Notification>& received) { return !answersTo(reqId, received).empty(); });
  }
  static Answer answerTo(int32_t reqId) {
    EXPECT_TRUE(waitAnswer(reqId)) << "no answer to " << reqId;
    auto all = answersTo(reqId);
    return all.empty() ? Answer{} : all.front();
  }
  static bool waitEvent(int32_t eventType, size_t count = 1) {
    return ConvInbox::waitUntil(
        [&](const std::vector<Notification>& received) { return events(eventType, received).size() >= count; });
  }
  // Events carrying a conversation (OnConversationResp), by conversation id.
  static std::vector<std::string> conversationEventIds(int32_t eventType) {
    std::vector<std::string> ids;
    for (const HostEvent& e : events(eventType)) {
      ids.push_back(text(e.resp.record(field::kConversationResp).record(1), field::kConvId));
    }
    return ids;
  }

  // Requests of one command the server saw, each as its JSON body.
  std::vector<nlohmann::json> requestsOf(int32_t cmd) {
    std::vector<nlohmann::json> out;
    for (const auto& request : control_.observedOf(cmd)) out.push_back(request.value("body", nlohmann::json::object()));
    return out;
  }
  bool waitRequests(int32_t cmd, size_t count) {
    return control_.waitForObserved([&](const nlohmann::json& all) {
      size_t n = 0;
      for (const auto& request : all) n += request.value("cmd", -1) == cmd ? 1 : 0;
      return n >= count;
    });
  }

  // Brings a conversation the server knows into the local store (fetchOrUpdateConversation) and returns
  // the id the answer carries (empty when the server does not know it).
  std::string fetch(const std::string& convId, int32_t inboxType = 0) {
    const int32_t reqId =
        call(type::kFetch, field::kFetchReq, Wire().bytes(1, convId).varint(3, static_cast<uint64_t>(inboxType)));
    const Answer a = answerTo(reqId);
    return text(a.resp.record(field::kFetchConversationResp).record(1), field::kConvId);
  }
  // The stored conversation's id as getConvAndLastMsg answers it (empty when not stored).
  std::string storedId(const std::string& convId) {
    const Answer a = answerTo(call(type::kConvAndLastMsg, field::kConvAndLastMsgReq, Wire().bytes(1, convId)));
    return text(a.resp.record(field::kConvAndLastMessageResp).record(1), field::kConvId);
  }

  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
  ControlClient control_;
  // The API base the instance is given; empty: the local server's own.
  std::string apiUrl_;
  int32_t handle_ = -1;
  int32_t nextReqId_ = 100;
};

}  // namespace wevra::test::conv

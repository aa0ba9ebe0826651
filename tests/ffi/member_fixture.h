#pragma once
// A host and a local IM server for the group-member tests: the server program seeded with one user and
// group conversations, the user's stores prepared on disk (the test writes conversation rows the way an
// earlier session would have left them), and readers of the answers and events the member calls produce.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/support/control_client.h"

namespace wevra::test::member {

namespace fs = std::filesystem;

// Host schema numbers of the member calls, answers and events.
constexpr int32_t kCallAddParticipants = 12;
constexpr int32_t kCallRemoveParticipants = 13;
constexpr int32_t kCallGetMemberList = 45;
constexpr int32_t kCallBatchFetchReadIndex = 46;
constexpr uint32_t kDataAddParticipantsReq = 14;
constexpr uint32_t kDataRemoveParticipantsReq = 15;
constexpr uint32_t kDataGetMemberListReq = 46;
constexpr uint32_t kRespChangeConversation = 15;
constexpr uint32_t kRespAddParticipants = 16;
constexpr uint32_t kRespReadIndexChange = 45;
constexpr uint32_t kRespMemberList = 46;
constexpr int32_t kEventReadStatusChange = 26;
constexpr int32_t kEventFirstLoad = 21;
constexpr int32_t kEventDataInit = 2;
constexpr int32_t kEventRemoveMembers = 28;
constexpr uint32_t kRespRemoveMembers = 47;
constexpr int32_t kCallSend = 2;
constexpr uint32_t kDataSendMessageReq = 4;
constexpr uint32_t kRespSendMessage = 10;
constexpr int32_t kCallLoadMoreConversations = 37;
constexpr uint32_t kDataLoadMoreConversationsReq = 36;
constexpr int32_t kCallEnterConversation = 44;
constexpr uint32_t kDataEnterConversationReq = 45;

// The library's stores, read and filled by the test itself.
using Store = UserStore;

// One member record of an answer or event (ImBiz.Participant).
struct MemberRecord {
  int64_t userId = 0;
  int64_t sortOrder = 0;
  int64_t role = 0;
  std::string alias;
  std::string secUid;
};


// Every varint field `field` of a record, in order (packed or not).
inline std::vector<int64_t> repeatedVarints(const std::string& record, uint32_t wanted) {
  std::vector<int64_t> out;
  size_t pos = 0;
  auto readVarint = [&](const std::string& in, size_t& at) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
      const auto byte = static_cast<uint8_t>(in[at++]);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  while (pos < record.size()) {
    const uint64_t key = readVarint(record, pos);
    const auto field = static_cast<uint32_t>(key >> 3);
    switch (key & 7) {
      case 0: {
        const auto value = static_cast<int64_t>(readVarint(record, pos));
        if (field == wanted) out.push_back(value);
        break;
      }
      case 1:
        pos += 8;
        break;
      case 2: {
        const uint64_t len = readVarint(record, pos);
        if (field == wanted) {
          const std::string packed = record.substr(pos, len);
          for (size_t at = 0; at < packed.size();) out.push_back(static_cast<int64_t>(readVarint(packed, at)));
        }
        pos += len;
        break;
      }
      case 5:
        pos += 4;
        break;
      default:
        return out;
    }
  }
  return out;
}

inline std::vector<MemberRecord> membersOf(const std::string& memberList) {
  std::vector<MemberRecord> out;
  for (const std::string& bytes : Fields::repeated(memberList, 2)) {
    const Fields f = Fields::parse(bytes);
    MemberRecord m;
    m.userId = f.signedVarint(1);
    m.sortOrder = f.signedVarint(2);
    m.role = f.signedVarint(3);
    m.alias = f.bytes.count(4) ? f.bytes.at(4) : "";
    m.secUid = f.bytes.count(5) ? f.bytes.at(5) : "";
    out.push_back(m);
  }
  return out;
}

// One answer to a host call: the payload member that is set and its bytes.
struct Answer {
  int64_t reqId = 0;
  uint32_t member = 0;
  std::string bytes;
};

inline std::vector<Answer> answersOf(const std::vector<Notification>& all) {
  std::vector<Answer> out;
  for (const Notification& n : all) {
    const Fields notify = Fields::parse(n.bytes);
    if (!notify.has(wire::kNotifyCallbackData)) continue;
    const Fields callback = notify.record(wire::kNotifyCallbackData);
    Answer answer;
    answer.reqId = callback.signedVarint(1);
    const auto& resp = callback.record(2).bytes;
    if (!resp.empty()) {
      answer.member = resp.begin()->first;
      answer.bytes = resp.begin()->second;
    }
    out.push_back(answer);
  }
  return out;
}

// Payloads of host events of one type, in order.
inline std::vector<std::string> eventsOf(const std::vector<Notification>& all, int32_t type, uint32_t member) {
  std::vector<std::string> out;
  for (const ReceivedEvent& e : receivedEvents(all)) {
    if (e.type == type) out.push_back(text(e.resp, member));
  }
  return out;
}

template <int Slot>
class MemberFixture : public ::testing::Test {
 protected:
  using Box = Inbox<Slot>;
  static constexpr int64_t kUser = 5005;
  static constexpr const char* kToken = "tok-5005";

  // The server's seed beyond the user; conversations and member state of the test.
  virtual nlohmann::json seedExtra() { return nlohmann::json::object(); }

  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    std::string tmpl = (fs::temp_directory_path() / "wevra-ffi-member-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    nlohmann::json seed = seedExtra();
    seed["users"] = {{{"id", kUser}, {"token", kToken}}};
    std::ofstream(dir_ + "/seed.json") << seed.dump();
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{dir_ + "/seed.json", "", ""});
    ASSERT_TRUE(server_->ok());
    const std::string base = "127.0.0.1:" + std::to_string(server_->port());
    option_.bytes(wire::kOptionUserId, std::to_string(kUser))
        .bytes(wire::kOptionLocalPath, dir_)
        .bytes(wire::kOptionToken, kToken)
        .varint(wire::kOptionUseToken, 1)
        .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws");
    // The server's frames carry IM service and method 1; frames with other ids are not the client's answers.
    option_.varint(28, 1).varint(29, 1);
    if (std::getenv("WEVRA_MEMBER_TEST_DEBUG") != nullptr) option_.varint(13, 1);
  }
  void TearDown() override {
    stop();
    server_.reset();
    waitForFilesClosedUnder(dir_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static Library& lib() { return Library::get(); }
  ControlClient control() { return server_->control(); }
  fs::path convDb() const { return fs::path(dir_) / std::to_string(kUser) / "nolva_im_conv_db"; }

  void launch() {
    Box::clear();
    Wire req;
    req.record(wire::kHandleReqOption, option_);
    handle_ = lib().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(lib().init(handle_, option_, &Box::callback), handle_);
  }
  // Host calls reach the stores only once they are open: the first-screen event says they are.
  void launchAndWaitForStores() {
    launch();
    ASSERT_TRUE(Box::waitUntil(
        [](const std::vector<Notification>& all) { return !eventsOf(all, kEventFirstLoad, 0).empty(); }));
  }
  void stop() {
    if (handle_ <= 0) return;
    lib().release(handle_);
    EXPECT_TRUE(lib().waitUntilReleased(handle_, option_, &Box::callback));
    handle_ = -1;
    waitForFilesClosedUnder(dir_);
  }
  // A first launch creates the user's stores; the test then writes rows into them before the next one.
  void prepareStores(const std::function<void(Store&)>& fill) {
    launch();
    // The earlier session ran its start-up to the end (the data-init event). Released as soon as the store
    // file appears, it could go before its key-value store opened and keep no time stamp for its once-a-day
    // read-badge audit: the next launch would audit again and cache the stored conversations at a moment its
    // start-up member pass may or may not have read that cache. The audit follows the event on the same
    // start-up task, which release lets finish.
    ASSERT_TRUE(
        Box::waitUntil([](const std::vector<Notification>& all) { return !eventsOf(all, kEventDataInit, 0).empty(); }));
    ASSERT_TRUE(fs::exists(convDb()));
    stop();
    Store store(convDb(), std::to_string(kUser));
    fill(store);
  }

  // With the first init page refused, the chain tries once more in the background, and that try may come
  // after the data-init event: were the refusal lifted first, it would store the server's conversations and
  // first pages while the test runs. The start-up asks no more after it. Needs the observed requests
  // cleared before the launch.
  void waitForBothInitPageTries() {
    ASSERT_TRUE(control().waitForObserved([](const nlohmann::json& all) {
      return std::count_if(all.begin(), all.end(), [](const nlohmann::json& r) { return r["cmd"] == 2043; }) >= 2;
    }));
  }

  // A launch on stores prepared with the first init page refused, up to the end of its start-up: the
  // data-init event and both tries of that page.
  void launchToTheEndOfStartUp() {
    control().clearObserved();
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        Box::waitUntil([](const std::vector<Notification>& all) { return !eventsOf(all, kEventDataInit, 0).empty(); }));
    waitForBothInitPageTries();
  }
  // Loads the conversations as a host does after the first screen (what some member passes wait for).
  void loadConversations(int32_t reqId) {
    Wire page;
    page.varint(1, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())).varint(2, 20);
    Wire data;
    data.record(kDataLoadMoreConversationsReq, page);
    call(kCallLoadMoreConversations, reqId, &data);
    ASSERT_TRUE(answerTo(reqId).has_value());
  }
  // A text message of `messageType` sent to a conversation; the answer, once it came.
  std::optional<Answer> sendText(const std::string& conversationId, int32_t reqId, int32_t messageType = 7) {
    Wire send;
    send.bytes(1, conversationId).bytes(2, R"({"text":"hello"})").varint(8, static_cast<uint64_t>(messageType));
    Wire data;
    data.record(kDataSendMessageReq, send);
    call(kCallSend, reqId, &data);
    return answerTo(reqId);
  }
  void enterConversation(const std::string& conversationId, int32_t reqId) {
    Wire req;
    req.bytes(1, conversationId);
    Wire data;
    data.record(kDataEnterConversationReq, req);
    call(kCallEnterConversation, reqId, &data);
  }

  void call(int32_t type, int32_t reqId, const Wire* data = nullptr) { lib().call(imCall(type, handle_, reqId, data)); }

  // The one answer to reqId, once it came.
  std::optional<Answer> answerTo(int64_t reqId, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<Answer> found;
    Box::waitUntil(
        [&](const std::vector<Notification>& all) {
          for (const Answer& a : answersOf(all)) {
            if (a.reqId == reqId) {
              found = a;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
  Wire option_;
  int32_t handle_ = -1;
};

// A stored group conversation as an earlier session would have written it.
inline std::string convRowSql(const std::string& id, int64_t shortId, int32_t type, int64_t sortOrder,
                              const std::string& firstPageJson) {
  return "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, first_page, deleted, sort_order, is_member, "
         "member_count) VALUES('" +
         id + "', " + std::to_string(shortId) + ", " + std::to_string(type) + ", 0, '" + firstPageJson + "', 0, " +
         std::to_string(sortOrder) + ", 1, 3)";
}

// A member row of a stored group as an earlier session would have written it, with sec uid "sec-<id>".
inline std::string memberRowSql(const std::string& conversationId, int64_t userId) {
  return "INSERT INTO PARTICIPANT(user_id, sort_order, role, conversation_id, alias, sec_uid) VALUES(" +
         std::to_string(userId) + ", 0, 0, '" + conversationId + "', '', 'sec-" + std::to_string(userId) + "')";
}

}  // namespace wevra::test::member

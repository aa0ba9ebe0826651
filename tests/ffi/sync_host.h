#pragma once
// An instance of the library against the local IM server's program, as the synchronisation tests use it:
// a user seeded on the server, the instance launched and released on one directory (so a relaunch finds
// what the first launch stored), the host events it raised, and the message store read back once the
// instance has let go of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/support/control_client.h"

namespace wevra::test::sync {

constexpr int32_t kEventDataInit = 2;
constexpr int32_t kEventReport = 10;
constexpr int32_t kEventTotalUnread = 20;
constexpr int32_t kEventFirstLoad = 21;
constexpr int32_t kEventBatchUpdate = 23;
constexpr int32_t kEventFoldConversation = 30;
constexpr int32_t kEventStrangerConversation = 31;
constexpr int32_t kEventBatchDelete = 32;
constexpr uint32_t kRespDataInit = 2;
constexpr uint32_t kRespBatchDelete = 53;
constexpr uint32_t kOptionInboxType = 16;
constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;

struct HostEvent {
  int32_t type = 0;
  std::string resp;  // the ImCallbackResp bytes
};

inline std::vector<HostEvent> hostEvents(const std::vector<Notification>& received) {
  std::vector<HostEvent> events;
  for (ReceivedEvent& e : receivedEvents(received)) events.push_back({e.type, std::move(e.respBytes)});
  return events;
}

// The data-init event as the host reads it.
struct DataInit {
  bool seen = false;
  bool success = false;
  std::string error;
  std::vector<std::string> measures;  // labels
};

inline DataInit dataInitOf(const std::vector<HostEvent>& events) {
  DataInit out;
  for (const HostEvent& e : events) {
    if (e.type != kEventDataInit) continue;
    const Fields resp = Fields::parse(e.resp).record(kRespDataInit);
    out.seen = true;
    out.success = resp.signedVarint(1) != 0;
    out.error = text(resp, 2);
    for (const std::string& measure : Fields::repeated(Fields::parse(e.resp).bytes[kRespDataInit], 3)) {
      out.measures.push_back(text(Fields::parse(measure), 1));
    }
  }
  return out;
}

// Indicators (event 10) by key: their status numbers in order.
inline std::vector<int64_t> indicatorStatuses(const std::vector<HostEvent>& events, const std::string& key) {
  std::vector<int64_t> statuses;
  for (const HostEvent& e : events) {
    if (e.type != kEventReport) continue;
    const Fields report = Fields::parse(e.resp).record(wire::kRespReport);
    if (text(report, wire::kReportKey) == key) statuses.push_back(report.signedVarint(wire::kReportStatus));
  }
  return statuses;
}

// One of the library's stores, read only.
class StoreReader : public UserStore {
 public:
  StoreReader(const std::filesystem::path& file, const std::string& userId)
      : UserStore(file, userId, SQLITE_OPEN_READONLY) {}
  // Column 0 of every row; {"<error>"} when the statement cannot run, so that a comparison shows it.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> rows;
    return readColumn(sql, rows) ? rows : std::vector<std::string>{"<error>"};
  }
};

// The server, one user on it and the library instance of that user, launched on demand. Inbox<Slot> is
// the host callback; each fixture of a test program takes its own slot.
template <int Slot>
class SyncHost : public ::testing::Test {
 protected:
  using Events = Inbox<Slot>;
  static constexpr int64_t kUser = 5005;

  void SetUp() override {
    ASSERT_EQ(Library::get().error(), "");
    Events::clear();
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-ffi-sync-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->ok());
    control_ = server_->control();
    control_.seed({{"users", {{{"id", kUser}, {"token", "tok-5005"}}, {{"id", 6006}, {"token", "tok-6006"}}}}});
    const std::string base = "127.0.0.1:" + std::to_string(server_->port());
    option_.bytes(wire::kOptionUserId, std::to_string(kUser))
        .bytes(wire::kOptionLocalPath, dir_)
        .bytes(wire::kOptionToken, "tok-5005")
        .varint(wire::kOptionUseToken, 1)
        .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws")
        // The service and method ids the server puts on its frames: pushes with others are not ours.
        .varint(kOptionImServiceId, 1)
        .varint(kOptionImMethodId, 1);
  }
  void TearDown() override {
    stop();
    server_.reset();
    waitStoresClosed();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Conversations c0..c{n-1} of the user with 6006 in inbox 0, each with `messages` messages from 6006.
  void seedConversations(int count, int messages) {
    nlohmann::json conversations = nlohmann::json::array();
    nlohmann::json seeded = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      const std::string id = convId(i);
      conversations.push_back(
          {{"id", id}, {"short_id", 100 + i}, {"type", 1}, {"inbox_type", 0}, {"members", {kUser, 6006}}});
      for (int m = 0; m < messages; ++m) {
        seeded.push_back({{"conversation_id", id},
                          {"sender", 6006},
                          {"content", "{\"text\":\"m" + std::to_string(m) + "\"}"},
                          {"client_message_id", id + "-m" + std::to_string(m)}});
      }
    }
    control_.seed({{"conversations", conversations}, {"messages", seeded}});
  }
  static std::string convId(int i) { return "0:1:5005:" + std::to_string(6100 + i); }

  void launch() {
    Events::clear();
    Wire req;
    req.record(wire::kHandleReqOption, option_);
    handle_ = Library::get().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(Library::get().init(handle_, option_, &Events::callback), handle_);
  }
  void stop() {
    if (handle_ <= 0) return;
    Library::get().release(handle_);
    EXPECT_TRUE(Library::get().waitUntilReleased(handle_, option_, &Events::callback));
    handle_ = -1;
    // A relaunch on the directory opens the stores only after the released instance has let go of them.
    waitStoresClosed();
  }
  void waitStoresClosed() {
    if (dir_.empty()) return;
    waitForFilesClosedUnder(dir_);
  }
  bool waitForDataInit() {
    return Events::waitUntil([](const std::vector<Notification>& got) { return dataInitOf(hostEvents(got)).seen; },
                             std::chrono::seconds(60));
  }
  std::vector<HostEvent> events() { return hostEvents(Events::snapshot()); }

  // The client message ids stored for the user, once the instance is stopped.
  std::vector<std::string> storedClientIds(const std::string& conversationId) {
    stop();
    waitStoresClosed();
    StoreReader store(std::filesystem::path(dir_) / std::to_string(kUser) / "nolva_im_message_db",
                      std::to_string(kUser));
    return store.column("SELECT msg_uuid FROM message_meta WHERE conversation_id = '" + conversationId +
                        "' ORDER BY index_in_conversation");
  }

  // Observed requests of a command, in order.
  std::vector<nlohmann::json> requestsOf(int32_t cmd) { return control_.observedOf(cmd); }
  // The source texts of the mixed pulls seen so far ("" for the stranger probe).
  std::vector<std::string> mixedSources() {
    std::vector<std::string> sources;
    for (const auto& request : requestsOf(2048)) {
      sources.push_back(request["body"]["body"]["get_user_message"].value("source", std::string()));
    }
    return sources;
  }

  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
  ControlClient control_;
  Wire option_;
  int32_t handle_ = -1;
};

}  // namespace wevra::test::sync

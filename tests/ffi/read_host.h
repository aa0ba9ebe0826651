#pragma once
// A host for the read-state tests: one user of the local IM server's program, whose local stores the test
// fills itself (with the key the library derives from the user id) while no instance holds them, and the
// host events the library raises, read back by type.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/support/control_client.h"

namespace wevra::test::read {

namespace fs = std::filesystem;

// Host schema numbers the read-state tests read.
constexpr int32_t kCallMarkConversationRead = 14;
constexpr uint32_t kDataMarkConversationReadReq = 16;
constexpr uint32_t kOptionHeadersMap = 25;
constexpr uint32_t kOptionQueryMap = 41;
constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;
constexpr int32_t kEventUpdateConversation = 13;
constexpr int32_t kEventFirstLoad = 21;
constexpr int32_t kEventTotalUnread = 20;
constexpr int32_t kEventReportEvent = 29;
constexpr uint32_t kRespConversation = 24;
constexpr uint32_t kRespTotalUnread = 33;
constexpr uint32_t kRespReportEvent = 48;

// The library's stores, read and filled by the test itself.
using Store = UserStore;

// A conversation row as the library stores it, with what the read-state tests vary.
struct LocalConversation {
  std::string id;
  int64_t shortId = 0;
  int32_t type = 1;
  int64_t sortOrder = 1000;
  int64_t unreadCount = 0;
  int32_t badgeCount = 0;
  int32_t readBadgeCount = 0;
  int32_t mute = 0;
  bool folded = false;
  bool strangerBox = false;
  bool shown = true;  // has a hint message, which the main list needs
  std::string localInfo;

  std::string insertSql() const {
    const std::string setting =
        "{\"mute\":" + std::to_string(mute) + ",\"readBadgeCount\":" + std::to_string(readBadgeCount) + "}";
    return "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, last_msg_create_time, "
           "unread_count, badge_count, read_badge_count, setting_info, is_folded, is_in_stranger_box, hint_msg_uuid, "
           "local_info, deleted) VALUES ('" +
           id + "', " + std::to_string(shortId) + ", " + std::to_string(type) + ", 0, 1, " + std::to_string(sortOrder) +
           ", " + std::to_string(sortOrder) + ", " + std::to_string(unreadCount) + ", " + std::to_string(badgeCount) +
           ", " + std::to_string(readBadgeCount) + ", '" + setting + "', " + (folded ? "1" : "0") + ", " +
           (strangerBox ? "1" : "0") + ", '" + (shown ? "hint-" + id : "") + "', '" + localInfo + "', 0)";
  }
};

// A stored message of a conversation; its index counts as server-made when it is a multiple of 10000.
inline std::string messageInsertSql(const std::string& convId, int64_t shortId, const std::string& uuid, int64_t index,
                                    int64_t indexV2, const std::string& sender) {
  return "INSERT INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, "
         "conversation_type, type, index_in_conversation, order_index, status, net_status, version, deleted, "
         "create_time, sender, content, ext, index_in_conversation_v2) VALUES ('" +
         uuid + "', " + std::to_string(index + 7) + ", '" + convId + "', " + std::to_string(shortId) + ", 1, 7, " +
         std::to_string(index) + ", " + std::to_string(index) + ", 0, 0, 1, 0, " + std::to_string(index) + ", '" +
         sender + "', '{\"text\":\"hi\"}', '{\"s:client_message_id\":\"" + uuid + "\"}', " + std::to_string(indexV2) +
         ")";
}

struct Event {
  int32_t type = 0;
  Fields resp;
};

inline std::vector<Event> eventsOf(const std::vector<Notification>& received, int32_t type) {
  std::vector<Event> events;
  for (ReceivedEvent& e : receivedEvents(received)) {
    if (e.type == type) events.push_back({type, std::move(e.resp)});
  }
  return events;
}

// The monitoring events of a name, as their JSON bodies.
inline std::vector<nlohmann::json> reportsOf(const std::vector<Notification>& received, const std::string& name) {
  std::vector<nlohmann::json> bodies;
  for (const Event& e : eventsOf(received, kEventReportEvent)) {
    const Fields report = e.resp.record(kRespReportEvent);
    if (text(report, 1) == name) bodies.push_back(nlohmann::json::parse(text(report, 2)));
  }
  return bodies;
}

// The ids of the conversations announced by event 13.
inline std::vector<std::string> updatedConversations(const std::vector<Notification>& received) {
  std::vector<std::string> ids;
  for (const Event& e : eventsOf(received, kEventUpdateConversation)) {
    ids.push_back(text(e.resp.record(kRespConversation).record(1), 1));
  }
  return ids;
}

// One total-unread event: the total and conversation id -> {unread count, muted}.
struct TotalUnread {
  int64_t total = 0;
  std::map<std::string, std::pair<int64_t, bool>> entries;
};

// Each entry is one length-delimited field 2 of the record; Fields keeps only the last, so they are read
// here one by one.
inline std::vector<TotalUnread> totalUnreadEvents(const std::vector<Notification>& received) {
  std::vector<TotalUnread> out;
  for (const Event& e : eventsOf(received, kEventTotalUnread)) {
    auto it = e.resp.bytes.find(kRespTotalUnread);
    const std::string record = it == e.resp.bytes.end() ? std::string() : it->second;
    TotalUnread total;
    size_t pos = 0;
    auto varint = [&]() {
      uint64_t value = 0;
      for (int shift = 0; pos < record.size(); shift += 7) {
        const auto byte = static_cast<uint8_t>(record[pos++]);
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      return value;
    };
    while (pos < record.size()) {
      const uint64_t key = varint();
      if ((key & 7) == 0) {
        const uint64_t value = varint();
        if ((key >> 3) == 1) total.total = static_cast<int64_t>(value);
      } else if ((key & 7) == 2) {
        const uint64_t len = varint();
        const std::string nested = record.substr(pos, len);
        pos += len;
        if ((key >> 3) == 2) {
          const Fields entry = Fields::parse(nested);
          total.entries[text(entry, 1)] = {entry.signedVarint(3), entry.signedVarint(4) != 0};
        }
      } else {
        break;
      }
    }
    out.push_back(std::move(total));
  }
  return out;
}

// The fixture: a server process seeded with the user and the given conversations, stores under a
// directory of the test's own, and one instance at a time.
template <int Slot>
class ReadHost : public ::testing::Test {
 protected:
  using Events = Inbox<Slot>;
  static constexpr int64_t kUser = 5001;
  static constexpr int64_t kPeer = 5002;
  static constexpr const char* kToken = "tok-read";

  void SetUp() override {
    ASSERT_EQ(Library::get().error(), "");
    std::string tmpl = (fs::temp_directory_path() / "wevra-ffi-read-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Events::clear();
    // Read when an instance is made: the web calls of the instance stay on this machine.
    setenv("WEVRA_WEB_API_HOST", "127.0.0.1:1", 1);
  }
  void TearDown() override {
    stop();
    server_.reset();
    waitForFilesClosedUnder(dir_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    Events::clear();
    unsetenv("WEVRA_WEB_API_HOST");
    unsetenv("SSL_CERT_FILE");
  }

  // Starts the server with the two users and `seed`'s conversations (each with both users as members).
  void startServer(nlohmann::json conversations, const ServerProcess::Options& extra = {}) {
    for (auto& conversation : conversations) {
      if (!conversation.contains("members")) conversation["members"] = {kUser, kPeer};
    }
    const nlohmann::json seed = {
        {"users", {{{"id", kUser}, {"token", kToken}}, {{"id", kPeer}, {"token", "tok-peer"}}}},
        {"conversations", conversations}};
    std::ofstream(dir_ + "/seed.json") << seed.dump();
    ServerProcess::Options options = extra;
    options.seed_file = dir_ + "/seed.json";
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->ok());
  }
  ControlClient control() const { return server_->control(); }

  Wire option() const {
    Wire o;
    const std::string base = server_ ? "127.0.0.1:" + std::to_string(server_->port()) : "127.0.0.1:1";
    o.bytes(wire::kOptionUserId, std::to_string(kUser))
        .bytes(wire::kOptionLocalPath, dir_)
        .bytes(wire::kOptionToken, kToken)
        .varint(wire::kOptionUseToken, 1)
        .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + (longConnection_ ? base : std::string("127.0.0.1:1")) + "/ws")
        // The ids the server program puts on its frames.
        .varint(kOptionImServiceId, 1)
        .varint(kOptionImMethodId, 1);
    if (std::getenv("WEVRA_READ_DEBUG") != nullptr) o.varint(13, 1);
    for (const auto& [field, name, value] : extraOption_) o.record(field, Wire().bytes(1, name).bytes(2, value));
    return o;
  }
  // A headers-map or query-map entry of the options.
  void addOptionEntry(uint32_t field, const std::string& name, const std::string& value) {
    extraOption_.emplace_back(field, name, value);
  }

  fs::path userDir() const { return fs::path(dir_) / std::to_string(kUser); }

  // Lets an instance create the stores, then releases it, so the test can fill them.
  void createStores() {
    Wire req;
    req.varint(wire::kHandleReqNeedPreInit, 1).record(wire::kHandleReqOption, option());
    const int32_t handle = Library::get().getHandle(req);
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(userDir() / "nolva_im_conv_db") && fs::exists(userDir() / "nolva_im_message_db"); }));
    // Not waitUntilReleased: its init would start this instance up (and run the daily audit) after all.
    Library::get().release(handle);
    waitStoresClosed();
  }
  void waitStoresClosed() { ASSERT_TRUE(waitForFilesClosedUnder(userDir())); }
  void seedLocal(const std::vector<LocalConversation>& conversations, const std::vector<std::string>& messageSql = {}) {
    {
      Store conv(userDir() / "nolva_im_conv_db", std::to_string(kUser));
      for (const auto& c : conversations) ASSERT_TRUE(conv.exec(c.insertSql()));
    }
    Store messages(userDir() / "nolva_im_message_db", std::to_string(kUser));
    for (const auto& sql : messageSql) ASSERT_TRUE(messages.exec(sql));
  }

  // `firstScreen` off: a start-up that pulls nothing new from the server shows no first screen, so only the
  // instance is started.
  void launch(bool firstScreen = true) {
    Events::clear();
    Wire req;
    req.record(wire::kHandleReqOption, option());
    handle_ = Library::get().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(Library::get().init(handle_, option(), &Events::callback), handle_);
    if (!firstScreen) return;
    // The first screen goes out once the stores are open: host calls find the stored conversations from then.
    ASSERT_TRUE(Events::waitUntil(
        [](const std::vector<Notification>& got) { return !eventsOf(got, kEventFirstLoad).empty(); }));
  }
  // Releases the instance and waits until it has let go of its stores.
  void stop() {
    if (handle_ <= 0) return;
    Library::get().release(handle_);
    EXPECT_TRUE(Library::get().waitUntilReleased(handle_, option(), &Events::callback));
    handle_ = -1;
    waitStoresClosed();
  }

  void markRead(const std::string& convId, int64_t serverId, const std::string& readIndex,
                const std::string& readIndexV2) {
    Wire req;
    req.bytes(1, convId).varint(2, static_cast<uint64_t>(serverId)).bytes(3, readIndex).bytes(4, readIndexV2);
    Wire data;
    data.record(kDataMarkConversationReadReq, req);
    Library::get().call(imCall(kCallMarkConversationRead, handle_, 77, &data));
  }

  // The requests of a command the server saw for one conversation.
  std::vector<nlohmann::json> requestsFor(int32_t cmd, const std::string& bodyField, const std::string& convId) {
    std::vector<nlohmann::json> found;
    for (const auto& request : control().observedOf(cmd)) {
      const auto& body = request["body"]["body"];
      if (body.contains(bodyField) && body[bodyField].value("conversation_id", "") == convId) {
        found.push_back(body[bodyField]);
      }
    }
    return found;
  }

  std::string dir_;
  // Off: the instance hears nothing pushed, only the answers to its own requests.
  bool longConnection_ = true;
  std::unique_ptr<ServerProcess> server_;
  int32_t handle_ = -1;
  std::vector<std::tuple<uint32_t, std::string, std::string>> extraOption_;
};

}  // namespace wevra::test::read

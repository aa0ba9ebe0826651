// A host killed at any point of its work loses nothing: a host process is killed with SIGKILL while the
// server stores and pushes a burst of messages for its user (or while its cold launch still pages
// through the init chain); a host started again on the same directory then holds, once its launch pulls
// are done, every message the server holds for that user, each exactly once, with the server's index
// and order. Each kill point moves by a few milliseconds drawn from its case's seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/support/control_client.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMode = "WEVRA_CRASH_CHILD";  // "run": work until killed; "finish": sync, release
constexpr const char* kChildPort = "WEVRA_CRASH_PORT";
constexpr const char* kChildDir = "WEVRA_CRASH_DIR";
constexpr const char* kUser = "2";
constexpr int64_t kPeer = 1;
constexpr int32_t kEventDataInit = 2;
constexpr int32_t kCmdInitChain = 2043;
constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;

Wire optionFor(const std::string& port, const std::string& dir) {
  const std::string base = "127.0.0.1:" + port;
  Wire o;
  o.bytes(wire::kOptionUserId, kUser)
      .bytes(wire::kOptionLocalPath, dir)
      .bytes(wire::kOptionToken, std::string("demo-token-") + kUser)
      .varint(wire::kOptionUseToken, 1)
      .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
      .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws")
      .varint(kOptionImServiceId, 1)
      .varint(kOptionImMethodId, 1);
  return o;
}

std::vector<int32_t> eventTypes(const std::vector<Notification>& got) {
  std::vector<int32_t> types;
  for (const Notification& n : got) {
    const Fields notify = Fields::parse(n.bytes);
    if (notify.has(wire::kNotifyEventData)) {
      types.push_back(static_cast<int32_t>(notify.record(wire::kNotifyEventData).signedVarint(wire::kEventType)));
    }
  }
  return types;
}

// The host side, in a process of its own (started by CrashSyncTest below).
TEST(CrashSyncChild, RunsTheHost) {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) {
    GTEST_SKIP() << "only run by CrashSyncTest";
  }
  Library& lib = Library::get();
  ASSERT_EQ(lib.error(), "");
  const Wire option = optionFor(std::getenv(kChildPort), std::getenv(kChildDir));
  Wire req;
  req.record(wire::kHandleReqOption, option);
  const int32_t handle = lib.getHandle(req);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(lib.init(handle, option, &Inbox<1>::callback), handle);
  if (std::string(mode) == "run") {
    // Works until the test kills it.
    for (;;) ::pause();
  }
  // The launch pulls end with the data-init event; pushes that arrive meanwhile are processed before
  // the events go quiet.
  ASSERT_TRUE(Inbox<1>::waitUntil([](const std::vector<Notification>& got) {
    for (int32_t type : eventTypes(got)) {
      if (type == kEventDataInit) return true;
    }
    return false;
  }));
  size_t seen = 0;
  for (int quiet = 0; quiet < 15;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = Inbox<1>::snapshot().size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  lib.release(handle);
  ASSERT_TRUE(lib.waitUntilReleased(handle, option, &Inbox<2>::callback));
  EXPECT_TRUE(waitForFilesClosedUnder(fs::path(std::getenv(kChildDir))));
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

struct StoredMessage {
  int64_t index = 0;
  int64_t order = 0;
  int64_t copies = 0;
};

// server message id -> what the user's message store holds of it, for one conversation. The test process
// never loads the library, so its own store engine is the only one here.
std::map<int64_t, StoredMessage> storedMessages(const fs::path& file, const std::string& conversationId) {
  std::map<int64_t, StoredMessage> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    const std::string key = sha256Hex(kUser);
    sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT msg_server_id, MIN(index_in_conversation), MIN(order_index), COUNT(*) FROM message_meta "
            "WHERE conversation_id = ? AND msg_server_id > 0 GROUP BY msg_server_id",
            -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, conversationId.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out[sqlite3_column_int64(stmt, 0)] = {sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2),
                                              sqlite3_column_int64(stmt, 3)};
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return out;
}

struct KillCase {
  const char* name;
  uint32_t seed;          // draws the jitter: the kill comes 0 to jitter_ms later than the case's point
  int kill_after_ms;      // the point: this long after the host's start
  int kill_at_init_page;  // > 0: instead, once the server has seen this many init-chain requests; it
                          // answers no further page of the chain, so the kill lands inside it
  int jitter_ms;
  int burst_during_run;  // messages stored and pushed while the killed host runs
  int burst_after_kill;  // messages stored while no host runs
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class CrashSyncTest : public ::testing::TestWithParam<KillCase> {
 protected:
  // Starts this program in child mode; returns its pid.
  pid_t spawn(const std::string& mode) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.push_back(std::string(kChildMode) + "=" + mode);
    env.push_back(std::string(kChildPort) + "=" + std::to_string(server_->port()));
    env.push_back(std::string(kChildDir) + "=" + dir_.string());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execle("/proc/self/exe", "ffi_tests", "--gtest_filter=CrashSyncChild.RunsTheHost", static_cast<char*>(nullptr),
               envp.data());
      ::_exit(127);
    }
    return child;
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wevra_ffi_crash_" + std::to_string(::getpid()) + "_" + GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    nlohmann::json seed = {{"users", {{{"id", 1}, {"token", "demo-token-1"}}, {{"id", 2}, {"token", "demo-token-2"}}}},
                           // Small pages: the cold launch pages through the init chain many times.
                           {"settings", {{"page_limit", 3}}}};
    for (int c = 0; c < kConversations; ++c) {
      seed["conversations"].push_back({{"id", conversationId(c)},
                                       {"short_id", 100 + c},
                                       {"type", 2},
                                       {"members", {kPeer, 2}},
                                       {"name", "group " + std::to_string(c)}});
      for (int m = 0; m < kSeededPerConversation; ++m) {
        seed["messages"].push_back(message(c, "seeded " + std::to_string(m)));
      }
    }
    const fs::path seedFile = dir_ / "seed.json";
    std::FILE* out = std::fopen(seedFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    const std::string text = seed.dump();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{seedFile.string()});
    ASSERT_TRUE(server_->ok()) << "the local IM server did not start";
    // Two conversations per init page: the cold launch takes four init pages. Each page carries every
    // message of its conversations (a shorter init page leaves older history to be loaded on demand,
    // which a launch does not do).
    server_->control().post("sync/settings", {{"init_page_size", 2}});
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::string conversationId(int c) { return "0:2:group" + std::to_string(c); }
  static nlohmann::json message(int c, const std::string& content) {
    return {{"conversation_id", conversationId(c)},
            {"conversation_type", 2},
            {"sender", kPeer},
            {"content", content},
            {"message_type", 7}};
  }

  static size_t requestsOf(const nlohmann::json& seen, int32_t cmd) {
    size_t count = 0;
    for (const auto& request : seen) count += request.value("cmd", -1) == cmd ? 1 : 0;
    return count;
  }

  static constexpr int kConversations = 8;
  static constexpr int kInitPages = 4;  // two conversations a page
  static constexpr int kSeededPerConversation = 6;
  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(CrashSyncTest, ARelaunchedHostHoldsEveryMessageOnce) {
  const KillCase& c = GetParam();
  std::mt19937 random(c.seed);
  const int jitter = static_cast<int>(random() % static_cast<uint32_t>(c.jitter_ms + 1));
  SCOPED_TRACE("seed " + std::to_string(c.seed) + ": kill " + std::to_string(jitter) + " ms after the case's point");
  ControlClient control = server_->control();
  if (c.kill_at_init_page > 0) {
    ASSERT_LT(c.kill_at_init_page, kInitPages) << "a kill inside the chain leaves a page unanswered";
    // The pages before the kill are answered as usual, every later one never.
    ASSERT_TRUE(control.override({{"cmd", kCmdInitChain}, {"times", c.kill_at_init_page}}));
    ASSERT_TRUE(control.override({{"cmd", kCmdInitChain}, {"action", "silent"}}));
  }
  const pid_t host = spawn("run");
  ASSERT_GT(host, 0);
  const auto started = std::chrono::steady_clock::now();
  // The burst goes out round-robin over the conversations, stored and pushed to the user's connections.
  int sent = 0;
  auto sendOne = [&] {
    ASSERT_TRUE(control.message(message(sent % kConversations, "burst " + std::to_string(sent))).contains("message"));
    ++sent;
  };
  const auto killAt = started + std::chrono::milliseconds(c.kill_after_ms + jitter);
  const auto step = std::chrono::milliseconds(c.kill_after_ms / std::max(1, c.burst_during_run) + 1);
  while (sent < c.burst_during_run) {
    sendOne();
    if (std::chrono::steady_clock::now() < killAt) std::this_thread::sleep_for(step);
  }
  if (c.kill_at_init_page > 0) {
    ASSERT_TRUE(control.waitForObserved(
        [&](const nlohmann::json& seen) {
          return static_cast<int>(requestsOf(seen, kCmdInitChain)) >= c.kill_at_init_page;
        },
        std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(jitter));
  } else {
    std::this_thread::sleep_until(killAt);
  }
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the host ended before it was killed";
  if (c.kill_at_init_page > 0) {
    // Every page after the answered ones went unanswered, and the chain had more: the host was killed
    // inside it (a request for the next page may or may not have gone out).
    const size_t requests = requestsOf(control.observed(), kCmdInitChain);
    EXPECT_GE(requests, static_cast<size_t>(c.kill_at_init_page));
    control.clearOverrides();
  }
  for (int i = 0; i < c.burst_after_kill; ++i) sendOne();

  const pid_t relaunched = spawn("finish");
  ASSERT_GT(relaunched, 0);
  ASSERT_EQ(::waitpid(relaunched, &status, 0), relaunched);
  ASSERT_TRUE(WIFEXITED(status)) << "the relaunched host ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the relaunched host failed";

  const fs::path store = dir_ / kUser / "nolva_im_message_db";
  for (int conv = 0; conv < kConversations; ++conv) {
    const std::string id = conversationId(conv);
    const auto stored = storedMessages(store, id);
    const nlohmann::json held = control.messages(id);
    ASSERT_FALSE(held.empty());
    for (const auto& m : held) {
      const int64_t serverId = m.at("server_message_id").get<int64_t>();
      auto it = stored.find(serverId);
      ASSERT_NE(it, stored.end()) << id << ": message " << serverId << " (" << m.value("content", "") << ") lost";
      EXPECT_EQ(it->second.copies, 1) << id << ": message " << serverId << " stored more than once";
      EXPECT_EQ(it->second.index, m.at("index_in_conversation").get<int64_t>()) << id << ": message " << serverId;
      EXPECT_EQ(it->second.order, m.at("order_in_conversation").get<int64_t>()) << id << ": message " << serverId;
    }
    EXPECT_EQ(stored.size(), held.size()) << id << ": the store holds messages the server does not";
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashSyncTest,
                         ::testing::Values(KillCase{"AtTheFirstInitPage", 11, 0, 1, 15, 0, 12},
                                           KillCase{"AtTheSecondInitPage", 23, 0, 2, 15, 0, 12},
                                           KillCase{"AtTheThirdInitPage", 37, 0, 3, 15, 0, 12},
                                           KillCase{"EarlyInTheBurst", 41, 100, 0, 100, 20, 10},
                                           KillCase{"MidBurst", 53, 300, 0, 200, 40, 10},
                                           KillCase{"AfterTheBurst", 67, 900, 0, 200, 30, 0}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wevra::test

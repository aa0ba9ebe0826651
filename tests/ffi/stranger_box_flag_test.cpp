// The host's "showing the stranger box" call (59) as the stranger refresh meets it: while the host shows
// the box a refresh over the box's limit trims nothing, and once it says it left, the next refresh trims
// the oldest. The time of the last trim is kept per process, so the case runs in a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

constexpr const char* kChildMode = "WEVRA_BOX_FLAG_TEST_CHILD";

using StrangerBoxFlagChild = SyncHost<72>;

std::string strangerId(int i) { return "0:1:5005:" + std::to_string(30000 + i); }

TEST_F(StrangerBoxFlagChild, ARefreshTrimsOnlyWhileTheHostIsOutOfTheBox) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "runs in the process StrangerBoxFlagTest starts";
  constexpr int kStrangers = 205;
  constexpr int kKept = 200;
  seedConversations(1, 1);
  control_.post("sync/settings", {{"stranger_page_size", kStrangers + 10}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  auto showBox = [this](bool shown) {
    Wire data;
    data.record(wire::kDataIntoStrangerBoxReq, Wire().varint(1, shown ? 1 : 0));
    Library::get().call(imCall(59, handle_, 0, &data));
  };
  // Refreshes until the server has seen `count` of them: a refresh asked while one runs is dropped, so the
  // count-th one began after the one before it had ended, its trim included.
  auto refreshes = [this](size_t count) {
    return control_.waitForObserved(
        [&](const nlohmann::json&) {
          if (requestsOf(2047).size() >= count) return true;
          control_.push({{"user_id", kUser},
                         {"p2p",
                          {{"conversation_id", strangerId(0)},
                           {"conversation_short_id", 30000},
                           {"conversation_type", 1},
                           {"message_type", 50015},
                           {"content", "{}"}}}});
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        std::chrono::seconds(90));
  };
  auto batchDeletes = [this] {
    std::vector<HostEvent> found;
    for (const HostEvent& e : events()) {
      if (e.type == kEventBatchDelete) found.push_back(e);
    }
    return found;
  };

  // Listed only once the host shows the box, so no refresh before could have trimmed.
  showBox(true);
  nlohmann::json strangers = nlohmann::json::array();
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back({{"id", strangerId(i)},
                         {"short_id", 30000 + i},
                         {"version", 100 + i},
                         {"badge_count", 1},
                         {"messages", {{{"sender", 30000 + i}, {"content", "{\"text\":\"hi\"}"}}}}});
  }
  control_.post("sync/stranger", {{"user_id", kUser}, {"conversations", strangers}});
  ASSERT_TRUE(refreshes(2));
  EXPECT_TRUE(batchDeletes().empty());

  showBox(false);
  const size_t before = requestsOf(2047).size();
  ASSERT_TRUE(refreshes(before + 1));
  ASSERT_TRUE(Events::waitUntil(
      [](const std::vector<Notification>& all) {
        for (const HostEvent& e : hostEvents(all)) {
          if (e.type == kEventBatchDelete) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  const std::vector<HostEvent> deletes = batchDeletes();
  ASSERT_EQ(deletes.size(), 1u);
  for (int i = 0; i < kStrangers; ++i) {
    EXPECT_EQ(deletes[0].resp.find(strangerId(i)) != std::string::npos, i < kStrangers - kKept) << strangerId(i);
  }
}

TEST(StrangerBoxFlagTest, TheBoxFlagKeepsTheRefreshFromTrimming) {
  // Made before fork: the child may only exec.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back(std::string(kChildMode) + "=1");
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string filter = "--gtest_filter=StrangerBoxFlagChild.*";
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::execle("/proc/self/exe", "ffi_tests", filter.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wevra::test::sync

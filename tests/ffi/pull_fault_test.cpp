// Pulls against a server that refuses a page, answers one whose cursor does not move, or pages its init
// chain with one version and an empty page: the launch ends (its data-init event comes, no request is
// repeated without end) and no message is lost, since a relaunch on the same directory pulls from the
// cursors that were stored after the last stored page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

using PullFaultTest = SyncHost<47>;

struct FaultCase {
  const char* name;
  const char* control;  // the server's control path that sets the fault
  nlohmann::json fault;
  bool historyThroughMixedChain;  // init pages name no stream position: every message comes by 2048
  size_t faultedRequests;         // requests of the faulted command in the first launch; 0: only bounded
};

constexpr int kConversations = 5;
constexpr int kMessages = 3;
// Far above what the launch needs (three init pages, a few mixed pulls) and far below a loop that never
// ends, which would also never raise the data-init event.
constexpr size_t kRequestBound = 20;

TEST_F(PullFaultTest, TheLaunchEndsAndARelaunchHoldsEveryMessage) {
  const std::vector<FaultCase> cases = {
      {"a refused init page", "sync/fault", {{"cmd", 2043}, {"nth", 2}, {"status_code", 5}}, false, 0},
      // The chain goes by page number: three pages of content and the empty one, all inline, all stored at
      // the first launch.
      {"an init chain with one version for every page and an empty page that claims more",
       "sync/paging",
       {{"cmd", 2043}, {"next_versions", {1000}}, {"empty_pages", {2}}},
       false,
       4},
      {"a refused mixed pull", "sync/fault", {{"cmd", 2048}, {"nth", 1}, {"status_code", 5}}, true, 0},
      {"a mixed pull whose cursor does not move",
       "sync/fault",
       {{"cmd", 2048}, {"nth", 1}, {"stall", true}, {"times", 2}},
       true,
       0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a server and a directory of its own.
    TearDown();
    SetUp();
    seedConversations(kConversations, kMessages);
    control_.post("sync/settings",
                  {{"init_page_size", 2}, {"init_sets_version", !c.historyThroughMixedChain},
                   {"init_messages_per_conversation", c.historyThroughMixedChain ? 0 : 20}});
    control_.post(c.control, c.fault);
    ASSERT_EQ(control_.last_status(), 200);

    launch();
    ASSERT_TRUE(waitForDataInit()) << "the launch never ended";
    const int32_t faulted = c.fault["cmd"].get<int32_t>();
    EXPECT_LT(requestsOf(faulted).size(), kRequestBound);
    if (c.faultedRequests > 0) {
      EXPECT_EQ(requestsOf(faulted).size(), c.faultedRequests);
    }
    stop();
    // Nothing went on asking until the release.
    if (c.faultedRequests > 0) {
      EXPECT_EQ(requestsOf(faulted).size(), c.faultedRequests);
    }

    control_.post("sync/faults/clear");
    launch();
    ASSERT_TRUE(waitForDataInit());
    for (int i = 0; i < kConversations; ++i) {
      EXPECT_EQ(storedClientIds(convId(i)).size(), static_cast<size_t>(kMessages)) << convId(i);
    }
    EXPECT_LT(requestsOf(faulted).size(), 2 * kRequestBound);
  }
}

}  // namespace
}  // namespace wevra::test::sync

// A host process that ends while instances still work: right after asking for a release, or without
// releasing at all. The library's threads must be done before exit destroys what they use.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ffi/host_harness.h"

namespace wevra::test {
namespace {

constexpr const char* kChildMode = "WEVRA_EXIT_TEST_CHILD";

// Runs in a process of its own (see below) and ends it with exit, as a host quitting does.
TEST(HostExitChild, ExitsWithInstancesAtWork) {
  if (std::getenv(kChildMode) == nullptr) {
    GTEST_SKIP() << "only run by HostExitTest";
  }
  Library& lib = Library::get();
  ASSERT_EQ(lib.error(), "");
  // A long connection that never gets through keeps every instance's threads busy reconnecting.
  Wire option;
  option.bytes(wire::kOptionUserId, "7").bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:9/ws");
  Wire req;
  req.record(wire::kHandleReqOption, option);
  const int32_t released = lib.getHandle(req);
  const int32_t kept = lib.getHandle(req);
  ASSERT_GT(released, 0);
  ASSERT_GT(kept, 0);
  ASSERT_EQ(lib.init(released, option, &Inbox<0>::callback), released);
  ASSERT_EQ(lib.init(kept, option, &Inbox<0>::callback), kept);
  lib.release(released);
  std::exit(0);
}

TEST(HostExitTest, ProcessEndsCleanlyRightAfterReleaseOrWithoutIt) {
  // Made before fork: the child may only exec.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back(std::string(kChildMode) + "=1");
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Several runs: the release thread and exit race differently each time.
  for (int run = 0; run < 5; ++run) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::execle("/proc/self/exe", "ffi_tests", "--gtest_filter=HostExitChild.ExitsWithInstancesAtWork",
               static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

}  // namespace
}  // namespace wevra::test

// The demo host as a newcomer runs it: its own program against the server program seeded for it, bounded in
// time. It must walk the whole conversation and say so step by step; a step that does not happen must end it
// with a line naming the step and a non-zero status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/control_client.h"

namespace wevra::test {
namespace {

// Far above what the whole demo takes; only a guard against a hung run.
constexpr auto kRunLimit = std::chrono::seconds(100);

std::string binDir() {
  const char* dir = std::getenv("WEVRA_LIB_DIR");
  return std::string(dir ? dir : ".") + "/../bin";
}

struct DemoRun {
  int status = -1;  // the exit status; -1 when it did not exit by itself in time
  std::string output;
};

// Runs the demo with `args`, standard output and error together.
DemoRun runDemo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {binDir() + "/wevra_demo"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  int out[2];
  DemoRun run;
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The output ends when the demo closes it on its way out, a moment before it has exited.
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The demo's own lines, without their "[demo +1.234s] " stamps.
std::vector<std::string> demoLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    const size_t stamp = line.find("] ");
    if (line.rfind("[demo +", 0) == 0 && stamp != std::string::npos) lines.push_back(line.substr(stamp + 2));
    pos = end + 1;
  }
  return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& start, const std::string& part = "") {
  for (const std::string& line : lines) {
    if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos) return true;
  }
  return false;
}

class DemoHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << "the local IM server did not start"; }

  std::string serverArg() const { return "--server=127.0.0.1:" + std::to_string(server_.port()); }

  ServerProcess server_{ServerProcess::Options{binDir() + "/wevra_demo_seed.json"}};
};

TEST_F(DemoHostTest, TwoUsersTalkFromStartToRelease) {
  const DemoRun run = runDemo({serverArg()});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> lines = demoLines(run.output);
  // One line per step, in the order of the conversation. A message that its push missed comes with the next
  // pull, in a batch.
  const std::vector<std::string> steps = {
      R"(user 1: onDataInit isSuccess true, .* 0:1:1:2 \(members 1 2\), demo-lunch-crew \(members 1 2\))",
      R"(user 2: onDataInit isSuccess true, .* 0:1:1:2 \(members 1 2\), demo-lunch-crew \(members 1 2\))",
      R"(user 1: sendCustomMessageAsync 0:1:1:2 "Hi Bob, are you there\?" -> sendMessageResp errorCode 0)",
      R"(user 2: (onNewMessage|onBatchUpdateConvMsg) 0:1:1:2 message .*"Hi Bob, are you there\?")",
      R"(user 2: onUpdateTotalUnreadCountInfo 0:1:1:2 unread 1, total 1)",
      R"(user 2: (onNewMessage|onBatchUpdateConvMsg) 0:1:1:2 message .*"I have news about the trip.")",
      R"(user 2: onUpdateTotalUnreadCountInfo 0:1:1:2 unread 2, total 2)",
      R"(user 2: (onNewMessage|onBatchUpdateConvMsg) demo-lunch-crew message .*"Who is up for lunch at noon\?")",
      R"(user 2: onUpdateTotalUnreadCountInfo demo-lunch-crew unread 1, total 3)",
      R"(user 2: onUpdateTotalUnreadCountInfo demo-lunch-crew unread 0, total 2)",
      R"(user 1: onConversaationReadStatusChange demo-lunch-crew message .* read by user 2, isAllRead true)",
      R"(user 1: recallMessageAsync 0:1:1:2 message .* -> recallMessageResp statusCode 0)",
      R"(user 2: onBatchUpdateConvMsg 0:1:1:2 message .* "Hi Bob, are you there\?" now recalled)",
      R"(user 2: combinedSearch "lunch" -> combinedSearchResp messages: demo-lunch-crew message .*)"
      R"(conversations: demo-lunch-crew \(highlight "Lunch"\))",
      R"(user 2: releaseImSdkContext handle 2 -> its stores are closed)",
      R"(user 1: sendCustomMessageAsync 0:1:1:2 "Call me when you are back." .* while user 2 is away)",
      R"(user 2: onFirstLoadConversations 2 conversations from the store, .*: )"
      R"((demo-lunch-crew \(unread 0\), 0:1:1:2 \(unread 2\)|0:1:1:2 \(unread 2\), demo-lunch-crew \(unread 0\)))",
      R"(user 2: (onNewMessage|onBatchUpdateConvMsg) 0:1:1:2 message .*"Call me when you are back." \(brought by)",
      R"(user 2: onDataInit isSuccess true)",
      R"(user 2: getConvAndLastMsg 0:1:1:2 -> conversationAndLastMessageResp unread [0-9]+, .*"Call me when you are back.")",
      R"(user 1: releaseImSdkContext handle 1 -> its stores are closed)",
      R"(user 2: releaseImSdkContext handle 3 -> its stores are closed)",
      R"(done: both users released)",
  };
  size_t at = 0;
  for (const std::string& step : steps) {
    const std::regex pattern(step);
    while (at < lines.size() && !std::regex_search(lines[at], pattern)) ++at;
    ASSERT_LT(at, lines.size()) << "no line matching " << step << " in its place:\n" << run.output;
  }
  // Without --json nothing but the steps: no notification is dumped.
  EXPECT_EQ(run.output.find("notify ("), std::string::npos) << run.output;
}

TEST_F(DemoHostTest, JsonPrintsEveryNotificationBesideTheSteps) {
  const DemoRun run = runDemo({serverArg(), "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("notify (user 2): {\"type\":\"event\",\"eventData\":{\"type\":\"onNewMessage\""),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("notify (user 1): {\"type\":\"callback\",\"callbackData\":{\"reqId\":1"), std::string::npos)
      << run.output;
  EXPECT_TRUE(hasLine(demoLines(run.output), "done: both users released"));
}

// The server refuses the recall: the demo stops there with a line saying so.
TEST_F(DemoHostTest, AStepThatFailsEndsTheDemoWithItsLine) {
  ControlClient control = server_.control();
  ASSERT_TRUE(control.override({{"cmd", 702},
                                {"status_code", 4},
                                {"error_desc", "not now"},
                                {"body", {{"recall_message_body", nlohmann::json::object()}}}}));
  const DemoRun run = runDemo({serverArg()});
  EXPECT_EQ(run.status, 1) << run.output;
  const std::vector<std::string> lines = demoLines(run.output);
  EXPECT_TRUE(hasLine(lines, "user 1: recallMessageAsync 0:1:1:2 message", "recallMessageResp statusCode 4"))
      << run.output;
  EXPECT_TRUE(hasLine(lines, "FAILED: user 1: the server refused the recall")) << run.output;
  EXPECT_FALSE(hasLine(lines, "user 2: combinedSearch")) << run.output;
  EXPECT_FALSE(hasLine(lines, "done:")) << run.output;
}

}  // namespace
}  // namespace wevra::test

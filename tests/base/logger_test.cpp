/*
 * Writes lines through the logger and checks what arrives in a log file, in a recording pipe or on
 * captured standard output. Tests with a local GlobalLogger start from a fresh state, while the
 * last two go through free functions that take no logger. Lines put before an init or after a
 * shutdown are held and replayed by the next init, so the order of puts, init and shutdown decides
 * where a line ends up.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"

namespace Tavrin {
namespace {

namespace fs = boost::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  // Only names the directory and leaves creating it to the logger. The variable is cleared here
  // and again in TearDown, so neither the caller's environment nor an earlier test can switch on
  // mirroring.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("tavrin-logger-%%%%-%%%%");
    ::unsetenv("TAVRIN_LOG_TO_STD");
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_LOG_TO_STD");
    fs::remove_all(dir_);
  }
  // A log path in a directory that does not exist yet: opening it must create it.
  std::string logPath() const { return (dir_ / "log" / "t.log").string(); }

  static std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

// Ends with the message text, after the time stamp and level.
::testing::AssertionResult lineIs(const std::string& line, const std::string& level, const std::string& text) {
  // Group 1 is the level and group 2 the text: "[2024-01-02 03:04:05.678] [info] early 76" yields
  // "info" and "early 76". Being static, the pattern is compiled once.
  static const std::regex pattern(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[([a-z]+)\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, pattern)) return ::testing::AssertionFailure() << "bad line: " << line;
  if (m[1] != level || m[2] != text) return ::testing::AssertionFailure() << "line: " << line;
  return ::testing::AssertionSuccess();
}

TEST_F(LoggerTest, BacklogKeepsNewest1024LinesForFirstInit) {
  GlobalLogger logger;
  // 1100 early lines exceed the 1024 that are kept, so the oldest 1100 - 1024 = 76, numbered 0 to
  // 75, are dropped and "early 76" comes first. Index 1023 is then "early 1099", and the line put
  // after init is the 1025th.
  for (int i = 0; i < 1100; ++i) logger.puts(LogLevel::Info, fmt::format("early {}", i));
  logger.initNormal(logPath(), LogLevel::Trace, true);
  logger.puts(LogLevel::Info, "after init");
  logger.flush();

  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_TRUE(lineIs(lines.front(), "info", "early 76"));
  EXPECT_TRUE(lineIs(lines[1023], "info", "early 1099"));
  EXPECT_TRUE(lineIs(lines.back(), "info", "after init"));
}

TEST_F(LoggerTest, FileLevelFiltersAndWarnFlushesWithoutAsking) {
  GlobalLogger logger;
  logger.initNormal(logPath(), LogLevel::Warn, true);
  logger.puts(LogLevel::Info, "quiet");
  logger.puts(LogLevel::Warn, "loud");
  // No flush: a warn line is on disk at once.
  auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lineIs(lines[0], "warning", "loud"));

  logger.puts(LogLevel::Error, "err");
  logger.puts(LogLevel::Critical, "crit");
  lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lineIs(lines[1], "error", "err"));
  EXPECT_TRUE(lineIs(lines[2], "critical", "crit"));
}

struct PipeRecord {
  std::vector<std::pair<int, std::string>> lines;
  int flushes = 0;
  int closes = 0;
};

// The callbacks capture nothing and find their record through the user pointer given to initPipe,
// so one handler serves several records. Text arrives as pointer and length, hence the explicit
// length when building the string.
LogPipeHandler recordingPipe() {
  return LogPipeHandler{
      [](void* user, int level, const char* data, size_t len) {
        static_cast<PipeRecord*>(user)->lines.emplace_back(level, std::string(data, len));
      },
      [](void* user) { ++static_cast<PipeRecord*>(user)->flushes; },
      [](void* user) { ++static_cast<PipeRecord*>(user)->closes; },
  };
}

TEST_F(LoggerTest, PipeGetsBareTextWithHostLevels) {
  GlobalLogger logger;
  PipeRecord rec;
  logger.puts(LogLevel::Debug, "before");
  logger.initPipe(recordingPipe(), &rec);
  EXPECT_EQ(rec.flushes, 1);  // the replayed backlog is flushed at once

  struct Case {
    LogLevel level;
    int piped;
  };
  // Error and Critical share host level 4, and the value 7 falls back to 0 like Trace. Checking
  // the last line after each puts shows that even Trace reaches the pipe.
  for (const Case& c :
       {Case{LogLevel::Trace, 0}, Case{LogLevel::Debug, 1}, Case{LogLevel::Info, 2}, Case{LogLevel::Warn, 3},
        Case{LogLevel::Error, 4}, Case{LogLevel::Critical, 4}, Case{static_cast<LogLevel>(7), 0}}) {
    logger.puts(c.level, fmt::format("level {}", static_cast<int>(c.level)));
    ASSERT_FALSE(rec.lines.empty());
    EXPECT_EQ(rec.lines.back(), std::make_pair(c.piped, fmt::format("level {}", static_cast<int>(c.level))));
  }
  EXPECT_EQ(rec.lines.front(), std::make_pair(1, std::string("before")));

  logger.flush();
  // At least two rather than exactly two, because a Warn or higher line in the loop may have
  // caused a flush of its own.
  EXPECT_GE(rec.flushes, 2);
  logger.shutdown();
  EXPECT_EQ(rec.closes, 1);

  // After shutdown lines wait for the next init again.
  logger.puts(LogLevel::Info, "later");
  PipeRecord second;
  logger.initPipe(recordingPipe(), &second);
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0].second, "later");
  // The old record still ends with the loop's last line, so "later" went to the second pipe alone.
  EXPECT_EQ(rec.lines.back().second, "level 7");
}

TEST_F(LoggerTest, ReplacingPipeClosesTheOldOne) {
  GlobalLogger logger;
  PipeRecord first, second;
  logger.initPipe(recordingPipe(), &first);
  logger.initPipe(recordingPipe(), &second);
  EXPECT_EQ(first.closes, 1);
  logger.puts(LogLevel::Info, "to second");
  EXPECT_TRUE(first.lines.empty());
  ASSERT_EQ(second.lines.size(), 1u);
}

TEST_F(LoggerTest, FailedInitKeepsPreviousLogger) {
  GlobalLogger logger;
  PipeRecord rec;
  logger.initPipe(recordingPipe(), &rec);
  ::testing::internal::CaptureStdout();
  // /dev/null is not a directory, so nothing can be created below it, even by root. The failed
  // init must leave the pipe open and in use.
  logger.initNormal("/dev/null/cannot/be/a/dir.log", LogLevel::Trace, true);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("init log failed, "), std::string::npos) << out;
  EXPECT_EQ(rec.closes, 0);
  logger.puts(LogLevel::Info, "still piped");
  ASSERT_FALSE(rec.lines.empty());
  EXPECT_EQ(rec.lines.back().second, "still piped");
}

TEST_F(LoggerTest, EnvironmentSwitchMirrorsToStandardOutput) {
  struct Case {
    const char* value;  // null: unset
    bool mirrored;
  };
  // Of these four, only "1" switches mirroring on; "0" and empty act like unset. The passes share
  // one path and each expects a single line, so every init has to start the file afresh.
  for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{nullptr, false}, Case{"", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ASSERT_TRUE(Sys::setEnv("TAVRIN_LOG_TO_STD", c.value));
    } else {
      ::unsetenv("TAVRIN_LOG_TO_STD");
    }
    GlobalLogger logger;
    logger.initNormal(logPath(), LogLevel::Trace, true);
    ::testing::internal::CaptureStdout();
    logger.puts(LogLevel::Info, "mirror me");
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[info] mirror me") != std::string::npos, c.mirrored) << out;
    // Shutdown comes before the read because the info line has had no explicit flush.
    logger.shutdown();
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lineIs(lines[0], "info", "mirror me"));
  }
}

TEST_F(LoggerTest, AttachStdAddsOneSinkAndDetachKeepsMainSink) {
  GlobalLogger logger;
  logger.initNormal(logPath(), LogLevel::Warn, true);
  logger.attachStd(true);
  logger.attachStd(true);  // already two sinks: no second mirror
  ::testing::internal::CaptureStdout();
  // Debug is below the file's Warn level but passes the mirror, so the two sinks filter
  // separately. A single newline proves that the second attachStd added nothing.
  logger.puts(LogLevel::Debug, "shown on stdout only");
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("[debug] shown on stdout only"), std::string::npos);

  logger.attachStd(false);
  logger.attachStd(false);  // one sink left: only the flag changes
  ::testing::internal::CaptureStdout();
  logger.puts(LogLevel::Error, "file only");
  std::fflush(stdout);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lineIs(lines[0], "error", "file only"));
}

TEST_F(LoggerTest, RotatingLogWritesFile) {
  GlobalLogger logger;
  logger.initRotate(logPath(), LogLevel::Trace, 1 << 20, 3);
  logger.puts(LogLevel::Warn, "rotated");
  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lineIs(lines[0], "warning", "rotated"));
}

TEST_F(LoggerTest, FormatErrorGoesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The first call has one argument for two placeholders, the second asks for an integer from a
  // string. Neither may throw to the caller, and the second search starts just past the first hit
  // to prove that two messages were printed.
  log(LogLevel::Info, "{} and {}", 1);
  dbgLog("{:d}", "not a number");
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  size_t first = out.find("fmt error:");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("fmt error:", first + 1), std::string::npos) << out;
}

TEST_F(LoggerTest, ProcessLoggerReachesItsPipe) {
  PipeRecord rec;
  logInitPipe(recordingPipe(), &rec);
  log(LogLevel::Info, "value {} of {}", 3, "x");
  logFlush();
  // The process logger outlives this test, so the pipe is closed before rec goes out of scope.
  logShutdown();
  ASSERT_FALSE(rec.lines.empty());
  // Checks the last line and not the count, because lines logged earlier in the process may have
  // been replayed first.
  EXPECT_EQ(rec.lines.back(), std::make_pair(2, std::string("value 3 of x")));
  EXPECT_EQ(rec.closes, 1);
}

}  // namespace
}  // namespace Tavrin

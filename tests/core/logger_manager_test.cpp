// Log routing: framework levels, the local log behind the debug switch, braces, and the shared instance.
#include "sdk/core/logger_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "platform/jaskel/jaskel.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

// Stands in for the logging framework and records what LoggerManager hands to it, while the base
// logger writes to a temporary file that shows the local side. A line given to LoggerManager can
// thus be followed to both destinations: the wrapper, if there is one, and the local log, if its
// flag is on. The tests vary the wrapper, the flag, the level and the template. All but the last
// use a LoggerManager of their own.
class FakeWrapper : public jaskel::JaskelWrapperBase {
 public:
  void InitInstanceEnv(jaskel::JaskelEnvBuilderBase& builder) override {
    ++inits;
    tag = builder.Tag();
    processName = builder.ProcessName();
  }
  bool WriteDrog(jaskel::DROG_LEVEL level, const char* lineTag, const char* text) override {
    std::lock_guard lock(lock_);
    // Joins tag and text with a bar, so one comparison such as "WEVRA|only framework 1" checks
    // both.
    lines.emplace_back(static_cast<int>(level), std::string(lineTag) + "|" + text);
    return true;
  }

  int inits = 0;
  std::string tag;
  std::string processName;
  std::mutex lock_;
  std::vector<std::pair<int, std::string>> lines;
};

// A fresh router per test (the process-wide one keeps its local-log flag on once set) and a base-logger
// file to read the local log back from.
class LoggerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-logm-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = (fs::path(dir_) / "local.log").string();
    // Trace is the lowest level, so the base logger filters nothing out and a line missing from
    // the file was never sent to it.
    Tavrin::logInitNormal(file_, Tavrin::LogLevel::Trace, true);
  }
  void TearDown() override {
    // The base logger is shared by the whole process and has the file open, so it is shut down
    // before the directory goes.
    Tavrin::logShutdown();
    fs::remove_all(dir_);
  }

  std::string localLog() {
    // Lines may still be buffered, so they are pushed to the file before it is read. The result is
    // the whole file, including lines from earlier calls in the same test.
    Tavrin::logFlush();
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::string file_;
};

TEST_F(LoggerManagerTest, SetsUpTheFrameworkOnceWithTagAndProcess) {
  FakeWrapper wrapper;
  LoggerManager logger(&wrapper);
  EXPECT_EQ(wrapper.inits, 1);
  EXPECT_EQ(wrapper.tag, "WEVRA");
  EXPECT_EQ(wrapper.processName, "main");
}

TEST_F(LoggerManagerTest, LevelsMapToTheFrameworkAndTheLocalLog) {
  struct Case {
    int level;
    int framework;
    const char* localTag;  // null: not written locally
  };
  // Levels 0 to 4 map one to one. Level 5 shares the framework's 4 but keeps its own tag locally.
  // Numbers outside the range, here 6 and -1, reach the framework as 0 and are left out of the
  // local log.
  const std::vector<Case> cases = {
      {0, 0, "[trace]"}, {1, 1, "[debug]"},    {2, 2, "[info]"}, {3, 3, "[warning]"},
      {4, 4, "[error]"}, {5, 4, "[critical]"}, {6, 0, nullptr},  {-1, 0, nullptr},
  };
  FakeWrapper wrapper;
  LoggerManager logger(&wrapper);
  logger.setLocalLog(true);
  for (const auto& c : cases) {
    // The number makes the text unique, since the file still holds the lines of earlier rounds.
    const std::string line = "level-line-" + std::to_string(c.level) + "-end";
    logger.impl(c.level, std::string(line));
    ASSERT_FALSE(wrapper.lines.empty());
    EXPECT_EQ(wrapper.lines.back(), std::make_pair(c.framework, "WEVRA|" + line)) << c.level;
    const std::string local = localLog();
    if (c.localTag != nullptr) {
      EXPECT_NE(local.find(std::string(c.localTag) + " " + line), std::string::npos) << c.level << "\n" << local;
    } else {
      EXPECT_EQ(local.find(line), std::string::npos) << c.level;
    }
  }
}

TEST_F(LoggerManagerTest, BracesInALineAreWrittenAsTheyStand) {
  LoggerManager logger(nullptr);
  logger.setLocalLog(true);
  // impl() takes finished text, so braces in it are not placeholders. Formatting it again on the
  // way to the log would fail or change it.
  logger.impl(LoggerManager::kInfo, "value {} and {x} and {0}");
  // The first placeholder is filled with the text "{}", which must survive as it is: the result is
  // "formatted {} then 7".
  logger.info("formatted {} then {}", "{}", 7);
  const std::string local = localLog();
  EXPECT_NE(local.find("value {} and {x} and {0}"), std::string::npos) << local;
  EXPECT_NE(local.find("formatted {} then 7"), std::string::npos) << local;
}

TEST_F(LoggerManagerTest, WithTheFlagOffOnlyTheFrameworkGetsLines) {
  FakeWrapper wrapper;
  LoggerManager logger(&wrapper);
  logger.warning("only framework {}", 1);
  ASSERT_EQ(wrapper.lines.size(), 1u);
  EXPECT_EQ(wrapper.lines[0], std::make_pair(3, std::string("WEVRA|only framework 1")));
  EXPECT_EQ(localLog().find("only framework"), std::string::npos);

  // With neither a wrapper nor the local flag the line has nowhere to go, and logging it must
  // simply do nothing.
  LoggerManager silent(nullptr);
  silent.error("nowhere at all");
  EXPECT_EQ(localLog().find("nowhere at all"), std::string::npos);
}

TEST_F(LoggerManagerTest, BadTemplateWritesNothingAndDoesNotThrow) {
  FakeWrapper wrapper;
  LoggerManager logger(&wrapper);
  // Two placeholders with one argument fail while the text is being formatted, before any output.
  // The error stays inside the logger, so a bad template cannot break its caller.
  EXPECT_NO_THROW(logger.error("two {} {} but one", 1));
  EXPECT_TRUE(wrapper.lines.empty());
}

TEST(LoggerManagerInstanceTest, FirstUseFromTwoThreadsGivesOneObject) {
  // Each thread writes only its own slot, and the slots are read after both joins, so the array
  // needs no lock.
  LoggerManager* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = &LoggerManager::get_instance(); });
  std::thread b([&] { seen[1] = &LoggerManager::get_instance(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &LoggerManager::get_instance());
  // The flag, once on, stays on for every later user.
  LoggerManager::get_instance().setLocalLog(true);
  EXPECT_TRUE(LoggerManager::get_instance().localLog());
}

}  // namespace
}  // namespace wevra

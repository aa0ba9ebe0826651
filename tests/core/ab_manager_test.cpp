// A/B switches: which texts switch "recent_cursor_opt" on, and a bad text parsed and reported once.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "sdk/core/ABManager.h"
#include "tests/support/deep_json.h"

namespace wevra {
namespace {

// Collects the framework's lines, which this build's framework layer writes to the base logger with its
// prefix (with the local log on, each line also arrives a second time without it).
class LogCapture {
 public:
  // Lines logged before (replayed from the base logger's backlog at install) are not counted.
  LogCapture() {
    Tavrin::logInitPipe({&LogCapture::onLog, nullptr, nullptr}, this);
    std::lock_guard lock(lock_);
    start_ = lines_.size();
  }
  ~LogCapture() { Tavrin::logShutdown(); }

  int count(const std::string& part) {
    std::lock_guard lock(lock_);
    int n = 0;
    for (size_t i = start_; i < lines_.size(); ++i) {
      n += lines_[i].find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

 private:
  static void onLog(void* user, int, const char* data, size_t len) {
    auto* self = static_cast<LogCapture*>(user);
    std::string line(data, len);
    if (line.rfind("[WEVRA][main] ", 0) != 0) {
      return;
    }
    std::lock_guard lock(self->lock_);
    self->lines_.push_back(std::move(line));
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
  size_t start_ = 0;
};

TEST(ABManagerTest, RecentCursorOptOnlyForJsonTrue) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"recent_cursor_opt":true})", true},
      {R"({"other":1,"recent_cursor_opt":true})", true},
      {R"({"recent_cursor_opt":false})", false},
      {R"({"recent_cursor_opt":1})", false},
      {R"({"recent_cursor_opt":"true"})", false},
      {R"({"recent_cursor_opt":null})", false},
      {"{}", false},
      {"", false},
      // Valid JSON that is not an object.
      {"[true]", false},
      {"1", false},
      {R"("recent_cursor_opt")", false},
      {"null", false},
      // Comments are not JSON.
      {"{/* c */\"recent_cursor_opt\":true}", false},
  };
  for (const auto& c : cases) {
    ABManager ab(nullptr, [text = c.text] { return text; });
    EXPECT_EQ(ab.getRecentCursorOpt(), c.expected) << c.text;
  }
}

TEST(ABManagerTest, BadTextIsReportedOnceAndNeverRetried) {
  LogCapture capture;
  int reads = 0;
  ABManager ab(nullptr, [&reads] {
    ++reads;
    return std::string("{");
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(ab.getRecentCursorOpt());
  }
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(capture.count("解析AB实验失败, {"), 1);
}

// A/B text nested past the JSON bound holds no values (the bad-text line once), however often it is asked;
// within the bound it switches as any other text.
TEST(ABManagerTest, DeeplyNestedTextHoldsNoValues) {
  LogCapture capture;
  test::onDefaultStackThread([] {
    for (const size_t levels : {test::kShallowJsonLevels, test::kDeepJsonLevels}) {
      ABManager ab(nullptr, [levels] { return test::nestedObject(R"("recent_cursor_opt":true)", levels); });
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ab.getRecentCursorOpt(), levels == test::kShallowJsonLevels) << levels;
      }
    }
  });
  EXPECT_EQ(capture.count("解析AB实验失败, {\"recent_cursor_opt\":true,"), 1);
}

TEST(ABManagerTest, EmptyTextLogsNothing) {
  LogCapture capture;
  ABManager ab(nullptr, [] { return std::string(); });
  EXPECT_FALSE(ab.getRecentCursorOpt());
  EXPECT_EQ(capture.count("解析AB实验失败"), 0);
}

TEST(ABManagerTest, AnswerFixedAtFirstQuestion) {
  std::string text = R"({"recent_cursor_opt":true})";
  ABManager ab(nullptr, [&text] { return text; });
  EXPECT_TRUE(ab.getRecentCursorOpt());
  text = R"({"recent_cursor_opt":false})";
  EXPECT_TRUE(ab.getRecentCursorOpt());
}

TEST(ABManagerTest, NoContextReadsAsEmpty) {
  ABManager ab(nullptr);
  EXPECT_FALSE(ab.getRecentCursorOpt());
}

}  // namespace
}  // namespace wevra

#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "sdk/core/logger_manager.h"

namespace wevra::test {

// Routes the process-wide logger into memory for one test and switches the logger manager's local log on,
// so that lines written through either route can be checked.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    LoggerManager::get_instance().setLocalLog(true);
    Tavrin::logInitPipe(Tavrin::LogPipeHandler{[](void* user, int level, const char* data, size_t len) {
                                                 auto* self = static_cast<LogCapture*>(user);
                                                 std::lock_guard<std::mutex> guard(self->linesLock_);
                                                 self->lines_.emplace_back(level, std::string(data, len));
                                               },
                                               nullptr, nullptr},
                        this);
    std::lock_guard<std::mutex> guard(linesLock_);
    lines_.clear();  // drop the replayed backlog of earlier tests
  }

  void TearDown() override { Tavrin::logShutdown(); }

  std::vector<std::pair<int, std::string>> takeLines() {
    std::lock_guard<std::mutex> guard(linesLock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex linesLock_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace wevra::test

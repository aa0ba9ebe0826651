/*
 * Builds the process-wide logger on spdlog: every line enters through puts and goes either to the
 * current logger or, while there is none, to the backlog. The three inits differ only in the main
 * sink they hand to install_, which replays the backlog and swaps the new logger in; shutdown
 * drops the logger, so later lines queue again for the next init. An optional standard-output sink
 * mirrors the lines. One mutex covers all of this, pipe callbacks included, and the free functions
 * at the end forward to the singleton.
 */
#include "base/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>

#include "base/env.h"

namespace Tavrin {

namespace {
constexpr const char* kLinePattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] %v";
constexpr const char* kLoggerName = "tavrin.logger";
}  // namespace

// The range check matters because spdlog's next number, 6, is its "off" level: a LogLevel of 6 or
// -1 becomes trace instead of being cast.
spdlog::level::level_enum llConvert(LogLevel level) {
  const int value = static_cast<int>(level);
  return (value >= 1 && value <= 5) ? static_cast<spdlog::level::level_enum>(value) : spdlog::level::trace;
}

// The host's pipe knows levels 0 to 4 only; critical travels as error.
int llConvert2(spdlog::level::level_enum level) {
  const int value = static_cast<int>(level);
  if (value >= 1 && value <= 4) {
    return value;
  }
  // Critical (5) becomes 4; trace (0) and off (6) both end as 0.
  return value == 5 ? 4 : 0;
}

// Hands the bare message text to the host; the line pattern never applies to it.
class PipeLogSink final : public spdlog::sinks::sink {
 public:
  PipeLogSink(LogPipeHandler handler, void* user) : handler_(handler), user_(user) {}
  // Runs when the last owner lets go of the sink: at shutdown, when a later init replaces the
  // logger, or when an init throws after creating it. The user pointer must stay valid until then.
  ~PipeLogSink() override {
    if (handler_.onClose != nullptr) {
      handler_.onClose(user_);
    }
  }

  void log(const spdlog::details::log_msg& msg) override {
    if (handler_.onLog != nullptr) {
      // The payload is a view without a terminating zero, so its length has to travel with it.
      handler_.onLog(user_, llConvert2(msg.level), msg.payload.data(), msg.payload.size());
    }
  }
  void flush() override {
    if (handler_.onFlush != nullptr) {
      handler_.onFlush(user_);
    }
  }
  // install_ sets a pattern on the whole logger, which spdlog passes on to its sinks; ignoring it
  // keeps the host's text bare.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogPipeHandler handler_;
  void* user_;
};

GlobalLogger::GlobalLogger() {
  auto stdSink = std::make_shared<spdlog::sinks::stdout_sink_st>();
  stdSink->set_pattern(kLinePattern);
  stdSink_ = std::move(stdSink);
  // atoi gives 0 for text that does not start with a number, so "1" turns the mirror on while
  // "yes" leaves it off.
  mirrorStd_ = std::atoi(Sys::getEnv("TAVRIN_LOG_TO_STD").c_str()) != 0;
}

GlobalLogger::~GlobalLogger() = default;

SingletonMeta GlobalLogger::GetSingletonMeta() {
  return SingletonMeta{
      "Tavrin::GlobalLogger",
      []() -> void* { return new GlobalLogger(); },
      [](void* object) { delete static_cast<GlobalLogger*>(object); },
  };
}

template <class MakeSink>
void GlobalLogger::install_(MakeSink&& makeSink, bool flushAfterReplay, const std::string& doneLine) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // makeSink runs inside the try, so a log file that cannot be opened ends in the catch below
    // with the old logger and the backlog untouched.
    try {
      std::shared_ptr<spdlog::sinks::sink> mainSink = makeSink();
      auto logger = std::make_shared<spdlog::logger>(kLoggerName, mainSink);
      logger->set_pattern(kLinePattern);
      // The logger lets every level through; filtering is left to the main sink's own level, so
      // the mirror also shows lines the file leaves out.
      logger->set_level(spdlog::level::trace);
      // Replayed warnings must not flush one by one; the warn threshold is set once the replay is
      // done.
      logger->flush_on(spdlog::level::off);
      // The mirror goes in after the main sink, since attachStd removes it by popping the last
      // one.
      if (mirrorStd_) {
        logger->sinks().push_back(stdSink_);
      }
      // The backlog stores only level and text, so replayed lines carry the time of the replay.
      for (const auto& [level, text] : backlog_) {
        logger->log(llConvert(level), spdlog::string_view_t(text));
      }
      if (flushAfterReplay) {
        logger->flush();
      }
      logger->flush_on(spdlog::level::warn);
      backlog_.clear();
      // Releases the previous logger while the lock is held, which may close its sinks and call a
      // pipe's onClose.
      logger_ = std::move(logger);
    } catch (const std::exception& e) {
      dbgLog("init log failed, {}.", e.what());
      return;
    }
  }
  // Printed directly to standard output, so this line never enters the new log.
  dbgLog("{}", doneLine);
}

void GlobalLogger::initNormal(const std::string& path, LogLevel level, bool truncate) {
  install_(
      [&] {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path, truncate);
        sink->set_level(llConvert(level));
        return sink;
      },
      false, fmt::format("init normal log, {}.", path));
}

void GlobalLogger::initRotate(const std::string& path, LogLevel level, size_t maxFileBytes, size_t maxFiles) {
  install_(
      [&] {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(path, maxFileBytes, maxFiles, false);
        sink->set_level(llConvert(level));
        return sink;
      },
      false, fmt::format("init rotate log, {}.", path));
}

void GlobalLogger::initPipe(LogPipeHandler handler, void* user) {
  // No level is set on this sink, so the host receives every line and filters for itself.
  install_([&] { return std::make_shared<PipeLogSink>(handler, user); }, true, "init pipe log.");
}

void GlobalLogger::shutdown() {
  std::lock_guard<std::mutex> guard(lock_);
  logger_.reset();
}

void GlobalLogger::flush() {
  std::lock_guard<std::mutex> guard(lock_);
  if (logger_) {
    logger_->flush();
  }
}

void GlobalLogger::puts(LogLevel level, const std::string& text) { puts(level, std::string(text)); }

void GlobalLogger::puts(LogLevel level, std::string&& text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (logger_) {
    logger_->log(llConvert(level), spdlog::string_view_t(text));
    return;
  }
  backlog_.emplace_back(level, std::move(text));
  if (backlog_.size() > kMaxBacklogLines) {
    backlog_.pop_front();
  }
}

void GlobalLogger::attachStd(bool attach) {
  std::lock_guard<std::mutex> guard(lock_);
  // Remembered even without a logger, so the next init picks it up.
  mirrorStd_ = attach;
  if (!logger_) {
    return;
  }
  auto& sinks = logger_->sinks();
  // One sink means main only, two means main plus mirror; the size checks make repeated calls
  // harmless.
  if (attach && sinks.size() <= 1) {
    sinks.push_back(stdSink_);
  } else if (!attach && sinks.size() >= 2) {
    sinks.pop_back();
  }
}

void GlobalLogger::dumpStatus() {}

void logInitRotate(const std::string& path, LogLevel level, size_t maxFileBytes, size_t maxFiles) {
  GlobalLogger::instance()->initRotate(path, level, maxFileBytes, maxFiles);
}

void logInitNormal(const std::string& path, LogLevel level, bool truncate) {
  GlobalLogger::instance()->initNormal(path, level, truncate);
}

void logInitPipe(LogPipeHandler handler, void* user) { GlobalLogger::instance()->initPipe(handler, user); }

void logShutdown() { GlobalLogger::instance()->shutdown(); }

void logFlush() { GlobalLogger::instance()->flush(); }

void logAttachStd(bool attach) { GlobalLogger::instance()->attachStd(attach); }

namespace __internal {

void logImpl(LogLevel level, const std::string& text) { GlobalLogger::instance()->puts(level, text); }

void logImplRR(LogLevel level, std::string&& text) { GlobalLogger::instance()->puts(level, std::move(text)); }

void logDumpStatus() { GlobalLogger::instance()->dumpStatus(); }

// The text is an argument, not the format, so a percent sign in it prints as it is.
void logDbgImpl(const std::string& text) { std::printf("%s\n", text.c_str()); }

}  // namespace __internal

}  // namespace Tavrin

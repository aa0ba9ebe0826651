#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/singleton.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

namespace Tavrin {

// Numbered as spdlog's levels; any other number logs as trace.
enum class LogLevel : int {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
  Critical = 5,
};

// Callbacks of a log pipe into the host; each may be null. onLog gets the bare message (no time, level or
// line end) and a level of 0 to 4 (critical arrives as 4). They run under the logger's lock, on the thread
// that logged, so they must not log through this logger.
struct LogPipeHandler {
  void (*onLog)(void* user, int level, const char* data, size_t len);
  void (*onFlush)(void* user);
  void (*onClose)(void* user);
};

// The one logger of the process, shared by every copy of the base library through the singleton registry.
// Lines written before an init wait in a backlog of the newest 1024.
class GlobalLogger : public Singleton<GlobalLogger, true> {
 public:
  static constexpr size_t kMaxBacklogLines = 1024;

  GlobalLogger();
  virtual ~GlobalLogger();

  static SingletonMeta GetSingletonMeta();

  virtual void initRotate(const std::string& path, LogLevel level, size_t maxFileBytes, size_t maxFiles);
  virtual void initNormal(const std::string& path, LogLevel level, bool truncate);
  virtual void initPipe(LogPipeHandler handler, void* user);
  virtual void shutdown();
  virtual void flush();
  virtual void puts(LogLevel level, const std::string& text);
  virtual void puts(LogLevel level, std::string&& text);
  virtual void attachStd(bool attach);
  virtual void dumpStatus();

 private:
  // Shared course of the three inits: makeSink builds the main sink; lines of the backlog are replayed into
  // the new logger before it replaces the old one. A throw leaves the previous state in place.
  template <class MakeSink>
  void install_(MakeSink&& makeSink, bool flushAfterReplay, const std::string& doneLine);

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::sink> stdSink_;
  std::atomic<bool> mirrorStd_{false};
  std::mutex lock_;  // guards every operation and every line, so sinks need no locks of their own
  std::deque<std::pair<LogLevel, std::string>> backlog_;
};

void logInitRotate(const std::string& path, LogLevel level, size_t maxFileBytes, size_t maxFiles);
void logInitNormal(const std::string& path, LogLevel level, bool truncate);
void logInitPipe(LogPipeHandler handler, void* user);
void logShutdown();
void logFlush();
void logAttachStd(bool attach);

namespace __internal {
void logImpl(LogLevel level, const std::string& text);
void logImplRR(LogLevel level, std::string&& text);
void logDumpStatus();
// Standard output only, never the logger; takes no lock.
void logDbgImpl(const std::string& text);

inline void logFmtError(const char* what) { logDbgImpl(std::string("fmt error:") + what); }
}  // namespace __internal

// Formats with "{}" placeholders and writes one line to the process-wide logger. A bad format never reaches
// the caller: "fmt error:" and the reason go to standard output instead and the line is lost.
template <class... Args>
void log(LogLevel level, fmt::string_view format, Args&&... args) {
  try {
    __internal::logImplRR(level, fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
  } catch (const std::exception& e) {
    __internal::logFmtError(e.what());
  } catch (...) {
    __internal::logFmtError("unknown exception");
  }
}

// Formats and prints straight to standard output; the base library's own start-up and failure messages.
template <class... Args>
void dbgLog(fmt::string_view format, Args&&... args) {
  try {
    __internal::logDbgImpl(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
  } catch (const std::exception& e) {
    __internal::logFmtError(e.what());
  } catch (...) {
    __internal::logFmtError("unknown exception");
  }
}

}  // namespace Tavrin

#pragma once

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <string>
#include <utility>

namespace jaskel {
class JaskelWrapperBase;
}  // namespace jaskel

namespace wevra {

// The one route of the services' log lines: the logging framework under the tag "WEVRA" and, once a
// context was built with the debug option, the base library's logger as well. Shared by every instance.
class LoggerManager {
 public:
  enum LogLevel : int {
    kTrace = 0,
    kDebug = 1,
    kInfo = 2,
    kWarning = 3,
    kError = 4,
    kCritical = 5,
  };

  // Built on first use (safe from several threads at once), lives until process exit.
  static LoggerManager& get_instance();

  // Connects to the framework through `wrapper` (null: no framework output). The process-wide object
  // passes what the framework hands out; tests pass a wrapper of their own.
  explicit LoggerManager(jaskel::JaskelWrapperBase* wrapper);
  LoggerManager(const LoggerManager&) = delete;
  LoggerManager& operator=(const LoggerManager&) = delete;
  // The wrapper belongs to the framework and is never released.
  ~LoggerManager() = default;

  template <class... Args>
  void trace(fmt::string_view format, Args&&... args) {
    write_(kTrace, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::string_view format, Args&&... args) {
    write_(kDebug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::string_view format, Args&&... args) {
    write_(kInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(fmt::string_view format, Args&&... args) {
    write_(kWarning, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::string_view format, Args&&... args) {
    write_(kError, format, std::forward<Args>(args)...);
  }

  // Writes one finished line at `level` (any number; see the level table in the .cpp).
  void impl(int level, std::string&& line);

  // Switched on by a context built with the debug option, after it set up the base logger; never off.
  void setLocalLog(bool on) { localLog_.store(on, std::memory_order_release); }
  bool localLog() const { return localLog_.load(std::memory_order_acquire); }

 private:
  // A bad template or argument never reaches the caller: the reason goes to standard output instead.
  template <class... Args>
  void write_(int level, fmt::string_view format, Args&&... args) {
    std::string line;
    try {
      line = fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      formatFailed_(e.what());
      return;
    } catch (...) {
      formatFailed_("unknown exception");
      return;
    }
    impl(level, std::move(line));
  }
  static void formatFailed_(const char* what);

  std::atomic<bool> localLog_{false};
  jaskel::JaskelWrapperBase* wrapper_ = nullptr;
};

}  // namespace wevra

/*
 * Text splitting, a monotonic millisecond clock and calendar formatting. Both split functions
 * collect what forEachPiece hands them, one as copies and one as views. The formatting functions
 * convert the time to a std::tm first and then share formatTime; conversion failures throw, and
 * only the time-point overloads turn them into empty text.
 */
#include "base/misc.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <exception>

namespace Tavrin {

std::vector<std::string> strSplit(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  // The callback always answers true, so the walk reaches the end: "a,,b," split at "," gives "a",
  // "" and "b".
  forEachPiece(text, delimiter, [&pieces](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  return pieces;
}

std::vector<std::string_view> strSplitView(std::string_view text, const std::string& delimiter) {
  std::vector<std::string_view> pieces;
  forEachPiece(text, delimiter, [&pieces](std::string_view piece) {
    pieces.push_back(piece);
    return true;
  });
  return pieces;
}

int64_t getMsTickCount() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::tm safeLocalTime(std::time_t time) {
  std::tm result{};
  // The _r form fills the caller's own struct rather than a shared static one, which is what makes
  // it usable from several threads.
  if (localtime_r(&time, &result) == nullptr) {
    throw fmt::format_error("time_t value out of range");
  }
  return result;
}

std::tm safeGmTime(std::time_t time) {
  std::tm result{};
  if (gmtime_r(&time, &result) == nullptr) {
    throw fmt::format_error("time_t value out of range");
  }
  return result;
}

std::string formatTime(std::string_view pattern, const std::tm& time) {
  // Without this, the empty specifier would make fmt fall back to its default date layout.
  if (pattern.empty()) {
    return {};
  }
  try {
    // Doubled braces are literal ones, so the pattern "%Y" becomes the format "{:%Y}".
    std::string format = fmt::format("{{:{}}}", pattern);
    return fmt::format(fmt::runtime(format), time);
  } catch (const std::exception&) {
    return {};
  }
}

std::string formatLocalTime(std::string_view pattern, std::time_t time) {
  // The conversion runs before formatTime and its try block, so its exception reaches the caller.
  return formatTime(pattern, safeLocalTime(time));
}

std::string formatGmTime(std::string_view pattern, std::time_t time) { return formatTime(pattern, safeGmTime(time)); }

namespace {

// Straight from microseconds: going through system_clock::to_time_t would pass nanoseconds, which
// overflow for far time points.
std::time_t toSeconds(TimePointUs time) {
  // duration_cast cuts toward zero: 1,999,999 microseconds give 1, and -1,500,000 give -1.
  return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

}  // namespace

std::string formatLocalTime(std::string_view pattern, TimePointUs time) {
  try {
    return formatTime(pattern, safeLocalTime(toSeconds(time)));
  } catch (const std::exception&) {
    return {};
  }
}

std::string formatGmTime(std::string_view pattern, TimePointUs time) {
  try {
    return formatTime(pattern, safeGmTime(toSeconds(time)));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace Tavrin

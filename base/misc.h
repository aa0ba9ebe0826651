#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace Tavrin {

// Splits at every occurrence of the whole delimiter. Empty pieces between adjacent delimiters and before a
// leading one are kept; a delimiter at the very end adds no empty piece. An empty text gives no piece, an
// empty delimiter gives the whole text as the one piece.
std::vector<std::string> strSplit(const std::string& text, const std::string& delimiter);

// Same pieces as strSplit, as views into the caller's text (valid as long as that text is).
std::vector<std::string_view> strSplitView(std::string_view text, const std::string& delimiter);

// Hands fn the pieces strSplit would give, in order, as views into the text, until fn answers false; one
// pass over the text, nothing allocated. Answers false when fn stopped it.
template <class Fn>
bool forEachPiece(std::string_view text, std::string_view delimiter, Fn&& fn) {
  if (text.empty()) {
    return true;
  }
  if (delimiter.empty()) {
    return fn(text);
  }
  size_t pos = 0;
  while (true) {
    const size_t found = text.find(delimiter, pos);
    if (found == std::string_view::npos) {
      return fn(text.substr(pos));
    }
    if (!fn(text.substr(pos, found - pos))) {
      return false;
    }
    pos = found + delimiter.size();
    if (pos >= text.size()) {
      return true;
    }
  }
}

// Removes ASCII white space (space, \t, \n, \v, \f, \r) from the end, then from the start, in place. Bytes
// from 0x80 up are never taken for white space, whatever the locale says.
template <class Ch>
std::basic_string<Ch>& trim(std::basic_string<Ch>& text) {
  auto isSpace = [](Ch c) {
    return c == Ch(' ') || c == Ch('\t') || c == Ch('\n') || c == Ch('\v') || c == Ch('\f') || c == Ch('\r');
  };
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) {
    --end;
  }
  text.erase(end);
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) {
    ++begin;
  }
  text.erase(0, begin);
  return text;
}

// Milliseconds of the monotonic clock, for measuring durations only (not wall time).
int64_t getMsTickCount();

// Thread-safe calendar conversions; throw fmt::format_error "time_t value out of range" when the C library
// cannot represent the time.
std::tm safeLocalTime(std::time_t time);
std::tm safeGmTime(std::time_t time);

using TimePointUs = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Formats with strftime-style conversion specifiers (%Y-%m-%d %H:%M:%S ...). A malformed or empty
// pattern gives the empty text; never throws.
std::string formatTime(std::string_view pattern, const std::tm& time);

// The time_t forms throw like safeLocalTime/safeGmTime when the time cannot be converted; the time-point
// forms (truncated to whole seconds) give the empty text instead.
std::string formatLocalTime(std::string_view pattern, std::time_t time);
std::string formatLocalTime(std::string_view pattern, TimePointUs time);
std::string formatGmTime(std::string_view pattern, std::time_t time);
std::string formatGmTime(std::string_view pattern, TimePointUs time);

}  // namespace Tavrin

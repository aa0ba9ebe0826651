#include "sdk/utils/version.h"

#include <cstdint>
#include <limits>

namespace {

// Reads one component from `pos` up to the next '.' or the end, leaving `pos` there. Characters are taken
// as they come (a letter counts its code minus that of '0'); the value saturates at the 32-bit bounds so that
// an absurdly long component still compares as large instead of overflowing.
int32_t readComponent(const std::string& text, size_t& pos) {
  int64_t value = 0;
  for (; pos < text.size() && text[pos] != '.'; ++pos) {
    value = value * 10 + (static_cast<unsigned char>(text[pos]) - '0');
    if (value > std::numeric_limits<int32_t>::max()) {
      value = std::numeric_limits<int32_t>::max();
    } else if (value < std::numeric_limits<int32_t>::min()) {
      value = std::numeric_limits<int32_t>::min();
    }
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int versionCompare(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    const int32_t left = readComponent(a, i);
    const int32_t right = readComponent(b, j);
    if (left > right) {
      return 1;
    }
    if (left < right) {
      return -1;
    }
    ++i;
    ++j;
  }
  return 0;
}

bool versionMaxOrEq(const std::string& a, const std::string& b) { return versionCompare(a, b) >= 0; }

bool versionMinOrEq(const std::string& a, const std::string& b) { return versionCompare(a, b) <= 0; }

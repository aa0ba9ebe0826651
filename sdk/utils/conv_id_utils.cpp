#include "sdk/utils/conv_id_utils.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace wevra {

namespace {

constexpr size_t kConvIdParts = 4;

// The four parts of a conversation id as views into it; false (parts unspecified) for any other number of
// parts. Stops at the fifth part, so a long id of separators costs nothing.
bool fourParts(std::string_view text, std::array<std::string_view, kConvIdParts>& parts) {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    if (count == kConvIdParts) {
      return false;
    }
    const size_t sep = text.find(':', start);
    parts[count++] = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (sep == std::string_view::npos) {
      return count == kConvIdParts;
    }
    start = sep + 1;
  }
}

}  // namespace

std::vector<std::string> splitString(const std::string& text) {
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ':')) + 1);
  size_t start = 0;
  for (size_t sep = text.find(':'); sep != std::string::npos; sep = text.find(':', start)) {
    pieces.emplace_back(text, start, sep - start);
    start = sep + 1;
  }
  pieces.emplace_back(text, start);
  return pieces;
}

std::string getOtherUidFromConvId(const std::string& currentUid, const std::string& convId) {
  std::array<std::string_view, kConvIdParts> parts;
  if (currentUid.empty() || convId.empty() || !fourParts(convId, parts)) {
    return {};
  }
  return std::string(parts[2] == currentUid ? parts[3] : parts[2]);
}

int getModeFromStrangerConvId(const std::string& currentUid, const std::string& convId) {
  std::array<std::string_view, kConvIdParts> parts;
  if (currentUid.empty() || convId.empty() || !fourParts(convId, parts)) {
    return 0;
  }
  if (parts[2] == currentUid) {
    return 2;
  }
  return parts[3] == currentUid ? 1 : 0;
}

}  // namespace wevra

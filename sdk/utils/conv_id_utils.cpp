#include "sdk/utils/conv_id_utils.h"

#include <utility>

namespace wevra {

namespace {

constexpr size_t kConvIdParts = 4;

}  // namespace

std::vector<std::string> splitString(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t sep = text.find(':'); sep != std::string::npos; sep = text.find(':', start)) {
    pieces.emplace_back(text, start, sep - start);
    start = sep + 1;
  }
  pieces.emplace_back(text, start);
  return pieces;
}

std::string getOtherUidFromConvId(const std::string& currentUid, const std::string& convId) {
  if (currentUid.empty() || convId.empty()) {
    return {};
  }
  auto parts = splitString(convId);
  if (parts.size() != kConvIdParts) {
    return {};
  }
  return parts[2] == currentUid ? std::move(parts[3]) : std::move(parts[2]);
}

int getModeFromStrangerConvId(const std::string& currentUid, const std::string& convId) {
  if (currentUid.empty() || convId.empty()) {
    return 0;
  }
  const auto parts = splitString(convId);
  if (parts.size() != kConvIdParts) {
    return 0;
  }
  if (parts[2] == currentUid) {
    return 2;
  }
  return parts[3] == currentUid ? 1 : 0;
}

}  // namespace wevra

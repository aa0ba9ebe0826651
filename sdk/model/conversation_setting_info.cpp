#include "sdk/model/conversation_setting_info.h"

#include <algorithm>
#include <utility>

#include "im_api.pb.h"

namespace wevra {

namespace {

// A repeated key keeps the later element's version.
std::map<std::string, int64_t> extVersionsOf(const im_proto::ConversationSettingInfo& server) {
  std::map<std::string, int64_t> versions;
  for (const auto& item : server.ext_version()) {
    versions[item.key()] = item.version();
  }
  return versions;
}

// What copy and move assignment take alike: every field but the two maps, the read progress only where it
// grows.
void assignAllButMaps(ConversationSettingInfo& to, const ConversationSettingInfo& from) {
  to.version = from.version;
  to.minIndex = from.minIndex;
  to.readIndex = from.readIndex;
  to.mute = from.mute;
  to.stickOnTop = from.stickOnTop;
  to.setTopTime = from.setTopTime;
  to.favorite = from.favorite;
  to.setFavoriteTime = from.setFavoriteTime;
  to.minIndexV2 = from.minIndexV2;
  to.setReadIndexV2(from.readIndexV2);
  to.setReadBadgeCount(from.readBadgeCount);
}

}  // namespace

ConversationSettingInfo::ConversationSettingInfo(ConversationSettingInfo&& other) noexcept {
  // Starts from zero, so a negative read index of the source becomes 0.
  *this = std::move(other);
}

ConversationSettingInfo& ConversationSettingInfo::operator=(const ConversationSettingInfo& other) {
  if (this == &other) {
    return *this;
  }
  assignAllButMaps(*this, other);
  ext = other.ext;
  extVersion = other.extVersion;
  return *this;
}

ConversationSettingInfo& ConversationSettingInfo::operator=(ConversationSettingInfo&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  assignAllButMaps(*this, other);
  ext = std::move(other.ext);
  extVersion = std::move(other.extVersion);
  return *this;
}

ConversationSettingInfo::ConversationSettingInfo(const im_proto::ConversationSettingInfo& server)
    // The server record's own `version` field is a different counter; setting_version is ours.
    : version(server.setting_version()),
      minIndex(server.min_index()),
      readIndex(server.read_index()),
      mute(server.mute()),
      stickOnTop(server.stick_on_top()),
      setTopTime(server.set_top_time()),
      favorite(server.favorite()),
      setFavoriteTime(server.set_favorite_time()),
      minIndexV2(server.min_index_v2()),
      ext(server.ext().begin(), server.ext().end()),
      extVersion(extVersionsOf(server)),
      readIndexV2(server.read_index_v2()),
      readBadgeCount(server.read_badge_count()) {}

void ConversationSettingInfo::merge(const im_proto::ConversationSettingInfo& server) {
  if (server.has_setting_version()) {
    if (server.setting_version() < version) {
      return;
    }
    version = server.setting_version();
  }
  minIndex = server.min_index();
  readIndex = server.read_index();
  mute = server.mute();
  stickOnTop = server.stick_on_top();
  setTopTime = server.set_top_time();
  favorite = server.favorite();
  setFavoriteTime = server.set_favorite_time();
  minIndexV2 = server.min_index_v2();
  // Local read progress may be ahead of what the server has seen yet.
  setReadIndexV2(server.read_index_v2());
  setReadBadgeCount(server.read_badge_count());
  ext.clear();
  ext.insert(server.ext().begin(), server.ext().end());
  extVersion = extVersionsOf(server);
}

void ConversationSettingInfo::setReadIndexV2(int64_t value) {
  if (value > readIndexV2) {
    readIndexV2 = value;
  }
}

void ConversationSettingInfo::setReadBadgeCount(int32_t value) {
  if (value > readBadgeCount) {
    readBadgeCount = value;
  }
}

}  // namespace wevra

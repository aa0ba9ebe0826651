#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sdk/model/serialize.h"

namespace im_proto {
class ConversationSettingInfo;
}  // namespace im_proto

namespace wevra {

// The signed-in user's settings and read progress in one conversation.
//
// readIndexV2 and readBadgeCount only grow: the setters, copy and move assignment, the move constructor
// (which starts from zero) and merge all keep the larger value, so an older record assigned over a newer
// one never moves the read position back. Only the copy constructor copies them as they are.
struct ConversationSettingInfo {
  SafeSerializedI64 version;
  SafeSerializedI64 minIndex;
  SafeSerializedI64 readIndex;
  int32_t mute = 0;
  int32_t stickOnTop = 0;
  SafeSerializedI64 setTopTime;
  int32_t favorite = 0;
  SafeSerializedI64 setFavoriteTime;
  SafeSerializedI64 minIndexV2;
  std::map<std::string, std::string> ext;
  std::map<std::string, int64_t> extVersion;
  SafeSerializedI64 readIndexV2;
  int32_t readBadgeCount = 0;

  ConversationSettingInfo() = default;
  ConversationSettingInfo(const ConversationSettingInfo&) = default;
  ConversationSettingInfo(ConversationSettingInfo&& other) noexcept;
  ConversationSettingInfo& operator=(const ConversationSettingInfo& other);
  ConversationSettingInfo& operator=(ConversationSettingInfo&& other) noexcept;
  explicit ConversationSettingInfo(const im_proto::ConversationSettingInfo& server);

  // Applies a server setting info unless it carries an older setting_version.
  void merge(const im_proto::ConversationSettingInfo& server);

  // Store the value only when it is larger than the current one.
  void setReadIndexV2(int64_t value);
  void setReadBadgeCount(int32_t value);
};

}  // namespace wevra

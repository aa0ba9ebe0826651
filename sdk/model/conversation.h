#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/model/conversation_core_info.h"
#include "sdk/model/conversation_property_info.h"
#include "sdk/model/conversation_robot_info.h"
#include "sdk/model/conversation_setting_info.h"
#include "sdk/model/participant.h"
#include "sdk/model/participants_page.h"

namespace im_proto {
class ConversationInfoV2;
}  // namespace im_proto

namespace wevra {

class MessageObj;
class ConversationDisplayOptions;

// Key of the latest-property summary (PropertyInfo JSON) in localInfo.
inline constexpr const char* kLatestMessagePropertyKey = "a:s_latest_message_property";

// The one in-memory record of a conversation, held by shared pointer everywhere. No lock of its own: cached
// records are changed under the storage facade's lock, other threads work on copies.
class Conversation {
 public:
  std::string id;
  int64_t shortId = 0;
  // 1 one-to-one, 2 group.
  int32_t type = 0;
  int32_t inboxType = -1;
  int32_t participantCount = 0;
  int64_t unreadCount = 0;
  bool isParticipant = false;
  std::string ticket;
  // Position key of the conversation list, larger is higher.
  int64_t sortOrder = 0;
  // The stored row's stranger flag; no constructor here sets it.
  bool isStranger = false;
  int32_t deleted = 0;
  // Milliseconds since the Unix epoch.
  int64_t lastMsgCreateTime = 0;
  int64_t lastMsgIndex = 0;
  std::string lastMsgUuid;
  std::string hintMsgUuid;
  // The signed-in user's own member record.
  Participant userInfo;
  ParticipantsPage firstPage;
  ConversationCoreInfo coreInfo;
  ConversationSettingInfo settingInfo;
  std::vector<RobotInfo> bots;
  std::unordered_map<std::string, std::string> localInfo;
  // Derived flags: change only through updataIsFoldedBox / updateInStrangerBox (or a loaded row).
  bool isFolded = false;
  bool isInStrangerBox = false;
  int64_t strangerVersion = 0;
  // Only ever raised.
  int32_t badgeCount = 0;
  // Only ever raised; -1 until known.
  int64_t maxIndex = -1;
  int64_t maxOrder = -1;
  std::shared_ptr<MessageObj> lastMessage;
  std::shared_ptr<MessageObj> hintMessage;
  std::shared_ptr<MessageObj> propertyMessage;

  Conversation();
  explicit Conversation(const im_proto::ConversationInfoV2& server);
  // Deep copy: the copy gets its own message objects, so it can travel to other threads.
  Conversation(const Conversation& other);
  ~Conversation();

  // isFolded = setting ext "a:s_is_folded" is exactly "1".
  void updataIsFoldedBox();
  // Whether the host's conversation list shows the conversation.
  bool shouldDisplay(const ConversationDisplayOptions& options) const;
  // Marked garbage ("is_garbage_conv" = "1") and a stranger conversation at the same time.
  bool isGarbageConv() const;
  // isInStrangerBox = core mode non-zero and core ext "stranger" names the given (non-empty) user.
  void updateInStrangerBox(const std::string& currentUserId);

  void setLastMessage(std::shared_ptr<MessageObj> message);
  void setHintMessage(std::shared_ptr<MessageObj> message);
  // Never lowers the badge count.
  void setBadgeCount(int32_t count);

  // Empty summary when none is stored or the stored text is unreadable (logged).
  PropertyInfo getPropertyInfo() const;
  void setPropertyInfo(const PropertyInfo& info);

  // Floor of the sort key: setting ext "a:cell_sort_time" (seconds) in milliseconds, 0 without it.
  int64_t getCellSortTime() const;

  // Raise only; true exactly when the field changed.
  bool setMaxIndex(int64_t index);
  bool setMaxOrder(int64_t order);
};

}  // namespace wevra

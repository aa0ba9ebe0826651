/*
 * Builds conversation records from server data, deep-copies them and answers the display questions
 * asked of them. Most answers come from text entries in the setting and core ext maps, where an
 * absent key counts as empty. isFolded and isInStrangerBox are stored results: a change to those
 * maps or to the core mode does not reach them until the matching update method runs again. The
 * message setters keep each pointer and the id fields derived from it in step.
 */
#include "sdk/model/conversation.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_serializer.h"
#include "im_api.pb.h"
#include "sdk/core/logger_manager.h"
#include "sdk/model/conversation_display_options.h"
#include "sdk/model/message.h"
#include "sdk/utils/safe_method.h"

namespace wevra {

namespace {

// The folded, garbage and sort-time keys are looked up in settingInfo.ext, the stranger and
// creation-type keys in coreInfo.ext; a lookup in the other map would silently read as absent.
constexpr const char* kIsFoldedKey = "a:s_is_folded";
constexpr const char* kIsGarbageConvKey = "is_garbage_conv";
constexpr const char* kCellSortTimeKey = "a:cell_sort_time";
constexpr const char* kStrangerKey = "stranger";
constexpr const char* kGroupCreateTypeKey = "a:s_group_create_type";
constexpr int32_t kGroupConversationType = 2;
constexpr int64_t kMsPerSecond = 1000;

// An absent key reads as an empty value.
const std::string& entryOf(const std::map<std::string, std::string>& map, const std::string& key) {
  // Never destroyed: instance threads may still read records while the process's statics go at exit.
  static const std::string& kEmpty = *new std::string;
  // The result may refer into the map itself, so it must not outlive that entry.
  auto it = map.find(key);
  return it == map.end() ? kEmpty : it->second;
}

std::shared_ptr<MessageObj> copyOf(const std::shared_ptr<MessageObj>& message) {
  return message ? std::make_shared<MessageObj>(*message) : nullptr;
}

}  // namespace

Conversation::Conversation() = default;

Conversation::~Conversation() = default;

Conversation::Conversation(const im_proto::ConversationInfoV2& server)
    : id(server.conversation_id()),
      shortId(server.conversation_short_id()),
      type(server.conversation_type()),
      // The record's own inbox_type is not trusted; the core info's is.
      inboxType(server.conversation_core_info().inbox_type()),
      participantCount(server.participants_count()),
      isParticipant(server.is_participant()),
      ticket(server.ticket()),
      userInfo(server.user_info()),
      firstPage(server.first_page_participants()),
      coreInfo(server.conversation_core_info()),
      settingInfo(server.conversation_setting_info()),
      badgeCount(server.badge_count()) {
  // Needs settingInfo filled above. isInStrangerBox stays false until updateInStrangerBox is given
  // the current user's id.
  updataIsFoldedBox();
}

// Written out by hand: a field added to the class must be added here too, or copies carry its
// default. settingInfo starts at zero and is assigned in the body, so a source readIndexV2 of -5
// becomes 0 while 12 stays 12.
Conversation::Conversation(const Conversation& other)
    : id(other.id),
      shortId(other.shortId),
      type(other.type),
      inboxType(other.inboxType),
      participantCount(other.participantCount),
      unreadCount(other.unreadCount),
      isParticipant(other.isParticipant),
      ticket(other.ticket),
      sortOrder(other.sortOrder),
      isStranger(other.isStranger),
      deleted(other.deleted),
      lastMsgCreateTime(other.lastMsgCreateTime),
      lastMsgIndex(other.lastMsgIndex),
      lastMsgUuid(other.lastMsgUuid),
      hintMsgUuid(other.hintMsgUuid),
      userInfo(other.userInfo),
      firstPage(other.firstPage),
      coreInfo(other.coreInfo),
      bots(other.bots),
      localInfo(other.localInfo),
      isFolded(other.isFolded),
      isInStrangerBox(other.isInStrangerBox),
      strangerVersion(other.strangerVersion),
      badgeCount(other.badgeCount),
      maxIndex(other.maxIndex),
      maxOrder(other.maxOrder),
      lastMessage(copyOf(other.lastMessage)),
      hintMessage(copyOf(other.hintMessage)),
      propertyMessage(copyOf(other.propertyMessage)) {
  // Assignment, not copy construction: the read progress of a snapshot never drops below zero.
  settingInfo = other.settingInfo;
}

void Conversation::updataIsFoldedBox() { isFolded = entryOf(settingInfo.ext, kIsFoldedKey) == "1"; }

bool Conversation::isGarbageConv() const {
  const bool garbage = entryOf(settingInfo.ext, kIsGarbageConvKey) == "1";
  const std::string& stranger = entryOf(coreInfo.ext, kStrangerKey);
  // Any user id counts here, whoever is signed in; updateInStrangerBox asks for a match with the
  // current user.
  const bool strange = !stranger.empty() && stranger != "0";
  if (garbage && strange) {
    LoggerManager::get_instance().info("should not display conv, because isGarbageConv : {}, isStrange : {}", garbage,
                                       strange);
  }
  return garbage && strange;
}

bool Conversation::shouldDisplay(const ConversationDisplayOptions& options) const {
  // setHintMessage clears this id when given null, so a conversation that loses its hint message
  // also leaves the list.
  if (hintMsgUuid.empty()) {
    return false;
  }
  // Held in a local because the getter returns by value: begin and end from two calls would belong
  // to different vectors.
  const std::vector<int32_t> hiddenTypes = options.getUnDisplayGroup();
  // Tested before showAllGroup, so a hidden type wins: with 2 in this list no group appears, even
  // when all groups are to be shown.
  if (std::find(hiddenTypes.begin(), hiddenTypes.end(), type) != hiddenTypes.end()) {
    return false;
  }
  if (options.showAllGroup()) {
    return !isGarbageConv();
  }
  // Other types skip the creation-kind test. A group without the key has the kind "", so it shows
  // only if the options list an empty kind.
  if (type == kGroupConversationType) {
    const std::string& createType = entryOf(coreInfo.ext, kGroupCreateTypeKey);
    const std::vector<std::string> shownKinds = options.getDisplayGroup();
    if (std::find(shownKinds.begin(), shownKinds.end(), createType) == shownKinds.end()) {
      return false;
    }
  }
  return !isGarbageConv();
}

void Conversation::updateInStrangerBox(const std::string& currentUserId) {
  // The empty-id test matters because an absent stranger entry also reads as empty: without it, an
  // empty user id would match each conversation that has a non-zero mode and no such entry.
  isInStrangerBox =
      coreInfo.mode != 0 && !currentUserId.empty() && entryOf(coreInfo.ext, kStrangerKey) == currentUserId;
}

void Conversation::setLastMessage(std::shared_ptr<MessageObj> message) {
  // The parameter is moved from here, so the lines below read the member. lastMsgCreateTime and
  // sortOrder are left for the caller to update.
  lastMessage = std::move(message);
  if (lastMessage) {
    lastMsgIndex = lastMessage->indexInConversation;
    lastMsgUuid = lastMessage->clientId();
  } else {
    lastMsgIndex = 0;
    lastMsgUuid.clear();
  }
}

void Conversation::setHintMessage(std::shared_ptr<MessageObj> message) {
  hintMessage = std::move(message);
  hintMsgUuid = hintMessage ? hintMessage->clientId() : std::string();
}

void Conversation::setBadgeCount(int32_t count) {
  if (count > badgeCount) {
    badgeCount = count;
  }
}

PropertyInfo Conversation::getPropertyInfo() const {
  auto it = localInfo.find(kLatestMessagePropertyKey);
  // Empty text is not JSON; without this test it would take the error path and be logged.
  if (it == localInfo.end() || it->second.empty()) {
    return {};
  }
  try {
    return Tavrin::parseJson(it->second).get<PropertyInfo>();
  } catch (const std::exception&) {
    LoggerManager::get_instance().error("解析property info异常, {}", it->second);
  }
  return {};
}

void Conversation::setPropertyInfo(const PropertyInfo& info) {
  try {
    // Texts from peers may hold invalid UTF-8; replacing those bytes keeps the summary instead of dropping it.
    std::string text = nlohmann::json(info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Reached only once the dump has succeeded, so a failure there leaves the earlier summary in
    // place.
    localInfo[kLatestMessagePropertyKey] = std::move(text);
  } catch (const std::exception&) {
    LoggerManager::get_instance().error("序列化property info异常");
  }
}

int64_t Conversation::getCellSortTime() const {
  auto it = settingInfo.ext.find(kCellSortTimeKey);
  if (it == settingInfo.ext.end()) {
    return 0;
  }
  const int64_t seconds = safe_stoll(it->second);
  int64_t millis = 0;
  // A bogus huge value from the server saturates instead of overflowing.
  if (__builtin_mul_overflow(seconds, kMsPerSecond, &millis)) {
    // The sign picks the limit. 1700000000 seconds fits and gives 1700000000000, but
    // 9223372036854776 times 1000 passes 9223372036854775807 and returns that maximum.
    return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return millis;
}

bool Conversation::setMaxIndex(int64_t index) {
  // An equal index is no change: from the initial -1, index 0 is stored and returns true, and a
  // second 0 returns false.
  if (index <= maxIndex) {
    return false;
  }
  maxIndex = index;
  return true;
}

bool Conversation::setMaxOrder(int64_t order) {
  // Compared with maxOrder alone; raising the index does not move the order.
  if (order <= maxOrder) {
    return false;
  }
  maxOrder = order;
  return true;
}

}  // namespace wevra

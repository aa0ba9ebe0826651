/*
 * Works out from the members' read positions who has read a message, and compares and exports the
 * result. buildReadInfo makes the receipt, operator== tells whether two receipts differ without
 * regard to the order of their readers, and convert copies one into its protobuf form. Separately,
 * parseP2PMessageContent reads the ids and read index out of a JSON push text. The functions keep
 * no state of their own and take no lock, so callers must guard any shared data they pass in.
 */
#include "sdk/conversation/group_member_utils.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string_view>

#include "base/json_serializer.h"
#include "imbiz.pb.h"
#include "sdk/core/logger_manager.h"
#include "sdk/model/message.h"

namespace wevra {

// Highest user id first. The direction is of no importance as long as both lists are sorted alike;
// entries with equal ids get no defined order.
bool compartMemberReadIndex(MemberReadIndex first, MemberReadIndex second) { return first.userId > second.userId; }

// Compares as sets of members: users 7, 3 equal users 3, 7 if their values match. The parameters
// are copies, so sorting leaves the callers' lists as they were. The size check also keeps index i
// valid in the second list.
bool compareMemberReadIndexList(std::vector<MemberReadIndex> first, std::vector<MemberReadIndex> second) {
  if (first.size() != second.size()) {
    return false;
  }
  std::sort(first.begin(), first.end(), compartMemberReadIndex);
  std::sort(second.begin(), second.end(), compartMemberReadIndex);
  for (size_t i = 0; i < first.size(); ++i) {
    const MemberReadIndex& a = first[i];
    const MemberReadIndex& b = second[i];
    if (a.readIndex != b.readIndex || a.minIndex != b.minIndex || a.userId != b.userId || a.secUid != b.secUid) {
      return false;
    }
  }
  return true;
}

// The member lists come last, so the copying and sorting is skipped once a plain field differs.
bool ConversationReadInfo::operator==(ConversationReadInfo other) const {
  return isAllRead == other.isAllRead && clientId == other.clientId && conversationId == other.conversationId &&
         serverId == other.serverId && convType == other.convType && createTime == other.createTime &&
         convShortId == other.convShortId && compareMemberReadIndexList(readUsers, std::move(other.readUsers));
}

P2PMessageContent MemberUtils::parseP2PMessageContent(const std::string& content) {
  P2PMessageContent result;
  if (content.empty()) {
    return result;
  }
  try {
    rapidjson::Document doc;
    // Standard JSON up to the first NUL: one root value, nothing but white space after it.
    if (!Tavrin::parseJsonDocument(doc, std::string_view(content.c_str())) || !doc.IsObject()) {
      return result;
    }
    // A missing key, a quoted number, a fraction or a value beyond int64 gives 0 for that key
    // alone; the others are still read. For example, "UserId": "12" yields 0, so 0 cannot be told
    // from an absent value.
    const auto readKey = [&doc](const char* key) -> int64_t {
      auto member = doc.FindMember(key);
      if (member == doc.MemberEnd() || !member->value.IsInt64()) {
        return 0;
      }
      return member->value.GetInt64();
    };
    result.userId = readKey("UserId");
    result.conShortId = readKey("ConShortId");
    result.messageId = readKey("MessageId");
    result.p2pSender = readKey("P2PSender");
    result.p2pSenderReadIndex = readKey("P2PSenderReadIndex");
  } catch (const std::exception& e) {
    LoggerManager::get_instance().error("parse p2p message content err {}", e.what());
    return P2PMessageContent{};
  }
  return result;
}

// The index bound is inclusive: for a message at index 40, a read index of 39 is unread and 40 is
// read, unless the message is hidden from that user.
bool MemberUtils::hasReadMessage(const std::shared_ptr<MessageObj>& message, int64_t readIndex, int64_t userId) {
  if (!message || readIndex < message->indexInConversation.value()) {
    return false;
  }
  return !message->isInVisibleToUser(userId);
}

void MemberUtils::convert(const ConversationReadInfo& info, ImBiz::ConversationReadInfo* out) {
  if (out == nullptr) {
    return;
  }
  out->set_conversationid(info.conversationId);
  out->set_clientid(info.clientId);
  out->set_isallread(info.isAllRead);
  out->set_serverid(info.serverId);
  out->set_conv_type(info.convType);
  out->set_create_time(info.createTime);
  out->set_convshortid(info.convShortId);
  // Readers are appended, so out must start without any or the old ones remain in front.
  for (const MemberReadIndex& reader : info.readUsers) {
    ImBiz::ReadUser* user = out->add_readusers();
    user->set_uid(std::to_string(reader.userId));
    user->set_secuid(reader.secUid);
    user->set_readindex(reader.readIndex);
    user->set_minindex(reader.minIndex);
  }
}

// Example with the message at index 40: members with minimum 0 and read indexes 45, 40 and 12 all
// count, and one with minimum 50 does not. The first two are readers if the message is visible to
// them, and isAllRead stays false because 2 is not 3.
ConversationReadInfo MemberUtils::buildReadInfo(const std::string& conversationId, const MessageObj& message,
                                                const std::vector<MemberReadIndex>& positions, int64_t selfId) {
  ConversationReadInfo info;
  info.conversationId = conversationId;
  info.clientId = message.clientId();
  info.serverId = message.serverId;
  info.convType = message.convType;
  info.createTime = message.createdAt;
  info.convShortId = message.convShortId;
  const int64_t messageIndex = message.indexInConversation;
  size_t counted = 0;
  // Both lists grow together, so entry i of each is the same member, and the visibility answers
  // are matched by that index. The pointers refer into positions, which must stay unchanged
  // meanwhile.
  std::vector<const MemberReadIndex*> caughtUp;
  std::vector<int64_t> caughtUpIds;
  for (const MemberReadIndex& position : positions) {
    // INT64_MIN has to be dropped before the next step, since negating it overflows.
    if (position.userId == selfId || position.minIndex == INT64_MIN) {
      continue;
    }
    // Only the magnitude matters: -50 excludes a member from message 40 just as 50 does.
    const int64_t minIndex = position.minIndex < 0 ? -position.minIndex : position.minIndex;
    if (minIndex > messageIndex) {
      continue;
    }
    ++counted;
    if (position.readIndex >= messageIndex) {
      caughtUp.push_back(&position);
      caughtUpIds.push_back(position.userId);
    }
  }
  // The message's visibility lists come from the server and may be long: one reading serves every member.
  const std::vector<bool> invisible = message.isInVisibleToUsers(caughtUpIds);
  for (size_t i = 0; i < caughtUp.size(); ++i) {
    if (!invisible[i]) {
      info.readUsers.push_back(*caughtUp[i]);
    }
  }
  // Without the emptiness test, a group where nobody counts would compare 0 with 0 and be reported
  // as fully read.
  info.isAllRead = !info.readUsers.empty() && info.readUsers.size() == counted;
  return info;
}

}  // namespace wevra

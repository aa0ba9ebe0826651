#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ImBiz {
class ConversationReadInfo;
}  // namespace ImBiz

namespace wevra {

class MessageObj;

// One member's read position in a conversation: the READINDEX row joined with the member's PARTICIPANT row.
struct MemberReadIndex {
  int64_t readIndex = 0;
  int64_t minIndex = 0;
  int64_t userId = 0;
  std::string secUid;
};

// True when the first's user id is greater: orders lists by user id, highest first.
bool compartMemberReadIndex(MemberReadIndex first, MemberReadIndex second);
// Same read positions in any order. Sorts private copies, so the callers' lists keep their order.
bool compareMemberReadIndexList(std::vector<MemberReadIndex> first, std::vector<MemberReadIndex> second);

// The read receipt of one message in a group conversation.
struct ConversationReadInfo {
  // At least one member counts for the message and every member that counts has read it.
  bool isAllRead = false;
  std::vector<MemberReadIndex> readUsers;
  std::string clientId;
  std::string conversationId;
  int64_t serverId = 0;
  int32_t convType = 0;
  int64_t createTime = 0;
  int64_t convShortId = 0;

  // Scalars first; the reader lists compare in any order.
  bool operator==(ConversationReadInfo other) const;
};

// A peer's read notification (peer-to-peer notify of type 50013); 0 for everything the text does not supply.
struct P2PMessageContent {
  int64_t userId = 0;
  int64_t conShortId = 0;
  int64_t messageId = 0;
  int64_t p2pSender = 0;
  int64_t p2pSenderReadIndex = 0;
};

class MemberUtils {
 public:
  MemberUtils() = delete;

  // Reads the JSON object; anything unreadable, or a value that is not a 64-bit integer, gives 0.
  static P2PMessageContent parseP2PMessageContent(const std::string& content);
  // The member has read up to the message and may see it.
  static bool hasReadMessage(const std::shared_ptr<MessageObj>& message, int64_t readIndex, int64_t userId);
  // Fills the host record; entries already in it stay.
  static void convert(const ConversationReadInfo& info, ImBiz::ConversationReadInfo* out);
  // The receipt of the user's message from the current members' read positions. A member counts when the
  // message's index is at least the absolute value of its minimum index; the user never counts, nor does a
  // member whose minimum index is the server's INT64_MIN marker (it has no absolute value).
  static ConversationReadInfo buildReadInfo(const std::string& conversationId, const MessageObj& message,
                                            const std::vector<MemberReadIndex>& positions, int64_t selfId);
};

}  // namespace wevra

/*
 * Maps the model records to and from their stored JSON forms. Each serialize() lists a record's
 * members once against a Context, and that single list serves both writing and reading. Members of
 * type SafeSerializedI64 pass through the read and write hooks defined first, which store them as
 * strings and take strings, integers or fractional numbers back. Forms can nest: a page holds
 * participants, and a message holds its reference.
 */
#include "sdk/model/serialize.h"

#include <cfloat>
#include <cmath>
#include <string>

#include "sdk/model/conversation_core_info.h"
#include "sdk/model/conversation_robot_info.h"
#include "sdk/model/conversation_setting_info.h"
#include "sdk/model/message.h"
#include "sdk/model/participant.h"
#include "sdk/model/participants_page.h"
#include "sdk/utils/utility.h"

namespace Tavrin {

using __SerializeInternal::Context;
using __SerializeInternal::ReadTarget;
using __SerializeInternal::WriteTarget;
using wevra::SafeSerializedI64;

namespace {

// Fractional numbers count in single precision, as the stored forms always did; what lies beyond the range of
// either type reads as 0 instead of overflowing the conversion.
int64_t fromFractional(double number) {
  // The negated comparison also catches NaN, which compares false with everything; a plain > would
  // let it through to the integer cast. The test has to precede the narrowing, because a double
  // beyond float's range has no defined float value.
  if (!(std::fabs(number) <= static_cast<double>(FLT_MAX))) {
    return 0;
  }
  // A float carries 24 significant bits, so larger whole numbers may be rounded here: 16777217.0
  // becomes 16777216.
  const float single = static_cast<float>(number);
  constexpr float kTwoTo63 = 9223372036854775808.0f;
  // 2^63 is the first value past the range, while -2^63 is the smallest int64_t and still fits;
  // hence >= on one side and < on the other.
  if (single >= kTwoTo63 || single < -kTwoTo63) {
    return 0;
  }
  // The cast cuts toward zero: 2.75 gives 2 and -2.75 gives -2.
  return static_cast<int64_t>(single);
}

}  // namespace

bool UserDefinedSerializer<SafeSerializedI64>::read(ReadTarget& target, SafeSerializedI64& value) {
  if (target.isStrView()) {
    value = wevra::safeStoll(target.getStrView());
    return true;
  }
  if (target.isInt()) {
    // Integers must not take the fractional path, where single precision would turn
    // 9007199254740993 into 9007199254740992.
    value = static_cast<int64_t>(target.getInt());
    return true;
  }
  if (target.isFloat()) {
    value = fromFractional(target.getFloat());
    return true;
  }
  // value has not been touched at this point, so a refused kind leaves it as the caller passed it.
  return false;
}

void UserDefinedSerializer<SafeSerializedI64>::write(WriteTarget& target, SafeSerializedI64& value) {
  // Small values become text too: 42 is stored as "42" and comes back through the string branch of
  // read().
  target.setStr(std::to_string(value.value()));
}

void UserDefinedSerializer<wevra::ReferenceInfo>::serialize(Context&& ctx, wevra::ReferenceInfo& value) {
  ctx.asDict()
      .optional("refMessageId", value.refMessageId, 0)
      .optional("hint", value.hint, "")
      .optional("refMessageType", value.refMessageType, 0)
      .optional("refMessageStatus", value.refMessageStatus, 0)
      .optional("rootMessageId", value.rootMessageId, 0)
      .optional("rootMessageConvIndex", value.rootMessageConvIndex, 0);
}

void UserDefinedSerializer<wevra::MessageProperty>::serialize(Context&& ctx, wevra::MessageProperty& value) {
  ctx.asDict()
      .optional("messageId", value.messageId, "")
      .optional("conversationId", value.conversationId, "")
      .optional("key", value.key, "")
      .optional("value", value.value, "")
      .optional("userId", value.userId, "")
      .optional("secUid", value.secUid, "")
      .optional("idempotentId", value.idempotentId, "")
      .optional("createTime", value.createTime, 0)
      .optional("status", value.status, 0);
}

// Reading needs "referenceInfo" to be present, while the other members may be missing. A member
// added later has to be optional as well if texts stored before it are to stay readable.
void UserDefinedSerializer<wevra::MessageObj>::serialize(Context&& ctx, wevra::MessageObj& value) {
  // The inbox type, the second index and the mentioned users have columns of their own in the message store.
  ctx.asDict()
      .optional("serverId", value.serverId, 0)
      .optional("type", value.type, 0)
      .optional("conversationId", value.conversationId, "")
      .optional("convShortId", value.convShortId, 0)
      .optional("convType", value.convType, 0)
      .optional("createdAt", value.createdAt, 0)
      .optional("sender", value.sender, "")
      .optional("secSender", value.secSender, "")
      .optional("content", value.content, "")
      .optional("indexInConversation", value.indexInConversation, 0)
      .optional("orderInConversation", value.orderInConversation, 0)
      .optional("version", value.version, 0)
      .optional("serverStatus", value.serverStatus, 0)
      .optional("flightStatus", value.flightStatus, 0)
      .optional("ext", value.ext, wevra::MessageExtMap{})
      .required("referenceInfo", value.referenceInfo)
      .optional("property", value.property, wevra::MessagePropertyMap{})
      .optional("localExt", value.localExt, wevra::MessageExtMap{});
}

// userId, sortOrder and leftBlockTime use the SafeSerializedI64 hooks, so a userId of 7 is stored
// as "7"; role and blocked are int32_t and do not pass through them.
void UserDefinedSerializer<wevra::Participant>::serialize(Context&& ctx, wevra::Participant& value) {
  ctx.asDict()
      .optional("userId", value.userId, 0)
      .optional("sortOrder", value.sortOrder, 0)
      .optional("role", value.role, 0)
      .optional("alias", value.alias, "")
      .optional("secUid", value.secUid, "")
      .optional("blocked", value.blocked, 0)
      .optional("leftBlockTime", value.leftBlockTime, 0);
}

// The elements of "participants" use the Participant form above, so a change there alters stored
// pages too. The order of these calls does not decide the order of keys in the text, which is
// sorted.
void UserDefinedSerializer<wevra::ParticipantsPage>::serialize(Context&& ctx, wevra::ParticipantsPage& value) {
  ctx.asDict()
      .optional("cursor", value.cursor, 0)
      .optional("hasMore", value.hasMore, false)
      .optional("participants", value.participants, std::vector<wevra::Participant>{});
}

// A C++ member can be renamed freely, but its quoted key cannot: a value already stored under
// "desc" is found only by that same key.
void UserDefinedSerializer<wevra::ConversationCoreInfo>::serialize(Context&& ctx, wevra::ConversationCoreInfo& value) {
  ctx.asDict()
      .optional("version", value.version, 0)
      .optional("owner", value.owner, 0)
      .optional("secOwner", value.secOwner, "")
      .optional("creatorUid", value.creatorUid, 0)
      .optional("blockStatus", value.blockStatus, 0)
      .optional("blockNormalOnly", value.blockNormalOnly, false)
      .optional("mode", value.mode, 0)
      .optional("name", value.name, "")
      .optional("desc", value.desc, "")
      .optional("icon", value.icon, "")
      .optional("notice", value.notice, "")
      .optional("ext", value.ext, std::map<std::string, std::string>{})
      .optional("inboxType", value.inboxType, 0);
}

// The V2 indexes have keys of their own, and nothing here derives them from readIndex or minIndex.
void UserDefinedSerializer<wevra::ConversationSettingInfo>::serialize(Context&& ctx,
                                                                      wevra::ConversationSettingInfo& value) {
  ctx.asDict()
      .optional("version", value.version, 0)
      .optional("minIndex", value.minIndex, 0)
      .optional("readIndex", value.readIndex, 0)
      .optional("mute", value.mute, 0)
      .optional("stickOnTop", value.stickOnTop, 0)
      .optional("setTopTime", value.setTopTime, 0)
      .optional("favorite", value.favorite, 0)
      .optional("setFavoriteTime", value.setFavoriteTime, 0)
      .optional("readIndexV2", value.readIndexV2, 0)
      .optional("minIndexV2", value.minIndexV2, 0)
      .optional("readBadgeCount", value.readBadgeCount, 0)
      .optional("ext", value.ext, std::map<std::string, std::string>{})
      .optional("extVersion", value.extVersion, std::map<std::string, int64_t>{});
}

// Keys have to match exactly: "userId", as the participant form writes it, is not picked up as
// user_id here.
void UserDefinedSerializer<wevra::RobotInfo>::serialize(Context&& ctx, wevra::RobotInfo& value) {
  ctx.asDict()
      .optional("user_id", value.user_id, 0)
      .optional("sec_uid", value.sec_uid, "")
      .optional("ext", value.ext, std::map<std::string, std::string>{});
}

}  // namespace Tavrin

/*
 * Pins the JSON form of the stored models: exact bytes on writing, tolerance on reading, and the
 * errors for input that can't be read. Helper templates read text into a type, capture the failure
 * message, or read and write again for comparison. Most malformed members fall back to a default
 * and malformed list or map entries are dropped, while a wrong root kind or a message without its
 * reference object throws. Message tests also cover the in-memory Var form and the members left
 * out of both forms.
 */
#include "sdk/model/serialize.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json_serializer.h"
#include "base/var.h"
#include "sdk/model/conversation_core_info.h"
#include "sdk/model/conversation_robot_info.h"
#include "sdk/model/conversation_setting_info.h"
#include "sdk/model/message.h"
#include "sdk/model/participant.h"
#include "sdk/model/participants_page.h"

namespace wevra {
namespace {

using Tavrin::BadSerialize;
using Tavrin::JsonTarget;
using Tavrin::Serializer;

// A failed read throws out of this helper and fails the calling test, so use it only for text
// expected to be readable; readError handles the rest.
template <class T>
T readJson(const std::string& text) {
  return Serializer<JsonTarget>::read<T>(text, "").take();
}

// What a failing read reports.
template <class T>
std::string readError(const std::string& text) {
  // Only BadSerialize is turned into text. An exception of another type escapes and fails the
  // test.
  try {
    (void)Serializer<JsonTarget>::read<T>(text, "");
  } catch (const BadSerialize& e) {
    return e.what();
  }
  // Also serves as the expected value for table rows whose read should succeed.
  return "no error";
}

// A text in the stored form, read and written again, comes back byte for byte.
template <class T>
void expectRoundTrip(const std::string& text) {
  // The text must already be in written form: no spaces, keys in byte order, each written member
  // present. Uppercase sorts before lowercase, which is why convType precedes conversationId.
  EXPECT_EQ(Serializer<JsonTarget>::write(readJson<T>(text)), text);
}

TEST(SerializeFormsTest, ParticipantWrittenInKeyOrderWithIdsAsText) {
  Participant member;
  member.userId = 7;
  member.role = 1;
  EXPECT_EQ(Serializer<JsonTarget>::write(member),
            R"({"alias":"","blocked":0,"leftBlockTime":"0","role":1,"secUid":"","sortOrder":"0","userId":"7"})");
}

TEST(SerializeFormsTest, EveryRecordRoundTripsByteExact) {
  // sortOrder and userId hold the largest and smallest 64-bit values, so a lossy pass through a
  // floating-point number would change the text.
  expectRoundTrip<Participant>(
      R"({"alias":"Al \"x\"","blocked":2,"leftBlockTime":"-9","role":1,"secUid":"s","sortOrder":"9223372036854775807","userId":"-9223372036854775808"})");
  expectRoundTrip<ParticipantsPage>(
      R"({"cursor":"12","hasMore":true,"participants":[{"alias":"","blocked":0,"leftBlockTime":"0","role":0,"secUid":"","sortOrder":"0","userId":"1"},{"alias":"b","blocked":0,"leftBlockTime":"0","role":2,"secUid":"","sortOrder":"3","userId":"2"}]})");
  expectRoundTrip<ConversationCoreInfo>(
      R"({"blockNormalOnly":true,"blockStatus":1,"creatorUid":"5","desc":"d","ext":{"a:s_group_create_type":"1","stranger":"0"},"icon":"i","inboxType":0,"mode":1,"name":"名字","notice":"n","owner":"6","secOwner":"so","version":"4"})");
  expectRoundTrip<ConversationSettingInfo>(
      R"({"ext":{"a:s_is_folded":"1"},"extVersion":{"a:s_is_folded":3,"z":-1},"favorite":1,"minIndex":"2","minIndexV2":"3","mute":1,"readBadgeCount":4,"readIndex":"5","readIndexV2":"6","setFavoriteTime":"7","setTopTime":"8","stickOnTop":1,"version":"9"})");
  // Here user_id is a bare number and the key names use underscores, unlike the quoted 64-bit ids
  // of the other records.
  expectRoundTrip<std::vector<RobotInfo>>(
      R"([{"ext":{},"sec_uid":"","user_id":5},{"ext":{"k":"v"},"sec_uid":"r","user_id":-6}])");
  expectRoundTrip<ReferenceInfo>(
      R"({"hint":"h","refMessageId":"1","refMessageStatus":3,"refMessageType":"7","rootMessageConvIndex":"-2","rootMessageId":"4"})");
  // content is itself JSON carried as a string, so its quotes must stay escaped, not become a
  // nested object.
  expectRoundTrip<MessageObj>(
      R"({"content":"{\"text\":\"hi\"}","convShortId":"99","convType":1,"conversationId":"0:1:7:9","createdAt":"1700","ext":{"s:client_message_id":"abc","s:message_source":"3"},"flightStatus":4,"indexInConversation":"11","localExt":{"k":"v"},"orderInConversation":"13","property":{"like":[{"conversationId":"0:1:7:9","createTime":"502","idempotentId":"i","key":"like","messageId":"abc","secUid":"s","status":1,"userId":"102","value":"v"}]},"referenceInfo":{"hint":"","refMessageId":"0","refMessageStatus":0,"refMessageType":"0","rootMessageConvIndex":"0","rootMessageId":"0"},"secSender":"ss","sender":"-42","serverId":"7001","serverStatus":2,"type":7,"version":"3"})");
  expectRoundTrip<std::map<std::string, std::string>>(R"({"":"empty key","a":"1","b":"ü"})");
  expectRoundTrip<std::vector<SafeSerializedI64>>(R"(["1","-2","0"])");
}

TEST(SerializeFormsTest, RobotListWrittenWithPlainNumberId) {
  std::vector<RobotInfo> bots(1);
  bots[0].user_id = 5;
  EXPECT_EQ(Serializer<JsonTarget>::write(bots), R"([{"ext":{},"sec_uid":"","user_id":5}])");
}

TEST(SerializeFormsTest, I64MembersReadFromTextNumbersAndFractions) {
  struct Case {
    std::string value;
    int64_t userId;
  };
  // Text is read as a leading integer: blanks are skipped, reading stops at the first non-digit,
  // no digits gives 0, and overflow clamps to the nearest limit. Bare numbers behave differently:
  // 18446744073709551615 keeps its 64 bits and becomes -1, while fractions pass through a float
  // and truncate toward zero, so -1.9 gives -1. 1e40 exceeds the float range and gives 0. Other
  // kinds give 0.
  const std::vector<Case> cases = {
      {"7", 7},
      {R"("7")", 7},
      {R"("7abc")", 7},
      {R"("  -42x")", -42},
      {R"("abc")", 0},
      {R"("")", 0},
      {R"("99999999999999999999")", INT64_MAX},
      {R"("-99999999999999999999")", INT64_MIN},
      {"-5", -5},
      {"18446744073709551615", -1},
      {"1.5", 1},
      {"-1.9", -1},
      {"1e3", 1000},
      {"16777217.0", 16777216},  // single precision
      {"1e40", 0},
      {"1e300", 0},
      {"true", 0},
      {"null", 0},
      {"[]", 0},
      {"{}", 0},
  };
  for (const Case& c : cases) {
    const auto member = readJson<Participant>(R"({"role":3,"userId":)" + c.value + "}");
    EXPECT_EQ(member.userId, c.userId) << c.value;
    // role comes before userId in the text and must survive whatever userId holds, so a bad value
    // costs only its own member.
    EXPECT_EQ(member.role, 3) << c.value;
  }
  EXPECT_EQ(Serializer<JsonTarget>::write(std::vector<SafeSerializedI64>{INT64_MIN, 0}),
            R"(["-9223372036854775808","0"])");
  EXPECT_EQ(fmt::format("{}", SafeSerializedI64{-5}), "-5");
}

TEST(SerializeFormsTest, MissingOrWrongKindMembersTakeTheFormDefault) {
  const auto empty = readJson<Participant>("{}");
  // Comparing written forms checks the default of each serialized member at once, without naming
  // them.
  EXPECT_EQ(Serializer<JsonTarget>::write(empty), Serializer<JsonTarget>::write(Participant{}));

  // int members take integers only; text members strings only; unknown keys are ignored.
  const auto core = readJson<ConversationCoreInfo>(
      R"({"blockStatus":"1","mode":1.5,"name":5,"blockNormalOnly":1,"inboxType":4294967297,"unknown":1})");
  EXPECT_EQ(core.blockStatus, 0);
  EXPECT_EQ(core.mode, 0);
  EXPECT_EQ(core.name, "");
  EXPECT_FALSE(core.blockNormalOnly);
  // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1; an oversized integer is cut down,
  // not replaced by the default.
  EXPECT_EQ(core.inboxType, 1);  // low 32 bits

  // The robot id is a plain integer member, so the quoted "5" is rejected and the default 0 stays,
  // whereas a participant's userId would accept it.
  const auto bot = readJson<RobotInfo>(R"({"user_id":"5"})");
  EXPECT_EQ(bot.user_id, 0);
}

TEST(SerializeFormsTest, ListItemsThatCannotBeReadAreLeftOut) {
  const auto page = readJson<ParticipantsPage>(R"({"cursor":"3","participants":[{"userId":"1"},3,{"userId":"2"}]})");
  // The bare 3 is skipped and the later item moves up, so userId 2 lands at index 1. Positions in
  // the result need not match positions in the text.
  ASSERT_EQ(page.participants.size(), 2u);
  EXPECT_EQ(page.participants[1].userId, 2);
  EXPECT_EQ(page.cursor, 3);

  // null is dropped here, although a null userId member reads as 0. The unquoted 2 is still
  // accepted.
  const auto ids = readJson<std::vector<SafeSerializedI64>>(R"(["1",null,2])");
  EXPECT_EQ(ids, (std::vector<SafeSerializedI64>{1, 2}));
}

TEST(SerializeFormsTest, MapMembersThatCannotBeReadAreLeftOut) {
  using TextMap = std::map<std::string, std::string>;
  EXPECT_EQ(readJson<TextMap>(R"({"a":"1","b":2,"c":"3"})"), (TextMap{{"a", "1"}, {"c", "3"}}));

  // extVersion values are plain integers: the quoted "2" and the fraction 1.5 are dropped with
  // their keys, not stored as 0.
  const auto setting = readJson<ConversationSettingInfo>(R"({"extVersion":{"a":1,"b":"2","c":1.5}})");
  EXPECT_EQ(setting.extVersion, (std::map<std::string, int64_t>{{"a", 1}}));

  // "bad" is dropped because its value is not a list. The item under "like" has only one key and
  // is kept, since its other members may be absent.
  const auto msg = readJson<MessageObj>(R"({"referenceInfo":{},"property":{"like":[{"value":"v"}],"bad":1}})");
  EXPECT_EQ(msg.property.size(), 1u);
  EXPECT_EQ(msg.property.at("like").size(), 1u);
}

TEST(SerializeFormsTest, ReadFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // referenceInfo must be present and be an object, though it may be empty; it is the one member
  // the last row needs. The error names the member's path, which is empty at the root, hence the
  // two spaces in "read  failed.". Text that isn't JSON, including empty text, fails earlier with
  // the parse error.
  const std::vector<Case> messageCases = {
      {R"({"type":1})", "read .referenceInfo failed."},
      {R"({"referenceInfo":[]})", "read .referenceInfo failed."},
      {"[]", "read  failed."},
      {"", "parse source failed."},
      {"not json", "parse source failed."},
      {R"({"referenceInfo":{}})", "no error"},
  };
  for (const Case& c : messageCases) {
    EXPECT_EQ(readError<MessageObj>(c.text), c.error) << c.text;
  }
  EXPECT_EQ(readError<std::vector<RobotInfo>>("{}"), "read  failed.");
  using TextMap = std::map<std::string, std::string>;
  EXPECT_EQ(readError<TextMap>("[]"), "read  failed.");
}

TEST(SerializeFormsTest, MessageVarFormKeepsIdsAsText) {
  MessageObj msg;
  msg.serverId = -7;
  msg.type = 7;
  msg.ext["k"] = "v";
  msg.inboxType = 3;  // not part of the form
  const Tavrin::Var var = msg.serializeToVar();
  ASSERT_EQ(var.getType(), Tavrin::VarTypeDict);
  EXPECT_EQ(var["serverId"].getType(), Tavrin::VarTypeString);
  EXPECT_EQ(var["serverId"].getString(), "-7");
  // The Var form stores this small integer as Int64, while 64-bit ids such as serverId become
  // strings, as in the JSON text.
  EXPECT_EQ(var["type"].getType(), Tavrin::VarTypeInt64);
  EXPECT_EQ(var["type"].getInt64(), 7);
  EXPECT_EQ(var["ext"]["k"].getString(), "v");
  EXPECT_EQ(var["referenceInfo"].getType(), Tavrin::VarTypeDict);
  EXPECT_FALSE(var.hasDictMember("inboxType"));
  // The count matches the 18 top-level keys of the written message, so adding a member to the form
  // means updating this number and the expected texts.
  EXPECT_EQ(var.getDictSize(), 18u);
}

TEST(SerializeFormsTest, MessageFormOmitsLocalOnlyMembers) {
  MessageObj msg;
  // These four members get non-default values, yet the text below equals that of an untouched
  // message.
  msg.inboxType = 2;
  msg.indexInConversationV2 = 5;
  msg.atUsers = {1};
  msg.fromStrangerPull = true;
  // sender defaults to "" and not "0" because it is a text member, and flightStatus starts at 4,
  // not 0.
  EXPECT_EQ(
      msg.serializeToStr(),
      R"({"content":"","convShortId":"0","convType":0,"conversationId":"","createdAt":"0","ext":{},"flightStatus":4,"indexInConversation":"0","localExt":{},"orderInConversation":"0","property":{},"referenceInfo":{"hint":"","refMessageId":"0","refMessageStatus":0,"refMessageType":"0","rootMessageConvIndex":"0","rootMessageId":"0"},"secSender":"","sender":"","serverId":"0","serverStatus":0,"type":0,"version":"0"})");
  // The mentioned users are absent from the message form but have their own writer, which quotes
  // ids like the other 64-bit lists.
  EXPECT_EQ(msg.serializeAtUsersToStr(), R"(["1"])");
  EXPECT_EQ(msg.serializePropertyToStr(), "{}");
}

}  // namespace
}  // namespace wevra

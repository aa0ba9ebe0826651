// Host call schema: the call and event tables against the descriptors, and golden bytes for the wire
// forms hosts depend on (empty payloads, ten-byte negative ids, explicit presence, oneof member numbers).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "tests/proto/golden.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using wevra::test::fromHex;
using wevra::test::toHex;
using wevra::test::wireHex;

// One expected row of a schema enum. expectEnum looks the row up by number and then compares the
// name, so the same row catches both a renumbered value and a renamed one.
struct EnumValue {
  int number;
  const char* name;
};

// The numbering has holes (3, 11, 16 to 18, 21, 22, 24, 30, 31), which the CallTypes test also
// probes. Giving one of those numbers a meaning takes two edits in this file: a row here, because
// the row count must equal the enum's value count, and removal of the number from that test's gap
// list.
constexpr EnumValue kCallTypes[] = {
    {0, "ImSDKCallType_invalid"},
    {1, "getMessageListAsync"},
    {2, "sendCustomMessageAsync"},
    {4, "recallMessageAsync"},
    {5, "deleteMessageAsync"},
    {6, "getMessageWithClientIdAsync"},
    {7, "getMessageWithServerIdAsync"},
    {8, "createConversation"},
    {9, "deleteConversation"},
    {10, "leaveConversation"},
    {12, "addConversationParticipants"},
    {13, "removeConversationParticipants"},
    {14, "markConversationRead"},
    {15, "getContactAsync"},
    {19, "saveContact"},
    {20, "getFriendsWithLimits"},
    {23, "pullUserMessages"},
    {25, "releaseImSdkContext"},
    {26, "getUserAllConversationList"},
    {27, "createLocalCustomMessage"},
    {28, "modifyMessagePropertyAsync"},
    {29, "fetchOrUpdateConversation"},
    {32, "deleteLocalMessage"},
    {33, "modifyMessageLocalExt"},
    {34, "batchModifyMessageLocalExt"},
    {35, "updateConvDraftTime"},
    {36, "replaceToken"},
    {37, "loadMoreConversationsWithSortOrder"},
    {38, "getConvAndLastMsg"},
    {39, "sendApplyJoinGroup"},
    {40, "ackApplyJoinGroup"},
    {41, "getAuditList"},
    {42, "getAuditUnread"},
    {43, "clearAuditUnread"},
    {44, "enterConversation"},
    {45, "getConversationMemberList"},
    {46, "batchFetchReadIndex"},
    {47, "loadConvsWithSortOrderRange"},
    {48, "updateContact"},
    {49, "markMessageSendFailed"},
    {50, "getAllMsgsForMock"},
    {51, "combinedSearch"},
    {52, "searchMsgInConv"},
    {53, "getLastFoldConversation"},
    {54, "queryFoldConversations"},
    {55, "upsertConversationSettingExtInfo"},
    {56, "loadLastStrangerConversations"},
    {57, "queryStrangerConversations"},
    {58, "loadMoreStrangerConversations"},
    {59, "intoStrangerBox"},
    {60, "setConversationStickOnTop"},
    {61, "setConversationMute"},
};

// Numbers 4, 8, 15 and 24 have no row. ParseRules relies on 4 being undeclared, so declaring it
// would leave that case testing something else. Names are compared character for character and
// must be spelled here exactly as in the schema.
constexpr EnumValue kEventTypes[] = {
    {0, "ImSDKEventType_invalid"},
    {1, "onSdkInit"},
    {2, "onDataInit"},
    {3, "onContactsUpdate"},
    {5, "onUpsertMessage"},
    {6, "onDeleteMessage"},
    {7, "onNewMessage"},
    {9, "onDeleteConversation"},
    {10, "reportCallback"},
    {11, "getConversationListOnInitCallback"},
    {12, "onCreatConversationCallback"},
    {13, "onUpdateConversationCallback"},
    {14, "onReceiveQuorlaneMessageCallback"},
    {16, "onUpdateConversationMemberCallback"},
    {17, "onUpdateConversationMinIndex"},
    {18, "onBatchUpdateMessages"},
    {19, "onTimeMeasure"},
    {20, "onUpdateTotalUnreadCountInfo"},
    {21, "onFirstLoadConversations"},
    {22, "onUpdateAuditUnread"},
    {23, "onBatchUpdateConvMsg"},
    {25, "onWsConnectStatusChange"},
    {26, "onConversaationReadStatusChange"},
    {27, "onAddConversationMembers"},
    {28, "onRemoveConversationMembers"},
    {29, "onReportEvent"},
    {30, "onLoadFoldConversation"},
    {31, "onLoadLastStrangerConversation"},
    {32, "onBatchDeleteConversations"},
};

// One expected member of a payload oneof. The number fixes the tag on the wire, while the name and
// type fix what generated code offers for it.
struct Member {
  int number;
  const char* name;
  // Includes the package, because the tables mix records from ImBiz and im_proto.
  const char* type;  // full name of the member's record
};

// Member numbers are independent of call type numbers and cannot be derived from them:
// recallMessageAsync is call type 4 but its request is member 8, and setConversationMute is call
// type 61 but its request is member 55.
constexpr Member kCallDataMembers[] = {
    {1, "imOption", "ImBiz.ImOption"},
    {3, "getMessageListReq", "ImBiz.GetMessageListReq"},
    {4, "sendMessageReq", "ImBiz.SendMessageReq"},
    {5, "getConversationReq", "ImBiz.GetConversationReq"},
    {6, "getMessageWithClientIdReq", "ImBiz.GetMessageWithClientIdReq"},
    {7, "getMessageWithServerIdReq", "ImBiz.GetMessageWithServerIdReq"},
    {8, "recallMessageReq", "ImBiz.RecallMessageReq"},
    {9, "deleteMessageReq", "ImBiz.DeleteMessageReq"},
    {10, "createConversationReq", "ImBiz.CreateConversationReq"},
    {11, "deleteConversationReq", "ImBiz.DeleteConversationReq"},
    {12, "leaveConversationReq", "ImBiz.LeaveConversationReq"},
    {14, "addConversationParticipantsReq", "ImBiz.AddConversationParticipantsReq"},
    {15, "removeConversationParticipantsReq", "ImBiz.RemoveConversationParticipantsReq"},
    {16, "markConversationReadReq", "ImBiz.MarkConversationReadReq"},
    {17, "getContactReq", "ImBiz.GetContactReq"},
    {20, "saveContactReq", "ImBiz.SaveContactReq"},
    {22, "getFriendsWithLimitsReq", "ImBiz.GetFriendsWithLimitsReq"},
    {25, "pullUserMessagesReq", "ImBiz.PullUserMessagesReq"},
    {27, "getUserAllConversationListReq", "ImBiz.GetUserAllConversationListReq"},
    {28, "modifyMessagePropertyReq", "ImBiz.ModifyMessagePropertyReq"},
    {31, "fetchOrUpdateConversationReq", "ImBiz.FetchOrUpdateConversationReq"},
    {32, "deleteLocalMessageReq", "ImBiz.DeleteLocalMessageReq"},
    {33, "replaceTokenReq", "ImBiz.ReplaceTokenReq"},
    {34, "modifyMsgLoaclExtReq", "ImBiz.ModifyMsgLoaclExtReq"},
    {35, "batchModifyMsgLoaclExtReq", "ImBiz.BatchModifyMsgLoaclExtReq"},
    {36, "loadMoreConversationsWithSortOrderReq", "ImBiz.LoadMoreConversationsWithSortOrderReq"},
    {37, "getConvAndLastMsgReq", "ImBiz.GetConvAndLastMsgReq"},
    {38, "updateConvDraftTimeReq", "ImBiz.UpdateConvDraftTimeReq"},
    {39, "releaseImSdkContextReq", "ImBiz.ReleaseImSdkContextReq"},
    {40, "sendApplyJoinGroupReq", "im_proto.SendConversationApplyRequestBody"},
    {41, "ackApplyJoinGroupReq", "im_proto.AckConversationApplyRequestBody"},
    {42, "getAuditListReq", "im_proto.GetConversationAuditListRequestBody"},
    {43, "getAuditUnreadReq", "im_proto.GetConversationAuditUnreadRequestBody"},
    {44, "clearAuditUnreadReq", "im_proto.ClearConversationAuditUnreadRequestBody"},
    {45, "enterConversationReq", "ImBiz.EnterConversationReq"},
    {46, "getConversationMemberListReq", "ImBiz.GetConversationMemberListReq"},
    {47, "loadConvsWithSortOrderRangeReq", "ImBiz.LoadConvsWithSortOrderRangeReq"},
    {48, "updateContactReq", "ImBiz.UpdateContactReq"},
    {49, "markMessageSendFailedReq", "ImBiz.MarkMessageSendFailedReq"},
    {50, "combinedSearchReq", "ImBiz.CombinedSearchReq"},
    {51, "searchMsgInConvReq", "ImBiz.SearchMsgInConvReq"},
    {52, "upsertConversationSettingExtReq", "ImBiz.UpsertConversationSettingExtReq"},
    {53, "intoStrangerBoxReq", "ImBiz.IntoStrangerBoxReq"},
    {54, "setConversationStickOnTopReq", "ImBiz.SetConversationStickOnTopReq"},
    {55, "setConversationMuteReq", "ImBiz.SetConversationMuteReq"},
};

// Members from 16 upwards have two-byte tags. Member 16 gives 16 * 8 + 2 = 130, written 82 01, and
// member 53 gives 53 * 8 + 2 = 426, written aa 03; both appear at the start of golden cases
// further down.
constexpr Member kCallbackRespMembers[] = {
    {1, "sdkInitResp", "ImBiz.OnSdkInitResp"},
    {2, "dataInitResp", "ImBiz.OnDataInitResp"},
    {4, "messageResp", "ImBiz.OnMessageResp"},
    {5, "deleteConversationResp", "ImBiz.OnDeleteConversationResp"},
    {6, "conversationMessageResp", "ImBiz.ConversationMessageResp"},
    {8, "conversationListResp", "ImBiz.GetConversationListResp"},
    {9, "messageListResp", "ImBiz.GetMessageListResp"},
    {10, "sendMessageResp", "ImBiz.SendMessageResp"},
    {11, "lastMessageResp", "ImBiz.GetLastMessageResp"},
    {13, "deleteMessageResp", "ImBiz.DeleteMessageResp"},
    {14, "recallMessageResp", "ImBiz.RecallMessageResp"},
    {15, "changeConversationResp", "ImBiz.OnChangeConversationResp"},
    {16, "addConversationParticipantsResp", "im_proto.ConversationAddParticipantsResponseBody"},
    {17, "createConversationResp", "ImBiz.OnCreateConversationResp"},
    {18, "contact", "ImBiz.Contact"},
    {19, "contactListResp", "ImBiz.GetContactListResp"},
    {22, "reportResp", "ImBiz.OnReportResp"},
    {24, "conversationResp", "ImBiz.OnConversationResp"},
    {25, "quorlaneMessage", "ImBiz.QuorlaneMessage"},
    {26, "modifyMessagePropertyResp", "ImBiz.ModifyMessagePropertyResp"},
    {27, "transcodeResp", "ImBiz.TranscodeResp"},
    {28, "canTranscodeToMp4Resp", "ImBiz.OnCanTranscodeToMp4Resp"},
    {30, "updateConversationMinIndexResp", "ImBiz.OnUpdateConversationMinIndexResp"},
    {31, "latestMessageListResp", "ImBiz.GetLatestMessageListResp"},
    {32, "timeMeasureResp", "ImBiz.OnTimeMeasureResp"},
    {33, "updateTotalUnreadCountInfoResp", "ImBiz.OnUpdateTotalUnreadCountInfoResp"},
    {34, "conversationAndLastMessageResp", "ImBiz.ConversationMessage"},
    {35, "sendApplyJoinGroupResp", "im_proto.SendConversationApplyResponseBody"},
    {36, "ackApplyJoinGroupResp", "im_proto.AckConversationApplyResponseBody"},
    {37, "getAuditListResp", "im_proto.GetConversationAuditListResponseBody"},
    {38, "getAuditUnreadResp", "im_proto.GetConversationAuditUnreadResponseBody"},
    {39, "clearAuditUnread", "im_proto.ClearConversationAuditUnreadResponseBody"},
    {40, "fetchConversationResp", "ImBiz.FetchConversationResp"},
    {41, "batchUpdateConvMsgResp", "ImBiz.BatchUpdateConvMsg"},
    {42, "conversationLoadResp", "ImBiz.ConversationLoadResp"},
    {44, "wsConnectStatusChangeResp", "ImBiz.WsConnectStatusChangeResp"},
    {45, "conversationReadIndexChangeResp", "ImBiz.ConversationReadIndexChangeResp"},
    {46, "conversationMemberListResp", "ImBiz.ConversationMemberListResp"},
    {47, "onRemoveMembers", "ImBiz.OnRemoveMembers"},
    {48, "onReportEvent", "ImBiz.ReportEventParams"},
    {50, "combinedSearchResp", "ImBiz.CombinedSearchResp"},
    {51, "searchMsgInConvResp", "ImBiz.SearchMsgInConvResp"},
    {53, "batchDeleteConversationsResp", "ImBiz.OnBatchDeleteConversationsResp"},
};

// Every field declared with proto3 `optional`; anywhere else presence would be a schema slip.
const std::set<std::string> kExplicitPresence = {
    "ImBiz.ImOption.sessionId",
    "ImBiz.ImOption.deviceId",
    "ImBiz.ImOption.localPath",
    "ImBiz.ImOption.screenShotPath",
    "ImBiz.ImOption.ignoreProxy",
    "ImBiz.RobotInfo.user_id",
    "ImBiz.RobotInfo.sec_uid",
    "ImBiz.ParticipantReadIndex.user_id",
    "ImBiz.ParticipantReadIndex.sec_uid",
    "ImBiz.ParticipantReadIndex.index",
    "ImBiz.ParticipantReadIndex.index_v2",
    "ImBiz.ParticipantMinIndex.user_id",
    "ImBiz.ParticipantMinIndex.sec_uid",
    "ImBiz.ParticipantMinIndex.index",
    "ImBiz.ParticipantMinIndex.index_v2",
    "ImBiz.ParticipantReadIndexV3.user_id",
    "ImBiz.ParticipantReadIndexV3.sec_uid",
    "ImBiz.ParticipantReadIndexV3.index",
    "ImBiz.RecallMessageResp.toast",
    "ImBiz.UpdateContactReq.remark",
    "ImBiz.UpdateContactReq.follow_status",
};

// Equal counts plus a successful lookup of each row mean the enum and the table hold the same
// values, provided no number is listed twice in the table. A failed ASSERT returns from this
// helper only, so a test that makes several calls still runs the later ones.
void expectEnum(const EnumDescriptor* e, const std::vector<EnumValue>& table) {
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value_count(), static_cast<int>(table.size())) << e->full_name();
  for (const EnumValue& v : table) {
    const auto* byNumber = e->FindValueByNumber(v.number);
    // Stops here because the next line dereferences the descriptor, which is null for an
    // undeclared number.
    ASSERT_NE(byNumber, nullptr) << e->full_name() << " lacks " << v.number;
    EXPECT_EQ(byNumber->name(), v.name) << e->full_name() << " " << v.number;
  }
}

// Checks that a record consists of a single oneof called data whose members match the table in
// number, name and record type. Used for both the call payload and the callback payload.
void expectOneofMembers(const Descriptor* d, const std::vector<Member>& table) {
  ASSERT_NE(d, nullptr);
  // A proto3 optional field is represented by a synthetic oneof that this count includes, so an
  // optional field added beside the payload fails here as well as in the field count.
  ASSERT_EQ(d->oneof_decl_count(), 1) << d->full_name();
  const OneofDescriptor* oneof = d->oneof_decl(0);
  EXPECT_EQ(oneof->name(), "data");
  // Nothing may live outside the oneof: hosts treat the payload as exactly one member or none.
  EXPECT_EQ(d->field_count(), static_cast<int>(table.size())) << d->full_name();
  // The count before this one covers the whole record and this one covers the oneof alone. A field
  // placed outside the oneof makes the two differ, so at least one check fails.
  EXPECT_EQ(oneof->field_count(), static_cast<int>(table.size())) << d->full_name();
  for (const Member& m : table) {
    const FieldDescriptor* f = d->FindFieldByNumber(m.number);
    ASSERT_NE(f, nullptr) << d->full_name() << " lacks member " << m.number;
    EXPECT_EQ(f->name(), m.name) << d->full_name() << " member " << m.number;
    // Comparing pointers is enough, since a descriptor pool holds a single descriptor object per
    // declaration.
    EXPECT_EQ(f->containing_oneof(), oneof) << m.name;
    // Must be an ASSERT: message_type() returns null for scalar, string and enum fields, and the
    // next line would dereference it.
    ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE) << m.name;
    EXPECT_EQ(f->message_type()->full_name(), m.type) << m.name;
  }
}

// Counts the record itself plus its nested records at any depth. Each map field adds a generated
// entry type nested in its record, so a record with one map field and no other nested types counts
// as 2.
int countMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += countMessages(d->nested_type(i));
  return n;
}

// Pins the file-level facts that other protos and generated code depend on: file name, package,
// syntax, the single import and the number of declarations. The file descriptor is reached through
// ImCall, but any record of the file would do.
TEST(ImBizSchema, FileShape) {
  const FileDescriptor* file = ImBiz::ImCall::descriptor()->file();
  EXPECT_EQ(file->name(), "imbiz.proto");
  EXPECT_EQ(file->package(), "ImBiz");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Asserted rather than expected because dependency(0) is read next and needs at least one entry.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "im_api.proto");

  int messages = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages += countMessages(d);
    // An enum declared inside a top-level record would not show up in the file-level enum count
    // below, so it is ruled out separately.
    EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
  }
  // Changes whenever a record is added or removed, and also when a field becomes a map or stops
  // being one.
  EXPECT_EQ(messages, 136);  // map entries included
  EXPECT_EQ(file->enum_type_count(), 4);
}

TEST(ImBizSchema, CallTypes) {
  // The pair of pointers selects the vector's range constructor, which copies the constant table
  // for the helper.
  expectEnum(ImBiz::ImSDKCallType_descriptor(), {std::begin(kCallTypes), std::end(kCallTypes)});
  // Gaps and values past the end must stay invalid so the dispatch keeps ignoring them.
  for (int gap : {3, 11, 16, 17, 18, 21, 22, 24, 30, 31, 62, -1}) {
    // 62 is the first number after the last declared one, 61, and -1 covers the negative side.
    // IsValid tells declared from undeclared numbers; it does not stop such a number from being
    // parsed, as ParseRules shows with 62.
    EXPECT_FALSE(ImBiz::ImSDKCallType_IsValid(gap)) << gap;
  }
}

TEST(ImBizSchema, EventTypes) {
  expectEnum(ImBiz::ImSDKEventType_descriptor(), {std::begin(kEventTypes), std::end(kEventTypes)});
  expectEnum(ImBiz::NotifyType_descriptor(), {{0, "NotifyType_invalid"}, {1, "callback"}, {2, "event"}});
  // Zero is a real value in this enum, unlike in the other three, so an update whose type was
  // never set reads as remark.
  expectEnum(ImBiz::UpdateContactType_descriptor(), {{0, "remark"}, {1, "follow_status"}});
}

TEST(ImBizSchema, CallDataMembers) {
  expectOneofMembers(ImBiz::ImCallData::descriptor(), {std::begin(kCallDataMembers), std::end(kCallDataMembers)});
}

TEST(ImBizSchema, CallbackRespMembers) {
  expectOneofMembers(ImBiz::ImCallbackResp::descriptor(),
                     {std::begin(kCallbackRespMembers), std::end(kCallbackRespMembers)});
}

// Collects the optional fields of the whole file and compares sets, so a field that lost the
// keyword fails just like one that gained it. Adding or dropping an optional in the schema means
// editing kExplicitPresence too.
TEST(ImBizSchema, ExplicitPresenceOnlyWhereDeclared) {
  const FileDescriptor* file = ImBiz::ImCall::descriptor()->file();
  std::set<std::string> found;
  // Held in a std::function so that the lambda can call itself by name through the reference
  // capture.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      // Looks at the keyword and not at has_presence(), which is also true for record-typed fields
      // and oneof members and would flood the set.
      if (d->field(i)->has_optional_keyword()) found.insert(d->field(i)->full_name());
    }
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
  EXPECT_EQ(found, kExplicitPresence);
}

// ---------------------------------------------------------------------------------------------------

struct Golden {
  const char* name;
  // A factory rather than a finished message, so the table can mix record types and each message
  // is created only when its case runs.
  std::function<std::unique_ptr<Message>()> build;
  // Compared as text with the output of wireHex, so letter case and spacing matter as well as the
  // bytes.
  const char* hex;
};

// Wraps a filler for one record type into a factory that returns the Message base. T has to be
// named at the call, because a lambda gives nothing to deduce it from; the auto& parameter of the
// fillers then resolves to T&.
template <typename T>
std::function<std::unique_ptr<Message>()> make(std::function<void(T&)> fill) {
  // The filler is captured by copy because the returned factory outlives this call.
  return [fill] {
    auto msg = std::make_unique<T>();
    fill(*msg);
    return std::unique_ptr<Message>(std::move(msg));
  };
}

// Builds a callback notification with an empty payload. For reqId 7 the callback record is 08 07
// 12 00, four bytes, so the whole notification becomes 08 01 1a 04 08 07 12 00. For reqId 0 the
// first two of those four bytes disappear, since a plain proto3 number is not written when zero.
ImBiz::ImSDKNotify answer(int32_t reqId) {
  ImBiz::ImSDKNotify n;
  n.set_type(ImBiz::callback);
  auto* cb = n.mutable_callbackdata();
  cb->set_reqid(reqId);
  // Called only for its side effect: asking for the mutable payload marks it present. Without this
  // line the trailing 12 00 would not be written.
  cb->mutable_resp();
  return n;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The expected bytes are literals, independent of the serializer, so a changed field
// number or field type shows up as a mismatch.
const std::vector<Golden>& goldens() {
  static const std::vector<Golden> cases = {
      // Answers: the empty payload is written as 12 00, never left out.
      {"answer with empty payload", make<ImBiz::ImSDKNotify>([](auto& n) { n = answer(7); }),
       "08 01 1a 04 08 07 12 00"},
      {"answer to reqId 0 has no reqId bytes", make<ImBiz::ImSDKNotify>([](auto& n) { n = answer(0); }),
       "08 01 1a 02 12 00"},
      {"negative reqId takes ten bytes", make<ImBiz::ImSDKNotify>([](auto& n) { n = answer(-1); }),
       "08 01 1a 0d 08 ff ff ff ff ff ff ff ff ff 01 12 00"},
      {"largest reqId", make<ImBiz::ImSDKNotify>([](auto& n) { n = answer(std::numeric_limits<int32_t>::max()); }),
       "08 01 1a 08 08 ff ff ff ff 07 12 00"},
      // Events.
      {"connection state event", make<ImBiz::ImSDKNotify>([](auto& n) {
         // Reading the expected bytes: 08 02 is the event type, 12 09 opens nine bytes of event
         // data, 08 19 is event kind 25, and 12 05 opens the payload. There e2 02 is the tag of
         // member 44 (44 * 8 + 2 = 354), followed by length 2 and 08 03 for the status.
         n.set_type(ImBiz::event);
         auto* ev = n.mutable_eventdata();
         ev->set_type(ImBiz::onWsConnectStatusChange);
         ev->mutable_resp()->mutable_wsconnectstatuschangeresp()->set_status(3);
       }),
       "08 02 12 09 08 19 12 05 e2 02 02 08 03"},
      {"data-init event with one time measure", make<ImBiz::ImSDKNotify>([](auto& n) {
         n.set_type(ImBiz::event);
         auto* ev = n.mutable_eventdata();
         ev->set_type(ImBiz::onDataInit);
         auto* init = ev->mutable_resp()->mutable_datainitresp();
         init->set_issuccess(true);
         auto* m = init->add_timemeasureresult();
         // Both label and time are strings, so the value 1 travels as the character 31 and not as
         // a number. The measure takes six bytes, 0a 01 61 12 01 31, inside the ten-byte init
         // record.
         m->set_lable("a");
         m->set_time("1");
       }),
       "08 02 12 10 08 02 12 0c 12 0a 08 01 1a 06 0a 01 61 12 01 31"},
      // Payload members far from the start of the oneof.
      {"server add-members body member",
       make<ImBiz::ImCallbackResp>([](auto& r) { r.mutable_addconversationparticipantsresp(); }), "82 01 00"},
      {"batch delete member",
       make<ImBiz::ImCallbackResp>([](auto& r) { r.mutable_batchdeleteconversationsresp()->add_convids("x"); }),
       "aa 03 03 0a 01 78"},
      {"fetched conversation present but empty",
       make<ImBiz::FetchConversationResp>([](auto& r) { r.mutable_conversation(); }), "0a 00"},
      {"removed members are packed", make<ImBiz::OnRemoveMembers>([](auto& r) {
         // Packing puts both ids under one tag: 12 03 announces three bytes, 01 is the first id,
         // and ac 02 is 300, that is 44 + 2 * 128.
         r.set_convid("c");
         r.add_members(1);
         r.add_members(300);
       }),
       "0a 01 63 12 03 01 ac 02"},
      // Calls.
      {"send call with negative reqId", make<ImBiz::ImCall>([](auto& c) {
         // The request id takes ten bytes because a negative int32 is sign-extended to 64 bits
         // before it is encoded. Tag 22 then occurs twice at different levels: the data field is
         // number 4 of the call, and the send request is member 4 of the data.
         c.set_type(ImBiz::sendCustomMessageAsync);
         c.set_reqid(-1);
         c.set_context(1);
         c.mutable_data()->mutable_sendmessagereq()->set_convid("a");
       }),
       "08 02 10 ff ff ff ff ff ff ff ff ff 01 18 01 22 05 22 03 0a 01 61"},
      {"server join-apply body member", make<ImBiz::ImCallData>([](auto& d) { d.mutable_sendapplyjoingroupreq(); }),
       "c2 02 00"},
      {"last call data member",
       make<ImBiz::ImCallData>([](auto& d) { d.mutable_setconversationmutereq()->set_mute(true); }), "ba 03 02 10 01"},
      {"mentions packed, ext as map entry", make<ImBiz::SendMessageReq>([](auto& s) {
         // The two mentions share one tag, as 22 02 01 02. The map has a single entry on purpose
         // of a fixed result: protobuf does not promise an order for several. Each entry is a
         // small record with the key as field 1 and the value as field 2.
         s.add_mentionusers(1);
         s.add_mentionusers(2);
         (*s.mutable_ext())["k"] = "v";
       }),
       "22 02 01 02 2a 06 0a 01 6b 12 01 76"},
      // Explicit presence: a set zero or empty value is written, an unset one is not.
      {"toast present but empty", make<ImBiz::RecallMessageResp>([](auto& r) { r.set_toast(""); }), "2a 00"},
      {"toast absent", make<ImBiz::RecallMessageResp>([](auto&) {}), ""},
      {"follow status 0 present", make<ImBiz::UpdateContactReq>([](auto& u) {
         // The enum value and the field share the name follow_status. The type is written because
         // it is 1, the status because it was set, even though it is 0.
         u.set_type(ImBiz::follow_status);
         u.set_follow_status(0);
       }),
       "10 01 20 00"},
      {"read index 0 present", make<ImBiz::ParticipantReadIndex>([](auto& p) { p.set_index(0); }), "18 00"},
      {"member sort order 0 not written", make<ImBiz::Participant>([](auto& p) { p.set_sortorder(0); }), ""},
      {"bot with zero id, empty secure id and ext 99", make<ImBiz::RobotInfo>([](auto& b) {
         // Both values are defaults and still produce 08 00 and 12 00, because the fields are
         // optional. The map has field number 99, so its tag is 99 * 8 + 2 = 794, written 9a 06.
         b.set_user_id(0);
         b.set_sec_uid("");
         (*b.mutable_ext())["k"] = "v";
       }),
       "08 00 12 00 9a 06 06 0a 01 6b 12 01 76"},
      {"options: present empty session id, float config, secure id", make<ImBiz::ImOption>([](auto& o) {
         // Three kinds of presence in one record: the optional session id is written although
         // empty, the config record is written because it was touched, and the secure id is a
         // plain string that is written because it is not empty. Their tags 2a, 92 02 and f2 02
         // are fields 5, 34 and 46.
         o.set_sessionid("");
         o.mutable_notfloathintconfig();
         o.set_sec_uid("s");
       }),
       "2a 00 92 02 00 f2 02 01 73"},
      // Floats are written whenever the bit pattern is not all zero.
      {"negative zero progress is written", make<ImBiz::TranscodeResp>([](auto& t) { t.set_progress(-0.0f); }),
       "15 00 00 00 80"},
      {"positive zero progress is not", make<ImBiz::TranscodeResp>([](auto& t) { t.set_progress(0.0f); }), ""},
      // Record-typed fields at high numbers.
      {"last message is field 23, always-present sub-records",
       make<ImBiz::Conversation>([](auto& c) { c.mutable_lastmessage(); }), "ba 01 00"},
      {"message quote sub-record", make<ImBiz::Message>([](auto& m) { m.mutable_refinfo(); }), "92 01 00"},
      {"contact role ids and thumbnail", make<ImBiz::Contact>([](auto& c) {
         // Repeated values keep the order in which they were added, 3 before 1, and are not
         // sorted. Tag e2 01 is field 28 and f2 01 is field 30.
         c.add_im_role_ids(3);
         c.add_im_role_ids(1);
         c.mutable_avatar_thumb();
       }),
       "e2 01 02 03 01 f2 01 00"},
      {"not-float map of subtype lists", make<ImBiz::NotFloatHintConfig>([](auto& c) {
         // The map key is text, so it appears as 0a 01 37. The entry is nine bytes long: three for
         // the key, two for the value's tag and length, and four for the list 0a 02 01 02.
         c.set_enable(true);
         auto& types = (*c.mutable_not_float_messages())["7"];
         types.add_types(1);
         types.add_types(2);
       }),
       "08 01 12 09 0a 01 37 12 04 0a 02 01 02"},
      {"snake-case read receipt fields", make<ImBiz::ConversationReadInfo>([](auto& r) {
         r.set_create_time(5);
         r.set_conv_type(2);
       }),
       "30 05 38 02"},
  };
  return cases;
}

// Checks both directions against the literal bytes: the built record must serialize to them, and a
// record parsed from them must serialize to them again.
TEST(ImBizWire, GoldenBytes) {
  for (const Golden& g : goldens()) {
    // Adds the case name to failures inside this iteration, since the assertions below are shared
    // by the whole table.
    SCOPED_TRACE(g.name);
    std::unique_ptr<Message> built = g.build();
    EXPECT_EQ(wireHex(*built), g.hex);

    // The host reads the same bytes back into the same record.
    std::unique_ptr<Message> parsed(built->New());
    // A parse failure ends the whole test, leaving later cases unrun; a byte mismatch is only
    // recorded and the loop goes on.
    ASSERT_TRUE(parsed->ParseFromString(fromHex(g.hex)));
    EXPECT_EQ(wireHex(*parsed), g.hex);
  }
}

// One input for the parser with the expected verdict. Inputs that parse must also come back byte
// for byte.
struct ParseCase {
  const char* name;
  // Points at a type's default instance, which is static and not owned here. It serves only to
  // create fresh records of that type.
  const Message* prototype;
  std::string bytes;
  bool parses;
};

// Strings are validated as UTF-8 at every depth of the proto3 records, map keys included; the server's own
// bodies (proto2) are not. Unknown numbers and undeclared enum values survive a parse and re-serialize.
TEST(ImBizWire, ParseRules) {
  ImBiz::ImCall applyWithBadText;
  // The byte ff cannot occur in valid UTF-8. The text sits in a proto2 body nested within a proto3
  // call, which shows that the check follows the record declaring the string and not the outermost
  // one.
  applyWithBadText.mutable_data()->mutable_sendapplyjoingroupreq()->set_apply_reason("\xff");
  std::string applyBytes;
  // The partial form does not insist on required fields, which proto2 records may declare, so only
  // the text matters for this case.
  applyWithBadText.SerializePartialToString(&applyBytes);

  // The two float-config cases differ in one byte, the map key ff against 37, so the key alone
  // decides the verdict. In the call type cases, 3e is 62 and the ten-byte value is -1. The inputs
  // that should parse use shortest encodings and list known fields in number order, since
  // re-serializing has to reproduce them exactly.
  const std::vector<ParseCase> cases = {
      {"bad UTF-8 in a nested send text", &ImBiz::ImCall::default_instance(), fromHex("22 05 22 03 12 01 ff"), false},
      {"bad UTF-8 in a float-config map key", &ImBiz::GetCtxHandleReq::default_instance(),
       fromHex("12 0a 92 02 07 12 05 0a 01 ff 12 00"), false},
      {"good float-config map key", &ImBiz::GetCtxHandleReq::default_instance(),
       fromHex("12 0a 92 02 07 12 05 0a 01 37 12 00"), true},
      {"forwarded frame payload is binary", &ImBiz::QuorlaneMessage::default_instance(), fromHex("2a 01 ff"), true},
      {"bad UTF-8 inside a server body member", &ImBiz::ImCall::default_instance(), applyBytes, true},
      {"call type past the end", &ImBiz::ImCall::default_instance(), fromHex("08 3e"), true},
      {"negative call type", &ImBiz::ImCall::default_instance(), fromHex("08 ff ff ff ff ff ff ff ff ff 01"), true},
      {"undeclared event kind", &ImBiz::ImEventData::default_instance(), fromHex("08 04 12 00"), true},
      {"unused conversation field numbers", &ImBiz::Conversation::default_instance(), fromHex("50 05 6a 01 61"), true},
      {"unused call data number", &ImBiz::ImCallData::default_instance(), fromHex("12 00"), true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> msg(c.prototype->New());
    ASSERT_EQ(msg->ParseFromString(c.bytes), c.parses);
    // After a rejected parse the record may be partly filled, so its bytes are compared only when
    // parsing was meant to succeed.
    if (c.parses) {
      EXPECT_EQ(wireHex(*msg), toHex(c.bytes));
    }
  }
}

}  // namespace

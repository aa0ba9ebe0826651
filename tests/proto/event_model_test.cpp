// Business event, server model and re-push schemas: nothing in the library touches them, so these
// tests pin what peers rely on: registration by full name and the exact bytes on the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "im_integration_model.pb.h"
#include "im_model.pb.h"
#include "kestro_event.pb.h"
#include "pellow_biz_event.pb.h"
#include "repush.pb.h"
#include "tests/proto/golden.h"
#include "zvk_event.pb.h"

namespace {

namespace pb = google::protobuf;
namespace ke = kestro_event_protocol;
namespace pe = pellow_biz_event_protocol;
namespace zv = zvk_protocol;
namespace md = im_proto_model;
namespace rp = proto_repush;

using wevra::test::fromHex;
using wevra::test::toHex;
using wevra::test::wireHex;

// The generated pool holds the descriptors of the schemas compiled into this binary, so the
// lookups below go by the same full names that reflection code would use. A lookup that finds
// nothing returns null instead of failing.
const pb::DescriptorPool& pool() { return *pb::DescriptorPool::generated_pool(); }

// T can't be deduced from a lambda passed as std::function, so each call spells the type out and
// the generic lambda's auto& binds to T&. Returning the base type lets one table mix schemas. The
// pointer is shared because rows in a braced vector list are copied, which a unique_ptr would not
// allow.
template <class T>
std::shared_ptr<pb::Message> build(const std::function<void(T&)>& fill) {
  auto msg = std::make_shared<T>();
  fill(*msg);
  return msg;
}

// Map entries have no fixed order on the wire by default; deterministic mode sorts them by key, so
// a record with several entries can be compared byte for byte.
std::string serializeDeterministic(const pb::Message& msg) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  // The flag belongs to this stream and has to be set before the message is written to it.
  coded.SetSerializationDeterministic(true);
  msg.SerializePartialToCodedStream(&coded);
  // StringOutputStream grows the string ahead of what is written. Trim hands the unused tail back,
  // and it must happen before the return, or the string could still carry extra bytes.
  coded.Trim();
  return out;
}

// Counts unknown entries at the top level of msg. Those inside nested messages are not included,
// and a field number that arrives twice counts twice.
int unknownCount(const pb::Message& msg) { return msg.GetReflection()->GetUnknownFields(msg).field_count(); }

TEST(EventModelRegistry, FilesAreRegisteredWithTheirShape) {
  struct Case {
    const char* file;
    const char* package;
    // Counts top-level messages. The entry types generated for map fields are nested in their
    // owner, so adding a map does not change this number.
    int records;
    int enums;
    std::vector<const char*> imports;
    const char* outerClass;
  };
  const std::vector<Case> cases = {
      {"kestro_event.proto", "kestro_event_protocol", 13, 2, {}, ""},
      {"pellow_biz_event.proto", "pellow_biz_event_protocol", 18, 2, {}, ""},
      {"zvk_event.proto", "zvk_protocol", 16, 1, {}, ""},
      {"im_model.proto", "im_proto_model", 11, 10, {}, "Model"},
      {"im_integration_model.proto", "im_proto_model", 14, 5, {"im_model.proto"}, "Intergration"},
      {"repush.proto", "proto_repush", 2, 1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const pb::FileDescriptor* file = pool().FindFileByName(c.file);
    // The descriptor is dereferenced right below, so a missing file has to end the test here. An
    // ASSERT leaves the whole test body, which means the later rows are not checked either.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->message_type_count(), c.records);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    // Also an ASSERT, because the loop below indexes dependency(i) up to the expected size and
    // would run past the end if the file had fewer imports.
    ASSERT_EQ(file->dependency_count(), static_cast<int>(c.imports.size()));
    for (size_t i = 0; i < c.imports.size(); ++i) EXPECT_EQ(file->dependency(i)->name(), c.imports[i]);
    EXPECT_EQ(file->options().java_outer_classname(), c.outerClass);
  }
}

// Rows marked false matter as much as the others: they catch a record or enum that gets copied
// into a variant that does not have it. ReferencedMessageInfo, for example, is expected in kestro
// and pellow and must be absent from zvk.
TEST(EventModelRegistry, EachVariantDeclaresOnlyItsOwnRecords) {
  struct Case {
    const char* fullName;
    bool present;
  };
  // Names ending in Entry are the nested types protoc creates for map fields, named after the
  // field: map ext in ConversationCoreInfo gives ConversationCoreInfo.ExtEntry. Finding one proves
  // that the field is still a map.
  const std::vector<Case> records = {
      {"kestro_event_protocol.KestroEvent", true},
      {"kestro_event_protocol.ReferencedMessageInfo", true},
      {"kestro_event_protocol.ConversationCoreInfo.ExtEntry", true},
      {"kestro_event_protocol.ToPushModeEvent", false},
      {"kestro_event_protocol.DeleteStrangerMessageEvent", false},
      {"pellow_biz_event_protocol.PellowEvent", true},
      {"pellow_biz_event_protocol.CoreInfoChange", true},
      {"pellow_biz_event_protocol.ReferencedMessageInfo", true},
      {"zvk_protocol.ImEvent", true},
      {"zvk_protocol.MarkStrangerReadEvent", true},
      {"zvk_protocol.ReferencedMessageInfo", false},
      {"zvk_protocol.CoreInfoChange", false},
      {"im_proto_model.MessageEvent.ReqBaseEntry", true},
      {"im_proto_model.MessageBody.PropertyListEntry", true},
      {"im_proto_model.KafkaBizMessage", true},
      {"im_proto_model.KafkaAuditMessage", true},
      {"proto_repush.RepushEvent", true},
  };
  for (const auto& c : records) {
    // Comparing the null check with the flag covers both directions in one line. The name is
    // streamed because a mismatch would otherwise print just two booleans.
    EXPECT_EQ(pool().FindMessageTypeByName(c.fullName) != nullptr, c.present) << c.fullName;
  }
  const std::vector<Case> enums = {
      {"kestro_event_protocol.EventType", true},
      {"pellow_biz_event_protocol.PellowEventType", true},
      {"pellow_biz_event_protocol.ReferencedMsgStatusInfo", true},
      {"zvk_protocol.EventType", true},
      {"zvk_protocol.ReferencedMsgStatusInfo", false},
      {"im_proto_model.MsgTraceMetrics", true},
      {"im_proto_model.ApplyNoticeType", true},
      {"proto_repush.DevicePlatform", true},
  };
  for (const auto& c : enums) {
    EXPECT_EQ(pool().FindEnumTypeByName(c.fullName) != nullptr, c.present) << c.fullName;
  }
}

TEST(EventModelRegistry, DeclarationDetailsPeersDependOn) {
  // Oneof sizes differ: the kestro envelope lacks the stranger and push-mode events.
  EXPECT_EQ(ke::KestroEvent::descriptor()->FindOneofByName("event_data")->field_count(), 9);
  EXPECT_EQ(pe::PellowEvent::descriptor()->FindOneofByName("event_data")->field_count(), 13);
  EXPECT_EQ(zv::ImEvent::descriptor()->FindOneofByName("event_data")->field_count(), 13);

  // field(8) is a zero-based position in declaration order, not a field number. The ninth declared
  // field is update_time and its number is 12, so moving a declaration breaks this check even
  // though the wire format stays the same.
  const pb::Descriptor* biz = md::KafkaBizMessage::descriptor();
  EXPECT_EQ(biz->field(8)->name(), "update_time");
  EXPECT_EQ(biz->field(8)->number(), 12);
  // Without a oneof, several bodies can be set side by side, which the "biz bodies by number" row
  // relies on. A proto3 optional field would also raise this count, since it is stored as a
  // synthetic oneof.
  EXPECT_EQ(biz->oneof_decl_count(), 0);

  EXPECT_TRUE(md::MessageBody::descriptor()->FindFieldByName("bitmap")->options().deprecated());
  // A plain int32 rather than an enum type. Changing it would keep the bytes the same but alter
  // the generated accessors and the descriptor.
  EXPECT_EQ(md::MessageBody::descriptor()->FindFieldByName("encrypted_type")->type(), pb::FieldDescriptor::TYPE_INT32);
  // A map field's message_type() is its entry type, where field 0 is the key and field 1 the
  // value. The key is a bare int32, so numbers outside MsgTraceMetrics can be stored, as
  // TraceMetricsTakeAnyKeyInDeterministicOrder does with 99 and -1.
  EXPECT_EQ(md::MsgTrace::descriptor()->FindFieldByName("metrics")->message_type()->field(0)->type(),
            pb::FieldDescriptor::TYPE_INT32);
  // Enum values are scoped beside their enum, not inside it, so the full name is package plus
  // value with no enum name between them. Two enums in one package therefore can't share a value
  // name.
  EXPECT_NE(pool().FindEnumValueByName("im_proto_model.OUTER_ENCRPYT"), nullptr);
}

// One record and its exact encoding. The hex serves twice, as the expected output and as the input
// for reading back, so it has to be the form we write and not merely one that parses.
struct GoldenCase {
  const char* name;
  std::shared_ptr<pb::Message> msg;
  // Lower-case byte pairs with single spaces between them, because the comparison is made on the
  // text.
  const char* hex;
};

TEST(EventModelWire, GoldenBytes) {
  // To read a row, decode the tag as a varint: the low three bits are the wire type and the rest
  // is the field number. "82 01 01 61" starts with 2 + 128 = 130, which is 16 * 8 + 2, so field
  // 16, length-delimited, then length 1 and the letter a. No map in these rows has more than one
  // entry, so the bytes don't hinge on map order.
  const std::vector<GoldenCase> cases = {
      // Shared records.
      {"core info con_id", build<ke::ConversationCoreInfo>([](auto& m) { m.set_con_id("a"); }), "82 01 01 61"},
      {"core info mode", build<zv::ConversationCoreInfo>([](auto& m) { m.set_mode(1); }), "88 01 01"},
      {"core info empty ext entry", build<pe::ConversationCoreInfo>([](auto& m) { (*m.mutable_ext())[""] = ""; }),
       "62 04 0a 00 12 00"},
      {"device version_code", build<ke::DeviceInfo>([](auto& m) { m.set_version_code("1"); }), "3a 01 31"},
      {"device empty", build<zv::DeviceInfo>([](auto&) {}), ""},
      {"ref visible packed", build<pe::ReferencedMessageInfo>([](auto& m) {
         // Packed form: one tag for the whole list, 2a for field 5, then the byte length 02 and
         // the bare values 01 02.
         m.add_visible_users(1);
         m.add_visible_users(2);
       }),
       "2a 02 01 02"},
      // Message events.
      {"send empty ref_msg_info", build<ke::SendMessageEvent>([](auto& m) { m.mutable_ref_msg_info(); }), "8a 02 00"},
      {"send mentioned packed", build<zv::SendMessageEvent>([](auto& m) {
         m.add_memtioned_users(1);
         m.add_memtioned_users(2);
       }),
       "c2 01 02 01 02"},
      {"send push allowed", build<pe::SendMessageEvent>([](auto& m) { m.set_is_push_allowed(true); }), "f0 01 01"},
      {"send push not allowed", build<pe::SendMessageEvent>([](auto& m) { m.set_is_push_allowed(false); }), ""},
      // Conversation events.
      {"delete conversation", build<ke::DeleteConversationEvent>([](auto& m) {
         // Numbers run 1 to 4 in the order set here: 08 01, then 12 01 61 for the text, 18 02 and
         // 20 03.
         m.set_user_id(1);
         m.set_conversation_id("a");
         m.set_conversation_type(2);
         m.set_conversation_short_id(3);
       }),
       "08 01 12 01 61 18 02 20 03"},
      {"mark stranger read", build<zv::MarkStrangerReadEvent>([](auto& m) {
         // The bytes are the same as for the delete conversation row, so the payload alone can't
         // tell the two events apart. The reader has to know the type from the envelope member
         // that carries it.
         m.set_user_id(1);
         m.set_conversation_id("a");
         m.set_conversation_type(2);
         m.set_conversation_short_id(3);
       }),
       "08 01 12 01 61 18 02 20 03"},
      {"push mode conversation_id", build<pe::ToPushModeEvent>([](auto& m) { m.set_conversation_id("a"); }),
       "1a 01 61"},
      {"push mode member_ids packed", build<zv::ToPushModeEvent>([](auto& m) {
         // The length counts bytes, not elements: 1 takes one byte and 300 takes two, giving 03.
         // 300 is ac 02 because ac holds the low seven bits, 44, plus the continuation bit, and 02
         // adds 2 * 128 = 256.
         m.add_member_ids(1);
         m.add_member_ids(300);
       }),
       "22 03 01 ac 02"},
      {"push mode negative mode", build<pe::ToPushModeEvent>([](auto& m) { m.set_mode(-1); }),
       "30 ff ff ff ff ff ff ff ff ff 01"},
      {"kestro mark read ext", build<ke::MarkReadEvent>([](auto& m) { (*m.mutable_ext())["k"] = "v"; }),
       "3a 06 0a 01 6b 12 01 76"},
      // Conversation info events: zvk numbers one lower after conversation_type.
      {"kestro modify conversation_id", build<ke::ModifyConvCoreInfoEvent>([](auto& m) { m.set_conversation_id("a"); }),
       "1a 01 61"},
      {"zvk modify conversation_id", build<zv::ModifyConvCoreInfoEvent>([](auto& m) { m.set_conversation_id("a"); }),
       "12 01 61"},
      {"pellow modify operator", build<pe::ModifyConvCoreInfoEvent>([](auto& m) { m.set_operator_(1); }), "20 01"},
      {"zvk modify operator", build<zv::ModifyConvCoreInfoEvent>([](auto& m) { m.set_operator_(1); }), "18 01"},
      {"kestro modify empty core_info", build<ke::ModifyConvCoreInfoEvent>([](auto& m) { m.mutable_core_info(); }),
       "2a 00"},
      {"zvk modify empty core_info", build<zv::ModifyConvCoreInfoEvent>([](auto& m) { m.mutable_core_info(); }),
       "22 00"},
      {"set core empty core_info", build<pe::SetConvCoreInfoEvent>([](auto& m) { m.mutable_core_info(); }), "22 00"},
      {"setting only is_set_mute", build<ke::SetConversationSettingInfoEvent>([](auto& m) { m.set_is_set_mute(true); }),
       "38 01"},
      {"setting all defaults", build<zv::SetConversationSettingInfoEvent>([](auto&) {}), ""},
      // Envelopes: the shared trailing fields sit at 27.., 37.. and 17.. per variant.
      {"kestro event_type", build<ke::KestroEvent>([](auto& m) { m.set_event_type(ke::DELETE_MESSAGE_EVENT); }),
       "e8 01 01"},
      {"pellow event_type", build<pe::PellowEvent>([](auto& m) { m.set_event_type(pe::DELETE_MESSAGE_EVENT); }),
       "b8 02 01"},
      {"zvk event_type", build<zv::ImEvent>([](auto& m) { m.set_event_type(zv::DELETE_MESSAGE_EVENT); }), "98 01 01"},
      {"zvk event_type default", build<zv::ImEvent>([](auto& m) { m.set_event_type(zv::SEND_MESSAGE_EVENT); }), ""},
      {"kestro timestamp", build<ke::KestroEvent>([](auto& m) { m.set_timestamp(1); }), "f0 01 01"},
      {"pellow timestamp", build<pe::PellowEvent>([](auto& m) { m.set_timestamp(1); }), "c0 02 01"},
      {"zvk timestamp", build<zv::ImEvent>([](auto& m) { m.set_timestamp(1); }), "a0 01 01"},
      {"kestro app and owner", build<ke::KestroEvent>([](auto& m) {
         // Set in the opposite order to the expected bytes on purpose: output follows field
         // numbers, so app_id (08, field 1) comes before owner_id (80 02, which is 256 = 32 * 8,
         // field 32).
         m.set_owner_id(1);
         m.set_app_id(1);
       }),
       "08 01 80 02 01"},
      {"kestro sender_uid", build<ke::KestroEvent>([](auto& m) { m.set_sender_uid(1); }), "88 01 01"},
      {"kestro empty device", build<ke::KestroEvent>([](auto& m) { m.mutable_device_info(); }), "da 01 00"},
      {"pellow empty device", build<pe::PellowEvent>([](auto& m) { m.mutable_device_info(); }), "aa 02 00"},
      {"zvk empty device", build<zv::ImEvent>([](auto& m) { m.mutable_device_info(); }), "8a 01 00"},
      {"empty send member", build<pe::PellowEvent>([](auto& m) { m.mutable_send_message_event(); }), "1a 00"},
      {"kestro header empty value", build<ke::KestroEvent>([](auto& m) { (*m.mutable_headers())["a"] = ""; }),
       "e2 01 05 0a 01 61 12 00"},
      {"pellow header empty value", build<pe::PellowEvent>([](auto& m) { (*m.mutable_headers())["a"] = ""; }),
       "b2 02 05 0a 01 61 12 00"},
      {"zvk header empty value", build<zv::ImEvent>([](auto& m) { (*m.mutable_headers())["a"] = ""; }),
       "92 01 05 0a 01 61 12 00"},
      // Server message model.
      {"body app_id", build<md::MessageBody>([](auto& m) { m.set_app_id(1); }), "80 01 01"},
      {"body empty reference", build<md::MessageBody>([](auto& m) { m.mutable_referenced_message_info(); }),
       "ba 01 00"},
      {"event req_base last", build<md::MessageEvent>([](auto& m) {
         (*m.mutable_req_base())["k"] = "v";
         // Set after the map yet written before it. This field is 22 (b0 01 = 176), while req_base
         // sits at 100 (a2 06 = 802 = 100 * 8 + 2) and so ends the record.
         m.set_async_saved_success(true);
       }),
       "b0 01 01 a2 06 06 0a 01 6b 12 01 76"},
      {"event ignore badge", build<md::MessageEvent>([](auto& m) { m.set_ignore_badge_count(true); }), "80 01 01"},
      {"event empty router", build<md::MessageEvent>([](auto& m) { m.mutable_messagerouter(); }), "3a 00"},
      {"router lists packed", build<md::MessageRouter>([](auto& m) {
         // A list with one element is still packed, so each value gets a tag, a length of 01 and
         // then itself. The fields are 2, 5 and 6.
         m.add_assign_users(1);
         m.add_ignore_user_inbox(2);
         m.add_ignore_quorlane_push(3);
       }),
       "12 01 01 2a 01 02 32 01 03"},
      // Queue records.
      {"push empty body", build<md::KafkaPushMessage>([](auto& m) { m.mutable_message_body(); }), "2a 00"},
      {"sync empty body", build<md::KafkaSyncMessage>([](auto& m) { m.mutable_message_body(); }), "42 00"},
      {"sync headers", build<md::KafkaSyncMessage>([](auto& m) {
         (*m.mutable_header())["h"] = "";
         (*m.mutable_request_header())["r"] = "";
         // Output order again differs from call order: app_id is field 1, request_header is 13
         // (6a) and header is 18 (92 01), so the "r" entry precedes the "h" entry.
         m.set_app_id(1);
       }),
       "08 01 6a 05 0a 01 72 12 00 92 01 05 0a 01 68 12 00"},
      {"push results in order", build<md::KafkaPushMessage>([](auto& m) {
         // Repeated messages can't be packed, so each element repeats the tag 32 with its own
         // length. Elements keep the order in which they were added and are not sorted: device 2
         // stays ahead of device 1.
         m.add_push_result()->set_device_id(2);
         m.add_push_result()->set_device_id(1);
       }),
       "32 02 08 02 32 02 08 01"},
      {"biz customed type", build<md::KafkaBizMessage>([](auto& m) { m.set_customedconversationtype(1); }), "80 01 01"},
      {"biz bodies by number", build<md::KafkaBizMessage>([](auto& m) {
         // update_time is field 12 and lands between the two bodies, fields 11 and 15. The bodies
         // are present but empty, and presence alone writes a tag and a zero length.
         m.set_update_time(1);
         m.mutable_conversationmessagebody();
         m.mutable_ownermessagebody();
       }),
       "5a 00 60 01 7a 00"},
      {"conv info modify time", build<md::ConversationInfo>([](auto& m) { m.set_modifytime(1); }), "80 01 01"},
      {"conv info operator", build<md::ConversationInfo>([](auto& m) { m.set_operator_(1); }), "a8 01 01"},
      {"conv info extra", build<md::ConversationInfo>([](auto& m) { (*m.mutable_extra())["a"] = "b"; }),
       "8a 01 06 0a 01 61 12 01 62"},
      {"added participants packed", build<md::ConversationUserMessageBody>([](auto& m) {
         m.add_added_participant(1);
         m.add_added_participant(300);
       }),
       "0a 03 01 ac 02"},
      {"modified user empty before", build<md::ModifiedConversationUser>([](auto& m) { m.mutable_before(); }), "0a 00"},
      {"audit user ids packed", build<md::SendApplyBody>([](auto& m) {
         m.add_audit_user_ids(1);
         m.add_audit_user_ids(2);
       }),
       "22 02 01 02"},
      {"repeated apply", build<md::SendApplyBody>([](auto& m) { m.set_repeated_apply(true); }), "28 01"},
      {"audit three bodies", build<md::KafkaAuditMessage>([](auto& m) {
         // The three bodies can be present together, whatever notice_type says; the schema does
         // not tie them to each other. notice_type is set last but leads the output as field 5,
         // and ACK_APPLY is written as 03.
         m.mutable_ack_apply();
         m.mutable_send_apply();
         m.mutable_receive_audit();
         m.set_notice_type(md::ACK_APPLY);
       }),
       "28 03 32 00 3a 00 42 00"},
      // Re-push.
      {"repush retry", build<rp::RepushEvent>([](auto& m) { m.set_retry_count(1); }), "48 01"},
      {"repush zero devices", build<rp::RepushEvent>([](auto& m) {
         // An element with nothing set still counts, so it is written as 1a 00 and the list keeps
         // its length of two. The second element holds platform in field 3 with IOS as 2.
         m.add_devices();
         m.add_devices()->set_platform(rp::IOS);
       }),
       "1a 00 1a 02 18 02"},
      {"repush empty", build<rp::RepushEvent>([](auto&) {}), ""},
  };
  // Each row is checked in both directions: writing gives the hex, and parsing the hex into a new
  // record of the same type and writing that gives the hex again.
  for (const auto& c : cases) {
    EXPECT_EQ(wireHex(*c.msg), c.hex) << c.name;
    // Every golden form must also read back into an equal record.
    std::unique_ptr<pb::Message> back(c.msg->New());
    // A record that failed to parse may be half filled, so comparing its bytes would add a
    // misleading second failure.
    ASSERT_TRUE(back->ParseFromString(fromHex(c.hex))) << c.name;
    EXPECT_EQ(wireHex(*back), c.hex) << c.name;
  }
}

// Input and expected output are kept apart because reading accepts more forms than writing
// produces.
struct ReparseCase {
  const char* name;
  // Borrowed, not owned. It points at the type's immutable default instance, which lives as long
  // as the program, and it serves just to create an empty record of the right type.
  const pb::Message* prototype;
  const char* input;
  const char* written;
  // Top-level entries expected in the unknown field set after the parse; 0 means that what was
  // read landed in declared fields.
  int unknown;
};

// Inputs a peer may send that differ from what we write: unpacked lists, unlisted enum numbers,
// non-canonical bools, fields of another variant.
TEST(EventModelWire, ParsesWhatPeersSendAndWritesItBack) {
  // Lists may arrive packed, unpacked or as a mix, and values are appended in order of arrival: 1,
  // then 2 and 3 from a packed run, then 4 are written back as one packed list of four. Unlisted
  // enum numbers stay in their field since proto3 enums are open. A non-zero bool varint reads as
  // true and is written as 1, so 38 05 turns into 38 01.
  const std::vector<ReparseCase> cases = {
      {"unpacked mentioned", &ke::SendMessageEvent::default_instance(), "c0 01 01 c0 01 02", "c2 01 02 01 02", 0},
      {"mixed packed and unpacked", &pe::SendMessageEvent::default_instance(), "c0 01 01 c2 01 02 02 03 c0 01 04",
       "c2 01 04 01 02 03 04", 0},
      {"unpacked visible", &ke::ReferencedMessageInfo::default_instance(), "28 01 28 02", "2a 02 01 02", 0},
      {"unpacked member ids", &zv::ToPushModeEvent::default_instance(), "20 01 20 ac 02", "22 03 01 ac 02", 0},
      {"unpacked participants", &md::ConversationUserMessageBody::default_instance(), "08 01 08 ac 02",
       "0a 03 01 ac 02", 0},
      {"mixed audit ids", &md::SendApplyBody::default_instance(), "20 01 22 01 02 20 03", "22 03 01 02 03", 0},
      {"unpacked router", &md::MessageRouter::default_instance(), "10 01 28 02 30 03", "12 01 01 2a 01 02 32 01 03", 0},
      {"ref status 9", &pe::ReferencedMessageInfo::default_instance(), "20 09", "20 09", 0},
      {"kestro event_type 8", &ke::KestroEvent::default_instance(), "e8 01 08", "e8 01 08", 0},
      {"app encrypted 5", &md::MessageBody::default_instance(), "90 01 05", "90 01 05", 0},
      {"push code 7", &md::PushResult::default_instance(), "10 07", "10 07", 0},
      {"biz conversation type 2", &md::KafkaBizMessage::default_instance(), "30 02", "30 02", 0},
      {"ack status 7", &md::AckApplyBody::default_instance(), "20 07", "20 07", 0},
      {"notice type 7", &md::KafkaAuditMessage::default_instance(), "28 07", "28 07", 0},
      {"device platform 9", &rp::Device::default_instance(), "18 09", "18 09", 0},
      {"bool varint 2", &md::PushMessage::default_instance(), "38 02", "38 01", 0},
      {"setting flag varint 5", &ke::SetConversationSettingInfoEvent::default_instance(), "38 05", "38 01", 0},
      {"bitmap arbitrary bytes", &md::MessageBody::default_instance(), "62 02 ff fe", "62 02 ff fe", 0},
      {"extra_info arbitrary bytes", &zv::SendMessageEvent::default_instance(), "fa 01 02 ff fe", "fa 01 02 ff fe", 0},
      {"last oneof member wins", &zv::ImEvent::default_instance(), "1a 00 5a 00", "5a 00", 0},
      {"sync unknown field 7", &md::KafkaSyncMessage::default_instance(), "08 01 38 05", "08 01 38 05", 1},
      {"kestro recall as pellow", &pe::RecallMessageEvent::default_instance(),
       "08 01 12 01 61 18 03 20 04 28 05 30 06 38 07", "08 01 12 01 61 18 03 20 04 28 05 30 06 38 07", 2},
      {"kestro send type as zvk", &zv::SendMessageEvent::default_instance(), "08 01 8a 02 00 92 02 01 74",
       "08 01 8a 02 00 92 02 01 74", 2},
      {"kestro delete as stranger delete", &zv::DeleteStrangerMessageEvent::default_instance(), "08 01 28 05 30 06",
       "08 01 28 05 30 06", 1},
      // Unknown fields go after known ones, so the ext entry moves behind index.
      {"kestro mark read ext as pellow", &pe::MarkReadEvent::default_instance(), "3a 06 0a 01 6b 12 01 76 30 09",
       "30 09 3a 06 0a 01 6b 12 01 76", 1},
      {"core info no fields", &pe::CoreInfoChange::default_instance(), "08 01", "08 01", 1},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pb::Message> msg(c.prototype->New());
    // Unknown fields and unlisted enum numbers don't make a parse fail, so success here says
    // little about the result. The two checks below do the real work.
    ASSERT_TRUE(msg->ParseFromString(fromHex(c.input))) << c.name;
    EXPECT_EQ(wireHex(*msg), c.written) << c.name;
    // Needed because the bytes alone can't show where a value went. "20 09" comes back unchanged
    // with no unknown entry, since the status field holds it, while "08 01" on CoreInfoChange
    // comes back unchanged with one, since no field there can. In the kestro send row the two
    // unknown entries are fields 33 (8a 02) and 34 (92 02).
    EXPECT_EQ(unknownCount(*msg), c.unknown) << c.name;
  }
}

TEST(EventModelWire, InvalidUtf8InTextFailsTheParse) {
  // The byte ff can't occur in UTF-8, so this text is invalid wherever it is placed. The same two
  // bytes pass in the bitmap and extra_info rows above, where the test expects arbitrary bytes to
  // survive.
  const std::string bad = "\xff\xfe";
  struct Case {
    const char* name;
    std::shared_ptr<pb::Message> msg;
  };
  // The rows put the text in a plain field, a map key, a map value and a nested message, since
  // each place is reached by a different part of the parser. Capturing bad by reference works
  // because build() runs the lambda before it returns.
  const std::vector<Case> cases = {
      {"device_id", build<ke::DeviceInfo>([&](auto& m) { m.set_device_id(bad); })},
      {"core info ext key", build<zv::ConversationCoreInfo>([&](auto& m) { (*m.mutable_ext())[bad] = "v"; })},
      {"send content", build<pe::SendMessageEvent>([&](auto& m) { m.set_content(bad); })},
      {"kestro send type", build<ke::SendMessageEvent>([&](auto& m) { m.set_type(bad); })},
      {"send mode_ext value", build<zv::SendMessageEvent>([&](auto& m) { (*m.mutable_mode_ext())["k"] = bad; })},
      {"mark read groud_id", build<pe::MarkReadEvent>([&](auto& m) { m.set_groud_id(bad); })},
      {"push mode extra key", build<zv::ToPushModeEvent>([&](auto& m) { (*m.mutable_extra())[bad] = ""; })},
      {"envelope header value", build<ke::KestroEvent>([&](auto& m) { (*m.mutable_headers())["h"] = bad; })},
      {"envelope member",
       build<zv::ImEvent>([&](auto& m) { m.mutable_recall_message_event()->set_conversation_id(bad); })},
      {"body property_list key",
       build<md::MessageBody>([&](auto& m) { (*m.mutable_property_list())[bad].add_items()->set_value("v"); })},
      {"body user_profile value", build<md::MessageBody>([&](auto& m) { (*m.mutable_user_profile())["k"] = bad; })},
      {"event req_base value", build<md::MessageEvent>([&](auto& m) { (*m.mutable_req_base())["k"] = bad; })},
      {"sync header key", build<md::KafkaSyncMessage>([&](auto& m) { (*m.mutable_header())[bad] = ""; })},
      {"audit reason in body",
       build<md::KafkaAuditMessage>([&](auto& m) { m.mutable_receive_audit()->set_apply_reason(bad); })},
      {"repush payload", build<rp::RepushEvent>([&](auto& m) { m.set_payload(bad); })},
  };
  for (const auto& c : cases) {
    // Serializing only logs the fault and writes the bytes unchanged; the reader is the one that refuses.
    std::string bytes;
    ASSERT_TRUE(c.msg->SerializePartialToString(&bytes)) << c.name;
    // Proves that the invalid text really reached the output. Without this, the refusal below
    // could come from something else, or the row could be testing an empty record.
    EXPECT_NE(bytes.find(bad), std::string::npos) << c.name;
    std::unique_ptr<pb::Message> back(c.msg->New());
    EXPECT_FALSE(back->ParseFromString(bytes)) << c.name;
  }
}

TEST(EventModelWire, SharedRecordsReadAcrossVariants) {
  // This record has the same field numbers in both variants, so the zvk reader takes in everything
  // with nothing unknown and reproduces the bytes exactly. A single map entry keeps that last
  // comparison independent of map order.
  ke::ConversationCoreInfo core;
  core.set_con_short_id(7);
  core.set_name("n");
  core.set_con_id("c");
  core.set_mode(2);
  (*core.mutable_ext())["k"] = "v";
  const std::string bytes = core.SerializePartialAsString();
  zv::ConversationCoreInfo asZvk;
  ASSERT_TRUE(asZvk.ParseFromString(bytes));
  EXPECT_EQ(unknownCount(asZvk), 0);
  EXPECT_EQ(asZvk.ext().at("k"), "v");
  EXPECT_EQ(asZvk.SerializePartialAsString(), bytes);

  // A kestro core-info change read by zvk keeps only the type: every other field moved number.
  ke::ModifyConvCoreInfoEvent modify;
  // Values are distinct and non-zero, so a field that ended up in the wrong place would show, and
  // none is left out of the output for being a default.
  modify.set_conversation_type(3);
  modify.set_conversation_short_id(4);
  modify.set_conversation_id("a");
  modify.set_operator_(5);
  modify.mutable_core_info()->set_name("n");
  zv::ModifyConvCoreInfoEvent modifyAsZvk;
  ASSERT_TRUE(modifyAsZvk.ParseFromString(modify.SerializePartialAsString()));
  EXPECT_EQ(modifyAsZvk.conversation_type(), 3);
  EXPECT_TRUE(modifyAsZvk.conversation_id().empty());
  EXPECT_EQ(modifyAsZvk.operator_(), 0);
  EXPECT_FALSE(modifyAsZvk.has_core_info());
  // The four are the short id, the conversation id, the operator and the core info. A number that
  // exists on both sides but with another wire type is treated as unknown: kestro sends
  // conversation_id as field 3, length-delimited, while zvk has the varint operator there. With
  // equal wire types the value would have slipped into the wrong field unnoticed.
  EXPECT_EQ(unknownCount(modifyAsZvk), 4);

  zv::ImEvent event;
  event.mutable_device_info()->set_device_id("d");
  (*event.mutable_headers())["h"] = "v";
  event.set_event_type(zv::RECALL_MESSAGE_EVENT);
  // Chosen wider than 32 bits, with 5 in the low half, so that the narrowing in the kestro reader
  // becomes visible below.
  event.set_timestamp((int64_t{1} << 32) + 5);
  const std::string eventBytes = event.SerializePartialAsString();

  ke::KestroEvent asKestro;
  ASSERT_TRUE(asKestro.ParseFromString(eventBytes));
  // Fields 19 and 20 are varints on both sides, so kestro accepts them under another meaning: the
  // event type, 7, appears as sender_role, and the timestamp appears as receiver_role cut to its
  // low 32 bits, 5. No error is raised, so the reader must know which variant it was sent.
  EXPECT_EQ(asKestro.sender_role(), 7);
  EXPECT_EQ(asKestro.receiver_role(), 5);
  EXPECT_EQ(asKestro.sender_uid(), 0);
  EXPECT_EQ(asKestro.receiver_uid(), 0);
  // The device and header records, fields 17 and 18, are length-delimited where kestro expects
  // varints. They go to the unknown set, and both uid fields stay 0.
  EXPECT_EQ(unknownCount(asKestro), 2);

  pe::PellowEvent asPellow;
  ASSERT_TRUE(asPellow.ParseFromString(eventBytes));
  // Pellow recognizes none of the four fields, yet it keeps them and writes the same bytes back,
  // so it can pass on an event it doesn't understand.
  EXPECT_EQ(unknownCount(asPellow), 4);
  EXPECT_EQ(asPellow.SerializePartialAsString(), eventBytes);
}

TEST(EventEnvelope, OneofHoldsOneMemberAndClearsAlone) {
  ke::KestroEvent event;
  event.set_app_id(3);
  (*event.mutable_headers())["h"] = "v";
  event.mutable_device_info()->set_channel("c");
  event.mutable_send_message_event()->set_content("x");
  EXPECT_EQ(event.event_data_case(), ke::KestroEvent::kSendMessageEvent);

  // Taking a mutable pointer to another member is enough to switch the oneof. It destroys the send
  // event, so pointers or references into that event must not be used afterwards.
  event.mutable_mark_read_event()->set_index(4);
  EXPECT_EQ(event.event_data_case(), ke::KestroEvent::kMarkReadEvent);
  EXPECT_FALSE(event.has_send_message_event());
  // Reading a member that isn't set returns its shared default instance and leaves the active
  // member alone, unlike the mutable accessor.
  EXPECT_EQ(event.send_message_event().content(), "");

  // Merging a source that holds no member must not drop the target's.
  ke::KestroEvent empty;
  event.MergeFrom(empty);
  EXPECT_EQ(event.mark_read_event().index(), 4);

  ke::KestroEvent other;
  other.mutable_mark_read_event()->set_groud_id("g");
  // Both sides hold the same member, so its contents merge field by field: index 4 stays and
  // groud_id is added. If the source held a different member, that one would replace the target's.
  event.MergeFrom(other);
  EXPECT_EQ(event.mark_read_event().index(), 4);
  EXPECT_EQ(event.mark_read_event().groud_id(), "g");

  // Clears just the oneof. The fields outside it, checked below, keep their values.
  event.clear_event_data();
  EXPECT_EQ(event.event_data_case(), ke::KestroEvent::EVENT_DATA_NOT_SET);
  EXPECT_EQ(event.app_id(), 3);
  EXPECT_EQ(event.headers().size(), 1u);
  EXPECT_EQ(event.device_info().channel(), "c");

  // The same member read twice merges rather than replaces.
  zv::ImEvent twice;
  // 42 is field 8, mark_read_event, sent twice: first with user_id 1 (08 01), then with index 2
  // (30 02). Both values survive, while replacing would have lost user_id.
  ASSERT_TRUE(twice.ParseFromString(fromHex("42 02 08 01 42 02 30 02")));
  EXPECT_EQ(twice.mark_read_event().user_id(), 1);
  EXPECT_EQ(twice.mark_read_event().index(), 2);
}

TEST(EventModelEnums, ValidityAcceptsExactlyDeclaredNumbers) {
  struct Case {
    const char* name;
    // Each enum has its own generated check function; std::function gives them one column type.
    std::function<bool(int)> isValid;
    std::vector<int> valid;
    std::vector<int> invalid;
  };
  // The numbers probe ends and gaps. The kestro EventType skips 2, 4, 6 and 8, while its zvk
  // namesake accepts 4 and 8, so the two checks are not interchangeable.
  const std::vector<Case> cases = {
      {"kestro EventType", ke::EventType_IsValid, {0, 1, 3, 5, 7, 9, 12}, {2, 4, 6, 8, 13}},
      {"pellow PellowEventType", pe::PellowEventType_IsValid, {0, 2, 8, 12}, {13, -1}},
      {"zvk EventType", zv::EventType_IsValid, {0, 4, 8, 12}, {13}},
      {"ReferencedMsgStatusInfo", ke::ReferencedMsgStatusInfo_IsValid, {0, 3}, {4, 9}},
      {"AppEncryptedType", md::AppEncryptedType_IsValid, {0, 10}, {1, 5}},
      {"PushErrorCode", md::PushErrorCode_IsValid, {0, 4, 500, 10401, 10501}, {5, 7, 10000}},
      {"ConversationType", md::ConversationType_IsValid, {0, 1, 3}, {2, 4}},
      {"ApplyStatusCode", md::ApplyStatusCode_IsValid, {0, 4}, {5, 7}},
      {"ApplyNoticeType", md::ApplyNoticeType_IsValid, {0, 3}, {4, 7}},
      {"DevicePlatform", rp::DevicePlatform_IsValid, {0, 8}, {9}},
  };
  for (const auto& c : cases) {
    for (int v : c.valid) EXPECT_TRUE(c.isValid(v)) << c.name << " " << v;
    // Being invalid here does not stop a number on the wire. Kestro event_type 8 and device
    // platform 9 fail this check yet are kept by the parse in the re-read table, so code that
    // switches on an enum has to handle unlisted values.
    for (int v : c.invalid) EXPECT_FALSE(c.isValid(v)) << c.name << " " << v;
  }
}

TEST(ServerModel, MergeReplacesMapValuesPerKey) {
  md::MessageBody target;
  (*target.mutable_property_list())["p"].add_items()->set_value("old");
  (*target.mutable_ext())["shared"] = "target";
  (*target.mutable_ext())["mine"] = "kept";
  md::MessageBody source;
  (*source.mutable_property_list())["p"].add_items()->set_value("new");
  (*source.mutable_ext())["shared"] = "source";

  // Map merging works per key, and the source's value replaces the target's as a whole, even when
  // that value is a message with a list inside.
  target.MergeFrom(source);
  // One item, not two: had the values been merged, the repeated items would have been appended and
  // "old" would still be first. The ASSERT also guards the items(0) access below.
  ASSERT_EQ(target.property_list().at("p").items_size(), 1);
  EXPECT_EQ(target.property_list().at("p").items(0).value(), "new");
  EXPECT_EQ(target.ext().at("shared"), "source");
  EXPECT_EQ(target.ext().at("mine"), "kept");
}

TEST(ServerModel, TraceMetricsTakeAnyKeyInDeterministicOrder) {
  md::MsgTrace trace;
  (*trace.mutable_metrics())[99] = 1;
  (*trace.mutable_metrics())[-1] = 2;
  (*trace.mutable_metrics())[md::PUSH] = 3;
  // Keys are sorted as signed numbers, so -1 comes first, then PUSH as 07, then 99 as 63,
  // regardless of insertion order. A negative int32 is sign-extended to 64 bits and takes ten
  // bytes, so the first entry is 1 + 10 + 2 = 13 bytes long, 0d.
  EXPECT_EQ(toHex(serializeDeterministic(trace)),
            "0a 0d 08 ff ff ff ff ff ff ff ff ff 01 10 02 0a 04 08 07 10 03 0a 04 08 63 10 01");
}

TEST(ServerModel, FieldlessRecordCarriesUnknownFieldsThroughMerge) {
  pe::CoreInfoChange source;
  // The type declares no fields, so whatever it reads goes into the unknown set, and that set is
  // its entire content.
  ASSERT_TRUE(source.ParseFromString(fromHex("08 01")));
  pe::CoreInfoChange target;
  ASSERT_TRUE(target.ParseFromString(fromHex("10 02")));
  target.MergeFrom(source);
  // The source's unknown fields are appended after the target's. They are not sorted by number, so
  // field 2 stays ahead of field 1.
  EXPECT_EQ(wireHex(target), "10 02 08 01");
  // Clear drops unknown fields as well, so a reused record does not leak bytes from an earlier
  // parse.
  target.Clear();
  EXPECT_EQ(wireHex(target), "");
}

}  // namespace

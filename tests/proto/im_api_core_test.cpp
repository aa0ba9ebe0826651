// Core server records: golden bytes, strict decoding, closed enumerations and the command and status tables.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "tests/proto/golden.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;
using wevra::test::fromHex;
using wevra::test::toHex;
using wevra::test::wireHex;

// Reaches the schema file through one generated record, since every descriptor points back to the
// file that declares it. MessageBody serves only as a handle here, and another record of the same
// file would give the same answer.
const FileDescriptor* imApiFile() { return im_proto::MessageBody::descriptor()->file(); }

// Records are named by their bare type name so that the tables below stay readable.
std::unique_ptr<Message> newRecord(const std::string& type) {
  // The generated pool knows the record types compiled into this binary and is searched by full
  // name, so the package is put in front: "Participant" becomes "im_proto.Participant". A misspelt
  // type gives null rather than a crash, and the callers that build the first record of a case
  // assert on that.
  const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName("im_proto." + type);
  if (d == nullptr) return nullptr;
  // GetPrototype hands out a shared default instance that belongs to the factory and must not be
  // deleted or changed. New() makes a separate empty record of the same type on the heap, and that
  // one belongs to the caller, hence the unique_ptr.
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Cases are written in text form; partial records are allowed so that incomplete ones can be built too.
bool fillFromText(const std::string& text, Message* msg) {
  // The parser clears the record before filling it, so nothing left in msg from earlier can leak
  // into a case. An unknown field name or a malformed value makes it return false, which the tests
  // assert on, so a typing error in a table row does not pass as an empty record.
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  return parser.ParseFromString(text, msg);
}

// Writes a record with its map entries sorted by key. Ordinary serialisation leaves the order of
// map entries open, so a golden string holding two entries of one map can only be compared against
// this form. Required fields are not checked on the way out.
std::string deterministicHex(const Message& msg) {
  std::string bytes;
  {
    // The inner scope matters. The coded stream works in a buffer that may be larger than what it
    // has written, and gives the unused tail back when it is destroyed. Reading the string before
    // both streams are gone could miss bytes or pick up surplus ones, so toHex runs after the
    // closing brace.
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream out(&raw);
    out.SetSerializationDeterministic(true);
    msg.SerializePartialToCodedStream(&out);
  }
  return toHex(bytes);
}

// What a dotted path of singular fields reads as; an absent sub-record reads as its default instance, as the
// generated getters do.
struct PathValue {
  // Presence belongs to the last field of the path and is kept apart from the value, because an
  // absent field with a declared default and a field holding that same number read alike.
  bool present = false;
  // Wide enough to hold each supported kind without loss: both signed widths, unsigned 32-bit
  // numbers, enum numbers, and bools as 0 or 1.
  int64_t value = 0;
};

// Walks the path one name at a time, stepping into a sub-record for each name followed by a dot
// and reading a number at the last one. For "conversation_core_info.block_source" on an empty
// ConversationInfoV2 the first round moves to the default ConversationCoreInfo and the second
// reads block_source there, giving value 1 and present false. Names before a dot must be singular
// record fields, since the reflection calls abort on other kinds.
PathValue readPath(const Message& root, std::string_view path) {
  const Message* cur = &root;
  PathValue out;
  while (true) {
    // Without a further dot this is npos, and substr(0, npos) then yields the whole remainder, so
    // the last name needs no branch of its own.
    const size_t dot = path.find('.');
    const std::string name(path.substr(0, dot));
    const FieldDescriptor* fd = cur->GetDescriptor()->FindFieldByName(name);
    // A wrong name marks the test as failed but lets it go on. The caller gets value 0 and present
    // false, so its own comparisons may report a second mismatch for the same path.
    if (fd == nullptr) {
      ADD_FAILURE() << "no field " << name << " in " << cur->GetDescriptor()->full_name();
      return out;
    }
    const Reflection* refl = cur->GetReflection();
    if (dot != std::string_view::npos) {
      // GetMessage leaves the record untouched. For an absent sub-record it returns the type's
      // shared default instance, which outlives this function, so cur stays valid. The mutable
      // variant would create the sub-record and change what the test is looking at.
      cur = &refl->GetMessage(*cur, fd);
      path.remove_prefix(dot + 1);
      continue;
    }
    // HasField is defined for singular fields only, so a path must not end in a repeated one. When
    // a sub-record on the way is absent, this asks its default instance, which has nothing set,
    // and the result is false.
    out.present = refl->HasField(*cur, fd);
    switch (fd->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out.value = refl->GetInt32(*cur, fd);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out.value = refl->GetInt64(*cur, fd);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out.value = refl->GetUInt32(*cur, fd);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out.value = refl->GetBool(*cur, fd) ? 1 : 0;
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // Reads the enum as a plain number, so tables can state 3 without naming the enumerator.
        // An undeclared number from the wire does not show up here, because it was put among the
        // unrecognised fields during parsing.
        out.value = refl->GetEnumValue(*cur, fd);
        break;
      // Strings, sub-records, floating point and unsigned 64-bit fields end up here. The failure
      // is recorded and the value stays 0.
      default:
        ADD_FAILURE() << name << " is not a number field";
        break;
    }
    return out;
  }
}

// One expectation about one field. A pair such as limit 50 with present false means the declared
// default shows through, while limit 0 with present true means a zero was really on the wire.
struct Read {
  const char* path;
  int64_t value;
  bool present;
};

// Checks value and presence separately for each path, so a failure says which of the two is off.
// An empty list checks nothing, which rows use when their text and bytes already say everything.
void expectReads(const Message& msg, const std::vector<Read>& reads) {
  for (const Read& r : reads) {
    const PathValue got = readPath(msg, r.path);
    EXPECT_EQ(got.value, r.value) << r.path;
    EXPECT_EQ(got.present, r.present) << r.path;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Encoding: the bytes a record is written as. Each record is also read back and must equal what was built, so
// every row is a round trip as well.

struct EncodeCase {
  // One row names a record type, its content in text form and the bytes expected for it. The hex
  // is compared as a string with the helper's output, so it has to keep that spelling: two
  // lower-case digits per byte with one space between.
  const char* type;
  const char* text;
  const char* hex;
  // Set for rows that hold several entries of one map, where the order of the output would
  // otherwise not be fixed. Rows that leave it out get false.
  bool deterministic = false;
};

// A tag is the field number times 8 plus the wire type, written as a varint. Field 16 holding a
// record gives 130, hence "82 01"; field 15 still fits one byte as "7a". A map entry is a small
// record with the key as field 1 and the value as field 2, so "0a 01 61 12 01 62" is a to b in 6
// bytes. Command 2002 is "d2 0f", and body field 604 gives 604 * 8 + 2 = 4834, written "e2 25". A
// negative number takes ten bytes, because it is sign-extended to 64 bits first.
const EncodeCase kEncodeCases[] = {
    // Fields from 16 up take two-byte tags; fields the library never reads still survive a round trip.
    {"MessageBody", R"(user_profile { key: "a" value: "b" })", "82 01 06 0a 01 61 12 01 62"},
    {"MessageBody",
     R"(index_in_conversation_v2: 1
        reference_info { referenced_message_id: 1 hint: "" ref_message_type: 7 referenced_message_status: AVAILABLE }
        index_in_conversation_v1: 2)",
     "88 01 01 92 01 08 08 01 12 00 18 07 20 00 98 01 02"},
    {"MessageBody", R"(property_list { key: "k" value { Items { uid: 1 value: "x" } } })",
     "7a 0c 0a 01 6b 12 07 0a 05 08 01 2a 01 78"},
    {"Participant", R"(blocked: BLOCK ext { key: "k" value: "v" })", "30 01 42 06 0a 01 6b 12 01 76"},
    {"ConversationCoreInfo", "block_source: BlockType_Normal", "c0 02 02"},
    {"ConversationSettingInfo", R"(ConvUnreadUnion {} ext_version { key: "k" version: 1 })",
     "fa 01 00 82 02 05 0a 01 6b 10 01"},
    {"ConvUnreadUnion", "ConvUnreadInfo { key: 3 value { badge_count: 1 } }", "0a 06 08 03 12 02 08 01"},
    {"ConversationInfoV2",
     R"(user_info {} conversation_core_info {} conversation_setting_info {} bots { ext { key: "a" value: "b" } })",
     "a2 01 00 92 03 00 9a 03 00 e2 03 09 9a 06 06 0a 01 61 12 01 62"},
    // Repeated records keep their arrival order.
    {"ConversationInfoV2",
     R"(mute_badge_count_infos { message_type: TYPE_MENTION badge_count: 2 }
        mute_badge_count_infos { message_type: TYPE_AUTO_SEND_BY_SERVER badge_count: 1 }
        bots { user_id: 9 } bots { user_id: 3 })",
     "5a 04 08 01 10 02 5a 04 08 03 10 01 e2 03 02 08 09 e2 03 02 08 03"},
    {"ConversationInfo", "server_unread_count: 1", "a0 01 01"},
    // Presence, not value, decides what is written.
    {"MessagesPerUserRequestBody", "cursor: 0 limit: 50", "08 00 10 32"},
    {"MessagesPerUserRequestBody", "limit: 0", "10 00"},
    {"MessagesPerUserInitV2RequestBody", "cursor: 5 init_sub_type: 2", "08 05 18 02"},
    // Declared out of number order, written in number order.
    {"GetMessagesCheckInfoInConversationRequestBody",
     R"(conversation_short_id: 1 conversation_id: "a" conversation_type: 1 max_index_v2: 50 min_index_v2: 1)",
     "10 01 2a 01 61 30 01 90 01 32 98 01 01"},
    {"GetMessagesCheckInfoInConversationRequestBody", "min_index_v2: 1 max_index_v2: 50 conversation_short_id: 1",
     "10 01 90 01 32 98 01 01"},
    // Repeated numbers are written unpacked, one tag per element.
    {"GetMessagesCheckInfoInConversationResponseBody", "index_v2_list: [1, 2, 300]", "78 01 78 02 78 ac 02"},
    {"MessagesCheckInfo", "indexes_checksum: 4294967295", "20 ff ff ff ff 0f"},
    {"MessagesCheckInfo", "msg_count: -1", "18 ff ff ff ff ff ff ff ff ff 01"},
    {"CreateConversationRequestBody", "participants: [7, 8]", "10 07 10 08"},
    {"CreateConversationV2RequestBody", R"(conversation_type: 2 participants: [7, 8] persistent: false name: "")",
     "08 02 10 07 10 08 18 00 32 00"},
    {"GetUnreadCountRequestBody", "conv_short_id: [1, 2]", "10 01 10 02"},
    {"GetUnreadCountResponseBody", "failed_conv_list: [1, 2]", "18 01 18 02"},
    {"SetBlocklistRequestBody", "blocklist: [1, 2]", "10 01 10 02"},
    {"BlockMembersResponseBody", "failed_members: [1, 2]", "08 01 08 02"},
    {"BatchUnmarkMessageRequestBody", "server_message_ids: [1, 2]", "20 01 20 02"},
    {"MarkMsgGetUnreadCountRequestBody", "tags: [1, 2]", "28 01 28 02"},
    {"UnReadCountReportResponseBody", "set_total_status: false", "08 00"},
    {"MarkConversationReadRequestBody", R"(conversation_type: -1 read_badge_count: 0 ticket: "t" server_message_id: 9)",
     "18 ff ff ff ff ff ff ff ff ff 01 40 00 4a 01 74 50 09"},
    {"BatchMarkConversationReadRequestBody", R"(mark_read_requests { conversation_id: "c" read_badge_count: 0 })",
     "0a 05 0a 01 63 40 00"},
    // The single-conversation index requests number short id 1, type 2, text id 3.
    {"GetConversationParticipantsReadIndexV3RequestBody",
     R"(conversation_id: "c" conversation_type: 2 conversation_short_id: 7)", "08 07 10 02 1a 01 63"},
    {"GetConversationParticipantsMinIndexV3RequestBody",
     R"(conversation_id: "c" conversation_type: 2 conversation_short_id: 7)", "08 07 10 02 1a 01 63"},
    {"BatchGetConversationParticipantsReadIndexRequestBody",
     R"(conversation_id: ["a", "b"] conversation_short_id: [1, 2] request_from: "impc-chat")",
     "0a 01 61 0a 01 62 10 01 10 02 1a 09 69 6d 70 63 2d 63 68 61 74"},
    {"ParticipantReadIndex", "user_id: 1 index: 2 index_min: 3", "08 01 18 02 28 03"},
    // Bodies without fields, or left empty, are zero bytes; inside the holders they are a tag and a zero length.
    {"SendUserActionResponseBody", "", ""},
    {"GetConfigsRequestBody", "", ""},
    {"GetBlockListRequestBody", "", ""},
    {"BlockConversationResponseBody", "", ""},
    {"MarkMessageRequestBody", "", ""},
    {"BatchMarkConversationReadRequestBody", "", ""},
    {"BatchMarkConversationReadResponseBody", "", ""},
    {"GetConversationParticipantsReadIndexV3ResponseBody", "", ""},
    {"ResponseBody", "send_user_action_body {}", "d2 19 00"},
    {"RequestBody", "get_configs_body {}", "8a 7e 00"},
    {"RequestBody", "get_unread_count_body {}", "f2 7e 00"},
    // Marking read goes out as command 2002 with its body under field 604.
    {"Request", "cmd: 2002 body { mark_conversation_read_body { read_badge_count: 0 } }",
     "08 d2 0f 42 05 e2 25 02 40 00"},
    // Deterministic output sorts map entries by key: byte order for text keys, integer order for number keys.
    {"ConversationSettingInfo", R"(ext { key: "b" value: "2" } ext { key: "a" value: "1" })",
     "4a 06 0a 01 61 12 01 31 4a 06 0a 01 62 12 01 32", true},
    {"ConversationCoreInfo", R"(ext { key: "b" value: "2" } ext { key: "a" value: "1" })",
     "5a 06 0a 01 61 12 01 31 5a 06 0a 01 62 12 01 32", true},
    {"SetConversationInfoRequestBody", R"(ext { key: "b" value: "2" } ext { key: "a" value: "1" })",
     "22 06 0a 01 61 12 01 31 22 06 0a 01 62 12 01 32", true},
    {"ConvUnreadUnion", "ConvUnreadInfo { key: 1 value {} } ConvUnreadInfo { key: -1 value {} }",
     "0a 0d 08 ff ff ff ff ff ff ff ff ff 01 12 00 0a 04 08 01 12 00", true},
};

// Each row goes from text to a record, from the record to bytes, and from the golden bytes back to
// a record. A failed ASSERT ends the whole test and skips the later rows, while a failed EXPECT
// only marks its row; the trace line tells which row it was.
TEST(ImApiCoreTest, EncodesGoldenBytesAndReadsThemBack) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto built = newRecord(c.type);
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(fillFromText(c.text, built.get()));
    // Most rows take the ordinary writer, so the usual output path is what gets pinned down. The
    // sorted writer is used just where the row asks for it.
    EXPECT_EQ(c.deterministic ? deterministicHex(*built) : wireHex(*built), c.hex);

    auto read = newRecord(c.type);
    // Reads the golden bytes from the table, not the bytes just written. A mistake shared by
    // writer and reader therefore cannot cancel itself out. This is the checking parse, so a row
    // whose record lacks a required field would fail here.
    ASSERT_TRUE(read->ParseFromString(fromHex(c.hex)));
    // The comparison takes presence into account, so "limit: 0" differs from an empty record. Map
    // fields are matched by key and not by position, which lets rows with two entries compare
    // equal whatever order they were read in.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*read, *built)) << read->ShortDebugString();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Decoding: what a record reads as after the checking parse, what it keeps among its unrecognised fields and what
// it writes out again. Enumerations are closed: an undeclared number leaves the field absent, reading the first
// declared value, and travels on untouched behind the known fields.

struct DecodeCase {
  // One row feeds raw bytes to a record type and states everything observable afterwards: whether
  // required fields are all there, the text form, the bytes written back and selected field reads.
  // The last is needed because the text form leaves out absent fields and so cannot show what they
  // read as.
  const char* type;
  const char* wire;
  bool complete;        // the checking parse accepts it
  const char* text;     // the record as read, unrecognised fields shown by number
  const char* rewrite;  // written out again; nullptr when it is the input itself
  // May be empty. Paths can be dotted to look inside sub-records.
  std::vector<Read> reads;
};

// Take Participant with "30 02" followed by an ext entry. Byte 30 is field 6 as a varint, and 2 is
// not a declared number of that enum, so blocked stays absent and 6: 2 is kept aside. On output
// ext, field 8, comes first and "30 02" follows it. For packed input, "7a 04 01 02 ac 02" is field
// 15 with four bytes holding 1, 2 and 300, since ac 02 is 44 + 2 * 128; written back, each number
// gets its own tag 78.
const DecodeCase kDecodeCases[] = {
    // Absent enum fields read as the first declared value, which is not always 0.
    {"ConvCountReport", "", true, "", nullptr, {{"conversation_type", 1, false}}},
    {"SendInputStatusRequestBody", "", true, "", nullptr, {{"status", 3, false}}},
    {"SendUserActionRequestBody", "", true, "", nullptr, {{"action_type", 1, false}}},
    {"ConversationCoreInfo", "", true, "", nullptr, {{"block_source", 1, false}, {"block_status", 0, false}}},
    {"GetBlockListRequestBody", "", true, "", nullptr, {{"conv_type", 1, false}}},
    {"ConversationsListRequestBody", "", true, "", nullptr, {{"policy", 1, false}}},
    {"MessagesInConversationRequestBody", "", true, "", nullptr, {{"direction", 1, false}, {"limit", 50, false}}},
    {"MessagesPerUserRequestBody", "", true, "", nullptr, {{"limit", 50, false}}},
    {"MessagesPerUserRequestBody", "10 00", true, "limit: 0", nullptr, {{"limit", 0, true}}},
    {"MarkMessageRequestBody", "", true, "", nullptr, {{"action_type", 0, false}}},
    {"MarkMessageResponseBody", "", true, "", nullptr, {{"status", 0, false}}},
    {"ReferenceInfo", "", false, "", nullptr, {{"referenced_message_status", 0, false}}},
    {"MuteReadBadgeCountInfo", "", false, "", nullptr, {{"message_type", 1, false}}},
    // Absent sub-records read as empty ones.
    {"ConversationInfoV2",
     "",
     true,
     "",
     nullptr,
     {{"conversation_core_info.inbox_type", 0, false}, {"conversation_core_info.block_source", 1, false}}},
    {"ConversationInfo",
     "",
     true,
     "",
     nullptr,
     {{"first_page_participants.has_more", 0, false}, {"first_page_participants.cursor", 0, false}}},

    // Undeclared enum numbers go to the unrecognised fields and are written back after the known fields.
    {"Participant", "30 01", true, "blocked: BLOCK", nullptr, {{"blocked", 1, true}}},
    {"Participant", "30 03", true, "6: 3", nullptr, {{"blocked", 0, false}}},
    {"Participant",
     "30 02 42 06 0a 01 6b 12 01 76",
     true,
     R"(ext { key: "k" value: "v" } 6: 2)",
     "42 06 0a 01 6b 12 01 76 30 02",
     {{"blocked", 0, false}}},
    {"ConversationCoreInfo", "c0 02 00", true, "40: 0", nullptr, {{"block_source", 1, false}}},
    {"ConversationCoreInfo", "70 02", true, "14: 2", nullptr, {{"block_status", 0, false}}},
    {"MessagesPerUserInitResponseBody", "30 07", true, "6: 7", nullptr, {{"init_type", 1, false}}},
    {"MessagesPerUserInitV2ResponseBody", "30 07", true, "6: 7", nullptr, {{"init_type", 1, false}}},
    {"ConversationsListRequestBody", "10 03", true, "2: 3", nullptr, {{"policy", 1, false}}},
    {"MessagesInConversationRequestBody", "20 03", true, "direction: FROM_LATEST", nullptr, {{"direction", 3, true}}},
    {"MessagesInConversationRequestBody", "20 04", true, "4: 4", nullptr, {{"direction", 1, false}}},
    {"SendUserActionRequestBody",
     "20 03 10 02",
     true,
     "conversation_type: 2 4: 3",
     "10 02 20 03",
     {{"action_type", 1, false}}},
    {"SendInputStatusRequestBody", "20 05", true, "4: 5", nullptr, {{"status", 3, false}}},
    {"ConvCountReport", "18 05 08 09", true, "conv_short_id: 9 3: 5", "08 09 18 05", {{"conversation_type", 1, false}}},
    {"CheckInBlockListRequestBody", "18 05", true, "3: 5", nullptr, {{"conv_type", 1, false}}},
    {"SetBlocklistRequestBody", "20 00", true, "4: 0", nullptr, {{"conv_type", 1, false}}},
    {"BlockMembersRequestBody", "08 02", true, "1: 2", nullptr, {{"block_status", 0, false}}},
    {"BlockConversationRequestBody", "20 02", true, "4: 2", nullptr, {{"block_status", 0, false}}},
    {"PullMarkMessageRequestBody", "38 04", true, "7: 4", nullptr, {{"action_type", 0, false}}},
    {"MarkMessageRequestBody", "30 04", true, "6: 4", nullptr, {{"action_type", 0, false}}},
    {"BatchUnmarkMessageRequestBody", "28 04", true, "5: 4", nullptr, {{"action_type", 0, false}}},
    {"MarkMessageResponseBody", "20 14", true, "4: 20", nullptr, {{"status", 0, false}}},
    {"BatchUnmarkMessageResponseBody", "20 c8 01", true, "4: 200", nullptr, {{"status", 0, false}}},
    // A required enum field with an undeclared number counts as missing, unless a valid number came earlier.
    {"MuteReadBadgeCountInfo",
     "08 05 10 01",
     false,
     "read_badge_count: 1 1: 5",
     "10 01 08 05",
     {{"message_type", 1, false}}},
    {"MuteReadBadgeCountInfo",
     "08 02 08 05 10 01",
     true,
     "message_type: TYPE_SEND_BY_GROUP_OWNER read_badge_count: 1 1: 5",
     "08 02 10 01 08 05",
     {{"message_type", 2, true}}},
    {"ReferenceInfo",
     "08 01 12 00 18 07 20 05",
     false,
     R"(referenced_message_id: 1 hint: "" ref_message_type: 7 4: 5)",
     nullptr,
     {{"referenced_message_status", 0, false}}},

    // Required fields: present counts, whatever the value.
    {"ConversationBadgeCountInfo",
     "08 01 10 02 18 03 22 00",
     true,
     R"(conversation_short_id: 1 badge_count: 2 conversation_index_v2: 3 conversation_id: "")",
     nullptr,
     {}},
    {"ConversationBadgeCountInfo",
     "08 01 10 02 18 03",
     false,
     "conversation_short_id: 1 badge_count: 2 conversation_index_v2: 3",
     nullptr,
     {}},
    {"UnReadCountReportResponseBody", "10 01", false, "failed_conv_list: 1", nullptr, {}},
    {"UnReadCountReportResponseBody",
     "08 00",
     true,
     "set_total_status: false",
     nullptr,
     {{"set_total_status", 0, true}}},
    {"ReferenceInfo",
     "08 01 18 07 20 00",
     false,
     "referenced_message_id: 1 ref_message_type: 7 referenced_message_status: AVAILABLE",
     nullptr,
     {}},

    // Undeclared field numbers are kept.
    {"ConversationCoreInfo", "50 07", true, "10: 7", nullptr, {}},
    {"ConversationInfoV2", "28 01", true, "5: 1", nullptr, {}},
    {"ConversationInfo", "38 01", true, "7: 1", nullptr, {}},
    {"BlockMembersRequestBody", "30 01", true, "6: 1", nullptr, {}},
    {"RequestBody", "d2 0c 00", true, R"(202: "")", nullptr, {}},

    // Any non-zero bool varint reads as true and is written back as 1.
    {"GetBlockListRequestBody", "18 05", true, "block_type: true", "18 01", {{"block_type", 1, true}}},

    // The packed form of a repeated number is accepted and appended in wire order; it is written unpacked.
    {"CreateConversationRequestBody", "12 02 07 08", true, "participants: 7 participants: 8", "10 07 10 08", {}},
    {"CreateConversationV2RequestBody", "12 02 07 08", true, "participants: 7 participants: 8", "10 07 10 08", {}},
    {"GetMessagesCheckInfoInConversationResponseBody",
     "7a 04 01 02 ac 02",
     true,
     "index_v2_list: 1 index_v2_list: 2 index_v2_list: 300",
     "78 01 78 02 78 ac 02",
     {}},
    {"GetUnreadCountRequestBody", "12 02 01 02", true, "conv_short_id: 1 conv_short_id: 2", "10 01 10 02", {}},
    {"GetUnreadCountResponseBody", "1a 02 01 02", true, "failed_conv_list: 1 failed_conv_list: 2", "18 01 18 02", {}},
    {"UnReadCountReportResponseBody",
     "08 01 12 02 01 02",
     true,
     "set_total_status: true failed_conv_list: 1 failed_conv_list: 2",
     "08 01 10 01 10 02",
     {}},
    {"SetBlocklistRequestBody", "12 02 01 02", true, "blocklist: 1 blocklist: 2", "10 01 10 02", {}},
    {"SetBlocklistResponseBody", "0a 02 01 02", true, "failed_list: 1 failed_list: 2", "08 01 08 02", {}},
    {"BlockMembersResponseBody", "0a 02 01 02", true, "failed_members: 1 failed_members: 2", "08 01 08 02", {}},
    {"BatchUnmarkMessageRequestBody",
     "22 02 01 02",
     true,
     "server_message_ids: 1 server_message_ids: 2",
     "20 01 20 02",
     {}},
    {"MarkMsgGetUnreadCountRequestBody", "2a 02 01 02", true, "tags: 1 tags: 2", "28 01 28 02", {}},
    {"MarkMsgUnreadCountReportResponseBody",
     "12 02 01 02",
     true,
     "failed_tag_list: 1 failed_tag_list: 2",
     "10 01 10 02",
     {}},
    {"MarkMsgGetUnreadCountResponseBody",
     "1a 02 01 02",
     true,
     "failed_tag_list: 1 failed_tag_list: 2",
     "18 01 18 02",
     {}},
    {"BatchGetConversationParticipantsReadIndexRequestBody",
     "12 01 05 10 03",
     true,
     "conversation_short_id: 5 conversation_short_id: 3",
     "10 05 10 03",
     {}},

    // A map key given twice keeps the later value.
    {"MessageBody",
     "4a 06 0a 01 6b 12 01 31 4a 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "4a 06 0a 01 6b 12 01 32",
     {}},
    {"MessageBody",
     "82 01 06 0a 01 6b 12 01 31 82 01 06 0a 01 6b 12 01 32",
     true,
     R"(user_profile { key: "k" value: "2" })",
     "82 01 06 0a 01 6b 12 01 32",
     {}},
    {"MessageBody",
     "7a 09 0a 01 6b 12 04 0a 02 08 01 7a 09 0a 01 6b 12 04 0a 02 08 02",
     true,
     R"(property_list { key: "k" value { Items { uid: 2 } } })",
     "7a 09 0a 01 6b 12 04 0a 02 08 02",
     {}},
    {"Participant",
     "42 06 0a 01 6b 12 01 31 42 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "42 06 0a 01 6b 12 01 32",
     {}},
    {"ConversationInfo",
     "52 06 0a 01 6b 12 01 31 52 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "52 06 0a 01 6b 12 01 32",
     {}},
    {"RobotInfo",
     "9a 06 06 0a 01 6b 12 01 31 9a 06 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "9a 06 06 0a 01 6b 12 01 32",
     {}},
    {"ConversationCoreInfo",
     "5a 06 0a 01 6b 12 01 31 5a 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "5a 06 0a 01 6b 12 01 32",
     {}},
    {"ConversationSettingInfo",
     "4a 06 0a 01 6b 12 01 31 4a 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "4a 06 0a 01 6b 12 01 32",
     {}},
    {"ConvUnreadUnion",
     "0a 06 08 03 12 02 08 01 0a 06 08 03 12 02 08 02",
     true,
     "ConvUnreadInfo { key: 3 value { badge_count: 2 } }",
     "0a 06 08 03 12 02 08 02",
     {}},
    {"GroupInfo",
     "52 06 0a 01 6b 12 01 31 52 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "52 06 0a 01 6b 12 01 32",
     {}},
    {"CreateConversationV2RequestBody",
     "5a 06 0a 01 6b 12 01 31 5a 06 0a 01 6b 12 01 32",
     true,
     R"(biz_ext { key: "k" value: "2" })",
     "5a 06 0a 01 6b 12 01 32",
     {}},
    {"SendUserActionRequestBody",
     "2a 06 0a 01 6b 12 01 31 2a 06 0a 01 6b 12 01 32",
     true,
     R"(extra { key: "k" value: "2" })",
     "2a 06 0a 01 6b 12 01 32",
     {}},
    {"SendInputStatusRequestBody",
     "2a 06 0a 01 6b 12 01 31 2a 06 0a 01 6b 12 01 32",
     true,
     R"(extra { key: "k" value: "2" })",
     "2a 06 0a 01 6b 12 01 32",
     {}},
    {"SetConversationInfoRequestBody",
     "22 06 0a 01 6b 12 01 31 22 06 0a 01 6b 12 01 32",
     true,
     R"(ext { key: "k" value: "2" })",
     "22 06 0a 01 6b 12 01 32",
     {}},
    {"BlockMembersRequestBody",
     "12 04 08 01 10 05 12 04 08 01 10 06",
     true,
     "block_time { key: 1 value: 6 }",
     "12 04 08 01 10 06",
     {}},
    {"BlockMembersRequestBody",
     "5a 06 0a 01 6b 12 01 31 5a 06 0a 01 6b 12 01 32",
     true,
     R"(biz_ext { key: "k" value: "2" })",
     "5a 06 0a 01 6b 12 01 32",
     {}},
    {"GetUnreadCountResponseBody",
     "12 04 08 01 10 05 12 04 08 01 10 06",
     true,
     "conv_unread_count { key: 1 value: 6 }",
     "12 04 08 01 10 06",
     {}},
    {"MarkMsgUnreadCountReportRequestBody",
     "2a 04 08 01 10 05 2a 04 08 01 10 06",
     true,
     "tag_unread_count { key: 1 value: 6 }",
     "2a 04 08 01 10 06",
     {}},
    {"MarkMsgGetUnreadCountResponseBody",
     "12 04 08 01 10 05 12 04 08 01 10 06",
     true,
     "tag_unread_count { key: 1 value: 6 }",
     "12 04 08 01 10 06",
     {}},
    // A map entry missing its value maps the key to zero; one missing its key counts as key zero.
    {"GetUnreadCountResponseBody",
     "12 02 08 04",
     true,
     "conv_unread_count { key: 4 value: 0 }",
     "12 04 08 04 10 00",
     {}},
    {"GetUnreadCountResponseBody",
     "12 02 10 05",
     true,
     "conv_unread_count { key: 0 value: 5 }",
     "12 04 08 00 10 05",
     {}},
};

// Runs each row through two parses of the same bytes, a checking one whose result is compared with
// the row, and a lenient one whose record is then examined. The lenient parse is what makes
// incomplete rows inspectable.
TEST(ImApiCoreTest, DecodesKeepsUnrecognisedAndWritesBack) {
  const google::protobuf::LogSilencer quiet;  // failed strict parses are expected here
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string(c.type) + " <" + c.wire + ">");
    const std::string wire = fromHex(c.wire);
    auto strict = newRecord(c.type);
    ASSERT_NE(strict, nullptr);
    // The checking parse returns false for bytes that are well formed but leave a required field
    // unset. An undeclared number in a required enum field has the same effect, since the field is
    // never marked as set by it.
    EXPECT_EQ(strict->ParseFromString(wire), c.complete);

    auto msg = newRecord(c.type);
    // Must succeed for every row, including the incomplete ones. That makes malformed bytes in the
    // table fail here, so a row marked as not complete can only mean a missing required field.
    ASSERT_TRUE(msg->ParsePartialFromString(wire));
    // The same question put to the finished record instead of to the parser. It also looks into
    // sub-records, and both answers have to agree with the row.
    EXPECT_EQ(msg->IsInitialized(), c.complete);
    EXPECT_EQ(msg->ShortDebugString(), c.text);
    // A null rewrite means the output has to equal the input; an empty string would mean that
    // nothing is written. The expected bytes go through fromHex and toHex in either case, so the
    // spacing used in the table does not affect the comparison.
    EXPECT_EQ(wireHex(*msg), toHex(c.rewrite != nullptr ? fromHex(c.rewrite) : wire));
    expectReads(*msg, c.reads);
  }
}

// Clearing a record brings every field back to what an absent one reads as, declared defaults included.
TEST(ImApiCoreTest, ClearRestoresDefaults) {
  // The text sets fields to something other than their default, and the reads say what must be
  // seen once the record is cleared. For example "direction: NEWER limit: 7" has to go back to
  // direction 1 and limit 50, both absent.
  struct ClearCase {
    const char* type;
    const char* text;
    std::vector<Read> reads;
  };
  const ClearCase kCases[] = {
      {"MessagesPerUserRequestBody", "limit: 7", {{"limit", 50, false}}},
      {"MessagesInConversationRequestBody",
       "direction: NEWER limit: 7",
       {{"direction", 1, false}, {"limit", 50, false}}},
      {"ConversationCoreInfo", "block_source: BlockType_Punish", {{"block_source", 1, false}}},
      {"ConversationsListRequestBody", "policy: HOT", {{"policy", 1, false}}},
      {"ConvCountReport", "conversation_type: GROUP_CHAT", {{"conversation_type", 1, false}}},
  };
  for (const ClearCase& c : kCases) {
    SCOPED_TRACE(c.type);
    auto msg = newRecord(c.type);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(fillFromText(c.text, msg.get()));
    // Proves that the fields were really set before the clearing. Without it, a row that set
    // nothing would pass even if Clear had no effect. It also means that the text must be spelled
    // the way the library prints it, with fields in number order.
    ASSERT_EQ(msg->ShortDebugString(), c.text);
    msg->Clear();
    expectReads(*msg, c.reads);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// A required field missing anywhere fails the checking parse of every record around it, up to the response
// envelope; the same nesting with the record complete parses at every level.

struct Holder {
  // Names a record type and the number of the field in it that takes the record from the step
  // before. The field may be singular or repeated, but it has to hold a record.
  const char* type;
  int field;
};

// Holds one record type in two encodings, one lacking a required field and one with all of them,
// along with the chain of records to wrap it in. Each holder's field must be of the type just
// before it in the chain, or the inner bytes would be read as something else.
struct DepthCase {
  const char* label;
  const char* type;
  const char* incomplete;
  const char* complete;
  std::vector<Holder> holders;  // innermost first
};

// The incomplete and complete bytes differ in as little as possible. In the first case the
// complete form adds "12 00", an empty hint, which is enough because presence is what counts. In
// the second only the status number changes, from the undeclared 5 to the declared 3. Field
// numbers of the holders are the ones on the wire, such as 301 for the body inside ResponseBody.
const DepthCase kDepthCases[] = {
    {"quote without hint",
     "ReferenceInfo",
     "08 01 18 07 20 00",
     "08 01 12 00 18 07 20 00",
     {{"MessageBody", 18}, {"MessagesInConversationResponseBody", 1}, {"ResponseBody", 301}, {"Response", 6}}},
    {"quote with undeclared status",
     "ReferenceInfo",
     "08 01 12 00 18 07 20 05",
     "08 01 12 00 18 07 20 03",
     {{"MessageBody", 18}, {"PullMarkMessageResponseBody", 1}, {"ResponseBody", 2037}, {"Response", 6}}},
    {"quote without id in an inbox page",
     "ReferenceInfo",
     "12 00 18 07 20 00",
     "08 01 12 00 18 07 20 00",
     {{"MessageBody", 18}, {"MessagesPerUserInitV2ResponseBody", 1}, {"ResponseBody", 203}, {"Response", 6}}},
    {"read badge without count",
     "MuteReadBadgeCountInfo",
     "08 01",
     "08 01 10 00",
     {{"ConversationSettingInfo", 17},
      {"ConversationInfoV2", 51},
      {"MessagesPerUserInitV2ResponseBody", 2},
      {"ResponseBody", 203},
      {"Response", 6}}},
    {"mute badge without count",
     "MuteBadgeCountInfo",
     "08 01",
     "08 01 10 00",
     {{"ConversationInfoV2", 11}, {"CreateConversationV2ResponseBody", 1}, {"ResponseBody", 609}, {"Response", 6}}},
    {"badge count without conversation id",
     "ConversationBadgeCountInfo",
     "08 01 10 02 18 03",
     "08 01 10 02 18 03 22 00",
     {{"MessagesPerUserResponseBody", 6}, {"ResponseBody", 200}, {"Response", 6}}},
    {"unread report without status",
     "UnReadCountReportResponseBody",
     "10 01",
     "08 00 10 01",
     {{"ResponseBody", 2018}, {"Response", 6}}},
};

// Puts the bytes of one record into the given field of a new holder and returns the holder's bytes.
std::string wrapIn(const Holder& holder, const std::string& inner) {
  // Builds the holder through reflection, so one function serves every type in the chains. When
  // the type or field in the table is wrong it records a failure and returns no bytes.
  auto outer = newRecord(holder.type);
  if (outer == nullptr) {
    ADD_FAILURE() << "no record " << holder.type;
    return {};
  }
  const FieldDescriptor* fd = outer->GetDescriptor()->FindFieldByNumber(holder.field);
  // Reflection aborts the program when asked for a sub-record of a field of another kind. Checking
  // first turns a wrong number in the table into an ordinary test failure that names the holder.
  if (fd == nullptr || fd->type() != FieldDescriptor::TYPE_MESSAGE) {
    ADD_FAILURE() << holder.type << " has no record field " << holder.field;
    return {};
  }
  const Reflection* refl = outer->GetReflection();
  // Repeated fields get a new element appended, singular ones get their sub-record created and
  // marked present. Either way the slot belongs to outer, so it must not be deleted here or used
  // after outer is gone.
  Message* slot = fd->is_repeated() ? refl->AddMessage(outer.get(), fd) : refl->MutableMessage(outer.get(), fd);
  // The lenient parse is needed because half of the runs pass in a record without a required
  // field, which the checking parse would refuse.
  EXPECT_TRUE(slot->ParsePartialFromString(inner));
  // Likewise written without the check for required fields, since an incomplete inner record makes
  // the holder incomplete too.
  return outer->SerializePartialAsString();
}

// Wraps a record one holder at a time and, at each level, asks the checking parse whether the
// result is acceptable. The answer must be the same from the bare record up to the Response,
// because required fields are checked through all nested records.
TEST(ImApiCoreTest, MissingRequiredFieldFailsEveryHolder) {
  const google::protobuf::LogSilencer quiet;  // failed strict parses are expected here
  for (const DepthCase& c : kDepthCases) {
    // Each chain runs twice. The complete run is the control: it shows that the nesting and the
    // field numbers are right, so a refusal in the other run comes from the missing field alone.
    for (const bool complete : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (complete ? " (complete)" : " (incomplete)"));
      std::string bytes = fromHex(complete ? c.complete : c.incomplete);
      std::string type = c.type;
      auto inner = newRecord(type);
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->ParseFromString(bytes), complete);
      for (const Holder& h : c.holders) {
        // The bytes grow outwards, each round's result being the next round's content. The quote
        // without hint is 6 bytes; MessageBody field 18 puts "92 01 06" in front, making 9. Field
        // 1 of the next holder adds "0a 09", making 11, then field 301 adds "ea 12 0b", making 14,
        // and Response field 6 adds "32 0e".
        bytes = wrapIn(h, bytes);
        auto outer = newRecord(h.type);
        EXPECT_EQ(outer->ParseFromString(bytes), complete) << "in " << h.type;
        // The lenient parse keeps everything, so nothing is lost on the way out either.
        ASSERT_TRUE(outer->ParsePartialFromString(bytes));
        // Comparing the bytes exactly works because the chains hold no map entries and each holder
        // has just one field set, so there is only one order to write them in. It also covers the
        // undeclared status, which has to come back from the unrecognised fields deep inside.
        EXPECT_EQ(outer->SerializePartialAsString(), bytes) << "in " << h.type;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Enumerations.

struct EnumValue {
  // A name and number pair as the schema declares it. The order of the rows counts as well,
  // because the tables are compared position by position.
  const char* name;
  int number;
};

// In declaration order; reflection must list exactly these.
const EnumValue kImCmd[] = {
    {"IMCMD_NOT_USED", 0},
    {"SEND_MESSAGE", 100},
    {"GET_MESSAGES_BY_USER", 200},
    {"GET_MESSAGES_BY_USER_INIT", 201},
    {"REPORT_GET_MESSAGES_CURSOR", 202},
    {"GET_MESSAGES_BY_USER_INIT_V2", 203},
    {"CHECK_MESSAGES_BY_USER", 210},
    {"GET_MESSAGE_INFO_BY_SERVER_ID", 211},
    {"GET_CONVERSATION_LIST", 300},
    {"GET_MESSAGES_BY_CONVERSATION", 301},
    {"GET_MESSAGES_CHECKINFO_IN_CONVERSATION", 302},
    {"SEND_ONLINE", 400},
    {"SEND_OFFLINE", 401},
    {"SEND_CLIENT_FOREGROUND", 402},
    {"SEND_CLIENT_BACKGROUND", 403},
    {"SEND_USER_ACTION", 410},
    {"SEND_INPUT_STATUS", 411},
    {"NEW_MSG_NOTIFY", 500},
    {"MARK_READ_NOTIFY", 501},
    {"CONVERSATION_INFO_UPDATED_NOTIFY", 502},
    {"NEW_P2P_MSG_NOTIFY", 504},
    {"NEW_BROADCAST_MSG_NOTIFY", 505},
    {"NEW_BROADCAST_CMD_MSG_NOTIFY", 506},
    {"NEW_PREVIEW_MSG_NOTIFY", 507},
    {"NEW_FRIEND_MSG_NOTIFY", 508},
    {"GET_CONVERSATION_INFO", 600},
    {"SET_CONVERSATION_INFO", 601},
    {"CREATE_CONVERSATION", 602},
    {"MARK_CONVERSATION_DELETE", 603},
    {"MARK_CONVERSATION_READ", 604},
    {"GET_CONVERSATION_INFO_LIST", 607},
    {"GET_CONVERSATION_INFO_V2", 608},
    {"CREATE_CONVERSATION_V2", 609},
    {"GET_CONVERSATION_INFO_LIST_V2", 610},
    {"GET_CONVERSATION_INFO_LIST_BY_FAVORITE_V2", 611},
    {"GET_CONVERSATION_INFO_LIST_BY_TOP_V2", 612},
    {"BATCH_MARK_CONVERSATION_READ", 613},
    {"DISSOLVE_CONVERSATION", 614},
    {"GET_CONVERSATIONS_CHECKINFO", 615},
    {"CONVERSATION_PARTICIPANTS_LIST", 605},
    {"ADD_CONVERSATION_PARTICIPANTS", 650},
    {"REMOVE_CONVERSATION_PARTICIPANTS", 651},
    {"LEAVE_CONVERSATION", 652},
    {"CONVERSATION_SET_ROLE", 653},
    {"MGET_CONVERSATION_PARTICIPANTS", 654},
    {"UPDATE_CONVERSATION_PARTICIPANT", 655},
    {"BATCH_UPDATE_CONVERSATION_PARTICIPANT", 656},
    {"DELETE_MESSAGE", 701},
    {"RECALL_MESSAGE", 702},
    {"REACTION_MESSAGE", 703},
    {"SYNC_MESSAGE", 704},
    {"SET_MESSAGE_PROPERTY", 705},
    {"GET_GROUP_INFO", 801},
    {"SET_GROUP_INFO", 802},
    {"GET_GROUP_INFO_LIST", 803},
    {"GET_CONVERSATION_CORE_INFO", 901},
    {"SET_CONVERSATION_CORE_INFO", 902},
    {"GET_CONVERSATION_CORE_INFO_LIST", 903},
    {"UPSERT_CONVERSATION_CORE_EXT_INFO", 904},
    {"GET_CONVERSATION_SETTING_INFO", 920},
    {"SET_CONVERSATION_SETTING_INFO", 921},
    {"UPSERT_CONVERSATION_SETTING_EXT_INFO", 922},
    {"GET_STRANGER_CONVERSATION_LIST", 1001},
    {"GET_STRANGER_MESSAGES_IN_CONVERSATION", 1002},
    {"DELETE_STRANGER_MESSAGE", 1003},
    {"DELETE_STRANGER_CONVERSATION", 1004},
    {"DELETE_ALL_STRANGER_CONVERSATIONS", 1005},
    {"MARK_STRANGER_CONVERSATION_READ", 1006},
    {"MARK_ALL_STRANGER_CONVERSATIONS_READ", 1007},
    {"GET_STRANGER_UNREAD_COUNT", 1008},
    {"STRANGER_NEW_MSG_NOTIFY", 1099},
    {"GET_CONVERSATION_PARTICIPANTS_READ_INDEX_V3", 2000},
    {"GET_CONVERSATION_PARTICIPANTS_MIN_INDEX_V3", 2001},
    {"MARK_CONVERSATION_READ_V3", 2002},
    {"GET_MEDIA_UPLOAD_TOKEN", 2003},
    {"GET_MEDIA_URLS", 2004},
    {"GET_TICKET", 2005},
    {"GET_USER_CONVERSATION_LIST", 2006},
    {"BROADCAST_SEND_MESSAGE", 2007},
    {"BROADCAST_RECV_MESSAGE", 2008},
    {"BROADCAST_USER_COUNTER", 2009},
    {"CLIENT_ACK", 2010},
    {"CREATE_VOIP", 2011},
    {"CALL_VOIP", 2012},
    {"UPDATE_VOIP", 2013},
    {"HEARTBEAT_CHANNEL", 2014},
    {"PROFILE_GET_INFO", 2015},
    {"REPORT_CLIENT_METRICS", 2016},
    {"GET_CONFIGS", 2017},
    {"UNREAD_COUNT_REPORT", 2018},
    {"BLOCK_MEMBERS", 2019},
    {"BLOCK_CONVERSATION", 2020},
    {"MODIFY_MESSAGE_EXT", 2021},
    {"GET_CONVERSATION_AUDIT_SWITCH", 2022},
    {"UPDATE_CONVERSATION_AUDIT_SWITCH", 2023},
    {"SEND_CONVERSATION_APPLY", 2024},
    {"ACK_CONVERSATION_APPLY", 2025},
    {"GET_CONVERSATION_APPLY", 2026},
    {"GET_CONVERSATION_AUDIT_LIST", 2027},
    {"GET_CONVERSATION_AUDIT_UNREAD", 2028},
    {"CLEAR_CONVERSATION_AUDIT_UNREAD", 2029},
    {"GET_UNREAD_COUNT", 2030},
    {"SEND_MESSAGE_P2P", 2031},
    {"GET_BLOCKLIST", 2032},
    {"SET_BLOCKLIST", 2033},
    {"CHECK_IN_BLOCKLIST", 2034},
    {"GET_MESSAGE_INFO_BY_INDEX_V2", 2035},
    {"MARK_MESSAGE", 2036},
    {"PULL_MARK_MESSAGE", 2037},
    {"BATCH_GAT_CONVERSATION_PARTICIPANTS_READINDEX", 2038},
    {"GET_RECENT_MESSAGE", 2039},
    {"GET_CMD_MESSAGE", 2040},
    {"GET_MESSAGE_INFO_BY_INDEX_V2_RANGE", 2041},
    {"BATCH_GET_CONVERSATION_AUDIT_UNREAD", 2042},
    {"GET_MESSAGE_BY_INIT", 2043},
    {"GET_USER_MESSAGE", 2048},
    {"PREVIEWER_GET_MESSAGES_BY_CONVERSATION", 2044},
    {"PREVIEWER_GET_CONVERSATION_INFO_LIST", 2045},
    {"GET_RECENT_STRANGER_MESSAGE", 2047},
    {"GET_CONVERSATIONS_CHECKINFO_V2", 2046},
    {"GET_FRIEND_APPLY_LIST", 20471},
    {"GET_FRIEND_RECEIVE_APPLY_LIST", 20481},
    {"REPLY_FRIEND_APPLY", 2049},
    {"GET_FRIEND_LIST", 2050},
    {"DELETE_FRIEND", 2051},
    {"PROFILE_BATCH_GET_INFO", 2052},
    {"PROFILE_SEARCH_INFO", 2053},
    {"MARK_MSG_UNREAD_COUNT_REPORT", 2054},
    {"MARK_MSG_GET_UNREAD_COUNT", 2055},
    {"BATCH_UNMARK_MESSAGE", 2056},
    {"CLIENT_BATCH_ACK", 2057},
    {"JOIN_VOIP", 2058},
    {"GLOBAL_MESSAGE_SEARCH", 2100},
    {"GLOBAL_GROUP_SEARCH", 2101},
    {"CONVERSATION_MESSAGE_SEARCH", 2102},
    {"CONVERSATION_MESSAGE_PRE_VIEW", 2103},
    {"ZVK_CLEAN", 9999},
};

// Keep the rows as they are declared, not sorted: EXPIRED_TOKEN with 100 stands between 1 and 2,
// USER_FORBIDDEN with 11 comes before 7, and INTERNAL_ERROR with 500 before 15. Sorting them by
// number would make the comparison fail.
const EnumValue kStatusCode[] = {
    {"OK", 0},
    {"INVALID_TOKEN", 1},
    {"EXPIRED_TOKEN", 100},
    {"INVALID_TICKET", 2},
    {"CONVERSATION_NOT_FOUND", 3},
    {"INVALID_REQUEST", 4},
    {"INVALID_CMD", 5},
    {"SERVER_ERR", 6},
    {"USER_FORBIDDEN", 11},
    {"DEVICE_NOT_BIND", 7},
    {"MESSAGE_ILLEGAL", 8},
    {"USER_ILLEGAL", 9},
    {"USER_NOT_FRIENDS", 10},
    {"USER_SILENCE", 12},
    {"USER_NOT_IN_GROUP", 13},
    {"USER_BANNED_TO_POST", 14},
    {"INTERNAL_ERROR", 500},
    {"MESSAGE_TARGET_CONVERSATION_NOT_EXIST", 15},
    {"DEGRADATION_ERROR", 16},
    {"RECALL_TIMEOUT", 17},
    {"TOUCH_LIMIT", 18},
    {"CALLBACK_DENY", 19},
};

// Taking the array by reference lets the compiler work out N, so a table can grow without a
// separate count to keep in step. Passed as a pointer it would lose its length and could not be
// looped over.
template <size_t N>
void expectEnumTable(const EnumDescriptor* d, const EnumValue (&table)[N]) {
  // A failed ASSERT leaves only this function. The caller carries on, so the second table is still
  // checked when the first has no descriptor.
  ASSERT_NE(d, nullptr);
  std::vector<std::pair<std::string, int>> actual;
  // Both sides become lists of name and number, which compare in one go. A value that is missing,
  // added, renamed, renumbered or moved makes them unequal, and the failure message prints both
  // lists.
  for (int i = 0; i < d->value_count(); ++i) actual.emplace_back(d->value(i)->name(), d->value(i)->number());
  std::vector<std::pair<std::string, int>> expected;
  for (const EnumValue& v : table) expected.emplace_back(v.name, v.number);
  EXPECT_EQ(actual, expected) << d->full_name();
}

TEST(ImApiCoreTest, CommandAndStatusTablesMatchDescriptors) {
  expectEnumTable(im_proto::IMCMD_descriptor(), kImCmd);
  expectEnumTable(im_proto::StatusCode_descriptor(), kStatusCode);
}

// Spot checks the generated validity functions, the same question the parser answers when it
// decides whether an enum number is kept in its field or set aside as unrecognised.
TEST(ImApiCoreTest, IsValidAcceptsExactlyTheDeclaredNumbers) {
  struct ValidCase {
    const char* label;
    // Takes a plain int, because a number that is not declared has no enumerator to pass.
    bool (*isValid)(int);
    int number;
    bool valid;
  };
  // Refused numbers are taken from gaps as well as from beyond the end: for commands 503 lies
  // between 502 and 504, 606 between 605 and 607, and 2059 just after 2058. A check that merely
  // compared against a lowest and highest number would accept these. The accepted 20471 and 20481
  // lie far outside the run of their neighbours.
  const ValidCase kCases[] = {
      {"IMCMD", im_proto::IMCMD_IsValid, 20471, true},
      {"IMCMD", im_proto::IMCMD_IsValid, 20481, true},
      {"IMCMD", im_proto::IMCMD_IsValid, 605, true},
      {"IMCMD", im_proto::IMCMD_IsValid, 503, false},
      {"IMCMD", im_proto::IMCMD_IsValid, 606, false},
      {"IMCMD", im_proto::IMCMD_IsValid, 1009, false},
      {"IMCMD", im_proto::IMCMD_IsValid, 2059, false},
      {"StatusCode", im_proto::StatusCode_IsValid, 100, true},
      {"StatusCode", im_proto::StatusCode_IsValid, 500, true},
      {"StatusCode", im_proto::StatusCode_IsValid, 20, false},
      {"StatusCode", im_proto::StatusCode_IsValid, 200, false},
      {"MessageType", im_proto::MessageType_IsValid, 10011, true},
      {"MessageType", im_proto::MessageType_IsValid, 50010, true},
      {"MessageType", im_proto::MessageType_IsValid, 10010, false},
      {"MessageType", im_proto::MessageType_IsValid, 50006, false},
      {"MessageType", im_proto::MessageType_IsValid, 50009, false},
      {"MessageType", im_proto::MessageType_IsValid, 50018, false},
      {"MediaType", im_proto::MediaType_IsValid, 10, true},
      {"MediaType", im_proto::MediaType_IsValid, 5, false},
      {"MediaType", im_proto::MediaType_IsValid, 9, false},
      {"VoipStatus", im_proto::VoipStatus_IsValid, 107, true},
      {"VoipStatus", im_proto::VoipStatus_IsValid, 5, false},
      {"VoipStatus", im_proto::VoipStatus_IsValid, 100, false},
      {"VoipStatusCode", im_proto::VoipStatusCode_IsValid, 4, true},
      {"VoipStatusCode", im_proto::VoipStatusCode_IsValid, 1, false},
      {"ConversationType", im_proto::ConversationType_IsValid, 0, false},
      {"InputStatus", im_proto::InputStatus_IsValid, 2, false},
      {"GroupAuth", im_proto::GroupAuth_IsValid, 12, true},
      {"GroupAuth", im_proto::GroupAuth_IsValid, 13, false},
  };
  for (const ValidCase& c : kCases) {
    // The label is printed because a function pointer on its own would not tell which enumeration
    // failed.
    EXPECT_EQ(c.isValid(c.number), c.valid) << c.label << " " << c.number;
  }
}

// The mode-change type is declared out of number order; reflection keeps declaration order.
TEST(ImApiCoreTest, MessageTypeKeepsDeclarationOrder) {
  // Collects the first four names with numbers from 50001 up, in the order reflection lists them.
  // If the list were ordered by number the mode-change type would land elsewhere and the
  // comparison would fail.
  const EnumDescriptor* d = im_proto::MessageType_descriptor();
  std::vector<std::string> commands;
  // Stops at four names or at the end of the enumeration, whichever comes first. With fewer than
  // four the list is short, and the comparison below reports it.
  for (int i = 0; i < d->value_count() && commands.size() < 4; ++i) {
    if (d->value(i)->number() >= 50001) commands.push_back(d->value(i)->name());
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"MESSAGE_TYPE_COMMAND", "MESSAGE_TYPE_UPDATE_MESSAGE_EXT",
                                                "MESSAGE_TYPE_MODE_CHANGE", "MESSAGE_TYPE_UPDATE_MIN_INDEX"}));
  // Fixes the total, so a message type added or dropped anywhere in the enumeration shows up even
  // though only four names are spelled out.
  EXPECT_EQ(d->value_count(), 45);
}

// ---------------------------------------------------------------------------------------------------------------
// Facts of the whole schema file, which several records share: counts, declared defaults, field name spelling.

// Every declared default of the file is a page size, so numbers are all that is needed here.
std::string defaultText(const FieldDescriptor* f) {
  // Fields of another type give a text that matches no entry in the expected set, so a default of
  // a new kind makes the schema test fail instead of being skipped. Unsigned numbers count as
  // another type here too.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(f->default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(f->default_value_int64());
    default:
      return "(not a number)";
  }
}

// Adds a record and then everything nested in it, at any depth. Going into nested types is what
// brings in the map entries, because each map field has a hidden record type for its entries
// inside the record that declares it. The list is appended to, not cleared, so calls for several
// records add up.
void collect(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

TEST(ImApiCoreTest, SchemaFileFacts) {
  const FileDescriptor* file = imApiFile();
  EXPECT_EQ(file->name(), "im_api.proto");
  EXPECT_EQ(file->package(), "im_proto");
  // Much of what the tests above rely on follows from this syntax: required fields, presence for
  // plain numbers, closed enumerations and repeated numbers written unpacked unless asked
  // otherwise.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Counts the top-level records only. The entry types of map fields are nested, so they are not
  // part of this number and are counted on their own further down.
  EXPECT_EQ(file->message_type_count(), 316);

  // Compared as a set, so the order here is free. The separate count below states the total
  // directly, and the set comparison shows which name is missing or new.
  const std::set<std::string> kEnums = {
      "IMCMD",
      "StatusCode",
      "VoipStatusCode",
      "SendMessageStatus",
      "ConversationOperationStatus",
      "PreviewOperationStatus",
      "ModifyMessagePropertyStatus",
      "ApplyErrorCode",
      "FriendErrorCode",
      "Refer",
      "AuthType",
      "TokenType",
      "MsgTraceMetrics",
      "MsgTracePath",
      "ConversationType",
      "BlockType",
      "BlockStatus",
      "BlockSource",
      "GroupRole",
      "GroupAuth",
      "ParticipantRole",
      "TicketType",
      "ConversationsListPolicy",
      "SortType",
      "ActionType",
      "MuteMessageType",
      "ApplyStatusCode",
      "MessageType",
      "MessageStatus",
      "MessageDirection",
      "InitType",
      "SendType",
      "NewMessageNotifyType",
      "UserActionType",
      "InputStatus",
      "MsgReportType",
      "NetworkType",
      "FriendMessageType",
      "MessagePropertyType",
      "ReactionStatus",
      "SyncStatus",
      "OPERATION_TYPE",
      "MediaType",
      "MediaTokenType",
      "ReadURLFrom",
      "VoipStatus",
      "VoipType",
      "VoipMode",
      "ChannelStatus",
      "ClientMetricType",
  };
  std::set<std::string> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.insert(file->enum_type(i)->name());
  EXPECT_EQ(file->enum_type_count(), 50);
  EXPECT_EQ(enums, kEnums);

  // Each entry is the record name, a dot, the field name, an equals sign and the default, put
  // together in the same way in the loop below. A new default, a changed one or a dropped one
  // makes the sets differ.
  const std::set<std::string> kDefaults = {
      "MessagesPerUserRequestBody.limit=50",
      "MessagesInConversationRequestBody.limit=50",
      "ConversationsPerUserByFavoriteV2RequestBody.limit=500",
      "ConversationsPerUserByTopV2RequestBody.limit=500",
      "ConversationParticipantsListRequestBody.limit=100",
      "GetStrangerConversationListRequestBody.count=50",
      "PreviewerMessagesInConversationRequestBody.limit=50",
  };
  // The fields whose names break the lower-case pattern below, written as record and field. The
  // list works both ways: a new odd name fails the test, and so does one that is listed here but
  // has been renamed to fit.
  const std::set<std::string> kNameExceptions = {
      "PropertyItemList.Items",
      "ConversationSettingInfo.ConvUnreadUnion",
      "ConvUnreadUnion.ConvUnreadInfo",
      "BatchGetConversationParticipantsReadIndexResponseBody.conversationParticipantsReadIndex",
      "ConversationParticipantReadIndex.participantReadIndex",
      "SendConversationApplyRequestBody.bizExt",
      "AckConversationApplyRequestBody.bizExt",
      "ConversationReadInfo.ConversationShortId",
      "ConversationReadInfo.ConversationId",
  };
  // Applied with regex_match, which needs the whole name to fit and not just a part. So bizExt is
  // odd because of the capital inside, and ConversationId because of its first letter.
  const std::regex snake("[a-z][a-z0-9_]*");

  std::vector<const Descriptor*> all;
  // Starts from each top-level record, and collect adds the nested ones, so the checks below see
  // map entry types as well as the records themselves.
  for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), &all);
  int mapEntries = 0;
  int required = 0;
  std::set<std::string> defaults;
  std::set<std::string> oddNames;
  for (const Descriptor* d : all) {
    // The library sets this option on the record types it creates for map fields. They are nested
    // by construction, so containing_type is not null here.
    if (d->options().map_entry()) {
      ++mapEntries;
      EXPECT_EQ(d->containing_type()->file(), file);
      EXPECT_TRUE(std::string_view(d->name()).ends_with("Entry")) << d->full_name();
    }
    // No record may declare an enumeration of its own, which makes the file-level list above
    // complete for the whole schema.
    EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
    // This rules out fields that exclude each other. Several fields of a body can therefore be set
    // at once, and setting one does not clear another.
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
    EXPECT_EQ(d->extension_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const std::string where = d->name() + "." + f->name();
      if (f->is_required()) ++required;
      // True only where the schema states a default. An enum field that reads as its first
      // declared value without such a statement is not counted, which is why block_source and the
      // like are not in the expected set.
      if (f->has_default_value()) defaults.insert(where + "=" + defaultText(f));
      if (!std::regex_match(f->name(), snake)) oddNames.insert(where);
      // The two checks differ. The first fails if the option is written out at all, even as false;
      // the second asks how the field is really encoded. Together they back the golden rows that
      // give each repeated number its own tag, such as "78 01 78 02".
      EXPECT_FALSE(f->options().has_packed()) << where;
      EXPECT_FALSE(f->is_packed()) << where;
    }
  }
  // The totals cover all collected types, nested ones included. Adding or removing a map field, or
  // changing a field to or from required, means changing these numbers together with the schema.
  EXPECT_EQ(mapEntries, 56);
  EXPECT_EQ(required, 70);
  EXPECT_EQ(defaults, kDefaults);
  EXPECT_EQ(oddNames, kNameExceptions);
}

}  // namespace

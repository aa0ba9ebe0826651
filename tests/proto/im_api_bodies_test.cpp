// Golden wire bytes for the send, push, lookup, member, stranger, pull, friend and search bodies.
// The servers and these records must agree byte for byte, so every case pins the exact encoding,
// whether the checking parse accepts it, and that a parse/serialise round trip loses nothing.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "tests/proto/golden.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using wevra::test::fromHex;
using wevra::test::toHex;
using wevra::test::wireHex;
namespace im = im_proto;

// Ten-byte varint of -1: a negative int32 or int64 is sign-extended on the wire.
constexpr const char* kMinusOne = "ff ff ff ff ff ff ff ff ff 01";

// The tag is given as hex text and must be that of a varint field. With "18", which is field 3
// with wire type 0 (3 << 3), the result is eleven bytes: 18, then nine ff, then 01. Callers that
// nest the value have to count all eleven in the enclosing length.
std::string minusOne(const char* tag) { return std::string(tag) + " " + kMinusOne; }

// Names of the known fields that a record holds after parsing, in declaration order; unknown
// fields are not listed, which is how the cases tell "kept as unknown" from "taken as a field".
std::string knownFields(const Message& msg) {
  // The descriptors belong to the message's descriptor pool, so the vector holds plain pointers
  // and nothing here frees them.
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns a singular field only when it is present and a repeated or map field only
  // when it has elements. The result is sorted by field number, so the expected lists follow the
  // wire order of the tags, as in "earliest_stranger_version,source,ext" for fields 2, 3 and 5.
  msg.GetReflection()->ListFields(msg, &fields);
  std::string out;
  for (const FieldDescriptor* f : fields) {
    // The separator goes in front of all names but the first, so a record with no known field
    // gives an empty string, which is what the decode rows expect when the input ends up wholly in
    // unknown fields.
    if (!out.empty()) out += ",";
    out += f->name();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Encode: a record built in code must give exactly these bytes, and those bytes must read back
// to the same record. `complete` is what the required-field check says about it.

struct EncodeCase {
  // Shown by the trace when an expectation fails, so it should identify the row without the need
  // to look up its bytes.
  std::string name;
  // A factory rather than a finished message: the record is built when the test runs the row, and
  // the base pointer lets one vector hold rows for many different record types.
  std::function<std::unique_ptr<Message>()> build;
  // Serves both as the expected output of encoding and as the input of the two parses, so one
  // wrong byte here can fail several checks at once.
  std::string hex;
  // False does not stop the encoding. Such a row still has exact bytes, but the checking parse
  // must refuse them while the partial parse accepts them.
  bool complete;
};

// T is named by the caller and F is deduced from the lambda. The fill lambdas take auto&, so each
// is instantiated with the concrete record type and can use its generated setters, although the
// row itself only knows the Message base.
template <class T, class F>
EncodeCase enc(std::string name, F fill, std::string hex, bool complete = true) {
  // The builder captures fill by value because it is called after enc has returned, when the
  // parameter no longer exists. std::function also needs the closure to be copyable, so a fill
  // that captures a move-only object would not compile.
  return {std::move(name),
          [fill] {
            auto m = std::make_unique<T>();
            fill(*m);
            // The explicit conversion to the base pointer fixes the lambda's return type.
            // Ownership goes to the caller, and deletion through the base works because Message
            // has a virtual destructor.
            return std::unique_ptr<Message>(std::move(m));
          },
          std::move(hex), complete};
}

// Rows do not share any record, so their order has no effect on the outcome. To read the hex,
// split a tag into field number (tag >> 3) and wire type (tag & 7): 0a is field 1 with a length,
// 10 is field 2 as a varint, and 5a is field 11 with a length.
std::vector<EncodeCase> encodeCases() {
  std::vector<EncodeCase> c;

  // Sending.
  c.push_back(enc<im::SendMessageRequestBody>(
      "send: empty", [](auto&) {}, ""));
  // Presence is tracked for these fields, so a value that was set goes out even when it is zero,
  // empty or false: a text field becomes its tag and length 00, a number or flag its tag and 00.
  // The tags skip fields 5 (2a) and 9 (48), which are the ext map and the mentioned users and are
  // left empty here.
  c.push_back(enc<im::SendMessageRequestBody>(
      "send: every scalar the sender fills, empty text",
      [](auto& m) {
        m.set_conversation_id("");
        m.set_conversation_type(0);
        m.set_conversation_short_id(0);
        m.set_content("");
        m.set_message_type(0);
        m.set_ticket("");
        m.set_client_message_id("");
        m.set_ignore_badge_count(false);
      },
      "0a 00 10 00 18 00 22 00 30 00 3a 00 42 00 50 00"));
  // The tag 48 (field 9, varint) is repeated before both values. A packed encoding would be 4a 02
  // 07 08; the decode table covers reading that form.
  c.push_back(enc<im::SendMessageRequestBody>(
      "send: mentioned users unpacked",
      [](auto& m) {
        m.add_mentioned_users(7);
        m.add_mentioned_users(8);
      },
      "48 07 48 08"));
  // Asking for the mutable quote makes it present, and its required referenced_message_id is then
  // missing. That makes the whole request incomplete, although the same request without a quote is
  // complete, as the empty row shows.
  c.push_back(enc<im::SendMessageRequestBody>(
      "send: quote with hint only", [](auto& m) { m.mutable_ref_msg_info()->set_hint(""); }, "5a 02 12 00", false));
  c.push_back(enc<im::SendMessageRequestBody>(
      "send: quote with both required fields",
      [](auto& m) {
        m.mutable_ref_msg_info()->set_referenced_message_id(1);
        m.mutable_ref_msg_info()->set_hint("h");
      },
      "5a 05 08 01 12 01 68"));
  // The zero root fields add two bytes apiece, so the quote's length grows to 08: 08 01, 12 00, 18
  // 00 and 20 00.
  c.push_back(enc<im::SendMessageRequestBody>(
      "send: quote with root fields",
      [](auto& m) {
        auto* r = m.mutable_ref_msg_info();
        r->set_referenced_message_id(1);
        r->set_hint("");
        r->set_root_message_id(0);
        r->set_root_message_conv_index(0);
      },
      "5a 08 08 01 12 00 18 00 20 00"));
  // A map entry is a small record with the key as field 1 and the value as field 2. Both are
  // written even when empty, which is why the ("", "") entry in client_ext is 0a 00 12 00 with
  // length 04 and not a zero-length entry.
  c.push_back(enc<im::SendMessageRequestBody>(
      "send: ext and client ext",
      [](auto& m) {
        (*m.mutable_ext())["k"] = "v";
        (*m.mutable_client_ext())[""] = "";
      },
      "2a 06 0a 01 6b 12 01 76 62 04 0a 00 12 00"));
  c.push_back(enc<im::SendMessageP2PRequestBody>(
      "p2p send: visible and invisible users",
      [](auto& m) {
        m.set_send_type(im::BY_USER);
        m.add_visible_user(1);
        m.add_invisible_user(2);
      },
      "08 01 28 01 30 02"));
  c.push_back(enc<im::SendMessageP2PResponseBody>(
      "p2p answer: failed users", [](auto& m) { m.add_failed_user(3); }, "08 03"));
  // The same name has different types in different records. Here it is a varint in field 1, while
  // the modify request below carries it as text in field 4, so 12 is 08 0c here and 22 02 31 32
  // there.
  c.push_back(enc<im::SendMessageResponseBody>(
      "send answer: server message id is an integer", [](auto& m) { m.set_server_message_id(12); }, "08 0c"));
  c.push_back(enc<im::ModifyMessageRequestBody>(
      "modify: server message id is text", [](auto& m) { m.set_server_message_id("12"); }, "22 02 31 32"));
  c.push_back(enc<im::ModifyMessageResponseBody>(
      "modify answer: empty", [](auto&) {}, ""));

  // Pushes.
  c.push_back(enc<im::NewMessageNotify>(
      "notify: two-byte tags from field 16",
      [](auto& m) {
        // A tag is itself a varint and outgrows one byte at field 16: 16 << 3 is 128, written 80
        // 01. In the same way field 19 with a length is 19 << 3 | 2 = 154, or 9a 01, and field 21
        // is 168, or a8 01.
        m.set_previous_msg_index_in_conv(1);
        m.set_readconv_version(2);
        m.set_pre_readconv_version(3);
        // Both mutable calls return the same sub-record, so type and count end up in one four-byte
        // body, 08 01 10 04.
        m.mutable_mute_badge_count_info()->set_message_type(im::TYPE_MENTION);
        m.mutable_mute_badge_count_info()->set_badge_count(4);
        m.set_need_pull(true);
      },
      "80 01 01 88 01 02 90 01 03 9a 01 04 08 01 10 04 a8 01 01"));
  // badge_count is required inside the mute count, so setting only the type leaves the
  // notification incomplete.
  c.push_back(enc<im::NewMessageNotify>(
      "notify: mute count without its count",
      [](auto& m) { m.mutable_mute_badge_count_info()->set_message_type(im::TYPE_SEND_BY_GROUP_OWNER); },
      "9a 01 02 08 02", false));
  c.push_back(enc<im::NewMessageNotify>(
      "notify: cursors",
      [](auto& m) {
        m.set_conversation_version(10);
        m.set_previous_conversation_version(9);
        m.set_cmd_message_index(8);
        m.set_badge_count(2);
      },
      "50 0a 58 09 60 08 68 02"));
  // The map holds a single entry on purpose of exact bytes: protobuf does not promise an order for
  // map entries in ordinary serialisation, so a row with two keys could not pin its output.
  c.push_back(enc<im::MsgTrace>(
      "trace: metric and path",
      [](auto& m) {
        (*m.mutable_metrics())[1] = 2;
        m.set_path(im::FROM_HTTP);
      },
      "0a 04 08 01 10 02 10 02"));
  // SendApply is also what the field reads when unset. Setting it explicitly still records
  // presence and so writes 08 01, where an untouched record would write nothing.
  c.push_back(enc<im::NewFriendMessageNotify>(
      "friend notify: default-valued type is present", [](auto& m) { m.set_message_type(im::SendApply); }, "08 01"));
  c.push_back(enc<im::NewP2PMessageNotify>(
      "p2p notify: member read mark",
      [](auto& m) {
        // 50013 needs three varint bytes, low seven bits first: 50013 = 390 * 128 + 93 gives dd,
        // 390 = 3 * 128 + 6 gives 86, and the rest is 03.
        m.set_message_type(50013);
        m.set_content("{}");
      },
      "38 dd 86 03 42 02 7b 7d"));
  c.push_back(enc<im::MarkConversationReadNotify>(
      "read notify",
      [](auto& m) {
        m.set_read_index(1);
        m.set_read_index_v2(2);
      },
      "18 01 20 02"));

  // Conversation lookups.
  c.push_back(enc<im::ConversationCheckInfo>(
      "check info: short id comes first",
      [](auto& m) {
        m.set_conversation_short_id(5);
        m.set_conversation_id("");
        m.set_conversation_type(1);
      },
      "08 05 12 00 18 01"));
  c.push_back(enc<im::GetConversationInfoV2RequestBody>(
      "lookup: text id only", [](auto& m) { m.set_conversation_id("abc"); }, "0a 03 61 62 63"));
  // Lengths nest from the inside out. The text takes three bytes, its tag and length two more, so
  // the element is announced as 05.
  c.push_back(enc<im::GetConversationInfoListV2RequestBody>(
      "list lookup: element with text id only",
      [](auto& m) { m.add_conversation_info_list()->set_conversation_id("abc"); }, "0a 05 0a 03 61 62 63"));
  // The type is a 32-bit field, yet -1 takes the full ten-byte form, because negative values are
  // widened to 64 bits before they are written as a varint.
  c.push_back(enc<im::GetConversationInfoRequestBody>(
      "lookup v1: negative type", [](auto& m) { m.set_conversation_type(-1); }, minusOne("18")));
  c.push_back(enc<im::PreviewerGetConversationInfoListResponseBody>(
      "previewer answer: negative status", [](auto& m) { m.set_status(-1); }, minusOne("10")));
  // A set false differs on the wire from an absent flag: 10 00 against no bytes at all.
  c.push_back(enc<im::GetConversationInfoListByTopV2ResponseBody>(
      "top answer: has_more false is written", [](auto& m) { m.set_has_more(false); }, "10 00"));
  c.push_back(enc<im::GetConversationInfoListByFavoriteV2ResponseBody>(
      "favourite answer: page end",
      [](auto& m) {
        m.set_has_more(false);
        m.set_next_cursor(7);
      },
      "10 00 18 07"));
  c.push_back(enc<im::GetConversationInfoListV2ResponseBody>(
      "list answer: one tag per element",
      [](auto& m) {
        m.add_conversation_info_list()->set_conversation_id("a");
        m.add_conversation_info_list()->set_conversation_id("b");
      },
      "0a 03 0a 01 61 0a 03 0a 01 62"));
  // A repeated field has no presence of its own, so an empty list and an untouched one are the
  // same zero bytes, and the peer cannot tell them apart.
  c.push_back(enc<im::GetConversationInfoListV2ResponseBody>(
      "list answer: empty list", [](auto&) {}, ""));

  // Recall.
  c.push_back(enc<im::RecallMessageRequestBody>(
      "recall: zero ids still written",
      [](auto& m) {
        m.set_conversation_id("");
        m.set_conversation_short_id(0);
        m.set_conversation_type(0);
        m.set_server_message_id(0);
      },
      "0a 00 10 00 18 00 20 00"));
  c.push_back(enc<im::RecallMessageRequestBody>(
      "recall: all four fields",
      [](auto& m) {
        m.set_conversation_id("");
        m.set_conversation_short_id(1);
        m.set_conversation_type(2);
        m.set_server_message_id(3);
      },
      "0a 00 10 01 18 02 20 03"));
  c.push_back(enc<im::RecallMessageRequestBody>(
      "recall: negative type", [](auto& m) { m.set_conversation_type(-1); }, minusOne("18")));
  c.push_back(enc<im::RecallMessageResponseBody>(
      "recall answer: empty", [](auto&) {}, ""));

  // Members.
  c.push_back(enc<im::ConversationParticipantsListRequestBody>(
      "member page: cursor 0 and limit 100 written",
      [](auto& m) {
        m.set_conversation_id("a");
        m.set_conversation_short_id(2);
        m.set_conversation_type(2);
        m.set_cursor(0);
        // 100 is also the declared default of limit, as the defaults test below checks. Having
        // been set, it is still written as 28 64.
        m.set_limit(100);
      },
      "0a 01 61 10 02 18 02 20 00 28 64"));
  c.push_back(enc<im::ConversationAddParticipantsRequestBody>(
      "add members: unpacked ids, biz ext field 5",
      [](auto& m) {
        // The number of biz_ext differs between the member requests: 5 for add and remove (2a), 11
        // for the single update (5a) and 6 for the batch update (32). Copying a row from one
        // request to another therefore needs a new tag.
        m.add_participants(1);
        m.add_participants(2);
        (*m.mutable_biz_ext())[""] = "";
      },
      "20 01 20 02 2a 04 0a 00 12 00"));
  c.push_back(enc<im::ConversationRemoveParticipantsRequestBody>(
      "remove members: negative id, biz ext field 5",
      [](auto& m) {
        m.add_participants(-1);
        (*m.mutable_biz_ext())[""] = "";
      },
      minusOne("20") + " 2a 04 0a 00 12 00"));
  c.push_back(enc<im::UpdateConversationParticipantRequestBody>(
      "update member: biz ext field 11, alias flag false written",
      [](auto& m) {
        m.set_is_alias_set(false);
        (*m.mutable_biz_ext())[""] = "";
      },
      "38 00 5a 04 0a 00 12 00"));
  c.push_back(enc<im::BatchUpdateConversationParticipantRequestBody>(
      "batch update: biz ext field 6, negative role",
      [](auto& m) {
        m.set_role(-1);
        (*m.mutable_biz_ext())[""] = "";
      },
      minusOne("28") + " 32 04 0a 00 12 00"));
  // Key and value are both integers here, so the entry is 08 07 10 02, with length 04 behind tag
  // 22.
  c.push_back(enc<im::ConversationSetRoleRequestBody>(
      "set role: one entry", [](auto& m) { (*m.mutable_roles())[7] = 2; }, "22 04 08 07 10 02"));
  c.push_back(enc<im::ConversationSetRoleRequestBody>(
      "set role: zero entry keeps both fields", [](auto& m) { (*m.mutable_roles())[0] = 0; }, "22 04 08 00 10 00"));
  c.push_back(enc<im::ConversationLeaveRequestBody>(
      "leave: empty", [](auto&) {}, ""));
  c.push_back(enc<im::SecUidPair>(
      "sec uid pair",
      [](auto& m) {
        m.set_uid(5);
        m.set_sec_uid("ab");
      },
      "08 05 12 02 61 62"));
  // The three member answers number their failed ids differently: field 2 here (10), field 1 in
  // the remove answer (08) and field 3 in the batch answer (18). The pair lists differ too, with
  // tag 42 (field 8) here and 32 (field 6) for remove.
  c.push_back(enc<im::ConversationAddParticipantsResponseBody>(
      "add answer: sec pairs after the result fields",
      [](auto& m) {
        m.add_failed_participants(4);
        m.set_status(0);
        m.add_sec_failed_participants()->set_uid(4);
      },
      "10 04 18 00 42 02 08 04"));
  c.push_back(enc<im::ConversationRemoveParticipantsResponseBody>(
      "remove answer: failed ids are field 1",
      [](auto& m) {
        m.add_failed_participants(4);
        m.add_failed_sec_participants()->set_uid(4);
      },
      "08 04 32 02 08 04"));
  c.push_back(enc<im::BatchUpdateConversationParticipantResponseBody>(
      "batch answer: failed ids are field 3",
      [](auto& m) {
        // The entry's status is its field 2, so a success entry with only a zero status is 10 00,
        // wrapped as 0a 02.
        m.add_success_participants()->set_status(0);
        m.add_failed_participants(4);
      },
      "0a 02 10 00 18 04"));

  // Group and core information.
  c.push_back(enc<im::GetGroupInfoRequestBody>(
      "group lookup",
      [](auto& m) {
        m.set_conversation_short_id(5);
        m.set_conversation_type(2);
      },
      "10 05 18 02"));
  c.push_back(enc<im::SetGroupInfoRequestBody>(
      "set group: empty ext entry", [](auto& m) { (*m.mutable_ext())[""] = ""; }, "42 04 0a 00 12 00"));
  c.push_back(enc<im::GetGroupInfoRequestBody>(
      "group lookup: negative type", [](auto& m) { m.set_conversation_type(-1); }, minusOne("18")));
  c.push_back(enc<im::GetConversationCoreInfoRequestBody>(
      "core lookup",
      [](auto& m) {
        m.set_conversation_id("abc");
        m.set_conversation_short_id(5);
      },
      "0a 03 61 62 63 10 05"));
  c.push_back(enc<im::SetConversationCoreInfoRequestBody>(
      "set core: zero ids written, name flag false written",
      [](auto& m) {
        m.set_conversation_id("");
        m.set_conversation_short_id(0);
        m.set_conversation_type(0);
        m.set_is_name_set(false);
      },
      "0a 00 10 00 18 00 40 00"));
  c.push_back(enc<im::UpsertConversationCoreExtInfoRequestBody>(
      "upsert core ext", [](auto& m) { (*m.mutable_ext())["k"] = "v"; }, "22 06 0a 01 6b 12 01 76"));
  c.push_back(enc<im::UpsertConversationCoreExtInfoRequestBody>(
      "upsert core ext: empty entry", [](auto& m) { (*m.mutable_ext())[""] = ""; }, "22 04 0a 00 12 00"));
  // Deleting uses tag 1a for the map while the upsert request above uses 22, so the two requests
  // cannot share their bytes even with identical contents.
  c.push_back(enc<im::DeleteConversationCoreExtInfoRequestBody>(
      "delete core ext: ext is field 3", [](auto& m) { (*m.mutable_ext())[""] = ""; }, "1a 04 0a 00 12 00"));
  // check_code is field 3 (18) and extra_info is field 5 (2a). The set answers for group and core
  // information do not take a varint in field 3 as check_code, which the decode table pins.
  c.push_back(enc<im::DeleteConversationCoreExtInfoResponseBody>(
      "delete core ext answer: numbered like upsert",
      [](auto& m) {
        m.set_check_code(1);
        m.set_extra_info("");
      },
      "18 01 2a 00"));

  // Settings.
  c.push_back(enc<im::GetConversationSettingInfoRequestBody>(
      "setting lookup: short id is field 2", [](auto& m) { m.set_conversation_short_id(5); }, "10 05"));
  c.push_back(enc<im::SetConversationSettingInfoRequestBody>(
      "set setting: mute false written",
      [](auto& m) {
        m.set_conversation_id("");
        m.set_conversation_short_id(0);
        m.set_conversation_type(0);
        m.set_set_mute(false);
      },
      "0a 00 10 00 18 00 28 00"));
  c.push_back(enc<im::SetConversationSettingInfoRequestBody>(
      "set setting: negative type", [](auto& m) { m.set_conversation_type(-1); }, minusOne("18")));
  c.push_back(enc<im::UpsertConversationSettingExtInfoRequestBody>(
      "upsert setting ext without short id",
      [](auto& m) {
        m.set_conversation_id("a");
        (*m.mutable_ext())["k"] = "v";
      },
      "0a 01 61 22 06 0a 01 6b 12 01 76"));

  // Stranger box.
  c.push_back(enc<im::GetStrangerUnreadCountResponseBody>(
      "stranger unread: zero count", [](auto& m) { m.set_user_unread_count(0); }, "08 00"));
  // Zero bytes are a valid encoding but not a complete record: user_unread_count is required, so
  // the checking parse refuses them. A count of 0 that was really set, as in the row above,
  // passes.
  c.push_back(enc<im::GetStrangerUnreadCountResponseBody>(
      "stranger unread: missing count", [](auto&) {}, "", false));
  // Calling the mutable accessor is enough to make the message present. With nothing set inside,
  // it is written as its tag and length 00.
  c.push_back(enc<im::StrangerNewMessageNotify>(
      "stranger push: message is field 2", [](auto& m) { m.mutable_message(); }, "12 00"));
  c.push_back(enc<im::GetStrangerMessagesResponseBody>(
      "stranger messages: field 3", [](auto& m) { m.add_messages(); }, "1a 00"));
  c.push_back(enc<im::StrangerConversation>(
      "stranger conversation: id after last message",
      [](auto& m) {
        // The setters run in the opposite order to the output. Serialisation goes by field number,
        // so last_message (field 3, 1a) comes before conversation_id (field 4, 22) whatever order
        // the builder uses.
        m.set_conversation_id("a");
        m.mutable_last_message();
      },
      "1a 00 22 01 61"));

  // Message lookups.
  c.push_back(enc<im::MessageInfo>(
      "message info: recalled", [](auto& m) { m.set_status(im::RECALLED); }, "08 03"));
  c.push_back(enc<im::GetMessageInfoByIndexV2RequestBody>(
      "index lookup: unpacked indexes",
      [](auto& m) {
        m.add_index_in_conversation_v2(5);
        m.add_index_in_conversation_v2(6);
      },
      "20 05 20 06"));
  c.push_back(enc<im::GetMessageByIdRequestBody>(
      "id lookup: type before short id",
      [](auto& m) {
        m.set_conversation_type(1);
        m.set_conversation_short_id(7);
        m.set_server_message_id(9);
      },
      "10 01 18 07 20 09"));
  c.push_back(enc<im::GetMessageByIdRequestBody>(
      "id lookup: negative short id", [](auto& m) { m.set_conversation_short_id(-1); }, minusOne("18")));
  // The subscript alone inserts the key with a default value. Key 0 and the empty value are both
  // written, giving 08 00 12 00.
  c.push_back(enc<im::GetMessageInfoByIndexV2ResponseBody>(
      "index answer: zero key with empty value", [](auto& m) { (*m.mutable_infos())[0]; }, "0a 04 08 00 12 00"));
  // The entry length 0d is 13: eleven bytes for the tagged -1 key and two for the empty value.
  c.push_back(enc<im::GetMessageInfoByIndexV2ResponseBody>(
      "index answer: negative key", [](auto& m) { (*m.mutable_infos())[-1]; }, "0a 0d " + minusOne("08") + " 12 00"));

  // Preview, recent and command pulls.
  c.push_back(enc<im::ConversationRecentMessage>(
      "recent element: id after badge count",
      [](auto& m) {
        m.set_conversation_short_id(1);
        m.set_version(2);
        m.set_badge_count(3);
        m.set_conversation_id("");
      },
      "08 01 18 02 20 03 2a 00"));
  // Only the version differs from the complete row above, so the two together show that version is
  // required.
  c.push_back(enc<im::ConversationRecentMessage>(
      "recent element: without version",
      [](auto& m) {
        m.set_conversation_short_id(1);
        m.set_badge_count(3);
        m.set_conversation_id("");
      },
      "08 01 20 03 2a 00", false));
  c.push_back(enc<im::ConversationRecentMessage>(
      "recent element: stranger info, mute counts, hints",
      [](auto& m) {
        m.set_conversation_short_id(1);
        m.set_version(2);
        m.set_conversation_id("");
        m.mutable_stranger_info();
        auto* mute = m.add_mute_badge_count_infos();
        mute->set_message_type(im::TYPE_MENTION);
        // The zero matters. badge_count is required in this sub-record, and an explicit 0
        // satisfies it with 10 00, whereas leaving it out would make the whole element incomplete.
        mute->set_badge_count(0);
        m.add_hint_infos();
      },
      "08 01 18 02 2a 00 42 00 4a 04 08 01 10 00 52 00"));
  c.push_back(enc<im::ConversationReadInfo>(
      "read info: complete without text id",
      [](auto& m) {
        m.set_read_index(1);
        m.set_read_badge_count(2);
        m.set_read_index_v2(3);
        m.set_conversationshortid(4);
      },
      "08 01 10 02 18 03 20 04"));
  // An empty source counts as given, because a required field is judged by presence and not by
  // content. The next row leaves it out and becomes incomplete.
  c.push_back(enc<im::GetRecentMessageReqBody>(
      "recent request",
      [](auto& m) {
        m.set_conversation_version(5);
        m.set_source("");
      },
      "08 05 12 00"));
  c.push_back(enc<im::GetRecentMessageReqBody>(
      "recent request: without source", [](auto& m) { m.set_conversation_version(5); }, "08 05", false));
  c.push_back(enc<im::GetCmdMessageReqBody>(
      "command request: without index", [](auto& m) { m.set_source(""); }, "12 00", false));
  c.push_back(enc<im::GetRecentMessageRespBody>(
      "recent answer",
      [](auto& m) {
        m.set_next_conversation_version(5);
        m.set_has_more(true);
      },
      "08 05 18 01"));
  // The answer's own cursor and has_more are set, but the check also descends into list elements.
  // One element without its version is enough to make the outer record incomplete.
  c.push_back(enc<im::GetRecentMessageRespBody>(
      "recent answer: element without version",
      [](auto& m) {
        m.set_next_conversation_version(5);
        m.set_has_more(true);
        auto* e = m.add_messages();
        e->set_conversation_short_id(1);
        e->set_conversation_id("");
      },
      "08 05 12 04 08 01 2a 00 18 01", false));
  c.push_back(enc<im::GetCmdMessageRespBody>(
      "command answer: has_more only", [](auto& m) { m.set_has_more(false); }, "10 00"));
  // The partial parse accepts the empty input and the checking parse does not, since has_more is
  // required. The row above is complete with has_more alone.
  c.push_back(enc<im::GetCmdMessageRespBody>(
      "command answer: empty", [](auto&) {}, "", false));
  c.push_back(enc<im::PreviewerMessagesInConversationRequestBody>(
      "preview: limit 50 written", [](auto& m) { m.set_limit(50); }, "30 32"));

  // Range, init, per-user and stranger pulls.
  c.push_back(enc<im::GetMessageInfoByIndexV2RangeRequestBody>(
      "range: continuity request",
      [](auto& m) {
        m.set_conversation_id("a");
        m.set_conversation_type(1);
        m.set_conversation_short_id(2);
        m.set_min_index_in_conversation_v2(3);
        m.set_max_index_in_conversation_v2(4);
        m.set_direction(im::OLDER);
      },
      "0a 01 61 10 01 18 02 20 03 28 04 30 01"));
  // The lower end alone is not enough. A decode row that carries only the two ends is complete, so
  // the conversation ids and the direction are optional.
  c.push_back(enc<im::GetMessageInfoByIndexV2RangeRequestBody>(
      "range: without upper end", [](auto& m) { m.set_min_index_in_conversation_v2(3); }, "20 03", false));
  c.push_back(enc<im::MessageByInitRequestBody>(
      "init: first page", [](auto& m) { m.set_page(1); }, "10 01"));
  c.push_back(enc<im::MessageByInitRequestBody>(
      "init: later page",
      [](auto& m) {
        m.set_version(5);
        m.set_page(2);
      },
      "08 05 10 02"));
  c.push_back(enc<im::GetUserMessageRequestBody>(
      "user pull: stranger check",
      [](auto& m) {
        // A version of -1 takes the ten-byte form under tag 08. stranger_version 0 and the empty
        // source then follow as two bytes apiece.
        m.set_version(-1);
        m.set_stranger_version(0);
        m.set_source("");
      },
      minusOne("08") + " 18 00 2a 00"));
  c.push_back(enc<im::GetUserMessageRequestBody>(
      "user pull: source only", [](auto& m) { m.set_source(""); }, "2a 00"));
  // All the numeric fields are filled, yet the request is incomplete. The row above, with source
  // alone, is complete, which pins source as the single required field.
  c.push_back(enc<im::GetUserMessageRequestBody>(
      "user pull: everything but source",
      [](auto& m) {
        m.set_version(1);
        m.set_cmd_index(2);
        m.set_stranger_version(3);
        m.set_read_version(4);
        m.set_consult_version(6);
      },
      "08 01 10 02 18 03 20 04 30 06", false));
  c.push_back(enc<im::GetRecentStrangerMessageReqBody>(
      "stranger pull: first refresh",
      [](auto& m) {
        // The largest int64 has 63 significant bits, which fit exactly into nine groups of seven:
        // eight ff bytes and a final 7f. That is one byte shorter than -1, whose sign bit needs a
        // tenth byte.
        m.set_latest_stranger_version(std::numeric_limits<int64_t>::max());
        m.set_earliest_stranger_version(0);
        m.set_source("code_up");
        m.set_new_user(0);
        m.set_biz_info("");
      },
      "08 ff ff ff ff ff ff ff ff 7f 10 00 1a 07 63 6f 64 65 5f 75 70 20 00 32 00"));
  c.push_back(enc<im::GetRecentStrangerMessageReqBody>(
      "stranger pull: ext entry",
      [](auto& m) {
        m.set_earliest_stranger_version(0);
        m.set_source("");
        (*m.mutable_ext())["k"] = "v";
      },
      "10 00 1a 00 2a 06 0a 01 6b 12 01 76"));
  c.push_back(enc<im::MessageByInitResponseBody>(
      "init answer: no messages",
      [](auto& m) {
        m.set_has_more(false);
        m.set_next_init_version(7);
      },
      "10 00 18 07"));
  c.push_back(enc<im::MessageByInitResponseBody>(
      "init answer: without next version", [](auto& m) { m.set_has_more(false); }, "10 00", false));
  // has_more and next_init_version are both present here, so the failure must come from inside the
  // element, which holds nothing but one empty message.
  c.push_back(enc<im::MessageByInitResponseBody>(
      "init answer: element without conversation",
      [](auto& m) {
        m.set_has_more(false);
        m.set_next_init_version(7);
        m.add_messages()->add_messages();
      },
      "0a 02 12 00 10 00 18 07", false));
  c.push_back(enc<im::GetUserMessageResponseBody>(
      "user answer: empty", [](auto&) {}, ""));
  // The list itself may be empty, but next_version and has_more are not sufficient without the
  // inbox type.
  c.push_back(enc<im::ConsultGetConversationListResponseBody>(
      "consult answer: without inbox type",
      [](auto& m) {
        m.set_next_version(1);
        m.set_has_more(false);
      },
      "08 01 18 00", false));

  // Friends.
  c.push_back(enc<im::ReplyFriendApplyRequestBody>(
      "reply apply",
      [](auto& m) {
        m.add_user_id(1);
        m.add_user_id(2);
        m.set_attitude(1);
      },
      "08 01 08 02 10 01"));
  c.push_back(enc<im::ReplyFriendApplyRequestBody>(
      "reply apply: negative attitude", [](auto& m) { m.set_attitude(-1); }, minusOne("10")));
  c.push_back(enc<im::GetFriendApplyListRequestBody>(
      "apply list: zeros written",
      [](auto& m) {
        m.set_cursor(0);
        m.set_limit(20);
        m.set_get_total_count(true);
        m.set_status(0);
      },
      "08 00 10 14 18 01 20 00"));
  c.push_back(enc<im::GetFriendReceiveApplyListRequestBody>(
      "received list: negative status", [](auto& m) { m.set_status(-1); }, minusOne("20")));
  c.push_back(enc<im::ApplyUserInfo>(
      "apply entry: ext between fields 2 and 4",
      [](auto& m) {
        // ext is field 3 (1a), so it lands between apply_time_second (10) and status (20) on the
        // wire.
        m.set_apply_time_second(1);
        (*m.mutable_ext())["k"] = "v";
        m.set_status(2);
      },
      "10 01 1a 06 0a 01 6b 12 01 76 20 02"));
  // The map subscript inserts the ("", "") entry, which gives the record some content. The row is
  // incomplete because of the missing user and not because it is empty.
  c.push_back(enc<im::SendFriendApplyRequestBody>(
      "send apply: without user", [](auto& m) { (*m.mutable_ext())[""]; }, "12 04 0a 00 12 00", false));
  c.push_back(enc<im::GetFriendListRequestBody>(
      "friend list: builder marks all three",
      [](auto& m) {
        m.set_cursor(0);
        m.set_limit(0);
        m.set_get_total_count(false);
      },
      "08 00 10 00 18 00"));
  c.push_back(enc<im::DeleteFriendRequestBody>(
      "delete friend",
      [](auto& m) {
        m.add_user_id(1);
        // 300 is 2 * 128 + 44. The low group 44 gets the continuation bit and becomes ac, followed
        // by 02. The other id stays at one byte, and both have their own 08 tag.
        m.add_user_id(300);
      },
      "08 01 08 ac 02"));
  c.push_back(enc<im::FriendUserInfo>(
      "friend entry: profile", [](auto& m) { m.mutable_profile(); }, "22 00"));

  // Profiles and search.
  c.push_back(enc<im::ProfileSearchInfoRequestBody>(
      "profile search: empty key", [](auto& m) { m.set_search_key(""); }, "0a 00"));
  // Compare with the row above: an empty key that was set is complete and encodes as 0a 00, while
  // a key that was never set leaves the record incomplete.
  c.push_back(enc<im::ProfileSearchInfoRequestBody>(
      "profile search: no key", [](auto&) {}, "", false));
  // An empty query message satisfies the requirement once it exists. In the next row frag_size is
  // set but the query is absent, and that is refused.
  c.push_back(enc<im::ConversationCoreSearchRequestBody>(
      "core search: empty query", [](auto& m) { m.mutable_search_query(); }, "0a 00"));
  c.push_back(enc<im::ConversationCoreSearchRequestBody>(
      "core search: no query", [](auto& m) { m.set_frag_size(1); }, "10 01", false));
  c.push_back(enc<im::ProfileBatchGetInfoRequestBody>(
      "profile batch",
      [](auto& m) {
        m.add_userids(1);
        m.add_userids(300);
      },
      "08 01 08 ac 02"));
  c.push_back(enc<im::ConversationCoreSearchResponseBody>(
      "core search answer: no conversations",
      [](auto& m) {
        m.set_has_more(false);
        m.set_scroll_id("");
      },
      "10 00 1a 00"));
  c.push_back(enc<im::GlobalMessageSearchResponseBody>(
      "message search answer: presence decides",
      [](auto& m) {
        m.set_has_more(false);
        m.set_scroll_id("");
      },
      "18 00 22 00"));
  c.push_back(enc<im::ConversationMessageSearchRequestBody>(
      "conversation search: without short id", [](auto& m) { m.set_search_query(""); }, "0a 00", false));
  c.push_back(enc<im::ConversationMessagePreViewRequestBody>(
      "message preview: four required",
      [](auto& m) {
        m.set_conv_short_id(1);
        m.set_message_id(2);
        m.set_conversation_index(3);
        m.set_inbox_type(0);
      },
      "08 01 10 02 18 03 20 00"));
  c.push_back(enc<im::ConversationCoreSearchQuery>(
      "core search query: repeated text",
      [](auto& m) {
        // Elements of a repeated text field keep their place even when empty, so the second one is
        // written as 3a 00 and not dropped.
        m.add_ext_list("a");
        m.add_ext_list("");
      },
      "3a 01 61 3a 00"));
  c.push_back(enc<im::ProfileBatchGetInfoResponseBody>(
      "profile batch answer: empty", [](auto&) {}, ""));
  c.push_back(enc<im::ProfileSearchInfoResponseBody>(
      "profile search answer: empty", [](auto&) {}, ""));
  c.push_back(enc<im::ConversationMessagePreViewResponseBody>(
      "message preview answer: empty", [](auto&) {}, ""));

  // Paged check list.
  c.push_back(enc<im::GetConversationsCheckInfoV2RequestBody>(
      "check v2: first page", [](auto& m) { m.set_page(1); }, "10 01"));
  c.push_back(enc<im::GetConversationsCheckInfoV2RequestBody>(
      "check v2: later page",
      [](auto& m) {
        m.set_version(5);
        m.set_page(2);
      },
      "08 05 10 02"));
  // Version 0 and no version are different requests on the wire: 08 00 10 01 here against 10 01 in
  // the first-page row. A caller that means "no version" must leave the field unset.
  c.push_back(enc<im::GetConversationsCheckInfoV2RequestBody>(
      "check v2: version 0 is written",
      [](auto& m) {
        m.set_version(0);
        m.set_page(1);
      },
      "08 00 10 01"));
  c.push_back(enc<im::GetConversationsCheckInfoV2RequestBody>(
      "check v2: negative page", [](auto& m) { m.set_page(-1); }, minusOne("10")));
  // page is required, while the first-page row shows that version may be left out.
  c.push_back(enc<im::GetConversationsCheckInfoV2RequestBody>(
      "check v2: without page", [](auto& m) { m.set_version(5); }, "08 05", false));
  return c;
}

TEST(ImApiBodiesTest, EncodesGoldenBytes) {
  // Incomplete cases are expected; the runtime's complaint about each would only bury real failures.
  google::protobuf::LogSilencer quiet;
  // The vector returned by the call lives until the loop ends, so holding references to its rows
  // is fine.
  for (const EncodeCase& tc : encodeCases()) {
    // The trace lasts for one pass of the loop and adds the row's name to any failure inside it.
    SCOPED_TRACE(tc.name);
    std::unique_ptr<Message> built = tc.build();
    // Encoding comes first and uses the partial serialiser, so incomplete rows are compared byte
    // for byte like the others.
    EXPECT_EQ(wireHex(*built), tc.hex);
    EXPECT_EQ(built->IsInitialized(), tc.complete);

    // New() makes an empty record of the same concrete type through the base interface and hands
    // over ownership. A fresh one is used for each parse, so nothing left by an earlier step can
    // hide a missing field.
    std::unique_ptr<Message> strict(built->New());
    // The return value must match the completeness flag: false here means that a required field is
    // absent, since the partial parse below has to accept the same bytes.
    EXPECT_EQ(strict->ParseFromString(fromHex(tc.hex)), tc.complete);

    std::unique_ptr<Message> lenient(built->New());
    // ASSERT ends the whole test on failure, so later rows are not run. The comparisons below
    // would be meaningless on a record that was only partly read.
    ASSERT_TRUE(lenient->ParsePartialFromString(fromHex(tc.hex)));
    EXPECT_EQ(wireHex(*lenient), tc.hex);
    // Equal bytes alone do not prove that the schema knows the fields, because unknown fields are
    // written back as well. Comparing the lists of present fields catches a tag that was merely
    // carried along.
    EXPECT_EQ(knownFields(*lenient), knownFields(*built));
  }
}

// ---------------------------------------------------------------------------------------------
// Decode: bytes as a server (or an older or newer peer) might send them. `rewritten` is what the
// record writes back; `known` lists the fields the parse took (the rest went to unknown fields).

struct DecodeCase {
  // A plain pointer to a literal. The texts that are joined from pieces are std::string members
  // instead.
  const char* name;
  // Points to the shared default instance of the record type. It is not owned and not changed; the
  // test only calls New() on it.
  const Message* prototype;
  std::string wire;
  bool complete;
  // Differs from the input where packed numbers are unpacked, repeated map keys collapse, missing
  // entry parts are filled in, sub-records merge, or unknown fields move behind the known ones.
  std::string rewritten;
  // Comma-separated names, top level only. An unknown value inside a sub-record does not show
  // here, since the sub-record itself still counts as present.
  const char* known;
};

// The two incomplete fragments are joined behind hand-written lengths: badMessage is three bytes
// and badConversation four, hence prefixes such as "2a 03" and "52 04", and "22 05 1a 03" where
// one more level wraps it. If a fragment changes size, all lengths around it must change too.
// Joining copies the text, so the returned rows do not refer to these locals.
std::vector<DecodeCase> decodeCases() {
  // A message whose present quote lacks every required field.
  const std::string badMessage = "92 01 00";
  // A conversation whose mute count lacks its count.
  const std::string badConversation = "5a 02 08 01";
  // Take the mute type 9 row: 08 09 is not a known value, so it goes to the unknown fields of the
  // sub-record, not of the notification. Written back, the sub-record keeps its length 04 but
  // becomes 10 01 08 09. The required type now counts as absent, so the record is incomplete
  // although a value was sent.
  return {
      // Enumeration numbers outside their enumeration are kept, not taken.
      {"p2p send: send type 5", &im::SendMessageP2PRequestBody::default_instance(), "08 05", true, "08 05", ""},
      {"p2p notify: send type 5 beside a known field", &im::NewP2PMessageNotify::default_instance(), "08 05 10 02",
       true, "10 02 08 05", "sender"},
      {"notify: notify type 3", &im::NewMessageNotify::default_instance(), "20 03", true, "20 03", ""},
      {"notify: mute type 9 leaves the count incomplete", &im::NewMessageNotify::default_instance(),
       "9a 01 04 08 09 10 01", false, "9a 01 04 10 01 08 09", "mute_badge_count_info"},
      {"friend notify: type 4", &im::NewFriendMessageNotify::default_instance(), "08 04", true, "08 04", ""},
      {"trace: path 4", &im::MsgTrace::default_instance(), "10 04", true, "10 04", ""},
      {"message info: status 7", &im::MessageInfo::default_instance(), "08 07", true, "08 07", ""},
      {"range: direction 4 after known fields", &im::GetMessageInfoByIndexV2RangeRequestBody::default_instance(),
       "30 04 20 01 28 02", true, "20 01 28 02 30 04", "min_index_in_conversation_v2,max_index_in_conversation_v2"},
      {"preview: direction 0", &im::PreviewerMessagesInConversationRequestBody::default_instance(), "20 00", true,
       "20 00", ""},
      {"preview: direction 4", &im::PreviewerMessagesInConversationRequestBody::default_instance(), "20 04", true,
       "20 04", ""},

      // Unused numbers and wire-type mismatches land in unknown fields and are written back last.
      {"notify: fields 1 and 20", &im::NewMessageNotify::default_instance(), "08 07 12 01 61 a0 01 05", true,
       "12 01 61 08 07 a0 01 05", "conversation_id"},
      {"set group: field 4", &im::SetGroupInfoRequestBody::default_instance(), "0a 01 61 20 07 2a 01 62", true,
       "0a 01 61 2a 01 62 20 07", "conversation_id,group_name"},
      {"set group answer: varint 3 is not check code", &im::SetGroupInfoResponseBody::default_instance(), "18 05", true,
       "18 05", ""},
      {"set core answer: varint 3 is not check code", &im::SetConversationCoreInfoResponseBody::default_instance(),
       "18 05", true, "18 05", ""},
      {"upsert core answer: field 3 is check code", &im::UpsertConversationCoreExtInfoResponseBody::default_instance(),
       "18 05", true, "18 05", "check_code"},
      {"delete core answer: field 3 is check code", &im::DeleteConversationCoreExtInfoResponseBody::default_instance(),
       "18 05", true, "18 05", "check_code"},
      {"stranger push: field 1", &im::StrangerNewMessageNotify::default_instance(), "08 01 12 00", true, "12 00 08 01",
       "message"},
      {"stranger messages: field 1", &im::GetStrangerMessagesResponseBody::default_instance(), "08 01 1a 00", true,
       "1a 00 08 01", "messages"},

      // Packed repeated integers are accepted and written back unpacked; both forms may mix.
      {"send: packed mentions", &im::SendMessageRequestBody::default_instance(), "4a 02 07 08", true, "48 07 48 08",
       "mentioned_users"},
      {"p2p send: packed visible", &im::SendMessageP2PRequestBody::default_instance(), "2a 02 01 02", true,
       "28 01 28 02", "visible_user"},
      {"p2p send: packed invisible", &im::SendMessageP2PRequestBody::default_instance(), "32 02 01 02", true,
       "30 01 30 02", "invisible_user"},
      {"p2p answer: packed failed", &im::SendMessageP2PResponseBody::default_instance(), "0a 02 01 02", true,
       "08 01 08 02", "failed_user"},
      {"add members: packed", &im::ConversationAddParticipantsRequestBody::default_instance(), "22 02 01 02", true,
       "20 01 20 02", "participants"},
      {"index lookup: mixed forms", &im::GetMessageInfoByIndexV2RequestBody::default_instance(),
       "20 05 22 02 06 07 20 08", true, "20 05 20 06 20 07 20 08", "index_in_conversation_v2"},
      {"reply apply: packed ids", &im::ReplyFriendApplyRequestBody::default_instance(), "0a 02 01 02 10 01", true,
       "08 01 08 02 10 01", "user_id,attitude"},
      {"delete friend: packed ids", &im::DeleteFriendRequestBody::default_instance(), "0a 03 01 ac 02", true,
       "08 01 08 ac 02", "user_id"},
      {"profile batch: packed ids", &im::ProfileBatchGetInfoRequestBody::default_instance(), "0a 03 01 ac 02", true,
       "08 01 08 ac 02", "userids"},

      // Maps: the last occurrence of a key wins; missing key or value read as their defaults.
      {"set role: repeated key", &im::ConversationSetRoleRequestBody::default_instance(),
       "22 04 08 07 10 02 22 04 08 07 10 03", true, "22 04 08 07 10 03", "roles"},
      {"set group: repeated ext key", &im::SetGroupInfoRequestBody::default_instance(),
       "42 06 0a 01 6b 12 01 31 42 06 0a 01 6b 12 01 32", true, "42 06 0a 01 6b 12 01 32", "ext"},
      {"setting upsert: repeated ext key", &im::UpsertConversationSettingExtInfoRequestBody::default_instance(),
       "22 06 0a 01 6b 12 01 31 22 06 0a 01 6b 12 01 32", true, "22 06 0a 01 6b 12 01 32", "ext"},
      {"stranger conversation: repeated ext key", &im::StrangerConversation::default_instance(),
       "3a 06 0a 01 6b 12 01 31 3a 06 0a 01 6b 12 01 32", true, "3a 06 0a 01 6b 12 01 32", "ext"},
      {"stranger info: repeated ext key", &im::StrangerInfo::default_instance(),
       "12 06 0a 01 6b 12 01 31 12 06 0a 01 6b 12 01 32", true, "12 06 0a 01 6b 12 01 32", "ext"},
      {"stranger pull: repeated ext key", &im::GetRecentStrangerMessageReqBody::default_instance(),
       "10 00 1a 00 2a 06 0a 01 6b 12 01 31 2a 06 0a 01 6b 12 01 32", true, "10 00 1a 00 2a 06 0a 01 6b 12 01 32",
       "earliest_stranger_version,source,ext"},
      {"friend entry: repeated ext key", &im::FriendUserInfo::default_instance(),
       "1a 06 0a 01 6b 12 01 31 1a 06 0a 01 6b 12 01 32", true, "1a 06 0a 01 6b 12 01 32", "ext"},
      {"index answer: repeated key", &im::GetMessageInfoByIndexV2ResponseBody::default_instance(),
       "0a 06 08 01 12 02 08 03 0a 06 08 01 12 02 08 04", true, "0a 06 08 01 12 02 08 04", "infos"},
      {"index answer: entry without value", &im::GetMessageInfoByIndexV2ResponseBody::default_instance(), "0a 02 08 05",
       true, "0a 04 08 05 12 00", "infos"},
      {"index answer: entry without key", &im::GetMessageInfoByIndexV2ResponseBody::default_instance(), "0a 02 12 00",
       true, "0a 04 08 00 12 00", "infos"},

      // A sub-record read twice is merged.
      {"group answer: group info merged", &im::GetGroupInfoResponseBody::default_instance(),
       "0a 03 0a 01 61 0a 02 10 05", true, "0a 05 0a 01 61 10 05", "group_info"},

      // Required fields nested anywhere below decide the checking parse of the whole record.
      {"send answer: conversation with incomplete mute count", &im::SendMessageResponseBody::default_instance(),
       "52 04 " + badConversation, false, "52 04 " + badConversation, "conversation"},
      {"notify: message with incomplete quote", &im::NewMessageNotify::default_instance(), "2a 03 " + badMessage, false,
       "2a 03 " + badMessage, "message"},
      {"notify: incomplete quote", &im::NewMessageNotify::default_instance(), "7a 02 08 01", false, "7a 02 08 01",
       "ref_msg_info"},
      {"lookup v2 answer: incomplete conversation", &im::GetConversationInfoV2ResponseBody::default_instance(),
       "0a 04 " + badConversation, false, "0a 04 " + badConversation, "conversation_info"},
      {"list v2 answer: incomplete conversation", &im::GetConversationInfoListV2ResponseBody::default_instance(),
       "0a 00 0a 04 " + badConversation, false, "0a 00 0a 04 " + badConversation, "conversation_info_list"},
      {"top answer: incomplete conversation", &im::GetConversationInfoListByTopV2ResponseBody::default_instance(),
       "0a 04 " + badConversation, false, "0a 04 " + badConversation, "conversation_info_list"},
      {"setting answer: incomplete read badge count",
       &im::UpsertConversationSettingExtInfoResponseBody::default_instance(), "0a 03 8a 01 00", false, "0a 03 8a 01 00",
       "setting_info"},
      {"stranger list: incomplete last message", &im::GetStrangerConversationListResponseBody::default_instance(),
       "22 05 1a 03 " + badMessage, false, "22 05 1a 03 " + badMessage, "conversation_list"},
      {"id lookup answer: incomplete body", &im::GetMessageByIdResponseBody::default_instance(),
       "0a 05 12 03 " + badMessage, false, "0a 05 12 03 " + badMessage, "msg_info"},
      {"range answer: incomplete body", &im::GetMessageInfoByIndexV2RangeResponseBody::default_instance(),
       "0a 05 12 03 " + badMessage, false, "0a 05 12 03 " + badMessage, "infos"},
      {"recent element: stranger read info without read index", &im::ConversationRecentMessage::default_instance(),
       "08 01 18 02 2a 00 42 08 1a 06 10 00 18 00 20 00", false, "08 01 18 02 2a 00 42 08 1a 06 10 00 18 00 20 00",
       "conversation_short_id,version,conversation_id,stranger_info"},
      {"user answer: incomplete read part", &im::GetUserMessageResponseBody::default_instance(), "22 02 10 00", false,
       "22 02 10 00", "read_info"},
      {"message search answer: incomplete result", &im::GlobalMessageSearchResponseBody::default_instance(),
       "12 03 " + badMessage + " 18 00 22 00", false, "12 03 " + badMessage + " 18 00 22 00",
       "message_result,has_more,scroll_id"},
      {"version-1 lookup answer cannot be incomplete", &im::GetConversationInfoResponseBody::default_instance(),
       "0a 03 0a 01 61", true, "0a 03 0a 01 61", "conversation_info"},
      {"stranger unread: nothing", &im::GetStrangerUnreadCountResponseBody::default_instance(), "", false, "", ""},
  };
}

TEST(ImApiBodiesTest, DecodesServerBytes) {
  // Several rows are incomplete by design, and the runtime would log a complaint for them at the
  // checking parse.
  google::protobuf::LogSilencer quiet;
  for (const DecodeCase& tc : decodeCases()) {
    SCOPED_TRACE(tc.name);
    // The prototype supplies the concrete type at run time, so one loop serves all rows without
    // templates.
    std::unique_ptr<Message> strict(tc.prototype->New());
    // False means a missing required field, at the top or nested below. An enumeration number
    // outside its range causes it only when the field it leaves unset is required.
    EXPECT_EQ(strict->ParseFromString(fromHex(tc.wire)), tc.complete);
    // A failed check still leaves every byte read in the record.
    EXPECT_EQ(wireHex(*strict), tc.rewritten);

    // The second parse starts from an empty record again. Reusing the first would merge the input
    // into what was already read and double the repeated fields.
    std::unique_ptr<Message> lenient(tc.prototype->New());
    ASSERT_TRUE(lenient->ParsePartialFromString(fromHex(tc.wire)));
    EXPECT_EQ(wireHex(*lenient), tc.rewritten);
    // Asks the record directly, so the verdict of the checking parse and that of the
    // required-field check are both held to the same flag.
    EXPECT_EQ(lenient->IsInitialized(), tc.complete);
    // The left side is a std::string, so this compares text and not pointers.
    EXPECT_EQ(knownFields(*lenient), tc.known);
  }
}

// Records without fields carry only what they do not know, and must hand it back unchanged.
TEST(ImApiBodiesTest, FieldlessRecordsKeepUnknownBytes) {
  // Shared default instances again, used only as a source of type information and new records.
  const Message* fieldless[] = {
      &im::ModifyMessageResponseBody::default_instance(),
      &im::GetConversationsCheckInfoRequestBody::default_instance(),
      &im::DeleteStrangerMessageResponseBody::default_instance(),
      &im::DeleteStrangerConversationResponseBody::default_instance(),
      &im::DeleteStrangerAllConversationRequestBody::default_instance(),
      &im::DeleteStrangerAllConversationResponseBody::default_instance(),
      &im::MarkStrangerConversationReadResponseBody::default_instance(),
      &im::MarkStrangerAllConversationReadRequestBody::default_instance(),
      &im::MarkStrangerAllConversationReadResponseBody::default_instance(),
      &im::ReplyFriendApplyResponseBody::default_instance(),
      &im::DeleteFriendResponseBody::default_instance(),
  };
  // Three fields that none of these records declare: varint 1 in field 1, the text "a" in field 2
  // and varint 5 in field 20. Together they cover two wire types and both one-byte and two-byte
  // tags.
  const std::string wire = fromHex("08 01 12 01 61 a0 01 05");
  for (const Message* proto : fieldless) {
    SCOPED_TRACE(proto->GetTypeName());
    // Guards the premise of the test. If a record gains a field, this names the cause directly,
    // where the byte comparison might still pass because the new field happens to take the same
    // bytes.
    EXPECT_EQ(proto->GetDescriptor()->field_count(), 0);
    std::unique_ptr<Message> m(proto->New());
    EXPECT_EQ(wireHex(*m), "");
    // The checking parse is enough here, since a record with no declared fields has no required
    // ones that could be missing.
    ASSERT_TRUE(m->ParseFromString(wire));
    // The input is turned back into hex so that both sides have the same spacing and case, and a
    // mismatch can be read in the failure output.
    EXPECT_EQ(wireHex(*m), toHex(wire));
  }
}

// ---------------------------------------------------------------------------------------------
// Declared defaults and enumeration fallbacks: an unset field reads its default without presence,
// the same value set explicitly is written, and a clear brings the unset state back.

struct DefaultCase {
  const Message* prototype;
  // Looked up by name through the descriptor, so a renamed field shows up when the test runs and
  // not when it is compiled.
  const char* field;
  // Wide enough to hold a 32-bit number, a 64-bit number or an enumeration's number, so one table
  // can cover all three.
  int64_t value;
  // Tag and value as written once the default has been set explicitly. A limit of 500 in field 2
  // is 10 f4 03, since 500 = 3 * 128 + 116 and 116 with the continuation bit is f4.
  const char* explicitHex;
};

// Reflection getters must match the field's C++ type, and a mismatch is a fatal error in protobuf.
// The switch picks the right one and widens the result to 64 bits.
int64_t readInteger(const Message& m, const FieldDescriptor* f) {
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      // Returns the number and not a value descriptor, so enumerations compare like plain
      // integers.
      return r->GetEnumValue(m, f);
    default:
      // Records a failure without stopping the test. The 0 only gives the caller something to
      // return, so the comparison after it may fail as well.
      ADD_FAILURE() << "unexpected field type";
      return 0;
  }
}

// The counterpart of readInteger, with the same three types. A type added to the table must be
// handled in both, or one half of the check reports an unexpected field type.
void writeInteger(Message& m, const FieldDescriptor* f, int64_t v) {
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      // The cast narrows from 64 bits, so a table value for a 32-bit field has to fit in int32.
      r->SetInt32(&m, f, static_cast<int32_t>(v));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(&m, f, v);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(&m, f, static_cast<int>(v));
      break;
    default:
      // The field stays unset in this case, so the presence check that follows the call fails too.
      ADD_FAILURE() << "unexpected field type";
  }
}

// Each row passes through three states on one record: untouched, set to its default, and cleared.
// The value read is the same at both ends, so only HasField and the encoded bytes tell an explicit
// default from an unset field.
TEST(ImApiBodiesTest, UnsetFieldsReadTheirDefaults) {
  // Enumeration constants convert to their numbers here. Several are not zero, such as OLDER,
  // which reads as 1, so these rows would notice a change in which value serves as the default.
  const DefaultCase cases[] = {
      {&im::ConversationsPerUserByFavoriteV2RequestBody::default_instance(), "limit", 500, "10 f4 03"},
      {&im::ConversationsPerUserByTopV2RequestBody::default_instance(), "limit", 500, "10 f4 03"},
      {&im::ConversationParticipantsListRequestBody::default_instance(), "limit", 100, "28 64"},
      {&im::GetStrangerConversationListRequestBody::default_instance(), "count", 50, "10 32"},
      {&im::PreviewerMessagesInConversationRequestBody::default_instance(), "limit", 50, "30 32"},
      {&im::PreviewerMessagesInConversationRequestBody::default_instance(), "direction", im::OLDER, "20 01"},
      {&im::GetMessageInfoByIndexV2RangeRequestBody::default_instance(), "direction", im::OLDER, "30 01"},
      {&im::NewMessageNotify::default_instance(), "notify_type", im::PER_USER, "20 01"},
      {&im::NewFriendMessageNotify::default_instance(), "message_type", im::SendApply, "08 01"},
      {&im::MuteBadgeCountInfo::default_instance(), "message_type", im::TYPE_MENTION, "08 01"},
      {&im::MsgTrace::default_instance(), "path", im::FROM_UNKNOWN, "10 00"},
      {&im::SendMessageP2PRequestBody::default_instance(), "send_type", im::BY_CONVERSATION, "08 00"},
      {&im::NewP2PMessageNotify::default_instance(), "send_type", im::BY_CONVERSATION, "08 00"},
      {&im::MessageInfo::default_instance(), "status", im::AVAILABLE, "08 00"},
  };
  for (const DefaultCase& tc : cases) {
    // Type and field together identify the row, as some record types occur more than once.
    SCOPED_TRACE(tc.prototype->GetTypeName() + "." + tc.field);
    std::unique_ptr<Message> m(tc.prototype->New());
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(tc.field);
    // A misspelt or removed field gives null, and the test has to stop before the reflection calls
    // below use it.
    ASSERT_NE(f, nullptr);
    const auto* r = m->GetReflection();

    EXPECT_FALSE(r->HasField(*m, f));
    EXPECT_EQ(readInteger(*m, f), tc.value);
    // The default is supplied on reading and is not stored, so it must not leak into the output.
    EXPECT_EQ(wireHex(*m), "");

    // Writing the value the field already reads is deliberate: presence must change although the
    // value does not.
    writeInteger(*m, f, tc.value);
    EXPECT_TRUE(r->HasField(*m, f));
    EXPECT_EQ(wireHex(*m), tc.explicitHex);

    m->Clear();
    // Both checks are needed. A clear that only reset the value would leave the field present, and
    // one that only dropped presence could leave the number at 0 instead of the declared default.
    EXPECT_FALSE(r->HasField(*m, f));
    EXPECT_EQ(readInteger(*m, f), tc.value);
  }
}

}  // namespace

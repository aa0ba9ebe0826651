// Envelope holders: field numbering against the command table, golden bytes and the strict decode.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "tests/proto/golden.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using wevra::test::fromHex;
using wevra::test::toHex;
using wevra::test::wireHex;

// Every body field of the two holders. `command` names the IMCMD value whose body the field carries (nullptr when
// none does); a nullptr field name means the holder has no field under that number.
struct BodyField {
  // Field number shared by both holders; the numbering test compares it with the value of the
  // command.
  int number;
  const char* command;
  // Names are compared exactly, and the two sides do not always agree: 607 is
  // get_conversation_info_list_body in the request but get_conversations_info_list_body in the
  // response.
  const char* request;
  const char* response;
};

// The expected schema, written out by hand so that a change to the proto shows up as a difference.
// A new body field needs a row here and a new total in the numbering test; a field whose number
// differs from its command also belongs in that suite's list of exceptions.
constexpr BodyField kBodyFields[] = {
    {100, "SEND_MESSAGE", "send_message_body", "send_message_body"},
    {200, "GET_MESSAGES_BY_USER", "messages_per_user_body", "messages_per_user_body"},
    {201, "GET_MESSAGES_BY_USER_INIT", "messages_per_user_init_body", "messages_per_user_init_body"},
    {203, "GET_MESSAGES_BY_USER_INIT_V2", "messages_per_user_init_v2_body", "messages_per_user_init_v2_body"},
    {210, "CHECK_MESSAGES_BY_USER", "check_messages_per_user_body", "check_messages_per_user_body"},
    {211, "GET_MESSAGE_INFO_BY_SERVER_ID", "get_message_by_id_body", "get_message_by_id_body"},
    {300, "GET_CONVERSATION_LIST", "conversations_list_body", "conversations_list_body"},
    {301, "GET_MESSAGES_BY_CONVERSATION", "messages_in_conversation_body", "messages_in_conversation_body"},
    {302, "GET_MESSAGES_CHECKINFO_IN_CONVERSATION", "get_messages_checkinfo_in_conversation_body",
     "get_messages_checkinfo_in_conversation_body"},
    {410, "SEND_USER_ACTION", "send_user_action_body", "send_user_action_body"},
    {411, "SEND_INPUT_STATUS", "send_input_status_body", nullptr},
    {500, "NEW_MSG_NOTIFY", nullptr, "has_new_message_notify"},
    {501, "MARK_READ_NOTIFY", nullptr, "mark_conversation_read_notify"},
    {502, "CONVERSATION_INFO_UPDATED_NOTIFY", nullptr, "conversation_info_updated_notify"},
    {503, "STRANGER_NEW_MSG_NOTIFY", nullptr, "stranger_has_new_message_notify"},
    {504, "NEW_P2P_MSG_NOTIFY", nullptr, "has_new_p2p_message_notify"},
    {507, "NEW_FRIEND_MSG_NOTIFY", nullptr, "new_friend_message_notify"},
    {600, "GET_CONVERSATION_INFO", "get_conversation_info_body", "get_conversation_info_body"},
    {601, "SET_CONVERSATION_INFO", "set_conversation_info_body", "set_conversation_info_body"},
    {602, "CREATE_CONVERSATION", "create_conversation_body", "create_conversation_body"},
    {603, "MARK_CONVERSATION_DELETE", "delete_conversation_body", nullptr},
    {604, "MARK_CONVERSATION_READ", "mark_conversation_read_body", nullptr},
    {605, "CONVERSATION_PARTICIPANTS_LIST", "conversation_participants_body", "conversation_participants_body"},
    {606, "REPORT_GET_MESSAGES_CURSOR", "report_conversation_cursor_body", nullptr},
    {607, "GET_CONVERSATION_INFO_LIST", "get_conversation_info_list_body", "get_conversations_info_list_body"},
    {608, "GET_CONVERSATION_INFO_V2", "get_conversation_info_v2_body", "get_conversation_info_v2_body"},
    {609, "CREATE_CONVERSATION_V2", "create_conversation_v2_body", "create_conversation_v2_body"},
    {610, "GET_CONVERSATION_INFO_LIST_V2", "get_conversation_info_list_v2_body", "get_conversation_info_list_v2_body"},
    {611, "GET_CONVERSATION_INFO_LIST_BY_FAVORITE_V2", "get_conversation_info_list_by_favorite_v2_body",
     "get_conversation_info_list_by_favorite_v2_body"},
    {612, "GET_CONVERSATION_INFO_LIST_BY_TOP_V2", "get_conversation_info_list_by_top_v2_body",
     "get_conversation_info_list_by_top_v2_body"},
    {613, "BATCH_MARK_CONVERSATION_READ", "batch_mark_read_body", "batch_mark_read_body"},
    {614, "DISSOLVE_CONVERSATION", "dissolve_conversation_body", nullptr},
    {615, "GET_CONVERSATIONS_CHECKINFO", "get_conversations_checkinfo_body", "get_conversations_checkinfo_body"},
    {650, "ADD_CONVERSATION_PARTICIPANTS", "conversation_add_participants_body", "conversation_add_participants_body"},
    {651, "REMOVE_CONVERSATION_PARTICIPANTS", "conversation_remove_participants_body",
     "conversation_remove_participants_body"},
    {652, "LEAVE_CONVERSATION", "leave_conversation_body", nullptr},
    {653, "CONVERSATION_SET_ROLE", "conversation_set_role_body", "conversation_set_role_body"},
    {654, "MGET_CONVERSATION_PARTICIPANTS", "mget_conversation_participants_body",
     "mget_conversation_participants_body"},
    {655, "UPDATE_CONVERSATION_PARTICIPANT", "update_conversation_participant_body",
     "update_conversation_participant_body"},
    {656, "BATCH_UPDATE_CONVERSATION_PARTICIPANT", "batch_update_conversation_participant_body",
     "batch_update_conversation_participant_body"},
    {701, "DELETE_MESSAGE", "delete_message_body", nullptr},
    {702, "RECALL_MESSAGE", "recall_message_body", "recall_message_body"},
    {703, "REACTION_MESSAGE", "reaction_message_body", "reaction_message_body"},
    {704, "SYNC_MESSAGE", "sync_message_body", "sync_message_body"},
    {705, "SET_MESSAGE_PROPERTY", "modify_message_property_body", "modify_message_property_body"},
    {801, "GET_GROUP_INFO", "get_group_info_body", "get_group_info_body"},
    {802, "SET_GROUP_INFO", "set_group_info_body", "set_group_info_body"},
    {803, "GET_GROUP_INFO_LIST", "get_group_info_list_body", "get_groups_info_body"},
    {901, "GET_CONVERSATION_CORE_INFO", "get_conversation_core_info_body", "get_conversation_core_info_body"},
    {902, "SET_CONVERSATION_CORE_INFO", "set_conversation_core_info_body", "set_conversation_core_info_body"},
    {903, "GET_CONVERSATION_CORE_INFO_LIST", "get_conversation_core_info_list_body",
     "get_conversation_core_info_list_body"},
    {904, "UPSERT_CONVERSATION_CORE_EXT_INFO", "upsert_conversation_core_ext_info_body",
     "upsert_conversation_core_ext_info_body"},
    {905, nullptr, "delete_conversation_core_ext_info_body", "delete_conversation_core_ext_info_body"},
    {920, "GET_CONVERSATION_SETTING_INFO", "get_conversation_setting_info_body", "get_conversation_setting_info_body"},
    {921, "SET_CONVERSATION_SETTING_INFO", "set_conversation_setting_info_body", "set_conversation_setting_info_body"},
    {922, "UPSERT_CONVERSATION_SETTING_EXT_INFO", "upsert_conversation_setting_ext_info_body",
     "upsert_conversation_setting_ext_info_body"},
    {923, nullptr, "delete_conversation_setting_ext_info_body", "delete_conversation_setting_ext_info_body"},
    {1000, "GET_STRANGER_CONVERSATION_LIST", "get_stranger_conversation_body", "get_stranger_conversation_body"},
    {1001, "GET_STRANGER_MESSAGES_IN_CONVERSATION", "get_stranger_messages_body", "get_stranger_messages_body"},
    {1002, "DELETE_STRANGER_MESSAGE", "delete_stranger_message_body", "delete_stranger_message_body"},
    {1003, "DELETE_STRANGER_CONVERSATION", "delete_stranger_conversation_body", "delete_stranger_conversation_body"},
    {1004, "DELETE_ALL_STRANGER_CONVERSATIONS", "delete_stranger_all_conversation_body",
     "delete_stranger_all_conversation_body"},
    {1005, "MARK_STRANGER_CONVERSATION_READ", "mark_stranger_conversation_read_body",
     "mark_stranger_conversation_read_body"},
    {1006, "MARK_ALL_STRANGER_CONVERSATIONS_READ", "mark_stranger_all_conversation_read_body",
     "mark_stranger_all_conversation_read_body"},
    {1007, "GET_STRANGER_UNREAD_COUNT", "get_stranger_unread_count_body", "get_stranger_unread_count_body"},
    {2000, "GET_CONVERSATION_PARTICIPANTS_READ_INDEX_V3", "participants_read_index_body",
     "participants_read_index_body"},
    {2001, "GET_CONVERSATION_PARTICIPANTS_MIN_INDEX_V3", "participants_min_index_body", "participants_min_index_body"},
    {2003, "GET_MEDIA_UPLOAD_TOKEN", "get_upload_token_body", "get_upload_token_body"},
    {2004, "GET_MEDIA_URLS", "get_media_urls_body", "get_media_urls_body"},
    {2005, "GET_TICKET", "get_ticket_body", "get_ticket_body"},
    {2006, "GET_USER_CONVERSATION_LIST", "get_conversation_list_body", "get_conversation_list_body"},
    {2007, "BROADCAST_SEND_MESSAGE", "broadcast_send_message_body", "broadcast_send_message_body"},
    {2008, "BROADCAST_RECV_MESSAGE", "broadcast_recv_message_body", "broadcast_recv_message_body"},
    {2009, "BROADCAST_USER_COUNTER", "broadcast_user_counter_body", "broadcast_user_counter_body"},
    {2010, "CLIENT_ACK", "client_ack_body", "client_ack_body"},
    {2011, "CREATE_VOIP", "create_voip_body", "create_voip_body"},
    {2012, "CALL_VOIP", "call_voip_body", "call_voip_body"},
    {2013, "UPDATE_VOIP", "update_voip_body", "update_voip_body"},
    {2014, "HEARTBEAT_CHANNEL", "channel_heartbeat_body", "channel_heartbeat_body"},
    {2015, "PROFILE_GET_INFO", "profile_get_info", "profile_get_info"},
    {2016, "REPORT_CLIENT_METRICS", "report_client_metrics_body", "report_client_metrics_body"},
    {2017, "GET_CONFIGS", "get_configs_body", "get_configs_body"},
    {2018, "UNREAD_COUNT_REPORT", "unread_count_report_body", "unread_count_report_body"},
    {2019, "BLOCK_MEMBERS", "block_members_body", "block_members_body"},
    {2020, "BLOCK_CONVERSATION", "block_conversation_body", "block_conversation_body"},
    {2021, "MODIFY_MESSAGE_EXT", "modify_message_ext_body", "modify_message_ext_body"},
    {2022, "GET_CONVERSATION_AUDIT_SWITCH", "get_conversation_audit_switch_body", "get_conversation_audit_switch_body"},
    {2023, "UPDATE_CONVERSATION_AUDIT_SWITCH", "update_conversation_audit_switch_body",
     "update_conversation_audit_switch_body"},
    {2024, "SEND_CONVERSATION_APPLY", "send_conversation_apply_body", "send_conversation_apply_body"},
    {2025, "ACK_CONVERSATION_APPLY", "ack_conversation_apply_body", "ack_conversation_apply_body"},
    {2026, "GET_CONVERSATION_APPLY", "get_conversation_apply_body", "get_conversation_apply_body"},
    {2027, "GET_CONVERSATION_AUDIT_LIST", "get_conversation_audit_list_body", "get_conversation_audit_list_body"},
    {2028, "GET_CONVERSATION_AUDIT_UNREAD", "get_conversation_audit_unread_body", "get_conversation_audit_unread_body"},
    {2029, "CLEAR_CONVERSATION_AUDIT_UNREAD", "clear_conversation_audit_unread_body",
     "clear_conversation_audit_unread_body"},
    {2030, "GET_UNREAD_COUNT", "get_unread_count_body", "get_unread_count_body"},
    {2031, "SEND_MESSAGE_P2P", "send_message_p2p_body", "send_message_p2p_body"},
    {2032, "GET_BLOCKLIST", "get_blocklist_body", "get_blocklist_body"},
    {2033, "SET_BLOCKLIST", "set_blocklist_body", "set_blocklist_body"},
    {2034, "CHECK_IN_BLOCKLIST", "check_in_blocklist_body", "check_in_blocklist_body"},
    {2035, "GET_MESSAGE_INFO_BY_INDEX_V2", "get_message_info_by_index_v2_body", "get_message_info_by_index_v2_body"},
    {2036, "MARK_MESSAGE", "mark_message_body", "mark_message_body"},
    {2037, "PULL_MARK_MESSAGE", "pull_mark_message_body", "pull_mark_message_body"},
    {2038, "BATCH_GAT_CONVERSATION_PARTICIPANTS_READINDEX", "batch_get_conversation_participants_readindex",
     "batch_get_conversation_participants_readindex"},
    {2039, "GET_RECENT_MESSAGE", "get_recent_message_body", "get_recent_message_body"},
    {2040, "GET_CMD_MESSAGE", "get_cmd_message_body", "get_cmd_message_body"},
    {2041, "GET_MESSAGE_INFO_BY_INDEX_V2_RANGE", "get_message_info_by_index_v2_range_body",
     "get_message_info_by_index_v2_range_body"},
    {2042, "BATCH_GET_CONVERSATION_AUDIT_UNREAD", "batch_get_conversation_audit_unread",
     "batch_get_conversation_audit_unread_body"},
    {2043, "GET_MESSAGE_BY_INIT", "message_by_init", "message_by_init"},
    {2044, "PREVIEWER_GET_MESSAGES_BY_CONVERSATION", "previewer_messages_in_conversation_body",
     "previewer_messages_in_conversation_body"},
    {2045, "PREVIEWER_GET_CONVERSATION_INFO_LIST", "previewer_get_conversation_info_list_body",
     "previewer_get_conversation_info_list_body"},
    {2046, "GET_CONVERSATIONS_CHECKINFO_V2", "get_conversations_checkinfo_v2", "get_conversations_checkinfo_v2"},
    {2047, "GET_RECENT_STRANGER_MESSAGE", "get_recent_stranger_message", "get_recent_stranger_message"},
    {2048, "GET_USER_MESSAGE", "get_user_message", "get_user_message"},
    {2049, "REPLY_FRIEND_APPLY", "reply_friend_apply_body", "reply_friend_apply_body"},
    {2050, "GET_FRIEND_LIST", "get_friend_list_body", "get_friend_list_body"},
    {2051, "DELETE_FRIEND", "delete_friend_body", "delete_friend_body"},
    {2052, "PROFILE_BATCH_GET_INFO", "profile_batch_get_info_body", "profile_batch_get_info_body"},
    {2053, "PROFILE_SEARCH_INFO", "profile_search_info_body", "profile_search_info_body"},
    {2054, "MARK_MSG_UNREAD_COUNT_REPORT", "mark_msg_unread_count_report", "mark_msg_unread_count_report"},
    {2055, "MARK_MSG_GET_UNREAD_COUNT", "mark_msg_get_unread_count", "mark_msg_get_unread_count"},
    {2056, "BATCH_UNMARK_MESSAGE", "batch_unmark_message", "batch_unmark_message"},
    {2057, "CLIENT_BATCH_ACK", "client_batch_ack_body", "client_batch_ack_body"},
    {2058, "JOIN_VOIP", "join_voip_body", "join_voip_body"},
    {2100, "GLOBAL_MESSAGE_SEARCH", "global_message_search_body", "global_message_search_body"},
    {2101, "GLOBAL_GROUP_SEARCH", "conversation_core_search_body", "conversation_core_search_body"},
    {2102, "CONVERSATION_MESSAGE_SEARCH", "conversation_message_search_body", "conversation_message_search_body"},
    {2103, "CONVERSATION_MESSAGE_PRE_VIEW", "conversation_message_pre_view_body", "conversation_message_pre_view_body"},
    {9999, "ZVK_CLEAN", "zvk_clean_body", "zvk_clean_body"},
    {20471, "GET_FRIEND_APPLY_LIST", "get_friend_apply_list_body", "get_friend_apply_list_body"},
    {20481, "GET_FRIEND_RECEIVE_APPLY_LIST", "get_friend_receive_apply_list_body",
     "get_friend_receive_apply_list_body"},
};

// Compares table and schema in both directions: the rows are looked up one by one, and the field
// count then rules out schema fields that have no row.
TEST(EnvelopeNumbering, HoldersMatchTheCommandTable) {
  // Index 0 is the request and 1 the response; side also picks the name column below.
  const Descriptor* holders[] = {im_proto::RequestBody::descriptor(), im_proto::ResponseBody::descriptor()};
  for (int side = 0; side < 2; ++side) {
    const Descriptor* d = holders[side];
    SCOPED_TRACE(d->full_name());
    // Counts the rows that name a field on this side, for comparison with the holder's real field
    // count.
    int expected = 0;
    for (const BodyField& row : kBodyFields) {
      const char* name = side == 0 ? row.request : row.response;
      // Returns null when the holder has no such number. That is the wanted result for 500 in the
      // request and for 411 in the response.
      const FieldDescriptor* f = d->FindFieldByNumber(row.number);
      if (name == nullptr) {
        EXPECT_EQ(f, nullptr) << "unexpected field " << row.number;
        continue;
      }
      ++expected;
      // Has to be an ASSERT, because the checks after it dereference f.
      ASSERT_NE(f, nullptr) << "missing field " << row.number;
      EXPECT_EQ(f->name(), name) << row.number;
      EXPECT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE) << row.number;
      // An optional message field tracks its presence, so a body that is absent can be told from
      // one that is present but empty.
      EXPECT_EQ(f->label(), FieldDescriptor::LABEL_OPTIONAL) << row.number;
      EXPECT_FALSE(f->has_default_value()) << row.number;
    }
    // Closes the other direction: a field added to the schema without a row makes field_count
    // larger than expected.
    EXPECT_EQ(d->field_count(), expected);
    // In a oneof, setting one body would clear another. Without one, several bodies can be present
    // together, as the golden cases with 606 and 607 need.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    // With no extension ranges, a number outside the table can only arrive as an unknown field.
    EXPECT_EQ(d->extension_range_count(), 0);
    // Each body record is carried by exactly one field of a holder.
    std::set<std::string> types;
    // Equal type names collapse in the set, so its size matches the field count only if no two
    // fields share a record type.
    for (int i = 0; i < d->field_count(); ++i) types.insert(d->field(i)->message_type()->full_name());
    EXPECT_EQ(types.size(), static_cast<size_t>(d->field_count()));
  }
  // The table has 130 rows. Six pushes (500 to 504 and 507) have no request field, which leaves
  // 124; seven rows have no response field (411, 603, 604, 606, 614, 652, 701), which leaves 123.
  EXPECT_EQ(im_proto::RequestBody::descriptor()->field_count(), 124);
  EXPECT_EQ(im_proto::ResponseBody::descriptor()->field_count(), 123);
}

// Gathers the fields whose number is not their command's value and compares the whole set, so a
// new exception fails the test and so does a listed one that no longer departs.
TEST(EnvelopeNumbering, FieldNumberIsTheCommandValueButForTheKnownExceptions) {
  // Holds field numbers, not command values: the cursor report is entered as 606, not 202.
  std::set<int> departing;
  for (const BodyField& row : kBodyFields) {
    // Rows 905 and 923 have a body but no command, and are checked on their own further down.
    if (row.command == nullptr) continue;
    // The lookup is by exact name, so the table repeats the enum's own spelling, as in
    // BATCH_GAT_CONVERSATION_PARTICIPANTS_READINDEX.
    const auto* value = im_proto::IMCMD_descriptor()->FindValueByName(row.command);
    ASSERT_NE(value, nullptr) << row.command;
    if (value->number() != row.number) departing.insert(row.number);
  }
  // Pushes 503 (command 1099) and 507 (command 508), the cursor report in 606 (command 202), and the
  // stranger box one below its commands.
  const std::set<int> expected = {503, 507, 606, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007};
  EXPECT_EQ(departing, expected);
  // No command has these values under any name, which is why the table gives their rows a null
  // command.
  for (int none : {905, 923}) EXPECT_FALSE(im_proto::IMCMD_IsValid(none)) << none;
  // MARK_CONVERSATION_READ_V3 borrows the body of 604 and has no field of its own.
  EXPECT_EQ(im_proto::RequestBody::descriptor()->FindFieldByNumber(im_proto::MARK_CONVERSATION_READ_V3), nullptr);
}

// The descriptors keep the server's declaration order, which departs from number order in a few places.
TEST(EnvelopeNumbering, DeclarationOrderIsKept) {
  struct Case {
    const Descriptor* holder;
    // Earlier and later refer to the position in the declaration, not to the size of the number.
    int earlier;
    int later;
  };
  // In each pair the larger number is declared first, such as 607 ahead of 606, so sorting the
  // declarations by number would fail every case.
  const Case cases[] = {
      {im_proto::RequestBody::descriptor(), 607, 606},    {im_proto::RequestBody::descriptor(), 615, 608},
      {im_proto::RequestBody::descriptor(), 9999, 2006},  {im_proto::RequestBody::descriptor(), 2048, 2044},
      {im_proto::RequestBody::descriptor(), 20481, 2049}, {im_proto::ResponseBody::descriptor(), 612, 605},
      {im_proto::ResponseBody::descriptor(), 9999, 2006}, {im_proto::ResponseBody::descriptor(), 2048, 2044},
      {im_proto::ResponseBody::descriptor(), 2047, 2046}, {im_proto::ResponseBody::descriptor(), 20481, 2049},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* a = c.holder->FindFieldByNumber(c.earlier);
    const FieldDescriptor* b = c.holder->FindFieldByNumber(c.later);
    // Stops the test if either lookup fails, since index() is called on both results.
    ASSERT_TRUE(a && b) << c.holder->name() << " " << c.earlier << "/" << c.later;
    // index() is the field's zero-based place in the message declaration and does not depend on
    // its number.
    EXPECT_LT(a->index(), b->index()) << c.holder->name() << " " << c.earlier << " before " << c.later;
  }
}

// Presence alone decides what is written; numbers go out ascending whatever the declaration order.
TEST(EnvelopeGolden, BodyFieldsEncodeInNumberOrder) {
  struct Case {
    const Message* prototype;
    // Fields are created in the order listed here. Some lists run backwards, such as 607 before
    // 606, to show that the order of setting does not reach the wire.
    std::vector<int> present;
    const char* hex;
  };
  // Default instances live as long as the program, so the cases can hold plain pointers and create
  // fresh messages from them.
  const Message* req = &im_proto::RequestBody::default_instance();
  const Message* resp = &im_proto::ResponseBody::default_instance();
  // A body's tag is its number times 8 plus 2, the length-delimited wire type, written as a
  // varint. For 2028 that is 16226, or e2 7e, and the 00 after it is the length of an empty body.
  // 2047 gives 16378, which still fits in two bytes (fa 7f); 2048 gives 16386 and needs three (82
  // 80 01).
  const Case cases[] = {
      {req, {}, ""},
      {req, {2028}, "e2 7e 00"},
      {req, {607, 606}, "f2 25 00 fa 25 00"},
      {req, {2047}, "fa 7f 00"},
      {req, {2048}, "82 80 01 00"},
      {req, {2049}, "8a 80 01 00"},
      {req, {9999}, "fa f0 04 00"},
      {req, {20471}, "ba ff 09 00"},
      {req, {20481}, "8a 80 0a 00"},
      {resp, {}, ""},
      {resp, {2029}, "ea 7e 00"},
      {resp, {2049}, "8a 80 01 00"},
      {resp, {9999, 2006, 2005}, "aa 7d 00 b2 7d 00 fa f0 04 00"},
      {resp, {20481, 2103, 9999}, "ba 83 01 00 fa f0 04 00 8a 80 0a 00"},
  };
  for (const Case& c : cases) {
    // New() makes an empty message of the prototype's concrete type and passes ownership to the
    // caller.
    std::unique_ptr<Message> msg(c.prototype->New());
    for (int n : c.present) {
      const FieldDescriptor* f = msg->GetDescriptor()->FindFieldByNumber(n);
      ASSERT_NE(f, nullptr) << n;
      // Asking for the mutable submessage is enough to mark it present. Nothing is filled in, so
      // 2049 comes out as its tag 8a 80 01 and length 00.
      msg->GetReflection()->MutableMessage(msg.get(), f);
    }
    EXPECT_EQ(wireHex(*msg), c.hex) << msg->GetDescriptor()->name() << " " << testing::PrintToString(c.present);
  }
}

TEST(EnvelopeGolden, CheckInfoPageEncodesBothRequiredFields) {
  im_proto::GetConversationsCheckInfoV2RespBody page;
  // Setting false or 0 explicitly still marks the field present, so both are written: 10 00 is
  // field 2 and 18 00 is field 3.
  page.set_has_more(false);
  page.set_next_version(0);
  EXPECT_EQ(wireHex(page), "10 00 18 00");
  // True once both required fields are set, even though the list in the page is empty.
  EXPECT_TRUE(page.IsInitialized());
  // A negative value is sign-extended to 64 bits before it is cut into groups of seven. Nine
  // groups cover 63 bits, hence nine ff bytes, and the last bit goes out as 01.
  page.set_next_version(-1);
  EXPECT_EQ(wireHex(page), "10 00 18 ff ff ff ff ff ff ff ff ff 01");
}

// A request as the transport fills it: empty strings and zeros are still written once set, the token is left out
// without useToken, and the read-mark command travels with the body of 604.
TEST(EnvelopeGolden, RequestWithCommonFields) {
  im_proto::Request req;
  // Command 2002 in field 1: 2002 is 15 * 128 + 82, so the varint is d2 0f.
  req.set_cmd(im_proto::MARK_CONVERSATION_READ_V3);
  // 10001 is 78 * 128 + 17, which gives 91 4e after the tag 10.
  req.set_sequence_id(10001);
  // The empty string is present with length zero and appears as 1a 00.
  req.set_sdk_version("");
  req.set_refer(im_proto::PC);
  req.set_inbox_type(0);
  req.set_build_number("0");
  // The accessors alone create the body and the record inside it. Field 604 has tag e2 25 and
  // length 00, so the body in field 8 is three bytes long: 42 03 e2 25 00.
  req.mutable_body()->mutable_mark_conversation_read_body();
  (*req.mutable_headers())["a"] = "b";
  // Field 18 times 8 is 144, which no longer fits in one varint byte, so the tag is 90 01 and the
  // value 01 follows.
  req.set_auth_type(im_proto::SESSION_AUTH);
  // The header travels as a small nested record with the key in field 1 and the value in field 2:
  // 7a 06 0a 01 61 12 01 62. Map entries have no guaranteed order on the wire, so a second header
  // would make this comparison unreliable.
  EXPECT_EQ(wireHex(req),
            "08 d2 0f 10 91 4e 1a 00 28 03 30 00 3a 01 30 42 03 e2 25 00 7a 06 0a 01 61 12 01 62 90 01 01");
}

// The library only ever decodes with the checking parse, so completeness anywhere in the body decides.
TEST(EnvelopeDecode, StrictDecodeOutcomes) {
  struct Case {
    const char* what;
    const Message* prototype;
    const char* hex;
    // The expected return value of the parse; false stands for malformed bytes as well as for
    // absent required fields.
    bool ok;
  };
  const Message* response = &im_proto::Response::default_instance();
  const Message* request = &im_proto::Request::default_instance();
  // The body is field 6 of a response (tag 32) and field 8 of a request (tag 42). In 32 07 f2 7f
  // 04 10 00 18 00 the body has 7 bytes, f2 7f is field 2046 with 4 bytes, and those hold has_more
  // and next_version. Tag a0 06 is field 100 with the varint wire type, which does not fit a
  // message field. The truncated case announces five bytes and supplies two.
  const Case cases[] = {
      {"zero bytes", response, "", true},
      {"push without body", response, "08 f4 03", true},
      {"check page complete", response, "32 07 f2 7f 04 10 00 18 00", true},
      {"check page without has_more", response, "32 05 f2 7f 02 18 00", false},
      {"check page without next_version", response, "32 05 f2 7f 02 10 00", false},
      {"check page completed by a second occurrence", response, "32 0a f2 7f 02 10 01 f2 7f 02 18 05", true},
      {"own required fields missing (2018)", response, "32 03 92 7e 00", false},
      {"field never tested (2019)", response, "32 03 9a 7e 00", true},
      {"field 100 as varint is unknown", response, "32 03 a0 06 01", true},
      {"truncated body", response, "32 05 f2 7f", false},
      {"request body lacking required fields (2010)", request, "42 03 d2 7d 00", false},
      {"request body without required fields (2028)", request, "42 03 e2 7e 00", true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Message> msg(c.prototype->New());
    // ParseFromString checks required fields after the whole input has been read, and looks into
    // nested messages too. That is why two incomplete occurrences of one body can complete each
    // other, while a body lacking a field fails the entire response.
    EXPECT_EQ(msg->ParseFromString(fromHex(c.hex)), c.ok) << c.what;
  }
}

TEST(EnvelopeDecode, RepeatedBodyFieldMergesIntoOneRecord) {
  im_proto::Response resp;
  // Field 2046 occurs twice, with 7 bytes each time, making the 0e (14) bytes of the body. The
  // first occurrence has has_more but no next_version and the second the reverse, so the strict
  // parse succeeds only because the two are merged.
  ASSERT_TRUE(resp.ParseFromString(fromHex("32 0e f2 7f 04 0a 00 10 01 f2 7f 04 0a 00 18 05")));
  const auto& page = resp.body().get_conversations_checkinfo_v2();
  // Repeated fields are appended on a merge: each occurrence brings one empty entry (0a 00), so
  // the list has two.
  EXPECT_EQ(page.conversation_checkinfo_list_size(), 2);
  // Set by the first occurrence and kept, because the second does not mention it.
  EXPECT_TRUE(page.has_more());
  EXPECT_EQ(page.next_version(), 5);
}

// Fields the schema does not know (or knows under another wire type) survive a round trip and go out after the
// known ones.
TEST(EnvelopeDecode, UnknownFieldsAreKeptAndWrittenLast) {
  struct Case {
    const Message* prototype;
    const char* in;
    const char* out;
  };
  // ca 1f is field 505, which the table does not have; it moves behind 20481 despite its lower
  // number. f0 25 07 is field 606 sent as a varint, so it is unknown while f2 25 00, the same
  // number as a message, is known. 28 09 gives refer the value 9, which its enum does not define,
  // and proto2 keeps such a value among the unknown fields.
  const Case cases[] = {
      {&im_proto::ResponseBody::default_instance(), "ca 1f 00 8a 80 0a 00", "8a 80 0a 00 ca 1f 00"},
      {&im_proto::ResponseBody::default_instance(), "a0 06 01", "a0 06 01"},
      {&im_proto::RequestBody::default_instance(), "f0 25 07 f2 25 00", "f2 25 00 f0 25 07"},
      {&im_proto::Request::default_instance(), "28 09 08 01", "08 01 28 09"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Message> msg(c.prototype->New());
    // Unknown fields do not make the checking parse fail.
    ASSERT_TRUE(msg->ParseFromString(fromHex(c.in))) << c.in;
    EXPECT_EQ(wireHex(*msg), c.out) << c.in;
    // Counts the unknown fields of this message alone; those inside a nested message are stored
    // with that message.
    EXPECT_EQ(msg->GetReflection()->GetUnknownFields(*msg).field_count(), 1) << c.in;
  }
  im_proto::Response resp;
  // The same varint under number 100, this time one level down inside a response body.
  ASSERT_TRUE(resp.ParseFromString(fromHex("32 03 a0 06 01")));
  // The number is known but the wire type is wrong, so the field does not count as present.
  EXPECT_FALSE(resp.body().has_send_message_body());
  im_proto::Request req;
  ASSERT_TRUE(req.ParseFromString(fromHex("28 09")));
  // The undefined enum value leaves refer unset, so a caller sees the field as absent and not as a
  // 9.
  EXPECT_FALSE(req.has_refer());
}

TEST(EnvelopeDecode, ZeroSequenceIdIsPresent) {
  im_proto::Response resp;
  // Field 2 with the value 0, written out explicitly.
  ASSERT_TRUE(resp.ParseFromString(fromHex("10 00")));
  EXPECT_TRUE(resp.has_sequence_id());
  // The getter would return 0 for an absent field as well, so has_sequence_id is what tells the
  // two apart.
  EXPECT_EQ(resp.sequence_id(), 0);
  // ParseFromString clears the message before reading, so empty input removes the sequence id set
  // by the parse above.
  ASSERT_TRUE(resp.ParseFromString(""));
  EXPECT_FALSE(resp.has_sequence_id());
  EXPECT_FALSE(resp.has_body());
  // With nothing present there is nothing to write, not even a default value. The partial form
  // also skips the check for required fields.
  EXPECT_EQ(toHex(resp.SerializePartialAsString()), "");
}

}  // namespace

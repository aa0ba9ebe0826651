// Gateway method table and the HTTP annotation options, read back from the generated pool at run time.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "api.pb.h"
#include "im_api.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodOptions;

// Rows pair with service methods by position, so the table's order is part of what is tested. The
// first test walks both side by side and checks name, command number, path and message types; it
// also checks that each method carries its path under the post option and no further options than
// the expected ones. The second test reads the option definitions themselves, which the first one
// relies on when it looks options up by number and by full name.
struct GatewayMethod {
  const char* name;  // also the IMCMD value name
  // Compared with the number of the IMCMD value that has the method's name. Numbers do not rise
  // steadily with position: 605 follows 615, and 9999 comes before 2048 and 2047.
  int command;
  // Compared character by character, so a trailing slash counts, as in
  // "/v1/message/get_recent_message/".
  const char* post;
};

// In declaration order.
constexpr GatewayMethod kMethods[] = {
    {"SEND_MESSAGE", 100, "/v1/message/send"},
    {"GET_MESSAGES_BY_USER", 200, "/v1/message/get_by_user"},
    {"GET_MESSAGES_BY_USER_INIT", 201, "/v1/message/get_by_user_init"},
    {"REPORT_GET_MESSAGES_CURSOR", 202, "/v1/message/report_cursor"},
    {"GET_MESSAGES_BY_USER_INIT_V2", 203, "/v2/message/get_by_user_init"},
    {"CHECK_MESSAGES_BY_USER", 210, "/v1/message/check_by_user"},
    {"GET_MESSAGE_INFO_BY_SERVER_ID", 211, "/v1/message/get_message_by_server_id"},
    {"GET_CONVERSATION_LIST", 300, "/v1/conversation/get_list"},
    {"GET_MESSAGES_BY_CONVERSATION", 301, "/v1/message/get_by_conversation"},
    {"GET_MESSAGES_CHECKINFO_IN_CONVERSATION", 302, "/v1/message/get_checkinfo"},
    {"SEND_ONLINE", 400, "/v1/account/online"},
    {"SEND_OFFLINE", 401, "/v1/account/offline"},
    {"SEND_CLIENT_FOREGROUND", 402, "/v1/client/foreground"},
    {"SEND_CLIENT_BACKGROUND", 403, "/v1/client/background"},
    {"SEND_USER_ACTION", 410, "/v1/client/user_action"},
    {"SEND_INPUT_STATUS", 411, "/v1/client/input_status"},
    {"GET_CONVERSATION_INFO", 600, "/v1/conversation/get_info"},
    {"SET_CONVERSATION_INFO", 601, "/v1/conversation/set_info"},
    {"CREATE_CONVERSATION", 602, "/v1/conversation/create"},
    {"MARK_CONVERSATION_DELETE", 603, "/v1/conversation/delete"},
    {"MARK_CONVERSATION_READ", 604, "/v1/conversation/mark_read"},
    {"GET_CONVERSATION_INFO_LIST", 607, "/v1/conversation/get_info_list"},
    {"GET_CONVERSATION_INFO_V2", 608, "/v2/conversation/get_info"},
    {"CREATE_CONVERSATION_V2", 609, "/v2/conversation/create"},
    {"GET_CONVERSATION_INFO_LIST_V2", 610, "/v2/conversation/get_info_list"},
    {"GET_CONVERSATION_INFO_LIST_BY_FAVORITE_V2", 611, "/v2/conversation/get_by_favorite"},
    {"GET_CONVERSATION_INFO_LIST_BY_TOP_V2", 612, "/v2/conversation/get_by_top"},
    {"BATCH_MARK_CONVERSATION_READ", 613, "/v2/conversation/batch_mark_read"},
    {"DISSOLVE_CONVERSATION", 614, "/v1/conversation/dissolve"},
    {"GET_CONVERSATIONS_CHECKINFO", 615, "/v1/conversation/get_checkinfo"},
    {"CONVERSATION_PARTICIPANTS_LIST", 605, "/v1/conversation/participants_list"},
    {"ADD_CONVERSATION_PARTICIPANTS", 650, "/v1/conversation/add_participants"},
    {"REMOVE_CONVERSATION_PARTICIPANTS", 651, "/v1/conversation/remove_participants"},
    {"LEAVE_CONVERSATION", 652, "/v1/conversation/leave"},
    {"CONVERSATION_SET_ROLE", 653, "/v1/conversation/set_role"},
    {"MGET_CONVERSATION_PARTICIPANTS", 654, "/v1/conversation/mget_participants"},
    {"UPDATE_CONVERSATION_PARTICIPANT", 655, "/v1/conversation/update_participant"},
    {"BATCH_UPDATE_CONVERSATION_PARTICIPANT", 656, "/v1/conversation/batch_update_participant"},
    {"DELETE_MESSAGE", 701, "/v1/message/delete"},
    {"RECALL_MESSAGE", 702, "/v1/message/recall"},
    {"REACTION_MESSAGE", 703, "/v1/message/reaction"},
    {"SYNC_MESSAGE", 704, "/v1/message/sync"},
    {"SET_MESSAGE_PROPERTY", 705, "/v1/message/set_property"},
    {"GET_GROUP_INFO", 801, "/v1/group/get_info"},
    {"SET_GROUP_INFO", 802, "/v1/group/set_info"},
    {"GET_GROUP_INFO_LIST", 803, "/v1/group/get_info_list"},
    {"GET_CONVERSATION_CORE_INFO", 901, "/v1/conversation/get_core_info"},
    {"SET_CONVERSATION_CORE_INFO", 902, "/v1/conversation/set_core_info"},
    {"GET_CONVERSATION_CORE_INFO_LIST", 903, "/v1/conversation/get_core_info_list"},
    {"UPSERT_CONVERSATION_CORE_EXT_INFO", 904, "/v1/conversation/upsert_core_ext_info"},
    {"GET_CONVERSATION_SETTING_INFO", 920, "/v1/conversation/get_setting_info"},
    {"SET_CONVERSATION_SETTING_INFO", 921, "/v1/conversation/set_setting_info"},
    {"UPSERT_CONVERSATION_SETTING_EXT_INFO", 922, "/v1/conversation/upsert_settings_ext"},
    {"GET_STRANGER_CONVERSATION_LIST", 1001, "/v1/stranger/get_conversation_list"},
    {"GET_STRANGER_MESSAGES_IN_CONVERSATION", 1002, "/v1/stranger/get_messages"},
    {"DELETE_STRANGER_MESSAGE", 1003, "/v1/stranger/delete_message"},
    {"DELETE_STRANGER_CONVERSATION", 1004, "/v1/stranger/delete_conversation"},
    {"DELETE_ALL_STRANGER_CONVERSATIONS", 1005, "/v1/stranger/delete_all_conversations"},
    {"MARK_STRANGER_CONVERSATION_READ", 1006, "/v1/stranger/mark_read_conversation"},
    {"MARK_ALL_STRANGER_CONVERSATIONS_READ", 1007, "/v1/stranger/mark_read_all_conversations"},
    {"GET_STRANGER_UNREAD_COUNT", 1008, "/v1/stranger/get_unread_count"},
    {"GET_MEDIA_UPLOAD_TOKEN", 2003, "/v1/media/get_upload_token"},
    {"GET_MEDIA_URLS", 2004, "/v1/media/get_urls"},
    {"GET_TICKET", 2005, "/v1/conversation/get_ticket"},
    {"GET_USER_CONVERSATION_LIST", 2006, "/v1/conversation/list"},
    {"BROADCAST_SEND_MESSAGE", 2007, "/v1/broadcast/send_message"},
    {"BROADCAST_RECV_MESSAGE", 2008, "/v1/broadcast/recv_message"},
    {"BROADCAST_USER_COUNTER", 2009, "/v1/broadcast/user_counter"},
    {"CREATE_VOIP", 2011, "/v1/voip/create"},
    {"CALL_VOIP", 2012, "/v1/voip/call"},
    {"UPDATE_VOIP", 2013, "/v1/voip/update"},
    {"HEARTBEAT_CHANNEL", 2014, "/v1/channel/heartbeat"},
    {"PROFILE_GET_INFO", 2015, "/v1/profile/get_info"},
    {"REPORT_CLIENT_METRICS", 2016, "/v1/client/report_metrics"},
    {"GET_CONFIGS", 2017, "/v1/config/get"},
    {"UNREAD_COUNT_REPORT", 2018, "/v1/client/unread_count"},
    {"BLOCK_MEMBERS", 2019, "/v1/conversation/block_member"},
    {"BLOCK_CONVERSATION", 2020, "/v1/conversation/block_conversation"},
    {"MODIFY_MESSAGE_EXT", 2021, "/v1/message/modify_ext"},
    {"GET_CONVERSATION_AUDIT_SWITCH", 2022, "/v1/conversation/get_audit"},
    {"UPDATE_CONVERSATION_AUDIT_SWITCH", 2023, "/v1/conversation/update_audit"},
    {"SEND_CONVERSATION_APPLY", 2024, "/v1/conversation/send_apply"},
    {"ACK_CONVERSATION_APPLY", 2025, "/v1/conversation/ack_apply"},
    {"GET_CONVERSATION_APPLY", 2026, "/v1/conversation/get_apply"},
    {"GET_CONVERSATION_AUDIT_LIST", 2027, "/v1/conversation/get_audit_list"},
    {"GET_CONVERSATION_AUDIT_UNREAD", 2028, "/v1/conversation/get_audit_unread"},
    {"CLEAR_CONVERSATION_AUDIT_UNREAD", 2029, "/v1/conversation/clear_audit_unread"},
    {"GET_UNREAD_COUNT", 2030, "/v1/client/get_unread_count"},
    {"SEND_MESSAGE_P2P", 2031, "/v1/send_message/p2p"},
    {"GET_BLOCKLIST", 2032, "/v1/blocklist/get"},
    {"SET_BLOCKLIST", 2033, "/v1/blocklist/set"},
    {"CHECK_IN_BLOCKLIST", 2034, "/v1/blocklist/check"},
    {"GET_MESSAGE_INFO_BY_INDEX_V2", 2035, "/v1/message/get_info_by_index_v2"},
    {"MARK_MESSAGE", 2036, "/v1/message/mark"},
    {"PULL_MARK_MESSAGE", 2037, "/v1/message/pull_mark"},
    {"BATCH_GAT_CONVERSATION_PARTICIPANTS_READINDEX", 2038,
     "/v1/conversation/batch_get_conversation_participants_readindex"},
    {"GET_RECENT_MESSAGE", 2039, "/v1/message/get_recent_message/"},
    {"GET_CMD_MESSAGE", 2040, "/v1/message/get_cmd_message/"},
    {"GET_MESSAGE_INFO_BY_INDEX_V2_RANGE", 2041, "/v1/message/get_message_by_index_v2_range/"},
    {"GET_MESSAGE_BY_INIT", 2043, "/v1/message/get_message_by_init"},
    {"ZVK_CLEAN", 9999, "/v1/zvk/clean"},
    {"GET_USER_MESSAGE", 2048, "/v1/message/get_user_message"},
    {"GET_RECENT_STRANGER_MESSAGE", 2047, "/v1/message/get_recent_stranger_message"},
};

// Needs no server or channel: the checks read only the descriptors linked into the test binary. A
// method added, dropped or moved in the service must be matched at the same place in kMethods.
TEST(GatewayService, MethodTableWithItsOptions) {
  // The lookup goes by full name, package included, and yields null when no linked file registers
  // such a service.
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("im_proto.NolvaImGatewayService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "service.proto");
  // Both counts are asserted rather than expected because the loop indexes kMethods with the
  // service's method index. With 104 methods and 103 rows, the last pass would read beyond the
  // array.
  ASSERT_EQ(service->method_count(), 103);
  ASSERT_EQ(std::size(kMethods), 103u);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const GatewayMethod& want = kMethods[i];
    // The checks below do not say which row they belong to; the trace adds the method name to
    // every failure in this pass.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    // Searches with the service's own name for the method, not the table's. For SEND_MESSAGE it
    // must find an enum value numbered 100; a method renamed without its enum value ends in the
    // null check below.
    const auto* value = im_proto::IMCMD_descriptor()->FindValueByName(m->name());
    // A failed assertion leaves the whole test, not just this pass, so later rows then go
    // unchecked.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), want.command);
    // All methods share one request and one response type, so the path and the command number are
    // what tell them apart here.
    EXPECT_EQ(m->input_type()->full_name(), "im_proto.Request");
    EXPECT_EQ(m->output_type()->full_name(), "im_proto.Response");
    // Neither side streams: each call is one request and one response.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    const MethodOptions& opts = m->options();
    // An option that is not set would read as its default, the empty string, and so fail against
    // the path.
    EXPECT_EQ(opts.GetExtension(api::post), want.post);
    EXPECT_EQ(opts.GetExtension(api::serializer), "pb");
    // The option is declared as a string, so the expected value is the text "true" and not a
    // boolean.
    EXPECT_EQ(opts.GetExtension(api::param), "true");
    // Exactly the three options, all resolved as extensions rather than left as unknown bytes.
    std::vector<const FieldDescriptor*> set;
    // ListFields returns only fields that are set, extensions included, sorted by field number.
    // The order in which the proto file writes the options therefore does not matter. A standard
    // option such as deprecated would be listed too and make the count 4.
    opts.GetReflection()->ListFields(opts, &set);
    // Asserted because the next lines index the first three elements.
    ASSERT_EQ(set.size(), 3u);
    // In number order these are post, serializer and param, as the table of the second test shows.
    EXPECT_EQ(set[0]->number(), 50202);
    EXPECT_EQ(set[1]->number(), 50306);
    EXPECT_EQ(set[2]->number(), 50307);
    // ListFields does not report unknown fields, so an unresolved fourth option would slip past
    // the count above without this check.
    EXPECT_EQ(opts.GetReflection()->GetUnknownFields(opts).field_count(), 0);
    // These are the eleven method options of the second test's table other than post, serializer
    // and param. An option newly added to api.proto for methods belongs in both lists.
    for (const char* other :
         {"get", "put", "delete", "any", "gen_path", "api_version", "tag", "name", "api_level", "baseurl", "version"}) {
      // Reflection takes the proto name, so "delete" can stand in the list like the others
      // although its C++ identifier is spelled differently.
      const auto* ext = DescriptorPool::generated_pool()->FindExtensionByName(std::string("api.") + other);
      // Checked before use because GetString needs a valid field descriptor.
      ASSERT_NE(ext, nullptr) << other;
      // Reading an unset extension gives its default value, which the second test pins to the
      // empty string.
      EXPECT_EQ(opts.GetReflection()->GetString(opts, ext), "") << other;
    }
  }
}

// Compares each extension in api.proto with a row at the same position, then looks it up again by
// the message it extends and its number. Renumbering an option would break the reading of
// descriptors already serialized with the old number.
TEST(GatewayService, AnnotationOptionsAreRegistered) {
  struct Option {
    const char* name;
    int number;
    bool field;  // extends FieldOptions, else MethodOptions
  };
  // Rows follow the declaration order in api.proto, since the loop pairs options[i] with
  // extension(i). The numbers are not contiguous: 50204 is followed by 50208.
  const Option options[] = {
      {"raw_body", 50101, true},   {"query", 50102, true},        {"header", 50103, true},  {"cookie", 50104, true},
      {"body", 50105, true},       {"path", 50106, true},         {"vd", 50107, true},      {"get", 50201, false},
      {"post", 50202, false},      {"put", 50203, false},         {"delete", 50204, false}, {"any", 50208, false},
      {"gen_path", 50301, false},  {"api_version", 50302, false}, {"tag", 50303, false},    {"name", 50304, false},
      {"api_level", 50305, false}, {"serializer", 50306, false},  {"param", 50307, false},  {"baseurl", 50308, false},
      {"version", 50309, false},
  };
  const auto* pool = DescriptorPool::generated_pool();
  // The name must equal the path under which the file was registered when it was generated,
  // directories included.
  const auto* file = pool->FindFileByName("api.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "api");
  // extension_count() below covers only extensions declared at file level. With no messages in the
  // file, none can be nested in one and escape the comparison.
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  // Guards the indexing of options in the loop. The cast keeps both sides signed, as
  // extension_count() returns int and std::size an unsigned type.
  ASSERT_EQ(file->extension_count(), static_cast<int>(std::size(options)));
  for (int i = 0; i < file->extension_count(); ++i) {
    const Option& want = options[i];
    SCOPED_TRACE(want.name);
    const FieldDescriptor* ext = file->extension(i);
    EXPECT_EQ(ext->name(), want.name);
    EXPECT_EQ(ext->number(), want.number);
    EXPECT_EQ(ext->type(), FieldDescriptor::TYPE_STRING);
    // Optional as opposed to repeated: an option holds a single value, which is why the first test
    // can read it with GetString.
    EXPECT_EQ(ext->label(), FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_EQ(ext->default_value_string(), "");
    // The raw_body row has field set and expects FieldOptions, while the get row expects
    // MethodOptions.
    const auto* extendee = want.field ? google::protobuf::FieldOptions::descriptor() : MethodOptions::descriptor();
    // For an extension, containing_type() is the message being extended, not the scope where the
    // extension is declared.
    EXPECT_EQ(ext->containing_type(), extendee);
    // Extension numbers are unique only within one extended message, so the lookup needs both.
    // Comparing pointers is enough because a pool holds a single descriptor for each definition.
    EXPECT_EQ(pool->FindExtensionByNumber(extendee, want.number), ext);
  }
  // The generated name of the reserved word.
  EXPECT_EQ(api::delete_.number(), 50204);
}

}  // namespace

// The request builders: what each puts on the wire (command, inbox, transport and exactly the body fields it
// should set), checked on the envelopes a local server received, the builders' own refusals and their log
// lines.
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/net/api_manager.h"
#include "tests/net/answer_log.h"
#include "tests/platform/net_test_server.h"
#include "tests/utils/log_capture.h"

namespace wevra {
namespace {

using test::AnswerLog;
using test::TestServer;

// Every builder call below uses this inbox, so that each envelope shows where the first argument went.
constexpr int32_t kInbox = 7;

// Builds the smallest option record these tests need: a base URL and a cookie string. The builders
// append their own path to the base, so "/echo" leads to a target such as "/echo/v1/message/send".
// The record is returned by value, which lets a test add fields such as the token before it hands
// the record on.
ImBiz::ImOption optionRecord(const std::string& apiUrl) {
  ImBiz::ImOption record;
  record.set_apiurl(apiUrl);
  record.set_cookies("sid=secret");
  return record;
}

// Declared ahead because the fixture's member function takes a vector of cases by reference. A
// reference in a declaration does not need the complete type; the loop over the cases does, so
// that function's body stands after the struct and the tables.
struct BuilderCase;

// Gives each test a fresh local server, context and ApiManager. The fresh manager matters beyond
// isolation: its sequence numbers start over, and the tests rely on the first number handed out
// being 10001.
class RequestBuildersTest : public ::testing::Test {
 protected:
  // The manager is built on the raw pointer ctx_.get(), so the context has to exist first and ctx_
  // must keep it alive for as long as the manager lives.
  void SetUp() override {
    ctx_ = std::make_shared<CoreCtx>(ImOption(optionRecord(server_.Url("/echo"))));
    api_ = std::make_shared<ApiManager>(ctx_.get());
  }
  // The reverse of SetUp: the manager is released while its context and the server are still
  // there, then dropped, and only then does the context go. Resetting ctx_ first would leave the
  // manager holding a dangling pointer.
  void TearDown() override {
    api_->release();
    api_.reset();
    ctx_.reset();
  }

  // The envelope the server received last; the long connection is never up here, so the fallback posts too.
  im_proto::Request lastSent() {
    // With no request recorded yet this stays a default envelope, so a caller sees command 0 and
    // an empty body instead of a crash. Callers that need a real envelope must first know that a
    // request has arrived.
    im_proto::Request req;
    auto requests = server_.requests();
    if (!requests.empty()) {
      // EXPECT and not ASSERT, because the fatal form returns without a value and so compiles only
      // in void functions. After a failed parse the test goes on with whatever was read, and the
      // later comparisons then fail as well.
      EXPECT_TRUE(req.ParseFromString(requests.back().body));
    }
    return req;
  }

  // Takes the whole table at once, not one case per call, because the request count and the last
  // sequence number carry over from case to case on the same instance.
  void expectEachSendsExactlyItsFields(const std::vector<BuilderCase>& cases);

  // Declared first, so it is destroyed last: the server outlives the context and the manager even
  // when a test ends without a normal TearDown.
  TestServer server_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<ApiManager> api_;
};

// How a request left: one HTTP post (blocking or not), or long connection first. With the long connection
// down the latter fills the envelope three times before its one post, so the number it carries tells them
// apart.
enum class Route { kHttp, kWsFirst };

// One row of a table: what to call and what must then be on the server. The rows are filled by
// position, so a new field belongs at the end with a default, as presence has, or the existing
// rows change meaning. Values from a surrounding loop must be captured by copy, since the
// functions run after the table has been built.
struct BuilderCase {
  // Shown through SCOPED_TRACE when a check fails. Rows made in a loop share one name, so for
  // those the trace alone does not tell which value was in use.
  const char* name;
  std::function<void(ApiManager&)> call;
  Route route;
  int32_t cmd;
  std::string path;
  // The whole body that must arrive: any field set beyond it, or missing from it, fails the case.
  std::function<void(im_proto::RequestBody&)> expect;
  // The presence rules the case is about, spelled out.
  std::function<void(const im_proto::RequestBody&)> presence = nullptr;
};

// The answer forms are part of each builder's contract: these accept only the one they name, so a builder
// that answers in the other form does not compile here. The echoed envelope is no server answer; only what
// was sent is checked.
void blocking(Tavrin::Result<im_proto::Response> result) { (void)result; }
// The pointer is not looked at, so a null answer passes here too. The request counts in this
// suite, and expectEachSendsExactlyItsFields reads that from the server.
void blockingShared(const std::shared_ptr<im_proto::Response>& resp) { (void)resp; }

// Runs an asynchronous builder and waits for its one answer.
void runAsync(const std::function<void(const ApiCallback&)>& call) {
  // Lives on this stack frame while its callback is with the builder, hence the wait before the
  // function returns. A timeout in the ASSERT leaves only this function: the case loop goes on and
  // still checks what the server received. The count after the wait catches a second answer that
  // has already come in.
  AnswerLog answers;
  call(answers.callback());
  ASSERT_TRUE(answers.waitCount(1));
  EXPECT_EQ(answers.count(), 1u);
}

// A number that the schema's enum does not declare arrives among the unrecognised fields of its record.
void expectUnknownVarint(const google::protobuf::Message& record, int fieldNumber, int64_t value) {
  // The generated parser for such a closed enum keeps a number it does not know out of the typed
  // field and stores it as an unknown varint. Demanding exactly one unknown field also shows that
  // nothing else in the record went unrecognised. Varints are unsigned, so -1 is held as
  // 18446744073709551615 and the cast back to int64_t restores -1.
  const auto& unknown = record.GetReflection()->GetUnknownFields(record);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), fieldNumber);
  ASSERT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
  EXPECT_EQ(static_cast<int64_t>(unknown.field(0).varint()), value);
}

// Cases for sending, changing and pulling messages. Each expected body is written out in full,
// because the comparison tells an absent field from one that holds its default. A zero or an empty
// string set below is thus a claim that the field is on the wire, and a field not set is a claim
// that it is not.
std::vector<BuilderCase> messageCases() {
  std::vector<BuilderCase> cases;
  // The full case: each input is given a value of its own where possible, so that two swapped
  // fields show up as a difference. The message type 7 happens to equal kInbox, but the inbox is
  // checked on the envelope and the type in the body.
  cases.push_back({"send message with quote",
                   [](ApiManager& api) {
                     SendMessageRequest send;
                     send.conversationId = "0:1:2:3";
                     send.conversationType = 1;
                     send.shortId = 99;
                     send.content = "{\"text\":\"hi\"}";
                     send.ext = {{"s:client_message_id", "c1"}};
                     send.messageType = 7;
                     send.clientMessageId = "c1";
                     send.mentionedUsers = {5, 6};
                     send.ignoreBadgeCount = true;
                     // By position: referenced message id 11, hint "quoted", root message id 12,
                     // root index 13. Both the id and the hint are filled here, and that is what
                     // makes the builder attach the quote; the next two cases leave one of them
                     // out.
                     send.referencedMessageInfo = {11, "quoted", 12, 13};
                     send.clientExt = {{"k", "v"}};
                     runAsync([&](const ApiCallback& cb) { api.rawSendMessage(kInbox, send, cb); });
                   },
                   Route::kWsFirst, 100, "v1/message/send",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_send_message_body();
                     b->set_conversation_id("0:1:2:3");
                     b->set_conversation_type(1);
                     b->set_conversation_short_id(99);
                     b->set_content("{\"text\":\"hi\"}");
                     (*b->mutable_ext())["s:client_message_id"] = "c1";
                     b->set_message_type(7);
                     // The request above never sets a ticket, yet the field must arrive, present
                     // and empty. Dropping this line would make the comparison fail.
                     b->set_ticket("");
                     b->set_client_message_id("c1");
                     b->add_mentioned_users(5);
                     b->add_mentioned_users(6);
                     b->set_ignore_badge_count(true);
                     auto* ref = b->mutable_ref_msg_info();
                     ref->set_referenced_message_id(11);
                     ref->set_hint("quoted");
                     ref->set_root_message_id(12);
                     ref->set_root_message_conv_index(13);
                     (*b->mutable_client_ext())["k"] = "v";
                   }});
  // A quote needs both a message id and a hint. {11, "", 12, 13} has the id without the text, {0,
  // "hint", 0, 0} the text without the id, and in both cases the whole quote must be left out,
  // root ids included. The lambda copies ref because the loop variable is gone by the time the
  // case runs.
  for (ReferencedMessageInfo ref : {ReferencedMessageInfo{11, "", 12, 13}, ReferencedMessageInfo{0, "hint", 0, 0}}) {
    cases.push_back({"send message with half a quote and empty texts",
                     [ref](ApiManager& api) {
                       // Apart from the half quote the request keeps its initial values, so this
                       // case also fixes what an untouched request sends: zeros, false and empty
                       // texts, all present, but no map entries and no mentioned users.
                       SendMessageRequest send;
                       send.referencedMessageInfo = ref;
                       runAsync([&](const ApiCallback& cb) { api.rawSendMessage(kInbox, send, cb); });
                     },
                     Route::kWsFirst, 100, "v1/message/send",
                     [](im_proto::RequestBody& body) {
                       auto* b = body.mutable_send_message_body();
                       b->set_conversation_id("");
                       b->set_conversation_type(0);
                       b->set_conversation_short_id(0);
                       b->set_content("");
                       b->set_message_type(0);
                       b->set_ticket("");
                       b->set_client_message_id("");
                       b->set_ignore_badge_count(false);
                     },
                     [](const im_proto::RequestBody& body) {
                       const auto& b = body.send_message_body();
                       // The expected body has no quote either; naming the field here gives a
                       // failure that points at the rule and not just at a body difference.
                       EXPECT_FALSE(b.has_ref_msg_info());
                       EXPECT_TRUE(b.has_content());
                       EXPECT_TRUE(b.has_ticket());
                       EXPECT_TRUE(b.has_client_message_id());
                       EXPECT_EQ(b.ext_size(), 0);
                       EXPECT_EQ(b.client_ext_size(), 0);
                       EXPECT_EQ(b.mentioned_users_size(), 0);
                     }});
  }
  // Recall passes zero ids on as they are. Other builders treat 0 as "not given" and leave the
  // field out, conversation info for one, so the rule has to be looked up per builder and not
  // carried over.
  cases.push_back({"recall sends zero ids",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) { api.rawRecallMessage(kInbox, "c", 0, 0, 0, cb); });
                   },
                   Route::kWsFirst, 702, "v1/message/recall",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_recall_message_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(0);
                     b->set_conversation_type(0);
                     b->set_server_message_id(0);
                   }});
  cases.push_back({"recall",
                   [](ApiManager& api) {
                     // Distinct numbers fix the argument order: short id 3, conversation type 2,
                     // server message id 44. With the zeros of the case before, a swap of two
                     // arguments would go unnoticed.
                     runAsync([&](const ApiCallback& cb) { api.rawRecallMessage(kInbox, "c", 3, 2, 44, cb); });
                   },
                   Route::kWsFirst, 702, "v1/message/recall",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_recall_message_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(2);
                     b->set_server_message_id(44);
                   }});
  cases.push_back({"delete message",
                   [](ApiManager& api) {
                     // A ConvIdTuple reads conversation id, short id, type, so {"c", 3, 2} must
                     // arrive as short id 3 and type 2. The message id lands in the field
                     // message_id here, whereas recall uses server_message_id.
                     blocking(api.rawDeleteMessage(kInbox, ConvIdTuple{"c", 3, 2}, 44));
                   },
                   Route::kHttp, 701, "v1/message/delete",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_delete_message_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(2);
                     b->set_message_id(44);
                   }});
  cases.push_back({"modify property without contents",
                   [](ApiManager& api) {
                     // The order differs from ConvIdTuple: the type (2) comes before the short id
                     // (3), followed by server message id 4, the client id, the list of changes
                     // and the ticket. The integers would compile in either order, so only the
                     // comparison catches a mix-up.
                     ModifyMessageRequest modify{"c", 2, 3, 4, "cid", {}, "t"};
                     blocking(api.rawModifyMessageProperty(kInbox, modify));
                   },
                   Route::kHttp, 705, "v1/message/set_property",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_modify_message_property_body();
                     // The ids sit inside the property list and the ticket beside it. Even with no
                     // changes to make, the list must be there, since it is what names the
                     // message.
                     auto* list = b->mutable_property_list();
                     list->set_conversation_id("c");
                     list->set_conversation_type(2);
                     list->set_conversation_short_id(3);
                     list->set_server_message_id(4);
                     list->set_client_message_id("cid");
                     b->set_ticket("t");
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.modify_message_property_body();
                     EXPECT_TRUE(b.has_property_list());
                     EXPECT_EQ(b.property_list().modify_property_content_size(), 0);
                   }});
  cases.push_back({"modify property with contents in order",
                   [](ApiManager& api) {
                     // Each change reads operation, key, value, idempotent id. Operation 0 must
                     // arrive as ADD_PROPERTY_ITEM and 3 as DEL_PROPERTY, in the order given: the
                     // comparison treats repeated fields as lists, so swapped entries fail. The
                     // second change has an empty value and id, which must be sent all the same.
                     ModifyMessageRequest modify{"", 0, 0, 0, "", {{0, "k1", "v1", "i1"}, {3, "k2", "", ""}}, ""};
                     blocking(api.rawModifyMessageProperty(kInbox, modify));
                   },
                   Route::kHttp, 705, "v1/message/set_property",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_modify_message_property_body();
                     auto* list = b->mutable_property_list();
                     list->set_conversation_id("");
                     list->set_conversation_type(0);
                     list->set_conversation_short_id(0);
                     list->set_server_message_id(0);
                     list->set_client_message_id("");
                     auto* first = list->add_modify_property_content();
                     first->set_operation(im_proto::ADD_PROPERTY_ITEM);
                     first->set_key("k1");
                     first->set_value("v1");
                     first->set_idempotent_id("i1");
                     auto* second = list->add_modify_property_content();
                     second->set_operation(im_proto::DEL_PROPERTY);
                     second->set_key("k2");
                     second->set_value("");
                     second->set_idempotent_id("");
                     b->set_ticket("");
                   },
                   [](const im_proto::RequestBody& body) {
                     // Operation 0 is the enum's default: it must still be on the wire.
                     const auto& first = body.modify_message_property_body().property_list().modify_property_content(0);
                     // A builder that skipped the field for 0 would still read back as
                     // ADD_PROPERTY_ITEM through the getter, so only has_operation() tells the two
                     // apart.
                     EXPECT_TRUE(first.has_operation());
                   }});
  // Left out, the operation would read on the server as 0, an add; the caller's number must go as given.
  cases.push_back(
      {"modify property passes an undeclared operation through",
       [](ApiManager& api) {
         // Operation 9 is not declared in the schema's enum. The other inputs are ordinary, so a
         // difference in this case can only come from how that number is carried.
         ModifyMessageRequest modify{"c", 2, 3, 4, "cid", {{9, "k", "v", "i"}}, "t"};
         blocking(api.rawModifyMessageProperty(kInbox, modify));
       },
       Route::kHttp, 705, "v1/message/set_property",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_modify_message_property_body();
         auto* list = b->mutable_property_list();
         list->set_conversation_id("c");
         list->set_conversation_type(2);
         list->set_conversation_short_id(3);
         list->set_server_message_id(4);
         list->set_client_message_id("cid");
         auto* content = list->add_modify_property_content();
         // The expected record is built the way the server's parser would leave it: the number 9
         // stored as an unknown varint under the operation's field number. The typed setter is
         // meant for declared values only and would not give this form. The comparison covers
         // unknown fields, so a missing or changed number fails.
         content->mutable_unknown_fields()->AddVarint(im_proto::ModifyPropertyContent::kOperationFieldNumber, 9);
         content->set_key("k");
         content->set_value("v");
         content->set_idempotent_id("i");
         b->set_ticket("t");
       },
       [](const im_proto::RequestBody& body) {
         const auto& content = body.modify_message_property_body().property_list().modify_property_content(0);
         // For typed readers the operation looks absent, although it was on the wire. Both facts
         // are checked, so that a builder which simply dropped the number cannot pass.
         EXPECT_FALSE(content.has_operation());
         expectUnknownVarint(content, im_proto::ModifyPropertyContent::kOperationFieldNumber, 9);
       }});
  // The numbers 1, 2, 3 fix the order: conversation type, short id, server message id. Type before
  // short id is the reverse of the pull by conversation below.
  cases.push_back({"message by server id",
                   [](ApiManager& api) { blocking(api.rawGetMessagesByServerId(kInbox, "c", 1, 2, 3)); }, Route::kHttp,
                   211, "v1/message/get_message_by_server_id",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_message_by_id_body();
                     b->set_conversation_id("c");
                     b->set_conversation_type(1);
                     b->set_conversation_short_id(2);
                     b->set_server_message_id(3);
                   }});
  cases.push_back({"messages by conversation",
                   [](ApiManager& api) {
                     // After the conversation id come short id 3 and type 1, then limit and anchor
                     // index. Those last two are both 0 here to test presence, so their order is
                     // fixed by the next case, which passes 20 and 8.
                     blockingShared(api.rawGetMessagesByConversationSync(kInbox, "c", 3, 1, 0, 0, im_proto::OLDER));
                   },
                   Route::kHttp, 301, "v1/message/get_by_conversation",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_messages_in_conversation_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(1);
                     b->set_limit(0);
                     b->set_anchor_index(0);
                     b->set_direction(im_proto::OLDER);
                   },
                   [](const im_proto::RequestBody& body) {
                     // Limit 0 differs from the schema's default of 50 only if it is on the wire.
                     EXPECT_TRUE(body.messages_in_conversation_body().has_limit());
                     EXPECT_TRUE(body.messages_in_conversation_body().has_anchor_index());
                   }});
  cases.push_back({"messages by conversation passes an undeclared direction through",
                   [](ApiManager& api) {
                     // Direction 0 is undeclared. It is also the value a careless presence test
                     // would take for "not set", so the case shows that the number is sent and not
                     // judged.
                     blockingShared(api.rawGetMessagesByConversationSync(kInbox, "c", 3, 1, 20, 8,
                                                                         static_cast<im_proto::MessageDirection>(0)));
                   },
                   Route::kHttp, 301, "v1/message/get_by_conversation",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_messages_in_conversation_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(1);
                     b->set_limit(20);
                     b->set_anchor_index(8);
                     // A varint of 0 still takes up a tag and a byte on the wire, so after parsing
                     // it is one unknown field with the value 0 and not an absent one. The
                     // comparison keeps those two apart.
                     b->mutable_unknown_fields()->AddVarint(
                         im_proto::MessagesInConversationRequestBody::kDirectionFieldNumber, 0);
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.messages_in_conversation_body();
                     EXPECT_FALSE(b.has_direction());
                     expectUnknownVarint(b, im_proto::MessagesInConversationRequestBody::kDirectionFieldNumber, 0);
                   }});
  // Type 2 comes before short id 3, unlike the pull by conversation, which takes the short id
  // first. Both index bounds are 0 and must be sent: a missing bound and a bound of 0 are
  // different messages to the comparison.
  cases.push_back(
      {"messages by index range",
       [](ApiManager& api) { blocking(api.rawGetMessagesByIndexV2Range(kInbox, "c", 2, 3, 0, 0, im_proto::NEWER)); },
       Route::kHttp, 2041, "v1/message/get_message_by_index_v2_range",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_get_message_info_by_index_v2_range_body();
         b->set_conversation_id("c");
         b->set_conversation_type(2);
         b->set_conversation_short_id(3);
         b->set_min_index_in_conversation_v2(0);
         b->set_max_index_in_conversation_v2(0);
         b->set_direction(im_proto::NEWER);
       }});
  cases.push_back({"messages by index range passes an undeclared direction through",
                   [](ApiManager& api) {
                     // Bounds 10 and 20 fix the order minimum, maximum, which the zeros of the
                     // case before cannot. Direction -1 tests a negative number that no enum value
                     // covers.
                     blocking(api.rawGetMessagesByIndexV2Range(kInbox, "c", 2, 3, 10, 20,
                                                               static_cast<im_proto::MessageDirection>(-1)));
                   },
                   Route::kHttp, 2041, "v1/message/get_message_by_index_v2_range",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_message_info_by_index_v2_range_body();
                     b->set_conversation_id("c");
                     b->set_conversation_type(2);
                     b->set_conversation_short_id(3);
                     b->set_min_index_in_conversation_v2(10);
                     b->set_max_index_in_conversation_v2(20);
                     // Protobuf writes a negative enum sign-extended to 64 bits. The inner
                     // int64_t{-1} does the widening and the outer cast gives the unsigned form
                     // AddVarint takes, 18446744073709551615. Going through a 32-bit unsigned
                     // value would give 4294967295 and would not match.
                     b->mutable_unknown_fields()->AddVarint(
                         im_proto::GetMessageInfoByIndexV2RangeRequestBody::kDirectionFieldNumber,
                         static_cast<uint64_t>(int64_t{-1}));
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.get_message_info_by_index_v2_range_body();
                     EXPECT_FALSE(b.has_direction());
                     expectUnknownVarint(b, im_proto::GetMessageInfoByIndexV2RangeRequestBody::kDirectionFieldNumber,
                                         -1);
                   }});
  // The two numbers after the short id are index bounds, 4 as the minimum and 5 as the maximum.
  // The builder has no argument for the cursors or the expected count, so the check makes sure
  // that it does not send defaults for them.
  cases.push_back(
      {"check info in conversation leaves cursors and count out",
       [](ApiManager& api) { blocking(api.rawGetMessagesCheckInfoInConversation(kInbox, "c", 2, 3, 4, 5)); },
       Route::kHttp, 302, "v1/message/get_checkinfo",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_get_messages_checkinfo_in_conversation_body();
         b->set_conversation_id("c");
         b->set_conversation_type(2);
         b->set_conversation_short_id(3);
         b->set_min_index_v2(4);
         b->set_max_index_v2(5);
       },
       [](const im_proto::RequestBody& body) {
         const auto& b = body.get_messages_checkinfo_in_conversation_body();
         EXPECT_FALSE(b.has_cursor_reverse_begin());
         EXPECT_FALSE(b.has_cursor_reverse_end());
         EXPECT_FALSE(b.has_expect_msg_total_count());
       }});
  // The arguments after the source are version, stranger version, command index and mark-read
  // version. The last three are optional, each with its own mark for "leave out": here -1 for the
  // stranger version and 0 for the other two.
  cases.push_back({"user messages with nothing optional",
                   [](ApiManager& api) { blocking(api.rawGetUserMessagesSync(kInbox, "src", 5, -1, 0, 0)); },
                   Route::kHttp, 2048, "v1/message/get_user_message",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_user_message();
                     b->set_source("src");
                     b->set_version(5);
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.get_user_message();
                     EXPECT_FALSE(b.has_stranger_version());
                     EXPECT_FALSE(b.has_cmd_index());
                     EXPECT_FALSE(b.has_read_version());
                     EXPECT_FALSE(b.has_consult_version());
                   }});
  // Here the stranger version is -5, the command index -1 and the mark-read version -1. None may
  // be sent, so the rule is a range and not one special value. The source and the version are
  // always part of the body, even as "" and 0.
  cases.push_back({"user messages with negative command index and mark-read version",
                   [](ApiManager& api) { blocking(api.rawGetUserMessagesSync(kInbox, "", 0, -5, -1, -1)); },
                   Route::kHttp, 2048, "v1/message/get_user_message",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_user_message();
                     b->set_source("");
                     b->set_version(0);
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_TRUE(body.get_user_message().has_source());
                     EXPECT_TRUE(body.get_user_message().has_version());
                   }});
  // The other side of the limits: a stranger version of 0 counts as given and is sent, while the
  // command index and the mark-read version need a positive number, here 3 and 4. Treating all
  // three alike would break either this case or the first of the group.
  cases.push_back({"user messages with every optional",
                   [](ApiManager& api) { blocking(api.rawGetUserMessagesSync(kInbox, "src", 5, 0, 3, 4)); },
                   Route::kHttp, 2048, "v1/message/get_user_message",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_user_message();
                     b->set_source("src");
                     b->set_version(5);
                     b->set_stranger_version(0);
                     b->set_cmd_index(3);
                     b->set_read_version(4);
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_TRUE(body.get_user_message().has_stranger_version());
                     EXPECT_FALSE(body.get_user_message().has_consult_version());
                   }});
  // A version of 0 or below means there is none to send, so only the page goes out. Together with
  // version 9 in the next case this puts the line between 0 and a positive number; the copy in the
  // capture keeps each case's own version.
  for (int64_t version : {0, -3}) {
    cases.push_back({"init chain without a positive version",
                     [version](ApiManager& api) { blockingShared(api.rawGetMessagesByInitSync(kInbox, version, 2)); },
                     Route::kHttp, 2043, "v1/message/get_message_by_init",
                     [](im_proto::RequestBody& body) { body.mutable_message_by_init()->set_page(2); },
                     [](const im_proto::RequestBody& body) { EXPECT_FALSE(body.message_by_init().has_version()); }});
  }
  // The page has no such rule: page 0 is sent as 0. Only the version is conditional in this
  // builder.
  cases.push_back({"init chain with a version and page 0",
                   [](ApiManager& api) { blockingShared(api.rawGetMessagesByInitSync(kInbox, 9, 0)); }, Route::kHttp,
                   2043, "v1/message/get_message_by_init",
                   [](im_proto::RequestBody& body) {
                     body.mutable_message_by_init()->set_version(9);
                     body.mutable_message_by_init()->set_page(0);
                   }});
  // The two numbers are the cursor, 8, and the init sub type, 2. The new-user field exists in the
  // schema but the builder takes no argument for it, so it must stay absent.
  cases.push_back(
      {"user init leaves new user out", [](ApiManager& api) { blocking(api.rawGetMessagesByUserInit(kInbox, 8, 2)); },
       Route::kHttp, 203, "v2/message/get_by_user_init",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_messages_per_user_init_v2_body();
         b->set_cursor(8);
         b->set_init_sub_type(2);
       },
       [](const im_proto::RequestBody& body) { EXPECT_FALSE(body.messages_per_user_init_v2_body().has_new_user()); }});
  // Cursor 8 and limit 20 are sent as given. The same builder is used again in the log tests,
  // where its success and failure lines are checked.
  cases.push_back({"message by user leaves interval and new user out",
                   [](ApiManager& api) { blocking(api.rawGetMessageByUser(kInbox, 8, 20)); }, Route::kHttp, 200,
                   "v1/message/get_by_user",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_messages_per_user_body();
                     b->set_cursor(8);
                     b->set_limit(20);
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_FALSE(body.messages_per_user_body().has_interval());
                     EXPECT_FALSE(body.messages_per_user_body().has_new_user());
                   }});
  return cases;
}

// Cases for creating, reading, changing and listing conversations. The builders differ most in how
// they treat zero ids: some send them, some leave them out, and the expected bodies record which.
// Taking a callback does not imply the long connection: in this table only conversation info with
// a callback goes that way.
std::vector<BuilderCase> conversationCases() {
  std::vector<BuilderCase> cases;
  cases.push_back({"create conversation with nothing optional",
                   [](ApiManager& api) {
                     // Each optional value comes as a pointer, and null leaves its field out. The
                     // map is passed as a pointer to an empty map and not as null; that gives no
                     // entries, which for a map field is the same as absent.
                     blocking(api.rawCreateConversation(kInbox, im_proto::GROUP_CHAT, {4, 5}, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, std::make_shared<StringMap>()));
                   },
                   Route::kHttp, 609, "v2/conversation/create",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_create_conversation_v2_body();
                     b->set_conversation_type(im_proto::GROUP_CHAT);
                     b->add_participants(4);
                     b->add_participants(5);
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.create_conversation_v2_body();
                     EXPECT_FALSE(b.has_persistent());
                     EXPECT_FALSE(b.has_idempotent_id());
                     EXPECT_FALSE(b.has_name());
                     EXPECT_FALSE(b.has_avatar_url());
                     EXPECT_FALSE(b.has_description());
                     EXPECT_EQ(b.biz_ext_size(), 0);
                   }});
  // The pointer decides, not the value behind it: a pointer to false and a pointer to "" must both
  // be sent. Testing the value instead would lose an explicit "not persistent". The order is
  // persistent, idempotent id, name, avatar URL, description, extra map.
  cases.push_back(
      {"create conversation with every optional",
       [](ApiManager& api) {
         blocking(api.rawCreateConversation(kInbox, im_proto::ONE_TO_ONE_CHAT, {}, std::make_shared<bool>(false),
                                            std::make_shared<std::string>(""), std::make_shared<std::string>("n"),
                                            std::make_shared<std::string>("a"), std::make_shared<std::string>("d"),
                                            std::make_shared<StringMap>(StringMap{{"x", "y"}})));
       },
       Route::kHttp, 609, "v2/conversation/create",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_create_conversation_v2_body();
         b->set_conversation_type(im_proto::ONE_TO_ONE_CHAT);
         b->set_persistent(false);
         b->set_idempotent_id("");
         b->set_name("n");
         b->set_avatar_url("a");
         b->set_description("d");
         (*b->mutable_biz_ext())["x"] = "y";
       },
       [](const im_proto::RequestBody& body) {
         EXPECT_TRUE(body.create_conversation_v2_body().has_persistent());
         EXPECT_TRUE(body.create_conversation_v2_body().has_idempotent_id());
       }});
  // With short id and type both 0, only the conversation id goes out. This is the opposite of
  // recall and delete, which send the zeros.
  cases.push_back(
      {"conversation info with zero ids",
       [](ApiManager& api) { blocking(api.rawGetConversationInfoSync(kInbox, "c", 0, 0)); }, Route::kHttp, 608,
       "v2/conversation/get_info",
       [](im_proto::RequestBody& body) { body.mutable_get_conversation_info_v2_body()->set_conversation_id("c"); },
       [](const im_proto::RequestBody& body) {
         EXPECT_FALSE(body.get_conversation_info_v2_body().has_conversation_short_id());
         EXPECT_FALSE(body.get_conversation_info_v2_body().has_conversation_type());
       }});
  // Negative ids are left out just as zeros are, so the test is "greater than 0" and not "not 0".
  // The conversation id has no such test: the empty string is sent and must be present.
  cases.push_back(
      {"conversation info with negative ids",
       [](ApiManager& api) { blocking(api.rawGetConversationInfo(kInbox, "", -1, -2)); }, Route::kHttp, 608,
       "v2/conversation/get_info",
       [](im_proto::RequestBody& body) { body.mutable_get_conversation_info_v2_body()->set_conversation_id(""); },
       [](const im_proto::RequestBody& body) {
         EXPECT_TRUE(body.get_conversation_info_v2_body().has_conversation_id());
       }});
  // This overload takes the callback before the two ids, so 4 is the short id and 2 the type. It
  // differs from the blocking forms in its route too: it tries the long connection first and so
  // moves the sequence number on by 4.
  cases.push_back({"conversation info with a callback",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) { api.rawGetConversationInfo(kInbox, "c", cb, 4, 2); });
                   },
                   Route::kWsFirst, 608, "v2/conversation/get_info",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_conversation_info_v2_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(4);
                     b->set_conversation_type(2);
                   }});
  // The callback form must keep the rule of the blocking form and drop zero ids. No presence
  // function is needed: the comparison already fails if either field arrives.
  cases.push_back(
      {"conversation info with a callback and zero ids",
       [](ApiManager& api) {
         runAsync([&](const ApiCallback& cb) { api.rawGetConversationInfo(kInbox, "c", cb, 0, 0); });
       },
       Route::kWsFirst, 608, "v2/conversation/get_info",
       [](im_proto::RequestBody& body) { body.mutable_get_conversation_info_v2_body()->set_conversation_id("c"); }});
  // The rule about ids holds for each record by itself. "a" with zeros is sent as a bare
  // conversation id, "b" keeps short id 2 and type 1, and the record order is part of the
  // comparison.
  cases.push_back(
      {"conversation info list",
       [](ApiManager& api) {
         blockingShared(api.rawGetConversationInfoList(kInbox, {ConvIdTuple{"a", 0, 0}, ConvIdTuple{"b", 2, 1}}));
       },
       Route::kHttp, 610, "v2/conversation/get_info_list",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_get_conversation_info_list_v2_body();
         b->add_conversation_info_list()->set_conversation_id("a");
         auto* second = b->add_conversation_info_list();
         second->set_conversation_id("b");
         second->set_conversation_short_id(2);
         second->set_conversation_type(1);
       },
       [](const im_proto::RequestBody& body) {
         const auto& first = body.get_conversation_info_list_v2_body().conversation_info_list(0);
         EXPECT_FALSE(first.has_conversation_short_id());
         EXPECT_FALSE(first.has_conversation_type());
       }});
  // Calling the mutable accessor and setting nothing is enough to make the sub-message present.
  // The builder must do the same: an empty list gives an empty body of the right kind, not a
  // request without one.
  cases.push_back({"empty conversation info list",
                   [](ApiManager& api) { blockingShared(api.rawGetConversationInfoList(kInbox, {})); }, Route::kHttp,
                   610, "v2/conversation/get_info_list",
                   [](im_proto::RequestBody& body) { body.mutable_get_conversation_info_list_v2_body(); },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_TRUE(body.has_get_conversation_info_list_v2_body());
                     EXPECT_EQ(body.get_conversation_info_list_v2_body().conversation_info_list_size(), 0);
                   }});
  // Delete sends the ids and the index even when they are 0. The builder fills only the older
  // index field; the v2 index and the badge count are checked as absent, because it has no
  // argument from which they could come.
  cases.push_back({"delete conversation sends zero ids and index",
                   [](ApiManager& api) {
                     blocking(api.rawDeleteConversationSync(kInbox, ConvIdTuple{"c", 0, 0}, 0));
                   },
                   Route::kHttp, 603, "v1/conversation/delete",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_delete_conversation_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(0);
                     b->set_conversation_type(0);
                     b->set_last_message_index(0);
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_FALSE(body.delete_conversation_body().has_last_message_index_v2());
                     EXPECT_FALSE(body.delete_conversation_body().has_badge_count());
                   }});
  // The variant without Sync in its name must produce the same command and fields. The values 3, 2
  // and 9 also tell the short id, the type and the last message index apart, which the zeros above
  // do not.
  cases.push_back({"delete conversation",
                   [](ApiManager& api) {
                     blocking(api.rawDeleteConversation(kInbox, ConvIdTuple{"c", 3, 2}, 9));
                   },
                   Route::kHttp, 603, "v1/conversation/delete",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_delete_conversation_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(2);
                     b->set_last_message_index(9);
                   }});
  cases.push_back({"leave conversation",
                   [](ApiManager& api) {
                     blocking(api.rawLeaveConversation(kInbox, ConvIdTuple{"c", 0, 0}));
                   },
                   Route::kHttp, 652, "v1/conversation/leave",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_leave_conversation_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(0);
                     b->set_conversation_type(0);
                   }});
  // The builder accepts a last argument but does not put it on the wire. The value 99 appears
  // nowhere in the expected body, so if it were sent in any field, the comparison would fail.
  cases.push_back({"dissolve conversation does not send its last argument",
                   [](ApiManager& api) {
                     blocking(api.rawDissolveConversation(kInbox, ConvIdTuple{"c", 3, 2}, 99));
                   },
                   Route::kHttp, 614, "v1/conversation/dissolve",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_dissolve_conversation_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(2);
                   }});
  // This one reports through a callback yet goes straight by HTTP, so the sequence number moves on
  // by 1 and not by 4. The four numbers are the server message id, the read index, the v2 read
  // index and the badge count, in that order.
  cases.push_back({"mark read always sends the conversation type",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) {
                       api.rawMarkConversationRead(kInbox, ConvIdTuple{"c", 0, 0}, 1, 2, 3, 4, cb);
                     });
                   },
                   Route::kHttp, 2002, "v3/conversation/mark_read",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_mark_conversation_read_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(0);
                     b->set_conversation_type(0);
                     b->set_server_message_id(1);
                     b->set_read_message_index(2);
                     b->set_read_message_index_v2(3);
                     b->set_read_badge_count(4);
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.mark_conversation_read_body();
                     // With a type of 0 the getter would return 0 either way, so presence is what
                     // counts. The ticket and the two unread counts must stay out, since the call
                     // gives no values for them.
                     EXPECT_TRUE(b.has_conversation_type());
                     EXPECT_FALSE(b.has_ticket());
                     EXPECT_FALSE(b.has_conv_unread_count());
                     EXPECT_FALSE(b.has_total_unread_count());
                   }});
  // Command 921 and its body are shared with mute, and the flag that is present tells which
  // setting is meant. Switching off must therefore send an explicit false: an absent flag would
  // say nothing about the setting.
  cases.push_back({"stick on top sets only its own flag",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) {
                       api.rawSetConversationStickOnTop(kInbox, ConvIdTuple{"c", 0, 0}, false, cb);
                     });
                   },
                   Route::kHttp, 921, "v1/conversation/set_setting_info",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_set_conversation_setting_info_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(0);
                     b->set_conversation_type(0);
                     b->set_set_stick_on_top(false);
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_TRUE(body.set_conversation_setting_info_body().has_set_stick_on_top());
                     EXPECT_FALSE(body.set_conversation_setting_info_body().has_set_mute());
                   }});
  // The mirror of the case before: only the mute flag may be present. A stick-on-top flag sent
  // along, even as false, would make this request speak about a second setting.
  cases.push_back(
      {"mute sets only its own flag",
       [](ApiManager& api) {
         runAsync([&](const ApiCallback& cb) { api.rawSetConversationMute(kInbox, ConvIdTuple{"c", 3, 2}, true, cb); });
       },
       Route::kHttp, 921, "v1/conversation/set_setting_info",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_set_conversation_setting_info_body();
         b->set_conversation_id("c");
         b->set_conversation_short_id(3);
         b->set_conversation_type(2);
         b->set_set_mute(true);
       },
       [](const im_proto::RequestBody& body) {
         EXPECT_FALSE(body.set_conversation_setting_info_body().has_set_stick_on_top());
       }});
  // A pointer to "" is sent and a null pointer is not, so a caller can ask for an empty name
  // without touching the description, icon or extra map. Unlike conversation info, this builder
  // leaves nothing out on account of the value.
  cases.push_back({"core info sets only given texts",
                   [](ApiManager& api) {
                     blocking(api.rawSetConversationCoreInfo(kInbox, ConvIdTuple{"c", 1, 2},
                                                             std::make_shared<std::string>(""), nullptr, nullptr,
                                                             std::make_shared<std::string>("n"), nullptr));
                   },
                   Route::kHttp, 902, "v1/conversation/set_core_info",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_set_conversation_core_info_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(1);
                     b->set_conversation_type(2);
                     b->set_name("");
                     b->set_notice("n");
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.set_conversation_core_info_body();
                     EXPECT_TRUE(b.has_name());
                     EXPECT_FALSE(b.has_desc());
                     EXPECT_FALSE(b.has_icon());
                     EXPECT_EQ(b.ext_size(), 0);
                     EXPECT_FALSE(b.has_is_name_set());
                     EXPECT_FALSE(b.has_is_notice_set());
                   }});
  cases.push_back({"core info with every value and zero ids",
                   [](ApiManager& api) {
                     // The order after the ids is name, description, icon, notice, map; "n", "d",
                     // "i" and "o" show that none is swapped. The zero ids must be sent here. The
                     // schema's is_..._set flags stay out even though all four texts are given.
                     blocking(api.rawSetConversationCoreInfo(
                         kInbox, ConvIdTuple{"c", 0, 0}, std::make_shared<std::string>("n"),
                         std::make_shared<std::string>("d"), std::make_shared<std::string>("i"),
                         std::make_shared<std::string>("o"), std::make_shared<StringMap>(StringMap{{"a", "1"}})));
                   },
                   Route::kHttp, 902, "v1/conversation/set_core_info",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_set_conversation_core_info_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(0);
                     b->set_conversation_type(0);
                     b->set_name("n");
                     b->set_desc("d");
                     b->set_icon("i");
                     b->set_notice("o");
                     (*b->mutable_ext())["a"] = "1";
                   },
                   [](const im_proto::RequestBody& body) {
                     const auto& b = body.set_conversation_core_info_body();
                     EXPECT_FALSE(b.has_is_name_set());
                     EXPECT_FALSE(b.has_is_desc_set());
                     EXPECT_FALSE(b.has_is_icon_set());
                     EXPECT_FALSE(b.has_is_notice_set());
                   }});
  // The entry "b" has an empty value and must still arrive: a key with an empty value is not the
  // same as no key. The ids are positive, so they are sent.
  cases.push_back({"core ext with positive ids",
                   [](ApiManager& api) {
                     blocking(api.rawUpsertCoreExt(kInbox, ConvIdTuple{"c", 3, 2},
                                                   std::make_shared<StringMap>(StringMap{{"a", "1"}, {"b", ""}})));
                   },
                   Route::kHttp, 904, "v1/conversation/upsert_core_ext_info",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_upsert_conversation_core_ext_info_body();
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(2);
                     (*b->mutable_ext())["a"] = "1";
                     (*b->mutable_ext())["b"] = "";
                   }});
  // Here zero ids are left out, unlike in the core info builder just above, which is close in
  // purpose. A common helper for filling ids would have to keep the two rules apart.
  cases.push_back({"core ext with zero ids",
                   [](ApiManager& api) {
                     blocking(api.rawUpsertCoreExt(kInbox, ConvIdTuple{"c", 0, 0},
                                                   std::make_shared<StringMap>(StringMap{{"a", "1"}})));
                   },
                   Route::kHttp, 904, "v1/conversation/upsert_core_ext_info",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_upsert_conversation_core_ext_info_body();
                     b->set_conversation_id("c");
                     (*b->mutable_ext())["a"] = "1";
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_FALSE(body.upsert_conversation_core_ext_info_body().has_conversation_short_id());
                     EXPECT_FALSE(body.upsert_conversation_core_ext_info_body().has_conversation_type());
                   }});
  // The same rule as for the core ext: zeros leave the ids out. What differs is the call: the ids
  // come one by one, the map by value, and the answer through a callback over plain HTTP.
  cases.push_back(
      {"setting ext with zero ids",
       [](ApiManager& api) {
         runAsync([&](const ApiCallback& cb) { api.rawUpsertSettingExt(kInbox, "c", 0, 0, {{"a", "b"}}, cb); });
       },
       Route::kHttp, 922, "v1/conversation/upsert_settings_ext",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_upsert_conversation_setting_ext_info_body();
         (*b->mutable_ext())["a"] = "b";
         b->set_conversation_id("c");
       },
       [](const im_proto::RequestBody& body) {
         EXPECT_FALSE(body.upsert_conversation_setting_ext_info_body().has_conversation_short_id());
         EXPECT_FALSE(body.upsert_conversation_setting_ext_info_body().has_conversation_type());
       }});
  // Short id 3 comes before type 2 in the arguments. Two entries show that the whole map is
  // copied, and not only its first pair.
  cases.push_back({"setting ext with positive ids",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) {
                       api.rawUpsertSettingExt(kInbox, "c", 3, 2, {{"a", "b"}, {"c", "d"}}, cb);
                     });
                   },
                   Route::kHttp, 922, "v1/conversation/upsert_settings_ext",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_upsert_conversation_setting_ext_info_body();
                     (*b->mutable_ext())["a"] = "b";
                     (*b->mutable_ext())["c"] = "d";
                     b->set_conversation_id("c");
                     b->set_conversation_short_id(3);
                     b->set_conversation_type(2);
                   }});
  // -1 stands for "no version" and only the page is sent. In this builder 0 is a real version, as
  // the next case shows, unlike in the init chain, where 0 is left out.
  cases.push_back(
      {"check info with version -1", [](ApiManager& api) { blockingShared(api.rawCheckConvInfoSync(kInbox, -1, 3)); },
       Route::kHttp, 2046, "v2/conversation/get_checkinfo",
       [](im_proto::RequestBody& body) { body.mutable_get_conversations_checkinfo_v2()->set_page(3); },
       [](const im_proto::RequestBody& body) { EXPECT_FALSE(body.get_conversations_checkinfo_v2().has_version()); }});
  cases.push_back(
      {"check info with version 0", [](ApiManager& api) { blockingShared(api.rawCheckConvInfoSync(kInbox, 0, 3)); },
       Route::kHttp, 2046, "v2/conversation/get_checkinfo",
       [](im_proto::RequestBody& body) {
         body.mutable_get_conversations_checkinfo_v2()->set_version(0);
         body.mutable_get_conversations_checkinfo_v2()->set_page(3);
       },
       [](const im_proto::RequestBody& body) { EXPECT_TRUE(body.get_conversations_checkinfo_v2().has_version()); }});
  // The numbers 0, 4 and -3 are not accepted as a sort type. Each is replaced by JOIN_TIME, which
  // is sent explicitly, and not passed through as the message direction is. The second number is
  // the cursor, 9; a limit of 0 is left out. The conversation type is always GROUP_CHAT and no
  // argument changes it.
  for (int32_t sortType : {0, 4, -3}) {
    cases.push_back({"conversation list with unknown sort type and no limit",
                     [sortType](ApiManager& api) { blocking(api.rawGetAllConversationList(kInbox, sortType, 9, 0)); },
                     Route::kHttp, 2006, "v1/conversation/list",
                     [](im_proto::RequestBody& body) {
                       auto* b = body.mutable_get_conversation_list_body();
                       b->set_cursor(9);
                       b->set_sort_type(im_proto::JOIN_TIME);
                       b->set_con_type(im_proto::GROUP_CHAT);
                     },
                     [](const im_proto::RequestBody& body) {
                       EXPECT_FALSE(body.get_conversation_list_body().has_limit());
                       EXPECT_TRUE(body.get_conversation_list_body().has_sort_type());
                     }});
  }
  // The counterpart: accepted values must not be replaced by JOIN_TIME. The expected body depends
  // on the loop value, so that lambda has to copy sortType as well. Limit 50 is positive and is
  // sent, and cursor 0 is sent as 0.
  for (int32_t sortType : {im_proto::CREATED_TIME, im_proto::GROUP_NAME}) {
    cases.push_back({"conversation list keeps a known sort type",
                     [sortType](ApiManager& api) { blocking(api.rawGetAllConversationList(kInbox, sortType, 0, 50)); },
                     Route::kHttp, 2006, "v1/conversation/list",
                     [sortType](im_proto::RequestBody& body) {
                       auto* b = body.mutable_get_conversation_list_body();
                       b->set_cursor(0);
                       b->set_limit(50);
                       b->set_sort_type(static_cast<im_proto::SortType>(sortType));
                       b->set_con_type(im_proto::GROUP_CHAT);
                     }});
  }
  // A negative limit is left out just as 0 is, so only positive limits reach the wire. Sort type 1
  // is expected to arrive as JOIN_TIME.
  cases.push_back({"conversation list with a negative limit",
                   [](ApiManager& api) { blocking(api.rawGetAllConversationList(kInbox, 1, 0, -1)); }, Route::kHttp,
                   2006, "v1/conversation/list",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_conversation_list_body();
                     b->set_cursor(0);
                     b->set_sort_type(im_proto::JOIN_TIME);
                     b->set_con_type(im_proto::GROUP_CHAT);
                   }});
  // The server's cursors pass 32 bits; a narrowed one would start the list over.
  constexpr int64_t kWideCursor = (int64_t{1} << 33) + 20;
  // The cursor is 2^33 + 20 = 8589934612. Its low 32 bits alone are 20, so a builder that narrows
  // it would send a small and plausible cursor; the comparison with the full number catches that.
  cases.push_back({"conversation list keeps a cursor beyond 32 bits",
                   [](ApiManager& api) { blocking(api.rawGetAllConversationList(kInbox, 1, kWideCursor, 20)); },
                   Route::kHttp, 2006, "v1/conversation/list",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_conversation_list_body();
                     b->set_cursor(kWideCursor);
                     b->set_limit(20);
                     b->set_sort_type(im_proto::JOIN_TIME);
                     b->set_con_type(im_proto::GROUP_CHAT);
                   }});
  return cases;
}

// Cases for stranger pulls, friends and conversation audits. The pattern to look for is which
// arguments the builders filter, replace or ignore: the new-user flag is filtered, the friend
// lists' status is replaced, and the audit switch's map is not sent at all.
std::vector<BuilderCase> strangerFriendAuditCases() {
  std::vector<BuilderCase> cases;
  // Only 0 and 1 are valid for this flag. The values 2 and -1 lie just outside on either side and
  // must make the builder leave the field out, not correct it to a valid number. The rest of the
  // request goes out as usual, with the empty biz info present.
  for (int32_t newUser : {2, -1}) {
    cases.push_back({"stranger pull leaves out an unknown new-user flag",
                     [newUser](ApiManager& api) {
                       blockingShared(api.rawGetRecentStrangerMessagesV2(kInbox, "s", 1, 2, newUser, ""));
                     },
                     Route::kHttp, 2047, "v1/message/get_recent_stranger_message",
                     [](im_proto::RequestBody& body) {
                       auto* b = body.mutable_get_recent_stranger_message();
                       b->set_source("s");
                       b->set_latest_stranger_version(1);
                       b->set_earliest_stranger_version(2);
                       b->set_biz_info("");
                     },
                     [](const im_proto::RequestBody& body) {
                       EXPECT_FALSE(body.get_recent_stranger_message().has_new_user());
                       EXPECT_TRUE(body.get_recent_stranger_message().has_biz_info());
                     }});
  }
  // Flag 1 is sent. The source is empty and both versions are 0 here, which shows that none of
  // these is conditional in this builder.
  cases.push_back(
      {"stranger pull sends new-user flag 1",
       [](ApiManager& api) { blockingShared(api.rawGetRecentStrangerMessagesV2(kInbox, "", 0, 0, 1, "b")); },
       Route::kHttp, 2047, "v1/message/get_recent_stranger_message",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_get_recent_stranger_message();
         b->set_source("");
         b->set_latest_stranger_version(0);
         b->set_earliest_stranger_version(0);
         b->set_biz_info("b");
         b->set_new_user(1);
       }});
  // The same command through the builder that returns a Result and not a shared pointer. Flag 0
  // must be present: left out, it could not be told from an unknown flag. The order is source,
  // latest version 1, earliest version 2.
  cases.push_back(
      {"stranger pull sends new-user flag 0",
       [](ApiManager& api) { blocking(api.rawGetRecentStrangerMessages(kInbox, "s", 1, 2, 0, "b")); }, Route::kHttp,
       2047, "v1/message/get_recent_stranger_message",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_get_recent_stranger_message();
         b->set_source("s");
         b->set_latest_stranger_version(1);
         b->set_earliest_stranger_version(2);
         b->set_biz_info("b");
         b->set_new_user(0);
       },
       [](const im_proto::RequestBody& body) { EXPECT_TRUE(body.get_recent_stranger_message().has_new_user()); }});
  // The Result form needs its own case for the filter, because the two builders are separate calls
  // that could drift apart.
  cases.push_back({"stranger pull with a result leaves out an unknown new-user flag",
                   [](ApiManager& api) { blocking(api.rawGetRecentStrangerMessages(kInbox, "s", 1, 2, 3, "b")); },
                   Route::kHttp, 2047, "v1/message/get_recent_stranger_message",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_recent_stranger_message();
                     b->set_source("s");
                     b->set_latest_stranger_version(1);
                     b->set_earliest_stranger_version(2);
                     b->set_biz_info("b");
                   }});
  // Cursor, limit and the total-count switch are all at their zero values and must all be sent.
  // None of them is treated as optional.
  cases.push_back({"friend list sends zeros",
                   [](ApiManager& api) { blocking(api.rawGetFriendList(kInbox, 0, 0, false)); }, Route::kHttp, 2050,
                   "v1/friend/get_list",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_friend_list_body();
                     b->set_cursor(0);
                     b->set_limit(0);
                     b->set_get_total_count(false);
                   }});
  // The caller passes status 6 and the server must get 0. The field is still present, so the
  // builder sends a fixed 0 and does not just skip the argument.
  cases.push_back(
      {"friend apply list ignores the status argument",
       [](ApiManager& api) { blocking(api.rawGetFriendApplyList(kInbox, 1, 2, false, 6)); }, Route::kHttp, 20471,
       "v1/friend/get_apply_list",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_get_friend_apply_list_body();
         b->set_cursor(1);
         b->set_limit(2);
         b->set_get_total_count(false);
         b->set_status(0);
       },
       [](const im_proto::RequestBody& body) { EXPECT_TRUE(body.get_friend_apply_list_body().has_status()); }});
  // The list of received applications has the same fixed status; here 2 goes in and 0 comes out.
  // The other numbers, 3 and 4, and the switch set to true differ from the case before, so they
  // cannot be constants too.
  cases.push_back(
      {"friend receive apply list ignores the status argument",
       [](ApiManager& api) { blocking(api.rawGetFriendReceiveApplyList(kInbox, 3, 4, true, 2)); }, Route::kHttp, 20481,
       "v1/friend/get_receive_apply_list",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_get_friend_receive_apply_list_body();
         b->set_cursor(3);
         b->set_limit(4);
         b->set_get_total_count(true);
         b->set_status(0);
       },
       [](const im_proto::RequestBody& body) { EXPECT_TRUE(body.get_friend_receive_apply_list_body().has_status()); }});
  // The ids 3, 1, 2 are not sorted on purpose: a builder that passed them through a set would send
  // 1, 2, 3 and fail, since repeated fields are compared in order. Attitude 0 must be present.
  cases.push_back(
      {"reply friend apply keeps the id order",
       [](ApiManager& api) {
         blocking(api.rawGetReplyFriendApply(kInbox, {3, 1, 2}, 0, {{"why", "ok"}}));
       },
       Route::kHttp, 2049, "v1/friend/reply_apply",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_reply_friend_apply_body();
         b->add_user_id(3);
         b->add_user_id(1);
         b->add_user_id(2);
         b->set_attitude(0);
         (*b->mutable_ext())["why"] = "ok";
       },
       [](const im_proto::RequestBody& body) { EXPECT_TRUE(body.reply_friend_apply_body().has_attitude()); }});
  // The schema takes a list of ids but the builder takes one, so the list on the wire must hold
  // exactly that single entry.
  cases.push_back({"delete friend sends one id", [](ApiManager& api) { blocking(api.rawDeleteFriend(kInbox, 77)); },
                   Route::kHttp, 2051, "v1/friend/delete",
                   [](im_proto::RequestBody& body) { body.mutable_delete_friend_body()->add_user_id(77); }});
  cases.push_back({"audit switch fetch sends zeros",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) { api.rawFetchConversationAuditSwitch(kInbox, 0, 0, cb); });
                   },
                   Route::kWsFirst, 2022, "v1/conversation/get_audit",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_conversation_audit_switch_body();
                     b->set_conv_short_id(0);
                     b->set_conversation_type(0);
                   }});
  // The map handed in, {"not": "sent"}, has no counterpart in the expected body, so it must not
  // reach the wire. The ids 3 and 2 and the switch must still be there.
  cases.push_back({"audit switch update sends no map entries",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) {
                       api.rawUpdateConversationAuditSwitch(kInbox, 3, 2, true, {{"not", "sent"}}, cb);
                     });
                   },
                   Route::kWsFirst, 2023, "v1/conversation/update_audit",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_update_conversation_audit_switch_body();
                     b->set_conv_short_id(3);
                     b->set_conversation_type(2);
                     b->set_switch_status(true);
                   }});
  // Switching the audit off must send an explicit false. The ids are 0 and are sent too, so this
  // builder leaves nothing out on account of its value.
  cases.push_back(
      {"audit switch update sends a false switch",
       [](ApiManager& api) {
         runAsync([&](const ApiCallback& cb) { api.rawUpdateConversationAuditSwitch(kInbox, 0, 0, false, {}, cb); });
       },
       Route::kWsFirst, 2023, "v1/conversation/update_audit",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_update_conversation_audit_switch_body();
         b->set_conv_short_id(0);
         b->set_conversation_type(0);
         b->set_switch_status(false);
       },
       [](const im_proto::RequestBody& body) {
         EXPECT_TRUE(body.update_conversation_audit_switch_body().has_switch_status());
       }});
  // Short id 5, type 2 and both map entries are sent, the one with an empty value included. The
  // inviting user and the reason exist in the schema but are not arguments of this call, so they
  // must be absent.
  cases.push_back({"apply to join",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) {
                       api.rawSendNewConversationApply(kInbox, 5, 2, {{"a", "b"}, {"c", ""}}, cb);
                     });
                   },
                   Route::kWsFirst, 2024, "v1/conversation/send_apply",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_send_conversation_apply_body();
                     b->set_conv_short_id(5);
                     b->set_conversation_type(2);
                     (*b->mutable_bizext())["a"] = "b";
                     (*b->mutable_bizext())["c"] = "";
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_FALSE(body.send_conversation_apply_body().has_invite_user_id());
                     EXPECT_FALSE(body.send_conversation_apply_body().has_apply_reason());
                   }});
  // Status 4 is the highest accepted value and maps to INVALID; the next case takes the lowest, 1.
  // The refusal test further down covers 0 and 5, the numbers just outside, so the accepted range
  // is fixed at 1 to 4.
  cases.push_back(
      {"apply answer with status 4",
       [](ApiManager& api) {
         runAsync([&](const ApiCallback& cb) { api.rawCheckConversationApply(kInbox, 12, 4, {{"r", "x"}}, cb); });
       },
       Route::kWsFirst, 2025, "v1/conversation/ack_apply",
       [](im_proto::RequestBody& body) {
         auto* b = body.mutable_ack_conversation_apply_body();
         b->set_apply_id(12);
         b->set_apply_status(im_proto::INVALID);
         (*b->mutable_bizext())["r"] = "x";
       }});
  // An apply id of 0 is no ground for refusal: it is sent as 0. Only the status decides whether
  // this builder sends anything, and an empty map simply adds no entries.
  cases.push_back({"apply answer with status 1 and apply id 0",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) { api.rawCheckConversationApply(kInbox, 0, 1, {}, cb); });
                   },
                   Route::kWsFirst, 2025, "v1/conversation/ack_apply",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_ack_conversation_apply_body();
                     b->set_apply_id(0);
                     b->set_apply_status(im_proto::APPLYING);
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_TRUE(body.ack_conversation_apply_body().has_apply_id());
                     EXPECT_TRUE(body.ack_conversation_apply_body().has_apply_status());
                   }});
  // The numbers 1, 2 and 3 show the order user id, conversation short id, type. All three are
  // plain integers, so a swap would compile.
  cases.push_back({"apply lookup",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) { api.rawFetchConversationApply(kInbox, 1, 2, 3, cb); });
                   },
                   Route::kWsFirst, 2026, "v1/conversation/get_apply",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_conversation_apply_body();
                     b->set_user_id(1);
                     b->set_conv_short_id(2);
                     b->set_conversation_type(3);
                   }});
  // The one audit call in this table that goes straight by HTTP; the others try the long
  // connection first. Cursor and limit are sent as 0, and the short id is absent because the call
  // lists applications without naming a conversation.
  cases.push_back({"audit list",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) { api.rawFetchConversationApplies(kInbox, 0, 0, cb); });
                   },
                   Route::kHttp, 2027, "v1/conversation/get_audit_list",
                   [](im_proto::RequestBody& body) {
                     auto* b = body.mutable_get_conversation_audit_list_body();
                     b->set_cursor(0);
                     b->set_limit(0);
                   },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_FALSE(body.get_conversation_audit_list_body().has_conv_short_id());
                     EXPECT_FALSE(body.get_conversation_audit_list_body().has_no_clear_unread());
                   }});
  // The request has no parameters, but its empty sub-message must still be there. The comparison
  // notices an absent one, and the presence check names it.
  cases.push_back(
      {"audit unread sends an empty body",
       [](ApiManager& api) {
         runAsync([&](const ApiCallback& cb) { api.rawFetchLastApplyAndUnreadCount(kInbox, cb); });
       },
       Route::kWsFirst, 2028, "v1/conversation/get_audit_unread",
       [](im_proto::RequestBody& body) { body.mutable_get_conversation_audit_unread_body(); },
       [](const im_proto::RequestBody& body) { EXPECT_TRUE(body.has_get_conversation_audit_unread_body()); }});
  cases.push_back({"clearing audit unread sends an empty body",
                   [](ApiManager& api) {
                     runAsync([&](const ApiCallback& cb) { api.rawClearConversationAuditUnreadCount(kInbox, cb); });
                   },
                   Route::kWsFirst, 2029, "v1/conversation/clear_audit_unread",
                   [](im_proto::RequestBody& body) { body.mutable_clear_conversation_audit_unread_body(); },
                   [](const im_proto::RequestBody& body) {
                     EXPECT_TRUE(body.has_clear_conversation_audit_unread_body());
                     EXPECT_FALSE(body.clear_conversation_audit_unread_body().has_conv_short_id());
                   }});
  return cases;
}

// Runs the cases in order on one instance; each must reach the server as its own single post.
void RequestBuildersTest::expectEachSendsExactlyItsFields(const std::vector<BuilderCase>& cases) {
  // The server keeps all requests of the test, so this running total is both what to wait for and
  // the exact size expected. A builder that posts twice shows up as one request too many.
  size_t sent = 0;
  // One below the first number a new instance gives out. If the first case goes straight by HTTP
  // it carries 10001, a difference of 1; if it tries the long connection first it carries 10004, a
  // difference of 4.
  int64_t lastSequence = 10000;
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(*api_);
    ++sent;
    // Fatal on purpose: once a request is missing, the total and the sequence difference would be
    // wrong for all later cases and would only repeat the first failure.
    ASSERT_TRUE(server_.WaitRequests(sent));
    const auto requests = server_.requests();
    // Waiting ends as soon as enough requests are there, so the exact size has to be checked
    // separately. It is fatal as well, which also keeps back() below from being used on a wrong
    // list.
    ASSERT_EQ(requests.size(), sent);
    EXPECT_EQ(requests.back().target, "/echo/" + c.path);
    const im_proto::Request req = lastSent();
    EXPECT_EQ(req.cmd(), c.cmd);
    EXPECT_EQ(req.inbox_type(), kInbox);
    // The number depends on how often the envelope was filled, so this tells the routes apart
    // although both end in one post. In the message table the first five cases carry 10004 to
    // 10020 in steps of 4, and the sixth, which goes by HTTP, carries 10021.
    EXPECT_EQ(req.sequence_id() - lastSequence, c.route == Route::kWsFirst ? 4 : 1);
    // Taken from the request and not computed, so one case with a wrong step does not make the
    // following ones fail too.
    lastSequence = req.sequence_id();
    im_proto::RequestBody expected;
    c.expect(expected);
    std::string diff;
    google::protobuf::util::MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    // In its default mode the comparison treats a field set to its default and an absent field as
    // different, and it includes unknown fields. That is what lets one expected body stand for the
    // exact set of fields. The report string is streamed so that a failure names the fields that
    // differ.
    EXPECT_TRUE(differ.Compare(expected, req.body())) << diff;
    if (c.presence) {
      c.presence(req.body());
    }
  }
}

// The table runs as one test on one instance, so the sequence numbers are also checked across
// different builders.
TEST_F(RequestBuildersTest, MessageBuildersSendExactlyTheirFields) { expectEachSendsExactlyItsFields(messageCases()); }

TEST_F(RequestBuildersTest, ConversationBuildersSendExactlyTheirFields) {
  expectEachSendsExactlyItsFields(conversationCases());
}

TEST_F(RequestBuildersTest, StrangerFriendAndAuditBuildersSendExactlyTheirFields) {
  expectEachSendsExactlyItsFields(strangerFriendAuditCases());
}

// The tables use a single inbox value, so a builder with that number built in would pass there.
// Two values, 7 and 3, on two builders rule that out. No wait is needed, because a blocking
// builder returns only after the server's answer.
TEST_F(RequestBuildersTest, InboxTypeIsTheFirstArgument) {
  blocking(api_->rawGetFriendList(7, 0, 10, true));
  EXPECT_EQ(lastSent().inbox_type(), 7);
  blockingShared(api_->rawGetMessagesByInitSync(3, 1, 1));
  EXPECT_EQ(lastSent().inbox_type(), 3);
}

// Collects calls that must end before any request is made. None of them is checked alone for
// silence; the sequence number and the server's list at the end do that for all of them together,
// so a new refusal has to be added above those checks.
TEST_F(RequestBuildersTest, RefusalsSendNothingAndUseNoSequenceNumber) {
  auto coreExt = api_->rawUpsertCoreExt(0, ConvIdTuple{"c", 1, 1}, std::make_shared<StringMap>());
  ASSERT_FALSE(coreExt);
  EXPECT_EQ(coreExt.code(), 1001);
  EXPECT_EQ(coreExt.desc(), "empty keys.");
  // A null map must be refused in the same way as an empty one, with the same code and text, and
  // without the pointer being followed.
  auto nullExt = api_->rawUpsertCoreExt(0, ConvIdTuple{"c", 1, 1}, nullptr);
  EXPECT_EQ(nullExt.code(), 1001);
  EXPECT_EQ(nullExt.desc(), "empty keys.");

  AnswerLog settingExt;
  // An empty map here does not give an error answer as the core ext does: the call just ends. The
  // second call shows that it also copes with a missing callback. The log object stays alive to
  // the end of the test, so that a late answer would still be counted.
  api_->rawUpsertSettingExt(0, "c", 1, 1, {}, settingExt.callback());
  api_->rawUpsertSettingExt(0, "c", 1, 1, {}, nullptr);

  // 0 and 5 are the nearest numbers outside the accepted range 1 to 4, and -1 stands for the
  // negative ones. The map is filled and the id is 1, so the status is the only possible reason
  // for the refusal.
  for (int32_t status : {0, 5, -1}) {
    SCOPED_TRACE(status);
    // A fresh log for each status, so the count of 1 refers to this call alone.
    AnswerLog apply;
    api_->rawCheckConversationApply(0, 1, status, {{"k", "v"}}, apply.callback());
    ASSERT_EQ(apply.count(), 1u);  // at once, on the calling thread
    EXPECT_EQ(apply.first().response, nullptr);
    EXPECT_EQ(apply.first().error, "applyStatus is not valid");
  }
  // Without a callback there is nobody to tell.
  api_->rawCheckConversationApply(0, 1, 0, {}, nullptr);

  // Not a refusal: it gives a successful result without asking the server. It belongs here because
  // it too must neither post nor take a sequence number.
  EXPECT_TRUE(api_->rawGetUploadTokenV2());

  // fillCommon is used as a probe, since it gives the envelope the next sequence number. Getting
  // 10001, the first number of a new instance, proves that none of the calls above took one. It
  // has to come after them to prove that.
  im_proto::Request next;
  api_->fillCommon(next);
  EXPECT_EQ(next.sequence_id(), 10001);
  // Nothing went out, so the empty setting ext had no answer to wait for: its callback never runs.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(settingExt.count(), 0u);
}

// The builders' own log lines, read through the process-wide logger.
class RequestBuildersLogTest : public test::LogCapture {
 protected:
  // The capture starts before the manager is built, so its log lines while starting are caught
  // too. Tests that want only the lines of one call therefore empty the capture first.
  void SetUp() override {
    test::LogCapture::SetUp();
    api_ = makeApi(optionRecord(server_.Url("/echo")));
  }
  void TearDown() override {
    // All instances are released while their contexts still exist. Then api_ must go before built_
    // is cleared: it shares ownership of the first manager, which would otherwise outlive its
    // context. Within a pair the manager is destroyed before the context, because members go in
    // reverse order. The capture ends last.
    for (auto& [ctx, api] : built_) {
      api->release();
    }
    api_.reset();
    built_.clear();
    test::LogCapture::TearDown();
  }

  // A test may need a second manager with other options, and all of them need the same cleanup.
  // Each is therefore recorded with its context in built_, which TearDown walks through; the
  // returned pointer alone would not keep the context alive.
  std::shared_ptr<ApiManager> makeApi(const ImBiz::ImOption& record) {
    auto ctx = std::make_shared<CoreCtx>(ImOption(record));
    auto api = std::make_shared<ApiManager>(ctx.get());
    // The context comes first in the pair, and that order matters: the second member is destroyed
    // first, so the manager goes before the context it points to.
    built_.emplace_back(ctx, api);
    return api;
  }

  // The lines at `level` that begin with `prefix`.
  std::vector<std::string> linesStartingWith(int level, const std::string& prefix) {
    // Uses up the lines captured so far, whatever their level. A test that has to look at two
    // levels or two prefixes after the same call must use takeLines() once and search the result
    // itself.
    std::vector<std::string> found;
    for (const auto& [lineLevel, text] : takeLines()) {
      // rfind with start position 0 can only match at the very beginning, so a line that merely
      // contains the prefix further on is not counted.
      if (lineLevel == level && text.rfind(prefix, 0) == 0) {
        found.push_back(text);
      }
    }
    return found;
  }

  // Declared before the managers, so it is destroyed after them and can still answer while they
  // are being shut down.
  TestServer server_;
  // Owns each context together with the manager that points to it, for all the instances of the
  // test and not only api_.
  std::vector<std::pair<std::shared_ptr<CoreCtx>, std::shared_ptr<ApiManager>>> built_;
  std::shared_ptr<ApiManager> api_;
};

// Levels as the pipe numbers them.
constexpr int kTraceLevel = 0;
constexpr int kDebugLevel = 1;
constexpr int kInfoLevel = 2;
constexpr int kErrorLevel = 4;

// Comparing the whole list, and not just looking for the text, also fails when a line is written
// twice or when another line with the same prefix appears.
TEST_F(RequestBuildersLogTest, PullsLogTheirParameters) {
  blockingShared(api_->rawGetMessagesByInitSync(kInbox, 5, 2));
  EXPECT_EQ(linesStartingWith(kInfoLevel, "初始链(2043)"),
            std::vector<std::string>{"初始链(2043)请求参数, version:5, page:2"});

  // The call takes the latest version (11) before the earliest (22), but the line prints the
  // earliest first. The distinct numbers make sure that each ends up behind its own label.
  blockingShared(api_->rawGetRecentStrangerMessagesV2(kInbox, "s", 11, 22, 0, ""));
  EXPECT_EQ(linesStartingWith(kTraceLevel, "通过2047"),
            std::vector<std::string>{"通过2047拉取陌生人消息, earliestVersion:22, latestVersion:11"});

  // The echoed envelope reads as an answer with status 0, so this pull succeeds.
  ASSERT_TRUE(api_->rawGetMessageByUser(kInbox, 1, 2));
  // Taken once and searched by hand, because two things are asked of the same lines: the debug
  // line must appear exactly once, and no failure text may appear at any level.
  auto lines = takeLines();
  int debugLines = 0;
  for (const auto& [level, text] : lines) {
    debugLines += level == kDebugLevel && text == "ApiManager::rawGetMessageByUser" ? 1 : 0;
    EXPECT_EQ(text.find("pull user failed"), std::string::npos) << "a successful pull logged a failure";
  }
  EXPECT_EQ(debugLines, 1);
}

// Checks that the text in the log is the one the caller gets back, so the two can be matched when
// a failure is looked into.
TEST_F(RequestBuildersLogTest, FailedUserPullLogsTheErrorText) {
  // The base URL points at another of the test server's paths, so the same builder now gets a
  // failing answer. This needs a second instance, as the base URL belongs to the options.
  auto failing = makeApi(optionRecord(server_.Url("/status/500")));
  // Discards what was logged while the instances were built, leaving only the lines of the call
  // below.
  takeLines();
  auto result = failing->rawGetMessageByUser(kInbox, 1, 2);
  ASSERT_FALSE(result);
  // The expected line is put together from result.desc() and not from a fixed text: the test fixes
  // the prefix, the method name and the agreement with the result, but not the wording of the
  // error itself.
  EXPECT_EQ(linesStartingWith(kErrorLevel, "pull user failed"),
            std::vector<std::string>{"pull user failed, from ApiManager::rawGetMessageByUser, " + result.desc()});
}

// The line is written before the envelope is filled: it shows the command, the inbox and the body, never the
// token or the other common fields.
TEST_F(RequestBuildersLogTest, StrangerPullPrintsTheRequestBeforeTheCommonFields) {
  // The token is switched on and given a value that is easy to find. Without it, its absence from
  // the line would prove nothing, since there would be no token to print.
  auto record = optionRecord(server_.Url("/echo"));
  record.set_usetoken(true);
  record.set_token("tok-secret");
  auto api = makeApi(record);
  takeLines();
  blocking(api->rawGetRecentStrangerMessages(kInbox, "s", 1, 2, 1, "b"));

  const std::string prefix = "ApiManager::rawGetRecentStrangerMessages with request: ";
  const auto lines = linesStartingWith(kTraceLevel, prefix);
  ASSERT_EQ(lines.size(), 1u);
  // Looks for the value anywhere in the text. The check on the parsed token field below would miss
  // it if it turned up in some other place of the line.
  EXPECT_EQ(lines[0].find("tok-secret"), std::string::npos);
  im_proto::Request printed;
  // What follows the prefix must be valid JSON for the request type. Parsing it back makes the
  // test independent of spacing and field order, and the line is streamed so that a failure shows
  // what was printed.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(lines[0].substr(prefix.size()), &printed).ok()) << lines[0];
  EXPECT_EQ(printed.cmd(), 2047);
  EXPECT_EQ(printed.inbox_type(), kInbox);
  // The printed envelope must have the command and inbox, which the builder sets itself, but not
  // the fields that are filled in afterwards. Their absence is what shows the order of the two
  // steps.
  EXPECT_FALSE(printed.has_token());
  EXPECT_FALSE(printed.has_sequence_id());
  EXPECT_FALSE(printed.has_device_id());
  // The body must be complete at this point, the valid new-user flag 1 included. The order of the
  // arguments is the same as in the table: latest version 1, earliest version 2.
  im_proto::GetRecentStrangerMessageReqBody expected;
  expected.set_source("s");
  expected.set_latest_stranger_version(1);
  expected.set_earliest_stranger_version(2);
  expected.set_new_user(1);
  expected.set_biz_info("b");
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(expected, printed.body().get_recent_stranger_message()));
}

// The time stamp is process-wide and starts at 0, so the check runs in a fresh process of its own: there no
// earlier pull has set it, whatever ran before in this one.
TEST_F(RequestBuildersLogTest, UserPullLogsOnceInFiveMinutesAcrossInstances) {
  // This style runs the test program again for the child process, with only this test, so static
  // variables start afresh; the default style may fork and would then copy a time stamp already
  // set. The fork alone would also be risky with the server's threads running. GoogleTest restores
  // its flags after each test, so others are not affected.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Describes the first of the three calls in the child: version 5, stranger version -1 and zeros.
  // As the later calls use 6 and 7, the text also shows which call was the one to log.
  const std::string expectedLine =
      "ApiManager::rawGetUserMessagesSync, inbox type: 7, source : src, recentVersion: 5, strangerVersion: -1, "
      "cmdIndex: 0, markReadVersion: 0";
  // The child makes three pulls, two on one instance and one on another, and reports through
  // stderr, since its results cannot reach the parent otherwise. "lines=1" with "sent=3" means
  // that the limit holds back the log line across instances but never the request. _Exit ends the
  // child with code 0 without running destructors or TearDown.
  EXPECT_EXIT(
      {
        auto other = makeApi(optionRecord(server_.Url("/echo")));
        takeLines();
        blocking(api_->rawGetUserMessagesSync(kInbox, "src", 5, -1, 0, 0));
        blocking(other->rawGetUserMessagesSync(kInbox, "src", 6, 0, 1, 1));
        blocking(api_->rawGetUserMessagesSync(kInbox, "src", 7, 0, 1, 1));
        const auto lines = linesStartingWith(kInfoLevel, "ApiManager::rawGetUserMessagesSync");
        std::fprintf(stderr, "lines=%zu first=%d sent=%zu\n", lines.size(),
                     !lines.empty() && lines[0] == expectedLine ? 1 : 0, server_.requests().size());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "lines=1 first=1 sent=3");
}

}  // namespace
}  // namespace wevra

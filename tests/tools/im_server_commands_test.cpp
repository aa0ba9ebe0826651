// The message commands, the streams and the control channel of the local IM server, driven as the end-to-end
// tests drive them: JSON over the control channel, requests over HTTP and the long connection.
#include <nlohmann/json.hpp>

#include "tests/support/control_client.h"
#include "tests/tools/im_server_fixture.h"

namespace wevra::tools {
namespace {

using nlohmann::json;

// Sets the fields that the builders below share; the caller then fills the one body that belongs
// to cmd. Inbox type 0 is written out, not left unset, and a test that wants another inbox sets
// the field again afterwards, as the omit test does.
im_proto::Request envelope(im_proto::IMCMD cmd, int64_t sequence_id) {
  im_proto::Request request;
  request.set_cmd(cmd);
  request.set_sequence_id(sequence_id);
  request.set_inbox_type(0);
  return request;
}

// Asks for one page of kConv; short id 11 and type 1 are the values the fixture registers it with.
// The page starts beyond the anchor, so the message at that index is not on it. An anchor of 0
// means none: OLDER then gives the newest page and NEWER the first one.
im_proto::Request historyRequest(int64_t anchor, im_proto::MessageDirection direction, int32_t limit) {
  im_proto::Request request = envelope(im_proto::GET_MESSAGES_BY_CONVERSATION, 30001);
  auto* body = request.mutable_body()->mutable_messages_in_conversation_body();
  body->set_conversation_id(kConv);
  body->set_conversation_type(1);
  body->set_conversation_short_id(11);
  body->set_anchor_index(anchor);
  body->set_direction(direction);
  body->set_limit(limit);
  return request;
}

// The request does not name the caller. Who recalls is decided by the token it is posted with, so
// the same request can be tried as the sender and as somebody else.
im_proto::Request recallRequest(int64_t server_id) {
  im_proto::Request request = envelope(im_proto::RECALL_MESSAGE, 70201);
  auto* body = request.mutable_body()->mutable_recall_message_body();
  body->set_conversation_id(kConv);
  body->set_conversation_short_id(11);
  body->set_conversation_type(1);
  body->set_server_message_id(server_id);
  return request;
}

// Looks up one message by its server id. The status in the answer depends on who asks, which is
// why the delete test sends the same request as alice and as bob.
im_proto::Request lookupRequest(int64_t server_id) {
  im_proto::Request request = envelope(im_proto::GET_MESSAGE_INFO_BY_SERVER_ID, 21101);
  auto* body = request.mutable_body()->mutable_get_message_by_id_body();
  body->set_conversation_id(kConv);
  body->set_conversation_type(1);
  body->set_conversation_short_id(11);
  body->set_server_message_id(server_id);
  return request;
}

// Carries a single change to a single message, with the value fixed to "1". Sending it twice with
// the same operation, key and idempotent id makes a repeat; the same id with another operation is
// expected to count as a new change.
im_proto::Request propertyRequest(int64_t server_id, im_proto::OPERATION_TYPE operation, const std::string& key,
                                  const std::string& idempotent_id) {
  im_proto::Request request = envelope(im_proto::SET_MESSAGE_PROPERTY, 70501);
  auto* list = request.mutable_body()->mutable_modify_message_property_body()->mutable_property_list();
  list->set_conversation_id(kConv);
  list->set_conversation_type(1);
  list->set_conversation_short_id(11);
  list->set_server_message_id(server_id);
  auto* change = list->add_modify_property_content();
  change->set_operation(operation);
  change->set_key(key);
  change->set_value("1");
  change->set_idempotent_id(idempotent_id);
  return request;
}

class ImServerCommandsTest : public ImServerTest {
 protected:
  // Makes a new client on each call. A test that reads last_status() therefore keeps one client in
  // a variable, so that the status it reads is that of its own last call.
  test::ControlClient control() const { return test::ControlClient(port_); }

  // Seeds a message from a sender through the control channel, without a push; its server id.
  int64_t seedMessage(int64_t sender, const std::string& content, int64_t create_time = 0) {
    json message = {{"conversation_id", kConv}, {"sender", sender}, {"content", content}};
    // Zero stands for no chosen time and leaves the field out of the request. The recall test
    // passes a time ten minutes back to get a message that is too old to recall.
    if (create_time != 0) message["create_time"] = create_time;
    // json::array spells the list out, because a braced list with a single json value in it can
    // also be read as that value itself.
    json answer = control().seed({{"messages", json::array({message})}});
    // ASSERT_TRUE needs a function that returns void, so a refused seed is recorded as a failure
    // here and the function goes on to read the id.
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer["messages"][0].value("server_message_id", int64_t{0});
  }

  // Posts as the owner of the token and parses the answer. parseResponse expects HTTP 200, so this
  // suits requests that reach a command: their refusals come as status_code inside the answer. A
  // request whose connection is to be dropped goes through postAs instead.
  im_proto::Response as(const std::string& token, const std::string& path, const im_proto::Request& request) {
    return parseResponse(postAs(token, path, request));
  }
};

// Each seeded part is proved by a later send. User 4 and g:1 are new, so the send with tok-d needs
// both; g:1 is created with members 1 and 4, so the send with tok-b needs the separate members
// entry that adds user 2.
TEST_F(ImServerCommandsTest, ControlChannelSeedsAndReadsBackEveryRequestWithItsBody) {
  test::ControlClient client = control();
  json seeded = client.seed({{"users", {{{"id", 4}, {"token", "tok-d"}}}},
                             {"conversations", {{{"id", "g:1"}, {"short_id", 21}, {"type", 2}, {"members", {1, 4}}}}},
                             {"members", {{{"conversation_id", "g:1"}, {"user_id", 2}}}}});
  ASSERT_EQ(client.last_status(), 200) << seeded.dump();
  // sendRequest writes short id 11 and type 1 whatever the conversation, while g:1 is seeded with
  // 21 and 2. The send is still expected to succeed, so the id alone has to be enough to find the
  // conversation.
  auto sent = as("tok-d", "v1/message/send", sendRequest(10001, "g:1", "c-9", "from d"));
  EXPECT_EQ(sent.status_code(), 0);
  auto joined = as("tok-b", "v1/message/send", sendRequest(10002, "g:1", "c-10", "from b"));
  EXPECT_EQ(joined.status_code(), 0);

  const json messages = client.messages("g:1");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["content"], "from d");
  EXPECT_EQ(messages[0]["sender"], 4);
  EXPECT_EQ(messages[1]["ext"]["s:client_message_id"], "c-10");

  // Filtering by command leaves the two sends, in the order they were made, so the index picks the
  // sender: 0 is user 4 and 1 is user 2.
  const auto requests = client.observedOf(im_proto::SEND_MESSAGE);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["transport"], "http");
  EXPECT_EQ(requests[0]["user_id"], 4);
  EXPECT_EQ(requests[0]["sequence_id"], 10001);
  // The target is the raw one, with the /api/ prefix and the query that postAs adds around the
  // path.
  EXPECT_EQ(requests[0]["target"], "/api/v1/message/send?aid=1");
  EXPECT_EQ(requests[0]["headers"]["X-Qz-Token"], "tok-d");
  // The outer body is the whole request turned into JSON; the inner one is the request's own field
  // of that name.
  EXPECT_EQ(requests[0]["body"]["body"]["send_message_body"]["content"], "from d");

  client.clearObserved();
  // Reading the list is itself a control call made after the clearing. The list must still be
  // empty, so control calls are not recorded among the observed requests.
  EXPECT_TRUE(client.observed().empty());
  // Faults of the caller are answered, never taken as state.
  client.post("seed", {{"conversations", {{{"id", "g:2"}, {"members", json::array()}}}}});
  EXPECT_EQ(client.last_status(), 400);
  client.post("message", {{"conversation_id", kConv}, {"no_such_field", 1}});
  // A field name the server does not know is refused, so a misspelt field in a test shows up as a
  // 400 and not as a default quietly used.
  EXPECT_EQ(client.last_status(), 400);
  client.post("nothing/here");
  EXPECT_EQ(client.last_status(), 404);
}

// Runs one override after the other against a send. Each round sets the override for one request,
// sends, compares the answer and what was stored, and then sends again to see that the override is
// gone.
TEST_F(ImServerCommandsTest, AnswerOverridesShapeOrWithholdTheAnswer) {
  // status, has_body and check_code are compared only for an answered case, and content only where
  // stored is 1. stored counts what the overridden send alone adds to the conversation.
  struct Case {
    const char* name;
    json change;
    bool answered;
    int32_t status;
    bool has_body;
    int64_t check_code;
    size_t stored;
    std::string content;
  };
  // The answer and the effect are separate. A status or check refusal stores nothing, and neither
  // does a plain drop. With no_body or handle_then_drop the message is stored although the sender
  // is not told so in full, and filtered_content replaces the text in the answer and in the store
  // alike.
  const Case cases[] = {
      {"server status", {{"status_code", 5}, {"error_desc", "busy"}}, true, 5, false, 0, 0, ""},
      {"check refused", {{"check_code", 2}, {"check_message", "no"}}, true, 0, true, 2, 0, ""},
      {"filtered", {{"filtered_content", "***"}}, true, 0, true, 0, 1, "***"},
      {"no body", {{"no_body", true}}, true, 0, false, 0, 1, "text"},
      {"dropped", {{"action", "drop"}}, false, 0, false, 0, 0, ""},
      {"handled, then dropped", {{"action", "handle_then_drop"}}, false, 0, false, 0, 1, "text"},
  };
  int64_t sequence = 10001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed EXPECT lets the loop go on, so an override left over from a failed case is removed
    // before it can shape the next one.
    control().post("overrides/clear");
    json change = c.change;
    change["cmd"] = im_proto::SEND_MESSAGE;
    change["times"] = 1;
    ASSERT_TRUE(control().override(change));
    // The conversation grows from case to case, so only the difference counts. The first case
    // stores nothing and its second send adds one message, so before is 1 in the second case and 2
    // in the third, where the filtered message makes it 3 and the difference 1.
    const size_t before = server_.store().messages(kConv).size();
    // Built before the sends raise sequence, because the order in which call arguments are
    // evaluated is not fixed. In the first case the sends are 10001 with c-10001 and 10002 with
    // c-10001-next; the second case starts at 10003.
    const std::string client_id = "c-" + std::to_string(sequence);
    if (!c.answered) {
      // Without an answer the blocking read in exchange() throws when the connection closes.
      // postAs is called directly, as there is no reply to parse.
      EXPECT_THROW(postAs("tok-a", "v1/message/send", sendRequest(sequence++, kConv, client_id, "text")),
                   std::exception);
    } else {
      auto answer = as("tok-a", "v1/message/send", sendRequest(sequence++, kConv, client_id, "text"));
      EXPECT_EQ(answer.status_code(), c.status);
      // An unset body reads as one full of defaults, so its presence is compared by itself; a
      // check code of 0 would otherwise look the same with and without a body.
      EXPECT_EQ(answer.has_body(), c.has_body);
      if (c.has_body) {
        EXPECT_EQ(answer.body().send_message_body().check_code(), c.check_code);
      }
      if (c.change.contains("filtered_content")) {
        EXPECT_EQ(answer.body().send_message_body().filtered_content(), "***");
      }
    }
    const auto stored = server_.store().messages(kConv);
    // Must stop the test on a mismatch, since back() below needs at least one stored message.
    ASSERT_EQ(stored.size() - before, c.stored);
    if (c.stored == 1) {
      EXPECT_EQ(stored.back().content(), c.content);
    }
    // Used up: the next send is answered as usual.
    auto next = as("tok-a", "v1/message/send", sendRequest(sequence++, kConv, client_id + "-next", "again"));
    EXPECT_EQ(next.status_code(), 0);
    EXPECT_TRUE(next.body().has_send_message_body());
  }
}

TEST_F(ImServerCommandsTest, HistoryPagesEitherWayAndStopsAtTheEnds) {
  std::vector<int64_t> indexes;
  for (int i = 0; i < 5; ++i) seedMessage(1, "m" + std::to_string(i));
  // The server assigns the indexes, so they are read back from the store and the table is written
  // in terms of them, with no number assumed.
  for (const auto& message : server_.store().messages(kConv)) indexes.push_back(message.index_in_conversation());

  struct Case {
    const char* name;
    int64_t anchor;
    im_proto::MessageDirection direction;
    std::vector<std::string> contents;
    int64_t next_cursor;
    bool has_more;
  };
  // The limit is 2 and a page runs from old to new in both directions. The cursor is the page's
  // far end: its lowest index for OLDER, its highest for NEWER, and the anchor itself when the
  // page is empty. Walking back from 0 gives m3 and m4 with the index of m3, then m1 and m2 with
  // that of m1, then m0 alone with has_more false.
  const Case cases[] = {
      {"latest page", 0, im_proto::OLDER, {"m3", "m4"}, indexes[3], true},
      {"older than m3", indexes[3], im_proto::OLDER, {"m1", "m2"}, indexes[1], true},
      {"oldest", indexes[1], im_proto::OLDER, {"m0"}, indexes[0], false},
      {"before the first", indexes[0], im_proto::OLDER, {}, indexes[0], false},
      {"newer from the start", 0, im_proto::NEWER, {"m0", "m1"}, indexes[1], true},
      {"newest", indexes[2], im_proto::NEWER, {"m3", "m4"}, indexes[4], false},
      {"after the last", indexes[4], im_proto::NEWER, {}, indexes[4], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = as("tok-b", "v1/message/get_by_conversation", historyRequest(c.anchor, c.direction, 2));
    ASSERT_EQ(answer.status_code(), 0);
    // A reference into answer, which has to live as long as page is used.
    const auto& page = answer.body().messages_in_conversation_body();
    std::vector<std::string> contents;
    for (const auto& message : page.messages()) contents.push_back(message.content());
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(page.next_cursor(), c.next_cursor);
    EXPECT_EQ(page.has_more(), c.has_more);
  }
  // User 3 has a valid token but is not in kConv, so the refusal comes from membership and not
  // from the login.
  EXPECT_EQ(as("tok-c", "v1/message/get_by_conversation", historyRequest(0, im_proto::OLDER, 2)).status_code(),
            im_proto::USER_NOT_IN_GROUP);
}

TEST_F(ImServerCommandsTest, RecallChecksSenderAndWindowAndTellsMembers) {
  WsUser bob;
  // Bob has to be online before the recall, as the push goes to connections that exist then.
  // Seeded messages are not pushed, so the first frame he receives is the recall notice.
  ASSERT_TRUE(online(bob, "tok-b", 2));
  const int64_t fresh = seedMessage(1, "oops");
  const int64_t old = seedMessage(1, "long ago", serverNowMs() - 10 * 60 * 1000);

  // Each refusal has a single possible cause: bob tries a message that is recent but not his, and
  // alice one that is hers but ten minutes old. Neither may push anything, or the frame read below
  // would not be about the fresh message.
  EXPECT_EQ(as("tok-b", "v1/message/recall", recallRequest(fresh)).status_code(), im_proto::USER_FORBIDDEN);
  EXPECT_EQ(as("tok-a", "v1/message/recall", recallRequest(old)).status_code(), im_proto::RECALL_TIMEOUT);
  auto recalled = as("tok-a", "v1/message/recall", recallRequest(fresh));
  EXPECT_EQ(recalled.status_code(), 0);
  EXPECT_TRUE(recalled.body().has_recall_message_body());

  auto push = bob.nextFrame();
  ASSERT_TRUE(push);
  const im_proto::Response pushed = payloadOf(*push);
  const auto& notice = pushed.body().has_new_message_notify().message();
  EXPECT_EQ(notice.message_type(), 40001);
  EXPECT_EQ(notice.sender(), 1);
  // The notice is a message of its own; the recalled one is named in ext, whose values are
  // strings, so the id is compared in decimal text.
  EXPECT_EQ(notice.ext().at("s:target_server_message_id"), std::to_string(fresh));
  // A copy taken after the first recall. The store keeps the order of arrival: fresh is at 0 and
  // old at 1, although old has the earlier create time.
  const auto stored = server_.store().messages(kConv);
  EXPECT_EQ(stored[0].status(), im_proto::RECALLED);
  EXPECT_EQ(stored[1].status(), 0);

  // Again: answered alike, nobody told twice.
  EXPECT_EQ(as("tok-a", "v1/message/recall", recallRequest(fresh)).status_code(), 0);
  // Compared with the copy from after the first recall, so whatever that recall stored is on both
  // sides and only an addition by the repeat would show.
  EXPECT_EQ(server_.store().messages(kConv).size(), stored.size());
}

TEST_F(ImServerCommandsTest, DeleteHidesForTheCallerAndTellsItsOtherDevices) {
  WsUser alice_other;
  // This connection uses the same token as the HTTP caller, so it stands for a second device of
  // user 1. The delete has to reach it as a command, since the message is hidden per user and not
  // removed.
  ASSERT_TRUE(online(alice_other, "tok-a", 1));
  const int64_t id = seedMessage(2, "to forget");
  im_proto::Request remove = envelope(im_proto::DELETE_MESSAGE, 70101);
  auto* body = remove.mutable_body()->mutable_delete_message_body();
  body->set_conversation_id(kConv);
  body->set_conversation_short_id(11);
  body->set_conversation_type(1);
  body->set_message_id(id);
  auto answer = as("tok-a", "v1/message/delete", remove);
  EXPECT_EQ(answer.status_code(), 0);
  // Success is the status alone; unlike recall, delete sends no body back.
  EXPECT_FALSE(answer.has_body());

  EXPECT_EQ(as("tok-a", "v1/message/get_message_by_server_id", lookupRequest(id))
                .body()
                .get_message_by_id_body()
                .msg_info()
                .status(),
            im_proto::DELETED);
  auto for_bob = as("tok-b", "v1/message/get_message_by_server_id", lookupRequest(id));
  EXPECT_EQ(for_bob.body().get_message_by_id_body().msg_info().status(), im_proto::AVAILABLE);
  EXPECT_EQ(for_bob.body().get_message_by_id_body().msg_info().body().content(), "to forget");

  auto push = alice_other.nextFrame();
  ASSERT_TRUE(push);
  // Plain auto makes a copy. The Response from payloadOf is a temporary that ends with this
  // statement, so a reference into it would be left dangling.
  const auto notify = payloadOf(*push).body().has_new_message_notify();
  EXPECT_EQ(notify.message().message_type(), 50001);
  // Commands are numbered in a stream of their own for each user. This is alice's first, so it
  // gets 1, whatever number of ordinary messages she has.
  EXPECT_EQ(notify.cmd_message_index(), 1);
  // Push intake drops a message without a client id.
  EXPECT_FALSE(notify.message().ext().at("s:client_message_id").empty());
  const json command = json::parse(notify.message().content());
  EXPECT_EQ(command["command_type"], 2);
  EXPECT_EQ(command["message_id"], id);

  // The mixed pull hands the command out in the command stream and the message nowhere for alice.
  im_proto::Request pull = envelope(im_proto::GET_USER_MESSAGE, 20481);
  pull.mutable_body()->mutable_get_user_message()->set_version(0);
  pull.mutable_body()->mutable_get_user_message()->set_source("3");
  auto pulled = as("tok-a", "v1/message/get_user_message", pull).body().get_user_message();
  EXPECT_EQ(pulled.messages().messages_size(), 0);
  // The page is empty, yet the cursor moves from 0 to 1: the hidden message keeps its place in the
  // version order and is passed over, so the next pull does not meet it again.
  EXPECT_EQ(pulled.messages().next_conversation_version(), 1);
  ASSERT_EQ(pulled.cmd_messages().messages_size(), 1);
  EXPECT_EQ(pulled.cmd_messages().next_cmd_index(), 1);
  EXPECT_FALSE(pulled.cmd_messages().has_more());
}

// Three messages and three commands are read with pages of two. Both streams move in the same pull
// but end on different pages' terms, so each has its own cursor and its own has_more.
TEST_F(ImServerCommandsTest, MixedPullPagesBothStreamsByTheirOwnCursors) {
  test::ControlClient client = control();
  client.seed({{"conversations", {{{"id", "g:5"}, {"short_id", 55}, {"type", 2}, {"members", {1, 2}}}}},
               {"settings", {{"page_limit", 2}}}});
  // In bob's version order these get 1, 2 and 3, across both conversations. The first page stops
  // after 2, which splits kConv: its first message is on page one and its second on page two.
  for (const char* conv : {kConv, "g:5", kConv}) {
    client.message({{"conversation_id", conv}, {"sender", 1}, {"content", conv}, {"push", false}});
  }
  // The commands take the indexes 1 to 3 for bob and no versions, so the message cursor still ends
  // at 3 with six items sent.
  for (int i = 0; i < 3; ++i) {
    client.message({{"conversation_id", kConv},
                    {"sender", 1},
                    {"message_type", 50001},
                    {"content", R"({"command_type":5})"},
                    {"to", {2}},
                    {"push", false}});
  }
  struct Page {
    int64_t version;
    int64_t cmd_index;
    std::vector<std::pair<std::string, int>> groups;  // conversation and its message count, in page order
    int64_t next_version;
    bool recent_more;
    int commands;
    int64_t next_cmd_index;
    bool commands_more;
  };
  // Each row starts from the cursors the row before it returned: 0 and 0 give 2 and 2, then 3 and
  // 3. The last row asks again at the end and gets empty parts, unchanged cursors and no more to
  // come.
  const Page pages[] = {
      {0, 0, {{kConv, 1}, {"g:5", 1}}, 2, true, 2, 2, true},
      {2, 2, {{kConv, 1}}, 3, false, 1, 3, false},
      {3, 3, {}, 3, false, 0, 3, false},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.version);
    im_proto::Request pull = envelope(im_proto::GET_USER_MESSAGE, 20481);
    pull.mutable_body()->mutable_get_user_message()->set_version(p.version);
    // The first pull leaves the command index unset, and the stream is then read from its
    // beginning.
    if (p.cmd_index > 0) pull.mutable_body()->mutable_get_user_message()->set_cmd_index(p.cmd_index);
    pull.mutable_body()->mutable_get_user_message()->set_source("3");
    const auto answer = as("tok-b", "v1/message/get_user_message", pull).body().get_user_message();
    std::vector<std::pair<std::string, int>> groups;
    for (const auto& group : answer.messages().messages()) {
      groups.emplace_back(group.conversation_id(), group.messages_size());
    }
    EXPECT_EQ(groups, p.groups);
    EXPECT_EQ(answer.messages().next_conversation_version(), p.next_version);
    EXPECT_EQ(answer.messages().has_more(), p.recent_more);
    EXPECT_EQ(answer.cmd_messages().messages_size(), p.commands);
    EXPECT_EQ(answer.cmd_messages().next_cmd_index(), p.next_cmd_index);
    EXPECT_EQ(answer.cmd_messages().has_more(), p.commands_more);
  }
}

// An override can leave a part out of an answer, for the requests of one inbox of one device: the request is
// handled as usual and its other parts are there. A path that names nothing is refused when the override is set.
TEST_F(ImServerCommandsTest, AnOverrideLeavesAPartOutOfTheAnswersOfOneInboxOfOneDevice) {
  test::ControlClient client = control();
  // One message and one command, so both parts of the pull have something in them and a missing
  // part can only come from the override.
  client.message({{"conversation_id", kConv}, {"sender", 1}, {"content", "a message"}, {"push", false}});
  client.message({{"conversation_id", kConv},
                  {"sender", 1},
                  {"message_type", 50001},
                  {"content", R"({"command_type":5})"},
                  {"push", false}});
  // Device and inbox narrow the override down, and times counts only requests that match both. The
  // two pulls that differ in one of them must leave its single use untouched.
  ASSERT_TRUE(client.override({{"cmd", im_proto::GET_USER_MESSAGE},
                               {"device_id", "device-1"},
                               {"inbox_type", 0},
                               {"omit", {"body.get_user_message.cmd_messages"}},
                               {"times", 1}}));
  // Only device and inbox vary. Each pull starts at version 0 without a command index, so the same
  // contents are expected every time and the answers can be compared.
  auto pull = [&](const char* device, int32_t inbox) {
    im_proto::Request request = envelope(im_proto::GET_USER_MESSAGE, 20481);
    request.set_device_id(device);
    request.set_inbox_type(inbox);
    request.mutable_body()->mutable_get_user_message()->set_version(0);
    request.mutable_body()->mutable_get_user_message()->set_source("3");
    return as("tok-b", "v1/message/get_user_message", request);
  };
  struct Case {
    const char* device;
    int32_t inbox;
    bool has_commands;
  };
  // Another device and another inbox of the device are answered whole; the device's inbox 0 once without its
  // command part; then, used up, whole again.
  for (const Case& c :
       {Case{"device-2", 0, true}, Case{"device-1", 1, true}, Case{"device-1", 0, false}, Case{"device-1", 0, true}}) {
    SCOPED_TRACE(std::string(c.device) + " inbox " + std::to_string(c.inbox));
    const im_proto::Response answer = pull(c.device, c.inbox);
    EXPECT_EQ(answer.status_code(), 0);
    const auto& body = answer.body().get_user_message();
    EXPECT_EQ(body.has_cmd_messages(), c.has_commands);
    EXPECT_TRUE(body.has_messages());
    EXPECT_TRUE(body.has_read_info());
    // Contents are counted for inbox 0 alone; for inbox 1 the test looks only at which parts are
    // present.
    if (c.inbox == 0) {
      EXPECT_EQ(body.messages().messages_size(), 1);
      if (c.has_commands) {
        EXPECT_EQ(body.cmd_messages().next_cmd_index(), 1);
      }
    }
  }
  // Three ways for a path to lead nowhere: a name that is no field, a step into a repeated field,
  // which has no single element to go on from, and a step into a plain value.
  for (const char* path :
       {"body.get_user_message.no_such_part", "body.get_user_message.cmd_messages.messages.content", "inbox_type.x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(client.override({{"cmd", im_proto::GET_USER_MESSAGE}, {"omit", {path}}}));
    EXPECT_EQ(client.last_status(), 400);
  }
  // None of the refused overrides may have been kept: the same pull is answered with its command
  // part.
  EXPECT_TRUE(pull("device-1", 0).body().get_user_message().has_cmd_messages());
}

// A list of messages is stored and pushed in order in one exchange, each shaped as a message call shapes it; the
// answer names every stored copy.
TEST_F(ImServerCommandsTest, AListOfMessagesIsStoredAndPushedInOrderInOneCall) {
  WsUser bob;
  ASSERT_TRUE(online(bob, "tok-b", 2));
  test::ControlClient client = control();
  json list = json::array();
  for (int i = 0; i < 3; ++i) {
    json command = {{"conversation_id", kConv},
                    {"sender", 1},
                    {"message_type", 50001},
                    {"client_message_id", "cmd-" + std::to_string(i)},
                    {"content", R"({"command_type":5})"},
                    {"to", {2}}};
    // The index is left out of the second push only. The command still uses up its number, so the
    // pushes show 1, none and 3.
    if (i == 1) command["omit"] = {"body.has_new_message_notify.cmd_message_index"};
    list.push_back(command);
  }
  list.push_back({{"conversation_id", kConv}, {"sender", 1}, {"content", "after the commands"}, {"to", {2}}});
  const json answer = client.post("messages", {{"messages", list}});
  ASSERT_EQ(client.last_status(), 200) << answer.dump();
  ASSERT_EQ(answer["messages"].size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto frame = bob.nextFrame();
    ASSERT_TRUE(frame);
    const auto notify = payloadOf(*frame).body().has_new_message_notify();
    EXPECT_EQ(notify.message().ext().at("s:client_message_id"), "cmd-" + std::to_string(i));
    // The answer lists the stored copies in the order of the request, so entry i belongs to the
    // i-th frame.
    EXPECT_EQ(notify.message().server_message_id(), answer["messages"][i]["server_message_id"].get<int64_t>());
    EXPECT_EQ(notify.has_cmd_message_index(), i != 1);
    if (i != 1) {
      EXPECT_EQ(notify.cmd_message_index(), i + 1);
    }
  }
  auto last = bob.nextFrame();
  ASSERT_TRUE(last);
  EXPECT_EQ(payloadOf(*last).body().has_new_message_notify().message().content(), "after the commands");
  // Four entries were stored, but the commands are not among the conversation's messages; only the
  // plain one at the end of the list is.
  EXPECT_EQ(server_.store().messages(kConv).size(), 1u);

  client.post("messages", {{"messages", {{{"conversation_id", "0:1:no:such"}, {"sender", 1}}}}});
  // The conversation was never added, so the list is refused as the caller's fault.
  EXPECT_EQ(client.last_status(), 400);
}

TEST_F(ImServerCommandsTest, PropertyChangesRaiseTheVersionAndPushTheNewMap) {
  WsUser bob;
  ASSERT_TRUE(online(bob, "tok-b", 2));
  const int64_t id = seedMessage(2, "react to me");
  // The version before any change. The server chooses the next one, so the test asks only for a
  // greater number.
  const int64_t version = server_.store().messages(kConv)[0].version();

  auto added = as("tok-a", "v1/message/set_property", propertyRequest(id, im_proto::ADD_PROPERTY_ITEM, "se:like", "i1"))
                   .body()
                   .modify_message_property_body();
  EXPECT_EQ(added.status(), im_proto::MODIFY_PROPERTY_SUCCESS);
  EXPECT_GT(added.version(), version);
  // The same change with the same idempotent id is answered as a repeat and keeps the version, so
  // a client may resend after a lost answer without counting twice.
  auto again = as("tok-a", "v1/message/set_property", propertyRequest(id, im_proto::ADD_PROPERTY_ITEM, "se:like", "i1"))
                   .body()
                   .modify_message_property_body();
  EXPECT_EQ(again.status(), im_proto::MODIFY_PROPERTY_REPEAT_REQUEST);
  EXPECT_EQ(again.version(), added.version());

  auto push = bob.nextFrame();
  ASSERT_TRUE(push);
  const auto update = payloadOf(*push).body().has_new_message_notify().message();
  // The push carries the message under its own server id with a type that marks a property update,
  // so the receiver can match it to the message it already holds.
  EXPECT_EQ(update.message_type(), 70002);
  EXPECT_EQ(update.server_message_id(), id);
  EXPECT_EQ(update.version(), added.version());
  // Presence is asserted before at(), which must not be asked for a key that is missing.
  ASSERT_TRUE(update.property_list().contains("se:like"));
  EXPECT_EQ(update.property_list().at("se:like").items(0).uid(), 1);

  // Removing with the id already used for adding still succeeds, so the idempotent id alone does
  // not make a repeat. With its only item gone, the key leaves the map as well.
  auto removed =
      as("tok-a", "v1/message/set_property", propertyRequest(id, im_proto::REMOVE_PROPERTY_ITEM, "se:like", "i1"))
          .body()
          .modify_message_property_body();
  EXPECT_EQ(removed.status(), im_proto::MODIFY_PROPERTY_SUCCESS);
  EXPECT_TRUE(server_.store().messages(kConv)[0].property_list().empty());
  // A change without a key changes nothing, whatever else the request holds.
  auto invalid = as("tok-a", "v1/message/set_property", propertyRequest(id, im_proto::SET_PROPERTY, "", "i2"));
  // This status is that of the change, inside the body; it is separate from the status_code of the
  // whole answer.
  EXPECT_EQ(invalid.body().modify_message_property_body().status(), im_proto::MODIFY_PROPERTY_INVALID_REQUEST);
}

TEST_F(ImServerCommandsTest, ConversationInfoNamesMembersAndTheCallersPlace) {
  im_proto::Request info = envelope(im_proto::GET_CONVERSATION_INFO_V2, 60801);
  // The conversation id is enough here; no short id or type is sent.
  info.mutable_body()->mutable_get_conversation_info_v2_body()->set_conversation_id(kConv);
  auto answer = as("tok-b", "v2/conversation/get_info", info);
  ASSERT_EQ(answer.status_code(), 0);
  const auto& conv = answer.body().get_conversation_info_v2_body().conversation_info();
  EXPECT_EQ(conv.conversation_short_id(), 11);
  EXPECT_TRUE(conv.is_participant());
  EXPECT_EQ(conv.participants_count(), 2);
  // user_info is about whoever asks, here user 2, and not about the other member.
  EXPECT_EQ(conv.user_info().user_id(), 2);
  // An outsider gets the conversation described with is_participant false, where reading its
  // history is refused.
  EXPECT_EQ(as("tok-c", "v2/conversation/get_info", info).body().get_conversation_info_v2_body()
                .conversation_info()
                .is_participant(),
            false);
  // Reuses the request with another id, which no conversation was added under.
  info.mutable_body()->mutable_get_conversation_info_v2_body()->set_conversation_id("0:1:7:7");
  EXPECT_EQ(as("tok-b", "v2/conversation/get_info", info).status_code(), im_proto::CONVERSATION_NOT_FOUND);
}

TEST_F(ImServerCommandsTest, InjectedPushesCarryWhatTheTestChoseAndRepeatByteForByte) {
  WsUser bob;
  ASSERT_TRUE(online(bob, "tok-b", 2));
  test::ControlClient client = control();
  // A stored message whose push claims a gap and lacks its inbox type.
  json stored = client.message({{"conversation_id", kConv},
                                {"sender", 1},
                                {"content", "gap"},
                                {"to", {2}},
                                {"notify", {{"previous_conversation_version", 40}, {"badge_count", 9}}},
                                {"omit", {"inbox_type"}}});
  ASSERT_EQ(client.last_status(), 200) << stored.dump();
  auto first = bob.nextFrame();
  ASSERT_TRUE(first);
  const im_proto::Response push = payloadOf(*first);
  EXPECT_FALSE(push.has_inbox_type());
  // Values given under notify replace what the server would put in the push, so a client can be
  // shown a gap that the store does not have.
  EXPECT_EQ(push.body().has_new_message_notify().previous_conversation_version(), 40);
  EXPECT_EQ(push.body().has_new_message_notify().badge_count(), 9);
  EXPECT_EQ(push.body().has_new_message_notify().message().server_message_id(),
            stored["message"]["server_message_id"].get<int64_t>());

  // The argument is a user id: the last push to user 2 is sent again. Only the payloads are
  // compared, not the frames around them.
  ASSERT_TRUE(client.repush(2));
  auto repeated = bob.nextFrame();
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->payload(), first->payload());

  client.push({{"user_id", 2}, {"p2p", {{"message_type", 50013}, {"conversation_id", kConv}}}});
  auto p2p = bob.nextFrame();
  ASSERT_TRUE(p2p);
  const im_proto::Response peer = payloadOf(*p2p);
  EXPECT_EQ(peer.cmd(), im_proto::NEW_P2P_MSG_NOTIFY);
  EXPECT_EQ(peer.body().has_new_p2p_message_notify().message_type(), 50013);

  // Leaves a notice that says no more than that the client should pull; without the omit it could
  // not be told from one whose message is present but empty.
  client.push({{"user_id", 2}, {"notify", {{"need_pull", true}}}, {"omit", {"body.has_new_message_notify.message"}}});
  auto bare = bob.nextFrame();
  ASSERT_TRUE(bare);
  EXPECT_TRUE(payloadOf(*bare).body().has_new_message_notify().need_pull());
  EXPECT_FALSE(payloadOf(*bare).body().has_new_message_notify().has_message());
  // User 3 was pushed nothing in this test, so there is nothing to repeat.
  EXPECT_FALSE(client.repush(3));
}

// Reading a group tells the other members: the reader's position becomes its member read index and reaches
// their long connections as a peer read notice. A one-to-one read stays the reader's own.
TEST_F(ImServerCommandsTest, GroupReadReachesTheOtherMembersAsAPeerReadNotice) {
  WsUser alice;
  ASSERT_TRUE(online(alice, "tok-a", 1));
  const json seeded =
      control().seed({{"conversations", {{{"id", "g:read"}, {"short_id", 31}, {"type", 2}, {"members", {1, 2}}}}}});
  ASSERT_TRUE(seeded.value("ok", false)) << seeded.dump();
  // Takes short id and type as parameters, since the test reads both a one-to-one conversation and
  // a group. Message 77 is not stored anywhere; the number only has to come back in the notice.
  const auto markRead = [](const std::string& conversation, int64_t short_id, int32_t type, int64_t index) {
    im_proto::Request request = envelope(im_proto::MARK_CONVERSATION_READ_V3, 200201);
    auto* body = request.mutable_body()->mutable_mark_conversation_read_body();
    body->set_conversation_id(conversation);
    body->set_conversation_short_id(short_id);
    body->set_conversation_type(type);
    body->set_read_message_index(index);
    body->set_server_message_id(77);
    return request;
  };
  EXPECT_EQ(as("tok-b", "v3/conversation/mark_read", markRead(kConv, 11, 1, 10000)).status_code(), 0);
  EXPECT_EQ(as("tok-b", "v3/conversation/mark_read", markRead("g:read", 31, 2, 20000)).status_code(), 0);

  // The first frame alice gets is the group's: the one-to-one read, made before it, told her nothing.
  auto frame = alice.nextFrame();
  ASSERT_TRUE(frame);
  const im_proto::Response push = payloadOf(*frame);
  EXPECT_EQ(push.cmd(), im_proto::NEW_P2P_MSG_NOTIFY);
  const auto& notice = push.body().has_new_p2p_message_notify();
  EXPECT_EQ(notice.conversation_id(), "g:read");
  EXPECT_EQ(notice.conversation_short_id(), 31);
  EXPECT_EQ(notice.message_type(), 50013);
  EXPECT_EQ(notice.sender(), 2);
  // The notice holds its details as JSON text in content, so they are parsed before they are
  // compared.
  const json content = json::parse(notice.content());
  EXPECT_EQ(content["P2PSender"], 2);
  EXPECT_EQ(content["P2PSenderReadIndex"], 20000);
  EXPECT_EQ(content["MessageId"], 77);

  im_proto::Request ask = envelope(im_proto::GET_CONVERSATION_PARTICIPANTS_READ_INDEX_V3, 200001);
  ask.mutable_body()->mutable_participants_read_index_body()->set_conversation_id("g:read");
  const im_proto::Response indexes = as("tok-a", "v3/conversation/get_read_index", ask);
  // Alice asks and has read nothing, and the one entry is bob's, holding the index that his read
  // reported.
  ASSERT_EQ(indexes.body().participants_read_index_body().indexes_size(), 1);
  EXPECT_EQ(indexes.body().participants_read_index_body().indexes(0).user_id(), 2);
  EXPECT_EQ(indexes.body().participants_read_index_body().indexes(0).index(), 20000);
}

}  // namespace
}  // namespace wevra::tools

// Creating, deleting, leaving, pinning, muting and fetching conversations as a host sees them, against the
// local IM server's program: each case names the call, what the server is told to answer, the requests it
// must see, the answer and the events.
#include <optional>

#include "tests/ffi/conversation_host.h"

namespace wevra::test::conv {
namespace {

using nlohmann::json;

// Known to the server only, so a test that needs a conversation in the client's store fetches it
// first. "g:team" and "g:other" are type 2, the last entry is type 1. The short id 8101 of
// "g:team" is checked again in the settings test, so the two must change together.
const json kGroupSeed = {
    {"conversations",
     {{{"id", "g:team"},
       {"short_id", 8101},
       {"type", 2},
       {"inbox_type", 0},
       {"members", {kUser, 101, 102}},
       {"owner", 101},
       {"name", "team"}},
      {{"id", "g:other"},
       {"short_id", 8102},
       {"type", 2},
       {"inbox_type", 0},
       {"members", {kUser, 101}},
       {"owner", 101},
       {"name", "other"}},
      {{"id", "0:1:101:5005"}, {"short_id", 8103}, {"type", 1}, {"inbox_type", 0}, {"members", {kUser, 101}}}}}};

class ConversationServerTest : public ConversationHostTest {
 protected:
  // The server gets its seed before the client launches, so the client never meets a server
  // without these conversations.
  void SetUp() override {
    ConversationHostTest::SetUp();
    startServer(kGroupSeed);
    launch();
  }
};

// ---- createConversation (8) ----

struct CreateCase {
  const char* name;
  std::vector<std::string> participants;
  int32_t convType;
  std::vector<json> overrides;
  // Expected: the error text (empty for success), the participants of the one 609 request (none: no request).
  std::string errMsg;
  // Compared element by element, so order counts: in each row the own id 5005 comes last, whether
  // the host named it or the client added it.
  std::optional<std::vector<int64_t>> sentParticipants;
  bool detail;  // the answer carries the creation answer as JSON
  bool stored;  // the new conversation can be read from the store afterwards
};

// Each row is one create call. The checks go from the answer to the 609 request, then to the
// events, and last to the store, because a creation can fail for the host and still leave a
// conversation behind.
TEST_F(ConversationServerTest, CreateConversationAnswersAsTheServerAndTheParticipantCheckSay) {
  const std::vector<CreateCase> cases = {
      {"one-to-one with two others is refused before any request",
       {"101", "102"},
       1,
       {},
       "one to one chat can only has 2 participants",
       std::nullopt,
       false,
       false},
      {"one-to-one naming the own id keeps two ids",
       {"101", "5005"},
       1,
       {},
       "",
       std::vector<int64_t>{101, 5005},
       true,
       true},
      {"the own id is compared as a number", {"101", "05005"}, 1, {}, "", std::vector<int64_t>{101, 5005}, true, true},
      {"ids without a number or zero are dropped",
       {"101", "abc", "0"},
       1,
       {},
       "",
       std::vector<int64_t>{101, 5005},
       true,
       true},
      {"group of three", {"101", "102"}, 2, {}, "", std::vector<int64_t>{101, 102, 5005}, true, true},
      {"type 0 is never refused",
       {"101", "102", "103"},
       0,
       {{{"cmd", 609}, {"status_code", 4}, {"error_desc", "bad type"}}},
       "bad type",
       std::vector<int64_t>{101, 102, 103, 5005},
       false,
       false},
      {"a refused creation answers the server's text",
       {"104"},
       2,
       {{{"cmd", 609}, {"status_code", 13}, {"error_desc", "not allowed"}}},
       "not allowed",
       std::vector<int64_t>{104, 5005},
       false,
       false},
      {"an answer without the creation body",
       {"105"},
       2,
       {{{"cmd", 609}, {"no_body", true}}},
       "!has_create_conversation_v2_body",
       std::vector<int64_t>{105, 5005},
       false,
       false},
      {"an answer naming no conversation id answers its error with the creation answer",
       {"107"},
       2,
       {{{"cmd", 609}, {"body", {{"create_conversation_v2_body", {{"conversation", {{"conversation_id", ""}}}}}}}}},
       "server return empty conversation id.",
       std::vector<int64_t>{107, 5005},
       true,
       false},
      {"a failed follow-up fetch answers its error and keeps the conversation",
       {"106"},
       2,
       {{{"cmd", 608}, {"status_code", 6}, {"error_desc", "fetch broke"}, {"times", 1}}},
       "fetch broke",
       std::vector<int64_t>{106, 5005},
       true,
       true},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one server and one client. Without these three resets, an override, request
    // or event of an earlier row would count in this one and break the exact counts below.
    control_.clearOverrides();
    control_.clearObserved();
    ConvInbox::clear();
    for (const json& o : c.overrides) ASSERT_TRUE(control_.override(o));
    Wire req;
    // Participants travel as strings in the repeated field 1, so "abc", "0" and "05005" reach the
    // client unchanged and its own parsing is what gets tested.
    for (const std::string& p : c.participants) req.bytes(1, p);
    req.varint(3, static_cast<uint64_t>(c.convType));
    const int32_t reqId = call(type::kCreate, field::kCreateReq, req);
    const Answer a = answerTo(reqId);
    // In the creation answer, field 1 is the conversation id, field 2 the error text and field 3
    // the creation answer as JSON.
    const Fields created = a.resp.record(field::kCreateConversationResp);
    EXPECT_EQ(text(created, 2), c.errMsg);
    EXPECT_EQ(text(created, 3).empty(), !c.detail);
    const std::string convId = text(created, 1);
    // The id is present exactly when there is no error. Even the "fetch broke" row, whose
    // conversation is stored, leaves it empty, and the id can then be read only from field 3.
    EXPECT_EQ(convId.empty(), !c.errMsg.empty());

    const auto sent = requestsOf(609);
    // A row refused by the client has no request to look into, so it ends here, before the
    // indexing of sent[0].
    if (!c.sentParticipants) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // Worked rows: "101", "abc", "0" becomes 101, 5005, as the two bad ids drop out and the own id
    // is added; "101", "05005" gives the same, as 05005 equals 5005 and is not added twice.
    EXPECT_EQ(sent[0]["body"]["create_conversation_v2_body"]["participants"].get<std::vector<int64_t>>(),
              *c.sentParticipants);
    // A client-made idempotency id: a 36-character upper-case UUID.
    const std::string idempotent = sent[0]["body"]["create_conversation_v2_body"].value("idempotent_id", "");
    // The length alone is checked. A missing field falls back to an empty string and fails here
    // with size 0.
    EXPECT_EQ(idempotent.size(), 36u);
    if (c.errMsg.empty()) {
      // The answer comes before the events 12 and 13 of the new conversation.
      ASSERT_TRUE(waitEvent(type::kEventUpdateConversation));
      // Read without a wait of its own, so the create event must already be in the inbox when the
      // update event is seen. Comparing with a one-element list also catches a repeated event.
      EXPECT_EQ(conversationEventIds(type::kEventCreateConversation), std::vector<std::string>{convId});
      EXPECT_EQ(conversationEventIds(type::kEventUpdateConversation), std::vector<std::string>{convId});
      size_t answerAt = 0;
      // Zero also means "not found yet", which makes the first match stick. If no create event is
      // found, or it sits at index 0, the strict comparison below fails, since no index is smaller
      // than 0.
      size_t firstEventAt = 0;
      const auto all = ConvInbox::snapshot();
      for (size_t i = 0; i < all.size(); ++i) {
        const Fields n = Fields::parse(all[i].bytes);
        // A notification is told apart by the record it carries: field 1 of the callback data is
        // the request id, field 1 of the event data is the event type.
        if (n.has(wire::kNotifyCallbackData) && n.record(wire::kNotifyCallbackData).signedVarint(1) == reqId) {
          answerAt = i;
        }
        if (n.has(wire::kNotifyEventData) && firstEventAt == 0 &&
            n.record(wire::kNotifyEventData).signedVarint(1) == type::kEventCreateConversation) {
          firstEventAt = i;
        }
      }
      EXPECT_LT(answerAt, firstEventAt);
      // A successful creation costs exactly one follow-up fetch.
      EXPECT_EQ(requestsOf(608).size(), 1u);
    } else {
      // Holds for the "fetch broke" row too: its conversation is stored, but no creation is
      // announced to the host.
      EXPECT_TRUE(events(type::kEventCreateConversation).empty());
    }
    // The id comes from the JSON detail and not from field 1, because this branch also runs for
    // the row whose follow-up fetch failed.
    if (c.stored) {
      const auto detail = json::parse(text(created, 3));
      // Protobuf's JSON mapping: lowerCamelCase names.
      const std::string made = detail["conversation"].value("conversationId", "");
      EXPECT_FALSE(made.empty());
      EXPECT_EQ(storedId(made), made);
    }
  }
}

// A follow-up fetch (608) answered without the conversation's information: the creation answers the formatted
// error with its detail, and the conversation the creation answer named stays stored.
TEST_F(ConversationServerTest, CreateConversationWhoseFetchCarriesNoConversationAnswersTheFormattedError) {
  // The creation itself succeeds here; just the fetch after it comes back without a body.
  ASSERT_TRUE(control_.override({{"cmd", 608}, {"no_body", true}, {"times", 1}}));
  Wire req;
  req.bytes(1, "108").varint(3, 2);
  const int32_t reqId = call(type::kCreate, field::kCreateReq, req);
  const Fields created = answerTo(reqId).resp.record(field::kCreateConversationResp);
  // Parsing an empty string as JSON would throw, so the test stops here when the detail is
  // missing.
  ASSERT_FALSE(text(created, 3).empty());
  const std::string made = json::parse(text(created, 3))["conversation"].value("conversationId", "");
  ASSERT_FALSE(made.empty());
  // With no server text to pass on, the client builds the message itself from the new id and the
  // code 71, and the part after "errdesc" stays empty. A fetch refused with a text, as in the
  // "fetch broke" row above, answers that text unchanged.
  EXPECT_EQ(text(created, 2),
            "update conversation failed when create conversation, id : " + made + ", err : 71, errdesc : ");
  EXPECT_EQ(text(created, 1), "");
  EXPECT_EQ(requestsOf(608).size(), 1u);
  EXPECT_EQ(storedId(made), made);
}

// ---- deleteConversation (9) ----

struct DeleteCase {
  const char* name;
  const char* convId;
  // Whether the conversation is brought into the client's store before the call; the row without
  // it covers an id the client does not hold.
  bool fetchFirst;
  std::vector<json> overrides;
  size_t deleteRequests;
  bool deleted;  // no error text, event 9, gone from the store
};

// Nothing is deleted in two of the rows, once because the client holds no such conversation and
// once because the server refuses. Both must still answer, with the id echoed and a text that is
// not empty.
TEST_F(ConversationServerTest, DeleteConversationAlwaysAnswersWithAnErrorTextWhenNothingWasDeleted) {
  const std::vector<DeleteCase> cases = {
      {"a stored conversation", "g:team", true, {}, 1, true},
      {"a conversation that is not stored sends nothing", "g:unknown", false, {}, 0, false},
      {"the server refuses", "g:other", true, {{{"cmd", 603}, {"status_code", 6}, {"error_desc", "busy"}}}, 1, false},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    control_.clearOverrides();
    if (c.fetchFirst) {
      ASSERT_EQ(fetch(c.convId), c.convId);
    }
    // Cleared after the fetch, so that its request and answer do not count towards the delete
    // call.
    control_.clearObserved();
    ConvInbox::clear();
    for (const json& o : c.overrides) ASSERT_TRUE(control_.override(o));
    const int32_t reqId = call(type::kDelete, field::kDeleteReq, Wire().bytes(1, c.convId));
    const Answer a = answerTo(reqId);
    const Fields changed = a.resp.record(field::kChangeConversationResp);
    EXPECT_EQ(text(changed, 1), c.convId);
    EXPECT_EQ(text(changed, 2).empty(), c.deleted) << text(changed, 2);
    const auto sent = requestsOf(603);
    ASSERT_EQ(sent.size(), c.deleteRequests);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0]["body"]["delete_conversation_body"].value("conversation_id", ""), c.convId);
    }
    if (c.deleted) {
      // The event may arrive later than the answer, hence the wait before it is read.
      ASSERT_TRUE(waitEvent(type::kEventDeleteConversation));
      EXPECT_EQ(text(events(type::kEventDeleteConversation)[0].resp.record(field::kDeleteConversationResp), 1),
                c.convId);
    } else {
      EXPECT_TRUE(events(type::kEventDeleteConversation).empty());
      // A refused delete must leave the local copy in place. The unknown id was never stored, so
      // there is nothing to look up for it.
      if (c.fetchFirst) {
        EXPECT_EQ(storedId(c.convId), c.convId);
      }
    }
  }
}

// ---- leaveConversation (10) ----

struct LeaveCase {
  const char* name;
  const char* convId;
  bool fetchFirst;
  std::vector<json> overrides;
  size_t leaveRequests;
  size_t deleteRequests;
  // False means no answer at all, not an answer with an error text.
  bool answered;
};

// Unlike a delete, a leave that fails stays silent towards the host. A leave that succeeds goes on
// to send a delete, and the result of that delete does not change the answer. Each row uses its
// own conversation, so an earlier leave cannot affect a later row.
TEST_F(ConversationServerTest, LeaveConversationAnswersOnlyALeaveThatSucceeded) {
  const std::vector<LeaveCase> cases = {
      {"a stored group: leave, then delete", "g:team", true, {}, 1, 1, true},
      {"a failed delete after the leave still removes it locally",
       "g:other",
       true,
       {{{"cmd", 603}, {"status_code", 6}, {"error_desc", "busy"}}},
       1,
       1,
       true},
      {"a conversation that is not stored sends nothing", "g:unknown", false, {}, 0, 0, false},
      {"the server refuses the leave",
       "0:1:101:5005",
       true,
       {{{"cmd", 652}, {"status_code", 13}, {"error_desc", "no"}}},
       1,
       0,
       false},
  };
  for (const LeaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    control_.clearOverrides();
    if (c.fetchFirst) {
      ASSERT_EQ(fetch(c.convId), c.convId);
    }
    control_.clearObserved();
    ConvInbox::clear();
    for (const json& o : c.overrides) ASSERT_TRUE(control_.override(o));
    const int32_t reqId = call(type::kLeave, field::kLeaveReq, Wire().bytes(1, c.convId));
    if (c.answered) {
      const Answer a = answerTo(reqId);
      EXPECT_EQ(text(a.resp.record(field::kChangeConversationResp), 1), c.convId);
      EXPECT_EQ(text(a.resp.record(field::kChangeConversationResp), 2), "");
    } else {
      // Silence cannot be waited for, so the row first waits for the expected number of leave
      // requests and then uses a later call to show that the leave is over.
      ASSERT_TRUE(waitRequests(652, c.leaveRequests));
      // A later call's answer: the leave task was taken first and answers nothing.
      EXPECT_EQ(storedId(c.convId), c.fetchFirst ? c.convId : "");
      EXPECT_TRUE(answersTo(reqId).empty());
    }
    EXPECT_EQ(requestsOf(652).size(), c.leaveRequests);
    // The refused row expects 0 here: the delete must not go out unless the leave succeeded.
    EXPECT_EQ(requestsOf(603).size(), c.deleteRequests);
  }
}

// ---- setConversationStickOnTop (60), setConversationMute (61) ----

TEST_F(ConversationServerTest, StickOnTopAndMuteSendTheSettingOnlyForStoredConversations) {
  // Stores "g:team" but not "g:unknown", which is the one difference between the rows below.
  ASSERT_EQ(fetch("g:team"), "g:team");
  control_.clearObserved();
  struct Case {
    int32_t callType;
    uint32_t dataField;
    const char* convId;
    const char* flag;  // the 921 body field
  };
  const std::vector<Case> cases = {{type::kStick, field::kStickReq, "g:unknown", "set_stick_on_top"},
                                   {type::kStick, field::kStickReq, "g:team", "set_stick_on_top"},
                                   {type::kMute, field::kMuteReq, "g:unknown", "set_mute"},
                                   {type::kMute, field::kMuteReq, "g:team", "set_mute"}};
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.convId) + " " + c.flag);
    call(c.callType, c.dataField, Wire().bytes(1, c.convId).varint(2, 1));
    // Nothing can be waited for here, so the check falls to the next row: the total is 1 after the
    // stick call for "g:team" and 2 after its mute call, and a request for the unknown id would
    // push it higher.
    if (std::string(c.convId) == "g:unknown") continue;
    ++expected;
    ASSERT_TRUE(waitRequests(921, expected));
    const auto sent = requestsOf(921);
    // Nothing went out for the unknown id posted before.
    ASSERT_EQ(sent.size(), expected);
    const json& body = sent.back()["body"]["set_conversation_setting_info_body"];
    EXPECT_EQ(body.value("conversation_id", ""), c.convId);
    // The host passes only the conversation id, so the client has to add the short id from what it
    // already holds.
    EXPECT_EQ(body.value("conversation_short_id", int64_t{0}), 8101);
    EXPECT_TRUE(body.value(c.flag, false));
  }
  // Neither answers the host.
  EXPECT_TRUE(answers().size() == 1u);  // the fetch above
}

TEST_F(ConversationServerTest, ASettingReachesTheStoreThroughTheServersCommandMessage) {
  ASSERT_EQ(fetch("g:team"), "g:team");
  // The command comes from the server on its own initiative, so the user must be connected before
  // the setting is sent.
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  struct Case {
    int32_t callType;
    uint32_t dataField;
    uint32_t settingField;  // ConversationSettingInfo: mute 4, stickOnTop 5
  };
  for (const Case& c : std::vector<Case>{{type::kStick, field::kStickReq, 5}, {type::kMute, field::kMuteReq, 4}}) {
    SCOPED_TRACE(c.settingField);
    // Keeps an update event of the previous row from satisfying the wait below.
    ConvInbox::clear();
    call(c.callType, c.dataField, Wire().bytes(1, "g:team").varint(2, 1));
    // The command makes the client fetch the conversation again, and the refreshed copy is announced.
    ASSERT_TRUE(ConvInbox::waitUntil([&](const std::vector<Notification>& received) {
      for (const HostEvent& e : events(type::kEventUpdateConversation, received)) {
        const Fields conversation = e.resp.record(field::kConversationResp).record(1);
        if (conversation.record(field::kConvSettingInfo).signedVarint(c.settingField) == 1) return true;
      }
      return false;
    }));
  }
}

// ---- fetchOrUpdateConversation (29), getConvAndLastMsg (38) ----

TEST_F(ConversationServerTest, FetchRefreshesWithInboxOneAndAnswersTheStoredCopy) {
  struct Case {
    const char* convId;
    int32_t inboxType;
    std::string answeredId;
  };
  // The inbox type given by the host, 5 or 0, must not reach the request, which carries 1 in both
  // rows. The missing conversation is still asked for and answers an empty id.
  const std::vector<Case> cases = {{"g:team", 5, "g:team"}, {"g:missing", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.convId);
    control_.clearObserved();
    EXPECT_EQ(fetch(c.convId, c.inboxType), c.answeredId);
    const auto sent = requestsOf(608);
    ASSERT_EQ(sent.size(), 1u);
    // The default of -1 makes a request without the field fail instead of passing unnoticed.
    EXPECT_EQ(sent[0].value("inbox_type", -1), 1);
    EXPECT_EQ(sent[0]["body"]["get_conversation_info_v2_body"].value("conversation_id", ""), c.convId);
  }
}

TEST_F(ConversationServerTest, ConvAndLastMsgAnswersAnEmptyEntryForAConversationWithoutMessages) {
  ASSERT_EQ(fetch("g:team"), "g:team");
  struct Case {
    const char* convId;
    std::string answeredId;
    // One for a stored conversation although it has no messages: the list then holds a single
    // empty entry. An id that is unknown or empty gives no entry.
    size_t messages;
  };
  for (const Case& c : std::vector<Case>{{"g:team", "g:team", 1}, {"g:unknown", "", 0}, {"", "", 0}}) {
    SCOPED_TRACE(c.convId);
    const Answer a = answerTo(call(type::kConvAndLastMsg, field::kConvAndLastMsgReq, Wire().bytes(1, c.convId)));
    // Kept as raw bytes because it is read twice, once for the conversation in field 1 and once
    // for the repeated messages in field 2.
    const std::string record = text(a.resp, field::kConvAndLastMessageResp);
    EXPECT_EQ(text(Fields::parse(record).record(1), field::kConvId), c.answeredId);
    const auto messages = Fields::repeated(record, 2);
    ASSERT_EQ(messages.size(), c.messages);
    for (const std::string& m : messages) EXPECT_TRUE(m.empty());
  }
}

}  // namespace
}  // namespace wevra::test::conv

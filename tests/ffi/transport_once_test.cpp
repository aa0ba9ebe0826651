// Each request goes out once per attempt over HTTP, against the local IM server's program: a server that
// handles a command and then closes the connection without answering sees it once, the host hears the
// command's own answer for no response, and the transport never sends the request again on another
// kept-alive connection. The long connection is refused, so every command takes HTTP.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ffi/conversation_host.h"

namespace wevra::test::conv {
namespace {

using nlohmann::json;

constexpr int32_t kCallSend = 2;
constexpr int32_t kCallDelete = 5;
constexpr int32_t kCallMarkRead = 14;
constexpr uint32_t kDataSendReq = 4;
constexpr uint32_t kDataDeleteReq = 9;
constexpr uint32_t kDataMarkReadReq = 16;
constexpr uint32_t kRespSend = 10;
constexpr uint32_t kRespDelete = 13;
constexpr uint32_t kSendRespMessage = 3;
constexpr uint32_t kSendRespErrorCode = 4;
constexpr uint32_t kOpRespError = 3;
constexpr uint32_t kMessageServerId = 1;
constexpr uint32_t kMessageFlightStatus = 15;
constexpr uint32_t kMessageClientId = 19;
constexpr int32_t kCmdSend = 100;
constexpr int32_t kCmdConversationInfo = 608;
constexpr int32_t kCmdLeave = 652;
constexpr int32_t kCmdDeleteMessage = 701;
constexpr int32_t kCmdMarkRead = 2002;

const json kSeed = {{"conversations",
                     {{{"id", "g:talk"},
                       {"short_id", 8201},
                       {"type", 2},
                       {"inbox_type", 0},
                       {"members", {kUser, 101}},
                       {"owner", 101},
                       {"name", "talk"}},
                      {{"id", "g:leave"},
                       {"short_id", 8202},
                       {"type", 2},
                       {"inbox_type", 0},
                       {"members", {kUser, 101}},
                       {"owner", 101},
                       {"name", "leave"}}}}};

class TransportOnceTest : public ConversationHostTest {
 protected:
  void SetUp() override {
    ConversationHostTest::SetUp();
    startServer(kSeed);
    ASSERT_TRUE(control_.post("long_connection", {{"accept", false}}).value("ok", false));
    launch();
    ASSERT_EQ(fetch("g:talk"), "g:talk");
    ASSERT_EQ(fetch("g:leave"), "g:leave");
  }

  int32_t send(const std::string& content) {
    return call(kCallSend, kDataSendReq, Wire().bytes(1, "g:talk").bytes(2, content).varint(8, 7));
  }
  // Requests side by side, each held a while by the server, so that as many kept-alive connections wait in
  // the pool afterwards.
  void warmPool(int count) {
    ASSERT_TRUE(control_.override({{"cmd", kCmdConversationInfo}, {"delay_ms", 200}, {"times", count}}));
    std::vector<int32_t> calls;
    for (int i = 0; i < count; ++i) {
      calls.push_back(call(type::kFetch, field::kFetchReq, Wire().bytes(1, "g:talk")));
    }
    for (int32_t reqId : calls) ASSERT_TRUE(waitAnswer(reqId));
    control_.clearOverrides();
  }
  size_t seen(int32_t cmd) { return control_.observedOf(cmd).size(); }
};

TEST_F(TransportOnceTest, ACommandHandledAndThenDroppedIsSentOnceAndAnsweredAsUnanswered) {
  const Answer kept = answerTo(send("{\"text\":\"to delete\"}"));
  const Fields keptMessage = kept.resp.record(kRespSend).record(kSendRespMessage);
  ASSERT_EQ(kept.resp.record(kRespSend).signedVarint(kSendRespErrorCode), 0);
  ASSERT_GT(keptMessage.signedVarint(kMessageServerId), 0);
  const std::string keptId = text(keptMessage, kMessageClientId);

  struct Case {
    const char* name;
    int32_t cmd;
    std::function<int32_t()> issue;
    // Checks the answer; null: the command answers nothing when no answer came.
    std::function<void(const Answer&)> answered;
  };
  const std::vector<Case> cases = {
      {"a send (its attempts spent)", kCmdSend, [&] { return send("{\"text\":\"handled, unanswered\"}"); },
       [](const Answer& a) {
         const Fields resp = a.resp.record(kRespSend);
         EXPECT_EQ(resp.signedVarint(kSendRespErrorCode), -1003);
         EXPECT_EQ(resp.record(kSendRespMessage).signedVarint(kMessageFlightStatus), -1);
       }},
      {"a delete", kCmdDeleteMessage,
       [&] { return call(kCallDelete, kDataDeleteReq, Wire().bytes(1, "g:talk").bytes(2, keptId)); },
       [](const Answer& a) { EXPECT_FALSE(text(a.resp.record(kRespDelete), kOpRespError).empty()); }},
      {"a leave", kCmdLeave, [&] { return call(type::kLeave, field::kLeaveReq, Wire().bytes(1, "g:leave")); }, nullptr},
      {"a mark read", kCmdMarkRead,
       [&] {
         return call(kCallMarkRead, kDataMarkReadReq,
                     Wire().bytes(1, "g:talk").varint(2, 1).bytes(3, "1").bytes(4, "1"));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warmPool(4);
    control_.clearObserved();
    ConvInbox::clear();
    ASSERT_TRUE(control_.override({{"cmd", c.cmd}, {"transport", "http"}, {"action", "handle_then_drop"}}));
    const int32_t reqId = c.issue();
    if (c.answered) {
      c.answered(answerTo(reqId));
    } else {
      ASSERT_TRUE(waitRequests(c.cmd, 1));
    }
    control_.clearOverrides();
    // A request over HTTP afterwards: a replay of the dropped one would have gone out before its answer.
    ASSERT_EQ(fetch("g:talk"), "g:talk");
    EXPECT_EQ(seen(c.cmd), 1u) << control_.observed().dump();
    if (!c.answered) {
      EXPECT_TRUE(answersTo(reqId).empty());
    }
  }
  // The leave was handled once: the server no longer counts the user a member, while the store keeps the
  // conversation it never heard the answer for.
  EXPECT_EQ(storedId("g:leave"), "g:leave");
}

// A small gzip answer that inflates past the body bound fails its command as a transport failure (a send: its
// HTTP attempt, the last one, so -1003), even when it inflates to a valid answer, the send's own padded with an
// unknown field, that only the bound refuses; padded to just below the bound, the same answer is read and the
// send succeeds. The next send is answered as usual either way.
TEST_F(TransportOnceTest, AnAnswerInflatingPastTheBodyBoundFailsItsCommandAndTheNextIsAnswered) {
  constexpr int64_t kBound = int64_t{64} << 20;
  struct Case {
    const char* name;
    json change;
    int64_t errorCode;
  };
  const std::vector<Case> cases = {
      {"zeros past the bound (not handled)", {{"gzip_zeros", kBound + (1 << 20)}}, -1003},
      {"a valid answer padded one byte past the bound", {{"gzip_padded", kBound + 1}}, -1003},
      {"a valid answer padded to just below the bound", {{"gzip_padded", kBound - (64 << 10)}}, 0},
  };
  size_t sends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json change = {{"cmd", kCmdSend}, {"transport", "http"}, {"times", 1}};
    change.update(c.change);
    ASSERT_TRUE(control_.override(change));
    const Answer padded = answerTo(send("{\"text\":\"answered large\"}"));
    const Fields answer = padded.resp.record(kRespSend);
    EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), c.errorCode);
    if (c.errorCode == 0) {
      EXPECT_GT(answer.record(kSendRespMessage).signedVarint(kMessageServerId), 0);
    } else {
      EXPECT_EQ(answer.record(kSendRespMessage).signedVarint(kMessageFlightStatus), -1);
    }
    const Answer sent = answerTo(send("{\"text\":\"answered\"}"));
    EXPECT_EQ(sent.resp.record(kRespSend).signedVarint(kSendRespErrorCode), 0);
    EXPECT_GT(sent.resp.record(kRespSend).record(kSendRespMessage).signedVarint(kMessageServerId), 0);
    sends += 2;
    EXPECT_EQ(seen(kCmdSend), sends);
  }
}

// A conversation fetch answered with many empty entries of a record list (two bytes each on the wire, a whole
// record each once parsed) is never parsed: the fetch ends as one whose answer never came, with nothing stored,
// and the next fetch of the conversation brings it.
TEST_F(TransportOnceTest, AFetchAnsweredWithManyEmptyEntriesFailsUnreadAndTheNextIsAnswered) {
  // Made after the launch, so that only a fetch can bring it.
  const json costly = {{"conversations",
                        {{{"id", "g:costly"},
                          {"short_id", 8203},
                          {"type", 2},
                          {"inbox_type", 0},
                          {"members", {kUser, 101}},
                          {"owner", 101},
                          {"name", "costly"}}}}};
  ASSERT_TRUE(control_.post("seed", costly).value("ok", false));
  ASSERT_EQ(storedId("g:costly"), "");
  control_.clearObserved();
  ASSERT_TRUE(control_.override(
      {{"cmd", kCmdConversationInfo},
       {"transport", "http"},
       {"empty_entries",
        {{"field", "get_conversation_info_v2_body.conversation_info.mute_badge_count_infos"}, {"count", 500'000}}},
       {"times", 1}}));
  EXPECT_EQ(fetch("g:costly"), "");
  EXPECT_EQ(storedId("g:costly"), "");
  EXPECT_EQ(fetch("g:costly"), "g:costly");
  EXPECT_EQ(seen(kCmdConversationInfo), 2u);
}

}  // namespace
}  // namespace wevra::test::conv

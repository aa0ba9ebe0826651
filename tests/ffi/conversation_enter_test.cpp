// Entering a conversation (44) as a host sees it: the refresh of a stored conversation, the one-time local
// notice of a fresh fan group, and a refresh that is still running keeping the next one back.
#include <chrono>
#include <cstdint>
#include <thread>

#include "tests/ffi/conversation_host.h"

namespace wevra::test::conv {
namespace {

using nlohmann::json;

constexpr uint32_t kRespSendMessage = 10;
constexpr int32_t kNoticeReqId = -1;
const std::string kNotice = "{\"nolType\":700,\"tips\":\"邀请粉丝加入，可以让群氛围更好\"}";

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json groups(const std::vector<std::string>& ids) {
  json conversations = json::array();
  int64_t shortId = 8300;
  for (const std::string& id : ids) {
    conversations.push_back({{"id", id}, {"short_id", ++shortId}, {"type", 2}, {"members", {kUser}}, {"owner", kUser}});
  }
  return {{"conversations", conversations}};
}

class ConversationEnterTest : public ConversationHostTest {
 protected:
  void enter(const std::string& convId) { call(type::kEnter, field::kEnterReq, Wire().bytes(1, convId)); }
  static std::vector<Answer> notices() { return answersTo(kNoticeReqId); }
  // 608 answers merge these into the server's record.
  bool answerRecordWith(const json& coreExt, int32_t participants) {
    json info = {{"participants_count", participants}};
    if (!coreExt.empty()) info["conversation_core_info"] = {{"ext", coreExt}};
    return control_.override(
        {{"cmd", 608}, {"body", {{"get_conversation_info_v2_body", {{"conversation_info", info}}}}}});
  }
  size_t updatesOf(const std::string& convId) {
    size_t n = 0;
    for (const std::string& id : conversationEventIds(type::kEventUpdateConversation)) n += id == convId ? 1 : 0;
    return n;
  }
  size_t refreshesOf(const std::string& convId) {
    size_t n = 0;
    for (const json& r : requestsOf(608)) {
      n += r["body"]["get_conversation_info_v2_body"].value("conversation_id", "") == convId ? 1 : 0;
    }
    return n;
  }
  // A refresh's mark goes only once its handling has ended, a moment after its announcement: enters until
  // the server saw `count` refreshes of the conversation.
  bool enterUntilRefreshed(const std::string& convId, size_t count) {
    for (int i = 0; i < 500 && refreshesOf(convId) < count; ++i) {
      enter(convId);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return refreshesOf(convId) >= count;
  }
  bool waitUpdates(const std::string& convId, size_t count) {
    return ConvInbox::waitUntil([&](const std::vector<Notification>& received) {
      size_t n = 0;
      for (const HostEvent& e : events(type::kEventUpdateConversation, received)) {
        n += text(e.resp.record(field::kConversationResp).record(1), field::kConvId) == convId ? 1 : 0;
      }
      return n >= count;
    });
  }
};

TEST_F(ConversationEnterTest, OnlyAFreshFanGroupWithOneMemberGetsTheLocalNoticeAndOnlyOnce) {
  struct Case {
    const char* convId;
    const char* createType;  // nullptr: no such ext
    int64_t ageSec;          // INT64_MIN: no creation time
    int32_t participants;
    bool notice;
  };
  const std::vector<Case> cases = {
      {"g:fresh", "5", 10, 1, true},          {"g:type2", "2", 3500, 1, true},    {"g:type3", "3", 10, 1, false},
      {"g:old", "5", 3700, 1, false},         {"g:future", "5", -100, 1, false},  {"g:two", "5", 10, 2, false},
      {"g:notime", "5", INT64_MIN, 1, false}, {"g:plain", nullptr, 10, 1, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(c.convId);
  startServer(groups(ids));
  launch();
  // Stored first: a fetch never adds the notice.
  for (const Case& c : cases) ASSERT_EQ(fetch(c.convId), c.convId);
  ASSERT_TRUE(notices().empty());

  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.convId);
    json ext = json::object();
    if (c.createType != nullptr) ext["a:s_group_create_type"] = c.createType;
    if (c.ageSec != INT64_MIN) ext["a:s_create_time"] = std::to_string(nowSec() - c.ageSec);
    control_.clearOverrides();
    ASSERT_TRUE(answerRecordWith(ext, c.participants));
    // Twice: a second refresh never adds a second notice.
    const size_t before = refreshesOf(c.convId);
    for (size_t round = 1; round <= 2; ++round) {
      ASSERT_TRUE(enterUntilRefreshed(c.convId, before + round));
      ASSERT_TRUE(waitUpdates(c.convId, round));
      if (c.notice && round == 1) {
        ++expected;
        ASSERT_TRUE(ConvInbox::waitUntil([&](const std::vector<Notification>& received) {
          return answersTo(kNoticeReqId, received).size() >= expected;
        }));
      }
      (void)storedId(c.convId);
      ASSERT_EQ(notices().size(), expected);
    }
    if (c.notice) {
      const Fields sent = notices().back().resp.record(kRespSendMessage);
      EXPECT_EQ(text(sent, 1), c.convId);
      EXPECT_EQ(text(sent.record(3), 10), kNotice);  // Message.content
      EXPECT_EQ(sent.signedVarint(4), 0);
    }
  }
}

TEST_F(ConversationEnterTest, EnterSendsNoRefreshForAConversationThatIsNotStored) {
  startServer(groups({"g:known"}));
  launch();
  // Start-up stores every conversation the server lists for the user; the one entered first is not
  // among them.
  ASSERT_EQ(fetch("g:known"), "g:known");
  control_.clearObserved();
  enter("g:nowhere");
  EXPECT_EQ(storedId("g:nowhere"), "");
  enter("g:known");
  ASSERT_TRUE(waitUpdates("g:known", 1));
  ASSERT_EQ(requestsOf(608).size(), 1u);
  EXPECT_EQ(requestsOf(608)[0]["body"]["get_conversation_info_v2_body"].value("conversation_short_id", int64_t{0}),
            8301);
}

TEST_F(ConversationEnterTest, ARefreshStillWaitingForItsAnswerKeepsTheNextOneBack) {
  startServer(groups({"g:slow"}));
  launch();
  ASSERT_EQ(fetch("g:slow"), "g:slow");
  // Over the long connection, where an unanswered attempt is followed by another one.
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  control_.clearObserved();
  // The first attempt goes unanswered; the long connection's next attempt is answered.
  ASSERT_TRUE(control_.override({{"cmd", 608}, {"action", "silent"}, {"times", 1}}));
  enter("g:slow");
  ASSERT_TRUE(waitRequests(608, 1));
  enter("g:slow");
  (void)storedId("g:slow");
  ASSERT_TRUE(waitUpdates("g:slow", 1));
  // The first refresh's retry and nothing for the second enter.
  EXPECT_EQ(requestsOf(608).size(), 2u);
  // Once the answer was handled, the next refresh goes out.
  ASSERT_TRUE(enterUntilRefreshed("g:slow", 3));
  ASSERT_TRUE(waitUpdates("g:slow", 2));
}

TEST_F(ConversationEnterTest, ARefreshAnsweredWithoutTheRecordMergesNothingAndLetsTheNextOneGo) {
  startServer(groups({"g:flaky"}));
  launch();
  ASSERT_EQ(fetch("g:flaky"), "g:flaky");
  struct Case {
    const char* name;
    nlohmann::json override;
  };
  const std::vector<Case> cases = {
      {"a refused fetch", {{"cmd", 608}, {"status_code", 6}, {"error_desc", "busy"}, {"times", 1}}},
      {"an answer without the record", {{"cmd", 608}, {"no_body", true}, {"times", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.clearObserved();
    ConvInbox::clear();
    ASSERT_TRUE(control_.override(c.override));
    enter("g:flaky");
    ASSERT_TRUE(waitRequests(608, 1));
    (void)storedId("g:flaky");
    EXPECT_EQ(updatesOf("g:flaky"), 0u);
    // Once the answer is handled the mark is gone: a later enter refreshes again and is announced.
    ASSERT_TRUE(enterUntilRefreshed("g:flaky", 2));
    ASSERT_TRUE(waitUpdates("g:flaky", 1));
  }
}

}  // namespace
}  // namespace wevra::test::conv

// The member service's requests as the server sees them, driven by a host: the business ext of the add and
// remove calls, the conversations the batch read-index request leaves out for the kind of the user's last
// message, and what entering conversations asks: no minimum indexes for a one-to-one conversation, and the
// read-index refresh only for the conversation entered last.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ffi/member_fixture.h"

namespace wevra::test::member {
namespace {

constexpr const char* kGroupA = "g-req-a";
constexpr int64_t kShortA = 9201;
constexpr const char* kGroupB = "g-req-b";
constexpr int64_t kShortB = 9202;
constexpr const char* kSingle = "0:1:1001:5005";
constexpr int64_t kShortSingle = 9203;

class MemberRequestsTest : public MemberFixture<71> {
 protected:
  nlohmann::json seedExtra() override {
    nlohmann::json readIndexes = nlohmann::json::array();
    for (const char* group : {kGroupA, kGroupB}) {
      for (int64_t uid : {1001, 1002}) readIndexes.push_back({{"conversation_id", group}, {"user_id", uid}});
    }
    return {{"conversations",
             {{{"id", kGroupA}, {"short_id", kShortA}, {"type", 2}, {"members", {kUser, 1001, 1002}}},
              {{"id", kGroupB}, {"short_id", kShortB}, {"type", 2}, {"members", {kUser, 1001, 1002}}},
              {{"id", kSingle}, {"short_id", kShortSingle}, {"type", 1}, {"members", {kUser, 1001}}}}},
            {"read_indexes", readIndexes}};
  }
  void SetUp() override {
    MemberFixture::SetUp();
    if (HasFatalFailure()) return;
    // The stores hold the conversations as an earlier session left them; the first-launch pull would write
    // the server's records over them.
    ASSERT_TRUE(control().override({{"cmd", 2043}, {"status_code", 5}}));
    prepareStores([](Store& store) {
      const std::string page = R"({"cursor":"3","hasMore":false,"participants":[]})";
      store.exec(convRowSql(kGroupA, kShortA, 2, 300, page));
      store.exec(convRowSql(kGroupB, kShortB, 2, 200, page));
      store.exec(convRowSql(kSingle, kShortSingle, 1, 100, page));
      for (const char* group : {kGroupA, kGroupB}) {
        for (int64_t id : {kUser, int64_t{1001}, int64_t{1002}}) store.exec(memberRowSql(group, id));
      }
    });
    if (HasFatalFailure()) return;
    launchOnPreparedStores();
  }
  // A launch on the prepared stores up to the end of its start-up pull, the conversations loaded as a host
  // loads them after the first screen.
  void launchOnPreparedStores() {
    launchToTheEndOfStartUp();
    if (HasFatalFailure()) return;
    control().clearOverrides();
    loadConversations(nextReqId_++);
  }

  void send(const std::string& conversationId, int32_t messageType) {
    auto sent = sendText(conversationId, nextReqId_++, messageType);
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->member, kRespSendMessage);
  }
  // The conversations the next batch request names.
  nlohmann::json batchedIds() {
    const size_t before = control().observedOf(2038).size();
    call(kCallBatchFetchReadIndex, 0);
    EXPECT_TRUE(control().waitForObserved(
        [&](const nlohmann::json&) { return control().observedOf(2038).size() > before; }));
    const auto requests = control().observedOf(2038);
    if (requests.size() <= before) return nullptr;
    return requests.back()["body"]["body"]["batch_get_conversation_participants_readindex"]["conversation_id"];
  }
  void enter(const std::string& conversationId) { enterConversation(conversationId, nextReqId_++); }
  // The requests of a command about one conversation.
  size_t requestsAbout(int32_t cmd, const char* bodyKey, const std::string& conversationId) {
    size_t n = 0;
    for (const auto& r : control().observedOf(cmd)) {
      n += r["body"]["body"][bodyKey].value("conversation_id", std::string()) == conversationId;
    }
    return n;
  }

  int32_t nextReqId_ = 1;
};

TEST_F(MemberRequestsTest, AddCarriesTheBusinessExtAndRemoveSendsOneOnlyWhenGiven) {
  struct Case {
    const char* name;
    int32_t type;
    Wire data;
    int32_t cmd;
    nlohmann::json bizExt;  // null: the body has none
  };
  auto add = [](const std::string& uid, const std::vector<std::pair<std::string, std::string>>& ext) {
    Wire req;
    req.bytes(1, kGroupA).varint(2, kShortA).varint(3, 2).bytes(4, uid);
    for (const auto& [k, v] : ext) req.record(5, Wire().bytes(1, k).bytes(2, v));
    Wire data;
    data.record(kDataAddParticipantsReq, req);
    return data;
  };
  auto remove = [](const std::string& uid, const std::vector<std::pair<std::string, std::string>>& ext) {
    Wire req;
    req.bytes(1, kGroupA).bytes(2, uid);
    for (const auto& [k, v] : ext) req.record(3, Wire().bytes(1, k).bytes(2, v));
    Wire data;
    data.record(kDataRemoveParticipantsReq, req);
    return data;
  };
  const std::vector<Case> cases = {
      {"add with two entries", kCallAddParticipants, add("1200", {{"source", "test"}, {"scene", "qr"}}), 650,
       {{"source", "test"}, {"scene", "qr"}}},
      {"add without entries", kCallAddParticipants, add("1201", {}), 650, nullptr},
      {"remove without entries", kCallRemoveParticipants, remove("1001", {}), 651, nullptr},
      {"remove with an entry", kCallRemoveParticipants, remove("1002", {{"reason", "left"}}), 651,
       {{"reason", "left"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control().clearObserved();
    call(c.type, nextReqId_++, &c.data);
    ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json&) { return !control().observedOf(c.cmd).empty(); }));
    const char* bodyKey = c.cmd == 650 ? "conversation_add_participants_body" : "conversation_remove_participants_body";
    const auto body = control().observedOf(c.cmd).front()["body"]["body"][bodyKey];
    EXPECT_EQ(body.value("conversation_id", std::string()), kGroupA);
    if (c.bizExt.is_null()) {
      EXPECT_FALSE(body.contains("biz_ext")) << body.dump();
    } else {
      EXPECT_EQ(body["biz_ext"], c.bizExt);
    }
  }
}

TEST_F(MemberRequestsTest, TheBatchLeavesOutAConversationWhoseLastMessageIsOfAnExcludedKind) {
  struct Kind {
    int32_t type;
    bool leftOut;
  };
  // Every kind the batch leaves out. Those from 2000 up are hidden, and the batch reads the newest visible
  // message: one of them never takes the place of the user's message before it, which keeps the conversation.
  const std::vector<Kind> kinds = {
      {1, true},     {13, true},    {103, true},   {121, true},   {1001, true},  {1002, true},  {1006, true},
      {1007, true},  {1008, true},  {1009, true},  {1010, true},  {1011, true},  {1012, true},  {1017, true},
      {2000, false}, {9987, false}, {9988, false}, {9989, false}, {9992, false}, {9995, false}, {9996, false},
  };
  send(kGroupA, 7);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.type);
    send(kGroupB, 7);
    EXPECT_EQ(batchedIds(), (nlohmann::json{kGroupA, kGroupB}));
    send(kGroupB, kind.type);
    EXPECT_EQ(batchedIds(), (kind.leftOut ? nlohmann::json{kGroupA} : nlohmann::json{kGroupA, kGroupB}));
  }
}

TEST_F(MemberRequestsTest, EnteringAsksMinimumIndexesOfGroupsOnlyAndMovesTheReadIndexRefresh) {
  // Both groups hold a message of the user that nobody has read: an entered one is refreshed every five
  // seconds. The member pass runs only after a start-up that finds the conversations loaded.
  send(kGroupA, 7);
  send(kGroupB, 7);
  stop();
  // This start-up's pull stores the server's conversations and loads the first screen; its member pass
  // ends with a batch request.
  control().clearObserved();
  launch();
  ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json&) { return !control().observedOf(2038).empty(); }));

  enter(kSingle);
  enter(kGroupA);
  enter(kGroupA);
  // The second entry into A asks again; the one-to-one entry, made before both, never asked.
  ASSERT_TRUE(control().waitForObserved(
      [&](const nlohmann::json&) { return requestsAbout(2001, "participants_min_index_body", kGroupA) >= 2; }));
  ASSERT_TRUE(control().waitForObserved(
      [&](const nlohmann::json&) { return requestsAbout(2000, "participants_read_index_body", kGroupA) >= 1; }));
  enter(kGroupB);
  const auto bRefreshes = [&](size_t count) {
    return control().waitForObserved(
        [&](const nlohmann::json&) { return requestsAbout(2000, "participants_read_index_body", kGroupB) >= count; },
        std::chrono::seconds(90));
  };
  // A refresh of A posted just before the move may still be on its way at B's first one; by B's second it
  // has arrived. Between B's second and fourth refresh a timer of A still running would have fired twice.
  ASSERT_TRUE(bRefreshes(2));
  const size_t aRefreshes = requestsAbout(2000, "participants_read_index_body", kGroupA);
  ASSERT_TRUE(bRefreshes(4));
  EXPECT_EQ(requestsAbout(2000, "participants_read_index_body", kGroupA), aRefreshes);
  EXPECT_EQ(requestsAbout(2001, "participants_min_index_body", kSingle), 0u);
  EXPECT_EQ(requestsAbout(2001, "participants_min_index_body", kGroupB), 1u);
}

}  // namespace
}  // namespace wevra::test::member

// Group read receipts as a host sees them: after the user sent a message to a group, the batch read-index
// call asks the server about it and announces the receipt, announces it again only when a reader changed,
// and peers' read notifications over the long connection move a reader forward but never back.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/ffi/member_fixture.h"

namespace wevra::test::member {
namespace {

constexpr const char* kGroup = "g-read";
constexpr int64_t kShortId = 9101;

struct Reader {
  int64_t uid = 0;
  int64_t readIndex = 0;
  bool operator==(const Reader&) const = default;
};

struct Receipt {
  std::string convId;
  std::string clientId;
  std::vector<Reader> readers;
  bool allRead = false;
};

std::vector<Receipt> receiptsOf(const std::string& change) {
  std::vector<Receipt> out;
  for (const std::string& bytes : Fields::repeated(change, 1)) {
    const Fields f = Fields::parse(bytes);
    Receipt r;
    r.convId = f.bytes.count(1) ? f.bytes.at(1) : "";
    r.clientId = f.bytes.count(2) ? f.bytes.at(2) : "";
    for (const std::string& user : Fields::repeated(bytes, 3)) {
      const Fields u = Fields::parse(user);
      r.readers.push_back({std::stoll(u.bytes.count(1) ? u.bytes.at(1) : "0"), u.signedVarint(3)});
    }
    std::sort(r.readers.begin(), r.readers.end(), [](const Reader& a, const Reader& b) { return a.uid < b.uid; });
    r.allRead = f.signedVarint(4) != 0;
    out.push_back(r);
  }
  return out;
}

class MemberReadReceiptTest : public MemberFixture<42> {
 protected:
  nlohmann::json seedExtra() override {
    return {{"conversations",
             {{{"id", kGroup}, {"short_id", kShortId}, {"type", 2}, {"members", {kUser, 1001, 1002, 1003}}}}},
            {"read_indexes",
             {{{"conversation_id", kGroup}, {"user_id", 1001}},
              {{"conversation_id", kGroup}, {"user_id", 1002}},
              {{"conversation_id", kGroup}, {"user_id", 1003}}}}};
  }
  void SetUp() override {
    MemberFixture::SetUp();
    if (HasFatalFailure()) return;
    // The stores hold the group as an earlier session left it; the first-launch pull would write the
    // server's record over it.
    ASSERT_TRUE(control().override({{"cmd", 2043}, {"status_code", 5}}));
    prepareStores([](Store& store) {
      store.exec(convRowSql(kGroup, kShortId, 2, 100, R"({"cursor":"4","hasMore":false,"participants":[]})"));
      for (int64_t id : {kUser, int64_t{1001}, int64_t{1002}, int64_t{1003}}) store.exec(memberRowSql(kGroup, id));
    });
    if (HasFatalFailure()) return;
    launchToTheEndOfStartUp();
    if (HasFatalFailure()) return;
    control().clearOverrides();
    // Receipts are worked out for the conversations the host has loaded.
    loadConversations(1);
  }

  std::vector<Receipt> announced() {
    std::vector<Receipt> out;
    for (const std::string& change : eventsOf(Box::snapshot(), kEventReadStatusChange, kRespReadIndexChange)) {
      for (Receipt& r : receiptsOf(change)) out.push_back(r);
    }
    return out;
  }
  bool waitAnnounced(size_t count) {
    return Box::waitUntil([&](const std::vector<Notification>& all) {
      size_t n = 0;
      for (const std::string& change : eventsOf(all, kEventReadStatusChange, kRespReadIndexChange)) {
        n += receiptsOf(change).size();
      }
      return n >= count;
    });
  }
  size_t batchRequests() { return control().observedOf(2038).size(); }
  void batch(size_t before) {
    call(kCallBatchFetchReadIndex, 0);
    ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json&) { return batchRequests() > before; }));
  }
  // The user's message in the group: its index in the conversation and its client id.
  std::pair<int64_t, std::string> sendToGroup(int32_t reqId) {
    auto sent = sendText(kGroup, reqId);
    EXPECT_TRUE(sent.has_value() && sent->member == kRespSendMessage);
    const auto stored = control().messages(kGroup);
    if (stored.size() != 1u) {
      ADD_FAILURE() << "the server holds " << stored.size() << " messages";
      return {0, ""};
    }
    return {stored[0]["index_in_conversation"].get<int64_t>(),
            stored[0]["ext"]["s:client_message_id"].get<std::string>()};
  }
  void peerRead(int64_t sender, int64_t index) {
    const nlohmann::json content = {{"P2PSender", sender}, {"P2PSenderReadIndex", index}};
    control().push({{"user_id", kUser},
                    {"p2p",
                     {{"conversation_id", kGroup},
                      {"conversation_short_id", kShortId},
                      {"conversation_type", 2},
                      {"message_type", 50013},
                      {"content", content.dump()}}}});
  }
};

TEST_F(MemberReadReceiptTest, BatchAnswersAndPeerNotificationsMoveTheReceipt) {
  // The user's message in the group.
  auto sent = sendText(kGroup, 7);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->member, kRespSendMessage);
  const auto stored = control().messages(kGroup);
  ASSERT_EQ(stored.size(), 1u);
  const int64_t index = stored[0]["index_in_conversation"].get<int64_t>();
  const std::string clientId = stored[0]["ext"]["s:client_message_id"].get<std::string>();

  // Nobody has read it: the first receipt is announced all the same.
  batch(0);
  const auto requests = control().observedOf(2038);
  const auto& body = requests.back()["body"]["body"]["batch_get_conversation_participants_readindex"];
  EXPECT_EQ(body["conversation_id"], nlohmann::json::array({kGroup}));
  EXPECT_EQ(body["conversation_short_id"], nlohmann::json::array({kShortId}));
  EXPECT_EQ(body["request_from"], "impc-chat");
  EXPECT_FALSE(body.contains("min_index_required"));
  ASSERT_TRUE(waitAnnounced(1));
  Receipt first = announced().back();
  EXPECT_EQ(first.convId, kGroup);
  EXPECT_EQ(first.clientId, clientId);
  EXPECT_TRUE(first.readers.empty());
  EXPECT_FALSE(first.allRead);

  // Two members read it on the server.
  control().post("member_state", {{"read_indexes",
                                   {{{"conversation_id", kGroup}, {"user_id", 1001}, {"read_index", index}},
                                    {{"conversation_id", kGroup}, {"user_id", 1002}, {"read_index", index + 5}}}}});
  batch(1);
  ASSERT_TRUE(waitAnnounced(2));
  EXPECT_EQ(announced().back().readers, (std::vector<Reader>{{1001, index}, {1002, index + 5}}));
  EXPECT_FALSE(announced().back().allRead);

  // The third member's read notification arrives over the long connection: now read by all.
  ASSERT_TRUE(control().waitForConnections(kUser, 1));
  peerRead(1003, index);
  ASSERT_TRUE(waitAnnounced(3));
  EXPECT_EQ(announced().back().readers, (std::vector<Reader>{{1001, index}, {1002, index + 5}, {1003, index}}));
  EXPECT_TRUE(announced().back().allRead);

  // Notifications that cannot move anything raise nothing: a position moving back, one of the user's own,
  // one without a sender. The last one moves a reader forward and is announced.
  peerRead(1003, index - 10000);
  peerRead(kUser, index + 100);
  peerRead(0, index + 100);
  peerRead(1001, index + 7);
  ASSERT_TRUE(waitAnnounced(4));
  EXPECT_EQ(announced().back().readers, (std::vector<Reader>{{1001, index + 7}, {1002, index + 5}, {1003, index}}));
  // Once read by all, the batch has nothing left to ask about.
  control().clearObserved();
  call(kCallBatchFetchReadIndex, 0);
  const Wire probe = [] {
    Wire req;
    req.bytes(1, kGroup);
    Wire d;
    d.record(kDataGetMemberListReq, req);
    return d;
  }();
  call(kCallGetMemberList, 8, &probe);
  ASSERT_TRUE(answerTo(8).has_value());
  EXPECT_EQ(batchRequests(), 0u);
  EXPECT_EQ(announced().size(), 4u);
}

// Entering the group asks for the members' lowest positions at once (2001) and for their read positions on
// a repeating timer (2000); a reader the server reports in a later 2000 answer reaches the host as a receipt.
TEST_F(MemberReadReceiptTest, EnteringTheGroupAsksForPositionsAndTheRepeatingAnswerMovesTheReceipt) {
  const auto sent = sendToGroup(7);
  const int64_t index = sent.first;
  const std::string clientId = sent.second;
  ASSERT_GT(index, 0);
  // Those refreshes run only once the pass after the first synchronisation found conversations loaded, so
  // the next session, whose first screen holds the group with its message, is the one that enters it. The
  // pass ends with a batch request.
  stop();
  control().clearObserved();
  launch();
  ASSERT_TRUE(
      Box::waitUntil([](const std::vector<Notification>& all) { return !eventsOf(all, kEventDataInit, 0).empty(); }));
  ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json&) { return batchRequests() > 0; }));
  control().clearObserved();
  enterConversation(kGroup, 9);

  const auto conversationBody = [](const nlohmann::json& request, const char* name) {
    return request["body"]["body"][name];
  };
  const nlohmann::json expected = {
      {"conversation_short_id", kShortId}, {"conversation_type", 2}, {"conversation_id", kGroup}};
  ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json&) { return !control().observedOf(2001).empty(); }));
  EXPECT_EQ(conversationBody(control().observedOf(2001).front(), "participants_min_index_body"), expected);
  ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json&) { return !control().observedOf(2000).empty(); }));
  EXPECT_EQ(conversationBody(control().observedOf(2000).front(), "participants_read_index_body"), expected);

  // A member reads the message on the server; a later 2000 answer brings it.
  control().post("member_state",
                 {{"read_indexes", {{{"conversation_id", kGroup}, {"user_id", 1002}, {"read_index", index}}}}});
  const auto readBy1002 = [&](const std::vector<Notification>& all) {
    for (const std::string& change : eventsOf(all, kEventReadStatusChange, kRespReadIndexChange)) {
      for (const Receipt& r : receiptsOf(change)) {
        if (r.convId == kGroup && r.clientId == clientId && r.readers == std::vector<Reader>{{1002, index}}) {
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE(Box::waitUntil(readBy1002)) << "no receipt with the new reader";
  // No batch request went out since the pass: the receipt came with the repeating request's answer.
  EXPECT_TRUE(control().observedOf(2038).empty());
  const Receipt last = announced().back();
  EXPECT_FALSE(last.allRead);
}

}  // namespace
}  // namespace wevra::test::member

// Valid JSON nested 100,000 levels, from a peer and from the host, as a host sees it against the local IM
// server's program: a pushed text message of such content, the host's own send of it, and a quote whose
// hint is nested as deep when the quoted message is edited. The process lives on, the messages are stored
// as they came, and the messages after them flow as usual. So does a pushed message whose content is
// shallow but would cost far more to hold as a tree than the library lets a text of its size cost.
#include <optional>
#include <string>
#include <vector>

#include "tests/ffi/conversation_host.h"

namespace wevra::test::conv {
namespace {

using nlohmann::json;

constexpr int64_t kPeer = 101;
const std::string kConvId = "0:1:101:5005";
constexpr size_t kDepth = 100000;

// Call and record numbers of the message calls used here.
constexpr int32_t kCallSend = 2;
constexpr int32_t kCallGetByClientId = 6;
constexpr int32_t kCallSearchInConv = 52;
constexpr uint32_t kDataSendMessageReq = 4;
constexpr uint32_t kDataGetByClientIdReq = 6;
constexpr uint32_t kDataSearchInConvReq = 51;
constexpr uint32_t kRespSearchInConv = 51;
// SearchMsgMeta.client_id; a search cursor that starts from the newest message.
constexpr uint32_t kHitClientId = 1;
constexpr uint64_t kSearchFromTheEnd = 2147483647;
constexpr uint32_t kRespMessage = 4;
constexpr uint32_t kRespSendMessage = 10;
constexpr uint32_t kRespBatchUpdateConvMsg = 41;
constexpr uint32_t kSendRespClientMsgId = 2;
constexpr uint32_t kSendRespMessage = 3;
constexpr uint32_t kSendRespErrorCode = 4;
// Message; its ReferenceInfo {refMessageId = 1, hint = 2}; Conversation.unReadCount and lastMessage.
constexpr uint32_t kMessageServerId = 1;
constexpr uint32_t kMessageContent = 10;
constexpr uint32_t kMessageExt = 16;
constexpr uint32_t kMessageRefInfo = 18;
constexpr uint32_t kMessageClientId = 19;
constexpr uint32_t kRefHint = 2;
constexpr uint32_t kConvUnreadCount = 7;
constexpr uint32_t kConvLastMessage = 23;
constexpr int32_t kEventNewMessage = 7;
constexpr int32_t kEventBatchUpdateConvMsg = 23;
constexpr int32_t kTypeExtUpdate = 50002;

// {"text":[[[…]]]} nested kDepth levels (about 200 KB).
std::string deepText() { return "{\"text\":" + std::string(kDepth - 1, '[') + std::string(kDepth - 1, ']') + "}"; }

const json kSeed = {
    {"conversations",
     {{{"id", kConvId}, {"short_id", 8401}, {"type", 1}, {"inbox_type", 0}, {"members", {kUser, kPeer}}}}},
    {"users", {{{"id", kPeer}, {"token", "peer-token"}}}}};

class DeepJsonTest : public ConversationHostTest {
 protected:
  void SetUp() override {
    ConversationHostTest::SetUp();
    startServer(kSeed);
    launch();
    ASSERT_EQ(fetch(kConvId), kConvId);
    ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  }

  // A message of the peer, stored by the server and pushed to the user; the server's copy.
  json pushFromPeer(const std::string& clientId, const std::string& content, json extra = json::object()) {
    extra["conversation_id"] = kConvId;
    extra["sender"] = kPeer;
    extra["client_message_id"] = clientId;
    extra["content"] = content;
    extra["to"] = {kUser};
    const json stored = control_.message(extra);
    EXPECT_EQ(control_.last_status(), 200) << stored.dump().substr(0, 300);
    return stored.value("message", json::object());
  }

  // The messages of the new-message events (7) of one client id, as they came.
  static std::vector<Fields> announced(const std::string& clientId,
                                       const std::vector<Notification>& received = ConvInbox::snapshot()) {
    std::vector<Fields> out;
    for (const HostEvent& e : events(kEventNewMessage, received)) {
      const Fields message = e.resp.record(kRespMessage).record(1);
      if (text(message, kMessageClientId) == clientId) out.push_back(message);
    }
    return out;
  }
  static bool waitAnnounced(const std::string& clientId) {
    return ConvInbox::waitUntil(
        [&](const std::vector<Notification>& received) { return !announced(clientId, received).empty(); });
  }
  // How many batch events (23) carried the message of this client id so far; with `content`, only those
  // that carried it with that content.
  static size_t batchesWith(const std::string& clientId,
                            const std::vector<Notification>& received = ConvInbox::snapshot(),
                            const std::optional<std::string>& content = std::nullopt) {
    size_t count = 0;
    for (const HostEvent& e : events(kEventBatchUpdateConvMsg, received)) {
      for (const std::string& entry : Fields::repeated(text(e.resp, kRespBatchUpdateConvMsg), 1)) {
        for (const std::string& message : Fields::repeated(entry, 2)) {
          const Fields fields = Fields::parse(message);
          if (text(fields, kMessageClientId) == clientId && (!content || text(fields, kMessageContent) == *content)) {
            ++count;
          }
        }
      }
    }
    return count;
  }

  // Announced as new when pushed, or in a batch when a gap in the pushes made the instance pull it.
  static bool waitFlowed(const std::string& clientId) {
    return ConvInbox::waitUntil([&](const std::vector<Notification>& received) {
      return !announced(clientId, received).empty() || batchesWith(clientId, received) > 0;
    });
  }

  // The stored copy of a message as a lookup answers it, as it came.
  std::string storedCopy(const std::string& clientId) {
    const Answer a =
        answerTo(call(kCallGetByClientId, kDataGetByClientIdReq, Wire().bytes(1, kConvId).bytes(2, clientId)));
    return text(a.resp.record(kRespMessage), 1);
  }

  // The client ids of the messages a search of the conversation finds, newest first.
  std::vector<std::string> searchHits(const std::string& key) {
    const Answer a = answerTo(call(kCallSearchInConv, kDataSearchInConvReq,
                                   Wire().bytes(1, key).bytes(2, kConvId).varint(3, kSearchFromTheEnd).varint(4, 10)));
    std::vector<std::string> ids;
    for (const std::string& hit : Fields::repeated(text(a.resp, kRespSearchInConv), 1)) {
      ids.push_back(text(Fields::parse(hit), kHitClientId));
    }
    return ids;
  }

  // The stored conversation as getConvAndLastMsg answers it.
  Fields storedConversation() {
    const Answer a = answerTo(call(type::kConvAndLastMsg, field::kConvAndLastMsgReq, Wire().bytes(1, kConvId)));
    return a.resp.record(field::kConvAndLastMessageResp).record(1);
  }
};

TEST_F(DeepJsonTest, APushedDeepMessageIsStoredOnceAndAnnouncedAndTheNextOneFlows) {
  const std::string deep = deepText();
  pushFromPeer("deep-pushed", deep);
  ASSERT_TRUE(waitAnnounced("deep-pushed"));
  pushFromPeer("after-deep", "{\"text\":\"after\"}");
  ASSERT_TRUE(waitAnnounced("after-deep"));

  ASSERT_EQ(announced("deep-pushed").size(), 1u);
  EXPECT_TRUE(text(announced("deep-pushed").front(), kMessageContent) == deep);
  EXPECT_EQ(announced("after-deep").size(), 1u);
  EXPECT_TRUE(text(Fields::parse(storedCopy("deep-pushed")), kMessageContent) == deep);
  const Fields conversation = storedConversation();
  EXPECT_EQ(conversation.signedVarint(kConvUnreadCount), 2);
  EXPECT_EQ(text(conversation.record(kConvLastMessage), kMessageClientId), "after-deep");
}

TEST_F(DeepJsonTest, TheHostsOwnSendOfDeepContentIsAnswered) {
  const std::string deep = deepText();
  const int32_t reqId = call(kCallSend, kDataSendMessageReq, Wire().bytes(1, kConvId).bytes(2, deep).varint(8, 7));
  const Answer a = answerTo(reqId);
  const Fields answer = a.resp.record(kRespSendMessage);
  EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), 0);
  EXPECT_GT(answer.record(kSendRespMessage).signedVarint(kMessageServerId), 0);
  const std::string clientId = text(answer, kSendRespClientMsgId);
  ASSERT_FALSE(clientId.empty());
  EXPECT_TRUE(text(Fields::parse(storedCopy(clientId)), kMessageContent) == deep);
  // The server was given the content as the host wrote it.
  const std::vector<json> sends = requestsOf(100);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0]["body"]["send_message_body"].value("content", "") == deep);

  pushFromPeer("after-deep-send", "{\"text\":\"after\"}");
  EXPECT_TRUE(waitFlowed("after-deep-send"));
}

// {"text":…,"pad":[0,0,…]} of 3 MB: a tree of it would hold some 30 bytes per byte of text, so the library
// reads it as it reads text that is not JSON. The message comes through whole; only what is read from its
// content (its search text here) is missing, while a small message of the same word is found.
TEST_F(DeepJsonTest, APushedMessageTooCostlyToReadAsATreeIsStoredAndAnnouncedAndTheNextOneFlows) {
  constexpr size_t kZeros = 1500000;
  std::string costly = "{\"text\":\"zebra costly\",\"pad\":[0";
  costly.reserve(costly.size() + 2 * kZeros + 2);
  for (size_t i = 1; i < kZeros; ++i) {
    costly += ",0";
  }
  costly += "]}";
  pushFromPeer("costly", costly);
  ASSERT_TRUE(waitAnnounced("costly"));
  pushFromPeer("after-costly", "{\"text\":\"zebra small\"}");
  ASSERT_TRUE(waitAnnounced("after-costly"));

  ASSERT_EQ(announced("costly").size(), 1u);
  EXPECT_TRUE(text(announced("costly").front(), kMessageContent) == costly);
  EXPECT_TRUE(text(Fields::parse(storedCopy("costly")), kMessageContent) == costly);
  EXPECT_EQ(searchHits("zebra"), std::vector<std::string>{"after-costly"});
  const Fields conversation = storedConversation();
  EXPECT_EQ(conversation.signedVarint(kConvUnreadCount), 2);
  EXPECT_EQ(text(conversation.record(kConvLastMessage), kMessageClientId), "after-costly");
}

// The deep quote's hint is no JSON the library reads, so its quote record is left as it was, while a shallow
// quote of the same message is brought up to date; the edit of the quoted message itself applies.
TEST_F(DeepJsonTest, AnEditOfAMessageQuotedWithADeepHintApplies) {
  const json quoted = pushFromPeer("quoted", "{\"text\":\"before the edit\"}");
  ASSERT_TRUE(waitFlowed("quoted"));
  const int64_t quotedServerId = quoted.value("server_message_id", int64_t{0});
  ASSERT_GT(quotedServerId, 0);
  const std::string hint =
      "{\"content\":\"before the edit\",\"nest\":" + std::string(kDepth - 1, '[') + std::string(kDepth - 1, ']') + "}";
  const auto quote = [&](const std::string& clientId, const std::string& quoteHint) {
    pushFromPeer(clientId, "{\"text\":\"a reply\"}",
                 {{"reference_info",
                   {{"referenced_message_id", quotedServerId},
                    {"hint", quoteHint},
                    {"ref_message_type", 7},
                    {"referenced_message_status", 0}}}});
    return waitFlowed(clientId);
  };
  ASSERT_TRUE(quote("quoting", hint));
  ASSERT_TRUE(quote("quoting-shallow", "{\"content\":\"before the edit\"}"));

  const std::string edited = "{\"text\":\"after the edit\"}";
  control_.message({{"conversation_id", kConvId},
                    {"sender", kPeer},
                    {"message_type", kTypeExtUpdate},
                    {"client_message_id", "quoted"},
                    {"content", edited},
                    {"version", quoted.value("version", int64_t{0}) + 1000},
                    {"ext",
                     {{"s:server_message_id", std::to_string(quotedServerId)},
                      {"s:edit_count", "1"},
                      {"s:edit_info", "{\"content_is_edited\":true,\"content_editor\":101}"}}},
                    {"to", {kUser}}});
  ASSERT_EQ(control_.last_status(), 200);
  // The pull that follows the connection can bring the message unedited in a batch of its own.
  ASSERT_TRUE(ConvInbox::waitUntil(
      [&](const std::vector<Notification>& received) { return batchesWith("quoted", received, edited) > 0; }));

  const std::string stored = storedCopy("quoted");
  EXPECT_EQ(text(Fields::parse(stored), kMessageContent), edited);
  EXPECT_EQ(mapOf(stored, kMessageExt)["s:edit_count"], "1");
  const Fields quoting = Fields::parse(storedCopy("quoting"));
  EXPECT_EQ(text(quoting, kMessageClientId), "quoting");
  EXPECT_TRUE(text(quoting.record(kMessageRefInfo), kRefHint) == hint);
  const json shallowHint =
      json::parse(text(Fields::parse(storedCopy("quoting-shallow")).record(kMessageRefInfo), kRefHint), nullptr, false);
  EXPECT_EQ(shallowHint, json({{"content", "after the edit"}, {"is_edit", true}})) << shallowHint.dump();

  pushFromPeer("after-edit", "{\"text\":\"after\"}");
  EXPECT_TRUE(waitFlowed("after-edit"));
}

}  // namespace
}  // namespace wevra::test::conv

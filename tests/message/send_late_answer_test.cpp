// A send whose every attempt ends without an answer, against the local IM server in this process: when a
// pull stored the server's copy of the message while the attempts were out, the message was delivered and
// only its answer was lost; the host is answered with that copy and nothing marks it failed. A stored copy
// marked failed proves nothing, whatever server id it carries: that send is answered as unanswered.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/message/send_message.h"
#include "tests/message/server_flow_fixture.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

constexpr int32_t kCmdSend = 100;
constexpr int64_t kServerId = 777001;

// Every host message record inside a record, however deep.
void collectMessages(const google::protobuf::Message& record, std::vector<ImBiz::Message>& out) {
  if (record.GetDescriptor() == ImBiz::Message::descriptor()) {
    ImBiz::Message copy;
    copy.CopyFrom(record);
    out.push_back(std::move(copy));
    return;
  }
  const google::protobuf::Reflection* reflection = record.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(record, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(record, field); ++i) {
        collectMessages(reflection->GetRepeatedMessage(record, field, i), out);
      }
    } else {
      collectMessages(reflection->GetMessage(record, field), out);
    }
  }
}

class SendLateAnswerTest : public ServerFlowTest {
 protected:
  static std::optional<ImBiz::SendMessageResp> answerOf(int64_t reqId) {
    for (const auto& notify : allNotifies()) {
      if (notify.has_callbackdata() && notify.callbackdata().reqid() == reqId) {
        return notify.callbackdata().resp().sendmessageresp();
      }
    }
    return std::nullopt;
  }
  // The server's copy of the user's own message as a pull hands it over.
  static std::shared_ptr<MessageObj> serverCopy(const im_proto::SendMessageRequestBody& sent) {
    im_proto::MessageBody body;
    body.set_conversation_id(kServerConv);
    body.set_conversation_type(1);
    body.set_conversation_short_id(11);
    body.set_message_type(sent.message_type());
    body.set_sender(1001);
    body.set_server_message_id(kServerId);
    body.set_index_in_conversation(10000);
    body.set_content(sent.content());
    body.set_create_time(1000);
    (*body.mutable_ext())["s:client_message_id"] = sent.client_message_id();
    return std::make_shared<MessageObj>(0, body, MessageSource::kMixedPull, "", false);
  }
};

TEST_F(SendLateAnswerTest, ASendLeftWithoutAnAnswerIsAnsweredWithTheServersCopyAPullStoredMeanwhile) {
  // How the stored message came to carry a server id, if it did.
  enum class Copy {
    kNone,
    kPulled,                   // a pull stored the server's copy while the attempts were out
    kPulledThenMarkedFailed,   // ... and the host marked it failed before they ended
    kRefusedWithIdThenResent,  // a check refused it with a verdict naming an id; then resent
  };
  struct Case {
    const char* name;
    Copy copy;
    int32_t code;
    int64_t answeredServerId;
    bool failed;
  };
  constexpr int64_t kVerdictServerId = 777002;
  const Case cases[] = {
      {"the server's copy was pulled while the attempts were out", Copy::kPulled, 0, kServerId, false},
      {"nothing brought the message back", Copy::kNone, -1003, 0, true},
      {"the pulled copy was marked failed meanwhile", Copy::kPulledThenMarkedFailed, -1003, kServerId, true},
      {"a resend of a message a check refused with an id", Copy::kRefusedWithIdThenResent, -1003, kVerdictServerId,
       true},
  };
  auto sender = ctx_->resolve<SendMessageManager>(ServiceIdentity::kSendMessageManager);
  ASSERT_NE(sender, nullptr);
  int64_t reqId = 40;
  int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++stored;
    std::string resent;
    if (c.copy == Copy::kRefusedWithIdThenResent) {
      overrideCommand(kCmdSend, {{"check_code", 2},
                                 {"body", {{"send_message_body", {{"server_message_id", kVerdictServerId}}}}},
                                 {"times", 1}});
      const int64_t refused = ++reqId;
      sender->sendCustomMessage(refused, kServerConv, "{\"text\":\"refused\"}", 7, {}, nullptr, false, "", {}, {});
      ASSERT_TRUE(eventually([&] { return answerOf(refused).has_value(); }));
      const ImBiz::SendMessageResp verdict = *answerOf(refused);
      ASSERT_EQ(verdict.errorcode(), 0);
      ASSERT_EQ(verdict.message().flightstatus(), -1);
      ASSERT_EQ(verdict.message().serverid(), kVerdictServerId);
      resent = verdict.clientmsgid();
    }
    ++reqId;
    // No long connection here: its attempts fail at once and the one over HTTP is cut before its answer. The
    // hook owns what it reads and counts: it runs on the server's thread, which meets the test's again only
    // through connections, so nothing of the test's stack may outlive the case in it.
    auto sends = std::make_shared<std::atomic<int>>(0);
    server_.setRequestHook([this, sends, copy = c.copy](const tools::ObservedRequest& seen) {
      if (seen.cmd != kCmdSend) return tools::HookAction::kAnswer;
      const bool first = sends->fetch_add(1) == 0;
      if (first && (copy == Copy::kPulled || copy == Copy::kPulledThenMarkedFailed)) {
        const im_proto::SendMessageRequestBody& sent = seen.envelope.body().send_message_body();
        receiver_->batchProcessMessageFromPull({serverCopy(sent)}, true);
        if (copy == Copy::kPulledThenMarkedFailed) {
          messages_->markMessageSendFailed(kServerConv, sent.client_message_id());
        }
      }
      return tools::HookAction::kDropConnection;
    });
    sender->sendCustomMessage(reqId, kServerConv, "{\"text\":\"late\"}", 7, {}, nullptr, !resent.empty(), resent, {},
                              {});
    ASSERT_TRUE(eventually([&] { return answerOf(reqId).has_value(); }));
    server_.setRequestHook(nullptr);
    const ImBiz::SendMessageResp answer = *answerOf(reqId);
    EXPECT_EQ(answer.errorcode(), c.code);
    ASSERT_TRUE(answer.has_message());
    const std::string clientId = answer.clientmsgid();
    if (!resent.empty()) {
      EXPECT_EQ(clientId, resent);
    }
    auto copy = op_->getCopyMessageWithClientId(kServerConv, clientId);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(op_->getLocalMsgCounts(kServerConv), stored);
    EXPECT_EQ(answer.message().serverid(), c.answeredServerId);
    EXPECT_EQ(copy->serverId, c.answeredServerId);

    std::vector<ImBiz::Message> announced;
    for (const auto& event : events()) collectMessages(event, announced);
    bool announcedFailed = false;
    for (const ImBiz::Message& message : announced) {
      announcedFailed |= message.clientid() == clientId && message.flightstatus() == -1;
    }
    if (c.failed) {
      EXPECT_EQ(copy->flightStatus, -1);
      EXPECT_EQ(answer.message().flightstatus(), -1);
      EXPECT_TRUE(announcedFailed);
    } else {
      // The answer is the stored copy as the pull left it: the server's id, not failed, and no event says so.
      EXPECT_NE(copy->flightStatus, -1);
      EXPECT_EQ(answer.message().flightstatus(), copy->flightStatus);
      EXPECT_FALSE(announcedFailed);
    }
  }
}

}  // namespace
}  // namespace wevra::test

// Sending: a content check's verdict is the server's answer even when the refused message got no server id.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "im_api.pb.h"
#include "sdk/message/send_message.h"
#include "sdk/model/message.h"

namespace wevra {
namespace {

// Check codes 1 and 2 are verdicts and count as an answer by themselves. Codes 0 and 3 are not, so
// with them the missing server id makes the result -1003 and the message fails.
TEST(SendVerdict, ACheckVerdictWithoutServerIdIsStillAnAnswer) {
  struct Case {
    int64_t checkCode;
    int expectedCode;
    int32_t expectedFlight;
  };
  SendMessageManager sender(nullptr);
  for (const Case& c : std::vector<Case>{{1, 0, -3}, {2, 0, -1}, {0, -1003, -1}, {3, -1003, -1}}) {
    SCOPED_TRACE(c.checkCode);
    auto resp = std::make_shared<im_proto::Response>();
    resp->set_status_code(0);
    auto* body = resp->mutable_body()->mutable_send_message_body();
    // No server id is set in the body, so it reads as 0 in every case.
    body->set_check_code(c.checkCode);
    body->set_check_message("refused by the check");
    auto msg = std::make_shared<MessageObj>();
    msg->flightStatus = 0;
    EXPECT_EQ(sender.processSendMsgResponse_(msg, resp), c.expectedCode);
    EXPECT_EQ(msg->flightStatus, c.expectedFlight);
    EXPECT_EQ(msg->serverId, 0);
    // The check message is compared only where the verdict was accepted as an answer.
    if (c.expectedCode == 0) {
      EXPECT_EQ(msg->localExt["s:send_response_check_msg"], "refused by the check");
    }
  }
}

}  // namespace
}  // namespace wevra

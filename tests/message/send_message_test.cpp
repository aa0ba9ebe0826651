// Sending: how a server answer is applied to the sent message, and the result code of every answer case.
#include "sdk/message/send_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "sdk/model/message.h"

namespace wevra {
namespace {

// Builds one server answer. The status code of the response and the status 7 inside the body are
// separate values: the first decides success or failure, the second only comes back as the extra
// code. With withBody false the body stays unset, so serverId and checkCode are ignored.
std::shared_ptr<im_proto::Response> answer(int32_t status, bool withBody, int64_t serverId, int64_t checkCode,
                                           const std::string& filtered = "") {
  auto resp = std::make_shared<im_proto::Response>();
  resp->set_status_code(status);
  if (withBody) {
    auto* body = resp->mutable_body()->mutable_send_message_body();
    body->set_server_message_id(serverId);
    body->set_check_code(checkCode);
    body->set_status(7);
    body->set_extra_info("extra");
    body->set_check_message("checked");
    if (!filtered.empty()) {
      body->set_filtered_content(filtered);
    }
  }
  return resp;
}

// An expectedServerId of 0 also marks the cases in which nothing of the answer may reach the
// message's localExt.
struct AnswerCase {
  const char* name;
  std::shared_ptr<im_proto::Response> resp;
  int expectedCode;
  int32_t expectedFlight;
  int64_t expectedServerId;
};

TEST(SendAnswer, EveryAnswerCaseGivesItsCodeAndFlightStatus) {
  // The returned code and the flight status are independent: check codes 1 and 2 return 0 because
  // the server did answer, yet leave the message at -3 or -1. Server status 7 gives -10000 - 7 =
  // -10007, and the id 47 in its body is not taken over.
  const std::vector<AnswerCase> cases = {
      {"no response", nullptr, -1003, -1, 0},
      {"status 0 with body", answer(0, true, 42, 0), 0, 3, 42},
      {"status 200 counts as success", answer(200, true, 43, 0), 0, 3, 43},
      {"check code 1 is held", answer(0, true, 44, 1), 0, -3, 44},
      {"check code 2 fails", answer(0, true, 45, 2), 0, -1, 45},
      {"any other check code passes", answer(0, true, 46, 3), 0, 3, 46},
      {"server status 7", answer(7, true, 47, 0), -10007, -1, 0},
      {"empty success is no answer", answer(0, false, 0, 0), -1003, -1, 0},
      {"success without server id is no answer", answer(200, true, 0, 0), -1003, -1, 0},
  };
  SendMessageManager sender(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = std::make_shared<MessageObj>();
    msg->content = "original";
    // 0 is none of the expected flight statuses, so each case proves that the call wrote one.
    msg->flightStatus = 0;
    EXPECT_EQ(sender.processSendMsgResponse_(msg, c.resp), c.expectedCode);
    EXPECT_EQ(msg->flightStatus, c.expectedFlight);
    EXPECT_EQ(msg->serverId, c.expectedServerId);
    if (c.expectedServerId == 0) {
      EXPECT_TRUE(msg->localExt.empty());
    } else {
      EXPECT_EQ(msg->localExt["s:send_response_extra_code"], "7");
      EXPECT_EQ(msg->localExt["s:send_response_extra_msg"], "extra");
      EXPECT_EQ(msg->localExt["s:send_response_check_msg"], "checked");
      // The answer's details belong in localExt; ext must stay untouched.
      EXPECT_TRUE(msg->ext.empty());
    }
  }
  // A null message is refused with -1002 even though the answer itself is a good one.
  EXPECT_EQ(sender.processSendMsgResponse_(nullptr, answer(0, true, 1, 0)), -1002);
}

TEST(SendAnswer, FilteredContentReplacesTheContentOnlyWhenGiven) {
  SendMessageManager sender(nullptr);
  auto kept = std::make_shared<MessageObj>();
  kept->content = "mine";
  // An empty filter text leaves the field unset in the answer, so the content must survive.
  ASSERT_EQ(sender.processSendMsgResponse_(kept, answer(0, true, 5, 0)), 0);
  EXPECT_EQ(kept->content, "mine");
  auto replaced = std::make_shared<MessageObj>();
  replaced->content = "mine";
  ASSERT_EQ(sender.processSendMsgResponse_(replaced, answer(0, true, 5, 0, "***")), 0);
  EXPECT_EQ(replaced->content, "***");
}

TEST(SendAnswer, ServerStatusCodesNeverOverflow) {
  EXPECT_EQ(SendMessageManager::serverStatusCode(5), -10005);
  EXPECT_EQ(SendMessageManager::serverStatusCode(-5), -9995);
  // -10000 - 2147483647 lies below the int32_t range, so the result stops at the minimum instead
  // of wrapping to a positive number.
  EXPECT_EQ(SendMessageManager::serverStatusCode(std::numeric_limits<int32_t>::max()),
            std::numeric_limits<int32_t>::min());
  // A status far below zero must not turn the failure into 0 or a positive code.
  EXPECT_LT(SendMessageManager::serverStatusCode(std::numeric_limits<int32_t>::min()), 0);
  // Plain subtraction would give -10000 + 10000 = 0 here, which reads as success.
  EXPECT_LT(SendMessageManager::serverStatusCode(-10000), 0);
}

TEST(SendTiming, MissingKeysReadAsZero) {
  const std::map<std::string, std::string> timing{{"a", "12"}, {"b", "x"}};
  EXPECT_EQ(safeGetInt64FromMap(timing, "a"), 12);
  // Text that is not a number reads as 0 just like an absent key, so a caller can't tell either
  // from a stored 0.
  EXPECT_EQ(safeGetInt64FromMap(timing, "b"), 0);
  EXPECT_EQ(safeGetInt64FromMap(timing, "c"), 0);
}

}  // namespace
}  // namespace wevra

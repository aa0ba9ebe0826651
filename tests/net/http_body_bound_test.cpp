// The bound on an HTTP answer's body, through the client against the local IM server: a small gzip answer that
// inflates past the bound fails its request, one below it arrives whole, and the client goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "im_api.pb.h"
#include "platform/net/http_types.h"
#include "sdk/net/fenwa_http_client.h"
#include "tests/platform/net_test_server.h"
#include "tools/server/im_server.h"

namespace wevra {
namespace {

using tools::ImServer;

constexpr int64_t kUser = 1;
constexpr char kToken[] = "tok-bound";
// libcurl's code for an answer larger than allowed.
constexpr int32_t kTooLargeCode = 63;

class HttpBodyBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.store().addUser(kUser, kToken);
    auto port = server_.start({});
    ASSERT_TRUE(port.ok());
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/api/v2/conversation/get_info";
    im_proto::Request request;
    request.set_cmd(im_proto::GET_CONVERSATION_INFO_V2);
    request.set_sequence_id(1);
    request.set_token(kToken);
    body_ = request.SerializeAsString();
  }
  void TearDown() override { server_.stop(); }

  void gzipAnswers(uint64_t zeros) {
    const nlohmann::json change = {{"cmd", im_proto::GET_CONVERSATION_INFO_V2}, {"gzip_zeros", zeros}, {"times", 1}};
    ASSERT_EQ(server_.control("POST", "/__control/override", change.dump()).status, 200);
  }
  // Answered: the server's envelope of this command.
  void expectAnswered() {
    std::string out;
    ASSERT_EQ(client_->DoPost(url_, {{"Content-Type", "application/x-protobuf"}}, {}, body_, out), 0) << out;
    im_proto::Response response;
    ASSERT_TRUE(response.ParsePartialFromString(out));
    EXPECT_EQ(response.cmd(), im_proto::GET_CONVERSATION_INFO_V2);
  }

  ImServer server_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  std::string url_;
  std::string body_;
};

TEST_F(HttpBodyBoundTest, AGzipAnswerInflatingPastTheBoundFailsItsRequestAndTheNextIsAnswered) {
  const uint64_t past = halvane::kMaxResponseBodyBytes + 1024 * 1024;
  gzipAnswers(past);
  std::string out;
  int32_t code = 0;
  EXPECT_EQ(client_->DoPost(url_, {}, {}, body_, out, &code), kTooLargeCode);
  EXPECT_EQ(code, 200);
  EXPECT_LT(out.size(), 200u) << "the error message, not the body";
  expectAnswered();

  // The same over the asynchronous form.
  gzipAnswers(past);
  auto done = std::make_shared<std::promise<std::pair<RequestStatus, size_t>>>();
  auto future = done->get_future();
  client_->DoAsyncPost(url_, {}, {}, body_,
                       [done](RequestStatus status, const std::string&, int32_t, std::string body) {
                         done->set_value({status, body.size()});
                       });
  ASSERT_EQ(future.wait_for(test::kWaitLimit), std::future_status::ready);
  const auto [status, size] = future.get();
  EXPECT_EQ(status, RequestStatus::kFailed);
  EXPECT_LT(size, 200u);
  expectAnswered();
}

TEST_F(HttpBodyBoundTest, AGzipAnswerWithinTheBoundArrivesInflated) {
  gzipAnswers(3 * 1024 * 1024 + 7);
  std::string out;
  ASSERT_EQ(client_->DoPost(url_, {}, {}, body_, out), 0);
  EXPECT_EQ(out, std::string(3 * 1024 * 1024 + 7, '\0'));
}

}  // namespace
}  // namespace wevra

// The API client transport: path table, envelope and headers, the HTTP forms against a local server, the
// long-connection-first fallback, and the routing of long-connection answers by sequence id.
#include "sdk/net/api_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame.pb.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/net/ws_push_sink.h"
#include "tests/net/answer_log.h"
#include "tests/platform/net_test_server.h"
#include "tests/support/eventually.h"

namespace wevra {
namespace {

using test::AnswerLog;
using test::TestServer;

// The tests put this same pair into the option record and into the frames they build, so an echoed
// frame carries the ids the client was configured with. Change them here, not at the uses.
constexpr int32_t kImService = 5;
constexpr int32_t kImMethod = 6;

// Nearly every text field gets its own value, so a swapped copy in the envelope shows up as a
// mismatch. Token use, header map and query map are left unset, which makes cookie authentication
// the starting point.
ImBiz::ImOption baseRecord(const std::string& apiUrl) {
  ImBiz::ImOption record;
  record.set_userid("42");
  record.set_apiurl(apiUrl);
  record.set_cookies("sid=secret");
  record.set_deviceid("dev-1");
  record.set_sdkversion("3.1.0");
  record.set_platform("mac");
  record.set_channel("store");
  record.set_devicetype("desktop");
  record.set_osversion("14.1");
  record.set_versioncode("310");
  record.set_configid(7);
  record.set_access("wifi");
  record.set_biz("chat");
  record.set_imserviceid(kImService);
  record.set_immethodid(kImMethod);
  return record;
}

class ApiManagerTest : public ::testing::Test {
 protected:
  // SetUp runs this once, and a test that needs other options runs it again. The new manager
  // starts its own counter, so the first filled request after a rebuild is numbered 10001 again.
  void build(const ImBiz::ImOption& record) {
    if (api_) {
      api_->release();
    }
    // The manager was constructed from a raw context pointer, so it has to go before the
    // assignment below drops the fixture's reference to the old context.
    api_.reset();
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    api_ = std::make_shared<ApiManager>(ctx_.get());
  }
  void SetUp() override { build(baseRecord(server_.Url("/echo"))); }
  // Same order as in build: release, drop the manager, then the context it points to. A test may
  // already have called release itself, so release has to tolerate a second call.
  void TearDown() override {
    api_->release();
    api_.reset();
    ctx_.reset();
  }

  // Parses the body of the newest request the server recorded. With nothing recorded it marks the
  // test failed and returns an empty request instead of calling back() on an empty list. EXPECT is
  // used because ASSERT needs a function returning void.
  im_proto::Request lastSent() {
    im_proto::Request req;
    auto requests = server_.requests();
    EXPECT_FALSE(requests.empty());
    if (!requests.empty()) {
      EXPECT_TRUE(req.ParseFromString(requests.back().body));
    }
    return req;
  }

  // Declared first, so it exists before SetUp asks it for a URL and is destroyed after the manager
  // and context.
  TestServer server_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<ApiManager> api_;
};

TEST_F(ApiManagerTest, PathTableHoldsEveryCommandAndNothingElse) {
  const std::map<int32_t, std::string> expected = {
      {100, "v1/message/send"},
      {200, "v1/message/get_by_user"},
      {203, "v2/message/get_by_user_init"},
      {211, "v1/message/get_message_by_server_id"},
      {301, "v1/message/get_by_conversation"},
      {302, "v1/message/get_checkinfo"},
      {603, "v1/conversation/delete"},
      {605, "v1/conversation/participants_list"},
      {608, "v2/conversation/get_info"},
      {609, "v2/conversation/create"},
      {610, "v2/conversation/get_info_list"},
      {614, "v1/conversation/dissolve"},
      {650, "v1/conversation/add_participants"},
      {651, "v1/conversation/remove_participants"},
      {652, "v1/conversation/leave"},
      {655, "v1/conversation/update_participant"},
      {701, "v1/message/delete"},
      {702, "v1/message/recall"},
      {705, "v1/message/set_property"},
      {902, "v1/conversation/set_core_info"},
      {904, "v1/conversation/upsert_core_ext_info"},
      {921, "v1/conversation/set_setting_info"},
      {922, "v1/conversation/upsert_settings_ext"},
      {2000, "v3/conversation/get_read_index"},
      {2001, "v3/conversation/get_min_index"},
      {2002, "v3/conversation/mark_read"},
      {2003, "v1/media/get_upload_token"},
      {2004, "v1/media/get_urls"},
      {2006, "v1/conversation/list"},
      {2022, "v1/conversation/get_audit"},
      {2023, "v1/conversation/update_audit"},
      {2024, "v1/conversation/send_apply"},
      {2025, "v1/conversation/ack_apply"},
      {2026, "v1/conversation/get_apply"},
      {2027, "v1/conversation/get_audit_list"},
      {2028, "v1/conversation/get_audit_unread"},
      {2029, "v1/conversation/clear_audit_unread"},
      {2038, "v1/conversation/batch_get_conversation_participants_readindex"},
      {2041, "v1/message/get_message_by_index_v2_range"},
      {2043, "v1/message/get_message_by_init"},
      {2046, "v2/conversation/get_checkinfo"},
      {2047, "v1/message/get_recent_stranger_message"},
      {2048, "v1/message/get_user_message"},
      {2049, "v1/friend/reply_apply"},
      {2050, "v1/friend/get_list"},
      {2051, "v1/friend/delete"},
      {20471, "v1/friend/get_apply_list"},
      {20481, "v1/friend/get_receive_apply_list"},
  };
  // A map silently drops a repeated key, so the count catches a duplicated row in the list above.
  ASSERT_EQ(expected.size(), 48u);
  for (const auto& [cmd, path] : expected) {
    EXPECT_EQ(api_->pathOf(cmd), path) << cmd;
  }
  // Every number that is not in the table has no path, the unread count among them.
  for (int32_t cmd = 0; cmd <= 30000; ++cmd) {
    // The range runs past the highest entry, 20481, and so covers the gaps as well: 30001 numbers
    // minus the 48 listed leaves 29953 that must give an empty path.
    if (expected.count(cmd) == 0) {
      // ASSERT stops at the first wrong number, so a broken lookup does not print thousands of
      // failures.
      ASSERT_EQ(api_->pathOf(cmd), "") << cmd;
    }
  }
}

TEST_F(ApiManagerTest, EnvelopeCarriesTheCommonFieldsAndCountsFrom10001) {
  auto record = baseRecord(server_.Url("/echo"));
  (*record.mutable_headersmap())["x-trace"] = "t1";
  build(record);

  // One preset header collides with the option headers and one does not. After the fill the option
  // value t1 has replaced old, while keep is untouched, so filling merges the maps rather than
  // replacing the request's own.
  im_proto::Request first;
  (*first.mutable_headers())["x-trace"] = "old";
  (*first.mutable_headers())["keep"] = "k";
  api_->fillCommon(first);
  EXPECT_EQ(first.sequence_id(), 10001);
  EXPECT_EQ(first.refer(), im_proto::PC);
  EXPECT_EQ(first.auth_type(), im_proto::SESSION_AUTH);
  EXPECT_EQ(first.build_number(), "0");
  // Presence is checked, not just emptiness: without token use the field must be absent from the
  // envelope.
  EXPECT_FALSE(first.has_token());
  EXPECT_EQ(first.device_id(), "dev-1");
  EXPECT_EQ(first.sdk_version(), "3.1.0");
  EXPECT_EQ(first.device_platform(), "mac");
  EXPECT_EQ(first.channel(), "store");
  EXPECT_EQ(first.device_type(), "desktop");
  EXPECT_EQ(first.os_version(), "14.1");
  EXPECT_EQ(first.version_code(), "310");
  EXPECT_EQ(first.config_id(), 7);
  EXPECT_EQ(first.access(), "wifi");
  EXPECT_EQ(first.biz(), "chat");
  EXPECT_EQ(first.headers().at("x-trace"), "t1");
  EXPECT_EQ(first.headers().at("keep"), "k");
  // These fields are not part of the common fill. The command in particular has to come from
  // whoever builds the request.
  EXPECT_FALSE(first.has_cmd());
  EXPECT_FALSE(first.has_token_info());
  EXPECT_FALSE(first.has_retry_count());

  im_proto::Request second;
  api_->fillCommon(second);
  EXPECT_EQ(second.sequence_id(), 10002);

  record.set_usetoken(true);
  record.set_token("tok-9");
  // The options change under a living manager. The next fill picks up the token and still
  // continues the count at 10003, so options are read per fill and changing them does not reset
  // the numbering.
  ctx_->updateOption(ImOption(record));
  im_proto::Request withToken;
  api_->fillCommon(withToken);
  EXPECT_EQ(withToken.token(), "tok-9");
  EXPECT_EQ(withToken.auth_type(), im_proto::SESSION_AUTH);
  EXPECT_EQ(withToken.sequence_id(), 10003);

  // A second instance counts on its own.
  ApiManager other(ctx_.get());
  im_proto::Request otherReq;
  other.fillCommon(otherReq);
  // Both managers share one context, yet this one starts at 10001, so the counter belongs to the
  // manager and not to the context.
  EXPECT_EQ(otherReq.sequence_id(), 10001);
}

// Content type and accept are defaults that an option header overrides, while the headers of the
// active authentication mode override the option headers. The other mode's headers are not added,
// and an option header of that kind passes through unchanged.
TEST_F(ApiManagerTest, CommonHeadersFollowTheAuthenticationMode) {
  struct Case {
    const char* name;
    bool useToken;
    std::map<std::string, std::string> optionHeaders;
    // The complete header map, compared as a whole, so one unexpected extra header fails the case
    // too.
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"cookie",
       false,
       {},
       {{"Content-Type", "application/x-protobuf"}, {"Accept", "x-protobuf"}, {"Cookie", "sid=secret"}}},
      {"token",
       true,
       {},
       {{"Content-Type", "application/x-protobuf"},
        {"Accept", "x-protobuf"},
        {"X-Qz-Token", "tok-1"},
        {"sdk-version", "2"}}},
      {"option content type and accept win, option cookie is replaced",
       false,
       {{"Content-Type", "text/plain"}, {"Accept", "*/*"}, {"Cookie", "stale"}, {"x-a", "1"}},
       {{"Content-Type", "text/plain"}, {"Accept", "*/*"}, {"Cookie", "sid=secret"}, {"x-a", "1"}}},
      {"option token headers are replaced, option cookie stays as given",
       true,
       {{"X-Qz-Token", "stale"}, {"sdk-version", "9"}, {"Cookie", "host-cookie"}},
       {{"Content-Type", "application/x-protobuf"},
        {"Accept", "x-protobuf"},
        {"X-Qz-Token", "tok-1"},
        {"sdk-version", "2"},
        {"Cookie", "host-cookie"}}},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps option headers of an earlier row from leaking into the next.
    auto record = baseRecord(server_.Url("/echo"));
    record.set_usetoken(c.useToken);
    // The token is set in the cookie cases as well, and the cookie in the token cases, which shows
    // that the flag alone picks the mode and not the presence of a value.
    record.set_token("tok-1");
    for (const auto& [key, value] : c.optionHeaders) {
      (*record.mutable_headersmap())[key] = value;
    }
    ctx_->updateOption(ImOption(record));
    EXPECT_EQ(api_->getCommonHeader(), c.expected) << c.name;
  }
}

TEST_F(ApiManagerTest, PostsTheSerializedEnvelopeToBaseUrlPathAndQuery) {
  auto record = baseRecord(server_.Url("/echo"));
  (*record.mutable_querymap())["b"] = "2";
  (*record.mutable_querymap())["a"] = "1";
  build(record);

  auto result = api_->rawDeleteFriend(3, 77);
  (void)result;  // the echoed envelope is no server answer; only what was sent matters here
  // ASSERT guards the back() call below and also shows that one call makes one post.
  ASSERT_EQ(server_.requests().size(), 1u);
  const test::SeenRequest seen = server_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  // The path of the base URL is kept and the command path appended to it. The parameters were
  // inserted as b, then a, but must come out in key order, because a protobuf map has no defined
  // iteration order of its own.
  EXPECT_EQ(seen.target, "/echo/v1/friend/delete?a=1&b=2");
  EXPECT_EQ(seen.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(seen.Header("Cookie"), "sid=secret");
  const im_proto::Request sent = lastSent();
  EXPECT_EQ(sent.cmd(), 2051);
  EXPECT_EQ(sent.inbox_type(), 3);
  EXPECT_EQ(sent.sequence_id(), 10001);
}

// Command 2030 has no entry in the path table. Each form reports that in its own way: a result
// with code and text, a null response, or a callback with a null response and the text.
TEST_F(ApiManagerTest, CommandWithoutPathFailsInEveryHttpFormAndSendsNothing) {
  auto result = api_->rawGetConversationUnread(0, {1, 2});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code(), 1);
  EXPECT_EQ(result.desc(), "no url for command 2030");

  auto shared = std::make_shared<im_proto::Request>();
  shared->set_cmd(2030);
  // This form returns just the response pointer, so the reason for the failure is not available to
  // its caller.
  EXPECT_EQ(api_->doHttpRequestSync(shared), nullptr);

  AnswerLog answers;
  auto async = std::make_shared<im_proto::Request>();
  async->set_cmd(2030);
  api_->doHttpRequest(async, answers.callback());
  ASSERT_EQ(answers.count(), 1u);  // answered on the calling thread
  EXPECT_EQ(answers.first().response, nullptr);
  EXPECT_EQ(answers.first().error, "no url for command 2030");

  // Every fill used a number even though nothing went out.
  im_proto::Request next;
  api_->fillCommon(next);
  // The three failed calls used 10001 to 10003. Gaps in the numbers that reach the server are
  // therefore normal.
  EXPECT_EQ(next.sequence_id(), 10004);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiManagerTest, EmptyRequestIsAnsweredAtOnce) {
  AnswerLog answers;
  api_->doHttpRequest(nullptr, answers.callback());
  api_->doRequestWsFirst(nullptr, answers.callback(), 1, 3);
  // Both calls share one log and there is no wait, so each callback must have run before its call
  // returned.
  ASSERT_EQ(answers.count(), 2u);
  for (const auto& [resp, error] : answers.answers()) {
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(error, "req is nullptr");
  }
}

// An error page is a transport failure, not a server answer with status 0.
TEST_F(ApiManagerTest, ErrorStatusWithoutServerAnswerFailsInEveryForm) {
  build(baseRecord(server_.Url("/status/500")));

  auto result = api_->rawDeleteFriend(0, 1);
  EXPECT_FALSE(result);
  // Empty input parses as a valid protobuf message with default fields, so a parse alone could
  // pass an error page off as status 0, which reads as success.
  EXPECT_NE(result.code(), 0);

  EXPECT_EQ(api_->rawCheckConvInfoSync(0, 1, 1), nullptr);

  AnswerLog answers;
  api_->rawFetchConversationApplies(0, 0, 10, answers.callback());
  ASSERT_TRUE(answers.waitCount(1));
  EXPECT_EQ(answers.first().response, nullptr);
  EXPECT_EQ(answers.first().error, "Response parsing failure");
  // One post for each of the three calls: an error status is not retried over HTTP.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ApiManagerTest, AfterReleaseEveryFormFailsAndAsyncRequestersStillHearBack) {
  api_->release();

  auto result = api_->rawDeleteFriend(0, 1);
  ASSERT_FALSE(result);
  // The code differs from the missing-path case, which gives 1 and a text. Here the description is
  // empty, so callers can rely on the code alone.
  EXPECT_EQ(result.code(), -1);
  EXPECT_EQ(result.desc(), "");
  EXPECT_EQ(api_->rawCheckConvInfoSync(0, 1, 1), nullptr);

  AnswerLog answers;
  api_->rawFetchConversationApplies(0, 0, 10, answers.callback());
  // Unlike the missing-path case, this answer is waited for, so the test does not depend on the
  // callback running before the call returns.
  ASSERT_TRUE(answers.waitCount(1));
  EXPECT_EQ(answers.first().response, nullptr);
  EXPECT_EQ(answers.first().error, "Response parsing failure");
  EXPECT_TRUE(server_.requests().empty());
}

// The base record has no long-connection address and init is not called, so there is no connection
// for the attempts to use.
TEST_F(ApiManagerTest, LongConnectionDownMeansThreeFailedAttemptsThenOneHttpPost) {
  AnswerLog answers;
  api_->rawClearConversationAuditUnreadCount(1, answers.callback());
  ASSERT_TRUE(answers.waitCount(1));
  ASSERT_TRUE(server_.WaitRequests(1));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/echo/v1/conversation/clear_audit_unread");
  const im_proto::Request sent = lastSent();
  // Three long-connection fills came first, each with its own number.
  EXPECT_EQ(sent.sequence_id(), 10004);
  EXPECT_EQ(sent.cmd(), 2029);
  EXPECT_TRUE(sent.body().has_clear_conversation_audit_unread_body());
  // Four attempts, one callback: the failed long-connection attempts are not reported to the
  // requester.
  EXPECT_EQ(answers.count(), 1u);
}

// Pushes reach this sink; it is only used to know when every earlier frame has been routed.
class PushSink : public IWithContext, public WsPushSink {
 public:
  PushSink() : IWithContext(nullptr) {}
  void onNewMessageFromPush(std::shared_ptr<im_proto::Response> response) override {
    {
      // The lock covers just the append, as the test thread scans the same list in waitFor. The
      // waiter is notified after the scope ends, so it does not wake into a held mutex.
      std::lock_guard lock(mu_);
      markers_.push_back(response->error_desc());
    }
    cv_.notify_all();
  }
  // The predicate scans everything received so far, so a marker that arrived before the wait began
  // is still found.
  bool waitFor(const std::string& marker) {
    std::unique_lock lock(mu_);
    return test::WaitFor(lock, cv_, [&] {
      for (const auto& seen : markers_) {
        if (seen == marker) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> markers_;
};

// Wraps a response as the payload of a long-connection frame. The frame's own seqid is the same
// for every frame, so the tests tell answers apart by the sequence id inside the payload.
im_proto::Frame imFrame(const im_proto::Response& response) {
  im_proto::Frame frame;
  frame.set_seqid(1);
  frame.set_logid(2);
  frame.set_service(kImService);
  frame.set_method(kImMethod);
  frame.set_payload_encoding("pb");
  frame.set_payload_type("pb");
  // The partial form skips the check for required fields, so a response with just a few fields set
  // can still be sent.
  response.SerializePartialToString(frame.mutable_payload());
  return frame;
}

// The answer under the request's sequence id ends its attempts; answers under a finished or a foreign number
// reach nobody.
TEST_F(ApiManagerTest, LongConnectionAnswersReachOnlyTheRequestWaitingUnderTheirNumber) {
  auto record = baseRecord(server_.Url("/echo"));
  record.set_quorlaneurl(server_.Url("/ws", "ws"));
  build(record);
  auto sink = std::make_shared<PushSink>();
  // The sink is registered before init starts the connection, so a push has a receiver from the
  // first frame on.
  ctx_->managed(ServiceIdentity::kReceiveMessageManager, sink);
  api_->init();
  (void)test::eventually([&] { return api_->getWsClient()->isWsConnected(); }, test::kWaitLimit);
  // Connecting finishes some time after init returns. The outcome is asserted here, since frames
  // sent without a connection would make the later checks meaningless.
  ASSERT_TRUE(api_->getWsClient()->isWsConnected());

  AnswerLog answers;
  auto req = std::make_shared<im_proto::Request>();
  req->set_cmd(2028);
  api_->doRequestWsFirst(req, answers.callback(), 1, 3);
  // The number is already set when the call returns. It has to be used promptly, because a further
  // attempt would fill the request again under a new number.
  const int64_t answered = req->sequence_id();
  // The server echoes what it is sent, so an answer frame sent now comes back as the server's answer.
  im_proto::Response answer;
  answer.set_sequence_id(answered);
  answer.set_error_desc("answer");
  answer.set_status_code(5);  // a server error is still an answer: no further attempt
  ASSERT_TRUE(api_->getWsClient()->sendFrame(imFrame(answer)));
  ASSERT_TRUE(answers.waitCount(1));
  ASSERT_NE(answers.first().response, nullptr);
  EXPECT_EQ(answers.first().response->error_desc(), "answer");
  EXPECT_EQ(answers.first().error, "");

  im_proto::Response late;
  late.set_sequence_id(answered);
  late.set_error_desc("late");
  im_proto::Response unknown;
  // The offset puts this number far beyond those handed out in this test, so no request is waiting
  // under it.
  unknown.set_sequence_id(answered + 1000);
  unknown.set_error_desc("unknown");
  im_proto::Response marker;
  // With no sequence id set, this response belongs to no request and goes to the push sink.
  marker.set_error_desc("marker");
  ASSERT_TRUE(api_->getWsClient()->sendFrame(imFrame(late)));
  ASSERT_TRUE(api_->getWsClient()->sendFrame(imFrame(unknown)));
  ASSERT_TRUE(api_->getWsClient()->sendFrame(imFrame(marker)));
  // The marker was sent last on the same connection, and frames keep their order. Once it arrives,
  // the late and unknown answers have already been routed, so the count below needs no delay.
  ASSERT_TRUE(sink->waitFor("marker"));
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_FALSE(server_.requests().size() > 0);  // nothing fell back to HTTP
}

}  // namespace
}  // namespace wevra

// The mark-read service of one instance against the local IM server: the reaction mark-read call of the web
// API (over https, as the app's web API is reached) and the daily audit of read badge counts (command 610,
// whose answers the tests script).
#include "sdk/conversation/mark_read_manager.h"

#include <MMKV.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/conversation.h"
#include "sdk/net/fenwa_http_client.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/time_utils.h"
#include "tests/platform/net_test_server.h"
#include "tests/support/event_inbox.h"
#include "tests/support/eventually.h"
#include "tools/server/im_server.h"

namespace wevra {
namespace {

constexpr int64_t kUser = 5001;
constexpr char kToken[] = "tok-read";
constexpr char kSiteHost[] = "site.example.test";
constexpr char kPropertyReadPath[] = "/nolva/v1/im_communication/msg_reactions/mark_read/";
constexpr char kMonitorKey[] = "kLastReadBadgeCountMonitorTS";

// Host events received: monitoring events (name, body) and the ids of updated conversations.
class Received {
 public:
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = test::takeNotify(size, data, notify);
    if (!parsed) return;
    std::lock_guard lock(mu());
    if (notify.eventdata().type() == ImBiz::onReportEvent) {
      const auto& report = notify.eventdata().resp().onreportevent();
      reports().emplace_back(report.eventname(), report.params());
    } else if (notify.eventdata().type() == ImBiz::onUpdateConversationCallback) {
      updates().push_back(notify.eventdata().resp().conversationresp().conversation().id());
    }
    cv().notify_all();
  }
  static std::vector<std::pair<std::string, std::string>> reportsOf(const std::string& name) {
    std::lock_guard lock(mu());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : reports()) {
      if (r.first == name) out.push_back(r);
    }
    return out;
  }
  static std::vector<std::string> updated() {
    std::lock_guard lock(mu());
    return updates();
  }
  static void clear() {
    std::lock_guard lock(mu());
    reports().clear();
    updates().clear();
  }
  // `done` reads through the accessors above, so it runs without the lock held.
  template <class Pred>
  static bool waitUntil(Pred done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      std::unique_lock lock(mu());
      if (cv().wait_until(lock, until) == std::cv_status::timeout) return done();
    }
    return true;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<std::pair<std::string, std::string>>& reports() {
    static std::vector<std::pair<std::string, std::string>> r;
    return r;
  }
  static std::vector<std::string>& updates() {
    static std::vector<std::string> u;
    return u;
  }
};

class MarkReadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificate_ = test::TestCertificate::Generate(dir_.path());
    tools::ImServerOptions options;
    options.tls_cert_pem = certificate_.cert_pem;
    options.tls_key_pem = certificate_.key_pem;
    options.tls_on_second_port = true;
    server_.store().addUser(kUser, kToken);
    auto port = server_.start(options);
    ASSERT_TRUE(port.ok());
    // Read when the instance and its HTTP engine are made.
    ASSERT_EQ(setenv("WEVRA_WEB_API_HOST", ("127.0.0.1:" + std::to_string(server_.tlsPort())).c_str(), 1), 0);
    ASSERT_EQ(setenv("WEVRA_WEB_SITE_HOST", kSiteHost, 1), 0);
    ASSERT_EQ(setenv("SSL_CERT_FILE", certificate_.cert_file.c_str(), 1), 0);
    ImBiz::ImOption record;
    record.set_userid(std::to_string(kUser));
    record.set_localpath(dir_.path());
    record.set_usetoken(true);
    record.set_token(kToken);
    record.set_apiurl("http://127.0.0.1:" + std::to_string(*port) + "/api");
    // The host's own headers go first and win; its query parameters follow the call's own.
    (*record.mutable_headersmap())["Sdk-Version"] = "3";
    (*record.mutable_headersmap())["X-Qz-Token"] = kToken;
    (*record.mutable_querymap())["a"] = "1";
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    op_->init(*ctx_->getOption());
    ASSERT_TRUE(op_->isInitSuccess());
    markRead_ = ctx_->resolve<MarkReadManager>(ServiceIdentity::kMarkReadManager);
    ASSERT_NE(markRead_, nullptr);
    ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)->setCallback(&Received::callback);
    Received::clear();
  }
  void TearDown() override {
    if (ctx_) ctx_->release();
    markRead_.reset();
    op_.reset();
    ctx_.reset();
    server_.stop();
    Received::clear();
    unsetenv("WEVRA_WEB_API_HOST");
    unsetenv("WEVRA_WEB_SITE_HOST");
    unsetenv("SSL_CERT_FILE");
  }

  std::shared_ptr<MMKV> kv() { return ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->getMMKV(); }

  void store(const std::string& id, int64_t shortId, int64_t sortOrder, int32_t readBadgeCount = 0) {
    auto c = std::make_shared<Conversation>();
    c->id = id;
    c->shortId = shortId;
    c->type = 2;
    c->sortOrder = sortOrder;
    c->hintMsgUuid = "hint-" + id;
    c->settingInfo.readBadgeCount = readBadgeCount;
    op_->saveConversation(c, true);
  }

  // "c:react" (123) and "c:later" (456), each with a reaction not read yet.
  void storeUnreadReactions() {
    for (const auto& [id, shortId] : {std::pair<std::string, int64_t>{"c:react", 123}, {"c:later", 456}}) {
      auto c = std::make_shared<Conversation>();
      c->id = id;
      c->shortId = shortId;
      c->setPropertyInfo(PropertyInfo("m-1", "+1", "5002", 1, false));
      op_->saveConversation(c, true);
    }
  }

  std::vector<tools::ObservedRequest> webRequests() {
    std::vector<tools::ObservedRequest> out;
    for (const auto& seen : server_.observed()) {
      if (seen.transport == "web") out.push_back(seen);
    }
    return out;
  }
  // The conversation ids of each audit request, in order.
  std::vector<std::vector<std::string>> auditRequests() {
    std::vector<std::vector<std::string>> out;
    for (const auto& seen : server_.observed()) {
      if (seen.cmd != 610) continue;
      std::vector<std::string> ids;
      for (const auto& conv : seen.envelope.body().get_conversation_info_list_v2_body().conversation_info_list()) {
        ids.push_back(conv.conversation_id());
      }
      out.push_back(std::move(ids));
    }
    return out;
  }
  void script(const nlohmann::json& answer) {
    nlohmann::json call = answer;
    call["cmd"] = 610;
    if (!call.contains("times")) call["times"] = 1;
    ASSERT_EQ(server_.control("POST", "/__control/override", call.dump()).status, 200) << call.dump();
  }
  // A 610 answer listing conversations with the server's read badge count (absent: no setting info).
  static nlohmann::json listing(const std::vector<std::pair<std::string, int>>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, count] : entries) {
      nlohmann::json info = {{"conversation_id", id}};
      if (count >= 0) info["conversation_setting_info"] = {{"read_badge_count", count}};
      list.push_back(info);
    }
    return {{"status_code", 0}, {"body", {{"get_conversation_info_list_v2_body", {{"conversation_info_list", list}}}}}};
  }
  static std::string auditBody(bool abnormal, const std::string& ids) {
    return nlohmann::json{{"abnormal_or_not", abnormal}, {"conv_id_list", ids}}.dump();
  }

  test::TempDir dir_;
  test::TestCertificate certificate_;
  tools::ImServer server_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> op_;
  std::shared_ptr<MarkReadManager> markRead_;
};

TEST_F(MarkReadServerTest, AnUnreadReactionIsMarkedLocallyAnnouncedAndPostedOnce) {
  storeUnreadReactions();
  store("c:none", 789, 10);

  markRead_->markPropertyRead("c:react", 123);
  // Read already, and nothing to read: neither asks the web API.
  markRead_->markPropertyRead("c:react", 123);
  markRead_->markPropertyRead("c:none", 789);
  markRead_->markPropertyRead("c:later", 456);
  (void)test::eventually([&] { return webRequests().size() >= 2; });

  const auto requests = webRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The two posts travel side by side, each on a connection of its own: either may arrive first.
  std::set<std::string> targets;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.user_id, kUser);
    targets.insert(request.target);
  }
  EXPECT_EQ(targets, (std::set<std::string>{std::string(kPropertyReadPath) + "?conversation_short_id=123&a=1",
                                            std::string(kPropertyReadPath) + "?conversation_short_id=456&a=1"}));
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : requests[0].headers) headers[name] = value;
  EXPECT_EQ(headers["Sdk-Version"], "3");
  EXPECT_EQ(headers["authority"], kSiteHost);
  EXPECT_EQ(headers["referer"], std::string("https://") + kSiteHost);
  EXPECT_EQ(headers.count("Cookie"), 0u);

  EXPECT_TRUE(op_->getCopyConversation("c:react")->getPropertyInfo().markRead);
  ASSERT_TRUE(Received::waitUntil([] { return Received::updated().size() >= 2; }));
  EXPECT_EQ(Received::updated(), (std::vector<std::string>{"c:react", "c:later"}));
}

// A post the HTTP client could not even start (it throws and never calls the completion) fails as an unanswered
// one does: the call returns, the reaction stays read locally and announced, and the next reaction is posted.
TEST_F(MarkReadServerTest, AReactionWhosePostCannotStartStaysReadAndTheNextIsPosted) {
  storeUnreadReactions();
  HttpClient::failAsyncStartsForTesting(1);
  EXPECT_NO_THROW(markRead_->markPropertyRead("c:react", 123));
  HttpClient::failAsyncStartsForTesting(0);
  EXPECT_TRUE(op_->getCopyConversation("c:react")->getPropertyInfo().markRead);
  markRead_->markPropertyRead("c:later", 456);
  ASSERT_TRUE(test::eventually([&] { return !webRequests().empty(); }));
  ASSERT_TRUE(Received::waitUntil([] { return Received::updated().size() >= 2; }));
  EXPECT_EQ(Received::updated(), (std::vector<std::string>{"c:react", "c:later"}));
  const auto requests = webRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(kPropertyReadPath) + "?conversation_short_id=456&a=1");
}

TEST_F(MarkReadServerTest, TheAuditRunsOncePerDayInBatchesOfTwentyAndReportsWhatIsAheadOfTheServer) {
  const int64_t now = time_utils::seconds_since_epoch();
  // Not a day yet (with room for the clock to move on while the test runs): nothing at all.
  ASSERT_TRUE(kv()->set(now - 86390, kMonitorKey));
  markRead_->readBadgeCountMonitor();
  EXPECT_TRUE(auditRequests().empty());

  // A day: with no conversation it only moves the time and reports that nothing was found.
  ASSERT_TRUE(kv()->set(now - 86400, kMonitorKey));
  markRead_->readBadgeCountMonitor();
  EXPECT_TRUE(auditRequests().empty());
  EXPECT_GE(kv()->getInt64(kMonitorKey, 0), now);
  ASSERT_TRUE(Received::waitUntil([] { return !Received::reportsOf("abnormal_read_bagde_count").empty(); }));
  EXPECT_EQ(Received::reportsOf("abnormal_read_bagde_count").back().second, auditBody(false, "[]"));

  // 52 conversations with 3 read each: the 50 highest in the list are asked for, 20, 20 and 10 at a time.
  std::vector<std::string> byOrder;
  for (int i = 52; i >= 1; --i) {
    const std::string id = "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    store(id, 1000 + i, i, 3);
    byOrder.push_back(id);
  }
  ASSERT_TRUE(kv()->set(int64_t{0}, kMonitorKey));
  script(listing({{"c52", 2}, {"c51", 3}, {"stranger", 0}, {"c50", 9}}));
  script({{"status_code", 0}, {"no_body", true}});
  // c10 without setting info counts as 0; c01 is below the first 50 and is not judged.
  script(listing({{"c01", 0}, {"c10", -1}}));
  Received::clear();
  markRead_->readBadgeCountMonitor();
  const auto requests = auditRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], std::vector<std::string>(byOrder.begin(), byOrder.begin() + 20));
  EXPECT_EQ(requests[1], std::vector<std::string>(byOrder.begin() + 20, byOrder.begin() + 40));
  EXPECT_EQ(requests[2], std::vector<std::string>(byOrder.begin() + 40, byOrder.begin() + 50));
  ASSERT_TRUE(Received::waitUntil([] { return !Received::reportsOf("abnormal_read_bagde_count").empty(); }));
  EXPECT_EQ(Received::reportsOf("abnormal_read_bagde_count")[0].second, auditBody(true, R"(["c52","c10"])"));
  // Observing only: the local counts are as they were.
  EXPECT_EQ(op_->getCopyConversation("c52")->settingInfo.readBadgeCount, 3);
}

TEST_F(MarkReadServerTest, AFailedBatchEndsTheAuditWithoutEventOrTimeSoTheNextStartUpRunsItAgain) {
  for (int i = 1; i <= 25; ++i) store("c" + std::to_string(i), 1000 + i, i, 3);
  struct Case {
    const char* name;
    nlohmann::json second;  // the answer to the second request
  };
  const std::vector<Case> cases = {
      {"server refusal", {{"status_code", 5}, {"error_desc", "busy"}}},
      // Dropped once: the exchange goes out once, so nothing answers it later.
      {"no answer", {{"action", "drop"}, {"times", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kv()->set(int64_t{7}, kMonitorKey));
    script(listing({{"c25", 0}}));
    script(c.second);
    markRead_->readBadgeCountMonitor();
    EXPECT_EQ(kv()->getInt64(kMonitorKey, 0), 7);
  }
  // The next run goes through and is the only one reported.
  ASSERT_EQ(server_.control("POST", "/__control/overrides/clear", "{}").status, 200);
  script(listing({{"c25", 0}}));
  script(listing({}));
  const size_t before = auditRequests().size();
  markRead_->readBadgeCountMonitor();
  EXPECT_EQ(auditRequests().size() - before, 2u);
  ASSERT_TRUE(Received::waitUntil([] { return !Received::reportsOf("abnormal_read_bagde_count").empty(); }));
  const auto reports = Received::reportsOf("abnormal_read_bagde_count");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, auditBody(true, R"(["c25"])"));
}

}  // namespace
}  // namespace wevra

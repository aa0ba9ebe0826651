// The pull chains of one instance against the in-process IM server: paging, cursors, faults of the n-th
// page, a pull asked for while another runs, stranger refresh with its trim, and the first
// synchronisation of an inbox.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "platform/net/ws_client.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/db/database.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/receive_message.h"
#include "sdk/model/conversation.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/sync/init_chain_puller.h"
#include "sdk/sync/mix_chain_puller.h"
#include "sdk/sync/pull_manager.h"
#include "sdk/sync/stranger_chain_puller.h"
#include "tests/support/commit_refusal.h"
#include "tests/support/event_inbox.h"
#include "tests/support/eventually.h"
#include "tests/sync/held_requests.h"
#include "tools/server/im_server.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AskedPulls;
using test::eventually;
using test::Gate;

constexpr int64_t kUser = 5005;
constexpr int64_t kPeer = 6006;

// Host events of the instance under test.
class HostEvents : public test::EventInbox<HostEvents> {};

// The member tables of the conversation store, as the member service creates them: a trim marks the
// trimmed conversations' members deleted too.
class MemberTables : public IWithContext, public IDbMemberTables {
 public:
  MemberTables() : IWithContext(nullptr) {}
  int initDB(sqlite3* db) override {
    std::string err;
    return db_utils::execute_sql(
        db, "CREATE TABLE IF NOT EXISTS PARTICIPANT(conversation_id TEXT, user_id INTEGER, deleted INTEGER DEFAULT 0)",
        err);
  }
  bool upgradeDB(int, int) override { return true; }
  void downgradeDB(int, int) override {}
};

class PullChainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostEvents::reset();
    std::string tmpl = (fs::temp_directory_path() / "wevra-pull-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    tools::ImServerOptions options;
    options.io_threads = 2;
    auto port = server_.start(options);
    ASSERT_TRUE(port.ok()) << port.desc();
    server_.setRequestHook([this](const tools::ObservedRequest& request) {
      gate_.pass(request.cmd);
      return tools::HookAction::kAnswer;
    });
    control("seed", {{"users", {{{"id", kUser}, {"token", "tok"}}, {{"id", kPeer}, {"token", "tok-peer"}}}}});
    ctx_ = std::make_shared<CoreCtx>(
        ImOption(optionsFor(base_, "http://127.0.0.1:" + std::to_string(port.value()) + "/api")));
    ctx_->setCallback(&HostEvents::callback);
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    cursors_ = ctx_->resolve<CursorManager>(ServiceIdentity::kCursorManager);
    pulls_ = ctx_->resolve<PullManager>(ServiceIdentity::kPullManager);
    ASSERT_TRUE(op_ && cursors_ && pulls_);
  }
  // The options of the instance under test; a test changes a field and hands them back with updateOption.
  static ImBiz::ImOption optionsFor(const std::string& base, const std::string& apiUrl) {
    ImBiz::ImOption record;
    record.set_userid(std::to_string(kUser));
    record.set_localpath(base);
    record.set_token("tok");
    record.set_usetoken(true);
    record.set_apiurl(apiUrl);
    return record;
  }
  void openStores() {
    if (!ctx_->resolve<IDbMemberTables>(ServiceIdentity::kGroupMemberManager)) {
      ctx_->managed(ServiceIdentity::kGroupMemberManager, std::make_shared<MemberTables>());
    }
    op_->init(*ctx_->getOption());
    ASSERT_TRUE(op_->isInitSuccess());
  }
  void TearDown() override {
    gate_.open();
    if (ctx_) ctx_->release();
    pulls_.reset();
    cursors_.reset();
    op_.reset();
    ctx_.reset();
    server_.stop();
    fs::remove_all(base_);
  }

  json control(const std::string& path, const json& body) {
    auto result = server_.control("POST", "/__control/" + path, body.dump());
    EXPECT_EQ(result.status, 200) << path << ": " << result.body;
    return json::parse(result.body, nullptr, false);
  }
  static std::string convId(int64_t peer) { return "0:1:5005:" + std::to_string(peer); }
  // A one-to-one conversation with `messages` messages from the peer, in the given inbox.
  void seedConversation(int64_t peer, int32_t inbox, int messages) {
    json seeded = json::array();
    for (int m = 0; m < messages; ++m) {
      seeded.push_back({{"conversation_id", convId(peer)},
                        {"sender", kPeer},
                        {"content", "{\"text\":\"m\"}"},
                        {"client_message_id", convId(peer) + "-" + std::to_string(m)}});
    }
    control("seed", {{"conversations",
                      {{{"id", convId(peer)},
                        {"short_id", peer},
                        {"type", 1},
                        {"inbox_type", inbox},
                        {"members", {kUser, kPeer}}}}},
                     {"messages", seeded}});
  }
  // Holds the n-th request of a command at the gate until it opens; the others pass.
  void holdNth(int32_t cmd, int n) { gate_.holdNth(server_, cmd, n); }
  std::vector<im_proto::Request> requestsOf(int32_t cmd) const { return test::requestsOf(server_, cmd); }

  std::string base_;
  tools::ImServer server_;
  Gate gate_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> op_;
  std::shared_ptr<CursorManager> cursors_;
  std::shared_ptr<PullManager> pulls_;
};

TEST(MixChainProgressTest, AStreamThatClaimsMoreWithoutMovingItsCursorEndsTheRun) {
  using S = MixChainPuller::StreamStep;
  struct Case {
    const char* name;
    S recent, cmd, read;
    bool goOn, stalled;
  };
  const std::vector<Case> cases = {
      {"nothing more", {false, 5, 9}, {false, 1, 1}, {false, 0, 0}, false, false},
      {"recent moves", {true, 5, 9}, {false, 1, 1}, {false, 0, 0}, true, false},
      {"recent stuck", {true, 5, 5}, {false, 1, 1}, {false, 0, 0}, false, true},
      {"recent stuck, commands move", {true, 5, 5}, {true, 1, 3}, {false, 0, 0}, true, true},
      {"read state moves backwards", {false, 5, 5}, {false, 1, 1}, {true, 8, 7}, false, true},
  };
  for (const Case& c : cases) {
    bool stalled = false;
    EXPECT_EQ(MixChainPuller::shouldContinue(c.recent, c.cmd, c.read, &stalled), c.goOn) << c.name;
    EXPECT_EQ(stalled, c.stalled) << c.name;
  }
}

TEST_F(PullChainsTest, APullAskedForWhileAnotherRunsRunsOnceMoreAfterIt) {
  openStores();
  seedConversation(7001, 0, 2);
  seedConversation(7002, 1, 3);
  gate_.hold(im_proto::GET_USER_MESSAGE, 1);
  std::thread first([this] { pulls_->getUserMsg(0, MessageSource::kMixedPull); });
  ASSERT_TRUE(gate_.waitHeld(1));
  // Returns at once: the inbox is remembered, not pulled on this thread and not dropped.
  pulls_->getUserMsg(1, MessageSource::kMixedPull);
  EXPECT_EQ(cursors_->recentVersion(1), 0);
  gate_.open();
  first.join();

  const auto requests = requestsOf(im_proto::GET_USER_MESSAGE);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].inbox_type(), 0);
  EXPECT_EQ(requests[1].inbox_type(), 1);
  EXPECT_EQ(cursors_->recentVersion(0), 2);
  EXPECT_EQ(cursors_->recentVersion(1), 3);
  EXPECT_EQ(op_->getLocalMsgCounts(convId(7002)), 3);
}

TEST_F(PullChainsTest, AFailingOrStalledPageEndsTheRunWithoutLosingAMessage) {
  openStores();
  control("settings", {{"page_limit", 2}});
  struct Case {
    const char* name;
    json fault;
    int64_t requestsOfFirstRun;
    int64_t cursorAfterFirstRun;
  };
  // Each case on an inbox of its own, so each starts from cursors that never moved.
  const std::vector<Case> cases = {
      {"second page refused", {{"cmd", 2048}, {"nth", 2}, {"status_code", 500}}, 2, 2},
      {"first page stalls", {{"cmd", 2048}, {"nth", 1}, {"stall", true}}, 1, 0},
  };
  for (int32_t inbox = 0; inbox < static_cast<int32_t>(cases.size()); ++inbox) {
    const Case& c = cases[inbox];
    SCOPED_TRACE(c.name);
    const int64_t peer = 7010 + inbox;
    seedConversation(peer, inbox, 5);
    control("sync/faults/clear", json::object());
    control("sync/fault", c.fault);
    const int64_t before = server_.requestCount(im_proto::GET_USER_MESSAGE);
    pulls_->getUserMsg(inbox, MessageSource::kMixedPull);
    EXPECT_EQ(server_.requestCount(im_proto::GET_USER_MESSAGE) - before, c.requestsOfFirstRun);
    EXPECT_EQ(cursors_->recentVersion(inbox), c.cursorAfterFirstRun);
    EXPECT_EQ(op_->getLocalMsgCounts(convId(peer)), c.cursorAfterFirstRun);
    // The next pull starts where the stored cursor says and brings the rest.
    pulls_->getUserMsg(inbox, MessageSource::kMixedPull);
    EXPECT_EQ(cursors_->recentVersion(inbox), 5);
    EXPECT_EQ(op_->getLocalMsgCounts(convId(peer)), 5);
  }
}

TEST_F(PullChainsTest, AnAnswerWithoutItsInboxFilesTheCursorsUnderTheInboxAskedFor) {
  openStores();
  seedConversation(7004, 1, 2);
  control("sync/fault", {{"cmd", 2048}, {"omit_inbox_type", true}});
  pulls_->getUserMsg(1, MessageSource::kMixedPull);
  EXPECT_EQ(cursors_->recentVersion(1), 2);
  EXPECT_EQ(cursors_->recentVersion(0), 0);
}

TEST_F(PullChainsTest, UnderTheDualCursorSwitchOnlyTheRadicalCursorRunsAheadOfAPage) {
  ImBiz::ImOption record = optionsFor(base_, ctx_->getOption()->getApiUrl());
  record.set_abvalues("{\"recent_cursor_opt\":true}");
  ctx_->updateOption(ImOption(record));
  openStores();
  seedConversation(7400, 0, 3);
  pulls_->pullMsgWhenColdLaunch();
  EXPECT_EQ(cursors_->recentVersion(0), 3);
  EXPECT_EQ(cursors_->radicalRecentVersion(0), 3);

  // A radical cursor ahead (a push applied out of order) does not move where the next run starts.
  cursors_->setRadicalRecentVersion(0, 100);
  control("message", {{"conversation_id", convId(7400)},
                      {"sender", kPeer},
                      {"content", "{\"text\":\"m\"}"},
                      {"client_message_id", "late"},
                      {"push", false}});
  pulls_->getUserMsg(0, MessageSource::kMixedPull);
  const auto requests = requestsOf(im_proto::GET_USER_MESSAGE);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().body().get_user_message().version(), 3);
  EXPECT_EQ(cursors_->recentVersion(0), 4);
  EXPECT_EQ(cursors_->radicalRecentVersion(0), 100);
  EXPECT_EQ(op_->getLocalMsgCounts(convId(7400)), 4);
}

// When the long connection first connects, measured against the cold launch.
enum class FirstConnect { kBeforeTheColdLaunch, kWhileItRuns, kAfterItsPulls, kAfterAnOfflineStart };

struct ConnectCase {
  const char* name;
  FirstConnect first;
};
void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class LongConnectionPullTest : public PullChainsTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(LongConnectionPullTest, TheLongConnectionComingBackPullsEveryInboxOnceAfterTheColdLaunch) {
  ImBiz::ImOption record = optionsFor(base_, ctx_->getOption()->getApiUrl());
  record.add_inboxtype("0");
  record.add_inboxtype("1");
  ctx_->updateOption(ImOption(record));
  openStores();
  seedConversation(7700, 0, 1);
  seedConversation(7701, 1, 1);
  using S = halvane::WSConnectionState;
  auto state = [this](S s) { pulls_->onWsConnectStatusChange(static_cast<int32_t>(s)); };
  auto inboxesPulled = [this] {
    std::vector<int32_t> inboxes;
    for (const auto& request : requestsOf(im_proto::GET_USER_MESSAGE)) inboxes.push_back(request.inbox_type());
    return inboxes;
  };
  // One message in each inbox that the server pushes to nobody.
  auto storeUnpushed = [this](const std::string& tag) {
    for (int32_t inbox : {0, 1}) {
      control("message", {{"conversation_id", convId(7700 + inbox)},
                          {"sender", kPeer},
                          {"content", "{\"text\":\"m\"}"},
                          {"client_message_id", tag + "-" + std::to_string(inbox)},
                          {"push", false}});
    }
  };
  auto storedInEveryInbox = [this](const std::string& tag) {
    return eventually([&] {
      for (int32_t inbox : {0, 1}) {
        if (!op_->getCopyMessageWithClientId(convId(7700 + inbox), tag + "-" + std::to_string(inbox))) return false;
      }
      return true;
    });
  };
  // The first connect after messages were stored that no pull of the cold launch asked for.
  auto connectAfterMessagesMeanwhile = [&] {
    storeUnpushed("meanwhile");
    state(S::kConnecting);
    state(S::kConnected);
    EXPECT_TRUE(storedInEveryInbox("meanwhile"));
  };

  // The cold launch's own pull of each inbox comes first in every case.
  std::vector<int32_t> expected = {0, 1};
  switch (GetParam().first) {
    case FirstConnect::kBeforeTheColdLaunch:
      // Up, lost and back before anything was pulled: the cold launch's pulls come after it and miss nothing.
      state(S::kConnecting);
      state(S::kConnected);
      state(S::kDisconnected);
      state(S::kConnecting);
      state(S::kConnected);
      pulls_->pullMsgWhenColdLaunch();
      break;
    case FirstConnect::kWhileItRuns: {
      // Up, lost and back while the cold launch's pull of inbox 0 is out: inbox 0 may have missed pushes and
      // is pulled once more after the cold launch's end; the pull of inbox 1 comes after the connect anyway.
      gate_.hold(im_proto::GET_USER_MESSAGE, 1);
      std::thread launch([this] { pulls_->pullMsgWhenColdLaunch(); });
      EXPECT_TRUE(gate_.waitHeld(1));
      state(S::kConnecting);
      state(S::kConnected);
      state(S::kDisconnected);
      state(S::kConnecting);
      state(S::kConnected);
      EXPECT_EQ(server_.requestCount(im_proto::GET_USER_MESSAGE), 1);
      gate_.open();
      launch.join();
      expected = {0, 1, 0};
      break;
    }
    case FirstConnect::kAfterItsPulls:
      pulls_->pullMsgWhenColdLaunch();
      connectAfterMessagesMeanwhile();
      expected = {0, 1, 0, 1};
      break;
    case FirstConnect::kAfterAnOfflineStart:
      // Every request of the cold launch fails; the data-init event still reports success.
      control("override", {{"cmd", im_proto::GET_MESSAGE_BY_INIT}, {"status_code", 5}});
      control("override", {{"cmd", im_proto::GET_USER_MESSAGE}, {"status_code", 5}});
      pulls_->pullMsgWhenColdLaunch();
      EXPECT_TRUE(pulls_->isDataInitSuccess());
      // Each inbox's refused init page is tried once more in the background; that try must fail too, or it
      // would bring the conversations' messages instead of the connect.
      ASSERT_TRUE(eventually([&] { return server_.requestCount(im_proto::GET_MESSAGE_BY_INIT) >= 4; }));
      control("overrides/clear", json::object());
      connectAfterMessagesMeanwhile();
      expected = {0, 1, 0, 1};
      break;
  }
  ASSERT_TRUE(eventually([&] { return inboxesPulled().size() >= expected.size(); }));
  EXPECT_EQ(inboxesPulled(), expected);

  // Messages stored while the connection was down come with the pulls of its return, in every inbox.
  storeUnpushed("lost");
  state(S::kDisconnected);
  state(S::kConnecting);
  state(S::kConnected);
  EXPECT_TRUE(storedInEveryInbox("lost"));
  expected.insert(expected.end(), {0, 1});
  ASSERT_TRUE(eventually([&] { return inboxesPulled().size() >= expected.size(); }));
  EXPECT_EQ(inboxesPulled(), expected);
}

INSTANTIATE_TEST_SUITE_P(FirstConnect, LongConnectionPullTest,
                         ::testing::Values(ConnectCase{"before_the_cold_launch", FirstConnect::kBeforeTheColdLaunch},
                                           ConnectCase{"while_it_runs", FirstConnect::kWhileItRuns},
                                           ConnectCase{"after_its_pulls", FirstConnect::kAfterItsPulls},
                                           ConnectCase{"after_an_offline_start", FirstConnect::kAfterAnOfflineStart}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PullChainsTest, TheLoadMoreCursorIsComparedAndSetAsOneStep) {
  openStores();
  EXPECT_TRUE(cursors_->compareAndSetStrangerLoadMoreVersion(1, -1, 50));
  EXPECT_FALSE(cursors_->compareAndSetStrangerLoadMoreVersion(1, -1, 70));
  EXPECT_EQ(cursors_->strangerLoadMoreVersion(1), 50);
  EXPECT_TRUE(cursors_->compareAndSetStrangerLoadMoreVersion(2, 50, 20));
  EXPECT_EQ(cursors_->strangerLoadMoreVersion(1), 20);
}

TEST_F(PullChainsTest, TheInitChainPullsFourPagesInlineAndTheRestInTheBackgroundAskingAFailedPageAgain) {
  openStores();
  for (int i = 0; i < 7; ++i) seedConversation(7100 + i, 0, 1);
  control("sync/settings", {{"init_page_size", 1}, {"pinned", {convId(7106)}}});
  control("sync/fault", {{"cmd", 2043}, {"nth", 2}, {"status_code", 500}});
  pulls_->pullMsgWhenColdLaunch();
  EXPECT_TRUE(pulls_->isDataInitSuccess());
  ASSERT_TRUE(eventually([&] { return !cursors_->hasMoreWithInitChain(0); }));
  std::vector<int32_t> pages;
  for (const auto& request : requestsOf(im_proto::GET_MESSAGE_BY_INIT))
    pages.push_back(request.body().message_by_init().page());
  EXPECT_EQ(pages, (std::vector<int32_t>{1, 2, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(cursors_->pageWithInitChain(0), 8);
  EXPECT_EQ(cursors_->nextVersion(0), 0);
  for (int i = 0; i < 7; ++i) EXPECT_NE(op_->getCopyConversation(convId(7100 + i)), nullptr) << i;
  // Last messages go to the host page by page up to page 4; after it only those of pinned conversations.
  auto announced = [](const std::string& id) {
    for (const auto& e : HostEvents::of(ImBiz::onBatchUpdateConvMsg)) {
      if (e.resp().SerializeAsString().find(id) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return announced(convId(7106)); }));
  EXPECT_TRUE(announced(convId(7100)));
  EXPECT_TRUE(announced(convId(7103)));
  EXPECT_FALSE(announced(convId(7104)));
  EXPECT_FALSE(announced(convId(7105)));

  const auto init = HostEvents::of(ImBiz::onDataInit);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(init[0].resp().datainitresp().issuccess());
  std::set<std::string> labels;
  for (const auto& measure : init[0].resp().datainitresp().timemeasureresult()) labels.insert(measure.lable());
  EXPECT_TRUE(labels.contains("sdkStartInitData"));
  EXPECT_TRUE(labels.contains("sdkInitDataDone"));
}

TEST_F(PullChainsTest, TheInitChainMovesByItsPageNumberWhateverVersionsItsPagesName) {
  openStores();
  control("sync/settings", {{"init_page_size", 1}});
  constexpr int kConversations = 7;
  constexpr int32_t kEmptyRun = InitChainPuller::kMaxEmptyPagesInARow;
  struct Case {
    const char* name;
    json shape;  // the server's paging of 2043 (none: its own falling version)
    int32_t pages;
    bool hasMoreAfter;
    int64_t nextVersionAfter;
  };
  // Each case on an inbox of its own, so each starts from cursors that never moved.
  const std::vector<Case> cases = {
      {"a falling version", json(), kConversations, false, 0},
      {"one version for every page", {{"next_versions", {1000}}}, kConversations, false, 1000},
      {"a version that rises: the stored one stays",
       {{"next_versions", {10, 20, 30, 40, 50, 60, 70}}},
       kConversations,
       false,
       10},
      {"versions that cycle", {{"next_versions", {5, 3}}}, kConversations, false, 3},
      {"empty pages that claim more", {{"empty_pages", {2, 3, 6}}}, kConversations + 3, false, 0},
      // The run ends after a run of empty pages; their positions are kept, so nothing is asked twice.
      {"a chain without end", {{"endless", true}}, kConversations + kEmptyRun, true, 0},
  };
  for (int32_t inbox = 0; inbox < static_cast<int32_t>(cases.size()); ++inbox) {
    const Case& c = cases[inbox];
    SCOPED_TRACE(c.name);
    auto conversation = [inbox](int k) { return 7500 + 10 * inbox + k; };
    for (int k = 0; k < kConversations; ++k) seedConversation(conversation(k), inbox, 1);
    control("sync/faults/clear", json::object());
    if (!c.shape.is_null()) {
      json shape = c.shape;
      shape["cmd"] = 2043;
      control("sync/paging", shape);
    }
    const size_t before = requestsOf(im_proto::GET_MESSAGE_BY_INIT).size();
    auto chain = std::make_shared<InitChainPuller>(ctx_.get());
    chain->pull(inbox);
    // Pages from the fifth on come in the background; the page cursor is stored last.
    ASSERT_TRUE(eventually([&] { return cursors_->pageWithInitChain(inbox) == c.pages + 1; }));
    ASSERT_TRUE(eventually([&] { return cursors_->hasMoreWithInitChain(inbox) == c.hasMoreAfter; }));
    std::vector<int32_t> pages;
    const auto requests = requestsOf(im_proto::GET_MESSAGE_BY_INIT);
    for (size_t i = before; i < requests.size(); ++i) pages.push_back(requests[i].body().message_by_init().page());
    std::vector<int32_t> expected(static_cast<size_t>(c.pages));
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(pages, expected);
    // The first page goes without a version; each later one with the lowest version named so far.
    EXPECT_FALSE(requests[before].body().message_by_init().has_version());
    EXPECT_EQ(cursors_->nextVersion(inbox), c.nextVersionAfter);
    for (int k = 0; k < kConversations; ++k) {
      EXPECT_EQ(op_->getLocalMsgCounts(convId(conversation(k))), 1) << k;
    }
  }
}

TEST_F(PullChainsTest, AnInitChainAtItsPageCapAsksNothingMore) {
  openStores();
  seedConversation(7600, 0, 1);
  cursors_->setPageWithInitChain(0, InitChainPuller::kMaxPage + 1);
  auto chain = std::make_shared<InitChainPuller>(ctx_.get());
  // Nothing is asked and no continuation is posted, though the chain still claims more.
  chain->pull(0);
  EXPECT_EQ(server_.requestCount(im_proto::GET_MESSAGE_BY_INIT), 0);
  EXPECT_TRUE(cursors_->hasMoreWithInitChain(0));

  // The last page within the cap is still asked for.
  cursors_->setPageWithInitChain(1, InitChainPuller::kMaxPage);
  chain->pull(1);
  ASSERT_TRUE(eventually([&] { return !cursors_->hasMoreWithInitChain(1); }));
  const auto requests = requestsOf(im_proto::GET_MESSAGE_BY_INIT);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body().message_by_init().page(), InitChainPuller::kMaxPage);
}

TEST_F(PullChainsTest, PagesAfterTheFourthDoNotHoldUpTheColdLaunch) {
  openStores();
  for (int i = 0; i < 6; ++i) seedConversation(7200 + i, 0, 1);
  control("sync/settings", {{"init_page_size", 1}});
  // Let pages 1 to 4 through, hold page 5.
  holdNth(im_proto::GET_MESSAGE_BY_INIT, 5);
  pulls_->pullMsgWhenColdLaunch();
  ASSERT_TRUE(gate_.waitHeld(1));
  // The cold launch came back while page 5 is still at the server.
  EXPECT_EQ(cursors_->pageWithInitChain(0), 5);
  EXPECT_TRUE(HostEvents::waitFor(ImBiz::onDataInit));
  gate_.open();
  // The last page stores that the chain ended before it stores its position: wait for both.
  ASSERT_TRUE(eventually([&] { return !cursors_->hasMoreWithInitChain(0) && cursors_->pageWithInitChain(0) == 7; }))
      << "page " << cursors_->pageWithInitChain(0);
  EXPECT_EQ(cursors_->pageWithInitChain(0), 7);
}

// A conversation of an init page that the store refuses comes with no later page: the page keeps its
// position, stores none of its messages, announces nothing of the conversation (its members, event 27) and
// is asked for again; once the store takes it, each is stored and announced once. The conversations are a
// unit of their own, so a conversation without a message on its page counts as much as one with them, and
// a refused COMMIT of the conversation store (the message store then has nothing of the unit) as much as a
// refused row.
struct InitPageRefusal {
  const char* name;
  int messages;
  bool commitRefused;  // else the conversation's row
};

class InitPageRefusalTest : public PullChainsTest, public ::testing::WithParamInterface<InitPageRefusal> {};

INSTANTIATE_TEST_SUITE_P(Refusals, InitPageRefusalTest,
                         ::testing::Values(InitPageRefusal{"ARefusedRowWithMessages", 2, false},
                                           InitPageRefusal{"ARefusedRowWithoutAMessage", 0, false},
                                           InitPageRefusal{"ARefusedCommitWithMessages", 2, true},
                                           InitPageRefusal{"ARefusedCommitWithoutAMessage", 0, true}),
                         [](const ::testing::TestParamInfo<InitPageRefusal>& info) { return info.param.name; });

TEST_P(InitPageRefusalTest, AnInitPageWithARefusedConversationIsAskedForAgain) {
  const InitPageRefusal& c = GetParam();
  test::CommitRefusal commits;
  openStores();
  seedConversation(7300, 0, c.messages);
  // A trigger in the conversation store itself, so the instance's own connection fails that row.
  sqlite3* db = nullptr;
  const std::string user = std::to_string(kUser);
  const std::string file = (fs::path(base_) / user / NOLVA_IM_CONV_DB_NAME).string();
  ASSERT_EQ(db_utils::open_db(file, Tavrin::getSha256(user, true), &db, true), SQLITE_OK);
  std::string err;
  if (c.commitRefused) {
    commits.refuseNext(1000);
  } else {
    const std::string trigger = "CREATE TRIGGER refuse_conv BEFORE INSERT ON CONV_LIST WHEN NEW.conversation_id = '" +
                                convId(7300) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
    ASSERT_EQ(db_utils::execute_sql(db, trigger, err), 0) << err;
  }
  // The continuation's request for the page waits at the server until the refusal is lifted.
  holdNth(im_proto::GET_MESSAGE_BY_INIT, 2);

  auto chain = std::make_shared<InitChainPuller>(ctx_.get());
  chain->pull(0);
  EXPECT_EQ(cursors_->pageWithInitChain(0), 1);
  EXPECT_TRUE(cursors_->hasMoreWithInitChain(0));
  EXPECT_EQ(op_->getCopyConversation(convId(7300)), nullptr);
  EXPECT_EQ(op_->getLocalMsgCounts(convId(7300)), 0);
  ASSERT_TRUE(gate_.waitHeld(1));
  // Everything raised so far reached the host before this marker.
  ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)->onUpdateConversationMinIndex("marker", 1);
  ASSERT_TRUE(HostEvents::waitFor(ImBiz::onUpdateConversationMinIndex));
  EXPECT_TRUE(HostEvents::of(ImBiz::onAddConversationMembers).empty());
  EXPECT_TRUE(HostEvents::of(ImBiz::onUpdateConversationMemberCallback).empty());

  commits.refuseNext(0);
  if (!c.commitRefused) {
    ASSERT_EQ(db_utils::execute_sql(db, "DROP TRIGGER refuse_conv", err), 0) << err;
  }
  sqlite3_close_v2(db);
  gate_.open();
  ASSERT_TRUE(eventually([&] { return cursors_->pageWithInitChain(0) == 2; }));
  std::vector<int32_t> pages;
  for (const auto& request : requestsOf(im_proto::GET_MESSAGE_BY_INIT))
    pages.push_back(request.body().message_by_init().page());
  EXPECT_EQ(pages, (std::vector<int32_t>{1, 1}));
  EXPECT_NE(op_->getCopyConversation(convId(7300)), nullptr);
  EXPECT_EQ(op_->getLocalMsgCounts(convId(7300)), c.messages);
  // The members once, when they were stored.
  ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)->onUpdateConversationMinIndex("marker", 2);
  ASSERT_TRUE(HostEvents::waitForCount(
      [](const ImBiz::ImEventData& e) { return e.type() == ImBiz::onUpdateConversationMinIndex; }, 2));
  EXPECT_EQ(HostEvents::of(ImBiz::onAddConversationMembers).size(), 1u);
  EXPECT_TRUE(HostEvents::of(ImBiz::onUpdateConversationMemberCallback).empty());
}

// A command the stores refused in a mixed pull's answer, in its command part or left unstored because the
// message part before it was refused, holds the command stream: the next command pushed (which the stores
// would take) waits for the pull instead of storing the command cursor past it. The pull once the refusal
// ended brings both, in order: the refused delete is applied, and the cursor ends on the pushed command.
TEST_F(PullChainsTest, ACommandOfARefusedAnswerIsNotPassedByTheNextPushedCommand) {
  struct Case {
    const char* name;
    bool commandRefused;  // else the new message before it
  };
  // One instance for both: the second refusal comes after the pull covered the first one.
  const Case cases[] = {{"the command part refused", true}, {"the message part before it refused", false}};
  openStores();
  auto asked = std::make_shared<AskedPulls>();
  ctx_->managed(ServiceIdentity::kPullManager, asked);
  auto receiver = ctx_->resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
  ASSERT_NE(receiver, nullptr);
  MixChainPuller chain(ctx_.get());
  const std::string user = std::to_string(kUser);
  sqlite3* db = nullptr;
  const std::string file = (fs::path(base_) / user / NOLVA_IM_MESSAGE_DB_NAME).string();
  ASSERT_EQ(db_utils::open_db(file, Tavrin::getSha256(user, true), &db, true), SQLITE_OK);
  int64_t cmdIndex = 0;
  int64_t peer = 7500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conv = convId(++peer);
    const std::string target = conv + "-0";
    const std::string fresh = conv + "-new";
    // A command of the user's own stream, as another device of the user makes it; pushed to nobody.
    auto addCommand = [&](const std::string& clientId, const json& content) {
      control("message", {{"conversation_id", conv},
                          {"sender", kUser},
                          {"message_type", 50001},
                          {"content", content.dump()},
                          {"client_message_id", clientId},
                          {"to", {kUser}},
                          {"push", false}});
      return ++cmdIndex;
    };
    seedConversation(peer, 0, 1);
    chain.pull(0, MessageSource::kMixedPull);
    auto stored = op_->getCopyMessageWithClientId(conv, target);
    ASSERT_NE(stored, nullptr);
    const int64_t recentBefore = cursors_->recentVersion(0);
    const int64_t cmdBefore = cursors_->cmdVersion(0);
    ASSERT_EQ(cmdBefore, cmdIndex);
    // One answer brings a new message and, in its command part, the delete of the stored one.
    control("message", {{"conversation_id", conv},
                        {"sender", kPeer},
                        {"content", "{\"text\":\"new\"}"},
                        {"client_message_id", fresh},
                        {"push", false}});
    addCommand(conv + "-delete", {{"command_type", 2},
                                  {"conversation_id", conv},
                                  {"message_id", static_cast<int64_t>(stored->serverId.value())}});
    const std::string refusal = c.commandRefused ? "BEFORE UPDATE ON message_meta WHEN OLD.msg_uuid = '" + target + "'"
                                                 : "BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = '" + fresh + "'";
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(
                  db, "CREATE TRIGGER refuse_one " + refusal + " BEGIN SELECT RAISE(ABORT, 'refused'); END", err),
              0)
        << err;
    chain.pull(0, MessageSource::kMixedPull);
    EXPECT_EQ(cursors_->cmdVersion(0), cmdBefore);

    // The user's other device marks the conversation read: that command is pushed.
    const json markRead = {{"command_type", 1}, {"conversation_id", conv}, {"read_index", 20000}};
    const int64_t pushedIndex = addCommand(conv + "-read", markRead);
    auto pushed = std::make_shared<im_proto::Response>();
    pushed->set_cmd(500);
    pushed->set_inbox_type(0);
    auto* notify = pushed->mutable_body()->mutable_has_new_message_notify();
    notify->set_cmd_message_index(pushedIndex);
    auto* body = notify->mutable_message();
    body->set_conversation_id(conv);
    body->set_conversation_type(1);
    body->set_conversation_short_id(peer);
    body->set_message_type(50001);
    body->set_sender(kUser);
    body->set_content(markRead.dump());
    (*body->mutable_ext())["s:client_message_id"] = conv + "-read";
    const int askedBefore = asked->asked.load();
    receiver->onNewMessageFromPush(pushed);
    EXPECT_TRUE(eventually([&] { return asked->asked.load() == askedBefore + 1; }));
    EXPECT_EQ(cursors_->cmdVersion(0), cmdBefore);
    EXPECT_NE(op_->getCopyConversation(conv)->settingInfo.readIndex, 20000);

    ASSERT_EQ(db_utils::execute_sql(db, "DROP TRIGGER refuse_one", err), 0) << err;
    chain.pull(0, MessageSource::kMixedPull);
    EXPECT_EQ(op_->getCopyMessageWithClientId(conv, target), nullptr);
    EXPECT_NE(op_->getCopyMessageWithClientId(conv, fresh), nullptr);
    EXPECT_EQ(op_->getCopyConversation(conv)->settingInfo.readIndex, 20000);
    EXPECT_EQ(cursors_->cmdVersion(0), pushedIndex);
    EXPECT_EQ(cursors_->recentVersion(0), recentBefore + 1);
  }
  sqlite3_close_v2(db);
}

TEST_F(PullChainsTest, WithoutOpenStoresNothingIsPulledAndTheDataInitEventSaysWhy) {
  seedConversation(7300, 0, 1);
  pulls_->pullMsgWhenColdLaunch();
  ASSERT_TRUE(HostEvents::waitFor(ImBiz::onDataInit));
  const auto init = HostEvents::of(ImBiz::onDataInit);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_FALSE(init[0].resp().datainitresp().issuccess());
  EXPECT_FALSE(init[0].resp().datainitresp().error().empty());
  EXPECT_EQ(server_.requestCount(im_proto::GET_MESSAGE_BY_INIT), 0);
  EXPECT_EQ(server_.requestCount(im_proto::GET_USER_MESSAGE), 0);

  // Nor do the entries of a push gap, a notify or the host, nor the stranger walk itself (which the posted
  // refresh runs), with a stranger waiting on the server.
  control("sync/stranger", {{"user_id", kUser},
                            {"conversations",
                             {{{"id", convId(9101)},
                               {"short_id", 9101},
                               {"version", 5},
                               {"messages", {{{"sender", 9101}, {"content", "{\"text\":\"hi\"}"}}}}}}}});
  pulls_->getUserMsg(0, MessageSource::kMixedPull);
  pulls_->refreshStrangerConvs(1);
  pulls_->loadMoreStrangerConvs(1);
  auto chain = std::make_shared<StrangerChainPuller>(ctx_.get());
  chain->pull(1);
  chain->refresh(1);
  chain->loadMore(1);
  EXPECT_EQ(server_.requestCount(im_proto::GET_USER_MESSAGE), 0);
  EXPECT_EQ(server_.requestCount(im_proto::GET_RECENT_STRANGER_MESSAGE), 0);
  EXPECT_EQ(cursors_->strangerVersion(1), 0);
}

TEST_F(PullChainsTest, ARefreshWalksTheStrangerBoxTrimsItTo200AndLoadMoreResumesBelowTheKeptOnes) {
  openStores();
  json strangers = json::array();
  for (int v = 1; v <= 230; ++v) {
    strangers.push_back({{"id", convId(8000 + v)},
                         {"short_id", 8000 + v},
                         {"version", v},
                         {"badge_count", 1},
                         {"messages", {{{"sender", 8000 + v}, {"content", "{\"text\":\"hi\"}"}}}}});
  }
  control("sync/stranger", {{"user_id", kUser}, {"conversations", strangers}});
  control("sync/settings", {{"stranger_page_size", 120}});
  pulls_->refreshStrangerConvs(1);
  ASSERT_TRUE(HostEvents::waitFor(ImBiz::onBatchDeleteConversations));

  // Two pages newest first, the second starting below the first one's oldest version.
  const auto pages = requestsOf(im_proto::GET_RECENT_STRANGER_MESSAGE);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].body().get_recent_stranger_message().earliest_stranger_version(), 0);
  EXPECT_EQ(pages[1].body().get_recent_stranger_message().latest_stranger_version(), 111);
  EXPECT_EQ(pages[0].body().get_recent_stranger_message().source(), "code_up");
  EXPECT_EQ(cursors_->strangerVersion(1), 230);

  const auto deleted = HostEvents::of(ImBiz::onBatchDeleteConversations);
  ASSERT_EQ(deleted.size(), 1u);
  std::set<std::string> ids(deleted[0].resp().batchdeleteconversationsresp().convids().begin(),
                            deleted[0].resp().batchdeleteconversationsresp().convids().end());
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_TRUE(ids.contains(convId(8001)));
  EXPECT_TRUE(ids.contains(convId(8030)));
  EXPECT_FALSE(ids.contains(convId(8031)));
  EXPECT_EQ(op_->queryStrangerConversations().size(), 200u);
  // The oldest kept conversation is where load more starts.
  EXPECT_EQ(cursors_->strangerLoadMoreVersion(1), 31);
  pulls_->loadMoreStrangerConvs(1);
  const auto all = requestsOf(im_proto::GET_RECENT_STRANGER_MESSAGE);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].body().get_recent_stranger_message().latest_stranger_version(), 31);
  EXPECT_EQ(all[2].body().get_recent_stranger_message().earliest_stranger_version(), 0);
  EXPECT_EQ(cursors_->strangerLoadMoreVersion(1), 1);
}

TEST_F(PullChainsTest, ALoopTickIsSkippedWhileThePreviousOneStillRuns) {
  openStores();
  pulls_->pullMsgWhenColdLaunch();
  ASSERT_TRUE(pulls_->isDataInitSuccess());
  const int64_t before = server_.requestCount(im_proto::GET_USER_MESSAGE);
  gate_.hold(im_proto::GET_USER_MESSAGE, 1);
  pulls_->setLoopingIntervalMs(20);
  pulls_->loopingPullMsg();
  // The first tick comes at once; its pull waits at the server.
  ASSERT_TRUE(gate_.waitHeld(1));
  // Twenty intervals pass meanwhile: none of their ticks sends anything (no second pull, no probe).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(server_.requestCount(im_proto::GET_USER_MESSAGE) - before, 1);
  gate_.open();
  // Then the held tick ends with its probe, and the loop goes on.
  EXPECT_TRUE(eventually([&] { return server_.requestCount(im_proto::GET_USER_MESSAGE) - before >= 4; }));
}

TEST_F(PullChainsTest, AStrangerRefreshAskedForByANotifyRunsOffTheCallersThread) {
  openStores();
  control("sync/stranger", {{"user_id", kUser},
                            {"conversations",
                             {{{"id", convId(9201)},
                               {"short_id", 9201},
                               {"version", 5},
                               {"messages", {{{"sender", 9201}, {"content", "{\"text\":\"hi\"}"}}}}}}}});
  gate_.hold(im_proto::GET_RECENT_STRANGER_MESSAGE, 1);
  // The push handler's single thread asks: it gets its thread back while the refresh waits at the server.
  auto asked = std::async(std::launch::async, [this] { pulls_->refreshStrangerConvs(1); });
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(gate_.waitHeld(1));
  gate_.open();
  EXPECT_TRUE(eventually([&] { return cursors_->strangerVersion(1) == 5; }));
}

TEST_F(PullChainsTest, TheStrangerTrimWaitsItsIntervalAndNeverRunsInsideTheStrangerBox) {
  openStores();
  StrangerChainPuller::resetLastTrimForTest();
  auto strangers = [](int from, int to) {
    json list = json::array();
    for (int v = from; v <= to; ++v) {
      list.push_back({{"id", convId(8000 + v)},
                      {"short_id", 8000 + v},
                      {"version", v},
                      {"messages", {{{"sender", 8000 + v}, {"content", "{\"text\":\"hi\"}"}}}}});
    }
    return list;
  };
  control("sync/settings", {{"stranger_page_size", 120}});
  StrangerChainPuller chain(ctx_.get());
  control("sync/stranger", {{"user_id", kUser}, {"conversations", strangers(1, 230)}});
  chain.refresh(1);
  EXPECT_EQ(op_->queryStrangerConversations().size(), 200u);

  // Within the interval of the last trim: 30 more are kept.
  control("sync/stranger", {{"user_id", kUser}, {"conversations", strangers(231, 260)}});
  chain.refresh(1);
  EXPECT_EQ(op_->queryStrangerConversations().size(), 230u);

  // Past the interval, but the host shows the stranger box: nothing is trimmed under its eyes.
  StrangerChainPuller::resetLastTrimForTest();
  ctx_->setInStrangerBox(true);
  chain.refresh(1);
  EXPECT_EQ(op_->queryStrangerConversations().size(), 230u);

  ctx_->setInStrangerBox(false);
  chain.refresh(1);
  EXPECT_EQ(op_->queryStrangerConversations().size(), 200u);
}

TEST_F(PullChainsTest, AStrangerWalkThatDoesNotMoveDownEnds) {
  openStores();
  control("sync/stranger",
          {{"user_id", kUser}, {"conversations", {{{"id", convId(9001)}, {"short_id", 9001}, {"version", 5}}}}});
  // Every page claims more and names the bound it was asked with as the next one.
  control("sync/fault", {{"cmd", 2047}, {"nth", 1}, {"times", 100}, {"stall", true}});
  StrangerChainPuller chain(ctx_.get());
  chain.refresh(1);
  EXPECT_EQ(server_.requestCount(im_proto::GET_RECENT_STRANGER_MESSAGE), 1);
  EXPECT_EQ(cursors_->strangerVersion(1), 5);
}

}  // namespace
}  // namespace wevra

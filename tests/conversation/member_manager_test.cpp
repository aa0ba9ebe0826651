// The member manager inside one instance, against the in-process IM server: first member pages merged with a
// conversation announce new and changed members, removals edit the stored conversation and the tables, and
// the pass after the first synchronisation downloads member lists before it turns the per-conversation
// refreshes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/conversation/group_member_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"
#include "tests/support/event_inbox.h"
#include "tests/support/eventually.h"
#include "tests/utils/log_capture.h"
#include "tools/server/im_server.h"

namespace wevra {
namespace {

constexpr int64_t kSelf = 5005;
constexpr const char* kToken = "tok-5005";
constexpr const char* kGroup = "g-1";
constexpr int64_t kShortId = 77;

class Events {
 public:
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = test::takeNotify(size, data, notify);
    std::lock_guard lock(mutex_);
    if (parsed && notify.type() == ImBiz::event) got_.push_back(notify.eventdata());
    if (parsed && notify.type() == ImBiz::callback) answered_.push_back(notify.callbackdata().reqid());
    changed_.notify_all();
  }
  static void reset() {
    std::lock_guard lock(mutex_);
    got_.clear();
    answered_.clear();
  }
  static bool waitAnswer(int32_t reqId) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return std::find(answered_.begin(), answered_.end(), reqId) != answered_.end(); });
  }
  // The member, conversation and receipt events received until `count` of them came (or the limit passed).
  static std::vector<ImBiz::ImEventData> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return relevant_().size() >= count; });
    return relevant_();
  }

 private:
  static std::vector<ImBiz::ImEventData> relevant_() {
    std::vector<ImBiz::ImEventData> out;
    for (const auto& e : got_) {
      const int type = e.type();
      if (type == 13 || type == 16 || type == 26 || type == 27 || type == 28) out.push_back(e);
    }
    return out;
  }
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::vector<ImBiz::ImEventData> got_;
  static inline std::vector<int32_t> answered_;
};

std::vector<int64_t> ids(const ImBiz::ConversationMemberListResp& list) {
  std::vector<int64_t> out;
  for (const auto& m : list.members()) out.push_back(m.userid());
  return out;
}

// Captures the log as well, for the failure lines of the member-index answers.
class MemberManagerTest : public test::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    Events::reset();
    dir_ = std::filesystem::temp_directory_path() / ("wevra_member_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    server_.store().addUser(kSelf, kToken);
    std::vector<int64_t> members = {kSelf};
    for (int64_t id = 1001; members.size() < 150; ++id) members.push_back(id);
    server_.store().addConversation({kGroup, kShortId, 2, 0, members});
    tools::ImServerOptions options;
    auto port = server_.start(options);
    ASSERT_TRUE(port.ok());
    const std::string host = "127.0.0.1:" + std::to_string(*port);
    ImBiz::ImOption record;
    record.set_userid(std::to_string(kSelf));
    record.set_localpath(dir_.string());
    record.set_apiurl("http://" + host + "/api");
    record.set_quorlaneurl("ws://" + host + "/ws");
    record.set_usetoken(true);
    record.set_token(kToken);
    record.set_imserviceid(1);
    record.set_immethodid(1);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&Events::callback);
    operate_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    members_ = ctx_->getMemberManager();
    ASSERT_TRUE(operate_ && members_);
    operate_->init(*ctx_->getOption());
    ASSERT_TRUE(operate_->isInitSuccess());
  }
  void TearDown() override {
    members_.reset();
    operate_.reset();
    if (ctx_) ctx_->release();
    ctx_.reset();
    server_.stop();
    std::filesystem::remove_all(dir_);
    LogCapture::TearDown();
  }

  static im_proto::Participant participant(int64_t id, const std::string& alias = "") {
    im_proto::Participant p;
    p.set_user_id(id);
    p.set_sort_order(id);
    p.set_alias(alias);
    return p;
  }
  void merge(const std::vector<im_proto::Participant>& firstPage, bool hasMore = false, int64_t cursor = 0) {
    im_proto::ConversationInfoV2 info;
    info.set_conversation_id(kGroup);
    info.set_conversation_short_id(kShortId);
    info.set_conversation_type(2);
    info.set_is_participant(true);
    auto* page = info.mutable_first_page_participants();
    for (const auto& p : firstPage) *page->add_participants() = p;
    page->set_has_more(hasMore);
    page->set_cursor(cursor);
    operate_->mergeConversation("log-1", info, false);
  }
  // Puts the group into the conversation lists, which the pass after the first synchronisation works on.
  void listGroup() {
    auto listed = operate_->getCopyConversation(kGroup);
    listed->sortOrder = 1000;
    operate_->saveConversation(listed, true);
    ASSERT_EQ(operate_->loadConvsWithSortOrderRange(INT64_MAX, 1).size(), 1u);
  }
  // The user's own message at index 50000, read by nobody yet.
  void saveOwnMessage() {
    auto mine = std::make_shared<MessageObj>();
    mine->conversationId = kGroup;
    mine->convShortId = kShortId;
    mine->convType = 2;
    mine->type = 7;
    mine->sender = std::to_string(kSelf);
    mine->content = R"({"text":"hi"})";
    mine->indexInConversation = 50000;
    mine->orderInConversation = 50000;
    mine->serverId = 1;
    mine->flightStatus = 0;
    mine->createdAt = 1700000000000;
    mine->setClientId("mine-1");
    operate_->saveMessage(mine, false);
  }
  // Waits until a captured log line holds `text`.
  bool waitLogLine(const std::string& text) {
    std::vector<std::string> lines;
    return test::eventually([&] {
      for (auto& [level, line] : takeLines()) lines.push_back(std::move(line));
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  }
  std::vector<int64_t> stored() {
    std::vector<int64_t> out;
    for (const auto& p : members_->memberStore()->getParitipants(kGroup)) out.push_back(p.userId);
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t requests(int32_t cmd) { return static_cast<size_t>(server_.requestCount(cmd)); }
  void override(const nlohmann::json& body) {
    ASSERT_EQ(server_.control("POST", "/__control/override", body.dump()).status, 200);
  }
  bool waitRequests(int32_t cmd, size_t count) {
    return test::eventually([&] { return requests(cmd) >= count; });
  }
  // Holds every thread of the misc pool until the returned function is called, so the tasks posted meanwhile
  // start side by side once it is: the pool takes its tasks in order, and each of its threads is held by one
  // of these.
  std::function<void()> holdMiscPool() {
    auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    auto arrived = std::make_shared<std::atomic<uint32_t>>(0);
    auto open = std::make_shared<std::atomic<bool>>(false);
    if (!pools) return [] {};
    for (uint32_t i = 0; i < ThreadPoolManager::kMiscPoolThreads; ++i) {
      pools->postInMiscPool([arrived, open] {
        arrived->fetch_add(1);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!open->load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      });
    }
    (void)test::eventually([&] { return arrived->load() >= ThreadPoolManager::kMiscPoolThreads; });
    EXPECT_EQ(arrived->load(), ThreadPoolManager::kMiscPoolThreads);
    return [open] { open->store(true); };
  }
  // Returns once every task posted to the misc pool before it has finished: all of the pool's threads are
  // held by the barrier's own tasks at one moment.
  bool drainMiscPool() {
    auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    if (!pools) return false;
    auto arrived = std::make_shared<std::atomic<uint32_t>>(0);
    for (uint32_t i = 0; i < ThreadPoolManager::kMiscPoolThreads; ++i) {
      pools->postInMiscPool([arrived] {
        arrived->fetch_add(1);
        for (int w = 0; w < 3000 && arrived->load() < ThreadPoolManager::kMiscPoolThreads; ++w) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    for (int w = 0; w < 3000; ++w) {
      if (arrived->load() == ThreadPoolManager::kMiscPoolThreads) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path dir_;
  tools::ImServer server_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> operate_;
  std::shared_ptr<GroupMemberManager> members_;
};

TEST_F(MemberManagerTest, FirstPagesAnnounceChangesAndRemovalsEditConversationAndTables) {
  merge({participant(1001, "a"), participant(1002)});
  // A new alias is a change; an unchanged member is nothing; a new one is an addition, announced after.
  merge({participant(1001, "b"), participant(1002), participant(1003)});
  merge({participant(1001, "b"), participant(1002), participant(1003)});
  members_->onRemoveParticipant(kGroup, {1002, 9999});
  // A stored member the first page does not hold: the conversation stays, the row and the event still go.
  Participant later;
  later.userId = 1004;
  members_->memberStore()->saveParitipant(kGroup, {later});
  members_->onRemoveParticipant(kGroup, {1004});
  members_->onRemoveParticipant("unknown", {1001});
  members_->onRemoveParticipant(kGroup, {});

  const auto events = Events::waitFor(6);
  std::vector<std::pair<int, std::vector<int64_t>>> seen;
  for (const auto& e : events) {
    if (e.type() == 27 || e.type() == 16) {
      seen.push_back({e.type(), ids(e.resp().conversationmemberlistresp())});
    } else if (e.type() == 28) {
      const auto& removed = e.resp().onremovemembers().members();
      seen.push_back({28, std::vector<int64_t>(removed.begin(), removed.end())});
    } else {
      seen.push_back({e.type(), {}});
    }
  }
  // The two removals run on the pool side by side: their events may come in either order.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<int, std::vector<int64_t>>{27, {1001, 1002}}));
  EXPECT_EQ(seen[1], (std::pair<int, std::vector<int64_t>>{16, {1001}}));
  EXPECT_EQ(seen[2], (std::pair<int, std::vector<int64_t>>{27, {1003}}));
  std::vector<std::pair<int, std::vector<int64_t>>> rest(seen.begin() + 3, seen.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::pair<int, std::vector<int64_t>>>{{13, {}}, {28, {1002, 9999}}, {28, {1004}}}));

  EXPECT_EQ(stored(), (std::vector<int64_t>{1001, 1003}));
  auto conversation = operate_->getCopyConversation(kGroup);
  ASSERT_TRUE(conversation);
  std::vector<int64_t> firstPage;
  for (const auto& p : conversation->firstPage.participants) firstPage.push_back(p.userId);
  EXPECT_EQ(firstPage, (std::vector<int64_t>{1001, 1003}));
}

TEST_F(MemberManagerTest, PassAfterFirstSyncDownloadsMembersThenTurnsRefreshesOn) {
  merge({participant(kSelf), participant(1001), participant(1002)}, true, 3);
  // Entering before the pass: no member refresh yet.
  members_->onEnterConversation(kGroup);
  // The pass works on the conversations the lists loaded.
  ASSERT_NO_FATAL_FAILURE(listGroup());
  saveOwnMessage();
  EXPECT_EQ(requests(2001), 0u);
  server_.store().setMemberReadIndex(kGroup, 1001, 50000, 0);
  server_.store().setMemberReadIndex(kGroup, 1002, 0, 0);

  members_->onPullMessageFinish();
  // The member list first, from the first page's cursor; then the entered conversation's refreshes.
  ASSERT_TRUE(waitRequests(605, 2));
  ASSERT_TRUE(waitRequests(2001, 1));
  ASSERT_TRUE(waitRequests(2000, 1));
  EXPECT_TRUE(members_->membersFetched());
  // The first page came with the merge, the rest with the download.
  EXPECT_EQ(members_->memberStore()->getParitipants(kGroup).size(), 150u);
  // The read indexes came back and the receipt reached the host: 1001 has read, 1002 not.
  const auto events = Events::waitFor(3);
  bool sawReader = false;
  for (const auto& e : events) {
    if (e.type() != 26) continue;
    for (const auto& info : e.resp().conversationreadindexchangeresp().readinfo()) {
      if (info.readusers_size() == 1 && info.readusers(0).uid() == "1001") sawReader = true;
      EXPECT_FALSE(info.isallread());
    }
  }
  EXPECT_TRUE(sawReader);

  // The entered conversation's repeating refresh picks up the second reader from the next 2000 answer.
  server_.store().setMemberReadIndex(kGroup, 1002, 50000, 0);
  bool allRead = false;
  for (size_t count = events.size() + 1; !allRead && count < events.size() + 4; ++count) {
    const auto later = Events::waitFor(count);
    if (later.size() < count) break;
    const auto& last = later.back();
    if (last.type() == 26 && last.resp().conversationreadindexchangeresp().readinfo_size() == 1) {
      allRead = last.resp().conversationreadindexchangeresp().readinfo(0).isallread();
    }
  }
  EXPECT_TRUE(allRead);

  members_->release();
  EXPECT_FALSE(members_->membersFetched());
}

TEST_F(MemberManagerTest, MemberDownloadStopsWhenTheServerEndsTheListOrACursorRepeats) {
  // The first page ends at the fourth member; the server's own cursors are positions in its list.
  merge({participant(kSelf), participant(1001), participant(1002)}, true, 3);
  auto page = [](int64_t cursor, bool hasMore) {
    return nlohmann::json{
        {"cmd", 605},
        {"times", 1},
        {"body",
         {{"conversation_participants_body", {{"participants_page", {{"cursor", cursor}, {"has_more", hasMore}}}}}}}};
  };
  struct Case {
    const char* name;
    std::vector<nlohmann::json> overrides;
    size_t requests;
  };
  std::vector<nlohmann::json> cycling;
  // More turns than the download should take: a loop that only catches an identical cursor follows them all.
  for (int turn = 0; turn < 5; ++turn) {
    cycling.push_back(page(103, true));
    cycling.push_back(page(3, true));
  }
  const std::vector<Case> cases = {
      {"the server's cursors run to the end", {}, 2},
      {"the same cursor again", {page(3, true)}, 1},
      {"a cursor that cycles back", cycling, 2},
      // A server may page with falling cursors: the download goes on from there (1, then the server's 101).
      {"a cursor that falls back", {page(1, true)}, 3},
      {"a page without a body", {{{"cmd", 605}, {"no_body", true}, {"times", 1}}}, 1},
  };
  int32_t reqId = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server_.control("POST", "/__control/overrides/clear", "{}").status, 200);
    for (const auto& o : c.overrides) override(o);
    const size_t before = requests(605);
    members_->getMemberList(++reqId, kGroup, true);
    // The list is answered after the download ended.
    ASSERT_TRUE(Events::waitAnswer(reqId));
    EXPECT_EQ(requests(605) - before, c.requests);
  }
  EXPECT_EQ(members_->memberStore()->getParitipants(kGroup).size(), 150u);
}

TEST_F(MemberManagerTest, PeerReadNotificationsOfOneSenderRunningTogetherKeepTheHighestIndex) {
  Participant reader;
  reader.userId = 1001;
  members_->memberStore()->saveParitipant(kGroup, {reader});
  auto notify = [](int64_t index) {
    im_proto::NewP2PMessageNotify n;
    n.set_conversation_id(kGroup);
    n.set_conversation_short_id(kShortId);
    n.set_conversation_type(2);
    n.set_content(R"({"P2PSender":1001,"P2PSenderReadIndex":)" + std::to_string(index) + "}");
    return n;
  };
  // Each round hands the held pool one notification per thread, the highest first, and lets them all go at
  // once; all of a round's indexes are above the last round's, so each of them passes a comparison made
  // before the highest is saved.
  constexpr int kRounds = 100;
  constexpr int64_t kPerRound = ThreadPoolManager::kMiscPoolThreads;
  int movedBack = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const int64_t highest = round * 100 + kPerRound;
    const auto release = holdMiscPool();
    for (int64_t k = 0; k < kPerRound; ++k) members_->onReceiveP2PMessage(notify(highest - k));
    release();
    ASSERT_TRUE(drainMiscPool());
    if (members_->memberStore()->getParticipantReadIndex(kGroup, 1001) != highest) ++movedBack;
  }
  EXPECT_EQ(movedBack, 0) << "rounds that ended below their highest index, of " << kRounds;
}

// A minimum-index, read-index or batch answer the manager cannot use (no answer at all, a refusal, a success
// without its body) is logged with its own line, or not at all, and stores nothing; the next usable answer then
// stores the position the unusable one would have carried.
TEST_F(MemberManagerTest, UnusableIndexAnswersAreLoggedAndStoreNothing) {
  merge({participant(kSelf), participant(1001), participant(1002)});
  ASSERT_NO_FATAL_FAILURE(listGroup());
  saveOwnMessage();
  // 1002 never reads, so the message is never read by all and every refresh keeps asking.
  int64_t serverRead = 100;
  int64_t serverMin = 0;
  server_.store().setMemberReadIndex(kGroup, 1001, serverRead, serverMin);
  server_.store().setMemberReadIndex(kGroup, 1002, 0, 0);
  auto localRead = [&] { return members_->memberStore()->getParticipantReadIndex(kGroup, 1001); };
  auto localMin = [&] { return members_->memberStore()->getParticipantMinIndex(kGroup, 1001); };
  auto waitStored = [](const std::function<int64_t()>& local, int64_t value) {
    return test::eventually([&] { return local() == value; });
  };
  members_->onPullMessageFinish();
  // The pass's batch download brings the first read position.
  ASSERT_TRUE(waitStored(localRead, serverRead));
  ASSERT_TRUE(members_->membersFetched());

  struct Case {
    const char* name;
    int32_t cmd;
    nlohmann::json change;
    const char* logged;  // a line the answer is logged with; null: none
  };
  const nlohmann::json drop = {{"action", "drop"}};
  const nlohmann::json refusal = {{"status_code", 7}};
  const nlohmann::json bodyless = {{"no_body", true}};
  // The batch first: the read-index refresh, once a conversation was entered, also stores read positions.
  const std::vector<Case> cases = {
      {"batch, no answer", 2038, drop, "batchFetchReadIndex failed, resp is nullptr, desc:"},
      {"batch, refused", 2038, refusal, "batchFetchReadIndex failed, 7 "},
      {"batch, no body", 2038, bodyless, nullptr},
      {"minimum indexes, no answer", 2001, drop, "fetchMinIndex_ failed, resp is nulptr, desc:"},
      {"minimum indexes, refused", 2001, refusal, "fetchMinIndex_ failed, 7 "},
      {"minimum indexes, no body", 2001, bodyless, "fetchMinIndex error: "},
      {"read indexes, no answer", 2000, drop, "fetchReadIndex_ failed, resp is nullptr, desc:"},
      {"read indexes, refused", 2000, refusal, "fetchReadIndex_ failed, 7 "},
      {"read indexes, no body", 2000, bodyless, nullptr},
  };
  int64_t value = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool min = c.cmd == 2001;
    const std::function<int64_t()> local = min ? std::function<int64_t()>(localMin) : localRead;
    const int64_t before = local();
    ASSERT_EQ(server_.control("POST", "/__control/overrides/clear", "{}").status, 200);
    nlohmann::json change = c.change;
    change["cmd"] = c.cmd;
    override(change);
    // Set only while every answer of the command is unusable: no answer can have carried it before.
    value += 1000;
    (min ? serverMin : serverRead) = value;
    server_.store().setMemberReadIndex(kGroup, 1001, serverRead, serverMin);
    const size_t asked = requests(c.cmd);
    auto ask = [&] {
      if (c.cmd == 2038) {
        members_->batchFetchReadIndex();
      } else {
        // Asks the minimum indexes at once and the read indexes on the refresh timer, whose first run is due now.
        members_->onEnterConversation(kGroup);
      }
    };
    ask();
    if (c.logged != nullptr) {
      EXPECT_TRUE(waitLogLine(c.logged));
    } else {
      ASSERT_TRUE(waitRequests(c.cmd, asked + 1));
      ASSERT_TRUE(drainMiscPool());
    }
    EXPECT_EQ(local(), before);

    ASSERT_EQ(server_.control("POST", "/__control/overrides/clear", "{}").status, 200);
    ask();
    EXPECT_TRUE(waitStored(local, value));
  }
}

}  // namespace
}  // namespace wevra

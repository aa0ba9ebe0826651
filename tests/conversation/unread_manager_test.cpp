// The unread totals of one instance on real stores: which conversations count, how a change moves the host's
// total (event 20), and how a rebuild from the store replaces what the cache held.
#include "sdk/conversation/unread_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/conversation.h"
#include "sdk/storage/operate_manager.h"
#include "tests/support/event_inbox.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

struct Total {
  int64_t total = 0;
  // id -> {count, muted}
  std::map<std::string, std::pair<int64_t, bool>> entries;
};

// What the host callback received: the total-unread events, in delivery order.
class Received {
 public:
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = test::takeNotify(size, data, notify);
    if (!parsed || notify.eventdata().type() != ImBiz::onUpdateTotalUnreadCountInfo) return;
    Total total;
    const auto& resp = notify.eventdata().resp().updatetotalunreadcountinforesp();
    total.total = resp.totalunreadcount();
    for (const auto& entry : resp.data()) total.entries[entry.convid()] = {entry.unreadcount(), entry.needdowngrade()};
    std::lock_guard lock(mu());
    events().push_back(std::move(total));
    cv().notify_all();
  }
  static std::vector<Total> take() {
    std::lock_guard lock(mu());
    return std::exchange(events(), {});
  }
  template <class Pred>
  static bool waitUntil(Pred done) {
    std::unique_lock lock(mu());
    return cv().wait_for(lock, std::chrono::seconds(30), [&] { return done(events()); });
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
  static std::vector<Total>& events() {
    static std::vector<Total> e;
    return e;
  }
};

// One conversation of the main list, as the storage facade hands it over.
std::shared_ptr<Conversation> conv(const std::string& id, int64_t unread, int32_t mute = 0, int64_t sortOrder = 100) {
  auto c = std::make_shared<Conversation>();
  c->id = id;
  c->type = 1;
  c->sortOrder = sortOrder;
  c->unreadCount = unread;
  c->hintMsgUuid = "hint-" + id;
  c->settingInfo.mute = mute;
  return c;
}

class UnreadManagerTest : public ::testing::Test {
 protected:
  // Every change of this conversation raises an event, so waiting for it shows that every job posted before
  // has run and its event (if any) has been delivered: the loop and the callback pool keep posting order.
  static constexpr const char* kBarrier = "zz-barrier";

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-unread-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    ImBiz::ImOption record;
    record.set_userid("1001");
    record.set_localpath(base_);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    op_->init(*ctx_->getOption());
    ASSERT_TRUE(op_->isInitSuccess());
    unread_ = ctx_->resolve<UnreadManager>(ServiceIdentity::kUnreadManager);
    ASSERT_NE(unread_, nullptr);
    ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)->setCallback(&Received::callback);
    Received::take();
  }
  void TearDown() override {
    ctx_->release();
    unread_.reset();
    op_.reset();
    ctx_.reset();
    Received::take();
    fs::remove_all(base_);
  }

  // The events raised by everything done so far, with the barrier's own entry and event taken out.
  std::vector<Total> eventsSoFar() {
    barrierCount_ = barrierCount_ == 1 ? 2 : 1;
    unread_->updateUnreadCount(conv(kBarrier, barrierCount_));
    const int64_t expected = barrierCount_;
    EXPECT_TRUE(Received::waitUntil([&](const std::vector<Total>& all) {
      return !all.empty() && all.back().entries.count(kBarrier) != 0 &&
             all.back().entries.at(kBarrier).first == expected;
    }));
    std::vector<Total> events = Received::take();
    events.pop_back();
    for (Total& t : events) {
      if (auto it = t.entries.find(kBarrier); it != t.entries.end()) {
        t.total -= it->second.first;
        t.entries.erase(it);
      }
    }
    return events;
  }

  std::string base_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> op_;
  std::shared_ptr<UnreadManager> unread_;
  int64_t barrierCount_ = 0;
};

using Entries = std::map<std::string, std::pair<int64_t, bool>>;

TEST_F(UnreadManagerTest, EachChangeOfTheListRaisesOneEventAndMutedCountsStayOutOfTheTotal) {
  struct Step {
    const char* name;
    std::shared_ptr<Conversation> update;  // null: clear `clearId`
    std::string clearId;
    // The one event the step raises (none when absent): total and entries.
    bool raises;
    int64_t total;
    Entries entries;
  };
  auto folded = conv("b", 4);
  folded->isFolded = true;
  auto stranger = conv("b", 4);
  stranger->isInStrangerBox = true;
  auto deleted = conv("b", 4);
  deleted->deleted = 1;
  auto hidden = conv("b", 4);
  hidden->hintMsgUuid.clear();
  const std::vector<Step> steps = {
      {"muted conversation listed, not counted", conv("m", 5, 1), "", true, 0, {{"m", {5, true}}}},
      {"muted count alone changes nothing", conv("m", 7, 1), "", false, 0, {}},
      {"unmuted: its count is counted", conv("m", 7, 0), "", true, 7, {{"m", {7, false}}}},
      {"a second conversation", conv("b", 3), "", true, 10, {{"m", {7, false}}, {"b", {3, false}}}},
      {"the same values again", conv("b", 3), "", false, 0, {}},
      {"a new sort order replaces the entry",
       conv("b", 3, 0, 200),
       "",
       true,
       10,
       {{"m", {7, false}}, {"b", {3, false}}}},
      {"a count of 0 removes the entry", conv("b", 0), "", true, 7, {{"m", {7, false}}}},
      {"a count of 0 without an entry", conv("b", 0), "", false, 0, {}},
      {"back with unread", conv("b", 4), "", true, 11, {{"m", {7, false}}, {"b", {4, false}}}},
      {"folded: leaves the list", folded, "", true, 7, {{"m", {7, false}}}},
      {"leaving twice raises nothing", stranger, "", false, 0, {}},
      {"back again", conv("b", 4), "", true, 11, {{"m", {7, false}}, {"b", {4, false}}}},
      {"moved to the stranger box", stranger, "", true, 7, {{"m", {7, false}}}},
      {"back once more", conv("b", 4), "", true, 11, {{"m", {7, false}}, {"b", {4, false}}}},
      {"deleted", deleted, "", true, 7, {{"m", {7, false}}}},
      {"back after delete", conv("b", 4), "", true, 11, {{"m", {7, false}}, {"b", {4, false}}}},
      {"hidden by the options", hidden, "", true, 7, {{"m", {7, false}}}},
      {"back once again", conv("b", 4), "", true, 11, {{"m", {7, false}}, {"b", {4, false}}}},
      {"sort order 0", conv("b", 4, 0, 0), "", true, 7, {{"m", {7, false}}}},
      {"ineligible without an entry", conv("x", 9, 0, 0), "", false, 0, {}},
      {"clear without an entry", nullptr, "nobody", false, 0, {}},
      {"clear of a muted entry", conv("m", 7, 1), "", true, 0, {{"m", {7, true}}}},
      {"clear removes it", nullptr, "m", true, 0, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.update) {
      unread_->updateUnreadCount(step.update);
    } else {
      unread_->clearUnreadCount(step.clearId);
    }
    const auto events = eventsSoFar();
    if (!step.raises) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].total, step.total);
    EXPECT_EQ(events[0].entries, step.entries);
  }
}

TEST_F(UnreadManagerTest, ARebuildReplacesTheCacheWithWhatTheStoreListsAndAlwaysRaisesTheEvent) {
  // An empty store: one event, total 0, no entries.
  unread_->initCacheAndNotify();
  auto events = eventsSoFar();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].total, 0);
  EXPECT_TRUE(events[0].entries.empty());

  auto muted = conv("s-muted", 2, 1);
  auto folded = conv("s-folded", 6);
  folded->settingInfo.ext["a:s_is_folded"] = "1";
  folded->isFolded = true;
  for (const auto& c : {conv("s-plain", 3), muted, folded, conv("s-read", 0)}) op_->saveConversation(c, true);
  // An entry the store does not back (its conversation was read or dropped meanwhile).
  unread_->updateUnreadCount(conv("gone", 9));
  (void)eventsSoFar();

  unread_->initCacheAndNotify();
  events = eventsSoFar();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].total, 3);
  EXPECT_EQ(events[0].entries, (Entries{{"s-plain", {3, false}}, {"s-muted", {2, true}}}));
}

TEST_F(UnreadManagerTest, AfterReleaseNothingChangesAndNothingIsRaised) {
  unread_->updateUnreadCount(conv("a", 1));
  ASSERT_EQ(eventsSoFar().size(), 1u);
  unread_->release();
  unread_->updateUnreadCount(conv("a", 2));
  unread_->clearUnreadCount("a");
  unread_->initCacheAndNotify();
  // The context's release joins the callback pool: whatever had been raised is out by then.
  ctx_->release();
  EXPECT_TRUE(Received::take().empty());
}

}  // namespace
}  // namespace wevra

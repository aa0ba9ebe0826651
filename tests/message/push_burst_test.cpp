// Pushes that arrive together, on real stores: each is checked and applied as if it had come alone, but a
// run of them is one store unit. What the host sees and what the stores keep must be what the same pushes
// one by one would have left, also when the stores refuse one write or the instance is released midway.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "sdk/core/threadpool_manager.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

constexpr const char* kConvA = "0:1:1001:2002";
constexpr const char* kConvB = "0:1:1001:2003";
constexpr const char* kConvUnstored = "0:1:1001:2004";
constexpr int32_t kEventUpsertMessage = 5;
constexpr int32_t kEventNewMessage = 7;
constexpr int32_t kEventReport = 29;

using Burst = std::vector<std::shared_ptr<im_proto::Response>>;

std::shared_ptr<im_proto::Response> message(const std::string& clientId, const char* conv, int32_t inbox,
                                            int64_t prev, int64_t version) {
  return push({.prev = prev, .version = version, .convId = conv, .clientId = clientId, .inbox = inbox,
               .convType = 2});
}

std::shared_ptr<im_proto::Response> recallOf(const std::string& target, const std::string& clientId, int64_t prev,
                                             int64_t version) {
  auto pushed = push({.type = 40001, .prev = prev, .version = version, .convId = kConvA, .clientId = clientId,
                      .content = "{}", .convType = 2});
  auto* body = pushed->mutable_body()->mutable_has_new_message_notify()->mutable_message();
  (*body->mutable_ext())["s:target_client_message_id"] = target;
  return pushed;
}

std::shared_ptr<im_proto::Response> strangerNotify() {
  auto pushed = std::make_shared<im_proto::Response>();
  pushed->set_cmd(504);
  pushed->set_inbox_type(0);
  pushed->mutable_body()->mutable_has_new_p2p_message_notify()->set_message_type(50015);
  return pushed;
}

// A member command of conversation A: its handling asks the conversation service for a refresh, from
// inside the store unit of its run.
std::shared_ptr<im_proto::Response> memberCommand(const std::string& clientId, int64_t cmdIndex) {
  return push({.type = 50001,
               .cmdIndex = cmdIndex,
               .convId = kConvA,
               .clientId = clientId,
               .content = "{\"command_type\":7,\"conversation_id\":\"0:1:1001:2002\",\"added_participant\":[7]}",
               .convType = 2});
}

// What a host event says, as far as two instances fed the same pushes must agree on it.
std::string signatureOf(const ImBiz::ImSDKNotify& event) {
  const int32_t type = event.eventdata().type();
  std::string signature = std::to_string(type);
  const auto& resp = event.eventdata().resp();
  if (type == kEventNewMessage || type == kEventUpsertMessage) {
    signature += " " + resp.messageresp().message().clientid();
  }
  for (const auto& convMsgs : resp.batchupdateconvmsgresp().convmsgs()) {
    for (const auto& m : convMsgs.messages()) {
      // The ext keys say what changed (a recall marks its target there); their values hold times.
      std::set<std::string> keys;
      for (const auto& [key, value] : m.ext()) keys.insert(key);
      signature += " " + m.clientid();
      for (const auto& key : keys) signature += " " + key;
    }
  }
  return signature;
}

std::vector<std::string> newMessagesOf(const std::vector<ImBiz::ImSDKNotify>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) {
    if (e.eventdata().type() == kEventNewMessage) ids.push_back(e.eventdata().resp().messageresp().message().clientid());
  }
  return ids;
}

// The client ids of the message store, read through a connection of its own (the instance may be gone).
std::set<std::string> storedIds(const std::filesystem::path& file, const std::string& userId) {
  std::set<std::string> ids;
  sqlite3* db = nullptr;
  const std::string key = Tavrin::getSha256(userId, true);
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT msg_uuid FROM message_meta", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return ids;
}

// Makes the message store refuse the row of one client id, as a full disk or a broken page refuses a write:
// a trigger in the store itself, so the instance's own connection fails that statement and no other.
bool refuseRow(const std::filesystem::path& file, const std::string& userId, const std::string& clientId) {
  sqlite3* db = nullptr;
  const std::string key = Tavrin::getSha256(userId, true);
  const std::string sql = "CREATE TRIGGER refuse_one BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = '" + clientId +
                          "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  const bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return ok;
}

// Calls a hook where the flow asks for a stranger refresh or a conversation refresh.
class HookedRecorder : public FlowRecorder {
 public:
  std::function<void()> onStrangerRefresh;
  std::function<void()> onRefresh;

  void refreshStrangerConvs(int32_t inboxType) override {
    FlowRecorder::refreshStrangerConvs(inboxType);
    if (onStrangerRefresh) onStrangerRefresh();
  }
  void refreshAsync(const std::string& convId, int64_t shortId, int32_t inboxType, int32_t convType, bool force,
                    bool notify) override {
    FlowRecorder::refreshAsync(convId, shortId, inboxType, convType, force, notify);
    if (onRefresh) onRefresh();
  }
};

class PushBurstTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    FlowStoreTest::SetUp();
    addConversations();
  }
  void addConversations() {
    ASSERT_NE(addConversation(kConvA, 11), nullptr);
    ASSERT_NE(addConversation(kConvB, 12), nullptr);
  }
  std::filesystem::path messageStore() const { return std::filesystem::path(base_) / kUserId / "nolva_im_message_db"; }
};

// The same mixed pushes, one by one on one instance and as one burst on another: the same events in the same
// order, the same stored messages and the same cursors.
TEST_F(PushBurstTest, ABurstAnnouncesAndStoresWhatThePushesOneByOneDo) {
  const auto pushes = [] {
    return Burst{message("m-1", kConvA, 0, 0, 1), message("m-2", kConvB, 0, 1, 2),
                 recallOf("m-1", "r-1", 2, 3),    message("m-3", kConvA, 0, 3, 4),
                 message("m-2", kConvB, 0, 0, 2), message("m-4", kConvB, 0, 4, 5),
                 // Of a conversation not stored: asked for first, then stored all the same.
                 message("m-5", kConvUnstored, 0, 5, 6), message("m-6", kConvA, 0, 6, 7)};
  };
  struct Outcome {
    std::vector<std::string> events;
    std::vector<bool> stored;
    int64_t recent;
  };
  const auto outcome = [&] {
    Outcome out;
    for (const auto& e : events()) {
      // Reports tell how the instance fares (its stores' open, a slow write), not what the pushes did.
      if (e.eventdata().type() != kEventReport) out.events.push_back(signatureOf(e));
    }
    for (const auto& [conv, id] : {std::pair{kConvA, "m-1"}, {kConvB, "m-2"}, {kConvA, "m-3"}, {kConvB, "m-4"},
                                   {kConvUnstored, "m-5"}, {kConvA, "m-6"}}) {
      out.stored.push_back(stored(conv, id));
    }
    out.recent = cursors_->recentVersion(0);
    return out;
  };

  for (const auto& pushed : pushes()) receiver_->onNewMessageFromPush(pushed);
  const Outcome alone = outcome();

  TearDown();
  startInstance();
  addConversations();
  receiver_->onNewMessagesFromPush(pushes());
  const Outcome together = outcome();

  EXPECT_EQ(together.events, alone.events);
  EXPECT_EQ(together.stored, alone.stored);
  EXPECT_EQ(together.recent, alone.recent);
  EXPECT_EQ(together.recent, 7);
  // Each new message once, in push order; the repeated push of m-2 announces nothing.
  std::vector<std::string> announced;
  for (const auto& signature : together.events) {
    if (signature.rfind(std::to_string(kEventNewMessage) + " ", 0) == 0) announced.push_back(signature.substr(2));
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"m-1", "m-2", "m-3", "m-4", "m-5", "m-6"}));
}

// One refused write rolls the burst back, and the pushes are stored again one a unit: every other message is
// kept (or, past the refused one in its inbox's chain, left to the pull of that inbox, as a lone push would
// be), the refused one's cursor stays below it, and nothing is announced twice or for the refused message.
TEST_F(PushBurstTest, ARefusedWriteInABurstCostsOnlyItsOwnMessage) {
  ASSERT_TRUE(refuseRow(messageStore(), kUserId, "b-2"));
  receiver_->onNewMessagesFromPush({message("a-1", kConvA, 0, 0, 1), message("b-1", kConvB, 1, 0, 1),
                                    message("a-2", kConvA, 0, 1, 2), message("b-2", kConvB, 1, 1, 2),
                                    message("a-3", kConvA, 0, 2, 3), message("b-3", kConvB, 1, 2, 3)});

  for (const char* id : {"a-1", "a-2", "a-3"}) EXPECT_TRUE(stored(kConvA, id)) << id;
  EXPECT_TRUE(stored(kConvB, "b-1"));
  EXPECT_FALSE(stored(kConvB, "b-2"));
  EXPECT_FALSE(stored(kConvB, "b-3"));
  EXPECT_EQ(storedIds(messageStore(), kUserId), (std::set<std::string>{"a-1", "a-2", "a-3", "b-1"}));
  EXPECT_EQ(cursors_->recentVersion(0), 3);
  EXPECT_EQ(cursors_->recentVersion(1), 1);
  // b-3 follows the refused b-2 in inbox 1: the pull of that inbox brings both.
  EXPECT_EQ(recorder_->pullsAfterWaiting(1), 1u);
  EXPECT_EQ(newMessagesOf(events()), (std::vector<std::string>{"a-1", "b-1", "a-2", "a-3"}));
}

// A release that begins between two runs of a burst, or inside one: what committed before stays stored, the
// run it interrupted is rolled back whole, and nothing after the release is stored or announced.
TEST_F(PushBurstTest, AReleaseMidBurstKeepsWhatCommittedAndAnnouncesNothingAfter) {
  struct Case {
    const char* name;
    bool insideTheRun;  // released from the deletion of B, inside the second run's unit
  };
  for (const Case& c : {Case{"between two runs", false}, Case{"inside a run", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    startInstance();
    addConversations();
    // Inside the second run's unit the deletion of conversation B asks the conversation service's history
    // flag while the unit still holds the stores.
    struct ReleasingRecorder : HookedRecorder, IStorageHistoryFlag {
      std::function<void()> onHistoryFlag;
      void setHasMoreHistoryMessage(const std::string& convId, bool hasMore) override {
        HookedRecorder::setHasMoreHistoryMessage(convId, hasMore);
        if (onHistoryFlag) onHistoryFlag();
      }
    };
    auto hooked = std::make_shared<ReleasingRecorder>();
    ctx_->managed(ServiceIdentity::kPullManager, hooked);
    ctx_->managed(ServiceIdentity::kConversationManager, hooked);
    ctx_->managed(ServiceIdentity::kGroupMemberManager, hooked);
    // The release runs beside the burst, as a host's would; it waits for the receive pool, so the burst
    // sees the release begin and then ends before the stores close.
    std::thread releasing;
    std::atomic<bool> started{false};  // set once `releasing` is assigned: the test thread reads it after
    std::atomic<int64_t> recentAtRelease{-1};
    std::atomic<bool> firstRunAnnounced{false};
    std::atomic<size_t> notifiesBeforeRelease{0};
    const auto release = [&] {
      if (started.load()) return;
      recentAtRelease = cursors_->recentVersion(0);
      notifiesBeforeRelease = allNotifies().size();
      releasing = std::thread([ctx = ctx_] { ctx->release(); });
      started.store(true, std::memory_order_release);
      while (!ctx_->isCoreCtxRelease()) std::this_thread::yield();
    };
    // Between the runs the first run's announcements reach the host (a unit holds the stores that a
    // conversation event reads, and the release drops what the callback pool still holds), so what the
    // host hears from the release on is what the release let through.
    hooked->onStrangerRefresh = [&] {
      firstRunAnnounced = eventually([] {
        return newMessagesOf(allNotifies()) == std::vector<std::string>{"k-1", "k-2"};
      });
      if (!c.insideTheRun) release();
    };
    if (c.insideTheRun) hooked->onHistoryFlag = release;

    const auto deletionOfB =
        push({.type = 50001,
              .cmdIndex = 2,
              .convId = kConvB,
              .clientId = "del-b",
              .content = "{\"command_type\":3,\"conversation_id\":\"0:1:1001:2003\",\"last_message_index\":1000000}",
              .convType = 2});
    Burst burst = {message("k-1", kConvA, 0, 0, 1),
                   message("k-2", kConvB, 0, 1, 2),
                   strangerNotify(),
                   message("k-3", kConvA, 0, 2, 3),
                   memberCommand("cmd-1", 1),
                   deletionOfB,
                   message("k-4", kConvA, 0, 3, 4)};
    auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    ASSERT_NE(pools, nullptr);
    pools->postInReceiveMsgPool([receiver = receiver_, burst] { receiver->onNewMessagesFromPush(burst); });
    ASSERT_TRUE(eventually([&] { return started.load(std::memory_order_acquire); }));
    releasing.join();

    // The first run committed before the release began; inside the second run's unit, k-3 was stored and
    // announced only within the unit, which the release rolled back.
    EXPECT_EQ(storedIds(messageStore(), kUserId), (std::set<std::string>{"k-1", "k-2"}));
    EXPECT_EQ(recentAtRelease.load(), 2);
    EXPECT_TRUE(firstRunAnnounced.load());
    const std::vector<ImBiz::ImSDKNotify> all = allNotifies();
    EXPECT_EQ(newMessagesOf(all), (std::vector<std::string>{"k-1", "k-2"}));
    // Neither a message, its upsert nor a batch of last messages reaches the host after the release began.
    constexpr int32_t kEventBatchUpdate = 23;
    for (size_t i = notifiesBeforeRelease.load(); i < all.size(); ++i) {
      if (!all[i].has_eventdata()) continue;
      const int32_t type = all[i].eventdata().type();
      EXPECT_TRUE(type != kEventUpsertMessage && type != kEventNewMessage && type != kEventBatchUpdate)
          << "event " << type << " after the release: " << signatureOf(all[i]);
    }
  }
}

}  // namespace
}  // namespace wevra::test

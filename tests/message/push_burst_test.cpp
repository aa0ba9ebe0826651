// Pushes that arrive together, on real stores: each is checked and applied as if it had come alone, but a
// run of them is one store unit. What the host sees and what the stores keep must be what the same pushes
// one by one would have left, also when the stores refuse one write or the instance is released midway.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "sdk/conversation/group_member_db.h"
#include "sdk/conversation/unread_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/db/database.h"
#include "sdk/sync/pulled_page.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

constexpr const char* kConvA = "0:1:1001:2002";
constexpr const char* kConvB = "0:1:1001:2003";
constexpr const char* kConvUnstored = "0:1:1001:2004";
constexpr int32_t kEventUpsertMessage = 5;
constexpr int32_t kEventDeleteMessage = 6;
constexpr int32_t kEventNewMessage = 7;
constexpr int32_t kEventReport = 29;
constexpr int32_t kEventTotalUnread = 20;
constexpr const char* kUnreadBarrier = "0:1:1001:9999";

using Burst = std::vector<std::shared_ptr<im_proto::Response>>;

// A message from user 2002, sent at a time that orders it into the host's list, and counted unread.
std::shared_ptr<im_proto::Response> message(const std::string& clientId, const char* conv, int32_t inbox, int64_t prev,
                                            int64_t version) {
  auto pushed =
      push({.prev = prev, .version = version, .convId = conv, .clientId = clientId, .inbox = inbox, .convType = 2});
  auto* notify = pushed->mutable_body()->mutable_has_new_message_notify();
  notify->mutable_message()->set_create_time(1'700'000'000'000 + version);
  // The server counts the conversation's messages along its inbox's chain.
  notify->set_badge_count(static_cast<int32_t>(version));
  return pushed;
}

std::shared_ptr<im_proto::Response> recallOf(const std::string& target, const std::string& clientId, int64_t prev,
                                             int64_t version) {
  auto pushed = push({.type = 40001,
                      .prev = prev,
                      .version = version,
                      .convId = kConvA,
                      .clientId = clientId,
                      .content = "{}",
                      .convType = 2});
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
    if (e.eventdata().type() == kEventNewMessage)
      ids.push_back(e.eventdata().resp().messageresp().message().clientid());
  }
  return ids;
}

sqlite3* openStore(const std::filesystem::path& file, const std::string& userId) {
  sqlite3* db = nullptr;
  const std::string key = Tavrin::getSha256(userId, true);
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// The client ids of the messages kept (not deleted) in the message store, read through a connection of the test's
// own (the instance may be gone).
std::set<std::string> storedIdsIn(sqlite3* db) {
  std::set<std::string> ids;
  sqlite3_stmt* stmt = nullptr;
  if (db != nullptr && sqlite3_prepare_v2(db, "SELECT msg_uuid FROM message_meta WHERE deleted IS NOT 1", -1, &stmt,
                                          nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  return ids;
}

// Makes a store refuse some rows, as a full disk or a broken page refuses a write: a trigger in the store
// itself, so the instance's own connection fails that statement and no other. `when` names the statement
// and the rows ("BEFORE INSERT ON t WHEN ...").
bool refuseWith(sqlite3* db, const std::string& when, const std::string& name) {
  const std::string sql = "CREATE TRIGGER " + name + " " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  return db != nullptr && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void dropRefusalsIn(sqlite3* db) {
  if (db != nullptr) {
    sqlite3_exec(db, "DROP TRIGGER IF EXISTS refuse_one; DROP TRIGGER IF EXISTS refuse_insert;", nullptr, nullptr,
                 nullptr);
  }
}

// The conversation store's COMMIT refused while the count lasts, as a disk that fails the journal's last
// write refuses it: a commit hook on every conversation-store connection opened while this lives.
std::atomic<int> gCommitsToRefuse{0};

int refuseCommit(void*) {
  int left = gCommitsToRefuse.load();
  while (left > 0) {
    if (gCommitsToRefuse.compare_exchange_weak(left, left - 1)) return 1;
  }
  return 0;
}

int hookConversationStore(sqlite3* db, const char**, const sqlite3_api_routines*) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file != nullptr && std::string_view(file).ends_with("nolva_im_conv_db")) {
    sqlite3_commit_hook(db, &refuseCommit, nullptr);
  }
  return SQLITE_OK;
}

class CommitRefusal {
 public:
  CommitRefusal() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hookConversationStore)); }
  ~CommitRefusal() {
    gCommitsToRefuse = 0;
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&hookConversationStore));
  }
  CommitRefusal(const CommitRefusal&) = delete;
  CommitRefusal& operator=(const CommitRefusal&) = delete;
  void refuseNext(int commits) { gCommitsToRefuse = commits; }
};

// The member tables live in the conversation store, created by the member service when the store opens;
// the fixture's member service is a recorder, so they are created here through the test's own connection.
bool createMemberTables(sqlite3* db) { return db != nullptr && GroupMemberDB(db, nullptr).createTable() == 0; }

// A command message of conversation A.
std::shared_ptr<im_proto::Response> command(const std::string& clientId, int64_t cmdIndex, const std::string& content) {
  return push(
      {.type = 50001, .cmdIndex = cmdIndex, .convId = kConvA, .clientId = clientId, .content = content, .convType = 2});
}

// The client ids a host event announces: a new or changed message, or the messages of a batch.
std::vector<std::string> announcedIn(const ImBiz::ImSDKNotify& event) {
  std::vector<std::string> ids;
  const int32_t type = event.eventdata().type();
  const auto& resp = event.eventdata().resp();
  if (type == kEventNewMessage || type == kEventUpsertMessage) ids.push_back(resp.messageresp().message().clientid());
  for (const auto& convMsgs : resp.batchupdateconvmsgresp().convmsgs()) {
    for (const auto& m : convMsgs.messages()) ids.push_back(m.clientid());
  }
  return ids;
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
  std::filesystem::path convStore() const { return std::filesystem::path(base_) / kUserId / "nolva_im_conv_db"; }
  void TearDown() override {
    for (auto& [file, db] : connections_) sqlite3_close_v2(db);
    connections_.clear();
    FlowStoreTest::TearDown();
  }
  // The test's own connection to a store of the instance, opened once while the instance lives: every open
  // derives the store's key again, which costs more than most of what a case does.
  sqlite3* connectionTo(const std::filesystem::path& file) {
    sqlite3*& db = connections_[file];
    if (db == nullptr) db = openStore(file, kUserId);
    return db;
  }
  std::set<std::string> storedIds() { return storedIdsIn(connectionTo(messageStore())); }
  bool refuseWith(const std::filesystem::path& file, const std::string& when, const std::string& name = "refuse_one") {
    return test::refuseWith(connectionTo(file), when, name);
  }
  void dropRefusals() {
    dropRefusalsIn(connectionTo(messageStore()));
    dropRefusalsIn(connectionTo(convStore()));
  }

  // A fresh instance whose group conversations reach the unread total, with the member tables, both
  // conversations and a conversation service that answers a missing conversation's fetch; as after the
  // launch's pull, its pushed commands move the command cursor.
  void restart(const std::string& ab = "") {
    TearDown();
    startInstance(ab, [](ImBiz::ImOption& record) { record.set_showallgroup(true); });
    ASSERT_TRUE(createMemberTables(connectionTo(convStore())));
    addConversations();
    commandsSynced(*receiver_);
    fetching_ = std::make_shared<FetchingRecorder>();
    recorder_ = fetching_;
    for (auto id :
         {ServiceIdentity::kPullManager, ServiceIdentity::kConversationManager, ServiceIdentity::kGroupMemberManager}) {
      ctx_->managed(id, fetching_);
    }
  }

  // The events raised so far, once the unread service has handled every count handed to it before: a
  // count of a conversation of its own, and then its clearing, go through the service's one thread after
  // them, and their two totals are left out.
  std::vector<ImBiz::ImSDKNotify> settledEvents() {
    auto unread = ctx_->resolve<UnreadManager>(ServiceIdentity::kUnreadManager);
    auto mark = std::make_shared<Conversation>();
    mark->id = kUnreadBarrier;
    mark->type = 1;
    mark->hintMsgUuid = "mark";
    mark->sortOrder = 1;
    mark->unreadCount = 1;
    unread->updateUnreadCount(mark);
    unread->clearUnreadCount(kUnreadBarrier);
    std::vector<ImBiz::ImSDKNotify> out;
    int marks = 0;
    EXPECT_TRUE(eventually([&] {
      for (auto& e : events()) {
        if (e.eventdata().type() == kEventTotalUnread && marks < 2) {
          const auto& data = e.eventdata().resp().updatetotalunreadcountinforesp().data();
          const bool marked =
              std::any_of(data.begin(), data.end(), [](const auto& d) { return d.convid() == kUnreadBarrier; });
          if (marked || marks == 1) {
            ++marks;
            continue;
          }
        }
        out.push_back(std::move(e));
      }
      return marks == 2;
    }));
    return out;
  }

  // Answers the fetch of a missing conversation through a hook.
  class FetchingRecorder : public HookedRecorder {
   public:
    std::function<void(const std::string&)> onFetch;
    bool refreshSync(const std::string& convId, int64_t, int32_t, int32_t) override {
      if (!onFetch) return false;
      onFetch(convId);
      return true;
    }
  };
  std::shared_ptr<FetchingRecorder> fetching_;
  std::map<std::filesystem::path, sqlite3*> connections_;

  // The pull once the refusal ended, as the mixed chain makes it: one page of every push whose stream's
  // cursor does not cover it yet, stored as one unit, then each stream's cursor raised to the last version
  // the page brought (the radical cursor too, which the chain raises before it stores the page under the
  // A/B switch "recent_cursor_opt"). The receiver hears of the pull of inbox 0 as the chain tells it. False when
  // the stores refused the page.
  bool pullWhatTheCursorsLeave(const Burst& pushes) {
    receiver_->beginCommandPull(0);
    const bool kept = pullWhatTheCursorsLeave_(pushes);
    receiver_->endCommandPull(0, kept);
    return kept;
  }
  bool pullWhatTheCursorsLeave_(const Burst& pushes) {
    std::vector<std::shared_ptr<MessageObj>> page;
    std::map<int32_t, int64_t> recent;
    std::map<int32_t, int64_t> cmd;
    for (const auto& pushed : pushes) {
      const auto& notify = pushed->body().has_new_message_notify();
      const int32_t inbox = pushed->inbox_type();
      const bool special = notify.message().message_type() >= 50000;
      const int64_t version = special ? notify.cmd_message_index() : notify.conversation_version();
      const int64_t covered = special ? cursors_->cmdVersion(inbox) : cursors_->recentVersion(inbox);
      if (version <= covered) continue;
      page.push_back(std::make_shared<MessageObj>(inbox, notify.message(), MessageSource::kMixedPull, "", false));
      auto& next = (special ? cmd : recent).try_emplace(inbox, version).first->second;
      next = std::max(next, version);
    }
    if (!storePulledPage(ctx_.get(), page, true)) return false;
    for (const auto& [inbox, version] : recent) {
      cursors_->setRadicalRecentVersion(inbox, version);
      cursors_->setRecentVersion(inbox, version);
    }
    for (const auto& [inbox, version] : cmd) cursors_->setCmdVersion(inbox, version);
    return true;
  }

  // The pull from the stored cursors as the mixed chain makes it of one answer: the pushes whose stream's cursor
  // does not cover them yet, the message stream's as one page and then the command stream's as another; under
  // the A/B switch "recent_cursor_opt" the radical cursor is raised to the first page's last version before
  // that page is stored, every other cursor once its page is. A refused first page leaves the second one
  // unstored. The receiver hears of the pull of inbox 0 as the chain tells it. False when the stores refused a
  // page.
  bool pullAsTheMixedChain(const Burst& pushes) {
    receiver_->beginCommandPull(0);
    bool commandsStored = false;
    const bool kept = pullPagesAsTheMixedChain_(pushes, commandsStored);
    receiver_->endCommandPull(0, commandsStored);
    return kept;
  }
  bool pullPagesAsTheMixedChain_(const Burst& pushes, bool& commandsStored) {
    std::vector<std::shared_ptr<MessageObj>> messages;
    std::vector<std::shared_ptr<MessageObj>> commands;
    std::map<int32_t, int64_t> recent;
    std::map<int32_t, int64_t> cmd;
    for (const auto& pushed : pushes) {
      const auto& notify = pushed->body().has_new_message_notify();
      const int32_t inbox = pushed->inbox_type();
      const bool special = notify.message().message_type() >= 50000;
      const int64_t version = special ? notify.cmd_message_index() : notify.conversation_version();
      const int64_t covered = special ? cursors_->cmdVersion(inbox) : cursors_->recentVersion(inbox);
      if (version <= covered) continue;
      (special ? commands : messages)
          .push_back(std::make_shared<MessageObj>(inbox, notify.message(), MessageSource::kMixedPull, "", false));
      auto& next = (special ? cmd : recent).try_emplace(inbox, version).first->second;
      next = std::max(next, version);
    }
    auto ab = ctx_->resolve<ABManager>(ServiceIdentity::kABManager);
    if (ab && ab->getRecentCursorOpt()) {
      for (const auto& [inbox, version] : recent) cursors_->setRadicalRecentVersion(inbox, version);
    }
    if (!storePulledPage(ctx_.get(), messages, true, commands)) return false;
    for (const auto& [inbox, version] : recent) cursors_->setRecentVersion(inbox, version);
    if (!storePulledPage(ctx_.get(), commands, true)) return false;
    commandsStored = true;
    for (const auto& [inbox, version] : cmd) cursors_->setCmdVersion(inbox, version);
    return true;
  }

  // The instance started again on the same stores and cursors, as the host's next launch: what the last one
  // remembered of refused writes is gone with it.
  void relaunch(const std::string& ab) {
    const std::string kept = std::exchange(base_, std::string());
    TearDown();
    startInstance(ab, [&](ImBiz::ImOption& record) {
      record.set_showallgroup(true);
      record.set_localpath(kept);
    });
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
    base_ = kept;
    fetching_ = std::make_shared<FetchingRecorder>();
    recorder_ = fetching_;
    for (auto id :
         {ServiceIdentity::kPullManager, ServiceIdentity::kConversationManager, ServiceIdentity::kGroupMemberManager}) {
      ctx_->managed(id, fetching_);
    }
  }
};

// The same mixed pushes, one by one on one instance and as one burst on another: the same events in the same
// order, the same stored messages and the same cursors.
TEST_F(PushBurstTest, ABurstAnnouncesAndStoresWhatThePushesOneByOneDo) {
  const auto pushes = [] {
    return Burst{message("m-1", kConvA, 0, 0, 1), message("m-2", kConvB, 0, 1, 2), recallOf("m-1", "r-1", 2, 3),
                 message("m-3", kConvA, 0, 3, 4), message("m-2", kConvB, 0, 0, 2), message("m-4", kConvB, 0, 4, 5),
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
    for (const auto& [conv, id] : {std::pair{kConvA, "m-1"},
                                   {kConvB, "m-2"},
                                   {kConvA, "m-3"},
                                   {kConvB, "m-4"},
                                   {kConvUnstored, "m-5"},
                                   {kConvA, "m-6"}}) {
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

// What a refused write cost, pushed one by one or as one burst: the events of the unit's own thread in
// order (event 20 comes from the unread service's thread, so its totals are a sequence of their own), the
// member service's and conversation service's calls (what raises events 27 and 28, and the refreshes'
// requests), the pulls asked for, the stored rows and the cursors.
struct BurstOutcome {
  std::vector<std::string> events;
  std::vector<int64_t> totals;
  size_t removed = 0;
  size_t added = 0;
  size_t refreshes = 0;
  std::set<int32_t> pulled;
  std::set<std::string> stored;
  std::vector<int64_t> cursors;
  bool operator==(const BurstOutcome&) const = default;
};

void PrintTo(const BurstOutcome& o, std::ostream* os) {
  *os << "events:";
  for (const auto& e : o.events) *os << " [" << e << "]";
  *os << " totals:";
  for (auto t : o.totals) *os << " " << t;
  *os << " removed " << o.removed << " added " << o.added << " refreshes " << o.refreshes << " pulled:";
  for (auto inbox : o.pulled) *os << " " << inbox;
  *os << " stored:";
  for (const auto& id : o.stored) *os << " " << id;
  *os << " cursors:";
  for (auto c : o.cursors) *os << " " << c;
}

// What the stores refuse of a burst of two conversations' messages and two commands.
enum class RefusedWrite { kNothing, kMessageRow, kConversationRow, kConversationCommit };
struct WriteRefusalCase {
  const char* name;
  RefusedWrite refused;
  std::set<int32_t> pulled;  // the inboxes asked for while the refusal lasted, one by one
  bool sameAsOneByOne;       // a refused COMMIT keeps what the burst's one unit wrote to the message store
};

void PrintTo(const WriteRefusalCase& c, std::ostream* os) { *os << c.name; }

const WriteRefusalCase kWriteRefusalCases[] = {
    {"NothingRefused", RefusedWrite::kNothing, {}, true},
    // b-3 follows the refused b-2 in inbox 1: the pull of that inbox brings both.
    {"MessageRowOfB2", RefusedWrite::kMessageRow, {1}, true},
    // Every message of B is refused with its conversation's row; b-2 and b-3 then follow a gap.
    {"ConversationRowOfB", RefusedWrite::kConversationRow, {1}, true},
    // A unit that wrote a conversation keeps its messages and leaves its cursor, asking for its inbox's pull,
    // as each gap does; the member command after the deletion whose unit lost its COMMIT waits for the pull.
    {"ConversationStoreCommit", RefusedWrite::kConversationCommit, {0, 1}, false},
};

class PushBurstRefusedWriteTest : public PushBurstTest, public ::testing::WithParamInterface<WriteRefusalCase> {
 protected:
  // Each case starts the instances it compares.
  void SetUp() override {}
};

INSTANTIATE_TEST_SUITE_P(Refusals, PushBurstRefusedWriteTest, ::testing::ValuesIn(kWriteRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused write costs what it refused and no more, whether the pushes came one by one or as one burst
// (each unit refused whole and tried again push by push); nothing is announced or started for what was not
// stored, nothing twice. Once the refusal ends, the pull of what the cursors do not cover yet stores and
// announces every message once, and the member change takes effect once.
TEST_P(PushBurstRefusedWriteTest, ARefusedWriteInABurstCostsOnlyItsOwnMessage) {
  const WriteRefusalCase& c = GetParam();
  const auto pushes = [] {
    return Burst{message("a-1", kConvA, 0, 0, 1), message("b-1", kConvB, 1, 0, 1),
                 // Deletes a-0, stored before (server id 800): event 6.
                 command("del-1", 1, "{\"command_type\":2,\"conversation_id\":\"0:1:1001:2002\",\"message_id\":800}"),
                 message("a-2", kConvA, 0, 1, 2),
                 command("mem-1", 2,
                         "{\"command_type\":7,\"conversation_id\":\"0:1:1001:2002\",\"removed_participant\":[3],"
                         "\"added_participant\":[7]}"),
                 message("b-2", kConvB, 1, 1, 2), message("a-3", kConvA, 0, 2, 3), message("b-3", kConvB, 1, 2, 3)};
  };
  // The delete command's target, stored before the pushes and never brought again by a pull.
  const auto seed = [&] {
    EXPECT_TRUE(op_->saveMessage(serverMessage(kConvA, "a-0", 7, 800, 10000), false, true));
    (void)settledEvents();
  };
  CommitRefusal commits;
  std::vector<std::string> newMessages;
  std::set<std::string> announced;
  const auto refuse = [&] {
    switch (c.refused) {
      case RefusedWrite::kNothing:
        break;
      case RefusedWrite::kMessageRow:
        EXPECT_TRUE(refuseWith(messageStore(), "BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = 'b-2'"));
        break;
      case RefusedWrite::kConversationRow:
        EXPECT_TRUE(refuseWith(convStore(),
                               "BEFORE UPDATE ON CONV_LIST WHEN NEW.conversation_id = '" + std::string(kConvB) + "'"));
        EXPECT_TRUE(refuseWith(convStore(),
                               "BEFORE INSERT ON CONV_LIST WHEN NEW.conversation_id = '" + std::string(kConvB) + "'",
                               "refuse_insert"));
        break;
      case RefusedWrite::kConversationCommit:
        commits.refuseNext(1000);
        break;
    }
  };
  const auto outcome = [&](const std::set<int32_t>& pulled) {
    BurstOutcome out;
    for (const auto& e : settledEvents()) {
      const int32_t type = e.eventdata().type();
      if (type == kEventNewMessage) newMessages.push_back(e.eventdata().resp().messageresp().message().clientid());
      for (const auto& id : announcedIn(e)) announced.insert(id);
      if (type == kEventTotalUnread) {
        out.totals.push_back(e.eventdata().resp().updatetotalunreadcountinforesp().totalunreadcount());
      } else if (type != kEventReport) {
        out.events.push_back(signatureOf(e));
      }
    }
    out.removed = recorder_->removed().size();
    out.added = recorder_->added().size();
    out.refreshes = recorder_->refreshes().size();
    out.pulled = recorder_->inboxesPulledAfterWaiting(pulled);
    out.stored = storedIds();
    out.cursors = {cursors_->recentVersion(0), cursors_->recentVersion(1), cursors_->cmdVersion(0)};
    return out;
  };
  // The refusal ends and the pull brings what the cursors do not cover yet, as the mixed chain would.
  const auto pullTheRest = [&] {
    commits.refuseNext(0);
    dropRefusals();
    EXPECT_TRUE(pullWhatTheCursorsLeave(pushes()));
  };
  const auto afterThePull = [&](const char* how) {
    SCOPED_TRACE(how);
    const BurstOutcome last = outcome({});
    EXPECT_EQ(last.stored, (std::set<std::string>{"a-1", "b-1", "a-2", "b-2", "a-3", "b-3"}));
    EXPECT_EQ(last.cursors, (std::vector<int64_t>{3, 3, 2}));
    // Every stored message announced, as new at most once.
    std::multiset<std::string> once(newMessages.begin(), newMessages.end());
    for (const auto& id : last.stored) {
      EXPECT_LE(once.count(id), 1u) << id;
      EXPECT_TRUE(announced.count(id) == 1) << id;
    }
    EXPECT_EQ(last.removed, 1u);
    EXPECT_EQ(last.added, 1u);
    EXPECT_EQ(last.refreshes, 1u);
  };

  restart();
  seed();
  refuse();
  for (const auto& pushed : pushes()) receiver_->onNewMessageFromPush(pushed);
  const BurstOutcome alone = outcome(c.pulled);
  EXPECT_EQ(alone.pulled, c.pulled);
  pullTheRest();
  afterThePull("one by one");

  newMessages.clear();
  announced.clear();
  restart();
  seed();
  refuse();
  receiver_->onNewMessagesFromPush(pushes());
  const BurstOutcome together = outcome(c.pulled);
  if (c.sameAsOneByOne) {
    EXPECT_EQ(together, alone);
  } else {
    // The burst's one unit kept its messages while its conversations were refused: they are announced,
    // no cursor moves, and the pull of each inbox is asked for.
    EXPECT_EQ(together.stored, (std::set<std::string>{"a-1", "b-1", "a-2", "b-2", "a-3", "b-3"}));
    EXPECT_EQ(together.cursors, (std::vector<int64_t>{0, 0, -1}));
    EXPECT_EQ(together.pulled, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(together.removed + together.added + together.refreshes, 0u);
  }
  pullTheRest();
  afterThePull("as one burst");
}

// A conversation deleted by a command is missing for the message that follows it in the same burst: the
// message asks for it first and is stored with it, as it is when the pushes come one by one.
TEST_F(PushBurstTest, AMessageAfterItsConversationsDeletionInOneBurstAsksForIt) {
  for (const char* deletion : {"3", "620", "1010"}) {
    SCOPED_TRACE(deletion);
    const auto pushes = [&] {
      return Burst{message("d-1", kConvA, 0, 0, 1),
                   command("del-conv", 1,
                           std::string("{\"command_type\":") + deletion +
                               ",\"conversation_id\":\"0:1:1001:2002\",\"last_message_index\":1000000}"),
                   message("d-2", kConvA, 0, 1, 2)};
    };
    for (bool burst : {false, true}) {
      SCOPED_TRACE(burst ? "burst" : "one by one");
      restart();
      std::vector<std::string> fetched;
      fetching_->onFetch = [&](const std::string& id) {
        fetched.push_back(id);
        // The server still has it: the conversation comes back.
        addConversation(id, 11);
      };
      if (burst) {
        receiver_->onNewMessagesFromPush(pushes());
      } else {
        for (const auto& pushed : pushes()) receiver_->onNewMessageFromPush(pushed);
      }
      EXPECT_EQ(fetched, (std::vector<std::string>{kConvA}));
      EXPECT_TRUE(stored(kConvA, "d-2"));
      auto conv = op_->getCopyConversation(kConvA);
      EXPECT_NE(conv, nullptr);
      EXPECT_EQ(conv ? conv->lastMsgUuid : "", "d-2");
    }
  }
}

// The unread service hears of a count only once the stores kept it: a refused push leaves the host's total
// as the stores have it, and the same push stored afterwards counts once.
TEST_F(PushBurstTest, TheUnreadTotalLeavesOutARefusedPush) {
  restart();
  ASSERT_TRUE(refuseWith(messageStore(), "BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = 'u-1'"));
  receiver_->onNewMessageFromPush(message("u-1", kConvA, 0, 0, 1));
  EXPECT_FALSE(stored(kConvA, "u-1"));
  // Jobs of the unread service run in posting order: the total after B's count holds whatever came before.
  receiver_->onNewMessageFromPush(message("v-1", kConvB, 1, 0, 1));
  std::vector<int64_t> totals;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events()) {
      if (e.eventdata().type() == kEventTotalUnread) {
        totals.push_back(e.eventdata().resp().updatetotalunreadcountinforesp().totalunreadcount());
      }
    }
    return !totals.empty();
  }));
  EXPECT_EQ(totals, (std::vector<int64_t>{1}));
  EXPECT_EQ(op_->getStorageManager()->loadConversationWithConvId(kConvA)->unreadCount, 0);

  dropRefusals();
  receiver_->onNewMessageFromPush(message("u-1", kConvA, 0, 0, 1));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events()) {
      if (e.eventdata().type() == kEventTotalUnread) {
        totals.push_back(e.eventdata().resp().updatetotalunreadcountinforesp().totalunreadcount());
      }
    }
    return totals.size() >= 2;
  }));
  EXPECT_EQ(totals, (std::vector<int64_t>{1, 2}));
}

// A push whose handling throws ends only its own handling: the pushes after it in the burst are handled.
TEST_F(PushBurstTest, AFailingPushEndsOnlyItsOwnHandling) {
  restart();
  auto hooked = std::make_shared<HookedRecorder>();
  ctx_->managed(ServiceIdentity::kPullManager, hooked);
  hooked->onStrangerRefresh = [] { throw std::runtime_error("stranger box unreachable"); };
  receiver_->onNewMessagesFromPush({message("e-1", kConvA, 0, 0, 1), strangerNotify(), message("e-2", kConvA, 0, 1, 2),
                                    strangerNotify(), message("e-3", kConvB, 0, 2, 3)});
  EXPECT_EQ(storedIds(), (std::set<std::string>{"e-1", "e-2", "e-3"}));
  EXPECT_EQ(cursors_->recentVersion(0), 3);
  EXPECT_EQ(newMessagesOf(events()), (std::vector<std::string>{"e-1", "e-2", "e-3"}));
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
    if (pools == nullptr) {
      ADD_FAILURE() << "no thread pools";
      continue;
    }
    pools->postInReceiveMsgPool([receiver = receiver_, burst] { receiver->onNewMessagesFromPush(burst); });
    if (!eventually([&] { return started.load(std::memory_order_acquire); })) {
      ADD_FAILURE() << "the release never began";
      // Released here, the burst ends before the state its hooks use goes out of scope.
      ctx_->release();
      if (started.load(std::memory_order_acquire)) releasing.join();
      continue;
    }
    releasing.join();

    // The first run committed before the release began; inside the second run's unit, k-3 was stored and
    // announced only within the unit, which the release rolled back.
    EXPECT_EQ(storedIds(), (std::set<std::string>{"k-1", "k-2"}));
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

// What a refusal leaves while it lasts: the cursors, the pulls and refreshes asked for, whether the refused
// push's effect is stored.
struct WhileRefused {
  int64_t recent;
  int64_t cmd;
  std::set<int32_t> pulled;
  size_t refreshes;
  bool applied;
  bool operator==(const WhileRefused&) const = default;
};

void PrintTo(const WhileRefused& w, std::ostream* os) {
  *os << "recent " << w.recent << " cmd " << w.cmd << " pulled:";
  for (auto inbox : w.pulled) *os << " " << inbox;
  *os << " refreshes " << w.refreshes << " applied " << w.applied;
}

// Events that announce a-0 recalled.
size_t recallsOfA0(const std::vector<ImBiz::ImSDKNotify>& events) {
  size_t count = 0;
  for (const auto& e : events) {
    bool recalled = false;
    for (const auto& convMsgs : e.eventdata().resp().batchupdateconvmsgresp().convmsgs()) {
      for (const auto& m : convMsgs.messages()) {
        recalled = recalled || (m.clientid() == "a-0" && m.ext().contains("s:is_recalled"));
      }
    }
    count += recalled ? 1 : 0;
  }
  return count;
}

// What the refusal tests hold back: a command of conversation A of each type, or the recall notice of the
// message stream, whose write the stores refuse; each with one cursor and with two.
enum class Refused { kMessageA0, kConversationA };
struct RefusalCase {
  const char* name;
  nlohmann::json command;  // null for the recall notice, which is in the message stream
  Refused refused;
  bool dualCursors = false;  // under the A/B switch "recent_cursor_opt"
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusalCase> refusalCases() {
  const std::string convA(kConvA);
  return {
      {"DeleteMessage", {{"command_type", 2}, {"conversation_id", convA}, {"message_id", 800}}, Refused::kMessageA0},
      {"Recall", nullptr, Refused::kMessageA0},
      {"MarkRead",
       {{"command_type", 1}, {"conversation_id", convA}, {"read_index", 10000}, {"read_badge_count", 1}},
       Refused::kConversationA},
      {"Setting",
       {{"command_type", 4},
        {"conversation_id", convA},
        {"ext_data", {{{"key", "k"}, {"value", "v1"}, {"version", 2}, {"op_type", 1}}}}},
       Refused::kConversationA},
      {"KickedOut",
       {{"command_type", 7}, {"conversation_id", convA}, {"removed_participant", {1001}}},
       Refused::kConversationA},
      {"DeleteMessageDualCursors",
       {{"command_type", 2}, {"conversation_id", convA}, {"message_id", 800}},
       Refused::kMessageA0,
       true},
      {"RecallDualCursors", nullptr, Refused::kMessageA0, true},
  };
}

class PushBurstRefusalTest : public PushBurstTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // Each case starts the instances it compares.
  void SetUp() override {}

  // A command of conversation B that the stores take: it asks for B's refresh.
  static std::shared_ptr<im_proto::Response> refreshOfB(const std::string& clientId, int64_t cmdIndex) {
    return push({.type = 50001,
                 .cmdIndex = cmdIndex,
                 .convId = kConvB,
                 .clientId = clientId,
                 .content = "{\"command_type\":15,\"conversation_id\":\"0:1:1001:2003\"}",
                 .convType = 2});
  }
  // The delete's and the recall's target; conversation A with a setting ext the setting command raises.
  void storeTargets() {
    EXPECT_TRUE(op_->saveMessage(serverMessage(kConvA, "a-0", 7, 800, 10000), false, true));
    if (auto conv = op_->getCopyConversation(kConvA)) {
      conv->settingInfo.ext["k"] = "v0";
      conv->settingInfo.extVersion["k"] = 1;
      op_->saveConversation(conv, true);
    }
  }
  void refuseWriteOf(const RefusalCase& c) {
    const std::string convA(kConvA);
    if (c.refused == Refused::kMessageA0) {
      EXPECT_TRUE(refuseWith(messageStore(), "BEFORE UPDATE ON message_meta WHEN OLD.msg_uuid = 'a-0'"));
      EXPECT_TRUE(
          refuseWith(messageStore(), "BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = 'a-0'", "refuse_insert"));
    } else {
      EXPECT_TRUE(refuseWith(convStore(), "BEFORE UPDATE ON CONV_LIST WHEN NEW.conversation_id = '" + convA + "'"));
      EXPECT_TRUE(refuseWith(convStore(), "BEFORE INSERT ON CONV_LIST WHEN NEW.conversation_id = '" + convA + "'",
                             "refuse_insert"));
    }
  }
  // Whether the stores hold the refused write's effect.
  bool appliedIn(const RefusalCase& c) {
    auto storedA0 = op_->getStorageManager()->getMessageWithClientId(kConvA, "a-0");
    auto conv = op_->getStorageManager()->loadConversationWithConvId(kConvA);
    if (c.command.is_null()) return storedA0 != nullptr && storedA0->ext.count("s:is_recalled") == 1;
    switch (c.command["command_type"].get<int>()) {
      case 2:
        return storedIds().count("a-0") == 0;
      case 1:
        return conv != nullptr && conv->settingInfo.readIndex == 10000;
      case 4:
        return conv != nullptr && conv->settingInfo.ext.contains("k") && conv->settingInfo.ext.at("k") == "v1";
      default:
        return conv != nullptr && !conv->isParticipant;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Refusals, PushBurstRefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused push is never passed by its stream's cursor, whatever it does and however it came: a push of
// its inbox and stream after it, in the same burst's retry or in a push of its own, waits for the pull, so
// the pull from the stored cursors brings the refused one again. Once the refusal ends, that pull applies
// each push once and leaves every cursor at the last version it brought; a later push moves them again.
TEST_P(PushBurstRefusalTest, ARefusedPushIsNeverPassedByItsCursor) {
  const RefusalCase& c = GetParam();
  const bool command = !c.command.is_null();
  // The refused push first, then B's refresh and a message of B; the recall notice is the first version
  // of the message stream, a command the first index of the command stream.
  const auto pushes = [&] {
    return Burst{command ? test::command("x-1", 1, c.command.dump()) : recallOf("a-0", "r-1", 0, 1),
                 refreshOfB("k-1", command ? 2 : 1), message("m-1", kConvB, 0, command ? 0 : 1, command ? 1 : 2)};
  };
  std::vector<WhileRefused> whileRefused;
  for (bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "as one burst" : "one by one");
    restart(c.dualCursors ? R"({"recent_cursor_opt":true})" : "");
    storeTargets();
    (void)settledEvents();
    std::vector<ImBiz::ImSDKNotify> seen;
    refuseWriteOf(c);
    if (burst) {
      receiver_->onNewMessagesFromPush(pushes());
    } else {
      for (const auto& pushed : pushes()) receiver_->onNewMessageFromPush(pushed);
    }
    // A later push of the same stream, in a burst of its own, does not pass the refused one either.
    const auto later = command ? refreshOfB("k-2", 3) : message("m-2", kConvB, 0, 2, 3);
    receiver_->onNewMessageFromPush(later);
    for (auto& e : settledEvents()) seen.push_back(std::move(e));
    // The pull of the inbox asked for by the first push held back and by the later push.
    const std::set<int32_t> pulled = recorder_->inboxesPulledAfterWaiting({0});
    whileRefused.push_back(
        {cursors_->recentVersion(0), cursors_->cmdVersion(0), pulled, recorder_->refreshes().size(), appliedIn(c)});
    // The refused push's stream stays before it; the other stream moves on.
    EXPECT_EQ(whileRefused.back(),
              command ? (WhileRefused{1, -1, {0}, 0, false}) : (WhileRefused{0, 1, {0}, 1, false}));

    dropRefusals();
    Burst all = pushes();
    all.push_back(later);
    EXPECT_TRUE(pullWhatTheCursorsLeave(all));
    for (auto& e : settledEvents()) seen.push_back(std::move(e));
    EXPECT_TRUE(appliedIn(c));
    EXPECT_EQ(cursors_->recentVersion(0), command ? 1 : 3);
    EXPECT_EQ(cursors_->cmdVersion(0), command ? 3 : 1);
    // Each push applied once: B refreshed once by each of its refresh commands, the removal heard once, the
    // deletion and the recall announced once.
    const size_t deletions = std::count_if(seen.begin(), seen.end(), [](const ImBiz::ImSDKNotify& e) {
      return e.eventdata().type() == kEventDeleteMessage;
    });
    EXPECT_EQ(recorder_->refreshes().size(), command ? 2u : 1u);
    EXPECT_EQ(recorder_->removed().size(), c.command.is_null() || c.command["command_type"] != 7 ? 0u : 1u);
    EXPECT_EQ(deletions, command && c.command["command_type"] == 2 ? 1u : 0u);
    EXPECT_EQ(recallsOfA0(seen), command ? 0u : 1u);

    // The cursors cover the refused push now: the next push of each stream moves them again.
    receiver_->onNewMessagesFromPush(
        {refreshOfB("k-3", cursors_->cmdVersion(0) + 1),
         message("m-3", kConvB, 0, cursors_->recentVersion(0), cursors_->recentVersion(0) + 1)});
    EXPECT_EQ(cursors_->recentVersion(0), command ? 2 : 4);
    EXPECT_EQ(cursors_->cmdVersion(0), command ? 4 : 2);
  }
  // A burst leaves what the pushes one by one leave.
  EXPECT_EQ(whileRefused.front(), whileRefused.back());
}

// A pulled page the stores refused holds its stream as a refused push does: a later push of that stream, which
// the stores would take, waits for the pull instead of moving the cursor past the page, for commands too, which
// have no gap check of their own. Once the refusal ends, the pull from the stored cursors (of the same instance,
// or of the next launch on the same stores, which remembers no refusal) applies each message of both once and
// leaves every cursor where the same messages one by one leave it; a later push moves them again.
TEST_P(PushBurstRefusalTest, ARefusedPulledPageIsNeverPassedByAPush) {
  const RefusalCase& c = GetParam();
  const bool command = !c.command.is_null();
  const std::string ab = c.dualCursors ? R"({"recent_cursor_opt":true})" : "";
  // The page brings the refused one and the next of its stream: B's refresh, or a message of B. The later push
  // is the third of the stream.
  const auto page = [&] {
    return Burst{command ? test::command("x-1", 1, c.command.dump()) : recallOf("a-0", "r-1", 0, 1),
                 command ? refreshOfB("k-1", 2) : message("m-1", kConvB, 0, 1, 2)};
  };
  const auto later = [&] { return command ? refreshOfB("k-2", 3) : message("m-2", kConvB, 0, 2, 3); };
  const auto laterApplied = [&] { return command ? recorder_->refreshes().size() == 2 : stored(kConvB, "m-2"); };
  for (bool relaunched : {false, true}) {
    SCOPED_TRACE(relaunched ? "pulled by the next launch" : "pulled by the same instance");
    restart(ab);
    storeTargets();
    (void)settledEvents();
    std::vector<ImBiz::ImSDKNotify> seen;
    refuseWriteOf(c);
    EXPECT_FALSE(pullAsTheMixedChain(page()));
    receiver_->onNewMessageFromPush(later());
    for (auto& e : settledEvents()) seen.push_back(std::move(e));
    // The later push asked for the pull and was not applied: its cursor would have passed the page.
    EXPECT_EQ(recorder_->pullsAfterWaiting(1), 1u);
    EXPECT_EQ((WhileRefused{cursors_->recentVersion(0), cursors_->cmdVersion(0),
                            recorder_->inboxesPulledAfterWaiting({}), recorder_->refreshes().size(), appliedIn(c)}),
              (WhileRefused{0, -1, {0}, 0, false}));
    EXPECT_FALSE(stored(kConvB, "m-2"));
    // That pull, while the refusal lasts, is refused as well and holds the stream on.
    Burst all = page();
    all.push_back(later());
    EXPECT_FALSE(pullAsTheMixedChain(all));
    receiver_->onNewMessageFromPush(later());
    EXPECT_EQ(recorder_->pullsAfterWaiting(2), 2u);
    EXPECT_EQ(cursors_->cmdVersion(0), -1);
    EXPECT_EQ(cursors_->recentVersion(0), 0);
    EXPECT_FALSE(laterApplied());

    dropRefusals();
    if (relaunched) {
      for (auto& e : settledEvents()) seen.push_back(std::move(e));
      relaunch(ab);
    }
    all = page();
    all.push_back(later());
    EXPECT_TRUE(pullAsTheMixedChain(all));
    for (auto& e : settledEvents()) seen.push_back(std::move(e));
    EXPECT_TRUE(appliedIn(c));
    EXPECT_TRUE(laterApplied());
    EXPECT_EQ(cursors_->recentVersion(0), command ? 0 : 3);
    EXPECT_EQ(cursors_->radicalRecentVersion(0), command || !c.dualCursors ? 0 : 3);
    EXPECT_EQ(cursors_->cmdVersion(0), command ? 3 : -1);
    // Each once: B refreshed once by each of its refresh commands, the removal heard once, the deletion and
    // the recall announced once.
    const size_t deletions = std::count_if(seen.begin(), seen.end(), [](const ImBiz::ImSDKNotify& e) {
      return e.eventdata().type() == kEventDeleteMessage;
    });
    EXPECT_EQ(recorder_->refreshes().size(), command ? 2u : 0u);
    EXPECT_EQ(recorder_->removed().size(), command && c.command["command_type"] == 7 ? 1u : 0u);
    EXPECT_EQ(deletions, command && c.command["command_type"] == 2 ? 1u : 0u);
    EXPECT_EQ(recallsOfA0(seen), command ? 0u : 1u);

    // The cursors cover the page now: the next push of each stream moves them again.
    const int64_t recent = cursors_->recentVersion(0);
    // The command stream counts from 1.
    const int64_t nextCmd = std::max<int64_t>(cursors_->cmdVersion(0), 0) + 1;
    receiver_->onNewMessagesFromPush({refreshOfB("k-3", nextCmd), message("m-3", kConvB, 0, recent, recent + 1)});
    EXPECT_EQ(cursors_->recentVersion(0), recent + 1);
    EXPECT_EQ(cursors_->cmdVersion(0), nextCmd);
  }
}

}  // namespace
}  // namespace wevra::test

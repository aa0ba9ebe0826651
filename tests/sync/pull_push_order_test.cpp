// Pushes of a stream while a mixed pull of it is on its way, against the in-process IM server, on real stores: no
// cursor passes a page the stores refused, whatever came by push meanwhile or since the last launch, and a command
// the pull brings again after its push was applied takes effect once. The mark-read part and the badge counts of
// a mixed answer count as stored only when the stores kept them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/db/database.h"
#include "sdk/db/db_utils.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/receive_message.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/sync/mix_chain_puller.h"
#include "sdk/sync/pull_manager.h"
#include "tests/support/event_inbox.h"
#include "tests/support/eventually.h"
#include "tests/sync/held_requests.h"
#include "tests/sync/order_points.h"
#include "tools/server/im_server.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AskedPulls;
using test::eventually;
using test::Gate;
using test::HeldRun;
using test::OrderPoints;

constexpr int64_t kUser = 5005;
constexpr int64_t kPeer = 6006;
constexpr int32_t kMixedPull = im_proto::GET_USER_MESSAGE;
// The index of a conversation's first message on the server.
constexpr int64_t kFirstIndex = tools::ImStore::kIndexStep;

// Host events of the instance under test (of every launch of a test).
class HostEvents : public test::EventInbox<HostEvents> {};

// What a command of the user's own stream does, as another device of the user makes it.
enum class Command { kDelete, kMarkRead, kSetting, kKickedOut };

const char* nameOf(Command command) {
  switch (command) {
    case Command::kDelete:
      return "delete";
    case Command::kMarkRead:
      return "mark_read";
    case Command::kSetting:
      return "setting";
    case Command::kKickedOut:
      return "kicked_out";
  }
  return "";
}

// A command added to the server's stream of the user, with the push the server makes of it.
struct Added {
  im_proto::Response push;
  int64_t index = 0;  // in the user's command stream of the conversation's inbox
};

// The host events that say a message or conversation changed (not the unread totals, reports or the first load).
bool tellsAChange(const ImBiz::ImEventData& event) {
  static const std::set<int32_t> kinds = {ImBiz::onUpsertMessage,
                                          ImBiz::onDeleteMessage,
                                          ImBiz::onNewMessage,
                                          ImBiz::onDeleteConversation,
                                          ImBiz::onUpdateConversationCallback,
                                          ImBiz::onUpdateConversationMinIndex,
                                          ImBiz::onBatchUpdateConvMsg,
                                          ImBiz::onAddConversationMembers,
                                          ImBiz::onRemoveConversationMembers};
  return kinds.contains(event.type());
}

bool mentions(const ImBiz::ImEventData& event, const std::string& text) {
  return event.resp().SerializeAsString().find(text) != std::string::npos;
}

class PullPushOrderTest : public ::testing::Test {
 protected:
  struct Launch {
    bool dualCursor = false;  // the A/B switch "recent_cursor_opt"
    std::vector<int32_t> inboxes = {0};
  };

  void SetUp() override {
    HostEvents::reset();
    std::string tmpl = (fs::temp_directory_path() / "wevra-order-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    tools::ImServerOptions options;
    options.io_threads = 2;
    auto port = server_.start(options);
    ASSERT_TRUE(port.ok()) << port.desc();
    apiUrl_ = "http://127.0.0.1:" + std::to_string(port.value()) + "/api";
    server_.setRequestHook([this](const tools::ObservedRequest& request) {
      gate_.pass(request.cmd);
      return tools::HookAction::kAnswer;
    });
    control("seed", {{"users", {{{"id", kUser}, {"token", "tok"}}, {{"id", kPeer}, {"token", "tok-peer"}}}}});
  }
  void TearDown() override {
    gate_.open();
    stop();
    for (auto& [name, db] : stores_) sqlite3_close_v2(db);
    server_.stop();
    fs::remove_all(base_);
  }

  // An instance on the test's stores, with open stores; the push path's pulls are only counted.
  void launch(const Launch& how) {
    launch_ = how;
    ImBiz::ImOption record;
    record.set_userid(std::to_string(kUser));
    record.set_localpath(base_);
    record.set_token("tok");
    record.set_usetoken(true);
    record.set_apiurl(apiUrl_);
    if (how.dualCursor) record.set_abvalues("{\"recent_cursor_opt\":true}");
    for (int32_t inbox : how.inboxes) record.add_inboxtype(std::to_string(inbox));
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&HostEvents::callback);
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    cursors_ = ctx_->resolve<CursorManager>(ServiceIdentity::kCursorManager);
    pulls_ = ctx_->resolve<PullManager>(ServiceIdentity::kPullManager);
    receiver_ = ctx_->resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
    ASSERT_TRUE(op_ && cursors_ && pulls_ && receiver_);
    asked_ = std::make_shared<AskedPulls>();
    asked_->launched = [pulls = std::weak_ptr<PullManager>(pulls_)] {
      auto manager = pulls.lock();
      return manager && manager->isDataInitSuccess();
    };
    ctx_->managed(ServiceIdentity::kPullManager, asked_);
    op_->init(*ctx_->getOption());
    ASSERT_TRUE(op_->isInitSuccess());
  }
  void stop() {
    if (ctx_) ctx_->release();
    receiver_.reset();
    pulls_.reset();
    cursors_.reset();
    op_.reset();
    asked_.reset();
    ctx_.reset();
  }
  // The host's next launch on the same stores and cursors: what the last instance kept in memory is gone.
  void relaunch() {
    stop();
    launch(launch_);
  }

  json control(const std::string& path, const json& body) {
    auto result = server_.control("POST", "/__control/" + path, body.dump());
    EXPECT_EQ(result.status, 200) << path << ": " << result.body;
    return json::parse(result.body, nullptr, false);
  }
  static std::string convId(int64_t peer) { return "0:1:5005:" + std::to_string(peer); }
  static std::string firstMessageOf(int64_t peer) { return convId(peer) + "-0"; }
  // A one-to-one conversation with one message from the peer, in the given inbox.
  void seedConversation(int64_t peer, int32_t inbox) {
    control("seed", {{"conversations",
                      {{{"id", convId(peer)},
                        {"short_id", peer},
                        {"type", 1},
                        {"inbox_type", inbox},
                        {"members", {kUser, kPeer}}}}},
                     {"messages",
                      {{{"conversation_id", convId(peer)},
                        {"sender", kPeer},
                        {"content", "{\"text\":\"m\"}"},
                        {"client_message_id", firstMessageOf(peer)}}}}});
  }
  // A later message of the peer's conversation on the server, which the next pull brings.
  void addPeerMessage(int64_t peer, const std::string& clientId) {
    control("message", {{"conversation_id", convId(peer)},
                        {"sender", kPeer},
                        {"content", "{\"text\":\"n\"}"},
                        {"client_message_id", clientId},
                        {"push", false}});
  }
  // Clears the conversation up to its first message, below its last one. Applied a second time, the clear finds
  // its target at or below the index it cleared and deletes the conversation, whose later message stays.
  static json clearOf(int64_t peer) {
    return {{"command_type", 620}, {"conversation_id", convId(peer)}, {"last_message_index", kFirstIndex}};
  }
  // Whether the conversation is in the list, in the cache and in the stores alike.
  bool inTheList(int64_t peer) {
    const bool cached = op_->getCopyConversation(convId(peer)) != nullptr;
    const auto stored = storedConversation(convId(peer));
    EXPECT_EQ(cached, stored != nullptr) << convId(peer) << ": the cache and the stores disagree";
    return cached;
  }
  // As startWith by the launch's pull, and the first conversation has a later message too, so that a clear-history
  // of it (clearOf) lies below its last message.
  void startWithAClearable(const std::vector<int64_t>& peers) {
    ASSERT_NO_FATAL_FAILURE(startWith(peers, 0, [this] { pulls_->pullMsgWhenColdLaunch(); }));
    addPeerMessage(peers.front(), "second");
    pull(0);
    ASSERT_NE(op_->getCopyMessageWithClientId(convId(peers.front()), "second"), nullptr);
  }
  // The clear-history of the conversation took effect once: cleared, and still in the list with its later message.
  // `heard`: the host heard of the clear for certain, not only at most once (its event may come after the release
  // began, and then goes nowhere).
  void expectClearedOnce(int64_t peer, bool heard = true) {
    EXPECT_TRUE(inTheList(peer)) << "the clear-history applied twice";
    EXPECT_NE(op_->getCopyMessageWithClientId(convId(peer), "second"), nullptr);
    settle();
    const size_t cleared = eventsNaming(ImBiz::onUpdateConversationMinIndex, convId(peer));
    if (heard) {
      EXPECT_EQ(cleared, 1u);
    } else {
      EXPECT_LE(cleared, 1u);
    }
    EXPECT_EQ(eventsNaming(ImBiz::onDeleteConversation, convId(peer)), 0u);
  }
  // Conversations of one inbox with a message each and a command before them all, so that the command cursor
  // starts above 0, all stored by a first pull (`firstPull`, else a mixed pull of the inbox).
  void startWith(const std::vector<int64_t>& peers, int32_t inbox, const std::function<void()>& firstPull = {}) {
    for (int64_t peer : peers) seedConversation(peer, inbox);
    addCommand(peers.front(), {{"command_type", 5}, {"conversation_id", convId(peers.front())}}, "start");
    if (firstPull) {
      firstPull();
    } else {
      pull(inbox);
    }
    for (int64_t peer : peers) {
      ASSERT_NE(op_->getCopyMessageWithClientId(convId(peer), firstMessageOf(peer)), nullptr) << peer;
    }
    ASSERT_EQ(cursors_->cmdVersion(inbox), 1);
  }
  // A command of the user's own stream on the server; `clientId` empty: a server that names none.
  Added addCommand(int64_t peer, const json& content, const std::string& clientId) {
    im_proto::MessageBody seed;
    seed.set_conversation_id(convId(peer));
    seed.set_sender(kUser);
    seed.set_message_type(50001);
    seed.set_content(content.dump());
    if (!clientId.empty()) (*seed.mutable_ext())["s:client_message_id"] = clientId;
    std::vector<tools::Delivery> pushes;
    auto stored = server_.store().addMessage(seed, {kUser}, &pushes);
    EXPECT_TRUE(stored.ok());
    EXPECT_EQ(pushes.size(), 1u);
    Added added;
    if (!pushes.empty()) {
      added.push = pushes.front().push;
      added.index = added.push.body().has_new_message_notify().cmd_message_index();
    }
    return added;
  }
  Added addCommand(int64_t peer, Command command, const std::string& tag) {
    return addCommand(peer, contentOf(command, peer), convId(peer) + "-" + tag);
  }
  void push(const Added& added) { receiver_->onNewMessageFromPush(std::make_shared<im_proto::Response>(added.push)); }
  void pull(int32_t inbox) { MixChainPuller(ctx_.get()).pull(inbox, MessageSource::kMixedPull); }
  // Holds the n-th request of a command at the gate until it opens; the others pass.
  void holdNth(int32_t cmd, int n) { gate_.holdNth(server_, cmd, n); }
  std::vector<im_proto::Request> requestsOf(int32_t cmd) const { return test::requestsOf(server_, cmd); }

  json contentOf(Command command, int64_t peer) {
    const std::string conv = convId(peer);
    switch (command) {
      case Command::kDelete: {
        auto target = op_->getCopyMessageWithClientId(conv, firstMessageOf(peer));
        EXPECT_NE(target, nullptr) << conv;
        return {{"command_type", 2},
                {"conversation_id", conv},
                {"message_id", target ? static_cast<int64_t>(target->serverId.value()) : 0}};
      }
      case Command::kMarkRead:
        return {{"command_type", 1}, {"conversation_id", conv}, {"read_index", kFirstIndex}, {"read_badge_count", 1}};
      case Command::kSetting:
        return {{"command_type", 4},
                {"conversation_id", conv},
                {"ext_data", {{{"key", "k"}, {"value", "v1"}, {"version", 2}, {"op_type", 1}}}}};
      case Command::kKickedOut:
        return {{"command_type", 7}, {"conversation_id", conv}, {"removed_participant", {kUser}}};
    }
    return json::object();
  }
  // The setting command raises a versioned key of the conversation's setting ext.
  void prepareFor(Command command, int64_t peer) {
    if (command != Command::kSetting) return;
    auto conv = op_->getCopyConversation(convId(peer));
    ASSERT_NE(conv, nullptr);
    conv->settingInfo.ext["k"] = "v0";
    conv->settingInfo.extVersion["k"] = 1;
    op_->saveConversation(conv, true);
  }

  // A connection of the test's own to one of the stores, opened once (opening an encrypted store costs a key
  // derivation): it outlives the instances of the test.
  sqlite3* store(const char* name) {
    sqlite3*& db = stores_[name];
    if (db == nullptr) {
      const std::string user = std::to_string(kUser);
      const fs::path file = fs::path(base_) / user / name;
      EXPECT_EQ(db_utils::open_db(file.string(), Tavrin::getSha256(user, true), &db, true), SQLITE_OK) << file;
    }
    return db;
  }
  void execute(const char* name, const std::string& sql) {
    std::string err;
    EXPECT_EQ(db_utils::execute_sql(store(name), sql, err), 0) << sql << ": " << err;
  }
  // Makes a store refuse some rows, as a nearly full disk refuses a write: a trigger in the store itself, so the
  // instance's own connection fails that statement and no other.
  void refuse(const char* name, const std::string& trigger, const std::string& when) {
    execute(name, "CREATE TRIGGER " + trigger + " " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  void refuseWriteOf(Command command, int64_t peer) {
    const std::string conv = convId(peer);
    if (command == Command::kDelete) {
      refuse(NOLVA_IM_MESSAGE_DB_NAME, "refuse_update",
             "BEFORE UPDATE ON message_meta WHEN OLD.msg_uuid = '" + firstMessageOf(peer) + "'");
      return;
    }
    refuse(NOLVA_IM_CONV_DB_NAME, "refuse_update",
           "BEFORE UPDATE ON CONV_LIST WHEN NEW.conversation_id = '" + conv + "'");
    refuse(NOLVA_IM_CONV_DB_NAME, "refuse_insert",
           "BEFORE INSERT ON CONV_LIST WHEN NEW.conversation_id = '" + conv + "'");
  }
  void dropRefusals() {
    for (const char* name : {NOLVA_IM_MESSAGE_DB_NAME, NOLVA_IM_CONV_DB_NAME}) {
      execute(name, "DROP TRIGGER IF EXISTS refuse_update; DROP TRIGGER IF EXISTS refuse_insert");
    }
  }
  // Whether the message store keeps the message undeleted.
  bool keptInStore(const std::string& clientId) {
    bool kept = false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(store(NOLVA_IM_MESSAGE_DB_NAME),
                           "SELECT 1 FROM message_meta WHERE msg_uuid = ? AND deleted IS NOT 1", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, clientId.c_str(), -1, SQLITE_TRANSIENT);
      kept = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
    return kept;
  }
  std::shared_ptr<Conversation> storedConversation(const std::string& id) {
    return op_->getStorageManager()->loadConversationWithConvId(id);
  }
  // Whether the command's change is in the instance's cache and in the stores; the two must agree.
  bool appliedTo(Command command, int64_t peer) {
    const std::string id = convId(peer);
    bool cached = false;
    bool stored = false;
    if (command == Command::kDelete) {
      cached = op_->getCopyMessageWithClientId(id, firstMessageOf(peer)) == nullptr;
      stored = !keptInStore(firstMessageOf(peer));
    } else {
      const auto check = [command](const std::shared_ptr<Conversation>& conv) {
        if (!conv) return false;
        switch (command) {
          case Command::kMarkRead:
            return conv->settingInfo.readIndex == kFirstIndex;
          case Command::kSetting:
            return conv->settingInfo.ext.contains("k") && conv->settingInfo.ext.at("k") == "v1";
          default:
            return !conv->isParticipant;
        }
      };
      cached = check(op_->getCopyConversation(id));
      stored = check(storedConversation(id));
    }
    EXPECT_EQ(cached, stored) << nameOf(command) << " of " << id << ": the cache and the stores disagree";
    return stored;
  }

  // Every event raised before this call has reached the host; the number of events so far.
  size_t settle() {
    const std::string marker = "marker-" + std::to_string(++markers_);
    ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)->onUpdateConversationMinIndex(marker, 1);
    EXPECT_TRUE(HostEvents::waitFor([&](const ImBiz::ImEventData& e) { return mentions(e, marker); }));
    return HostEvents::all().size();
  }
  // The events since `from` (a settle) that tell a change naming `text`; of one type when `type` is given.
  static size_t changesNaming(const std::string& text, size_t from, int32_t type = 0) {
    const auto all = HostEvents::all();
    size_t count = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if ((type == 0 ? tellsAChange(all[i]) : all[i].type() == type) && mentions(all[i], text)) ++count;
    }
    return count;
  }
  static size_t eventsNaming(int32_t type, const std::string& text) {
    size_t count = 0;
    for (const auto& e : HostEvents::of(type)) count += mentions(e, text) ? 1 : 0;
    return count;
  }
  // The member service tells the host of a removed member from its own threads.
  static bool waitForRemovedMember(const std::string& conv, size_t count) {
    return HostEvents::waitForCount(
        [&](const ImBiz::ImEventData& e) {
          return e.type() == ImBiz::onRemoveConversationMembers && mentions(e, conv);
        },
        count);
  }

  std::string base_;
  std::string apiUrl_;
  tools::ImServer server_;
  Gate gate_;
  int markers_ = 0;
  std::map<std::string, sqlite3*> stores_;
  Launch launch_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> op_;
  std::shared_ptr<CursorManager> cursors_;
  std::shared_ptr<PullManager> pulls_;
  std::shared_ptr<ReceiveMessageManager> receiver_;
  std::shared_ptr<AskedPulls> asked_;
};

// ---- A command pushed while the pull that carries a refused command is on its way ----

struct HeldPullCase {
  Command command;
  bool dualCursor;
  bool secondPage;  // the refused command on the second page of the command stream, else on the only one
  bool relaunched;  // the pull once the refusal ended is the next launch's, else the same instance's
};
void PrintTo(const HeldPullCase& c, std::ostream* out) {
  *out << nameOf(c.command) << (c.dualCursor ? ", dual cursors" : "") << (c.secondPage ? ", second page" : "")
       << (c.relaunched ? ", relaunched" : "");
}

class HeldPullTest : public PullPushOrderTest, public ::testing::WithParamInterface<HeldPullCase> {};

// The user's other device makes command X, which the stores on this device refuse; the pull that carries it waits
// at the server while that device makes Y, pushed here and applied at once. The pull's page is refused: the stored
// command cursor stays where the pull was sent from, below X, and a later push Z waits for the pull. Once the
// refusal ended, the next pull (of the same instance, or of the next launch) applies X, leaves Y as the push left
// it, applies Z, and ends where the server's stream ends.
TEST_P(HeldPullTest, ACommandPushedWhileItsPullIsOnItsWayDoesNotLetTheCursorPassARefusedOne) {
  const HeldPullCase& c = GetParam();
  launch({.dualCursor = c.dualCursor});
  constexpr int64_t kRefused = 7101;
  constexpr int64_t kPushed = 7102;
  constexpr int64_t kLater = 7103;
  constexpr int64_t kFirstPage = 7104;
  ASSERT_NO_FATAL_FAILURE(startWith({kFirstPage, kRefused, kPushed, kLater}, 0));
  for (int64_t peer : {kRefused, kPushed, kLater, kFirstPage}) prepareFor(c.command, peer);
  if (c.secondPage) {
    control("settings", {{"page_limit", 1}});
    addCommand(kFirstPage, c.command, "first");
  }
  const Added refused = addCommand(kRefused, c.command, "refused");
  refuseWriteOf(c.command, kRefused);

  // The request that carries the refused command waits at the server.
  if (c.secondPage) {
    holdNth(kMixedPull, 2);
  } else {
    gate_.hold(kMixedPull, 1);
  }
  const size_t requestsBefore = requestsOf(kMixedPull).size();
  HeldRun pulling(gate_, [this] { pull(0); });
  ASSERT_TRUE(gate_.waitHeld(1));
  const auto requests = requestsOf(kMixedPull);
  ASSERT_EQ(requests.size(), requestsBefore + (c.secondPage ? 2 : 1));
  const int64_t sent = requests.back().body().get_user_message().cmd_index();
  EXPECT_EQ(sent, refused.index - 1);
  EXPECT_EQ(cursors_->cmdVersion(0), sent);

  const Added pushed = addCommand(kPushed, c.command, "pushed");
  push(pushed);
  EXPECT_TRUE(appliedTo(c.command, kPushed));
  if (c.command == Command::kKickedOut) {
    ASSERT_TRUE(waitForRemovedMember(convId(kPushed), 1));
  }
  EXPECT_EQ(cursors_->cmdVersion(0), sent) << "a push raised the cursor while a pull of its stream was on its way";

  pulling.finish();
  EXPECT_FALSE(appliedTo(c.command, kRefused));
  EXPECT_EQ(cursors_->cmdVersion(0), sent) << "the cursor passed the refused command";

  // While the refused command is not stored, a later push of its stream is left to the pull.
  const Added later = addCommand(kLater, c.command, "later");
  const int askedBefore = asked_->asked.load();
  push(later);
  EXPECT_TRUE(eventually([&] { return asked_->asked.load() > askedBefore; }));
  EXPECT_FALSE(appliedTo(c.command, kLater));
  EXPECT_EQ(cursors_->cmdVersion(0), sent);
  EXPECT_TRUE(appliedTo(c.command, kPushed));
  const size_t afterThePush = settle();

  dropRefusals();
  if (c.relaunched) relaunch();
  pull(0);
  EXPECT_TRUE(appliedTo(c.command, kRefused));
  EXPECT_TRUE(appliedTo(c.command, kPushed));
  EXPECT_TRUE(appliedTo(c.command, kLater));
  EXPECT_EQ(cursors_->cmdVersion(0), later.index);
  if (c.command == Command::kKickedOut) {
    ASSERT_TRUE(waitForRemovedMember(convId(kRefused), 1));
    ASSERT_TRUE(waitForRemovedMember(convId(kLater), 1));
  }
  // The pushed command came with the pull again and changed nothing the second time.
  const size_t afterThePull = settle();
  EXPECT_EQ(changesNaming(convId(kPushed), afterThePush), 0u);
  EXPECT_GT(changesNaming(convId(kRefused), afterThePush), 0u) << "the host did not hear of the refused command";

  // Nothing is brought or applied again by the pull after.
  pull(0);
  settle();
  for (int64_t peer : {kRefused, kPushed, kLater}) {
    EXPECT_EQ(changesNaming(convId(peer), afterThePull), 0u) << peer;
    if (c.command == Command::kKickedOut) {
      EXPECT_EQ(eventsNaming(ImBiz::onRemoveConversationMembers, convId(peer)), 1u) << peer;
    }
  }
  EXPECT_EQ(cursors_->cmdVersion(0), later.index);
}

std::vector<HeldPullCase> heldPullCases() {
  std::vector<HeldPullCase> cases;
  for (Command command : {Command::kDelete, Command::kMarkRead, Command::kSetting, Command::kKickedOut}) {
    for (bool dual : {false, true}) {
      for (bool secondPage : {false, true}) {
        for (bool relaunched : {false, true}) cases.push_back({command, dual, secondPage, relaunched});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Commands, HeldPullTest, ::testing::ValuesIn(heldPullCases()),
                         [](const ::testing::TestParamInfo<HeldPullCase>& info) {
                           const HeldPullCase& c = info.param;
                           return std::string(nameOf(c.command)) + (c.dualCursor ? "_dual" : "_one") +
                                  (c.secondPage ? "_second_page" : "_one_page") +
                                  (c.relaunched ? "_relaunched" : "_same_instance");
                         });

// A server that names no client id for the command it pushes: the push is not applied as one, and the pull
// that brings it after the refused one applies it once.
TEST_F(PullPushOrderTest, ACommandPushedWithoutAClientIdIsLeftToThePullThatBringsItAfterTheRefusedOne) {
  launch({});
  constexpr int64_t kRefused = 7401;
  constexpr int64_t kPushed = 7402;
  ASSERT_NO_FATAL_FAILURE(startWith({kRefused, kPushed}, 0));
  const int64_t sent = cursors_->cmdVersion(0);
  addCommand(kRefused, Command::kDelete, "refused");
  refuseWriteOf(Command::kDelete, kRefused);
  gate_.hold(kMixedPull, 1);
  HeldRun pulling(gate_, [this] { pull(0); });
  ASSERT_TRUE(gate_.waitHeld(1));

  const Added pushed = addCommand(kPushed, contentOf(Command::kDelete, kPushed), "");
  ASSERT_TRUE(pushed.push.body().has_new_message_notify().message().ext().empty());
  const int askedBefore = asked_->asked.load();
  push(pushed);
  EXPECT_TRUE(eventually([&] { return asked_->asked.load() > askedBefore; }));
  EXPECT_FALSE(appliedTo(Command::kDelete, kPushed));
  EXPECT_EQ(cursors_->cmdVersion(0), sent);
  pulling.finish();
  EXPECT_FALSE(appliedTo(Command::kDelete, kRefused));
  EXPECT_EQ(cursors_->cmdVersion(0), sent);

  dropRefusals();
  pull(0);
  EXPECT_TRUE(appliedTo(Command::kDelete, kRefused));
  EXPECT_TRUE(appliedTo(Command::kDelete, kPushed));
  EXPECT_EQ(cursors_->cmdVersion(0), pushed.index);
  settle();
  EXPECT_EQ(eventsNaming(ImBiz::onDeleteMessage, firstMessageOf(kPushed)), 1u);
}

// A server whose command part claims more and names the index it was asked from as the next one: the run ends
// with its commands applied and the cursor where it was, so the next pull brings them again, and they change
// nothing the second time.
TEST_F(PullPushOrderTest, CommandsOfAnAnswerThatDoesNotMoveTheCommandCursorChangeNothingWhenTheyComeAgain) {
  launch({});
  constexpr int64_t kRead = 7411;
  constexpr int64_t kKicked = 7412;
  ASSERT_NO_FATAL_FAILURE(startWith({kRead, kKicked}, 0));
  const int64_t sent = cursors_->cmdVersion(0);
  addCommand(kRead, Command::kMarkRead, "read");
  const Added last = addCommand(kKicked, Command::kKickedOut, "kicked");
  control("override",
          {{"cmd", kMixedPull},
           {"body", {{"get_user_message", {{"cmd_messages", {{"next_cmd_index", sent}, {"has_more", true}}}}}}},
           {"times", 1}});
  const size_t before = settle();
  pull(0);
  EXPECT_EQ(requestsOf(kMixedPull).size(), 2u) << "the run did not end";
  EXPECT_TRUE(appliedTo(Command::kMarkRead, kRead));
  EXPECT_TRUE(appliedTo(Command::kKickedOut, kKicked));
  EXPECT_EQ(cursors_->cmdVersion(0), sent);
  ASSERT_TRUE(waitForRemovedMember(convId(kKicked), 1));
  const size_t afterTheFirst = settle();
  EXPECT_EQ(changesNaming(convId(kRead), before, ImBiz::onUpdateConversationCallback), 1u);

  pull(0);
  EXPECT_EQ(cursors_->cmdVersion(0), last.index);
  settle();
  EXPECT_EQ(changesNaming(convId(kRead), afterTheFirst), 0u);
  EXPECT_EQ(changesNaming(convId(kKicked), afterTheFirst), 0u);
  EXPECT_EQ(eventsNaming(ImBiz::onRemoveConversationMembers, convId(kKicked)), 1u);
}

// ---- The launch window: a command pushed before an inbox's first pull of the launch ----

// The launch's pull of the inbox: its first answer, or its second request.
enum class FirstAnswer { kWhole, kEmptyCommandPartClaimingMore, kSecondRequestFails };

struct WindowCase {
  const char* name;
  bool twoInboxes;  // the refused page's inbox is pulled second, after another inbox's pull
  FirstAnswer first;
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class LaunchWindowTest : public PullPushOrderTest, public ::testing::WithParamInterface<WindowCase> {};

// The last run's pull of a delete was refused, and the hold it left lived in that run's memory only. The next
// launch gets a delete pushed before the pull of the inbox (which, with two inboxes, waits for the other inbox's
// pull): the push is applied, but the command cursor stays below the refused delete until a pull stored the
// inbox's command part, so that pull brings the refused delete and applies it, and the pushed one once.
TEST_P(LaunchWindowTest, ACommandPushedBeforeAnInboxsFirstPullDoesNotLetTheCursorPassAPageRefusedInTheLastRun) {
  const WindowCase& c = GetParam();
  const int32_t inbox = c.twoInboxes ? 1 : 0;
  launch({.inboxes = c.twoInboxes ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{0}});
  constexpr int64_t kOther = 7500;  // in inbox 0, pulled first
  constexpr int64_t kRefused = 7501;
  constexpr int64_t kPushed = 7502;
  if (c.twoInboxes) seedConversation(kOther, 0);
  ASSERT_NO_FATAL_FAILURE(startWith({kRefused, kPushed}, inbox, [this] { pulls_->pullMsgWhenColdLaunch(); }));
  const int64_t before = cursors_->cmdVersion(inbox);
  // Where the launch's pull pages one command at a time, the refused delete comes on its second page.
  if (c.first == FirstAnswer::kSecondRequestFails) {
    addCommand(kPushed, {{"command_type", 5}, {"conversation_id", convId(kPushed)}}, "between");
  }
  const Added refused = addCommand(kRefused, Command::kDelete, "refused");
  refuseWriteOf(Command::kDelete, kRefused);
  pull(inbox);
  ASSERT_FALSE(appliedTo(Command::kDelete, kRefused));
  ASSERT_EQ(cursors_->cmdVersion(inbox), before);

  // The refusal ends with the run.
  stop();
  dropRefusals();
  launch(launch_);
  const Added pushed = addCommand(kPushed, Command::kDelete, "pushed");
  auto pushAndCheck = [&] {
    push(pushed);
    EXPECT_TRUE(appliedTo(Command::kDelete, kPushed));
    EXPECT_LT(cursors_->cmdVersion(inbox), refused.index) << "a push passed the command the last run refused";
  };
  if (c.first == FirstAnswer::kWhole) {
    if (c.twoInboxes) {
      gate_.hold(kMixedPull, 1);
      HeldRun launching(gate_, [this] { pulls_->pullMsgWhenColdLaunch(); });
      ASSERT_TRUE(gate_.waitHeld(1));
      ASSERT_EQ(requestsOf(kMixedPull).back().inbox_type(), 0);
      pushAndCheck();
    } else {
      pushAndCheck();
      pulls_->pullMsgWhenColdLaunch();
    }
  } else if (c.first == FirstAnswer::kSecondRequestFails) {
    // The launch's pull stores the command before the refused one and ends when its next request fails.
    control("settings", {{"page_limit", 1}});
    control("sync/fault", {{"cmd", kMixedPull}, {"nth", 2}, {"status_code", 500}});
    pulls_->pullMsgWhenColdLaunch();
    ASSERT_EQ(cursors_->cmdVersion(inbox), refused.index - 1);
    pushAndCheck();
    control("sync/faults/clear", json::object());
    pull(inbox);
  } else {
    // The launch's pull of the inbox stores an answer that brings no command and claims more.
    const json answer = {
        {"messages", {{"next_conversation_version", cursors_->recentVersion(inbox)}, {"has_more", false}}},
        {"cmd_messages", {{"next_cmd_index", before}, {"has_more", true}}},
        {"read_info", {{"next_version", cursors_->markReadVersion(inbox)}, {"has_more", false}}}};
    control("override",
            {{"cmd", kMixedPull}, {"replace_body", true}, {"body", {{"get_user_message", answer}}}, {"times", 1}});
    pulls_->pullMsgWhenColdLaunch();
    ASSERT_EQ(requestsOf(kMixedPull).back().body().get_user_message().cmd_index(), before);
    pushAndCheck();
    control("overrides/clear", json::object());
    pull(inbox);
  }
  EXPECT_TRUE(appliedTo(Command::kDelete, kRefused));
  EXPECT_TRUE(appliedTo(Command::kDelete, kPushed));
  EXPECT_EQ(cursors_->cmdVersion(inbox), pushed.index);
  settle();
  EXPECT_EQ(eventsNaming(ImBiz::onDeleteMessage, firstMessageOf(kRefused)), 1u);
  EXPECT_EQ(eventsNaming(ImBiz::onDeleteMessage, firstMessageOf(kPushed)), 1u);
}

INSTANTIATE_TEST_SUITE_P(FirstPulls, LaunchWindowTest,
                         ::testing::Values(WindowCase{"one_inbox", false, FirstAnswer::kWhole},
                                           WindowCase{"second_of_two_inboxes", true, FirstAnswer::kWhole},
                                           WindowCase{"first_answer_with_an_empty_command_part_claiming_more", false,
                                                      FirstAnswer::kEmptyCommandPartClaimingMore},
                                           WindowCase{"second_request_fails", false, FirstAnswer::kSecondRequestFails}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// ---- The read-state part and the badge counts of a mixed answer ----

// The conversation store refuses the read state the answer's read-state part brings: nothing of it is kept or
// announced, its cursor stays, and the pull once the refusal ended brings and applies it.
TEST_F(PullPushOrderTest, AReadStatePartTheStoresRefusedComesAgainWithTheNextPull) {
  launch({});
  constexpr int64_t kRead = 7601;
  const std::string conv = convId(kRead);
  seedConversation(kRead, 0);
  pull(0);
  ASSERT_NE(op_->getCopyConversation(conv), nullptr);
  ASSERT_EQ(op_->getCopyConversation(conv)->unreadCount, 1);
  const int64_t readCursor = cursors_->markReadVersion(0);
  const json added = control("sync/read", {{"user_id", kUser},
                                           {"inbox_type", 0},
                                           {"conversation_id", conv},
                                           {"read_index", kFirstIndex},
                                           {"read_index_v2", 1},
                                           {"read_badge_count", 1}});
  refuseWriteOf(Command::kMarkRead, kRead);
  const size_t beforeRefused = settle();
  pull(0);
  EXPECT_EQ(cursors_->markReadVersion(0), readCursor);
  EXPECT_FALSE(appliedTo(Command::kMarkRead, kRead));
  EXPECT_EQ(op_->getCopyConversation(conv)->unreadCount, 1);
  const size_t afterRefused = settle();
  EXPECT_EQ(changesNaming(conv, beforeRefused), 0u);

  dropRefusals();
  pull(0);
  EXPECT_TRUE(appliedTo(Command::kMarkRead, kRead));
  EXPECT_EQ(cursors_->markReadVersion(0), added.value("version", int64_t{-1}));
  for (const auto& read : {op_->getCopyConversation(conv), storedConversation(conv)}) {
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->settingInfo.readBadgeCount, 1);
    EXPECT_EQ(read->unreadCount, 0);
  }
  settle();
  EXPECT_EQ(changesNaming(conv, afterRefused, ImBiz::onUpdateConversationCallback), 1u);
}

// The badge counts of the answer's recent part are stored with its messages: a page the stores refuse leaves the
// count as it was, and the pull that brings the page again stores both.
TEST_F(PullPushOrderTest, TheBadgeCountsOfARefusedRecentPartAreNotStored) {
  launch({});
  constexpr int64_t kBadge = 7602;
  const std::string conv = convId(kBadge);
  const std::string fresh = conv + "-fresh";
  seedConversation(kBadge, 0);
  pull(0);
  ASSERT_NE(storedConversation(conv), nullptr);
  ASSERT_EQ(storedConversation(conv)->badgeCount, 1);
  const int64_t recent = cursors_->recentVersion(0);
  control("message", {{"conversation_id", conv},
                      {"sender", kPeer},
                      {"content", "{\"text\":\"new\"}"},
                      {"client_message_id", fresh},
                      {"push", false}});
  refuse(NOLVA_IM_MESSAGE_DB_NAME, "refuse_insert",
         "BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = '" + fresh + "'");
  pull(0);
  EXPECT_EQ(cursors_->recentVersion(0), recent);
  EXPECT_EQ(op_->getCopyMessageWithClientId(conv, fresh), nullptr);
  EXPECT_EQ(op_->getCopyConversation(conv)->badgeCount, 1);
  EXPECT_EQ(storedConversation(conv)->badgeCount, 1);

  dropRefusals();
  pull(0);
  EXPECT_EQ(cursors_->recentVersion(0), recent + 1);
  EXPECT_NE(op_->getCopyMessageWithClientId(conv, fresh), nullptr);
  EXPECT_EQ(op_->getCopyConversation(conv)->badgeCount, 2);
  EXPECT_EQ(storedConversation(conv)->badgeCount, 2);
}

// ---- Where the launch window ends, and the pull a pushed command posts while it lasts ----

// What the launch's first answer leaves out; the server has nothing past the command cursor it was asked from.
struct WindowEndCase {
  const char* name;
  json override;
};
void PrintTo(const WindowEndCase& c, std::ostream* out) { *out << c.name; }

class LaunchWindowEndTest : public PullPushOrderTest, public ::testing::WithParamInterface<WindowEndCase> {};

// An answer that has no command part, or no body at all, says the command stream has nothing past the index it
// was asked from, as a kept part that has no more does: the launch's window ends there, and a command pushed after
// that answer moves the command cursor. The next launch's pull brings it no more.
TEST_P(LaunchWindowEndTest, AnAnswerWithoutACommandPartEndsTheLaunchWindow) {
  const WindowEndCase& c = GetParam();
  launch({});
  constexpr int64_t kPushed = 7701;
  ASSERT_NO_FATAL_FAILURE(startWith({kPushed}, 0, [this] { pulls_->pullMsgWhenColdLaunch(); }));
  relaunch();
  const int64_t before = cursors_->cmdVersion(0);
  json override = c.override;
  override["cmd"] = kMixedPull;
  override["times"] = 1;
  control("override", override);
  pulls_->pullMsgWhenColdLaunch();
  ASSERT_EQ(requestsOf(kMixedPull).back().body().get_user_message().cmd_index(), before);

  const Added pushed = addCommand(kPushed, Command::kDelete, "pushed");
  push(pushed);
  EXPECT_TRUE(appliedTo(Command::kDelete, kPushed));
  EXPECT_EQ(cursors_->cmdVersion(0), pushed.index) << "the launch window did not end";
  settle();

  relaunch();
  pulls_->pullMsgWhenColdLaunch();
  EXPECT_EQ(cursors_->cmdVersion(0), pushed.index);
  settle();
  EXPECT_EQ(eventsNaming(ImBiz::onDeleteMessage, firstMessageOf(kPushed)), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    FirstAnswers, LaunchWindowEndTest,
    ::testing::Values(WindowEndCase{"first_answer_without_a_command_part",
                                    {{"replace_body", true},
                                     {"body",
                                      {{"get_user_message",
                                        {{"messages", {{"next_conversation_version", 1}, {"has_more", false}}},
                                         {"read_info", {{"next_version", 0}, {"has_more", false}}}}}}}}},
                      WindowEndCase{"first_answer_without_a_body", {{"no_body", true}}}),
    [](const ::testing::TestParamInfo<WindowEndCase>& info) { return std::string(info.param.name); });

// Both of a launch's pulls of an inbox fail, and nothing else pulls that inbox in the run. The commands pushed
// meanwhile are applied with their cursor held back, and the first of them posts one pull of the inbox; none
// after it posts another while that one is on its way. Once the server answers, the window ends: a later push
// moves the cursor, and the next launch applies nothing again (a clear-history applied twice would delete the
// conversation).
TEST_F(PullPushOrderTest, ALaunchWindowBothLaunchPullsLeftOpenEndsWithThePullAPushedCommandPosts) {
  launch({});
  constexpr int64_t kCleared = 7711;
  constexpr int64_t kOther = 7712;
  constexpr int kOthers = 300;
  ASSERT_NO_FATAL_FAILURE(startWithAClearable({kCleared, kOther}));
  relaunch();
  const int64_t before = cursors_->cmdVersion(0);
  asked_->then = [this](int32_t inbox, MessageSource source) { pulls_->getUserMsg(inbox, source); };
  const size_t requestsBefore = requestsOf(kMixedPull).size();
  control("override", {{"cmd", kMixedPull}, {"status_code", 500}, {"times", 2}});
  // The cold launch's pull, and the pull of the inbox when the long connection comes up.
  pulls_->pullMsgWhenColdLaunch();
  pulls_->getUserMsg(0, MessageSource::kMixedPull);
  ASSERT_EQ(requestsOf(kMixedPull).size(), requestsBefore + 2);
  ASSERT_EQ(cursors_->cmdVersion(0), before);

  // The pull the first pushed command posts waits at the server while the others are pushed.
  gate_.hold(kMixedPull, 1);
  const Added clear = addCommand(kCleared, clearOf(kCleared), convId(kCleared) + "-clear");
  push(clear);
  ASSERT_TRUE(gate_.waitHeld(1));
  Added last;
  for (int i = 0; i < kOthers; ++i) {
    last = addCommand(kOther, {{"command_type", 5}, {"conversation_id", convId(kOther)}},
                      convId(kOther) + "-" + std::to_string(i));
    push(last);
  }
  EXPECT_TRUE(inTheList(kCleared));
  EXPECT_EQ(cursors_->cmdVersion(0), before);
  EXPECT_EQ(asked_->asked.load(), 1);
  gate_.open();
  EXPECT_TRUE(eventually([&] { return asked_->done.load() == 1; }));
  EXPECT_EQ(cursors_->cmdVersion(0), last.index);

  const Added later = addCommand(kOther, {{"command_type", 5}, {"conversation_id", convId(kOther)}}, "later");
  push(later);
  EXPECT_EQ(cursors_->cmdVersion(0), later.index) << "the window did not end with the pull";
  EXPECT_EQ(asked_->asked.load(), 1) << "a pull was posted past the window";
  settle();

  relaunch();
  pulls_->pullMsgWhenColdLaunch();
  expectClearedOnce(kCleared);
}

// An inbox the launch does not pull (not one of the options' inboxes), whose commands the last launch pulled: once
// the launch is done, a command pushed into it is applied with its cursor held back and posts one pull of the
// inbox, which ends the window; a later push moves the cursor, and the next launch applies nothing again.
TEST_F(PullPushOrderTest, ACommandPushedIntoAnInboxTheLaunchDidNotPullPostsThePullThatEndsItsWindow) {
  launch({});
  constexpr int32_t kUnlaunched = 2;
  constexpr int64_t kCleared = 7715;
  ASSERT_NO_FATAL_FAILURE(startWith({kCleared}, kUnlaunched));
  addPeerMessage(kCleared, "second");
  pull(kUnlaunched);
  ASSERT_NE(op_->getCopyMessageWithClientId(convId(kCleared), "second"), nullptr);
  relaunch();
  const int64_t before = cursors_->cmdVersion(kUnlaunched);
  asked_->then = [this](int32_t inbox, MessageSource source) { pulls_->getUserMsg(inbox, source); };
  pulls_->pullMsgWhenColdLaunch();
  ASSERT_TRUE(pulls_->isDataInitSuccess());

  const Added clear = addCommand(kCleared, clearOf(kCleared), convId(kCleared) + "-clear");
  ASSERT_EQ(clear.push.inbox_type(), kUnlaunched);
  push(clear);
  EXPECT_TRUE(eventually([&] { return asked_->done.load() == 1; })) << "no pull of the inbox was posted";
  EXPECT_EQ(requestsOf(kMixedPull).back().inbox_type(), kUnlaunched);
  EXPECT_EQ(requestsOf(kMixedPull).back().body().get_user_message().cmd_index(), before);
  EXPECT_EQ(cursors_->cmdVersion(kUnlaunched), clear.index);

  const Added later =
      addCommand(kCleared, {{"command_type", 5}, {"conversation_id", convId(kCleared)}}, convId(kCleared) + "-later");
  push(later);
  EXPECT_EQ(cursors_->cmdVersion(kUnlaunched), later.index) << "the window did not end with the pull";
  EXPECT_EQ(asked_->asked.load(), 1) << "a pull was posted past the window";
  settle();

  relaunch();
  pull(kUnlaunched);
  expectClearedOnce(kCleared);
}

// ---- Command pushes the library cannot place, left to the pull ----

// A server that leaves a command push's index out, or names 0 (the stream counts from 1): the push is not
// applied, moves no cursor and asks for the pull; the page of that pull applies it, once, also when the next
// launch is the one to pull (a clear-history applied twice would delete the conversation).
class UnindexedCommandTest : public PullPushOrderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnindexedCommandTest, ACommandPushedWithoutAnIndexIsAppliedOnceByThePage) {
  const bool zero = GetParam();
  launch({});
  constexpr int64_t kCleared = 7721;
  ASSERT_NO_FATAL_FAILURE(startWithAClearable({kCleared}));
  const int64_t before = cursors_->cmdVersion(0);
  Added clear = addCommand(kCleared, clearOf(kCleared), convId(kCleared) + "-clear");
  auto* notify = clear.push.mutable_body()->mutable_has_new_message_notify();
  if (zero) {
    notify->set_cmd_message_index(0);
  } else {
    notify->clear_cmd_message_index();
  }
  const size_t from = settle();
  push(clear);
  EXPECT_TRUE(eventually([&] { return asked_->asked.load() == 1; }));
  EXPECT_EQ(cursors_->cmdVersion(0), before);
  EXPECT_EQ(changesNaming(convId(kCleared), from, ImBiz::onUpdateConversationMinIndex), 0u) << "applied by the push";

  relaunch();
  pulls_->pullMsgWhenColdLaunch();
  EXPECT_EQ(cursors_->cmdVersion(0), clear.index);
  expectClearedOnce(kCleared);
}

INSTANTIATE_TEST_SUITE_P(Pushes, UnindexedCommandTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "index_0" : "no_index");
                         });

// A delete pushed without an index, which the stores refuse, and a later delete pushed with one: the later push
// does not move the cursor past the first, whether the pull the first asked for ran (and was refused) before the
// later push came or not. Once the refusal ended, the next launch's pull deletes both messages, each once.
class UnindexedRefusedCommandTest : public PullPushOrderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnindexedRefusedCommandTest, ARefusedCommandPushedWithoutAnIndexIsNotPassedByALaterOne) {
  const bool pulledBetween = GetParam();
  launch({});
  constexpr int64_t kFirst = 7731;
  constexpr int64_t kLater = 7732;
  ASSERT_NO_FATAL_FAILURE(startWith({kFirst, kLater}, 0, [this] { pulls_->pullMsgWhenColdLaunch(); }));
  const int64_t before = cursors_->cmdVersion(0);
  Added first = addCommand(kFirst, Command::kDelete, "first");
  first.push.mutable_body()->mutable_has_new_message_notify()->clear_cmd_message_index();
  refuseWriteOf(Command::kDelete, kFirst);
  push(first);
  EXPECT_TRUE(eventually([&] { return asked_->asked.load() == 1; }));
  if (pulledBetween) {
    pull(0);
    EXPECT_FALSE(appliedTo(Command::kDelete, kFirst));
  }
  const Added later = addCommand(kLater, Command::kDelete, "later");
  push(later);
  EXPECT_FALSE(appliedTo(Command::kDelete, kFirst));
  EXPECT_EQ(cursors_->cmdVersion(0), before) << "a later push passed the first";

  dropRefusals();
  relaunch();
  pulls_->pullMsgWhenColdLaunch();
  EXPECT_TRUE(appliedTo(Command::kDelete, kFirst));
  EXPECT_TRUE(appliedTo(Command::kDelete, kLater));
  EXPECT_EQ(cursors_->cmdVersion(0), later.index);
  settle();
  EXPECT_EQ(eventsNaming(ImBiz::onDeleteMessage, firstMessageOf(kFirst)), 1u);
  EXPECT_EQ(eventsNaming(ImBiz::onDeleteMessage, firstMessageOf(kLater)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pushes, UnindexedRefusedCommandTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "its_pull_ran_before_the_later_push"
                                                         : "its_pull_had_not_run");
                         });

// A command pushed without a server id while the pull of its stream is on its way could not be told from the
// page's copy, which names none but its server id: the push is not applied, and the page applies it once (a
// clear-history applied twice would delete the conversation).
TEST_F(PullPushOrderTest, ACommandPushedWithoutAServerIdWhileItsPullIsOnItsWayIsAppliedOnceByThePage) {
  launch({});
  constexpr int64_t kCleared = 7741;
  ASSERT_NO_FATAL_FAILURE(startWithAClearable({kCleared}));
  gate_.hold(kMixedPull, 1);
  HeldRun pulling(gate_, [this] { pull(0); });
  ASSERT_TRUE(gate_.waitHeld(1));

  Added clear = addCommand(kCleared, clearOf(kCleared), convId(kCleared) + "-clear");
  clear.push.mutable_body()->mutable_has_new_message_notify()->mutable_message()->clear_server_message_id();
  const size_t from = settle();
  push(clear);
  EXPECT_TRUE(eventually([&] { return asked_->asked.load() == 1; }));
  EXPECT_EQ(changesNaming(convId(kCleared), from, ImBiz::onUpdateConversationMinIndex), 0u) << "applied by the push";
  pulling.finish();
  EXPECT_EQ(cursors_->cmdVersion(0), clear.index);
  // The page's events reach the host before this instance goes.
  settle();

  relaunch();
  pulls_->pullMsgWhenColdLaunch();
  expectClearedOnce(kCleared);
}

// ---- A run of pushes against the release and against a pull that begins ----

// A unit of pushes the stores kept just before the context's release began stores its cursors and keeps the
// commands it applied with their cursor held back, before it returns: the next launch's pull, which brings them
// again, changes nothing (a clear-history applied twice would delete the conversation).
class KeptBeforeReleaseTest : public PullPushOrderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptBeforeReleaseTest, AUnitKeptJustBeforeTheReleaseIsNotAppliedAgainByTheNextLaunch) {
  const bool windowOpen = GetParam();
  OrderPoints points;
  launch({});
  constexpr int64_t kCleared = 7751;
  ASSERT_NO_FATAL_FAILURE(startWithAClearable({kCleared}));
  relaunch();
  if (!windowOpen) pulls_->pullMsgWhenColdLaunch();

  // The release begins once the unit committed, and waits for the pools: a pool task stands in for the push
  // being handled on one of them.
  std::latch started(1);
  std::latch letGo(1);
  ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager)->postInMiscPool([&] {
    started.count_down();
    letGo.wait();
  });
  started.wait();
  std::thread releasing;
  points.atNextRun([&] {
    releasing = std::thread([ctx = ctx_] { ctx->release(); });
    EXPECT_TRUE(eventually([&] { return ctx_->isCoreCtxRelease(); }));
  });
  const Added clear = addCommand(kCleared, clearOf(kCleared), convId(kCleared) + "-clear");
  push(clear);
  letGo.count_down();
  releasing.join();

  relaunch();
  pulls_->pullMsgWhenColdLaunch();
  EXPECT_EQ(cursors_->cmdVersion(0), clear.index);
  expectClearedOnce(kCleared, /*heard=*/false);
}

INSTANTIATE_TEST_SUITE_P(Pushes, KeptBeforeReleaseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "its_cursor_held_back_by_the_launch_window"
                                                         : "its_cursor_moved");
                         });

// A run of pushes has checked that no pull of its stream is on its way, and is about to store the command cursor
// it raised; a pull of the real chain begins meanwhile. The pull sends the cursor the run leaves: one sent from
// below it would bring a page whose refusal that cursor already covers, so a later push would pass the refused
// command for good. Here the refused command's own push was lost; the later push waits for the pull, and the pull
// once the refusal ended applies every command once.
TEST_F(PullPushOrderTest, APullThatBeginsWhileAPushRunStoresItsCursorsSendsTheCursorTheRunLeaves) {
  OrderPoints points;
  launch({});
  constexpr int64_t kPushed = 7761;
  constexpr int64_t kRefused = 7762;
  constexpr int64_t kLater = 7763;
  ASSERT_NO_FATAL_FAILURE(startWith({kPushed, kRefused, kLater}, 0));
  const Added pushed = addCommand(kPushed, Command::kDelete, "pushed");
  const Added refused = addCommand(kRefused, Command::kDelete, "refused");
  refuseWriteOf(Command::kDelete, kRefused);

  points.holdNextRun();
  std::thread pushing([&] { push(pushed); });
  ASSERT_TRUE(points.waitRunHeld());
  gate_.hold(kMixedPull, 1);
  HeldRun pulling(gate_, [this] { pull(0); });
  // The pull waits for the run, or (without that wait) has sent its request.
  EXPECT_TRUE(eventually([&] { return points.pullWaited() || gate_.heldCount() > 0; }));
  points.letRunGo();
  pushing.join();
  ASSERT_TRUE(gate_.waitHeld(1));
  EXPECT_EQ(cursors_->cmdVersion(0), pushed.index);
  EXPECT_EQ(requestsOf(kMixedPull).back().body().get_user_message().cmd_index(), pushed.index)
      << "the pull was sent from below the cursor the run stored";
  pulling.finish();
  EXPECT_TRUE(appliedTo(Command::kDelete, kPushed));
  EXPECT_FALSE(appliedTo(Command::kDelete, kRefused));

  const Added later = addCommand(kLater, Command::kDelete, "later");
  push(later);
  EXPECT_FALSE(appliedTo(Command::kDelete, kLater));
  EXPECT_EQ(cursors_->cmdVersion(0), pushed.index) << "a push passed the refused command";

  dropRefusals();
  pull(0);
  EXPECT_TRUE(appliedTo(Command::kDelete, kRefused));
  EXPECT_TRUE(appliedTo(Command::kDelete, kLater));
  EXPECT_EQ(cursors_->cmdVersion(0), later.index);
  EXPECT_LT(pushed.index, refused.index);
  settle();
  for (int64_t peer : {kPushed, kRefused, kLater}) {
    EXPECT_EQ(eventsNaming(ImBiz::onDeleteMessage, firstMessageOf(peer)), 1u) << peer;
  }
}

}  // namespace
}  // namespace wevra

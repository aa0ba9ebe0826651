#pragma once
// One instance on real stores in a directory of its own, with the services the message flow reaches
// through narrow interfaces replaced by recorders, and the host events it raises collected in order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/conversation/group_member_db.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/db/database.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/message_hooks.h"
#include "sdk/message/receive_message.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/storage/storage_hooks.h"
#include "sdk/sync/cursor_manager.h"
#include "tests/support/event_inbox.h"
#include "tests/support/eventually.h"

namespace wevra::test {

// Records what the message flow asks of the pull, conversation and member services.
class FlowRecorder : public IWithContext,
                     public IMessagePuller,
                     public IMessageConversationSource,
                     public IMessageMemberEvents {
 public:
  struct Refresh {
    std::string convId;
    int64_t shortId;
    int32_t inboxType;
    int32_t convType;
    bool operator==(const Refresh&) const = default;
  };

  FlowRecorder() : IWithContext(nullptr) {}

  void getUserMsg(int32_t inboxType, MessageSource source) override {
    std::lock_guard lock(lock_);
    pulls_.emplace_back(inboxType, static_cast<int32_t>(source));
  }
  void refreshStrangerConvs(int32_t /*inboxType*/) override {}
  // No cold launch runs here: every inbox's launch pull is still to come.
  bool isDataInitSuccess() const override { return false; }
  bool refreshSync(const std::string&, int64_t, int32_t, int32_t) override { return false; }
  void refreshAsync(const std::string& convId, int64_t shortId, int32_t inboxType, int32_t convType, bool /*force*/,
                    bool /*notify*/) override {
    std::lock_guard lock(lock_);
    refreshes_.push_back({convId, shortId, inboxType, convType});
  }
  bool hasMoreHistoryMessage(const std::string&) override { return true; }
  void setHasMoreHistoryMessage(const std::string& convId, bool hasMore) override {
    std::lock_guard lock(lock_);
    historyMarks_.emplace_back(convId, hasMore);
  }
  void onReceiveP2PMessage(const im_proto::NewP2PMessageNotify&) override {}
  void onRemoveParticipant(const std::string& convId, const std::vector<int64_t>& userIds) override {
    std::lock_guard lock(lock_);
    removed_.emplace_back(convId, userIds);
  }
  void onAddParticipant(const std::string& convId) override {
    std::lock_guard lock(lock_);
    added_.push_back(convId);
  }

  // Pulls are posted to the misc pool: waits a bounded while for the expected number.
  size_t pullsAfterWaiting(size_t expected) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(lock_);
        if (pulls_.size() >= expected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(lock_);
    return pulls_.size();
  }
  // The inboxes pulled so far, once every one of `expected` was (waiting a bounded while). A pull asked for while
  // one of the same inbox is posted and not yet begun is that one: only which inboxes were pulled is certain.
  std::set<int32_t> inboxesPulledAfterWaiting(const std::set<int32_t>& expected) {
    const auto seen = [&] {
      std::lock_guard lock(lock_);
      std::set<int32_t> inboxes;
      for (const auto& [inbox, source] : pulls_) inboxes.insert(inbox);
      return inboxes;
    };
    std::set<int32_t> inboxes;
    (void)eventually(
        [&] {
          inboxes = seen();
          return std::includes(inboxes.begin(), inboxes.end(), expected.begin(), expected.end());
        },
        std::chrono::seconds(3));
    return inboxes;
  }
  std::vector<Refresh> refreshes() {
    std::lock_guard lock(lock_);
    return refreshes_;
  }
  std::vector<std::pair<std::string, std::vector<int64_t>>> removed() {
    std::lock_guard lock(lock_);
    return removed_;
  }
  std::vector<std::string> added() {
    std::lock_guard lock(lock_);
    return added_;
  }
  std::vector<std::pair<std::string, bool>> historyMarks() {
    std::lock_guard lock(lock_);
    return historyMarks_;
  }
  void clear() {
    std::lock_guard lock(lock_);
    historyMarks_.clear();
    refreshes_.clear();
    removed_.clear();
    added_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<int32_t, int32_t>> pulls_;
  std::vector<Refresh> refreshes_;
  std::vector<std::pair<std::string, std::vector<int64_t>>> removed_;
  std::vector<std::string> added_;
  std::vector<std::pair<std::string, bool>> historyMarks_;
};

// The host callback of every fixture instance; one fixture lives at a time in a test program.
inline std::mutex& notifiesLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
inline std::vector<ImBiz::ImSDKNotify>& notifies() {
  static auto* all = new std::vector<ImBiz::ImSDKNotify>;
  return *all;
}
inline void collectNotify(uint64_t size, void* data) {
  ImBiz::ImSDKNotify notify;
  (void)test::takeNotify(size, data, notify);
  std::lock_guard lock(notifiesLock());
  notifies().push_back(std::move(notify));
}

class FlowStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kUserId = "1001";

  // `ab`: the A/B switch text of the instance; `tweak` changes its options before it is built.
  void startInstance(const std::string& ab = "", const std::function<void(ImBiz::ImOption&)>& tweak = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-flow-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    {
      std::lock_guard lock(notifiesLock());
      notifies().clear();
    }
    ImBiz::ImOption record;
    record.set_userid(kUserId);
    record.set_localpath(base_);
    if (tweak) tweak(record);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&collectNotify);
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    if (!ab.empty()) {
      ctx_->managed(ServiceIdentity::kABManager, std::make_shared<ABManager>(ctx_.get(), [ab] { return ab; }));
    }
    recorder_ = std::make_shared<FlowRecorder>();
    ctx_->managed(ServiceIdentity::kPullManager, recorder_);
    ctx_->managed(ServiceIdentity::kConversationManager, recorder_);
    ctx_->managed(ServiceIdentity::kGroupMemberManager, recorder_);
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    ASSERT_NE(op_, nullptr);
    op_->init(*ctx_->getOption());
    ASSERT_TRUE(op_->isInitSuccess());
    receiver_ = ctx_->resolve<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager);
    cursors_ = ctx_->resolve<CursorManager>(ServiceIdentity::kCursorManager);
    ASSERT_NE(receiver_, nullptr);
    ASSERT_NE(cursors_, nullptr);
  }
  void SetUp() override { startInstance(); }
  void TearDown() override {
    if (ctx_) ctx_->release();
    receiver_.reset();
    cursors_.reset();
    op_.reset();
    recorder_.reset();
    ctx_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // The instance started again on the same stores and key-value store, as the host's next launch: what the
  // last one kept in memory is gone with it.
  void relaunch(const std::string& ab = "") {
    const std::string kept = std::exchange(base_, std::string());
    TearDown();
    startInstance(ab, [&](ImBiz::ImOption& record) { record.set_localpath(kept); });
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
    base_ = kept;
  }

  // A connection of its own to one of the instance's stores (NOLVA_IM_MESSAGE_DB_NAME or NOLVA_IM_CONV_DB_NAME),
  // handed to `use`; false when it did not open or `use` failed.
  bool withStore(const char* store, const std::function<bool(sqlite3*)>& use) {
    sqlite3* db = nullptr;
    const std::string file = (std::filesystem::path(base_) / kUserId / store).string();
    const std::string key = Tavrin::getSha256(kUserId, true);
    const bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK && use(db);
    sqlite3_close_v2(db);
    return ok;
  }
  // A trigger made so refuses rows as a full disk refuses a write: the instance's own connection fails that
  // statement and no other.
  bool execInStore(const char* store, const std::string& statements) {
    return withStore(store, [&](sqlite3* db) {
      return sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    });
  }
  // The member tables live in the conversation store, created by the member service when the store opens; the
  // fixture's member service is a recorder, so a test whose commands delete a conversation creates them.
  bool addMemberTables() {
    return withStore(NOLVA_IM_CONV_DB_NAME, [](sqlite3* db) { return GroupMemberDB(db, nullptr).createTable() == 0; });
  }

  std::shared_ptr<Conversation> addConversation(const std::string& id, int64_t shortId = 11) {
    auto conv = std::make_shared<Conversation>();
    conv->id = id;
    conv->shortId = shortId;
    conv->type = 2;
    conv->inboxType = 0;
    conv->isParticipant = true;
    op_->saveConversation(conv, true);
    return op_->getCopyConversation(id);
  }
  // A message as the server sends it, from user 2002 unless said otherwise.
  static std::shared_ptr<MessageObj> serverMessage(const std::string& convId, const std::string& clientId,
                                                   int32_t type = 7, int64_t serverId = 0, int64_t index = 10000,
                                                   const std::string& content = "{\"text\":\"hi\"}") {
    im_proto::MessageBody body;
    body.set_conversation_id(convId);
    body.set_conversation_type(2);
    body.set_conversation_short_id(11);
    body.set_message_type(type);
    body.set_sender(2002);
    body.set_server_message_id(serverId);
    body.set_index_in_conversation(index);
    body.set_content(content);
    body.set_create_time(1000);
    if (!clientId.empty()) (*body.mutable_ext())["s:client_message_id"] = clientId;
    return std::make_shared<MessageObj>(0, body, MessageSource::kMixedPull, "", false);
  }
  bool stored(const std::string& convId, const std::string& clientId) {
    return op_->getCopyMessageWithClientId(convId, clientId) != nullptr;
  }

  // The events raised since the last call, in order; a marker answer posted now tells when everything
  // queued before it has arrived. Work still running on another pool may raise events after the marker:
  // those stay for the next call.
  std::vector<ImBiz::ImSDKNotify> events() {
    if (auto bus = ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onCommonCallback(-7, [](ImBiz::ImCallbackResp*) {});
    }
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(notifiesLock());
        auto& all = notifies();
        auto marker = std::find_if(all.begin(), all.end(), [](const ImBiz::ImSDKNotify& n) {
          return n.has_callbackdata() && n.callbackdata().reqid() == -7;
        });
        if (marker != all.end()) {
          std::vector<ImBiz::ImSDKNotify> out;
          for (auto it = all.begin(); it != marker; ++it) {
            if (it->has_eventdata()) out.push_back(*it);
          }
          all.erase(all.begin(), marker + 1);
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the marker answer never came";
    return {};
  }
  // Everything the host was told so far, events and answers.
  static std::vector<ImBiz::ImSDKNotify> allNotifies() {
    std::lock_guard lock(notifiesLock());
    return notifies();
  }
  static std::vector<int32_t> typesOf(const std::vector<ImBiz::ImSDKNotify>& events) {
    std::vector<int32_t> types;
    for (const auto& e : events) types.push_back(e.eventdata().type());
    return types;
  }

  std::string base_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> op_;
  std::shared_ptr<FlowRecorder> recorder_;
  std::shared_ptr<ReceiveMessageManager> receiver_;
  std::shared_ptr<CursorManager> cursors_;
};

}  // namespace wevra::test

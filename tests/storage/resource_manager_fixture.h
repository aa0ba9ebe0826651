#pragma once

// A resource manager over real stores of a fresh user under a temp directory, with recorders standing in
// for the services above storage that it reaches through its narrow interfaces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/db/database.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/model/participants_page.h"
#include "sdk/storage/resource_manager.h"
#include "sdk/storage/storage_hooks.h"

namespace wevra::test {

// The hooks are called on the calling thread with the resource lock held, so plain vectors do.
class UnreadRecorder : public IWithContext, public IStorageUnreadSink {
 public:
  UnreadRecorder() : IWithContext(nullptr) {}
  void updateUnreadCount(std::shared_ptr<Conversation> conversation) override { updated.push_back(conversation); }
  void clearUnreadCount(const std::string& conversationId) override { cleared.push_back(conversationId); }
  std::vector<std::shared_ptr<Conversation>> updated;
  std::vector<std::string> cleared;
};

class ContactRecorder : public IWithContext, public IStorageContactTimestamp {
 public:
  ContactRecorder() : IWithContext(nullptr) {}
  void updateContactTimestamp(const std::string& userId, int64_t seconds) override {
    calls.emplace_back(userId, seconds);
  }
  std::vector<std::pair<std::string, int64_t>> calls;
};

class HistoryRecorder : public IWithContext, public IStorageHistoryFlag {
 public:
  HistoryRecorder() : IWithContext(nullptr) {}
  void setHasMoreHistoryMessage(const std::string& conversationId, bool hasMore) override {
    calls.emplace_back(conversationId, hasMore);
  }
  std::vector<std::pair<std::string, bool>> calls;
};

// Also stands in for the member service's tables, which a conversation deletion marks too.
class MemberPageRecorder : public IWithContext, public IStorageMemberPage, public IDbMemberTables {
 public:
  MemberPageRecorder() : IWithContext(nullptr) {}
  int initDB(sqlite3* db) override {
    std::string err;
    return db_utils::execute_sql(
        db, "CREATE TABLE IF NOT EXISTS PARTICIPANT(conversation_id TEXT, user_id BIGINT, deleted INTEGER DEFAULT 0)",
        err);
  }
  bool upgradeDB(int, int) override { return true; }
  void downgradeDB(int, int) override {}
  void saveFirstPage(const std::string& conversationId, const ParticipantsPage& page) override {
    calls.emplace_back(conversationId, page.participants.size());
  }
  std::vector<std::pair<std::string, size_t>> calls;
};

class RefInfoState : public IWithContext, public IStorageRefInfoState {
 public:
  RefInfoState() : IWithContext(nullptr) {}
  bool isCompleted() override { return completed; }
  bool completed = false;
};

class ResourceManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-rm-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Instances of one user share the key-value store within a process, so each test has its own user.
    static std::atomic<int> counter{0};
    user_ = std::to_string(getpid()) + std::to_string(1000 + counter++);
  }
  void TearDown() override {
    rm_.reset();
    db_.reset();
    if (ctx_) {
      ctx_->release();
      ctx_.reset();
    }
    std::filesystem::remove_all(dir_);
  }

  // Builds the instance; `edit` changes the options before the context is made.
  void start(const std::string& abValues = "", bool refInfoCompleted = false,
             const std::function<void(ImBiz::ImOption&)>& edit = {}) {
    ImBiz::ImOption record;
    record.set_localpath(dir_);
    record.set_userid(user_);
    record.set_versioncode("1.0.0");
    record.set_abvalues(abValues);
    if (edit) {
      edit(record);
    }
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->managed(ServiceIdentity::kUnreadManager, unread_);
    ctx_->managed(ServiceIdentity::kContactManager, contacts_);
    ctx_->managed(ServiceIdentity::kConversationManager, history_);
    ctx_->managed(ServiceIdentity::kGroupMemberManager, members_);
    refInfo_->completed = refInfoCompleted;
    ctx_->managed(ServiceIdentity::kRefInfoUpgradeManager, refInfo_);
    db_ = std::make_shared<DatabaseManager>(ctx_.get());
    const bool opened = db_->init(dir_, user_);
    // Built even when the stores did not open (a full disk), so the test fails on its checks instead of crashing.
    rm_ = std::make_shared<ResourceManager>(ctx_.get(), db_);
    rm_->init();
    ASSERT_TRUE(opened);
  }

  // A group conversation written to the store through the resource manager.
  std::shared_ptr<Conversation> addConversation(const std::string& id, int32_t type = 2,
                                                const std::function<void(Conversation&)>& edit = {}) {
    auto conversation = std::make_shared<Conversation>();
    conversation->id = id;
    conversation->type = type;
    conversation->inboxType = 0;
    conversation->shortId = 77;
    if (edit) {
      edit(*conversation);
    }
    rm_->saveConversation(conversation, true);
    return conversation;
  }

  // A visible text message by another user.
  static std::shared_ptr<MessageObj> message(const std::string& conversationId, const std::string& clientId,
                                             int64_t index, int64_t order, int64_t createdAt = 0, int32_t type = 7,
                                             const std::string& sender = "555") {
    auto m = std::make_shared<MessageObj>();
    m->conversationId = conversationId;
    m->setClientId(clientId);
    m->indexInConversation = index;
    m->orderInConversation = order;
    m->createdAt = createdAt;
    m->type = type;
    m->sender = sender;
    m->content = R"({"text":"hello"})";
    m->version = 1;
    return m;
  }

  // What the storage facade does with a message it is asked to save: store a copy, then update the
  // conversation from it. Answers whether the conversation changed.
  bool put(const std::shared_ptr<MessageObj>& m) {
    auto copy = std::make_shared<MessageObj>(*m);
    rm_->saveMessage(copy);
    return rm_->updateMsgInfoWithSaveMsg(copy->conversationId, copy);
  }

  std::shared_ptr<Conversation> copyOf(const std::string& id) { return rm_->getCopyConversation(id); }
  // The conversation as the store holds it, bypassing every cache.
  std::shared_ptr<Conversation> stored(const std::string& id) { return db_->loadConversationWithConvId(id); }

  std::string dir_;
  std::string user_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<DatabaseManager> db_;
  std::shared_ptr<ResourceManager> rm_;
  std::shared_ptr<UnreadRecorder> unread_ = std::make_shared<UnreadRecorder>();
  std::shared_ptr<ContactRecorder> contacts_ = std::make_shared<ContactRecorder>();
  std::shared_ptr<HistoryRecorder> history_ = std::make_shared<HistoryRecorder>();
  std::shared_ptr<MemberPageRecorder> members_ = std::make_shared<MemberPageRecorder>();
  std::shared_ptr<RefInfoState> refInfo_ = std::make_shared<RefInfoState>();
};

}  // namespace wevra::test

#pragma once

// A user's real stores under a temp directory, opened by a DatabaseManager as at start-up, with builders
// of conversations and messages and a plain connection to the message store for checking what it holds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/db/database.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"

namespace wevra::test {

inline std::shared_ptr<MessageObj> makeMsg(const std::string& conv, const std::string& clientId, int64_t index,
                                           int64_t order = 0) {
  auto m = std::make_shared<MessageObj>();
  m->setClientId(clientId);
  m->conversationId = conv;
  m->type = 7;
  m->indexInConversation = index;
  m->indexInConversationV2 = index;
  m->orderInConversation = order != 0 ? order : index;
  m->createdAt = 1700000000000 + index;
  m->sender = "1001";
  m->content = nlohmann::json{{"text", clientId}}.dump();
  return m;
}

inline std::shared_ptr<Conversation> makeConv(const std::string& id, int64_t sortOrder = 100) {
  auto c = std::make_shared<Conversation>();
  c->id = id;
  c->type = 2;
  c->sortOrder = sortOrder;
  c->lastMsgCreateTime = sortOrder;
  return c;
}

// Stands in for the group-member service, which owns the member table that deleting a conversation marks.
class FakeMemberTables : public IWithContext, public IDbMemberTables {
 public:
  FakeMemberTables() : IWithContext(nullptr) {}
  int initDB(sqlite3* db) override {
    std::string err;
    return db_utils::execute_sql(db,
                                 "CREATE TABLE IF NOT EXISTS PARTICIPANT(conversation_id TEXT, user_id INTEGER, "
                                 "deleted INTEGER DEFAULT 0, PRIMARY KEY(conversation_id, user_id))",
                                 err);
  }
  bool upgradeDB(int, int) override { return true; }
  void downgradeDB(int, int) override {}
};

class ProxyStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-proxy-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    local_ = (std::filesystem::path(base_) / "local").string();
    // Instances of one user share the key-value store within a process, so each test has its own user.
    static std::atomic<int> counter{0};
    user_ = "proxy-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ImBiz::ImOption record;
    record.set_localpath(local_);
    record.set_userid(user_);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    registryOf(ctx_.get())->managed(ServiceIdentity::kGroupMemberManager, std::make_shared<FakeMemberTables>());
    db_ = std::make_shared<DatabaseManager>(ctx_.get());
    if (openStores_) {
      ASSERT_TRUE(db_->init(local_, user_));
    }
  }
  void TearDown() override {
    if (plain_ != nullptr) {
      sqlite3_close_v2(plain_);
    }
    db_.reset();
    ctx_->release();
    std::filesystem::remove_all(base_);
  }

  // Column 0 of every row of a query on the message store, through a connection of its own.
  std::vector<std::string> msgStoreColumn(const std::string& sql) {
    if (plain_ == nullptr) {
      const auto path = std::filesystem::path(local_) / user_ / NOLVA_IM_MESSAGE_DB_NAME;
      EXPECT_EQ(db_utils::open_db(path.string(), Tavrin::getSha256(user_, true), &plain_, true), 0);
    }
    std::vector<std::string> out;
    EXPECT_EQ(
        db_utils::execute_query(
            plain_, sql, [&](sqlite3_stmt* s) { out.push_back(db_utils::convert_string(sqlite3_column_text(s, 0))); }),
        0)
        << sql;
    return out;
  }

  // Cleared by a fixture that wants to open the stores itself, later.
  bool openStores_ = true;
  std::string base_;
  std::string local_;
  std::string user_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<DatabaseManager> db_;
  sqlite3* plain_ = nullptr;
};

}  // namespace wevra::test

// When the stores refuse a write, the flow says so: a local creation and a delete answer a failure instead
// of a success, and a pushed message that could not be stored moves no cursor. The refusal is real: a second
// connection holds the message store's write lock, so the instance's own writes fail as busy.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "sdk/db/database.h"
#include "sdk/message/message.h"
#include "sdk/message/send_message.h"
#include "sdk/sync/pulled_page.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"

namespace wevra::test {
namespace {

constexpr const char* kConv = "0:1:1001:2002";

// A second connection to the instance's message store that takes its write lock while it lives.
class WriteBlocker {
 public:
  WriteBlocker(const std::filesystem::path& file, const std::string& userId) {
    const std::string key = Tavrin::getSha256(userId, true);
    ok_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          sqlite3_key(db_, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
          sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteBlocker() {
    if (db_ != nullptr) {
      sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db_);
    }
  }
  WriteBlocker(const WriteBlocker&) = delete;
  WriteBlocker& operator=(const WriteBlocker&) = delete;
  bool ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

class StoreRefusalTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    FlowStoreTest::SetUp();
    ASSERT_NE(addConversation(kConv), nullptr);
    commandsSynced(*receiver_);
    sender_ = ctx_->resolve<SendMessageManager>(ServiceIdentity::kSendMessageManager);
    messages_ = ctx_->resolve<MessageManager>(ServiceIdentity::kMessageManager);
    ASSERT_NE(sender_, nullptr);
    ASSERT_NE(messages_, nullptr);
  }
  void TearDown() override {
    sender_.reset();
    messages_.reset();
    FlowStoreTest::TearDown();
  }
  std::unique_ptr<WriteBlocker> block(const char* store = "nolva_im_message_db") {
    auto blocker = std::make_unique<WriteBlocker>(std::filesystem::path(base_) / kUserId / store, kUserId);
    EXPECT_TRUE(blocker->ok());
    return blocker;
  }
  // The send answer of one request id, once it has come.
  static std::optional<ImBiz::SendMessageResp> sendAnswer(int64_t reqId) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& notify : allNotifies()) {
        if (notify.has_callbackdata() && notify.callbackdata().reqid() == reqId) {
          return notify.callbackdata().resp().sendmessageresp();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::optional<ImBiz::SendMessageResp> createLocal(int64_t reqId) {
    sender_->createLocalCustomMessage(reqId, kConv, "{\"text\":\"local\"}", 7, {}, nullptr, {}, {{"trace", "1"}});
    return sendAnswer(reqId);
  }

  std::shared_ptr<SendMessageManager> sender_;
  std::shared_ptr<MessageManager> messages_;
};

TEST_F(StoreRefusalTest, ALocalCreationTheStoresRefusedAnswersAFailure) {
  {
    auto blocker = block();
    const auto refused = createLocal(31);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->errorcode(), -1002);
    EXPECT_FALSE(refused->has_message());
    EXPECT_TRUE(refused->monitorinfo().empty());
  }
  // The same call with the stores writable again succeeds and is kept.
  const auto created = createLocal(32);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->errorcode(), 0);
  ASSERT_TRUE(created->has_message());
  EXPECT_TRUE(stored(kConv, created->clientmsgid()));
  EXPECT_EQ(created->monitorinfo().count("sdk_end_create_local_msg"), 1u);
}

TEST_F(StoreRefusalTest, ADeleteTheStoresRefusedAnswersAFailure) {
  const auto created = createLocal(41);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->errorcode(), 0);
  const std::string clientId = created->clientmsgid();
  {
    auto blocker = block();
    const auto refused = messages_->deleteMessageWithClientId(42, kConv, clientId);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.desc().find("local delete failed"), std::string::npos) << refused.desc();
  }
  // What the answer said: the message is still in the stores.
  EXPECT_NE(op_->getStorageManager()->getMessageWithClientId(kConv, clientId), nullptr);
}

// A pushed message the stores refused leaves the cursor where it was, so the next pull brings it; once the
// stores take writes again the same push is stored and moves it.
TEST_F(StoreRefusalTest, APushTheStoresRefusedMovesNoCursor) {
  PushShape shape;
  shape.version = 5;
  shape.convId = kConv;
  shape.convType = 2;
  shape.clientId = "pushed-1";
  const auto pushed = push(shape);
  const int64_t before = cursors_->recentVersion(0);
  {
    auto blocker = block();
    receiver_->onNewMessageFromPush(pushed);
    EXPECT_EQ(cursors_->recentVersion(0), before);
  }
  receiver_->onNewMessageFromPush(pushed);
  EXPECT_TRUE(stored(kConv, "pushed-1"));
  EXPECT_EQ(cursors_->recentVersion(0), 5);
}

// Every other pushed type: the stores' refusal of any of its effects (the recall mark and the notice, an ext
// or property update, the participant flag, a command's read state or delete) leaves the cursor it would
// have raised, the recent cursor for a recall and the command cursor for the types from 50000.
TEST_F(StoreRefusalTest, APushOfAnyTypeTheStoresRefusedMovesNoCursor) {
  constexpr const char* kMessages = "nolva_im_message_db";
  constexpr const char* kConversations = "nolva_im_conv_db";
  struct Case {
    const char* name;
    int32_t type;
    const char* store;
    std::string content;
  };
  const std::string conv(kConv);
  const std::vector<Case> cases = {
      {"recall notice", 40001, kMessages, "{}"},
      {"ext update", 50002, kMessages, "{}"},
      {"property update", 70002, kMessages, "{}"},
      {"conversation destroyed", 50005, kConversations, "{}"},
      {"read state command", 50001, kConversations,
       "{\"command_type\":1,\"conversation_id\":\"" + conv + "\",\"read_index\":10000,\"read_badge_count\":1}"},
      {"delete command", 50001, kMessages,
       "{\"command_type\":2,\"conversation_id\":\"" + conv + "\",\"message_id\":7001}"},
  };
  int64_t version = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message the push acts on, stored with version 1.
    const std::string target = std::string("target-") + std::to_string(version);
    auto stored = serverMessage(kConv, target, 7, 7001, 10000);
    stored->version = 1;
    ASSERT_TRUE(op_->saveMessage(stored, false, true));

    PushShape shape;
    shape.type = c.type;
    shape.prev = cursors_->recentVersion(0);
    shape.version = ++version;
    shape.cmdIndex = version;
    shape.convId = kConv;
    shape.convType = 2;
    shape.content = c.content;
    const bool special = c.type >= 50000;
    // An update names its target by client id; a recall notice has one of its own and names the target in ext.
    shape.clientId = c.type == 40001 ? "notice-" + target : target;
    auto pushed = push(shape);
    auto* body = pushed->mutable_body()->mutable_has_new_message_notify()->mutable_message();
    body->set_version(2);
    (*body->mutable_ext())["s:target_client_message_id"] = target;
    (*body->mutable_ext())["s:target_server_message_id"] = "7001";
    auto cursor = [&] { return special ? cursors_->cmdVersion(0) : cursors_->recentVersion(0); };

    const int64_t before = cursor();
    {
      auto blocker = block(c.store);
      receiver_->onNewMessageFromPush(pushed);
      EXPECT_EQ(cursor(), before);
    }
    receiver_->onNewMessageFromPush(pushed);
    EXPECT_EQ(cursor(), version);
  }
}

// A unit the stores refused leaves nothing of it in the caches, which had taken its changes before the
// refusal: when the same data comes again (the cursor stayed, so the pull or the push brings it) it is
// written as if it came for the first time and then moves the cursor, whichever caches the instance uses.
TEST_F(StoreRefusalTest, DataTheStoresRefusedIsStoredWhenItComesAgain) {
  constexpr const char* kMessages = "nolva_im_message_db";
  constexpr const char* kConversations = "nolva_im_conv_db";
  for (const char* ab : {"", "{\"memory_opt_conv_cache\":\"lru\",\"memory_opt_msg_cache\":\"lru\"}"}) {
    SCOPED_TRACE(ab);
    if (*ab != '\0') {
      TearDown();
      startInstance(ab);
      ASSERT_NE(addConversation(kConv), nullptr);
      commandsSynced(*receiver_);
    }
    auto storedMessage = [&](const std::string& clientId) {
      return op_->getStorageManager()->getMessageWithClientId(kConv, clientId);
    };
    auto storedLast = [&] { return op_->getStorageManager()->loadConversationWithConvId(kConv)->lastMsgUuid; };
    auto target = serverMessage(kConv, "target", 7, 7001, 10000);
    target->version = 1;
    ASSERT_TRUE(op_->saveMessage(target, false, true));
    // Read once, so both caches hold the message and the conversation before the refused units.
    ASSERT_EQ(op_->getCopyMessageWithClientId(kConv, "target")->version, 1);
    ASSERT_NE(op_->getCopyConversation(kConv), nullptr);

    {
      SCOPED_TRACE("pushed ext update, message store refused");
      PushShape shape;
      shape.type = 50002;
      // The command stream counts from 1.
      shape.cmdIndex = std::max<int64_t>(cursors_->cmdVersion(0), 0) + 1;
      shape.convId = kConv;
      shape.convType = 2;
      shape.clientId = "target";
      shape.content = "{}";
      auto pushed = push(shape);
      auto* body = pushed->mutable_body()->mutable_has_new_message_notify()->mutable_message();
      body->set_version(2);
      (*body->mutable_ext())["s:server_message_id"] = "7001";
      const int64_t before = cursors_->cmdVersion(0);
      {
        auto blocker = block(kMessages);
        receiver_->onNewMessageFromPush(pushed);
        EXPECT_EQ(cursors_->cmdVersion(0), before);
      }
      EXPECT_EQ(op_->getCopyMessageWithClientId(kConv, "target")->version, 1);
      receiver_->onNewMessageFromPush(pushed);
      EXPECT_EQ(cursors_->cmdVersion(0), shape.cmdIndex);
      ASSERT_NE(storedMessage("target"), nullptr);
      EXPECT_EQ(storedMessage("target")->version, 2);
      EXPECT_EQ(op_->getCopyMessageWithClientId(kConv, "target")->version, 2);
    }
    {
      SCOPED_TRACE("pushed message, conversation store refused");
      PushShape shape;
      shape.prev = cursors_->recentVersion(0);
      shape.version = shape.prev + 1;
      shape.convId = kConv;
      shape.convType = 2;
      shape.clientId = "pushed-new";
      auto pushed = push(shape);
      {
        auto blocker = block(kConversations);
        receiver_->onNewMessageFromPush(pushed);
        EXPECT_EQ(cursors_->recentVersion(0), shape.prev);
      }
      // The message itself was committed before its conversation was refused.
      EXPECT_EQ(stored(kConv, "pushed-new"), storedMessage("pushed-new") != nullptr);
      EXPECT_EQ(op_->getCopyConversation(kConv)->lastMsgUuid, storedLast());
      receiver_->onNewMessageFromPush(pushed);
      EXPECT_EQ(cursors_->recentVersion(0), shape.version);
      EXPECT_NE(storedMessage("pushed-new"), nullptr);
      EXPECT_EQ(storedLast(), "pushed-new");
    }
    // A page's messages are committed before its conversations, so a refused conversation store leaves
    // the page's messages stored; what the caches answer afterwards is what the stores hold either way.
    int64_t version = 2;
    for (const char* store : {kMessages, kConversations}) {
      SCOPED_TRACE(std::string("pulled page, refused: ") + store);
      const std::string fresh = std::string("pulled-") + store;
      ++version;
      // Each delivery of the page is made anew from the server's answer, as a pull makes it: the records
      // of the first one may still be read by the events it raised.
      auto makePage = [&] {
        auto update = serverMessage(kConv, "target", 50002, 7001, 10000, "{}");
        update->version = version;
        update->ext["s:server_message_id"] = "7001";
        auto message = serverMessage(kConv, fresh, 7, 7100 + version, 100000 * version);
        // The newest of the conversation, whose last message it becomes.
        message->orderInConversation = 100000 * version;
        return std::vector<std::shared_ptr<MessageObj>>{message, update};
      };
      {
        auto blocker = block(store);
        EXPECT_FALSE(storePulledPage(ctx_.get(), makePage(), true));
      }
      EXPECT_EQ(stored(kConv, fresh), storedMessage(fresh) != nullptr);
      EXPECT_EQ(op_->getCopyMessageWithClientId(kConv, "target")->version, storedMessage("target")->version);
      EXPECT_EQ(op_->getCopyConversation(kConv)->lastMsgUuid, storedLast());
      EXPECT_TRUE(storePulledPage(ctx_.get(), makePage(), true));
      EXPECT_NE(storedMessage(fresh), nullptr);
      EXPECT_EQ(storedLast(), fresh);
      EXPECT_EQ(storedMessage("target")->version, version);
    }
  }
}

}  // namespace
}  // namespace wevra::test

// A unit whose message store committed and whose conversation store did not leaves its conversations as the
// conversation store had them: a last message that is gone, or older than the newest stored one. Once the
// refusal ends, the next unit that commits brings each of them in step with the message store (last
// message, max index, sort order), in the store, and announces it once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "sdk/core/request_records.h"
#include "sdk/db/database.h"
#include "sdk/sync/pulled_page.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"
#include "tests/support/commit_refusal.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

constexpr const char* kConv = "0:1:1001:2002";
constexpr const char* kOther = "0:1:1001:3003";
constexpr const char* kThird = "0:1:1001:4004";
constexpr int32_t kEventDeleteMessage = 6;
constexpr int32_t kEventUpdateConversation = 13;
constexpr int32_t kCodeMessageGone = -1002;

class ConversationInStepTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    FlowStoreTest::SetUp();
    for (const char* id : {kConv, kOther, kThird}) ASSERT_NE(addConversation(id), nullptr);
  }
  // The store opened again, so that a CommitRefusal made since has its hook on the connections.
  void reopen() {
    TearDown();
    SetUp();
  }
  // The conversation as the conversation store holds it, past every cache.
  std::shared_ptr<Conversation> storedConv(const std::string& id) const {
    return op_->getStorageManager()->loadConversationWithConvId(id);
  }
  // The answer to host call `reqId`, once it came.
  ImBiz::ImCallbackResp answerTo(int64_t reqId) {
    ImBiz::ImCallbackResp resp;
    EXPECT_TRUE(eventually([&] {
      for (const auto& n : allNotifies()) {
        if (n.has_callbackdata() && n.callbackdata().reqid() == reqId) {
          resp = n.callbackdata().resp();
          return true;
        }
      }
      return false;
    }));
    return resp;
  }
  // The conversations that `events` announced as changed under `id`, in order.
  static std::vector<ImBiz::Conversation> updatesOf(const std::vector<ImBiz::ImSDKNotify>& events,
                                                    const std::string& id) {
    std::vector<ImBiz::Conversation> out;
    for (const auto& e : events) {
      if (e.eventdata().type() == kEventUpdateConversation &&
          e.eventdata().resp().conversationresp().conversation().id() == id) {
        out.push_back(e.eventdata().resp().conversationresp().conversation());
      }
    }
    return out;
  }
  static size_t countOf(const std::vector<ImBiz::ImSDKNotify>& events, int32_t type) {
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [type](const auto& e) { return e.eventdata().type() == type; }));
  }
  // Changes a store through a connection of its own.
  bool alter(const char* name, const std::string& sql) const {
    const std::string key = Tavrin::getSha256(kUserId, true);
    const std::string file = (std::filesystem::path(base_) / kUserId / name).string();
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
  }
  void createLocal(int64_t reqId) {
    ctx_->createLocalCustomMessage(reqId, kConv, "{\"text\":\"local\"}", 7, {}, nullptr, ReferencedMessageInfo{}, {});
  }
  static std::shared_ptr<MessageObj> pulled(const std::shared_ptr<im_proto::Response>& pushed) {
    return std::make_shared<MessageObj>(0, pushed->body().has_new_message_notify().message(), MessageSource::kMixedPull,
                                        "", false);
  }
};

// The last message deleted while the conversation store refuses its COMMIT: the deletion is announced and
// the conversation is not. The conversation is announced once, with the message before it as its last, by
// the next unit that commits: the pull that finds the command done already, or a write elsewhere.
TEST_F(ConversationInStepTest, AConversationWhoseLastMessageWentWithItsStoreRefusedIsBroughtInStepOnce) {
  enum class Deleted { kByCommand, kByTheHost };
  enum class Next { kTheCommandPulledAgain, kAHostSaveElsewhere, kAPulledPageElsewhere };
  struct Case {
    const char* name;
    Deleted deleted;
    Next next;
  };
  const Case cases[] = {
      {"a pushed delete, then the pull that brings it again", Deleted::kByCommand, Next::kTheCommandPulledAgain},
      {"a pushed delete, then a host save elsewhere", Deleted::kByCommand, Next::kAHostSaveElsewhere},
      {"a host delete, then a pulled page elsewhere", Deleted::kByTheHost, Next::kAPulledPageElsewhere},
  };
  const auto deletion =
      push({.type = 50001,
            .cmdIndex = 1,
            .convId = kConv,
            .clientId = "del-1",
            .content = "{\"command_type\":2,\"conversation_id\":\"0:1:1001:2002\",\"message_id\":802}",
            .convType = 2});
  CommitRefusal commits;
  int64_t reqId = 100;
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    ASSERT_TRUE(op_->saveMessage(serverMessage(kConv, "m-1", 7, 801, 10000), false, true));
    // The host deletes only a local message (no server id) without asking the server.
    const std::string last = c.deleted == Deleted::kByCommand ? "m-2" : "local-2";
    ASSERT_TRUE(op_->saveMessage(serverMessage(kConv, last, 7, c.deleted == Deleted::kByCommand ? 802 : 0, 20000),
                                 false, true));
    ASSERT_EQ(storedConv(kConv)->lastMsgUuid, last);
    (void)events();

    commits.refuseNext(1000);
    if (c.deleted == Deleted::kByCommand) {
      receiver_->onNewMessageFromPush(deletion);
    } else {
      ctx_->deleteMessage(++reqId, kConv, last);
      EXPECT_FALSE(answerTo(reqId).deletemessageresp().error().empty());
    }
    const auto refused = events();
    EXPECT_FALSE(stored(kConv, last));
    EXPECT_EQ(countOf(refused, kEventDeleteMessage), 1u);
    EXPECT_TRUE(updatesOf(refused, kConv).empty());
    // The conversation store still names the message that went.
    ASSERT_EQ(storedConv(kConv)->lastMsgUuid, last);

    commits.refuseNext(0);
    const auto next = [&] {
      const std::string id = "n-" + std::to_string(++serial);
      switch (c.next) {
        case Next::kTheCommandPulledAgain:
          EXPECT_TRUE(storePulledPage(ctx_.get(), {pulled(deletion)}, true));
          break;
        case Next::kAHostSaveElsewhere:
          EXPECT_TRUE(op_->saveMessage(serverMessage(kOther, id, 7, 0, 10000 + serial), true, true));
          break;
        case Next::kAPulledPageElsewhere:
          EXPECT_TRUE(storePulledPage(ctx_.get(), {serverMessage(kOther, id, 7, 900 + serial, 10000 + serial)}, true));
          break;
      }
    };
    next();
    const auto kept = events();
    const auto announced = updatesOf(kept, kConv);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].lastmessage().clientid(), "m-1");
    EXPECT_EQ(countOf(kept, kEventDeleteMessage), 0u);
    auto conv = storedConv(kConv);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->lastMsgUuid, "m-1");
    EXPECT_EQ(conv->lastMsgIndex, 10000);

    // Once: the unit after it announces nothing more of the conversation.
    next();
    EXPECT_TRUE(updatesOf(events(), kConv).empty());
  }
}

// A host save answered as not stored although its message store committed: the message is stored, the
// conversation store still has the one before it as its last. Meanwhile a read of the conversation follows
// the messages, so the next local message takes an index of its own; once the refusal ends, the
// conversation is written with the stored message as its last (and its time as its sort order) and
// announced with it.
TEST_F(ConversationInStepTest, AHostSaveRefusedAfterItsMessageWasStoredIsBroughtInStep) {
  enum class Next { kAPulledPageElsewhere, kTheNextLocalMessage };
  struct Case {
    const char* name;
    Next next;
  };
  const Case cases[] = {{"a pulled page elsewhere", Next::kAPulledPageElsewhere},
                        {"the next local message of the conversation", Next::kTheNextLocalMessage}};
  CommitRefusal commits;
  int64_t reqId = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    ASSERT_TRUE(op_->saveMessage(serverMessage(kConv, "m-1", 7, 801, 10000), false, true));
    (void)events();

    commits.refuseNext(1000);
    createLocal(++reqId);
    const ImBiz::ImCallbackResp refusedAnswer = answerTo(reqId);
    EXPECT_EQ(refusedAnswer.sendmessageresp().errorcode(), kCodeMessageGone);
    const std::string first = refusedAnswer.sendmessageresp().clientmsgid();
    const auto firstStored = op_->getCopyMessageWithClientId(kConv, first);
    ASSERT_NE(firstStored, nullptr);
    ASSERT_EQ(storedConv(kConv)->lastMsgUuid, "m-1");
    EXPECT_TRUE(updatesOf(events(), kConv).empty());
    auto read = op_->getCopyConversation(kConv);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->lastMsgUuid, first);
    EXPECT_GE(read->maxIndex, firstStored->indexInConversation);

    commits.refuseNext(0);
    std::string last = first;
    if (c.next == Next::kAPulledPageElsewhere) {
      ASSERT_TRUE(storePulledPage(ctx_.get(), {serverMessage(kOther, "o-1", 7, 901, 10000)}, true));
    } else {
      createLocal(++reqId);
      const ImBiz::ImCallbackResp answer = answerTo(reqId);
      ASSERT_EQ(answer.sendmessageresp().errorcode(), 0);
      last = answer.sendmessageresp().clientmsgid();
      const auto second = op_->getCopyMessageWithClientId(kConv, last);
      ASSERT_NE(second, nullptr);
      EXPECT_GT(second->indexInConversation, firstStored->indexInConversation);
    }
    const auto announced = updatesOf(events(), kConv);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back().lastmessage().clientid(), last);
    if (c.next == Next::kAPulledPageElsewhere) EXPECT_EQ(announced.size(), 1u);
    const auto lastStored = op_->getCopyMessageWithClientId(kConv, last);
    ASSERT_NE(lastStored, nullptr);
    auto conv = storedConv(kConv);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->lastMsgUuid, last);
    EXPECT_GE(conv->maxIndex, lastStored->indexInConversation);
    EXPECT_EQ(conv->sortOrder, lastStored->createdAt);

    // Once: a later unit announces nothing more of it.
    ASSERT_TRUE(storePulledPage(ctx_.get(), {serverMessage(kOther, "o-2", 7, 902, 20000)}, true));
    EXPECT_TRUE(updatesOf(events(), kConv).empty());
  }
}

// A pulled page whose conversation store refused its COMMIT leaves both its conversations out of step. When
// the stores then refuse the write of one of them, the other is brought in step and announced all the
// same, and the refused one stays remembered until a later unit commits.
TEST_F(ConversationInStepTest, AConversationWhoseStepIsRefusedStaysRememberedAndHoldsBackNoOther) {
  CommitRefusal commits;
  reopen();
  commits.refuseNext(1000);
  EXPECT_FALSE(storePulledPage(
      ctx_.get(), {serverMessage(kConv, "a-1", 7, 801, 10000), serverMessage(kOther, "b-1", 7, 901, 10000)}, true));
  ASSERT_TRUE(stored(kConv, "a-1"));
  ASSERT_TRUE(stored(kOther, "b-1"));
  ASSERT_EQ(storedConv(kConv)->lastMsgUuid, "");
  (void)events();
  commits.refuseNext(0);

  const std::string when = " ON CONV_LIST WHEN NEW.conversation_id = '" + std::string(kConv) +
                           "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  ASSERT_TRUE(alter("nolva_im_conv_db", "CREATE TRIGGER refuse_update BEFORE UPDATE" + when +
                                            " CREATE TRIGGER refuse_insert BEFORE INSERT" + when));
  ASSERT_TRUE(op_->saveMessage(serverMessage(kThird, "c-1", 7, 0, 10000), false, true));
  auto got = events();
  EXPECT_TRUE(updatesOf(got, kConv).empty());
  ASSERT_EQ(updatesOf(got, kOther).size(), 1u);
  EXPECT_EQ(updatesOf(got, kOther)[0].lastmessage().clientid(), "b-1");
  EXPECT_EQ(storedConv(kOther)->lastMsgUuid, "b-1");
  EXPECT_EQ(storedConv(kConv)->lastMsgUuid, "");

  ASSERT_TRUE(alter("nolva_im_conv_db", "DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;"));
  ASSERT_TRUE(op_->saveMessage(serverMessage(kThird, "c-2", 7, 0, 20000), false, true));
  got = events();
  ASSERT_EQ(updatesOf(got, kConv).size(), 1u);
  EXPECT_EQ(updatesOf(got, kConv)[0].lastmessage().clientid(), "a-1");
  EXPECT_TRUE(updatesOf(got, kOther).empty());
  EXPECT_EQ(storedConv(kConv)->lastMsgUuid, "a-1");
}

// More conversations left out of step than are remembered by id: every stored conversation is brought in
// step instead, each announced once.
TEST_F(ConversationInStepTest, PastTheBoundEveryStoredConversationIsBroughtInStep) {
  CommitRefusal commits;
  reopen();
  const size_t count = ResourceManager::kMaxOutOfStepConversations + 1;
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<MessageObj>> page;
  for (size_t i = 0; i < count; ++i) {
    ids.push_back("0:1:1001:" + std::to_string(100000 + i));
    ASSERT_NE(addConversation(ids.back()), nullptr);
    page.push_back(serverMessage(ids.back(), "p-" + std::to_string(i), 7, static_cast<int64_t>(5000 + i), 10000));
  }
  commits.refuseNext(1000);
  EXPECT_FALSE(storePulledPage(ctx_.get(), page, true));
  ASSERT_EQ(storedConv(ids.front())->lastMsgUuid, "");
  ASSERT_EQ(storedConv(ids.back())->lastMsgUuid, "");
  (void)events();
  commits.refuseNext(0);

  ASSERT_TRUE(op_->saveMessage(serverMessage(kThird, "c-1", 7, 0, 10000), false, true));
  const auto got = events();
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(ids[i]);
    const auto announced = updatesOf(got, ids[i]);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].lastmessage().clientid(), "p-" + std::to_string(i));
    EXPECT_EQ(storedConv(ids[i])->lastMsgUuid, "p-" + std::to_string(i));
  }
  ASSERT_TRUE(op_->saveMessage(serverMessage(kThird, "c-2", 7, 0, 20000), false, true));
  EXPECT_TRUE(updatesOf(events(), ids.front()).empty());
}

}  // namespace
}  // namespace wevra::test

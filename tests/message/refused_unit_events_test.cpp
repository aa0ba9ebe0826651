// What a refused store unit tells the host, on real stores: a host save or delete the stores refused is
// answered as refused and announces nothing; a pushed conversation deletion whose conversation store
// refused its COMMIT announces no deletion while the conversation is still stored, and the pull that
// applies it again announces it once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "sdk/conversation/group_member_db.h"
#include "sdk/core/request_records.h"
#include "sdk/sync/pulled_page.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"
#include "tests/support/commit_refusal.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

constexpr const char* kConv = "0:1:1001:2002";
constexpr int32_t kEventUpsertMessage = 5;
constexpr int32_t kEventDeleteMessage = 6;
constexpr int32_t kEventDeleteConversation = 9;
constexpr int32_t kEventUpdateConversation = 13;
constexpr int32_t kEventMinIndex = 17;
constexpr int32_t kEventReport = 29;
constexpr int32_t kCodeMessageGone = -1002;
constexpr int64_t kMarkerReqId = -9;

class RefusedUnitEventsTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    FlowStoreTest::SetUp();
    // The member tables, which a conversation's deletion marks too; the fixture's member service is a
    // recorder, so they are created here.
    const std::string key = Tavrin::getSha256(kUserId, true);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store("nolva_im_conv_db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const bool created = sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                         GroupMemberDB(db, nullptr).createTable() == 0;
    sqlite3_close_v2(db);
    ASSERT_TRUE(created);
    ASSERT_NE(addConversation(kConv), nullptr);
  }
  std::filesystem::path store(const char* name) const { return std::filesystem::path(base_) / kUserId / name; }
  // Changes a store through a connection of its own, as another process would.
  bool alter(const char* name, const std::string& sql) const {
    const std::string key = Tavrin::getSha256(kUserId, true);
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open_v2(store(name).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
  }
  // Everything the host was told since the last call, answers included, once the host call `reqId` (if not
  // 0) was answered; a marker answer tells when everything raised before it has arrived.
  std::vector<ImBiz::ImSDKNotify> told(int64_t reqId = 0) {
    const auto answered = [](int64_t id) {
      const auto all = allNotifies();
      return std::any_of(all.begin(), all.end(), [id](const ImBiz::ImSDKNotify& n) {
        return n.has_callbackdata() && n.callbackdata().reqid() == id;
      });
    };
    if (reqId != 0) EXPECT_TRUE(eventually([&] { return answered(reqId); }));
    ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)
        ->onCommonCallback(kMarkerReqId, [](ImBiz::ImCallbackResp*) {});
    EXPECT_TRUE(eventually([&] { return answered(kMarkerReqId); }));
    std::lock_guard lock(notifiesLock());
    std::vector<ImBiz::ImSDKNotify> out;
    for (auto& n : std::exchange(notifies(), {})) {
      if (n.has_callbackdata() && n.callbackdata().reqid() == kMarkerReqId) continue;
      if (n.has_eventdata() && n.eventdata().type() == kEventReport) continue;
      out.push_back(std::move(n));
    }
    return out;
  }
  static std::map<int32_t, int> eventCounts(const std::vector<ImBiz::ImSDKNotify>& notifies) {
    std::map<int32_t, int> counts;
    for (const auto& n : notifies) {
      if (n.has_eventdata()) ++counts[n.eventdata().type()];
    }
    return counts;
  }
  static const ImBiz::ImCallbackResp* answerOf(const std::vector<ImBiz::ImSDKNotify>& notifies, int64_t reqId) {
    for (const auto& n : notifies) {
      if (n.has_callbackdata() && n.callbackdata().reqid() == reqId) return &n.callbackdata().resp();
    }
    return nullptr;
  }
  void createLocal(int64_t reqId) {
    ctx_->createLocalCustomMessage(reqId, kConv, "{\"text\":\"local\"}", 7, {}, nullptr, ReferencedMessageInfo{}, {});
  }
};

TEST_F(RefusedUnitEventsTest, ARefusedHostSaveIsAnsweredAsNotStoredAndAnnouncesNothing) {
  (void)told();
  ASSERT_TRUE(alter("nolva_im_message_db",
                    "CREATE TRIGGER refuse_all BEFORE INSERT ON message_meta BEGIN SELECT RAISE(ABORT, 'refused'); "
                    "END;"));
  createLocal(61);
  const auto refused = told(61);
  const ImBiz::ImCallbackResp* answer = answerOf(refused, 61);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->sendmessageresp().errorcode(), kCodeMessageGone);
  EXPECT_FALSE(stored(kConv, answer->sendmessageresp().clientmsgid()));
  EXPECT_EQ(eventCounts(refused), (std::map<int32_t, int>{}));

  // Taken, the same call is answered as created and announces the message and its conversation once.
  ASSERT_TRUE(alter("nolva_im_message_db", "DROP TRIGGER refuse_all;"));
  createLocal(62);
  const auto kept = told(62);
  answer = answerOf(kept, 62);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->sendmessageresp().errorcode(), 0);
  EXPECT_TRUE(stored(kConv, answer->sendmessageresp().clientmsgid()));
  EXPECT_EQ(eventCounts(kept), (std::map<int32_t, int>{{kEventUpsertMessage, 1}, {kEventUpdateConversation, 1}}));
}

TEST_F(RefusedUnitEventsTest, ARefusedHostDeleteIsAnsweredAsFailedAndAnnouncesNothing) {
  // A local message (no server id), so the delete asks the server nothing.
  auto local = serverMessage(kConv, "local-1", 7, 0, 10000);
  ASSERT_TRUE(op_->saveMessage(local, false, true));
  (void)told();
  ASSERT_TRUE(alter("nolva_im_message_db",
                    "CREATE TRIGGER refuse_update BEFORE UPDATE ON message_meta BEGIN SELECT RAISE(ABORT, 'refused'); "
                    "END; CREATE TRIGGER refuse_delete BEFORE DELETE ON message_meta BEGIN SELECT RAISE(ABORT, "
                    "'refused'); END;"));
  ctx_->deleteMessage(63, kConv, "local-1");
  const auto refused = told(63);
  const ImBiz::ImCallbackResp* answer = answerOf(refused, 63);
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(answer->deletemessageresp().error().empty());
  EXPECT_TRUE(stored(kConv, "local-1"));
  EXPECT_EQ(eventCounts(refused), (std::map<int32_t, int>{}));

  ASSERT_TRUE(alter("nolva_im_message_db", "DROP TRIGGER refuse_update; DROP TRIGGER refuse_delete;"));
  ctx_->deleteMessage(64, kConv, "local-1");
  const auto kept = told(64);
  answer = answerOf(kept, 64);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->deletemessageresp().error(), "");
  EXPECT_FALSE(stored(kConv, "local-1"));
  EXPECT_EQ(eventCounts(kept)[kEventDeleteMessage], 1);
}

// The deletion command's unit writes the conversation store, and the message store only when the
// conversation has messages; either way its conversation store's COMMIT refused, the deletion is not
// stored, so it is not announced, and the pull that brings the command again announces it once.
TEST_F(RefusedUnitEventsTest, APushedDeletionWhoseConversationCommitIsRefusedIsAnnouncedOnceStored) {
  struct Case {
    const char* name;
    bool withMessage;
  };
  const Case cases[] = {{"a conversation without messages", false}, {"a conversation with a message", true}};
  CommitRefusal commits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store opened again, with the refusal's hook on its connections.
    TearDown();
    SetUp();
    if (c.withMessage) ASSERT_TRUE(op_->saveMessage(serverMessage(kConv, "m-1", 7, 801, 10000), false, true));
    (void)told();
    const auto deletion = push({.type = 50001,
                                .cmdIndex = 1,
                                .convId = kConv,
                                .clientId = "del-conv",
                                .content = "{\"command_type\":3,\"conversation_id\":\"0:1:1001:2002\","
                                           "\"last_message_index\":99999999}",
                                .convType = 2});
    commits.refuseNext(1000);
    receiver_->onNewMessageFromPush(deletion);
    const auto refused = eventCounts(told());
    EXPECT_EQ(refused.count(kEventDeleteConversation), 0u);
    EXPECT_EQ(refused.count(kEventMinIndex), 0u);
    EXPECT_EQ(refused.count(kEventUpdateConversation), 0u);
    auto conv = op_->getCopyConversation(kConv);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->deleted, 0);

    commits.refuseNext(0);
    const auto& notify = deletion->body().has_new_message_notify();
    ASSERT_TRUE(storePulledPage(
        ctx_.get(), {std::make_shared<MessageObj>(0, notify.message(), MessageSource::kMixedPull, "", false)}, true));
    const auto kept = eventCounts(told());
    EXPECT_EQ(kept.count(kEventDeleteConversation) ? kept.at(kEventDeleteConversation) : 0, 1);
    conv = op_->getCopyConversation(kConv);
    EXPECT_TRUE(conv == nullptr || conv->deleted != 0);
  }
}

}  // namespace
}  // namespace wevra::test

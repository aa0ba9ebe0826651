// A pulled page is one store unit: what it announces and starts outside the stores goes out once the stores
// kept the page, so a page the stores refused tells the host nothing and hands no count over, however often
// it is refused, and the page that is kept at last is announced once and starts what it starts once.
#include "sdk/sync/pulled_page.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "tests/message/after_commit_recorder.h"
#include "tests/message/flow_store_fixture.h"

namespace wevra::test {
namespace {

constexpr const char* kConv = "0:1:1001:2002";
constexpr int32_t kEventReport = 29;

// Makes a store refuse some rows through a trigger of its own, or drops that trigger again.
bool alterStore(const std::filesystem::path& file, const std::string& userId, const std::string& sql) {
  sqlite3* db = nullptr;
  const std::string key = Tavrin::getSha256(userId, true);
  const bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return ok;
}

class PulledPageTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    startInstance("", [](ImBiz::ImOption& record) { record.set_showallgroup(true); });
    ASSERT_NE(addConversation(kConv), nullptr);
  }
  std::filesystem::path store(const char* name) const { return std::filesystem::path(base_) / kUserId / name; }
  // Each delivery is made anew from the server's answer, as a pull makes it.
  static std::vector<std::shared_ptr<MessageObj>> page() {
    return {serverMessage(kConv, "p-1", 7, 7101, 10000), serverMessage(kConv, "p-2", 7, 7102, 20000)};
  }
  // The client ids each event announced, by event type; reports left out.
  std::map<int32_t, std::vector<std::string>> announced() {
    std::map<int32_t, std::vector<std::string>> out;
    for (const auto& e : events()) {
      const int32_t type = e.eventdata().type();
      if (type == kEventReport) continue;
      auto& ids = out[type];
      for (const auto& convMsgs : e.eventdata().resp().batchupdateconvmsgresp().convmsgs()) {
        for (const auto& m : convMsgs.messages()) ids.push_back(m.clientid());
      }
    }
    return out;
  }
};

TEST_F(PulledPageTest, ARefusedPageRaisesNoEventAndIsAnnouncedOnceWhenStored) {
  struct Case {
    const char* name;
    const char* file;
    const char* trigger;
  };
  const Case cases[] = {
      {"a message row", "nolva_im_message_db",
       "CREATE TRIGGER refuse_one BEFORE INSERT ON message_meta WHEN NEW.msg_uuid = 'p-2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
      {"the conversation row", "nolva_im_conv_db",
       "CREATE TRIGGER refuse_one BEFORE INSERT ON CONV_LIST WHEN NEW.conversation_id = '0:1:1001:2002' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
  };
  // What the page starts outside the stores when it is kept at once: the reference for a page kept at last.
  auto recorder = AfterCommitRecorder::install(*ctx_);
  ASSERT_TRUE(storePulledPage(ctx_.get(), page(), true));
  const std::map<std::string, int> handOffs = recorder->unread();
  const std::map<std::string, int> checks = recorder->checks();
  ASSERT_TRUE(handOffs.count(kConv));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    recorder = AfterCommitRecorder::install(*ctx_);
    ASSERT_TRUE(alterStore(store(c.file), kUserId, c.trigger));
    // Refused twice: the pull asks for the page again while the store still refuses it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(storePulledPage(ctx_.get(), page(), true));
      EXPECT_EQ(announced(), (std::map<int32_t, std::vector<std::string>>{}));
      EXPECT_FALSE(stored(kConv, "p-1"));
      // Nor is any count handed over or check started for it.
      EXPECT_EQ(recorder->unread(), (std::map<std::string, int>{}));
      EXPECT_EQ(recorder->checks(), (std::map<std::string, int>{}));
    }
    ASSERT_TRUE(alterStore(store(c.file), kUserId, "DROP TRIGGER refuse_one;"));
    EXPECT_TRUE(storePulledPage(ctx_.get(), page(), true));
    EXPECT_EQ(recorder->unread(), handOffs);
    EXPECT_EQ(recorder->checks(), checks);
    EXPECT_TRUE(stored(kConv, "p-1"));
    EXPECT_TRUE(stored(kConv, "p-2"));
    const auto kept = announced();
    // Once each, in one batch whose order is the batch's own.
    std::multiset<std::string> batched;
    for (const auto& [type, ids] : kept) batched.insert(ids.begin(), ids.end());
    EXPECT_EQ(batched, (std::multiset<std::string>{"p-1", "p-2"}));
  }
}

// A recent part may name a conversation's badge count and none of its messages: the count is a page of its own,
// stored in one unit like any page. Refused, it leaves the count as it was and the cursor unmoved (the page comes
// again); kept, the count is in the cache and in the store.
TEST_F(PulledPageTest, ABadgeCountWithoutMessagesIsStoredInThePagesUnit) {
  const auto counts = [&] {
    auto cached = op_->getCopyConversation(kConv);
    auto stored = op_->getStorageManager()->loadConversationWithConvId(kConv);
    return std::pair{cached ? cached->badgeCount : -1, stored ? stored->badgeCount : -1};
  };
  PageRequest request;
  request.badgeCounts = {{kConv, 5}};
  const std::string refuse = " ON CONV_LIST WHEN NEW.conversation_id = '" + std::string(kConv) +
                             "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  const std::string triggers =
      "CREATE TRIGGER refuse_update BEFORE UPDATE" + refuse + " CREATE TRIGGER refuse_insert BEFORE INSERT" + refuse;
  ASSERT_TRUE(alterStore(store("nolva_im_conv_db"), kUserId, triggers));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(storePulledPage(ctx_.get(), {}, true, {}, request));
    EXPECT_EQ(counts(), (std::pair{0, 0}));
    EXPECT_EQ(announced(), (std::map<int32_t, std::vector<std::string>>{}));
  }
  ASSERT_TRUE(
      alterStore(store("nolva_im_conv_db"), kUserId, "DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;"));
  EXPECT_TRUE(storePulledPage(ctx_.get(), {}, true, {}, request));
  EXPECT_EQ(counts(), (std::pair{5, 5}));
}

}  // namespace
}  // namespace wevra::test

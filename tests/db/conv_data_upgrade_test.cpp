// The one-time fixes of stored conversations after a migration: pinned sort orders (from version 1),
// the fold box (up to version 6) and the stranger box (up to version 8), each run by the old version.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/db/conv_helper.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/model/conversation.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

constexpr int64_t P = 500000000000000;  // added to a pinned conversation's sort order
constexpr int64_t T = 1700000000000;    // an ordinary last-message time
constexpr const char* kUser = "me";

class FakeCursor : public IWithContext, public IDbStrangerCursor {
 public:
  FakeCursor() : IWithContext(nullptr) {}
  void setStrangerVersion(int32_t inboxType, int64_t version) override { calls.emplace_back(inboxType, version); }
  std::vector<std::pair<int32_t, int64_t>> calls;
};

class ConvDataUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-convup-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ImBiz::ImOption record;
    record.set_userid(kUser);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    cursor_ = std::make_shared<FakeCursor>();
    ctx_->managed(ServiceIdentity::kCursorManager, cursor_);
    ASSERT_EQ(db_utils::open_db((fs::path(dir_) / "conv").string(), "k", &db_, true), 0);
    helper_ = std::make_unique<ConvDbHelper>(ctx_.get());
    ASSERT_EQ(helper_->init(db_), 0);
    // The member service of the context adds the member tables, which a delete marks as well.
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(
                  db_, "CREATE TABLE IF NOT EXISTS PARTICIPANT(conversation_id TEXT, deleted INTEGER);", err),
              0);
  }
  void TearDown() override {
    helper_.reset();
    sqlite3_close_v2(db_);
    ctx_->release();
    fs::remove_all(dir_);
  }

  void save(const std::string& id, int32_t stickOnTop, int64_t sortOrder, int64_t lastMsgTime,
            std::map<std::string, std::string> settingExt = {}, std::map<std::string, std::string> coreExt = {}) {
    auto c = std::make_shared<Conversation>();
    c->id = id;
    c->type = 1;
    c->settingInfo.stickOnTop = stickOnTop;
    c->sortOrder = sortOrder;
    c->lastMsgCreateTime = lastMsgTime;
    c->settingInfo.ext = std::move(settingExt);
    c->coreInfo.ext = std::move(coreExt);
    ASSERT_TRUE(helper_->saveConversation(c));
  }

  // Sort order by id of every live conversation; folded ones get a trailing "*" on their id.
  std::map<std::string, int64_t> live() {
    std::map<std::string, std::shared_ptr<Conversation>> all;
    helper_->loadConversation(all);
    std::map<std::string, int64_t> out;
    for (const auto& [id, c] : all) {
      out[c->isFolded ? id + "*" : id] = c->sortOrder;
    }
    return out;
  }

  void saveTheSet() {
    save("pinned", 1, T, T);
    save("pinned-done", 1, P, T);
    save("unpinned-high", 0, P + 1, T);
    save("unpinned-at-base", 0, P, T);
    save("odd", 2, P + 5, T);
    save("foldable", 0, T, T, {{"a:s_is_folded", "1"}});
    save("stranger-me", 0, T, T, {}, {{"stranger", kUser}});
    save("stranger-other", 0, T, T, {}, {{"stranger", "someone"}});
  }

  std::string dir_;
  sqlite3* db_ = nullptr;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<FakeCursor> cursor_;
  std::unique_ptr<ConvDbHelper> helper_;
};

TEST_F(ConvDataUpgradeTest, VersionOneRunsAllThreePhases) {
  saveTheSet();
  EXPECT_TRUE(helper_->dataUpgrade(1, ConvDbHelper::kVersion));
  const std::map<std::string, int64_t> want = {
      {"pinned", T + P}, {"pinned-done", P}, {"unpinned-high", T},  {"unpinned-at-base", P},
      {"odd", P + 5},    {"foldable*", T},   {"stranger-other", T},
  };
  EXPECT_EQ(live(), want);
  // The cursor lives in the key-value store, which may not be open yet: the reset waits to be applied.
  EXPECT_TRUE(cursor_->calls.empty());
  helper_->applyPendingStrangerCursorReset();
  helper_->applyPendingStrangerCursorReset();
  EXPECT_EQ(cursor_->calls, (std::vector<std::pair<int32_t, int64_t>>{{1, 0}}));
}

TEST_F(ConvDataUpgradeTest, EachPhaseRunsOnlyForTheVersionsItFixes) {
  const struct {
    int oldVersion;
    bool sortFixed;
    bool foldFixed;
  } cases[] = {{2, false, true}, {6, false, true}, {7, false, false}, {8, false, false}};
  for (const auto& c : cases) {
    save("pinned", 1, T, T);
    save("foldable", 0, T, T, {{"a:s_is_folded", "1"}});
    save("stranger-me", 0, T, T, {}, {{"stranger", kUser}});
    EXPECT_TRUE(helper_->dataUpgrade(c.oldVersion, ConvDbHelper::kVersion));
    const auto got = live();
    EXPECT_EQ(got.count("stranger-me"), 0u) << c.oldVersion;
    EXPECT_EQ(got.at("pinned"), c.sortFixed ? T + P : T) << c.oldVersion;
    EXPECT_EQ(got.count("foldable*"), c.foldFixed ? 1u : 0u) << c.oldVersion;
  }
  helper_->applyPendingStrangerCursorReset();
  cursor_->calls.clear();
  // Version 9 itself needs nothing.
  save("pinned", 1, T, T);
  save("stranger-me", 0, T, T, {}, {{"stranger", kUser}});
  EXPECT_TRUE(helper_->dataUpgrade(9, ConvDbHelper::kVersion));
  helper_->applyPendingStrangerCursorReset();
  EXPECT_EQ(live().count("stranger-me"), 1u);
  EXPECT_TRUE(cursor_->calls.empty());
}

TEST_F(ConvDataUpgradeTest, DowngradeToVersionOneRestoresPlainSortOrders) {
  save("pinned", 1, T + P, T);
  save("unpinned-high", 0, P + 1, T);
  helper_->dataDowngrade(12, ConvDbHelper::kVersion);  // what init does: nothing
  EXPECT_EQ(live().at("pinned"), T + P);
  helper_->dataDowngrade(9, 1);
  const std::map<std::string, int64_t> want = {{"pinned", T}, {"unpinned-high", T}};
  EXPECT_EQ(live(), want);
}

}  // namespace
}  // namespace wevra

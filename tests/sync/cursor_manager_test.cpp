// Sync cursors on a real per-user key-value store: keys, defaults, write rules and concurrent raisers.
#include "sdk/sync/cursor_manager.h"

#include <MMKV.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

// Each fixture test drives a CursorManager over an MMKV store opened in its own temporary
// directory, so nothing written by one test reaches the next. Values go in through the manager's
// setters and are read back through its getters and, in several tests, straight from the store,
// which pins key names and value types too. The key-value manager has to be initialised before the
// cursors are used, and the context must outlive the cursors, which are built on a raw pointer to
// it.
class CursorManagerTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs the mutable buffer, and base_ is
  // copied only after the call has produced the real name.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-cursor-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    ImBiz::ImOption record;
    record.set_userid("cursor-user");
    record.set_localpath(base_);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    auto kv = ctx_->resolve<KVManager>(ServiceIdentity::kKVManager);
    ASSERT_NE(kv, nullptr);
    ASSERT_TRUE(kv->init());
    cursors_ = std::make_unique<CursorManager>(ctx_.get());
  }
  // Teardown runs against the order of setup: the cursors go before the context they point to, and
  // the directory goes last, after the context that opened the store inside it.
  void TearDown() override {
    cursors_.reset();
    ctx_->release();
    ctx_.reset();
    fs::remove_all(base_);
  }
  std::shared_ptr<MMKV> store() { return ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->getMMKV(); }

  std::string base_;
  std::shared_ptr<CoreCtx> ctx_;
  std::unique_ptr<CursorManager> cursors_;
};

// Where the default is -1, a stored 0 can still be told from a cursor that was never written.
TEST_F(CursorManagerTest, ANewUserReadsEveryDefault) {
  for (int32_t inbox : {0, 1}) {
    EXPECT_EQ(cursors_->pageWithInitChain(inbox), 1);
    EXPECT_TRUE(cursors_->hasMoreWithInitChain(inbox));
    EXPECT_EQ(cursors_->nextVersion(inbox), -1);
    EXPECT_EQ(cursors_->recentVersion(inbox), 0);
    EXPECT_EQ(cursors_->radicalRecentVersion(inbox), 0);
    EXPECT_EQ(cursors_->cmdVersion(inbox), -1);
    EXPECT_EQ(cursors_->markReadVersion(inbox), -1);
    EXPECT_EQ(cursors_->strangerVersion(inbox), 0);
    EXPECT_EQ(cursors_->strangerLoadMoreVersion(inbox), -1);
  }
}

// One row per 64-bit cursor: what a sequence of writes leaves, and under which key the store holds it.
struct Int64Case {
  const char* name;
  // Filled from member function pointers; std::function calls them on the manager passed first, so
  // one loop can drive all the cursors.
  std::function<void(CursorManager&, int32_t, int64_t)> set;
  std::function<int64_t(CursorManager&, int32_t)> get;
  std::string key;  // for inbox 1
  std::vector<int64_t> writes;
  int64_t expected;
};

TEST_F(CursorManagerTest, WriteRulesAndKeysOfEvery64BitCursor) {
  using C = CursorManager;
  // The "absent" rows show that a first write is not compared with the default: -4 is kept
  // although recent reads 0 when unset, and 0 is kept for next version although it reads -1.
  const std::vector<Int64Case> cases = {
      {"recent raises", &C::setRecentVersion, &C::recentVersion, "key_recent_version_1", {7, 9}, 9},
      {"recent never lowers or rewrites",
       &C::setRecentVersion,
       &C::recentVersion,
       "key_recent_version_1",
       {7, 9, 5, 9},
       9},
      {"recent absent takes anything", &C::setRecentVersion, &C::recentVersion, "key_recent_version_1", {-4}, -4},
      {"radical raises only",
       &C::setRadicalRecentVersion,
       &C::radicalRecentVersion,
       "key_radical_recent_version_1",
       {200, 150},
       200},
      {"command raises only", &C::setCmdVersion, &C::cmdVersion, "key_cmd_index_1", {30, 10}, 30},
      {"mark-read raises only", &C::setMarkReadVersion, &C::markReadVersion, "key_mark_read_version_1", {3, 2}, 3},
      {"next version keeps the smaller",
       &C::setNextVersion,
       &C::nextVersion,
       "key_next_init_version_1",
       {400, 500},
       400},
      {"next version lowers", &C::setNextVersion, &C::nextVersion, "key_next_init_version_1", {400, 300}, 300},
      {"next version absent takes 0", &C::setNextVersion, &C::nextVersion, "key_next_init_version_1", {0}, 0},
      {"stranger always writes", &C::setStrangerVersion, &C::strangerVersion, "key_stranger_version_new", {50, 20}, 20},
      {"load-more always writes",
       &C::setStrangerLoadMoreVersion,
       &C::strangerLoadMoreVersion,
       "key_stranger_load_more_version_new",
       {8, 99},
       99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share keys, so without clearing, the 9 left by an earlier row would block the -4 of a
    // later one.
    store()->clearAll();
    for (int64_t v : c.writes) {
      c.set(*cursors_, 1, v);
    }
    EXPECT_EQ(c.get(*cursors_, 1), c.expected);
    bool present = false;
    EXPECT_EQ(store()->getInt64(c.key, 0, &present), c.expected);
    // One row expects 0, which is also the fallback passed to the read; only this flag proves the
    // key was written.
    EXPECT_TRUE(present);
  }
}

// The page only rises, so 3 after 5 leaves 5, while has-more is overwritten in both directions.
TEST_F(CursorManagerTest, PageAndHasMoreKeepTheirTypesAndRules) {
  cursors_->setPageWithInitChain(1, 5);
  cursors_->setPageWithInitChain(1, 3);
  EXPECT_EQ(cursors_->pageWithInitChain(1), 5);
  EXPECT_EQ(store()->getInt32("key_page_with_init_chain_1"), 5);

  cursors_->setHasMoreWithInitChain(1, false);
  EXPECT_FALSE(cursors_->hasMoreWithInitChain(1));
  cursors_->setHasMoreWithInitChain(1, true);
  EXPECT_TRUE(cursors_->hasMoreWithInitChain(1));
  // The fallback here is false, so true must come from the store; the getter alone would also
  // return true for a missing key.
  EXPECT_TRUE(store()->getBool("key_init_has_more_1", false));

  // A migrated page cursor was written as a 64-bit integer; a 32-bit read yields the same number.
  (void)store()->set(static_cast<int64_t>(4), "key_page_with_init_chain_0");
  EXPECT_EQ(cursors_->pageWithInitChain(0), 4);
}

TEST_F(CursorManagerTest, InboxesAreIndependentButTheStrangerCursorsAreShared) {
  cursors_->setRecentVersion(0, 10);
  cursors_->setRecentVersion(1, 20);
  // A negative inbox is accepted and goes into the key with its sign.
  cursors_->setRecentVersion(-2, 30);
  EXPECT_EQ(cursors_->recentVersion(0), 10);
  EXPECT_EQ(cursors_->recentVersion(1), 20);
  EXPECT_EQ(store()->getInt64("key_recent_version_-2"), 30);

  // Written for inbox 2 and read for inbox 1: the stranger keys carry no inbox suffix.
  cursors_->setStrangerVersion(2, 77);
  EXPECT_EQ(cursors_->strangerVersion(1), 77);
}

TEST_F(CursorManagerTest, ConcurrentRaisersNeverLoseTheLargestValue) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      // Thread t writes t, t+4, t+8 and so on, so the four together cover 0 to 1999 once each, and
      // thread 3 ends on 1999. The radical cursor gets falling values, its largest, 2000, being
      // thread 0's first write. A compare and write that were not one atomic step could let a
      // smaller value land over a larger one.
      for (int64_t v = t; v < 2000; v += 4) {
        cursors_->setRecentVersion(1, v);
        cursors_->setRadicalRecentVersion(1, 2000 - v);
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  EXPECT_EQ(cursors_->recentVersion(1), 1999);
  EXPECT_EQ(cursors_->radicalRecentVersion(1), 2000);
}

// With a null context the setter has no effect, so recent reads its default 0 and not 9.
TEST(CursorManagerWithoutStore, ReadsDefaultsAndWritesNothing) {
  CursorManager cursors(nullptr);
  cursors.setRecentVersion(1, 9);
  EXPECT_EQ(cursors.recentVersion(1), 0);
  EXPECT_EQ(cursors.cmdVersion(1), -1);
  EXPECT_TRUE(cursors.hasMoreWithInitChain(1));
}

}  // namespace
}  // namespace wevra

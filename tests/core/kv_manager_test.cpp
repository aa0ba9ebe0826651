// Per-user key-value store: layout on disk, the key, reopening, sharing between instances, unsafe ids.
#include "sdk/core/kv_manager.h"

#include <MMKV.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

// Exercises KVManager without a context, opening stores directly with openFor() on a local path
// and a user id. Each store lives in a directory named after the user and stays open as long as a
// manager or a caller holds it. The tests close and reopen stores to see what reached the disk,
// and look at the directory tree to see what was or was not created.
class KVManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-kvm-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // Only named here, not created. openFor() has to make it, and a test can tell from its absence
    // that nothing was opened.
    local_ = (fs::path(base_) / "local").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_;
  std::string local_;
};

TEST_F(KVManagerTest, OpenCreatesDirectoriesAndRecordsTheUser) {
  KVManager kv(nullptr);
  ASSERT_TRUE(kv.openFor(local_, "u"));
  EXPECT_TRUE(fs::is_directory(fs::path(local_) / "MMKV"));
  EXPECT_TRUE(fs::is_directory(fs::path(local_) / "u"));
  auto store = kv.getMMKV();
  ASSERT_NE(store, nullptr);
  std::string id;
  ASSERT_TRUE(store->getString("MMAP_ID", id));
  EXPECT_EQ(id, "u");
  // This hold would keep the store open past release(), and so into the removal of its directory.
  store.reset();
  kv.release();
}

// Files written earlier must open with the key derived from the user id alone.
TEST_F(KVManagerTest, StoreIsKeyedBySha256OfTheUserIdAndSurvivesReopen) {
  {
    KVManager kv(nullptr);
    ASSERT_TRUE(kv.openFor(local_, "user-7"));
    // The cast selects the 64-bit integer overload, matching the getInt64() reads below.
    ASSERT_TRUE(kv.getMMKV()->set(static_cast<int64_t>(1234), "cursor"));
    kv.release();
  }
  {
    std::string key = Tavrin::getSha256("user-7", true);
    // SHA-256 is 32 bytes, and two hex digits for each make 64 characters.
    ASSERT_EQ(key.size(), 64u);
    std::string dir = (fs::path(local_) / "user-7").string();
    // Opens the store through MMKV itself, with id, key and directory spelled out. A change in how
    // KVManager derives any of them would leave the cursor unreadable here.
    MMKV* raw = MMKV::mmkvWithID("user-7", MMKV_SINGLE_PROCESS, &key, &dir);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->getInt64("cursor"), 1234);
    // MMKV keeps an opened instance registered until it is closed, so this lets the manager below
    // open the files afresh.
    raw->close();
  }
  KVManager again(nullptr);
  ASSERT_TRUE(again.openFor(local_, "user-7"));
  EXPECT_EQ(again.getMMKV()->getInt64("cursor"), 1234);
  again.release();
}

TEST_F(KVManagerTest, InstancesOfOneUserShareTheStoreUntilTheLastLetsGo) {
  KVManager first(nullptr);
  KVManager second(nullptr);
  KVManager other(nullptr);
  ASSERT_TRUE(first.openFor(local_, "shared"));
  ASSERT_TRUE(second.openFor(local_, "shared"));
  ASSERT_TRUE(other.openFor(local_, "someone-else"));
  EXPECT_EQ(first.getMMKV().get(), second.getMMKV().get());
  EXPECT_NE(first.getMMKV().get(), other.getMMKV().get());

  // A caller's hold outlives both services' release: the store must not be closed under it.
  auto held = second.getMMKV();
  first.release();
  // The first manager has let go, but the second still holds the store, so writing works.
  EXPECT_TRUE(second.getMMKV()->set(std::string("v1"), "k"));
  second.release();
  EXPECT_EQ(second.getMMKV(), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->set(std::string("v2"), "k"));
  std::string value;
  EXPECT_TRUE(held->getString("k", value));
  EXPECT_EQ(value, "v2");
  held.reset();  // closes it

  // Reading "v2" from a new opening shows that the write made after both releases was kept.
  KVManager reopened(nullptr);
  ASSERT_TRUE(reopened.openFor(local_, "shared"));
  ASSERT_TRUE(reopened.getMMKV()->getString("k", value));
  EXPECT_EQ(value, "v2");
  reopened.release();
  other.release();
}

TEST_F(KVManagerTest, NullBeforeOpenAndAfterReleaseAndReleaseTwiceIsHarmless) {
  KVManager kv(nullptr);
  EXPECT_EQ(kv.getMMKV(), nullptr);
  kv.release();
  ASSERT_TRUE(kv.openFor(local_, "u2"));
  kv.release();
  kv.release();
  EXPECT_EQ(kv.getMMKV(), nullptr);
}

TEST_F(KVManagerTest, WithoutContextInitDoesNothing) {
  KVManager kv(nullptr);
  // The user and the path come from the context's options, so without a context there is nothing
  // to open.
  EXPECT_FALSE(kv.init());
  EXPECT_FALSE(fs::exists(local_));
}

TEST_F(KVManagerTest, UnsafeUserIdsNeverBecomeDirectories) {
  // The explicit length 6 keeps the zero byte and the "id" after it. Without it the string would
  // end at "nul", an ordinary name.
  const std::vector<std::string> ids = {
      "", ".", "..", "a/b", "../escape", "/abs", "trail/", std::string("nul\0id", 6),
  };
  // Created up front, because is_empty() below throws on a missing directory.
  fs::create_directories(local_);
  for (const auto& id : ids) {
    KVManager kv(nullptr);
    EXPECT_FALSE(kv.openFor(local_, id)) << id;
    EXPECT_EQ(kv.getMMKV(), nullptr);
  }
  // Nothing was created inside the local path or beside it.
  EXPECT_TRUE(fs::is_empty(local_));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(base_)) {
    beside.push_back(entry.path().filename().string());
  }
  // An id such as "../escape" would land next to the local path, so the parent is checked as well.
  EXPECT_EQ(beside, std::vector<std::string>{"local"});

  // Near misses that must stay allowed: dots and spaces inside a name are fine, and "..." is a
  // plain name, unlike "..".
  for (const char* ok : {"123456789", "a.b", "...", "user name"}) {
    EXPECT_TRUE(KVManager::isSafeUserId(ok)) << ok;
  }
}

}  // namespace
}  // namespace wevra

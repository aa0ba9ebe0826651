// The library's boundary as a host drives it: handles, refusals, ignored calls and release, through
// the three entry points only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"

namespace wevra::test {
namespace {

Library& lib() { return Library::get(); }

// Loaded before any test, so that a test which unloads its own handle of the library does not unload
// it for the others.
[[maybe_unused]] const Library& kLoadedEarly = Library::get();

Wire options(const std::string& userId = "", const std::string& localPath = "") {
  Wire option;
  if (!userId.empty()) option.bytes(wire::kOptionUserId, userId);
  if (!localPath.empty()) option.bytes(wire::kOptionLocalPath, localPath);
  return option;
}

Wire handleRequest(const Wire& option, bool preInit = false) {
  Wire req;
  req.varint(wire::kHandleReqNeedPreInit, preInit ? 1 : 0).record(wire::kHandleReqOption, option);
  return req;
}

// A scratch directory per test, so that tests may run side by side.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wevra-ffi-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every instance a test makes is released, and the test waits until it is gone.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(lib().error(), ""); }

  int32_t newInstance(const Wire& option = Wire(), bool preInit = false) {
    const int32_t handle = lib().getHandle(handleRequest(option, preInit));
    if (handle > 0) owned_.push_back({handle, option});
    return handle;
  }
  void releaseAndWait(int32_t handle) {
    for (auto it = owned_.begin(); it != owned_.end(); ++it) {
      if (it->handle == handle) {
        lib().release(handle);
        EXPECT_TRUE(lib().waitUntilReleased(handle, it->option, &Inbox<0>::callback));
        owned_.erase(it);
        return;
      }
    }
  }
  void TearDown() override {
    while (!owned_.empty()) releaseAndWait(owned_.front().handle);
    Inbox<0>::clear();
    Inbox<1>::clear();
  }

  struct Owned {
    int32_t handle;
    Wire option;
  };
  std::vector<Owned> owned_;
};

TEST_F(HostTest, HandlesCountUpAndAreNeverHandedOutAgain) {
  const int32_t first = newInstance();
  ASSERT_GT(first, 0);
  const int32_t second = newInstance();
  EXPECT_EQ(second, first + 1);
  releaseAndWait(first);
  const int32_t third = newInstance();
  EXPECT_EQ(third, second + 1);
  // The released handle stays dead even though a newer instance exists.
  EXPECT_EQ(lib().init(first, Wire(), &Inbox<0>::callback), -1);
  EXPECT_EQ(lib().init(third, Wire(), &Inbox<0>::callback), third);
}

TEST_F(HostTest, GetHandleRefusesBuffersThatHoldNoRequest) {
  const Wire valid = handleRequest(options());
  const std::string garbage = "\xff\xff\xff";    // a key whose varint never ends
  const std::string truncated = "\x12\x05\x12";  // the options field claims 5 bytes, 1 follows
  struct Case {
    const char* name;
    const uint8_t* buf;
    int32_t len;
  };
  const Case cases[] = {
      {"null buffer", nullptr, 0},
      {"null buffer with a length", nullptr, 8},
      {"negative length", valid.data(), -1},
      {"most negative length", valid.data(), INT32_MIN},
      {"garbage", reinterpret_cast<const uint8_t*>(garbage.data()), static_cast<int32_t>(garbage.size())},
      {"truncated", reinterpret_cast<const uint8_t*>(truncated.data()), static_cast<int32_t>(truncated.size())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib().getHandleRaw(c.buf, c.len), -1) << c.name;
  }
  // A zero count over a real buffer is an empty request: an instance with default options.
  const int32_t handle = lib().getHandleRaw(valid.data(), 0);
  ASSERT_GT(handle, 0);
  owned_.push_back({handle, Wire()});
}

TEST_F(HostTest, InitRefusesWhatItCannotUseAndChangesNothing) {
  const int32_t handle = newInstance();
  ASSERT_GT(handle, 0);
  const Wire option = options("u1");
  const std::string garbage = "\xff\xff";
  struct Case {
    const char* name;
    int32_t handle;
    const uint8_t* buf;
    int32_t len;
    HostCallback callback;
  };
  const Case cases[] = {
      {"null buffer", handle, nullptr, 0, &Inbox<0>::callback},
      {"negative length", handle, option.data(), -4, &Inbox<0>::callback},
      {"garbage", handle, reinterpret_cast<const uint8_t*>(garbage.data()), 2, &Inbox<0>::callback},
      {"null callback", handle, option.data(), option.size(), nullptr},
      {"handle never handed out", handle + 1000, option.data(), option.size(), &Inbox<0>::callback},
      {"handle zero", 0, option.data(), option.size(), &Inbox<0>::callback},
      {"negative handle", -1, option.data(), option.size(), &Inbox<0>::callback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib().initRaw(c.handle, c.buf, c.len, c.callback), -1) << c.name;
  }
  EXPECT_EQ(lib().init(handle, option, &Inbox<0>::callback), handle);
  // A second init replaces the options and the callback and is answered like the first.
  EXPECT_EQ(lib().init(handle, option, &Inbox<1>::callback), handle);
}

TEST_F(HostTest, InitRefusesAnotherUserOrPathThanPreInitOpenedFor) {
  TempDir dir;
  TempDir otherDir;
  const int32_t handle = newInstance(options("alice", dir.path()), /*preInit=*/true);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(lib().init(handle, options("bob", dir.path()), &Inbox<0>::callback), -1);
  EXPECT_EQ(lib().init(handle, options("alice", otherDir.path()), &Inbox<0>::callback), -1);
  EXPECT_EQ(lib().init(handle, options("alice", dir.path()), &Inbox<0>::callback), handle);
}

TEST_F(HostTest, PreInitNeedsBothUserAndPath) {
  TempDir dir;
  // Without pre-init nothing is claimed yet, so init may still name any user.
  for (const Wire& option : {options("alice", ""), options("", dir.path())}) {
    const int32_t handle = newInstance(option, /*preInit=*/true);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(lib().init(handle, options("bob", dir.path()), &Inbox<0>::callback), handle);
  }
}

TEST_F(HostTest, CallsThatNameNothingAreIgnored) {
  const int32_t handle = newInstance();
  ASSERT_GT(handle, 0);
  ASSERT_EQ(lib().init(handle, Wire(), &Inbox<0>::callback), handle);
  Wire pull;
  pull.record(wire::kDataPullUserMessagesReq, Wire());
  // Types outside the table, types without a handler (23 even with its record), and handles that name
  // no instance: none of them may release, answer or crash.
  for (int32_t type : {0, 62, -5, 3, 11, 16, 17, 18, 21, 22, 23, 24, 30, 31}) {
    lib().call(imCall(type, handle, 1, &pull));
  }
  for (int32_t other : {0, -1, handle + 1000}) {
    lib().call(imCall(wire::kReleaseType, other));
  }
  const std::string garbage = "\xff\xff";
  lib().callRaw(nullptr, 0);
  lib().callRaw(imCall(1, handle).data(), -1);
  lib().callRaw(reinterpret_cast<const uint8_t*>(garbage.data()), 2);
  // Still alive: only a release of its own handle ends an instance.
  EXPECT_EQ(lib().init(handle, Wire(), &Inbox<0>::callback), handle);
  // None of them is answered. (The start-up's own events, such as the data-init event of an instance
  // whose stores could not open, may come meanwhile.)
  for (const Notification& n : Inbox<0>::snapshot()) {
    EXPECT_FALSE(Fields::parse(n.bytes).has(wire::kNotifyCallbackData));
  }
}

TEST_F(HostTest, ReleaseEndsTheHandleOnceAndLaterCallsAreIgnored) {
  const int32_t handle = newInstance();
  ASSERT_GT(handle, 0);
  ASSERT_EQ(lib().init(handle, Wire(), &Inbox<0>::callback), handle);
  lib().release(handle);
  lib().release(handle);  // the second release finds nothing
  ASSERT_TRUE(lib().waitUntilReleased(handle, Wire(), &Inbox<0>::callback));
  owned_.clear();
  Wire token;
  token.record(wire::kDataReplaceTokenReq, Wire().bytes(1, "t"));
  lib().call(imCall(36, handle, 1, &token));
  lib().release(handle);
  EXPECT_EQ(lib().init(handle, Wire(), &Inbox<0>::callback), -1);
}

TEST_F(HostTest, TwoInstancesLiveSideBySide) {
  TempDir dirA;
  TempDir dirB;
  const int32_t a = newInstance(options("alice", dirA.path()), true);
  const int32_t b = newInstance(options("bob", dirB.path()), true);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(lib().init(a, options("alice", dirA.path()), &Inbox<0>::callback), a);
  EXPECT_EQ(lib().init(b, options("bob", dirB.path()), &Inbox<1>::callback), b);
  releaseAndWait(a);
  // The other instance keeps its own options and stays reachable.
  EXPECT_EQ(lib().init(b, options("alice", dirB.path()), &Inbox<1>::callback), -1);
  EXPECT_EQ(lib().init(b, options("bob", dirB.path()), &Inbox<1>::callback), b);
}

TEST_F(HostTest, ReleaseWhileWorkIsQueuedAndCallsKeepComing) {
  Wire option;
  option.varint(wire::kOptionUseToken, 1).bytes(wire::kOptionToken, "old");
  const int32_t handle = newInstance(option);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(lib().init(handle, option, &Inbox<0>::callback), handle);
  Wire token;
  token.record(wire::kDataReplaceTokenReq, Wire().bytes(1, "new"));
  Wire enter;
  enter.record(wire::kDataIntoStrangerBoxReq, Wire().varint(1, 1));
  // Each token replacement queues work on the instance's pool; hosts keep calling while it goes.
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        lib().call(imCall(36, handle, 1, &token));
        lib().call(imCall(59, handle, 2, &enter));
      }
    });
  }
  for (int i = 0; i < 200; ++i) lib().call(imCall(36, handle, 3, &token));
  lib().release(handle);
  EXPECT_TRUE(lib().waitUntilReleased(handle, option, &Inbox<0>::callback));
  stop = true;
  for (auto& caller : callers) caller.join();
  owned_.clear();
}

TEST_F(HostTest, ConcurrentGetHandleGivesDistinctHandles) {
  constexpr int kThreads = 8;
  std::vector<int32_t> handles(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { handles[i] = lib().getHandle(handleRequest(Wire())); });
  }
  for (auto& t : threads) t.join();
  for (int32_t h : handles) {
    ASSERT_GT(h, 0);
    owned_.push_back({h, Wire()});
  }
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
  EXPECT_EQ(handles.back() - handles.front(), kThreads - 1);
}

}  // namespace
}  // namespace wevra::test

// The instance context: its service registry, its options and its release.
#include "sdk/core/core_context.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "imbiz.pb.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"

namespace wevra {
namespace {

// Checks the service registry alone, on a bare IContext, and then inside whole CoreCtx instances.
// The two service classes share a base but are unrelated to each other, so a lookup can ask for
// the wrong class. The CoreCtx tests build options from a user id and a local path, then follow
// the instance through init, token changes and release, looking at the services it registered to
// see what each step did. An instance has to be released or dropped before its directory is
// removed.
class FirstService : public IWithContext {
 public:
  using IWithContext::IWithContext;
};
class SecondService : public IWithContext {
 public:
  using IWithContext::IWithContext;
};

// Only the user id and the local path are set. The other fields keep their protobuf defaults, so
// an instance built from this has no token and no server address.
ImOption optionsFor(const std::string& userId, const std::string& localPath) {
  ImBiz::ImOption record;
  record.set_userid(userId);
  record.set_localpath(localPath);
  return ImOption(record);
}

// The callback owns the buffer it is handed. The cast back to uint8_t matters, because delete[] on
// a void pointer is undefined.
void ignoreNotify(uint64_t, void* data) { delete[] static_cast<uint8_t*>(data); }

// Every test keeps what its instances write (stores, key-value files, logs) in a directory of its own.
class CoreContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the XXXXXX in place, so the pattern has to be a writable string.
    // Afterwards it holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "wevra-ctx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // Runs after the test body, whose instances are gone by then: their stores closed with them.
  void TearDown() override {
    // The error_code overload does not throw, so a file that cannot be removed does not turn a
    // passed test into a failure.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string path(const char* name) const { return (root_ / name).string(); }

  std::filesystem::path root_;
};

TEST(ServiceRegistry, LookupsFindOnlyWhatIsRegisteredUnderTheNumberWithItsClass) {
  IContext registry;
  auto first = std::make_shared<FirstService>(nullptr);
  registry.managed(ServiceIdentity::kKVManager, first);
  EXPECT_EQ(registry.resolve<FirstService>(ServiceIdentity::kKVManager), first);
  EXPECT_EQ(registry.resolve<FirstService>(ServiceIdentity::kCursorManager), nullptr);
  // The number is taken, but by a FirstService. Asking for another class gives null, not a pointer
  // of the wrong type.
  EXPECT_EQ(registry.resolve<SecondService>(ServiceIdentity::kKVManager), nullptr);
  // Registering a null pointer is allowed and reads back the same as no registration.
  registry.managed(ServiceIdentity::kCursorManager, std::shared_ptr<SecondService>());
  EXPECT_EQ(registry.resolve<SecondService>(ServiceIdentity::kCursorManager), nullptr);
}

TEST(ServiceRegistry, ALaterRegistrationReplacesTheEarlierOne) {
  IContext registry;
  auto earlier = std::make_shared<FirstService>(nullptr);
  auto later = std::make_shared<FirstService>(nullptr);
  registry.managed(ServiceIdentity::kABManager, earlier);
  registry.managed(ServiceIdentity::kABManager, later);
  EXPECT_EQ(registry.resolve<FirstService>(ServiceIdentity::kABManager), later);
  // A count of 1 leaves the local variable as the only owner.
  EXPECT_EQ(earlier.use_count(), 1);  // the registry let go of it
}

TEST_F(CoreContext, BuildsItsServicesAndKeepsThemAfterRelease) {
  auto ctx = std::make_shared<CoreCtx>(optionsFor("u1", path("u1")));
  EXPECT_NE(ctx->resolve<ABManager>(ServiceIdentity::kABManager), nullptr);
  EXPECT_NE(ctx->resolve<KVManager>(ServiceIdentity::kKVManager), nullptr);
  EXPECT_NE(ctx->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus), nullptr);
  auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  ASSERT_NE(pools, nullptr);
  // The one service without a context finds nothing through it.
  EXPECT_EQ(pools->resolve<KVManager>(ServiceIdentity::kKVManager), nullptr);
  // A service finds its siblings through its own context.
  auto bus = ctx->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  EXPECT_EQ(bus->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager), pools);
  EXPECT_EQ(bus->getContext_(), ctx.get());

  EXPECT_EQ(ctx->getCurConvId(), "");
  ctx->setCurConvId("0:1:2:3");
  EXPECT_EQ(ctx->getCurConvId(), "0:1:2:3");

  EXPECT_FALSE(ctx->isCoreCtxRelease());
  ctx->release();
  ctx->release();  // a second release does nothing
  EXPECT_TRUE(ctx->isCoreCtxRelease());
  // Release stops the services but leaves them registered, so a late lookup still gets the same
  // object and not null.
  EXPECT_EQ(ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager), pools);
  EXPECT_EQ(ctx->getOption()->getUserId(), "u1");
  EXPECT_EQ(pools->getMiscPool(), nullptr);  // the pools are stopped
}

TEST_F(CoreContext, DroppedWithoutReleaseStillStopsItsPools) {
  // Declared outside the block so that the manager outlives the context. The null pool below then
  // comes from the context's destruction, not from the manager's own.
  std::shared_ptr<ThreadPoolManager> pools;
  {
    auto ctx = std::make_shared<CoreCtx>(optionsFor("u1", path("u1")));
    pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  }
  EXPECT_EQ(pools->getMiscPool(), nullptr);
}

TEST_F(CoreContext, InitRefusesOtherStoresThanTheOnesAlreadyAskedFor) {
  struct Case {
    const char* name;
    std::string userId;
    std::string localPath;
    bool accepted;
  };
  // The second case changes only the user and the third only the path, so each of the two
  // comparisons is tested by itself.
  const Case cases[] = {
      {"same user and path", "alice", path("a"), true},
      {"another user", "bob", path("a"), false},
      {"another path", "alice", path("b"), false},
  };
  for (const auto& c : cases) {
    auto ctx = std::make_shared<CoreCtx>(optionsFor("alice", path("a")));
    // Runs with the constructor's options, alice and path a. From here on initWith() accepts only
    // that same pair.
    ctx->preInit();
    EXPECT_EQ(ctx->initWith(optionsFor(c.userId, c.localPath), &ignoreNotify), c.accepted) << c.name;
    // A refused init changes nothing: the options and the missing callback stay.
    EXPECT_EQ(ctx->getOption()->getUserId(), c.accepted ? c.userId : "alice") << c.name;
    auto bus = ctx->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    EXPECT_EQ(bus->getCallback() != nullptr, c.accepted) << c.name;
    // Each round uses path a again, so this instance lets go of it before the next one starts.
    ctx->release();
  }
}

TEST_F(CoreContext, ALaterInitMayNotSwitchUserEither) {
  // With no user at construction, the first initWith() may still supply one. Once alice is set,
  // repeating alice is accepted and bob is refused.
  auto ctx = std::make_shared<CoreCtx>(optionsFor("", path("a")));
  EXPECT_TRUE(ctx->initWith(optionsFor("alice", path("a")), &ignoreNotify));
  EXPECT_TRUE(ctx->initWith(optionsFor("alice", path("a")), &ignoreNotify));
  EXPECT_FALSE(ctx->initWith(optionsFor("bob", path("a")), &ignoreNotify));
  EXPECT_EQ(ctx->getOption()->getUserId(), "alice");
  ctx->release();
}

TEST_F(CoreContext, TokenIsReplacedOnlyWhenTheOptionsUseOne) {
  ImBiz::ImOption record;
  record.set_localpath(path("t"));
  record.set_token("old");
  auto ctx = std::make_shared<CoreCtx>(ImOption(record));
  EXPECT_FALSE(ctx->replaceToken("new"));
  EXPECT_EQ(ctx->getOption()->getToken(), "old");
  record.set_usetoken(true);
  // Replaces the whole record, which still carries the token "old" but now has the token switch
  // on. The same replaceToken() call that was refused above therefore succeeds, and may be
  // repeated.
  ctx->updateOption(ImOption(record));
  EXPECT_TRUE(ctx->replaceToken("first"));
  EXPECT_TRUE(ctx->replaceToken("second"));
  EXPECT_EQ(ctx->getOption()->getToken(), "second");
  ctx->release();
}

}  // namespace
}  // namespace wevra

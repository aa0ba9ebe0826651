/*
 * Exercises the process-wide registry of named singletons: lookup by name, the log lines a first
 * lookup writes, and the discovery that finds the registry through an environment variable holding
 * its address. The tests describe an object with a SingletonMeta (name, create, destroy), look it
 * up, and compare the entry pointers they get back. They run in one process and share one
 * registry, so an object made by one test is still there for a later or repeated one. The test
 * that overwrites the variable must put the original text back, because later discoveries in the
 * same process read it.
 */
#include "base/singleton.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/logger.h"

namespace Tavrin {
namespace {

// The process id is part of the name, so a child that inherits the environment looks under a
// different variable. For process 1234 the name is tavrin_gdm_p_1234.
std::string gdmVarName() { return fmt::format("tavrin_gdm_p_{}", static_cast<long>(getpid())); }

// Sits at namespace scope because the create callback captures nothing. It is not reset, and the
// registry entry outlives the test too, so the count stays at 1 when the test repeats.
int counterCreates = 0;

struct Counter {
  int value = 41;
};

SingletonMeta counterMeta() {
  return SingletonMeta{
      "TavrinTest_Counter",
      []() -> void* {
        ++counterCreates;
        return new Counter();
      },
      [](void* p) { delete static_cast<Counter*>(p); },
  };
}

TEST(SingletonTest, SameNameGivesSameEntryAndCreatesOnce) {
  auto* first = __internal::getSingletonObject(counterMeta());
  auto* second = __internal::getSingletonObject(counterMeta());
  EXPECT_EQ(first, second);
  EXPECT_EQ(counterCreates, 1);
  EXPECT_EQ(static_cast<Counter*>(first->object)->value, 41);
}

// Collects what reaches the logger while the pipe is installed.
struct PipeLines {
  std::mutex m;
  std::vector<std::string> lines;
};

// The user pointer is the PipeLines given to logInitPipe. The line is built from data and len, so
// it needs no terminating zero.
void collect(void* user, int, const char* data, size_t len) {
  auto* pipe = static_cast<PipeLines*>(user);
  std::lock_guard<std::mutex> guard(pipe->m);
  pipe->lines.emplace_back(data, len);
}

class Widget : public Singleton<Widget, true> {
 public:
  static SingletonMeta GetSingletonMeta() {
    return SingletonMeta{"TavrinTest_Widget", []() -> void* { return new Widget(); },
                         [](void* p) { delete static_cast<Widget*>(p); }};
  }
  int id = 9;
};

TEST(SingletonTest, ClassSingletonIsTheRegistryEntry) {
  Widget* widget = Widget::instance();
  EXPECT_EQ(widget->id, 9);
  EXPECT_EQ(Widget::instancePtr(), __internal::getSingletonObject(Widget::GetSingletonMeta()));
}

TEST(SingletonTest, FirstLookupWritesDebugLinesButNotForTheLogger) {
  // A name never used before in this process, so the lookup really creates (also when tests repeat).
  static auto* names = new std::vector<std::unique_ptr<std::string>>();
  // SingletonMeta takes the name as a bare pointer. Holding each string through a unique_ptr keeps
  // its characters in place when the vector grows, which short strings stored inline would not
  // manage.
  names->push_back(std::make_unique<std::string>(fmt::format("TavrinTest_Fresh{}", names->size())));
  const std::string& name = *names->back();
  const SingletonMeta meta{name.c_str(), []() -> void* { return new int(5); },
                           [](void* p) { delete static_cast<int*>(p); }};

  PipeLines pipe;
  logInitPipe(LogPipeHandler{collect, nullptr, nullptr}, &pipe);
  auto* entry = __internal::singletonLookup(meta);
  __internal::singletonLookup(GlobalLogger::GetSingletonMeta());
  // The logger is shut down before pipe.lines is read, since has() walks the vector without taking
  // the mutex.
  logShutdown();

  EXPECT_EQ(*static_cast<int*>(entry->object), 5);
  auto has = [&](const std::string& prefix) {
    // With position 0, rfind can match only at the start of the line, so this is a prefix test and
    // whatever follows, such as the address after " at ", stays open.
    for (const auto& line : pipe.lines)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("geting object from " + name));
  EXPECT_TRUE(has("Tavrin create instance of " + name + " at "));
  EXPECT_TRUE(has(fmt::format("geting object {} from {}", static_cast<const void*>(entry), name)));
  EXPECT_FALSE(has("geting object from Tavrin::GlobalLogger"));
  EXPECT_FALSE(has("Tavrin create instance of Tavrin::GlobalLogger"));
}

// A second copy of the library runs the discovery again and must land on the published registry.
TEST(SingletonTest, LaterDiscoveryFindsPublishedRegistry) {
  auto* gdm = __internal::getGDM();
  EXPECT_EQ(__internal::discoverGDM(), gdm);
  EXPECT_EQ(gdm->magic(), __internal::GlobalDataManager::kMagic);
  EXPECT_EQ(gdm->ownerPid(), static_cast<int64_t>(getpid()));
}

// Addresses that do not hold this process's registry are never used: a fresh registry replaces them.
TEST(SingletonTest, UnverifiedAddressGetsFreshRegistry) {
  auto* published = __internal::getGDM();
  const std::string original = Sys::getEnv(gdmVarName());

  alignas(16) static uint64_t notARegistry[4] = {1, 2, 3, 4};
  // The magic is right and the process id is off by one, so a check of the magic alone would
  // accept this address.
  alignas(16) static int64_t otherPid[2] = {static_cast<int64_t>(__internal::GlobalDataManager::kMagic),
                                            static_cast<int64_t>(getpid()) + 1};
  const std::vector<std::string> values = {
      "0x10",                                                     // unmapped
      fmt::format("{}", static_cast<const void*>(notARegistry)),  // readable, wrong magic
      fmt::format("{}", static_cast<const void*>(otherPid)),      // right magic, another process
  };
  static auto* kept = new std::vector<__internal::GlobalDataManager*>();
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(Sys::setEnv(gdmVarName(), value));
    auto* fresh = __internal::discoverGDM();
    ASSERT_NE(fresh, nullptr);
    kept->push_back(fresh);  // registries live for the whole process; keep them reachable
    EXPECT_NE(fresh, published);
    EXPECT_EQ(fresh->magic(), __internal::GlobalDataManager::kMagic);
    // The fresh registry is published for later copies.
    EXPECT_EQ(Sys::getEnv(gdmVarName()), fmt::format("{}", static_cast<const void*>(fresh)));
  }
  // Without this, later discoveries in the process would find the last fresh registry instead of
  // the first one.
  ASSERT_TRUE(Sys::setEnv(gdmVarName(), original));
  EXPECT_EQ(__internal::discoverGDM(), published);
}

TEST(SingletonDeathTest, TextInVariableIsFatal) {
  // The block runs in a child process, so the bad text never enters the parent's environment.
  // EXPECT_DEATH matches what the child writes to stderr, which is why stdout is redirected there
  // first.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        Sys::setEnv(gdmVarName(), "plain text");
        __internal::discoverGDM();
      },
      "Tavrin faltal error -2, set datamanager env failed.");
}

}  // namespace
}  // namespace Tavrin

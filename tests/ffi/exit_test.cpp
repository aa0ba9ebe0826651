// A host process that ends while instances still work: right after asking for a release, or without
// releasing at all. The library's threads must be done before exit destroys what they use.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/support/thread_count.h"

namespace wevra::test {
namespace {

constexpr const char* kChildMode = "WEVRA_EXIT_TEST_CHILD";
constexpr const char* kCyclesMode = "WEVRA_EXIT_TEST_CYCLES";
constexpr const char* kExitPipeFd = "WEVRA_EXIT_TEST_PIPE_FD";
// Set to the directory the child keeps its stores in.
constexpr const char* kNotFloatMode = "WEVRA_EXIT_TEST_NOT_FLOAT";

// Exit handlers the library registers, counted by pointing its own import of the registration call at a
// counting stand-in (other modules keep theirs). The library registers through __cxa_atexit, as atexit
// and function-local statics do.
using CxaAtexit = int (*)(void (*)(void*), void*, void*);
CxaAtexit realCxaAtexit = nullptr;
std::atomic<int> libraryRegistrations{0};

int countingCxaAtexit(void (*func)(void*), void* arg, void* dso) {
  libraryRegistrations.fetch_add(1);
  return realCxaAtexit(func, arg, dso);
}

// Rewrites the library's import slots of __cxa_atexit; false when it found none.
bool countLibraryExitRegistrations() {
#if !defined(__x86_64__)
  return false;
#else
  realCxaAtexit = reinterpret_cast<CxaAtexit>(::dlsym(RTLD_DEFAULT, "__cxa_atexit"));
  if (realCxaAtexit == nullptr) return false;
  int patched = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libwevra.so") == nullptr) return 0;
        const ElfW(Dyn)* dynamic = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        if (dynamic == nullptr) return 0;
        const ElfW(Sym)* symbols = nullptr;
        const char* names = nullptr;
        const ElfW(Rela) * tables[2] = {nullptr, nullptr};
        size_t sizes[2] = {0, 0};
        for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
          // The loader has already relocated these entries to addresses.
          if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(d->d_un.d_ptr);
          if (d->d_tag == DT_STRTAB) names = reinterpret_cast<const char*>(d->d_un.d_ptr);
          if (d->d_tag == DT_JMPREL) tables[0] = reinterpret_cast<const ElfW(Rela)*>(d->d_un.d_ptr);
          if (d->d_tag == DT_PLTRELSZ) sizes[0] = d->d_un.d_val;
          if (d->d_tag == DT_RELA) tables[1] = reinterpret_cast<const ElfW(Rela)*>(d->d_un.d_ptr);
          if (d->d_tag == DT_RELASZ) sizes[1] = d->d_un.d_val;
        }
        if (symbols == nullptr || names == nullptr) return 0;
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        for (int t = 0; t < 2; ++t) {
          for (size_t r = 0; tables[t] != nullptr && r < sizes[t] / sizeof(ElfW(Rela)); ++r) {
            const ElfW(Rela)& rela = tables[t][r];
            const auto type = ELF64_R_TYPE(rela.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            if (std::strcmp(names + symbols[ELF64_R_SYM(rela.r_info)].st_name, "__cxa_atexit") != 0) continue;
            auto* slot = reinterpret_cast<void**>(info->dlpi_addr + rela.r_offset);
            auto* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(uintptr_t(pageSize) - 1));
            // The slot may lie in the part made read-only after relocation.
            if (::mprotect(page, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE) != 0) continue;
            *slot = reinterpret_cast<void*>(&countingCxaAtexit);
            ++*static_cast<int*>(out);
          }
        }
        return 1;
      },
      &patched);
  return patched > 0;
#endif
}

// Runs in a process of its own (see below) and ends it with exit, as a host quitting does.
TEST(HostExitChild, ExitsWithInstancesAtWork) {
  if (std::getenv(kChildMode) == nullptr) {
    GTEST_SKIP() << "only run by HostExitTest";
  }
  Library& lib = Library::get();
  ASSERT_EQ(lib.error(), "");
  // A long connection that never gets through keeps every instance's threads busy reconnecting.
  Wire option;
  option.bytes(wire::kOptionUserId, "7").bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:9/ws");
  Wire req;
  req.record(wire::kHandleReqOption, option);
  const int32_t released = lib.getHandle(req);
  const int32_t kept = lib.getHandle(req);
  ASSERT_GT(released, 0);
  ASSERT_GT(kept, 0);
  ASSERT_EQ(lib.init(released, option, &Inbox<0>::callback), released);
  ASSERT_EQ(lib.init(kept, option, &Inbox<0>::callback), kept);
  lib.release(released);
  std::exit(0);
}

// Many instances made and released one after another: the library's exit handler is registered once,
// not once per instance, and the process still ends cleanly.
TEST(HostExitChild, ManyInstancesRegisterOneExitHandler) {
  if (std::getenv(kCyclesMode) == nullptr) {
    GTEST_SKIP() << "only run by HostExitTest";
  }
  Library& lib = Library::get();
  ASSERT_EQ(lib.error(), "");
#if defined(__x86_64__)
  ASSERT_TRUE(countLibraryExitRegistrations()) << "no import of __cxa_atexit found in the library";
#else
  GTEST_SKIP() << "the library's imports are only rewritten on x86-64";
#endif
  Wire option;
  option.bytes(wire::kOptionUserId, "7").bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:9/ws");
  Wire req;
  req.record(wire::kHandleReqOption, option);
  // A handle leaves the table at once, while its release thread goes on joining the instance's threads
  // and closing its stores. With `toTheEnd`, the cycle also waits (a while at most) until the threads are
  // back to what they were before it, so no release is still running at exit for the library to wait on.
  auto cycle = [&](bool toTheEnd) {
    const size_t before = ThreadCount();
    const int32_t handle = lib.getHandle(req);
    ASSERT_GT(handle, 0);
    lib.release(handle);
    ASSERT_TRUE(lib.waitUntilReleased(handle, option, &Inbox<0>::callback));
    if (toTheEnd) (void)WaitForThreadsAtMost(before, std::chrono::seconds(20));
  };
  // The first instances run every path once: what registers once per process has done so after them,
  // and so have the process-wide threads, which a later cycle's count would otherwise never get below.
  for (int i = 0; i < 3; ++i) cycle(false);
  const int settled = libraryRegistrations.load();
  for (int i = 0; i < 30; ++i) cycle(true);
  EXPECT_EQ(libraryRegistrations.load(), settled) << "exit handlers registered per instance";
  // Tells the parent that exit starts now, so it times the exit alone and not the cycles, whose length
  // depends on how busy the machine is.
  if (const char* fd = std::getenv(kExitPipeFd)) {
    const char mark = 'x';
    (void)::write(std::atoi(fd), &mark, 1);
  }
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Text messages of subtype 5 are held back from floating their conversation: each save of one looks up
// the not-float filters.
Wire notFloatOption(const std::string& dir) {
  Wire types;
  types.varint(1, 5);
  Wire heldBack;
  heldBack.bytes(1, "7").record(2, types);
  Wire config;
  config.varint(1, 1).record(2, heldBack);
  Wire option;
  option.bytes(wire::kOptionUserId, "7")
      .bytes(wire::kOptionLocalPath, dir)
      .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:9/ws")
      .record(34, config);
  return option;
}

bool dataInitSeen(const std::vector<Notification>& got) {
  for (const Notification& n : got) {
    const Fields notify = Fields::parse(n.bytes);
    if (notify.has(wire::kNotifyEventData) && notify.record(wire::kNotifyEventData).signedVarint(wire::kEventType) == 2) {
      return true;
    }
  }
  return false;
}

// An instance whose pool threads are saving held-back messages when the process exits without a release.
TEST(HostExitChild, ExitsWhileHeldBackMessagesAreSaved) {
  const char* dir = std::getenv(kNotFloatMode);
  if (dir == nullptr) {
    GTEST_SKIP() << "only run by HostExitTest";
  }
  Library& lib = Library::get();
  ASSERT_EQ(lib.error(), "");
  const Wire option = notFloatOption(dir);
  Wire req;
  req.record(wire::kHandleReqOption, option);
  // A first instance makes the stores; the conversation goes in once it has let go of them.
  const int32_t first = lib.getHandle(req);
  ASSERT_GT(first, 0);
  ASSERT_EQ(lib.init(first, option, &Inbox<0>::callback), first);
  ASSERT_TRUE(Inbox<0>::waitUntil(dataInitSeen));
  lib.release(first);
  ASSERT_TRUE(lib.waitUntilReleased(first, option, &Inbox<0>::callback));
  ASSERT_TRUE(waitForFilesClosedUnder(dir));
  ASSERT_TRUE(runInUserStore(std::string(dir) + "/7/nolva_im_conv_db", "7",
                             "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, "
                             "last_msg_create_time) VALUES ('0:1:1:7', 1, 1, 0, 1, 1000, 1000)"));

  Inbox<0>::clear();
  const int32_t kept = lib.getHandle(req);
  ASSERT_GT(kept, 0);
  ASSERT_EQ(lib.init(kept, option, &Inbox<0>::callback), kept);
  ASSERT_TRUE(Inbox<0>::waitUntil(dataInitSeen));
  Wire data;
  data.record(4, Wire().bytes(1, "0:1:1:7").bytes(2, R"({"text":"held back","nolType":5})").varint(8, 7));
  // Some saves have been answered (the filters are in use), the rest are still to come at exit.
  for (int i = 0; i < 10; ++i) lib.call(imCall(27, kept, 1000 + i, &data));
  ASSERT_TRUE(Inbox<0>::waitUntil([](const std::vector<Notification>& got) {
    return std::count_if(got.begin(), got.end(), [](const Notification& n) {
             return Fields::parse(n.bytes).has(wire::kNotifyCallbackData);
           }) >= 10;
  }));
  for (int i = 10; i < 200; ++i) lib.call(imCall(27, kept, 1000 + i, &data));
  std::exit(0);
}

// Runs this program once with `mode` set and the filter given; returns its wait status. With onMark,
// the child gets the write end of a pipe and `onMark` runs when it writes to it.
int runChild(const char* mode, const char* filter, const std::function<void()>& onMark = {},
             const std::string& modeValue = "1") {
  int marks[2] = {-1, -1};
  if (onMark && ::pipe(marks) != 0) return -1;
  // Made before fork: the child may only exec.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back(std::string(mode) + "=" + modeValue);
  if (onMark) env.push_back(std::string(kExitPipeFd) + "=" + std::to_string(marks[1]));
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string filterArg = std::string("--gtest_filter=") + filter;
  const pid_t child = ::fork();
  if (child == -1) return -1;
  if (child == 0) {
    ::execle("/proc/self/exe", "ffi_tests", filterArg.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  if (onMark) {
    ::close(marks[1]);
    char mark = 0;
    // Returns at the mark, or at end of file when the child ended without one.
    if (::read(marks[0], &mark, 1) == 1) onMark();
    ::close(marks[0]);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : -1;
}

TEST(HostExitTest, ProcessEndsCleanlyRightAfterReleaseOrWithoutIt) {
  // Several runs: the release thread and exit race differently each time.
  for (int run = 0; run < 5; ++run) {
    const int status = runChild(kChildMode, "HostExitChild.ExitsWithInstancesAtWork");
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

TEST(HostExitTest, ProcessEndsCleanlyWhileHeldBackMessagesAreSaved) {
  // Several runs: a save reaches the filters after exit began in some of them only.
  for (int run = 0; run < 5; ++run) {
    std::string dir = (std::filesystem::temp_directory_path() / "wevra-exit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const int status = runChild(kNotFloatMode, "HostExitChild.ExitsWhileHeldBackMessagesAreSaved", {}, dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

TEST(HostExitTest, ManyInstancesLeaveOneExitHandlerAndAQuickExit) {
  std::optional<std::chrono::steady_clock::time_point> exitStart;
  const int status = runChild(kCyclesMode, "HostExitChild.ManyInstancesRegisterOneExitHandler",
                              [&] { exitStart = std::chrono::steady_clock::now(); });
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(exitStart.has_value()) << "the child ended before its exit";
  // Every release had ended before exit (but those of the first instances, long done by then), so nothing
  // is left for the library's ten-second wait for releases under way.
  EXPECT_LT(std::chrono::steady_clock::now() - *exitStart, std::chrono::seconds(8));
}

}  // namespace
}  // namespace wevra::test

#include "base/singleton.h"

#include <sys/uio.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/logger.h"
#include "base/result.h"

namespace Tavrin::__internal {

namespace {

constexpr size_t kEnvValueBytes = 512;
constexpr std::string_view kLoggerName = "Tavrin::GlobalLogger";

// The first two members of every registry; what a copy reads to check an address from the environment.
struct GdmHeader {
  uint64_t magic;
  int64_t ownerPid;
};

std::atomic<GlobalDataManager*> knownGdm{nullptr};
std::once_flag knownGdmOnce;

std::string envName() { return fmt::format("tavrin_gdm_p_{}", static_cast<int64_t>(uv_os_getpid())); }

// Copies the header at addr without touching the memory directly: the kernel reports an unmapped or
// unreadable address as an error instead of a fault. Any failure means "not verified".
bool readHeader(const void* addr, GdmHeader& out) {
  if (addr == nullptr || reinterpret_cast<uintptr_t>(addr) % alignof(GlobalDataManager) != 0) {
    return false;
  }
  iovec local{&out, sizeof(out)};
  iovec remote{const_cast<void*>(addr), sizeof(out)};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof(out));
}

bool isOurRegistry(const void* addr) {
  GdmHeader header{};
  return readHeader(addr, header) && header.magic == GlobalDataManager::kMagic &&
         header.ownerPid == static_cast<int64_t>(uv_os_getpid());
}

}  // namespace

GlobalDataManager::GlobalDataManager() : magic_(kMagic), ownerPid_(static_cast<int64_t>(uv_os_getpid())) {}

GlobalDataManager::DataInfo* GlobalDataManager::get(const SingletonMeta& meta) {
  std::lock_guard<std::recursive_mutex> guard(entriesLock_);
  const std::string_view name(meta.name);
  if (auto it = entries_.find(name); it != entries_.end()) {
    return &it->second;
  }
  // A throwing create leaves the map untouched and reaches the caller.
  void* object = meta.create();
  auto* entry = &entries_.emplace(name, DataInfo{object, meta.destroy}).first->second;
  // The logger's own creation stays silent: that line would need the logger being made.
  if (name != kLoggerName) {
    log(LogLevel::Debug, "Tavrin create instance of {} at {}, in {}", name, object, static_cast<const void*>(entry));
  }
  return entry;
}

GlobalDataManager* discoverGDM() {
  static_assert(offsetof(GdmHeader, ownerPid) == sizeof(uint64_t));
  const std::string name = envName();
  char buf[kEnvValueBytes] = {};
  size_t size = sizeof(buf);
  if (uv_os_getenv(name.c_str(), buf, &size) == 0) {
    void* addr = nullptr;
    if (std::sscanf(buf, "%p", &addr) != 1) {
      wtf(-2, "set datamanager env failed.");
    }
    if (isOurRegistry(addr)) {
      dbgLog("Tavrin get gdm from {}", addr);
      return static_cast<GlobalDataManager*>(addr);
    }
    // A value inherited through exec, or written by someone else: never trust an unverified address.
    dbgLog("Tavrin gdm at {} not valid for this process, creating a new one", addr);
  }

  auto* gdm = new GlobalDataManager();
  std::memset(buf, 0, sizeof(buf));
  std::snprintf(buf, sizeof(buf) - 1, "%p", static_cast<void*>(gdm));
  if (int rc = uv_os_setenv(name.c_str(), buf); rc != 0) {
    wtf(rc, "set datamanager env failed.");
  }
  dbgLog("Tavrin create gdm from {}", static_cast<const void*>(gdm));
  return gdm;
}

GlobalDataManager* getGDM() {
  if (auto* gdm = knownGdm.load(std::memory_order_acquire)) {
    return gdm;
  }
  std::call_once(knownGdmOnce, [] { knownGdm.store(discoverGDM(), std::memory_order_release); });
  return knownGdm.load(std::memory_order_acquire);
}

GlobalDataManager::DataInfo* getSingletonObject(const SingletonMeta& meta) { return getGDM()->get(meta); }

GlobalDataManager::DataInfo* singletonLookup(const SingletonMeta& meta) {
  const bool quiet = std::string_view(meta.name) == kLoggerName;
  if (!quiet) {
    log(LogLevel::Debug, "geting object from {}", meta.name);
  }
  auto* entry = getSingletonObject(meta);
  if (!quiet) {
    log(LogLevel::Debug, "geting object {} from {}", static_cast<const void*>(entry), meta.name);
  }
  return entry;
}

}  // namespace Tavrin::__internal

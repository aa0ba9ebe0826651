#include "sdk/core/kv_manager.h"

#include <MMKV.h>

#include <map>
#include <utility>

#include "base/file.h"
#include "base/hash.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"

namespace wevra {
namespace {

constexpr const char* kMmapIdKey = "MMAP_ID";

// Open stores of the process, by user directory and user id. The library hands out one instance per
// store (a second open returns the first), so closing it while another context still uses it would free
// it under that context: every holder group counts here, and the last one to let go closes it.
class OpenStores {
 public:
  static OpenStores& get() {
    // Never destroyed: holders may let go during static destruction.
    static auto* stores = new OpenStores();
    return *stores;
  }

  std::shared_ptr<MMKV> open(const std::string& root, const std::string& userDir, const std::string& userId,
                             std::string cryptKey) {
    std::lock_guard lock(lock_);
    const std::string key = userDir + "/" + userId;
    auto it = entries_.find(key);
    MMKV* kv = nullptr;
    if (it != entries_.end()) {
      kv = it->second.kv;
      ++it->second.holders;
    } else {
      // The library's process-wide set-up writes its globals unguarded; our lock serialises it.
      MMKV::initializeMMKV(root, MMKVLogInfo, nullptr);
      std::string dir = userDir;
      kv = MMKV::mmkvWithID(userId, MMKV_SINGLE_PROCESS, &cryptKey, &dir, 0);
      if (kv == nullptr) {
        return nullptr;
      }
      entries_.emplace(key, Entry{kv, 1});
    }
    return std::shared_ptr<MMKV>(kv, [key](MMKV*) { OpenStores::get().letGo(key); });
  }

 private:
  struct Entry {
    MMKV* kv;
    int holders;
  };

  void letGo(const std::string& key) {
    std::lock_guard lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return;
    }
    if (--it->second.holders == 0) {
      it->second.kv->close();  // frees the instance
      entries_.erase(it);
    }
  }

  std::mutex lock_;  // guards entries_ and every open and close of the library's instances
  std::map<std::string, Entry> entries_;
};

}  // namespace

KVManager::KVManager(CoreCtx* ctx) : IWithContext(ctx) {}

// Our hold goes with us; the store closes when nobody else holds it.
KVManager::~KVManager() = default;

bool KVManager::isSafeUserId(const std::string& userId) {
  return !userId.empty() && userId != "." && userId != ".." && userId.find('/') == std::string::npos &&
         userId.find('\0') == std::string::npos;
}

bool KVManager::init() {
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr || ctx->isCoreCtxRelease()) {
    return false;
  }
  // One snapshot, so the path and the id come from the same options.
  const ImOption option(*ctx->getOption());
  return openFor(option.getLocalPath(), option.getUserId());
}

bool KVManager::openFor(const std::string& localPath, const std::string& userId) {
  // The user id names a directory: one that could step outside the local path never becomes one.
  if (!isSafeUserId(userId)) {
    LoggerManager::get_instance().error("KVManager: user id unfit for a directory name, store not opened");
    return false;
  }
  const Tavrin::Path root = Tavrin::Path(localPath) / "MMKV";
  const Tavrin::Path userDir = Tavrin::Path(localPath) / userId;
  // Existing stores were written with this key (the library uses its first 16 bytes).
  std::string cryptKey = Tavrin::getSha256(userId, true);

  if (!Tavrin::isDir(root)) {
    (void)Tavrin::mkDir(root);  // a failure shows in the open below
  }
  if (!Tavrin::isDir(userDir)) {
    (void)Tavrin::mkDir(userDir);
  }

  std::shared_ptr<MMKV> store = OpenStores::get().open(root.string(), userDir.string(), userId, std::move(cryptKey));
  if (store) {
    store->set(userId, kMmapIdKey);
  }
  LoggerManager::get_instance().info("init KVManager");
  const bool opened = store != nullptr;
  std::shared_ptr<MMKV> previous;
  {
    std::lock_guard lock(storeLock_);
    previous = std::exchange(store_, std::move(store));
  }
  return opened;
}

std::shared_ptr<MMKV> KVManager::getMMKV() {
  std::shared_ptr<MMKV> store;
  {
    std::lock_guard lock(storeLock_);
    store = store_;
  }
  if (!store) {
    LoggerManager::get_instance().debug("获取mmkv时获取到了空指针");
  }
  return store;
}

void KVManager::release() {
  std::shared_ptr<MMKV> store;
  {
    std::lock_guard lock(storeLock_);
    store = std::exchange(store_, nullptr);
  }
  if (store) {
    store.reset();  // outside our lock: the last hold closes the store
    LoggerManager::get_instance().info("release KVManager");
  }
}

}  // namespace wevra

/*
 * Persists the synchronisation cursors in MMKV, resolving the store anew on each call. Getters
 * build the key and fall back to a default when it is absent. Most setters take a lock and pass a
 * comparison to writeInt64If_, which decides whether the new value may replace the stored one; the
 * stranger setters overwrite, and the load-more cursor also has a compare-and-set. Getters take no
 * lock, so a method that already holds one can call them.
 */
#include "sdk/sync/cursor_manager.h"

#include <MMKV.h>

#include <memory>

#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"

namespace wevra {

namespace {

// Returned when a key was never written or the store is not open. Page 1, more to come and version
// -1 together make InitChainPuller start an untouched inbox at the first page.
constexpr int32_t kDefaultPage = 1;
constexpr bool kDefaultHasMore = true;
constexpr int64_t kDefaultNextVersion = -1;
constexpr int64_t kDefaultRecentVersion = 0;
constexpr int64_t kDefaultCmdVersion = -1;
constexpr int64_t kDefaultMarkReadVersion = -1;
constexpr int64_t kDefaultStrangerVersion = 0;
constexpr int64_t kDefaultLoadMoreVersion = -1;

}  // namespace

CursorManager::CursorManager(CoreCtx* ctx) : IWithContext(ctx) {}

// For "key_cmd_index" and inbox 1 this gives "key_cmd_index_1". Another format would no longer
// find the cursors already stored, and synchronisation would restart from the defaults.
std::string CursorManager::generateKey_(const std::string& key, int32_t inboxType) {
  return key + "_" + std::to_string(inboxType);
}

namespace {

std::shared_ptr<MMKV> storeOf(const IWithContext& service) {
  auto kv = service.resolve<KVManager>(ServiceIdentity::kKVManager);
  return kv ? kv->getMMKV() : nullptr;
}

}  // namespace

// Takes no lock of its own: compareAndSetStrangerLoadMoreVersion calls it while holding
// loadMoreLock_, which is not recursive.
int64_t CursorManager::readInt64_(const std::string& key, int64_t defaultValue) {
  auto store = storeOf(*this);
  if (!store) {
    return defaultValue;
  }
  bool hasValue = false;
  const int64_t value = store->getInt64(key, defaultValue, &hasValue);
  return hasValue ? value : defaultValue;
}

template <class Accept>
void CursorManager::writeInt64If_(const std::string& key, int64_t value, Accept accept) {
  auto store = storeOf(*this);
  if (!store) {
    return;
  }
  bool hasValue = false;
  const int64_t stored = store->getInt64(key, 0, &hasValue);
  // An absent key is written without asking accept. Comparing with a default instead would block
  // the first next version: 500 is not smaller than -1, so it would never be stored.
  if (hasValue && !accept(stored)) {
    return;
  }
  (void)store->set(value, key);
}

// Overwrites whatever is stored, so the value may move either way.
void CursorManager::writeInt64_(const std::string& key, int64_t value) {
  if (auto store = storeOf(*this)) {
    (void)store->set(value, key);
  }
}

int32_t CursorManager::pageWithInitChain(int32_t inboxType) {
  auto store = storeOf(*this);
  if (!store) {
    return kDefaultPage;
  }
  bool hasValue = false;
  const int32_t value = store->getInt32(generateKey_(PAGE_WITH_INIT_CHAIN, inboxType), kDefaultPage, &hasValue);
  return hasValue ? value : kDefaultPage;
}

bool CursorManager::hasMoreWithInitChain(int32_t inboxType) {
  auto store = storeOf(*this);
  if (!store) {
    return kDefaultHasMore;
  }
  // Needs no presence flag, because getBool itself returns the default for an absent key.
  return store->getBool(generateKey_(HAS_MORE_WITH_INIT_CHAIN, inboxType), kDefaultHasMore);
}

int64_t CursorManager::nextVersion(int32_t inboxType) {
  return readInt64_(generateKey_(NEXT_VERSION, inboxType), kDefaultNextVersion);
}

int64_t CursorManager::recentVersion(int32_t inboxType) {
  return readInt64_(generateKey_(RECENT_VERSION, inboxType), kDefaultRecentVersion);
}

int64_t CursorManager::radicalRecentVersion(int32_t inboxType) {
  return readInt64_(generateKey_(RADICAL_RECENT_VERSION, inboxType), kDefaultRecentVersion);
}

int64_t CursorManager::cmdVersion(int32_t inboxType) {
  return readInt64_(generateKey_(CMD_VERSION, inboxType), kDefaultCmdVersion);
}

int64_t CursorManager::markReadVersion(int32_t inboxType) {
  return readInt64_(generateKey_(MARK_READ_VERSION, inboxType), kDefaultMarkReadVersion);
}

int64_t CursorManager::strangerVersion(int32_t /*inboxType*/) {
  return readInt64_(STRANGER_VERSION, kDefaultStrangerVersion);
}

int64_t CursorManager::strangerLoadMoreVersion(int32_t /*inboxType*/) {
  return readInt64_(STRANGER_LOAD_MORE_VERSION, kDefaultLoadMoreVersion);
}

// The page only rises: with 3 stored, 2 and 3 are ignored and 4 is written. The lock spans read
// and write, so a slower caller cannot put a lower page over a higher one.
void CursorManager::setPageWithInitChain(int32_t inboxType, int32_t page) {
  std::lock_guard lock(pageLock_);
  auto store = storeOf(*this);
  if (!store) {
    return;
  }
  const std::string key = generateKey_(PAGE_WITH_INIT_CHAIN, inboxType);
  bool hasValue = false;
  const int32_t stored = store->getInt32(key, kDefaultPage, &hasValue);
  if (hasValue && stored >= page) {
    return;
  }
  (void)store->set(page, key);
}

// The last call wins, with no comparison: the flag has no order to keep and may turn true again.
void CursorManager::setHasMoreWithInitChain(int32_t inboxType, bool hasMore) {
  if (auto store = storeOf(*this)) {
    (void)store->set(hasMore, generateKey_(HAS_MORE_WITH_INIT_CHAIN, inboxType));
  }
}

// With 500 stored, 400 replaces it, while 500 and 600 are dropped.
void CursorManager::setNextVersion(int32_t inboxType, int64_t version) {
  std::lock_guard lock(nextLock_);
  // The init chain walks backward: only a smaller version replaces the stored one.
  writeInt64If_(generateKey_(NEXT_VERSION, inboxType), version, [version](int64_t stored) { return version < stored; });
}

// With 100 stored, 101 replaces it and 100 or less is dropped, so an answer that arrives late
// cannot move the cursor back.
void CursorManager::setRecentVersion(int32_t inboxType, int64_t version) {
  std::lock_guard lock(recentLock_);
  writeInt64If_(generateKey_(RECENT_VERSION, inboxType), version,
                [version](int64_t stored) { return version > stored; });
}

// Has its own key but shares recentLock_ with setRecentVersion. InitChainPuller moves this one
// before a page is stored and the other one after, so the two can differ.
void CursorManager::setRadicalRecentVersion(int32_t inboxType, int64_t version) {
  std::lock_guard lock(recentLock_);
  writeInt64If_(generateKey_(RADICAL_RECENT_VERSION, inboxType), version,
                [version](int64_t stored) { return version > stored; });
}

void CursorManager::setCmdVersion(int32_t inboxType, int64_t version) {
  std::lock_guard lock(cmdLock_);
  writeInt64If_(generateKey_(CMD_VERSION, inboxType), version, [version](int64_t stored) { return version > stored; });
}

void CursorManager::setMarkReadVersion(int32_t inboxType, int64_t version) {
  std::lock_guard lock(markReadLock_);
  writeInt64If_(generateKey_(MARK_READ_VERSION, inboxType), version,
                [version](int64_t stored) { return version > stored; });
}

// May also move the cursor backward, unlike the inbox version setters above.
void CursorManager::setStrangerVersion(int32_t /*inboxType*/, int64_t version) {
  std::lock_guard lock(strangerLock_);
  writeInt64_(STRANGER_VERSION, version);
}

// Holds the same lock as the compare-and-set below, so this write cannot land between that
// method's read and its write.
void CursorManager::setStrangerLoadMoreVersion(int32_t /*inboxType*/, int64_t version) {
  std::lock_guard lock(loadMoreLock_);
  writeInt64_(STRANGER_LOAD_MORE_VERSION, version);
}

// On an untouched store the cursor reads as -1, so a caller expecting -1 and bringing 700
// succeeds; a second one still expecting -1 then finds 700 and gets false. False also comes back
// when the store is not open or the write fails.
bool CursorManager::compareAndSetStrangerLoadMoreVersion(int32_t /*inboxType*/, int64_t expected, int64_t version) {
  std::lock_guard lock(loadMoreLock_);
  auto store = storeOf(*this);
  if (!store || readInt64_(STRANGER_LOAD_MORE_VERSION, kDefaultLoadMoreVersion) != expected) {
    return false;
  }
  return store->set(version, STRANGER_LOAD_MORE_VERSION);
}

// Each value is read by its own getter with no common lock, so a setter running meanwhile can make
// the line mix older and newer positions.
void CursorManager::logCursorInfo(int32_t inboxType) {
  LoggerManager::get_instance().info(
      "本地游标信息, pageWithInitChain:{}, hasMoreWithInitChain:{}, nextVersion:{}, recentVersion:{}, "
      "radicalRecentVersion:{}, cmdVersion:{}, markReadVersion:{}, strangerVersion:{}",
      pageWithInitChain(inboxType), hasMoreWithInitChain(inboxType), nextVersion(inboxType), recentVersion(inboxType),
      radicalRecentVersion(inboxType), cmdVersion(inboxType), markReadVersion(inboxType), strangerVersion(inboxType));
}

}  // namespace wevra

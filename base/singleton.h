#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

namespace Tavrin {

// How the registry names, makes and deletes one process-wide object. The name must live as long as the
// process (a string literal): the registry keeps a view of it, not a copy.
struct SingletonMeta {
  const char* name;
  void* (*create)();
  void (*destroy)(void*);
};

namespace __internal {

// One registry per process, shared by every loaded copy of the base library. Copies find each other through
// the environment variable "tavrin_gdm_p_<pid>", so they must agree on this layout; the leading magic and
// owner pid let a copy check an address read from the environment before it trusts it.
class GlobalDataManager {
 public:
  struct DataInfo {
    void* object;  // first member: callers dereference the entry to reach the object
    void (*destroy)(void*);
  };

  // Magic value stored at the start of every registry; changes whenever the layout does.
  static constexpr uint64_t kMagic = 0x54415652474d3031ULL;

  GlobalDataManager();
  GlobalDataManager(const GlobalDataManager&) = delete;
  GlobalDataManager& operator=(const GlobalDataManager&) = delete;

  // The entry of that name, made on first use (the create function runs under the registry's recursive lock,
  // so it may itself use the registry).
  DataInfo* get(const SingletonMeta& meta);

  uint64_t magic() const { return magic_; }
  int64_t ownerPid() const { return ownerPid_; }

 private:
  const uint64_t magic_;
  const int64_t ownerPid_;
  std::map<std::string_view, DataInfo> entries_;
  std::recursive_mutex entriesLock_;
};

// The process-wide registry, found through the environment or created and published there.
GlobalDataManager* getGDM();

// One discovery step without this copy's cache: reads "tavrin_gdm_p_<pid>" and returns the registry it names
// when the address holds a registry of this process; otherwise creates a fresh registry and publishes it.
// A value that is not a pointer at all ends the process.
GlobalDataManager* discoverGDM();

// getGDM() followed by get().
GlobalDataManager::DataInfo* getSingletonObject(const SingletonMeta& meta);

// Lookup behind Singleton<T, true>::instancePtr, with its debug lines (none for the logger).
GlobalDataManager::DataInfo* singletonLookup(const SingletonMeta& meta);

}  // namespace __internal

template <class T, bool kProcessWide = true>
class Singleton;

// Base of a registry-held class T. T provides `static SingletonMeta GetSingletonMeta()`.
template <class T>
class Singleton<T, true> {
 public:
  // T's registry entry; the object is the entry's first member.
  static __internal::GlobalDataManager::DataInfo* instancePtr() {
    // Racing first users both get the same entry from the locked registry, so either store is right.
    static std::atomic<__internal::GlobalDataManager::DataInfo*> cached{nullptr};
    auto* entry = cached.load(std::memory_order_acquire);
    if (entry == nullptr) {
      entry = __internal::singletonLookup(T::GetSingletonMeta());
      cached.store(entry, std::memory_order_release);
    }
    return entry;
  }

  static T* instance() { return static_cast<T*>(instancePtr()->object); }
};

}  // namespace Tavrin

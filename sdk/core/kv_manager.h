#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sdk/core/base_class.h"

class MMKV;

namespace wevra {

// The signed-in user's encrypted key-value store. Instances of one process that sign in the same user
// share one open store: it stays open while any of them (or any caller still holding it) does, and is
// closed when the last holder lets go.
class KVManager : public IWithContext {
 public:
  explicit KVManager(CoreCtx* ctx);
  ~KVManager() override;
  KVManager(const KVManager&) = delete;
  KVManager& operator=(const KVManager&) = delete;

  // Opens the store of the context's user; false when the context is missing or released, the user id
  // cannot name a directory, or the store does not open.
  [[nodiscard]] bool init();
  // Opens the store of `userId` under `localPath` (what init does with the context's options).
  [[nodiscard]] bool openFor(const std::string& localPath, const std::string& userId);
  // The open store, or empty (with a debug line). The holder keeps it open until it lets go.
  std::shared_ptr<MMKV> getMMKV();
  // Drops this service's hold on the store; the last holder's release closes it.
  void release();

  // True when `userId` is one plain path component: not empty, not "." or "..", no "/" and no NUL.
  static bool isSafeUserId(const std::string& userId);

 private:
  std::mutex storeLock_;  // guards store_ only; the store itself is used without it
  std::shared_ptr<MMKV> store_;
};

}  // namespace wevra

#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "sdk/core/base_class.h"
#include "sdk/db/db_hooks.h"
#include "sdk/message/message_hooks.h"

namespace wevra {

// Keys of the synchronisation cursors in the per-user key-value store. Every key but the two stranger
// keys is stored per inbox, as "<key>_<inbox>".
inline const std::string PAGE_WITH_INIT_CHAIN = "key_page_with_init_chain";
inline const std::string HAS_MORE_WITH_INIT_CHAIN = "key_init_has_more";
inline const std::string NEXT_VERSION = "key_next_init_version";
inline const std::string RECENT_VERSION = "key_recent_version";
inline const std::string RADICAL_RECENT_VERSION = "key_radical_recent_version";
inline const std::string CMD_VERSION = "key_cmd_index";
inline const std::string MARK_READ_VERSION = "key_mark_read_version";
inline const std::string STRANGER_VERSION = "key_stranger_version_new";
inline const std::string STRANGER_LOAD_MORE_VERSION = "key_stranger_load_more_version_new";

// The positions synchronisation has reached per inbox. Nothing is cached: every read and write goes to
// the user's key-value store, so the cursors survive restarts and are shared by every instance of the
// user. The rule-bound setters only move their cursor one way (forward; the next init version backward)
// and hold their family's lock across read, compare and write, so no writer loses another's value.
// While the store is not open, readers return the defaults and writers write nothing.
class CursorManager : public IWithContext, public IMessageCursorStore, public IDbStrangerCursor {
 public:
  explicit CursorManager(CoreCtx* ctx);
  ~CursorManager() override = default;

  int32_t pageWithInitChain(int32_t inboxType);
  bool hasMoreWithInitChain(int32_t inboxType);
  int64_t nextVersion(int32_t inboxType);
  int64_t recentVersion(int32_t inboxType) override;
  int64_t radicalRecentVersion(int32_t inboxType) override;
  int64_t cmdVersion(int32_t inboxType) override;
  int64_t markReadVersion(int32_t inboxType);
  // One value for every inbox: the argument is ignored.
  int64_t strangerVersion(int32_t inboxType);
  int64_t strangerLoadMoreVersion(int32_t inboxType);

  void setPageWithInitChain(int32_t inboxType, int32_t page);
  void setHasMoreWithInitChain(int32_t inboxType, bool hasMore);
  void setNextVersion(int32_t inboxType, int64_t version);
  void setRecentVersion(int32_t inboxType, int64_t version) override;
  void setRadicalRecentVersion(int32_t inboxType, int64_t version) override;
  void setCmdVersion(int32_t inboxType, int64_t version) override;
  void setMarkReadVersion(int32_t inboxType, int64_t version);
  void setStrangerVersion(int32_t inboxType, int64_t version) override;
  void setStrangerLoadMoreVersion(int32_t inboxType, int64_t version);
  // Stores `version` only while the stored load-more version (its default when absent) still equals
  // `expected`, as one step under the family's lock; true when it stored. A refresh and a load more move
  // this cursor from different threads, and neither may overwrite what the other stored meanwhile.
  bool compareAndSetStrangerLoadMoreVersion(int32_t inboxType, int64_t expected, int64_t version);

  void logCursorInfo(int32_t inboxType);

 private:
  static std::string generateKey_(const std::string& key, int32_t inboxType);
  int64_t readInt64_(const std::string& key, int64_t defaultValue);
  // Writes when the key is absent or `accept(stored)` holds; the caller holds the family's lock.
  template <class Accept>
  void writeInt64If_(const std::string& key, int64_t value, Accept accept);
  void writeInt64_(const std::string& key, int64_t value);

  std::mutex pageLock_;      // page with init chain
  std::mutex nextLock_;      // next init version
  std::mutex recentLock_;    // recent and radical recent version
  std::mutex cmdLock_;       // command index
  std::mutex markReadLock_;  // mark-read version
  std::mutex strangerLock_;  // stranger version
  std::mutex loadMoreLock_;  // stranger load-more version
};

}  // namespace wevra

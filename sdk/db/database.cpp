/*
 * Opens one user's databases and key-value store at start-up, then passes conversation and message
 * calls on to the helper that owns each store. init runs three threads, each filling its own
 * connection and helper, and joins them before anything reads those members. The state the threads
 * share is an atomic success flag that starts true and can only be cleared, so init has to run
 * before its result or the start-up report means anything. After that the forwarders hand their
 * arguments straight to a helper, while runInOneTransaction ties both connections together so that
 * a group of writes is kept or dropped as one. The destructor closes whatever was opened.
 */
#include "sdk/db/database.h"

#include <MMKV.h>
#include <sqlite3.h>

#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/connection_lock.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

// Counts the first try too, and the tries follow each other without a pause.
constexpr int kOpenAttempts = 3;
constexpr int32_t kDbInitIndicatorType = 5;
// This flag lives in the same store that receives the copied values. A missing flag reads as
// false, which is what makes the first start-up run the copy.
constexpr const char* kLegacyCopyDoneKey = "HAS_DATA_MIGRATION_FROM_INFO_DB";
// The one legacy value that the key-value store keeps as a flag rather than a number.
constexpr const char* kInitHasMoreKey = "key_init_has_more_1";

LoggerManager& logger() { return LoggerManager::get_instance(); }

// A start-up thread must never let an exception escape: that would end the process.
template <class Fn>
void guarded(const char* what, Fn&& fn, const std::function<void()>& onFailure) {
  // onFailure runs inside the catch blocks, outside the protection of this try, so it must not
  // throw itself. The handlers passed in below only clear an atomic flag.
  try {
    fn();
  } catch (const std::exception& e) {
    logger().debug("StorageManager::init {} failed with exception: {}", what, e.what());
    onFailure();
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, so there is no message text to
    // log.
    logger().debug("StorageManager::init {} failed with exception", what);
    onFailure();
  }
}

}  // namespace

DatabaseManager::DatabaseManager(CoreCtx* ctx) : IWithContext(ctx), msgDbHelper_(ctx), convDbHelper_(ctx) {}

// This body runs before the member helpers are destroyed, so each helper's own destructor runs
// after its connection was closed here.
DatabaseManager::~DatabaseManager() {
  // Statements that the stores keep prepared would keep their connection and its file open.
  for (sqlite3** db : {&msgDb_, &convDb_, &infoDb_}) {
    // A pointer is null when its store never opened. For infoDb_ that is the normal case once the
    // legacy copy is done or when the user has no legacy file.
    if (*db != nullptr) {
      finalizeCachedStatements(*db);
      // close_v2: a statement some store still holds defers the close instead of failing it.
      sqlite3_close_v2(*db);
      *db = nullptr;
    }
  }
}

// The result is the shared flag, which nothing sets back to true: after one failure a second call
// on the same instance would return false even if every store then opened.
bool DatabaseManager::init(const Tavrin::Path& localPath, const std::string& userId) {
  // The user id becomes a directory name; anything but one plain component could point elsewhere.
  if (!KVManager::isSafeUserId(userId)) {
    logger().debug("StorageManager::init invalid user id, stores not opened");
    markInitFailed_();
    return false;
  }
  // With a localPath of data and a userId of 42, all of this user's database files go under
  // data/42.
  Tavrin::Path userDir = localPath;
  userDir /= userId;
  // The directory has to be there before the threads start, because SQLite creates a missing
  // database file but not a missing parent directory.
  if (!Tavrin::isDir(userDir)) {
    // A failure shows up as failing opens below.
    if (auto made = Tavrin::mkDir(userDir); !made) {
      logger().debug("StorageManager::init make user dir failed: {}", made.desc());
    }
  }
  // All three SQL databases are opened with this one value. It must come out the same for a user
  // at every start; changing how it is derived would leave existing files impossible to open.
  const std::string passphrase = Tavrin::getSha256(userId, true);
  timeMeasure_("sdkRealStartInitDB");

  std::vector<std::thread> threads;
  try {
    // Path and passphrase are captured by value, so each thread works on its own copies. The
    // threads need no lock among themselves: this one touches msgDb_ and its helper, the next
    // convDb_ and its helper, the last infoDb_ and its helper, and initFlag_ is atomic.
    threads.emplace_back([this, userDir, passphrase] { initMsgDb_(userDir, passphrase); });
    threads.emplace_back([this, userDir, passphrase] { initConvDb_(userDir, passphrase); });
    threads.emplace_back([this, userDir, passphrase] { initKvStore_(userDir, passphrase); });
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when the system cannot start a thread. Letting that leave
    // init would destroy threads that are still joinable, which ends the process. If the second
    // thread fails to start, the third is not tried, but the first is still joined below.
    logger().debug("StorageManager::init start thread failed: {}", e.what());
    markInitFailed_();
  }
  // Joining also makes the connections and helper state written by the threads visible here, so
  // the plain pointers can be read from now on without further synchronisation.
  for (auto& thread : threads) {
    thread.join();
  }

  // Both need the key-value store, which is certain to be open (or to have failed) only now.
  convDbHelper_.applyPendingStrangerCursorReset();
  if (auto refInfo = resolve<IDbRefInfoUpgrade>(ServiceIdentity::kRefInfoUpgradeManager)) {
    refInfo->upgrade();
  }
  return initFlag_.load();
}

// Call this after init has returned: the flag starts true, so an earlier call would report status
// 0 before anything was opened.
void DatabaseManager::reportDBInitStatus() {
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr || ctx->isCoreCtxRelease()) {
    return;
  }
  ctx->reportCoreTechnicalIndicators(kDbInitIndicatorType, KEY_MSG_DB_INIT_STATE, initFlag_.load() ? 0 : 1, "");
}

// Expects *db to be null on entry, as the members are initially, and each failed try sets it back
// to null for the next one. If try 0 fails and try 1 succeeds, the result is true with one failure
// logged.
bool DatabaseManager::openDb_(sqlite3** db, const Tavrin::Path& dir, const std::string& fileName,
                              const std::string& passphrase) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Tavrin::Path path = dir;
    path /= fileName;
    const int rc = db_utils::open_db(path.u8string(), passphrase, db, true);
    if (rc == 0) {
      return true;
    }
    // The error text belongs to the connection, so it has to be read before the connection is
    // closed below.
    logger().debug("StorageManager::init open_db failed. db_name: {}, code:{}, err: {}, try_counts: {}", fileName, rc,
                   sqlite3_errmsg(*db), attempt);
    // The engine allocates a connection even when opening or keying fails; never keep a half-open one.
    finalizeCachedStatements(*db);
    // Closing a null connection does nothing in SQLite, so a try that produced no connection at
    // all can pass through here as well.
    sqlite3_close_v2(*db);
    *db = nullptr;
  }
  return false;
}

void DatabaseManager::initMsgDb_(const Tavrin::Path& dir, const std::string& passphrase) {
  guarded(
      "msg db",
      [&] {
        if (!openDb_(&msgDb_, dir, NOLVA_IM_MESSAGE_DB_NAME, passphrase)) {
          markInitFailed_();
          logger().debug("StorageManager::init msgDbHelper.init error, cant open db");
          return;
        }
        // Here a helper that fails to initialise fails the whole start-up, unlike in initConvDb_.
        // The connection stays open until the destructor, so msgDb_ being non-null does not prove
        // that this step succeeded.
        if (const unsigned rc = msgDbHelper_.init(msgDb_); rc != 0) {
          markInitFailed_();
          logger().debug("StorageManager::init msgDbHelper.init error, reason : {}", rc);
          return;
        }
        // Sent only when both steps succeeded; a failed start leaves this label out of the
        // timings.
        timeMeasure_("sdkInitMsgDBDone");
      },
      [this] { markInitFailed_(); });
}

// Only a failed open, or an exception, clears the flag on this path. An error code from the helper
// is logged and merely skips the timing label.
void DatabaseManager::initConvDb_(const Tavrin::Path& dir, const std::string& passphrase) {
  guarded(
      "conv db",
      [&] {
        if (!openDb_(&convDb_, dir, NOLVA_IM_CONV_DB_NAME, passphrase)) {
          markInitFailed_();
          logger().debug("StorageManager::init convDbHelper.init error, cant open db");
          return;
        }
        // A store that opened but did not fully initialise stays usable; it does not fail the start-up.
        if (const int rc = convDbHelper_.init(convDb_); rc != 0) {
          logger().debug("StorageManager::init convDbHelper.init error, reason : {}", rc);
          return;
        }
        timeMeasure_("sdkInitConvDBDone");
      },
      [this] { markInitFailed_(); });
}

// Opening the key-value store decides the start-up result. The legacy copy after it does not: when
// the copy returns false, the done flag just stays unset. An exception thrown during the copy
// still counts as a failed start.
void DatabaseManager::initKvStore_(const Tavrin::Path& dir, const std::string& passphrase) {
  guarded(
      "kv store",
      [&] {
        auto kv = resolve<KVManager>(ServiceIdentity::kKVManager);
        // The && binds before the ?:, so init is called only on a manager that exists and getMMKV
        // only after init succeeded. A missing manager, a failed init and a null store all end in
        // the same branch below.
        std::shared_ptr<MMKV> store = kv && kv->init() ? kv->getMMKV() : nullptr;
        if (!store) {
          markInitFailed_();
          logger().debug("StorageManager::init mmkv init error");
          return;
        }
        // Taken before the copy, so this time covers opening the store alone.
        timeMeasure_("sdkInitKVStoreDone");
        if (store->getBool(kLegacyCopyDoneKey, false)) {
          return;
        }
        // Marked done only once the values are really in the store, so a failed copy runs again at
        // the next start-up instead of losing them for good.
        if (copyLegacyInfo_(dir, passphrase)) {
          store->set(true, kLegacyCopyDoneKey);
        }
        // Sent after a failed copy as well, but not when the done flag made the copy unnecessary.
        timeMeasure_("sdkKVStoreTraversalDone");
      },
      [this] { markInitFailed_(); });
}

bool DatabaseManager::copyLegacyInfo_(const Tavrin::Path& dir, const std::string& passphrase) {
  Tavrin::Path file = dir;
  file /= NOLVA_IM_INFO_DB_NAME;
  // Returning true for a missing file lets the caller set the done flag, so later start-ups do not
  // even look for the file.
  if (!Tavrin::isFile(file)) {
    return true;  // nothing was ever kept there
  }
  // The helper is initialised only on a connection that opened. After the copy infoDb_ stays open
  // until the destructor closes it.
  if (!openDb_(&infoDb_, dir, NOLVA_IM_INFO_DB_NAME, passphrase) || paramDbHelper_.init(infoDb_) != 0) {
    return false;
  }
  // The callback returns nothing and so cannot stop the traversal; this flag carries the outcome
  // out instead. Once one write has failed it stays false, whatever the later writes return.
  bool allWritten = true;
  const bool allRead = paramDbHelper_.traversal([this, &allWritten](std::string key, int64_t value) {
    auto kv = resolve<KVManager>(ServiceIdentity::kKVManager);
    std::shared_ptr<MMKV> store = kv ? kv->getMMKV() : nullptr;
    // MMKV picks the stored type from the first argument, so a value must be written in the type
    // it will be read in. A value of 1 under kInitHasMoreKey is stored as true, while 7 under
    // another key is stored as the integer 7. The write is done before it is combined with
    // allWritten; placed behind that && it would be skipped for every value after the first
    // failure.
    const bool written = store && (key == kInitHasMoreKey ? store->set(value != 0, key) : store->set(value, key));
    allWritten = allWritten && written;
  });
  return allRead && allWritten;
}

// Runs on the thread that called init and on the three start-up threads, so the sink can be
// entered by several threads at once. Without a sink the mark is dropped.
void DatabaseManager::timeMeasure_(const char* label) {
  if (auto sink = resolve<IDbTimeMeasure>(ServiceIdentity::kCoreEventbus)) {
    sink->onTimeMeasure(label, std::to_string(getMsTickCount()));
  }
}

// Conversation store forwarders.

void DatabaseManager::saveConversation(const std::shared_ptr<Conversation>& conversation) {
  (void)convDbHelper_.saveConversation(conversation);
}
void DatabaseManager::deleteConversation(const std::string& conversationId) {
  convDbHelper_.deleteConversation(conversationId);
}
void DatabaseManager::updateConvMinIndex(const std::string& conversationId, int64_t minIndex) {
  convDbHelper_.updateMinIndex(conversationId, minIndex);
}
int64_t DatabaseManager::getConvMinIndex(const std::string& conversationId) {
  return convDbHelper_.getLocalMinIndex(conversationId);
}
Tavrin::Result<SearchConvHits> DatabaseManager::searchConv(const std::string& keyword) {
  return convDbHelper_.searchConv(keyword);
}
Tavrin::Result<SearchConvHits> DatabaseManager::searchConvByContact(
    std::vector<std::shared_ptr<SearchContactMeta>> contacts) {
  return convDbHelper_.searchConvByContact(std::move(contacts));
}
std::string DatabaseManager::getCoreInfo(const std::string& conversationId) {
  return convDbHelper_.getCoreInfo(conversationId);
}
std::map<std::string, std::string> DatabaseManager::batchGetCoreInfo(std::vector<std::string> conversationIds) {
  return convDbHelper_.batchGetCoreInfo(conversationIds);
}
void DatabaseManager::updateMsgContinuity(const std::string& conversationId, const Interval& interval) {
  convDbHelper_.updateMsgContinuity(conversationId, interval);
}
Interval DatabaseManager::getMsgContinuityInterval(const std::string& conversationId) {
  return convDbHelper_.getMsgContinuityInterval(conversationId);
}
std::shared_ptr<Conversation> DatabaseManager::loadConversationWithConvId(const std::string& conversationId) {
  if (conversationId.empty()) {
    return nullptr;
  }
  return convDbHelper_.loadConversationWithConvId(conversationId);
}
void DatabaseManager::loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t limit,
                                                         std::vector<std::shared_ptr<Conversation>>& conversations) {
  // Only an exact 0 is stopped here; negative values go on to the helper.
  if (sortOrder == 0 || limit == 0) {
    return;
  }
  convDbHelper_.loadMoreConversationsWithSortOrder(sortOrder, limit, conversations);
}
void DatabaseManager::loadLastFoldConversation(std::shared_ptr<Conversation>& conversation) {
  convDbHelper_.loadLastFoldConversation(conversation);
}
void DatabaseManager::queryFoldConversations(std::vector<std::shared_ptr<Conversation>>& conversations) {
  convDbHelper_.queryFoldConversations(conversations);
}
std::shared_ptr<Conversation> DatabaseManager::loadLastStrangerConversation() {
  return convDbHelper_.loadLastStrangerConversation();
}
std::vector<std::shared_ptr<Conversation>> DatabaseManager::queryStrangerConversations() {
  return convDbHelper_.queryStrangerConversations();
}
void DatabaseManager::loadConvListWithUnreadCount(std::vector<std::shared_ptr<Conversation>>& conversations) {
  convDbHelper_.loadConvListWithUnreadCount(conversations);
}
std::vector<std::shared_ptr<Conversation>> DatabaseManager::loadConvsWithSortOrderRange(int64_t beginSortOrder,
                                                                                        int64_t endSortOrder) {
  // The bounds are passed on as given, with no check that begin lies before end.
  return convDbHelper_.loadConvsWithSortOrderRange(beginSortOrder, endSortOrder);
}
int32_t DatabaseManager::getCountOfAllConvs() { return convDbHelper_.getCountOfAllConvs(); }
std::vector<std::string> DatabaseManager::loadAllConvIdOrderBySortOrder() {
  return convDbHelper_.loadAllConvIdOrderBySortOrder();
}
void DatabaseManager::updateLocalExt(const std::string& conversationId,
                                     const std::unordered_map<std::string, std::string>& localExt) {
  convDbHelper_.updateLocalExt(conversationId, localExt);
}
std::set<std::string> DatabaseManager::getAllConvIds() { return convDbHelper_.getAllConvIds(); }
int64_t DatabaseManager::trimStrangerConversations(std::vector<std::string>& trimmed) {
  return convDbHelper_.trimStrangerConversations(trimmed);
}

// Message store forwarders.

bool DatabaseManager::deleteMessagesWithMinIndex(const std::string& conversationId, int64_t minIndex) {
  return msgDbHelper_.deleteMessagesWithMinIndex(conversationId, minIndex);
}
// The writes made by body collect in one batch per store. A failure in either batch, or in body
// itself, is then marked on both before any commit, so the stores can differ only if the second
// commit fails after the first succeeded.
bool DatabaseManager::runInOneTransaction(const std::string& tag, const std::function<bool()>& body,
                                          bool* messagesKept) {
  // Set before the early return below, so the caller never reads a stale value, even when nothing
  // ran.
  if (messagesKept != nullptr) {
    *messagesKept = false;
  }
  // A connection is null when its store failed to open. Both are needed, so the unit is refused
  // before body runs or a lock is taken.
  if (msgDb_ == nullptr || convDb_ == nullptr || !body) {
    return false;
  }
  // Conversation connection first, then the message connection: the order every other writer of both
  // keeps.
  auto convLock = ConnectionLock::of(convDb_);
  auto msgLock = ConnectionLock::of(msgDb_);
  // The guards are declared before the batches and are therefore destroyed after them, which keeps
  // both connections locked until both batches are gone. Declaring them later would let another
  // thread write on a connection whose batch has not ended.
  std::lock_guard convGuard(*convLock);
  std::lock_guard msgGuard(*msgLock);
  StoreBatch convBatch(convDb_, tag, getContext_());
  StoreBatch msgBatch(msgDb_, tag, getContext_());
  // Only this thread writes on the message connection while the unit holds its lock.
  const sqlite3_int64 msgChangesBefore = sqlite3_total_changes64(msgDb_);
  // Starts false so that a body which throws is treated exactly like one that returns false.
  bool ok = false;
  try {
    ok = body();
  } catch (const std::exception& e) {
    // The exception ends here; the caller learns of it only through the false result.
    LoggerManager::get_instance().error("DatabaseManager::runInOneTransaction {} failed: {}", tag, e.what());
  }
  // A write one store refused undoes the other store's writes too: a message kept without its
  // conversation's view of it (or the reverse) is what the caller's retry and cursor cannot tell apart
  // from a unit that was kept.
  if (!ok || msgBatch.failed() || convBatch.failed()) {
    // Both batches are marked even if only one failed, because each one looks only at its own
    // store. Their commit calls below still run, and for a marked batch that call must end in a
    // rollback and return false.
    msgBatch.markFailed();
    convBatch.markFailed();
  }
  // The messages first: they are what the caller's cursor covers.
  const bool msgCommitted = msgBatch.commit();
  // The conversation batch is still uncommitted at this point, so a refused message commit can
  // still take it down too. The reverse is not possible: once the messages are committed, a
  // failing conversation commit cannot undo them.
  if (!msgCommitted) {
    convBatch.markFailed();
  }
  const bool convCommitted = convBatch.commit();
  // The counter also rises for rows that are later rolled back, so it counts only together with
  // msgCommitted. If it stood at 120 before body and at 123 now, a committed unit kept messages;
  // if it is still 120, the commit was empty and the answer is false.
  if (messagesKept != nullptr) {
    // A unit that wrote nothing in the message store kept nothing there: with its conversation store
    // refused it is refused whole, and nothing of it may be announced.
    *messagesKept = msgCommitted && sqlite3_total_changes64(msgDb_) != msgChangesBefore;
  }
  // False can come together with messagesKept being true, namely when only the conversation commit
  // failed. A caller that retries on false needs both values to know whether the messages are
  // already stored.
  return msgCommitted && convCommitted;
}

bool DatabaseManager::saveMessage(const std::shared_ptr<MessageObj>& message) {
  return msgDbHelper_.saveMessage(message);
}
bool DatabaseManager::deleteMessages(const std::string& conversationId) {
  return msgDbHelper_.deleteMessages(conversationId);
}
bool DatabaseManager::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  return msgDbHelper_.deleteMessage(conversationId, clientId);
}
Tavrin::Result<int64_t> DatabaseManager::loadMessageByConversation(
    const std::string& conversationId, std::map<std::string, std::shared_ptr<MessageObj>>& messages) {
  // Cleared first so that entries left from another conversation cannot mix with this one or be
  // counted in the result.
  messages.clear();
  if (!msgDbHelper_.loadMessagesByConversation(conversationId, messages)) {
    // An empty map alone would read as a conversation without messages, which a cache would then keep.
    messages.clear();
    return Tavrin::resultOther(-1, "loadMessageByConversation failed");
  }
  // A conversation without messages gives a successful 0, which callers can tell apart from the
  // error above.
  return static_cast<int64_t>(messages.size());
}
Tavrin::Result<SearchMsgHits> DatabaseManager::searchMsg(const std::string& keyword) {
  return msgDbHelper_.searchMsg(keyword);
}
Tavrin::Result<SearchMsgHits> DatabaseManager::searchMsgInConv(const std::string& keyword,
                                                               const std::string& conversationId, int64_t cursor,
                                                               int32_t limit) {
  return msgDbHelper_.searchMsgInConv(keyword, conversationId, cursor, limit);
}
std::shared_ptr<MessageObj> DatabaseManager::getMessageWithClientId(const std::string& conversationId,
                                                                    const std::string& clientId) {
  return msgDbHelper_.getMessageWithClientId(conversationId, clientId);
}
std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> DatabaseManager::getMsgsWithIndexV2Interval(
    const std::string& conversationId, int64_t low, int64_t high) {
  return msgDbHelper_.getMsgsWithIndexV2Interval(conversationId, low, high);
}
int64_t DatabaseManager::getLocalMsgCounts(const std::string& conversationId) {
  return msgDbHelper_.getLocalMsgCounts(conversationId);
}
std::shared_ptr<MessageObj> DatabaseManager::getLastSendMessage(const std::string& conversationId,
                                                                const std::string& userId) {
  return msgDbHelper_.getLastSendMessage(conversationId, userId);
}
std::map<std::string, std::shared_ptr<MessageObj>> DatabaseManager::batchGetMsgsWithClientIds(
    const std::set<std::string>& clientIds) {
  // No conversation id is passed along, unlike in getMessageWithClientId, so nothing here limits
  // the result to one conversation.
  return msgDbHelper_.batchGetMsgsWithClientIds(clientIds);
}
std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> DatabaseManager::getMsgsByOrder(
    const std::string& conversationId, int64_t order, int limit) {
  return msgDbHelper_.getMsgsByOrder(conversationId, order, limit);
}
std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> DatabaseManager::getMsgsByIndexV1(
    const std::string& conversationId, int limit, bool excludeUser, const std::string& userId) {
  return msgDbHelper_.getMsgsByIndexV1(conversationId, limit, excludeUser, userId);
}
std::shared_ptr<MessageObj> DatabaseManager::getVaildMinMessage(const std::string& conversationId) {
  return msgDbHelper_.getVaildMinMessage(conversationId);
}
std::shared_ptr<MessageObj> DatabaseManager::getVaildMaxMessage(const std::string& conversationId) {
  return msgDbHelper_.getVaildMaxMessage(conversationId);
}
std::shared_ptr<MessageObj> DatabaseManager::getMessageWithServerId(const std::string& conversationId,
                                                                    int64_t serverId) {
  return msgDbHelper_.getMessageWithServerId(conversationId, serverId);
}
int64_t DatabaseManager::getMaxIndexInConv(const std::string& conversationId) {
  return msgDbHelper_.getMaxIndexInConv(conversationId);
}
void DatabaseManager::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) {
  // Both outputs are passed through without being set here, so a caller should initialise them
  // rather than count on this layer for a default.
  msgDbHelper_.getMaxMessageIndex(conversationId, maxIndex, maxOrder);
}
void DatabaseManager::getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                         SafeSerializedI64& maxIndex) {
  // As above, the three outputs get no default value in this forwarder.
  msgDbHelper_.getIndexMsgMapInfo(conversationId, count, minIndex, maxIndex);
}
bool DatabaseManager::upgradeRefInfoInConv(const std::string& conversationId) {
  return msgDbHelper_.upgradeRefInfoInConv(conversationId);
}
std::vector<std::shared_ptr<MessageObj>> DatabaseManager::getAllRefMsgs(const std::string& conversationId,
                                                                        SafeSerializedI64 refServerId) {
  return msgDbHelper_.getAllRefMsgs(conversationId, refServerId);
}
std::map<SafeSerializedI64, std::shared_ptr<MessageObj>> DatabaseManager::getMessageList(
    const std::string& conversationId, SafeSerializedI64 anchor, int limit, bool older, bool inclusive) {
  return msgDbHelper_.getMessageList(conversationId, anchor, limit, older, inclusive);
}
std::list<std::shared_ptr<MessageObj>> DatabaseManager::getIndexV2InvalidMessageList(
    const std::string& conversationId) {
  return msgDbHelper_.getIndexV2InvalidMessageList(conversationId);
}

}  // namespace wevra

#include "sdk/contact/contact_manager.h"

#include <MMKV.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "sdk/contact/contact_dao.h"
#include "sdk/contact/contact_db.h"
#include "sdk/contact/contact_fts.h"
#include "sdk/contact/contact_utils.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/net/api_manager.h"
#include "sdk/net/fenwa_http_client.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr const char* kRelationPath = "/nolva/v1/web/im/spotlight/relation/?";
constexpr int64_t kRelationPageSize = 500;

void addIfAbsent(std::map<std::string, std::string>& headers, const std::string& name, const std::string& value) {
  headers.emplace(name, value);
}

}  // namespace

ContactManager::ContactManager(CoreCtx* ctx) : IWithContext(ctx), webHosts_(WebHosts::fromEnvironment()) {}

ContactManager::~ContactManager() {
  // The store objects borrow the connection: they go first.
  std::lock_guard lock(storeLock_);
  fts_.reset();
  dao_.reset();
  db_.reset();
}

bool ContactManager::released_() const {
  CoreCtx* ctx = getContext_();
  return ctx == nullptr || ctx->isCoreCtxRelease();
}

bool ContactManager::init(const Tavrin::Path& localPath, const std::string& userId) {
  std::lock_guard initLock(initLock_);
  if (state() != kNone) {
    return isInitSuccessful_();
  }
  state_.store(kOpening, std::memory_order_release);
  auto db = std::make_shared<ContactDB>(getContext_());
  const bool opened = db->init(localPath, userId);
  {
    std::lock_guard lock(storeLock_);
    if (opened) {
      // Built once, right after the open, so concurrent first users never race to create them.
      dao_ = std::make_shared<ContactDAO>(getContext_(), db->getDB());
      fts_ = std::make_shared<ContactFTS>(getContext_(), db->getDB());
    }
    db_ = std::move(db);
  }
  state_.store(opened ? kReady : kFailed, std::memory_order_release);
  return opened;
}

std::shared_ptr<ContactDAO> ContactManager::getDAO_() {
  std::lock_guard lock(storeLock_);
  return dao_;
}

std::shared_ptr<ContactFTS> ContactManager::getFTS_() {
  std::lock_guard lock(storeLock_);
  return fts_;
}

// Start-up task two does not wait for the store start-up, which opens the key-value store too: the
// download opens it itself when it is not open yet.
std::shared_ptr<MMKV> ContactManager::kv_() {
  auto kvManager = resolve<KVManager>(ServiceIdentity::kKVManager);
  if (!kvManager) {
    return nullptr;
  }
  if (auto kv = kvManager->getMMKV()) {
    return kv;
  }
  if (!kvManager->init()) {
    return nullptr;
  }
  return kvManager->getMMKV();
}

int64_t ContactManager::getUpdateTime_(const std::string& suffix) {
  auto kv = kv_();
  return kv ? kv->getInt64(ContactLastUpdateTime + suffix, 0) : 0;
}

void ContactManager::setUpdateTime_(const std::string& suffix, int64_t value) {
  if (auto kv = kv_()) {
    kv->set(value, ContactLastUpdateTime + suffix);
  }
}

bool ContactManager::shouldFullUpdate_() {
  return time_utils::seconds_since_epoch() - getUpdateTime_(RelationFetchScene_coldup_full) > kFullUpdateIntervalS;
}

DownloadContactParam ContactManager::sceneParam_(const std::string& source) {
  DownloadContactParam param;
  param.source = source;
  param.minTime = source == RelationFetchScene_coldup_full ? 0 : getUpdateTime_(lastUpdateMaxTime);
  return param;
}

std::string ContactManager::relationUrl(const std::string& webApiHost, const DownloadContactParam& param) {
  return "https://" + webApiHost + kRelationPath + "max_time=" + std::to_string(param.maxTime) +
         "&min_time=" + std::to_string(param.minTime) + "&source=" + param.source +
         "&address_book_access=0&new_user_login=" + (param.newUserLogin ? "1" : "0") +
         "&count=" + std::to_string(kRelationPageSize) + "&with_fstatus=" + (param.withFStatus ? "1" : "0");
}

void ContactManager::coldStartDownLoad() {
  if (!isInitSuccessful_()) {
    return;
  }
  if (shouldFullUpdate_()) {
    logger().trace("ContactManager::联系人数据库全量更新");
    startDownload_(RelationFetchScene_coldup_full);
  } else {
    logger().trace("ContactManager::联系人数据库增量更新");
    startDownload_(RelationFetchScene_clodup);
  }
}

void ContactManager::downloadContactsWithParam(const DownloadContactParam& param) {
  uint64_t run = 0;
  if (!isInitSuccessful_() || !claimDownload_(param.source, run)) {
    return;
  }
  try {
    DownloadContactParam owned = param;
    owned.run = run;
    realDownloadContactsWithParam_(std::move(owned));
  } catch (const std::exception& e) {
    logger().error("ContactManager::realDownloadContactsWithParam, the download could not start: {}", e.what());
    endDownload_(run);
  } catch (...) {
    endDownload_(run);
  }
}

void ContactManager::fetchRelationFromWebsocket(const std::string& payload) {
  if (released_() || payload.empty()) {
    return;
  }
  int64_t action = 0;
  try {
    std::string error;
    if (!readRelationChangeAction(payload, action, error)) {
      // The payload may carry user data: only its size goes to the log.
      logger().error("fetchRelationFromWebsocket error {}, payload size:{}", error, payload.size());
      return;
    }
  } catch (const std::exception& e) {
    logger().error("fetchRelationFromWebsocket error {}, payload size:{}", jsonErrorWithoutInput(e), payload.size());
    return;
  }
  if (action != 1) {
    return;
  }
  logger().trace("ContactManager::fetchRelationFromWebsocket");
  if (!isInitSuccessful_()) {
    return;
  }
  // Decided here, at once: a push that meets a download in flight only asks for one more run after it.
  uint64_t run = 0;
  if (!claimDownload_(RelationFetchScene_quorlane, run)) {
    return;
  }
  // The network thread must not wait on the key-value store: the request is made on the misc pool.
  try {
    auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    if (pools) {
      pools->postInMiscPool([weak = weak_from_this(), run] {
        if (auto self = weak.lock(); self && !self->released_()) {
          self->runScene_(run, RelationFetchScene_quorlane);
        }
      });
      return;
    }
  } catch (const std::exception& e) {
    logger().error("ContactManager::fetchRelationFromWebsocket, the download could not start: {}", e.what());
  } catch (...) {
    // Ends below all the same.
  }
  endDownload_(run);
}

bool ContactManager::claimDownload_(const std::string& source, uint64_t& run) {
  std::lock_guard lock(downloadLock_);
  if (downloading_) {
    // A full download asked for meanwhile must not shrink into an incremental one.
    if (!pendingSource_ || source == RelationFetchScene_coldup_full) {
      pendingSource_ = source;
    }
    return false;
  }
  downloading_ = true;
  run = ++downloadRun_;
  return true;
}

void ContactManager::startDownload_(const std::string& source) {
  uint64_t run = 0;
  if (claimDownload_(source, run)) {
    runScene_(run, source);
  }
}

void ContactManager::runScene_(uint64_t run, const std::string& source) {
  try {
    DownloadContactParam param = sceneParam_(source);
    param.run = run;
    realDownloadContactsWithParam_(std::move(param));
  } catch (const std::exception& e) {
    logger().error("ContactManager::realDownloadContactsWithParam, the download could not start: {}", e.what());
    endDownload_(run);
  } catch (...) {
    endDownload_(run);
  }
}

void ContactManager::endDownload_(uint64_t run) {
  std::string next;
  uint64_t nextRun = 0;
  {
    std::lock_guard lock(downloadLock_);
    if (!downloading_ || run != downloadRun_) {
      return;
    }
    if (!pendingSource_ || released_()) {
      downloading_ = false;
      pendingSource_.reset();
      return;
    }
    next = std::move(*pendingSource_);
    pendingSource_.reset();
    nextRun = ++downloadRun_;
  }
  // Still marked as downloading: the run-again download takes over the slot. A transport failure ends a
  // download on the network thread, which must not open or read the key-value store: the next one starts
  // on the misc pool.
  try {
    if (auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager)) {
      pools->postInMiscPool([weak = weak_from_this(), nextRun, next] {
        if (auto self = weak.lock(); self && !self->released_()) {
          self->runScene_(nextRun, next);
        }
      });
      return;
    }
  } catch (...) {
    // Not even the task could be made: the slot is freed below, and the next push or launch asks again.
  }
  std::lock_guard lock(downloadLock_);
  if (downloadRun_ == nextRun) {
    downloading_ = false;
  }
}

void ContactManager::realDownloadContactsWithParam_(DownloadContactParam param) {
  // A released instance stops here quietly; its download slot no longer matters.
  if (released_()) {
    return;
  }
  try {
    auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
    std::shared_ptr<HttpClient> http = api ? api->getHttpClient() : nullptr;
    if (!http) {
      logger().error("ContactManager::realDownloadContactsWithParam, no http client");
      endDownload_(param.run);
      return;
    }
    CoreCtx* ctx = getContext_();
    std::map<std::string, std::string> headers = api->getCommonHeader();
    for (const auto& [name, value] : ctx->getOption()->getHeadersMap()) {
      addIfAbsent(headers, name, value);
    }
    addIfAbsent(headers, "Sdk-Version", "2");
    addIfAbsent(headers, "authority", webHosts_.webSiteHost);
    addIfAbsent(headers, "referer", "https://" + webHosts_.webSiteHost);
    const std::string url = relationUrl(webHosts_.webApiHost, param);
    // A client that throws here could not even queue the refusal and never calls the completion: the
    // download ends below, or its slot would stay taken and no later download would start.
    http->DoAsyncGet(url, headers, ctx->getOption()->getQueryMap(),
                     [weak = weak_from_this(), param](RequestStatus status, const std::string& statusText,
                                                      int32_t httpCode, std::string body) {
                       auto self = weak.lock();
                       if (self && !self->released_()) {
                         self->onAnswer_(status, statusText, httpCode, std::move(body), param);
                       }
                     });
  } catch (const std::exception& e) {
    logger().error("ContactManager::realDownloadContactsWithParam, the request could not be made: {}", e.what());
    endDownload_(param.run);
  } catch (...) {
    endDownload_(param.run);
  }
}

// On the network thread. Whatever fails here ends the download: a completion that threw would leave the
// download slot taken, and no later download would start.
void ContactManager::onAnswer_(RequestStatus status, const std::string& statusText, int32_t httpCode, std::string body,
                               const DownloadContactParam& param) {
  if (status != RequestStatus::kSucceeded) {
    failRequest_(param, status, httpCode, statusText);
    return;
  }
  try {
    auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    if (!pools) {
      endDownload_(param.run);
      return;
    }
    // The body the transport handed over, moved on and shared by the copies of the task: the page is held
    // once, and the page task takes it over and drops it once the page is read.
    auto held = std::make_shared<std::string>(std::move(body));
    pools->postInMiscPool([weak = weak_from_this(), httpCode, held, param]() mutable {
      if (auto owner = weak.lock(); owner && !owner->released_()) {
        owner->processPage_(httpCode, std::move(held), param);
      }
    });
  } catch (const std::exception& e) {
    failRequest_(param, RequestStatus::kFailed, httpCode, e.what());
  } catch (...) {
    failRequest_(param, RequestStatus::kFailed, httpCode, "unknown failure");
  }
}

void ContactManager::failRequest_(const DownloadContactParam& param, RequestStatus status, int32_t httpCode,
                                  std::string_view statusText) {
  logger().error("ContactManager::realDownloadContactsWithParam, request_status : {}, statuscode : {} {}",
                 static_cast<int>(status), httpCode, statusText);
  endDownload_(param.run);
}

// An exhausted heap, or anything else that stops the page from being read or saved, says nothing about the
// contacts: the page fails as an answer that never came does, nothing is announced or marked complete, and
// the next download asks for the same range again.
void ContactManager::processPage_(int32_t httpCode, std::shared_ptr<std::string> body,
                                  const DownloadContactParam& param) {
  try {
    DownloadContactParam owned = param;
    readPage_(httpCode, std::move(body), owned);
  } catch (const std::exception& e) {
    failRequest_(param, RequestStatus::kFailed, httpCode, e.what());
  } catch (...) {
    failRequest_(param, RequestStatus::kFailed, httpCode, "unknown failure");
  }
}

void ContactManager::readPage_(int32_t httpCode, std::shared_ptr<std::string> body, DownloadContactParam& param) {
  logger().trace("ContactManager::realDownloadContactsWithParam, request_status : {}, statuscode : {}", 0, httpCode);
  const size_t bodyBytes = body->size();
  RelationPage page;
  // Only a 2xx JSON object with status 0 is a page; anything else ends the download without moving the
  // stored times, so the next download asks for the same range again.
  const RelationPageRead read =
      httpCode >= 200 && httpCode <= 299 ? readRelationPage(*body, page) : RelationPageRead::kNotAPage;
  // What the page brought is in its records now.
  body.reset();
  if (read == RelationPageRead::kTooCostly) {
    failRequest_(param, RequestStatus::kFailed, httpCode,
                 "relation page of " + std::to_string(bodyBytes) + " bytes would take more than " +
                     std::to_string(kRelationPageMemoryBound.limitFor(bodyBytes)) + " bytes to read");
    return;
  }
  if (read == RelationPageRead::kNotAPage) {
    logger().error(
        "ContactManager::realDownloadContactsWithParam, not a relation page, statuscode : {}, body size : {}", httpCode,
        bodyBytes);
    finishDownload_(param, false);
    return;
  }
  if (page.statusCode != 0) {
    logger().error("ContactManager::realDownloadContactsWithParam, status_code : {}", page.statusCode);
    finishDownload_(param, false);
    return;
  }
  if (!processResponse_(page)) {
    // The page is lost unless the next download asks for it again: nothing of this download is stored.
    logger().error("ContactManager::realDownloadContactsWithParam, the contact store refused the page");
    finishDownload_(param, false);
    return;
  }
  param.answeredMaxTime = std::max(param.answeredMaxTime, page.maxTime);
  if (page.hasMore == 0) {
    finishDownload_(param, true);
    return;
  }
  // The next page lies below this one's lower bound; one that does not move down would repeat forever.
  if (page.minTime >= param.maxTime) {
    logger().error(
        "ContactManager::realDownloadContactsWithParam, paging does not advance, min_time : {}, max_time : {}",
        page.minTime, param.maxTime);
    finishDownload_(param, false);
    return;
  }
  DownloadContactParam next = param;
  next.maxTime = page.minTime;
  next.requestCount = param.requestCount + 1;
  if (next.requestCount < kMaxRequestsPerDownload) {
    realDownloadContactsWithParam_(next);
    return;
  }
  finishDownload_(param, false);
}

// Entry by entry: one unreadable contact costs only itself. False only when the store refused the page.
// The records go once saved, before the announcement that may follow reads the whole store again.
bool ContactManager::processResponse_(RelationPage& page) {
  const std::vector<std::shared_ptr<Contact>> contacts = std::move(page.followings);
  if (page.followingsKind == RelationPage::Followings::kNotAList) {
    logger().error("contact_manager processResponse error {}", "followings is not an array");
    return true;
  }
  if (page.skipped != 0) {
    logger().error("contact_manager processResponse error {}", page.firstError);
    logger().error("contact_manager processResponse skipped {} of {} entries", page.skipped, page.entries);
  }
  if (contacts.empty()) {
    return true;
  }
  auto dao = getDAO_();
  return dao && dao->saveContacts(contacts);
}

void ContactManager::finishDownload_(const DownloadContactParam& param, bool complete) {
  if (complete) {
    const int64_t stored = getUpdateTime_(lastUpdateMaxTime);
    if (param.answeredMaxTime > stored) {
      setUpdateTime_(lastUpdateMaxTime, param.answeredMaxTime);
    }
    if (param.source == RelationFetchScene_coldup_full) {
      setUpdateTime_(RelationFetchScene_coldup_full, time_utils::seconds_since_epoch());
    }
  }
  announce_();
  endDownload_(param.run);
}

void ContactManager::announce_() {
  if (released_()) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onContactsUpdate(localContactList());
  }
}

void ContactManager::postStoreChange_(std::function<void(ContactDAO&)> change) {
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  pools->postInMiscPool([weak = weak_from_this(), change = std::move(change)] {
    auto self = weak.lock();
    if (!self || self->released_() || !self->isInitSuccessful_()) {
      return;
    }
    if (auto dao = self->getDAO_()) {
      change(*dao);
    }
  });
}

void ContactManager::updateContactRemark(const std::string& uid, const std::string& remark) {
  postStoreChange_([uid, remark](ContactDAO& dao) { dao.updateRemark(uid, remark); });
}

void ContactManager::updateContactFollowStatus(const std::string& uid, int32_t followStatus) {
  postStoreChange_([uid, followStatus](ContactDAO& dao) { dao.updateFollowStatus(uid, followStatus); });
}

void ContactManager::updateContactTimestamp(const std::string& uid, int64_t seconds) {
  if (!isInitSuccessful_() || uid.empty()) {
    return;
  }
  if (auto fts = getFTS_()) {
    fts->updateTimestamp(uid, seconds);
  }
}

std::vector<std::shared_ptr<SearchContactMeta>> ContactManager::searchContacts(const std::string& key, int32_t limit) {
  if (!isInitSuccessful_()) {
    return {};
  }
  auto fts = getFTS_();
  return fts ? fts->searchContacts(key, limit) : std::vector<std::shared_ptr<SearchContactMeta>>{};
}

std::shared_ptr<Contact> ContactManager::getContact(const std::string& uid) {
  if (!isInitSuccessful_()) {
    return nullptr;
  }
  auto dao = getDAO_();
  return dao ? dao->getContact(uid) : nullptr;
}

void ContactManager::saveContacts(std::vector<std::shared_ptr<Contact>> contacts) {
  if (!isInitSuccessful_()) {
    return;
  }
  if (auto dao = getDAO_()) {
    (void)dao->saveContacts(contacts);
  }
}

void ContactManager::deleteContact(const std::string& uid) {
  if (!isInitSuccessful_()) {
    return;
  }
  if (auto dao = getDAO_()) {
    (void)dao->deleteContact(uid);
  }
}

std::vector<std::shared_ptr<Contact>> ContactManager::localContactList() {
  if (!isInitSuccessful_()) {
    return {};
  }
  auto dao = getDAO_();
  return dao ? dao->getAll() : std::vector<std::shared_ptr<Contact>>{};
}

std::vector<std::shared_ptr<Contact>> ContactManager::getFriendsWithLimits(int32_t limit) {
  if (!isInitSuccessful_()) {
    return {};
  }
  auto dao = getDAO_();
  return dao ? dao->getFriendsWithLimits(limit) : std::vector<std::shared_ptr<Contact>>{};
}

}  // namespace wevra

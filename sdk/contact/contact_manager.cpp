#include "sdk/contact/contact_manager.h"

#include <MMKV.h>

#include <algorithm>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_serializer.h"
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

// Paging members are integers; anything else (a boolean, a fraction, a text) reads as 0.
int64_t integerMember(const nlohmann::json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) {
    return 0;
  }
  if (it->is_number_integer()) {
    return it->get<int64_t>();
  }
  return 0;
}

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
  if (isInitSuccessful_() && claimDownload_(param.source)) {
    realDownloadContactsWithParam_(param);
  }
}

void ContactManager::fetchRelationFromWebsocket(const std::string& payload) {
  if (released_() || payload.empty()) {
    return;
  }
  int64_t action = 0;
  try {
    const nlohmann::json json = Tavrin::parseJson(payload);
    if (json.is_object()) {
      action = integerMember(json, "action");
    }
  } catch (const std::exception& e) {
    // The payload may carry user data: only its size goes to the log.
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
  if (!claimDownload_(RelationFetchScene_quorlane)) {
    return;
  }
  // The network thread must not wait on the key-value store: the request is made on the misc pool.
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  pools->postInMiscPool([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->released_()) {
      self->realDownloadContactsWithParam_(self->sceneParam_(RelationFetchScene_quorlane));
    }
  });
}

bool ContactManager::claimDownload_(const std::string& source) {
  std::lock_guard lock(downloadLock_);
  if (downloading_) {
    // A full download asked for meanwhile must not shrink into an incremental one.
    if (!pendingSource_ || source == RelationFetchScene_coldup_full) {
      pendingSource_ = source;
    }
    return false;
  }
  downloading_ = true;
  return true;
}

void ContactManager::startDownload_(const std::string& source) {
  if (claimDownload_(source)) {
    realDownloadContactsWithParam_(sceneParam_(source));
  }
}

void ContactManager::endDownload_() {
  std::string next;
  {
    std::lock_guard lock(downloadLock_);
    if (!pendingSource_ || released_()) {
      downloading_ = false;
      pendingSource_.reset();
      return;
    }
    next = std::move(*pendingSource_);
    pendingSource_.reset();
  }
  // Still marked as downloading: the run-again download takes over the slot. A transport failure ends a
  // download on the network thread, which must not open or read the key-value store: the next one starts
  // on the misc pool.
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    std::lock_guard lock(downloadLock_);
    downloading_ = false;
    return;
  }
  pools->postInMiscPool([weak = weak_from_this(), next] {
    if (auto self = weak.lock(); self && !self->released_()) {
      self->realDownloadContactsWithParam_(self->sceneParam_(next));
    }
  });
}

void ContactManager::realDownloadContactsWithParam_(DownloadContactParam param) {
  // A released instance stops here quietly; its download slot no longer matters.
  if (released_()) {
    return;
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  std::shared_ptr<HttpClient> http = api ? api->getHttpClient() : nullptr;
  if (!http) {
    logger().error("ContactManager::realDownloadContactsWithParam, no http client");
    endDownload_();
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
  http->DoAsyncGet(url, headers, ctx->getOption()->getQueryMap(),
                   [weak = weak_from_this(), param](RequestStatus status, const std::string& statusText,
                                                    int32_t httpCode, const std::string& body) {
                     auto self = weak.lock();
                     if (!self || self->released_()) {
                       return;
                     }
                     if (status != RequestStatus::kSucceeded) {
                       logger().error(
                           "ContactManager::realDownloadContactsWithParam, request_status : {}, statuscode : {} {}",
                           static_cast<int>(status), httpCode, statusText);
                       self->endDownload_();
                       return;
                     }
                     auto pools = self->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
                     if (!pools) {
                       return;
                     }
                     pools->postInMiscPool([weak, httpCode, body, param] {
                       if (auto owner = weak.lock(); owner && !owner->released_()) {
                         owner->processPage_(httpCode, body, param);
                       }
                     });
                   });
}

void ContactManager::processPage_(int32_t httpCode, const std::string& body, DownloadContactParam param) {
  logger().trace("ContactManager::realDownloadContactsWithParam, request_status : {}, statuscode : {}", 0, httpCode);
  nlohmann::json answer = Tavrin::parseJson(body, /*allowExceptions=*/false);
  // Only a 2xx JSON object with status 0 is a page; anything else ends the download without moving the
  // stored times, so the next download asks for the same range again.
  if (httpCode < 200 || httpCode > 299 || !answer.is_object()) {
    logger().error(
        "ContactManager::realDownloadContactsWithParam, not a relation page, statuscode : {}, body size : {}", httpCode,
        body.size());
    finishDownload_(param, false);
    return;
  }
  if (const int64_t statusCode = integerMember(answer, "status_code"); statusCode != 0) {
    logger().error("ContactManager::realDownloadContactsWithParam, status_code : {}", statusCode);
    finishDownload_(param, false);
    return;
  }
  if (!processResponse_(answer)) {
    // The page is lost unless the next download asks for it again: nothing of this download is stored.
    logger().error("ContactManager::realDownloadContactsWithParam, the contact store refused the page");
    finishDownload_(param, false);
    return;
  }
  const int64_t hasMore = integerMember(answer, "has_more");
  const int64_t minTime = integerMember(answer, "min_time");
  param.answeredMaxTime = std::max(param.answeredMaxTime, integerMember(answer, "max_time"));
  if (hasMore == 0) {
    finishDownload_(param, true);
    return;
  }
  // The next page lies below this one's lower bound; one that does not move down would repeat forever.
  if (minTime >= param.maxTime) {
    logger().error(
        "ContactManager::realDownloadContactsWithParam, paging does not advance, min_time : {}, max_time : {}", minTime,
        param.maxTime);
    finishDownload_(param, false);
    return;
  }
  DownloadContactParam next = param;
  next.maxTime = minTime;
  next.requestCount = param.requestCount + 1;
  if (next.requestCount < kMaxRequestsPerDownload) {
    realDownloadContactsWithParam_(next);
    return;
  }
  finishDownload_(param, false);
}

// Entry by entry: one unreadable contact costs only itself. False only when the store refused the page.
bool ContactManager::processResponse_(const nlohmann::json& answer) {
  auto it = answer.find("followings");
  if (it == answer.end() || it->is_null()) {
    return true;
  }
  if (!it->is_array()) {
    logger().error("contact_manager processResponse error {}", "followings is not an array");
    return true;
  }
  std::vector<std::shared_ptr<Contact>> contacts;
  contacts.reserve(it->size());
  size_t skipped = 0;
  for (const auto& entry : *it) {
    try {
      auto contact = std::make_shared<Contact>();
      from_json(entry, *contact);
      contacts.push_back(std::move(contact));
    } catch (const std::exception& e) {
      ++skipped;
      if (skipped == 1) {
        logger().error("contact_manager processResponse error {}", jsonErrorWithoutInput(e));
      }
    }
  }
  if (skipped != 0) {
    logger().error("contact_manager processResponse skipped {} of {} entries", skipped, it->size());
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
  endDownload_();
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

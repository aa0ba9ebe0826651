#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "sdk/contact/relation_reader.h"
#include "sdk/core/base_class.h"
#include "sdk/core/web_hosts.h"
#include "sdk/db/search_meta.h"
#include "sdk/model/contact.h"
#include "sdk/net/fenwa_http_client.h"
#include "sdk/net/ws_push_sink.h"
#include "sdk/storage/storage_hooks.h"

class MMKV;

namespace wevra {

class ContactDB;
class ContactDAO;
class ContactFTS;

inline constexpr const char* RelationFetchScene_coldup_full = "coldup_full";
inline constexpr const char* RelationFetchScene_clodup = "coldup";
inline constexpr const char* RelationFetchScene_quorlane = "quorlane";

inline constexpr const char* ContactLastUpdateTime = "contact_last_update_time_";
inline constexpr const char* lastUpdateMaxTime = "lastUpdateMaxTime";

// One relation request, and what the download has learnt so far.
struct DownloadContactParam {
  int64_t maxTime = std::numeric_limits<int64_t>::max();
  int64_t minTime = 0;
  std::string source;
  int64_t requestCount = 0;  // pages already answered in this download
  bool withFStatus = true;
  bool newUserLogin = false;
  // The largest "max_time" the answers of this download carried; it becomes the stored high-water mark
  // only when the whole download succeeds.
  int64_t answeredMaxTime = 0;
  // The download this request belongs to: only its own end frees the download slot.
  uint64_t run = 0;
};

// The contact service: owns the user's contact store, keeps it in step with the relation list of the
// app's web API (a full download at start-up when the last complete one is more than 12 hours old,
// incremental ones otherwise and whenever the long connection announces a relation change) and
// forwards the host's contact operations and the contact search to the store. Every operation but init
// acts only once the store is ready.
class ContactManager : public IWithContext,
                       public WsRelationSink,
                       public IStorageContactTimestamp,
                       public std::enable_shared_from_this<ContactManager> {
 public:
  enum State : int32_t { kNone = 0, kOpening = 1, kFailed = 2, kReady = 3 };

  static constexpr int64_t kFullUpdateIntervalS = 43200;
  static constexpr int64_t kMaxRequestsPerDownload = 211;

  explicit ContactManager(CoreCtx* ctx);
  ~ContactManager() override;
  ContactManager(const ContactManager&) = delete;
  ContactManager& operator=(const ContactManager&) = delete;

  // Opens the contact store once; a later call only reports whether it is ready, so a store that others
  // already use is never replaced.
  bool init(const Tavrin::Path& localPath, const std::string& userId);
  void coldStartDownLoad();
  void downloadContactsWithParam(const DownloadContactParam& param);
  // A business frame's payload; {"action":1} starts an incremental download. Returns at once.
  void fetchRelationFromWebsocket(const std::string& payload) override;

  // Host call 48; the change runs on the misc pool and answers nothing.
  void updateContactRemark(const std::string& uid, const std::string& remark);
  void updateContactFollowStatus(const std::string& uid, int32_t followStatus);
  // The latest chat time of a one-to-one peer, in seconds, for the search ranking.
  void updateContactTimestamp(const std::string& uid, int64_t seconds) override;
  std::vector<std::shared_ptr<SearchContactMeta>> searchContacts(const std::string& key, int32_t limit);

  std::shared_ptr<Contact> getContact(const std::string& uid);
  void saveContacts(std::vector<std::shared_ptr<Contact>> contacts);
  void deleteContact(const std::string& uid);
  std::vector<std::shared_ptr<Contact>> localContactList();
  std::vector<std::shared_ptr<Contact>> getFriendsWithLimits(int32_t limit);

  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  // "https://<webApiHost>/nolva/v1/web/im/spotlight/relation/?" with the query in its fixed order.
  static std::string relationUrl(const std::string& webApiHost, const DownloadContactParam& param);

 private:
  bool isInitSuccessful_() const { return state() == kReady; }
  bool released_() const;
  std::shared_ptr<MMKV> kv_();
  int64_t getUpdateTime_(const std::string& suffix);
  void setUpdateTime_(const std::string& suffix, int64_t value);
  bool shouldFullUpdate_();
  std::shared_ptr<ContactDAO> getDAO_();
  std::shared_ptr<ContactFTS> getFTS_();
  // Runs the change on the misc pool, unless the instance is released or its store did not open by then.
  void postStoreChange_(std::function<void(ContactDAO&)> change);
  DownloadContactParam sceneParam_(const std::string& source);

  // One download at a time: a request for another while one runs is remembered and run after it.
  // True when the caller now owns the download slot, as download `run`; otherwise the scene is remembered
  // for later.
  bool claimDownload_(const std::string& source, uint64_t& run);
  void startDownload_(const std::string& source);
  // The scene's request of download `run`; whatever fails on the way ends that download.
  void runScene_(uint64_t run, const std::string& source);
  // Frees the slot of download `run`, or hands it to the download remembered meanwhile. Only the first end
  // of a run counts, so every failure path may end its download without asking whether another did.
  void endDownload_(uint64_t run);
  void realDownloadContactsWithParam_(DownloadContactParam param);
  void onAnswer_(RequestStatus status, const std::string& statusText, int32_t httpCode, std::string body,
                 const DownloadContactParam& param);
  // The failure of a request that brought no page: logged, and the download ends without an announcement
  // and without touching the stored times.
  void failRequest_(const DownloadContactParam& param, RequestStatus status, int32_t httpCode,
                    std::string_view statusText);
  void processPage_(int32_t httpCode, std::shared_ptr<std::string> body, const DownloadContactParam& param);
  void readPage_(int32_t httpCode, std::shared_ptr<std::string> body, DownloadContactParam& param);
  [[nodiscard]] bool processResponse_(RelationPage& page);
  void finishDownload_(const DownloadContactParam& param, bool complete);
  void announce_();

  const WebHosts webHosts_;
  std::atomic<int32_t> state_{kNone};
  std::mutex initLock_;   // makes one init open the store
  std::mutex storeLock_;  // guards db_, dao_ and fts_
  std::shared_ptr<ContactDB> db_;
  std::shared_ptr<ContactDAO> dao_;
  std::shared_ptr<ContactFTS> fts_;
  std::mutex downloadLock_;  // guards downloading_, downloadRun_ and pendingSource_
  bool downloading_ = false;
  uint64_t downloadRun_ = 0;  // the last download given the slot
  std::optional<std::string> pendingSource_;
};

}  // namespace wevra

// The relation download against an HTTPS peer: the request it sends, paging, the start-up scenes, the
// failures that must leave the stored times alone, pushes and the one-download-at-a-time rule; and the
// contact service's forwarders before and after its store opens.
#include "sdk/contact/contact_manager.h"

#include <MMKV.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/contact/relation_reader.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/db/db_utils.h"
#include "sdk/net/fenwa_http_client.h"
#include "sdk/utils/time_utils.h"
#include "tests/contact/relation_responder.h"
#include "tests/ffi/store_key.h"
#include "tests/support/event_inbox.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

// Host events 3 (contact list) as they arrive: the number of contacts in each.
struct ContactEvents {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<int>& sizes() {
    static std::vector<int> s;
    return s;
  }
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = test::takeNotify(size, data, notify);
    if (!parsed || !notify.has_eventdata() || notify.eventdata().type() != ImBiz::onContactsUpdate) return;
    std::lock_guard lock(mu());
    sizes().push_back(notify.eventdata().resp().contactlistresp().contacts_size());
    cv().notify_all();
  }
  static bool waitCount(size_t count) {
    std::unique_lock lock(mu());
    return cv().wait_for(lock, std::chrono::seconds(60), [&] { return sizes().size() >= count; });
  }
  static void clear() {
    std::lock_guard lock(mu());
    sizes().clear();
  }
};

std::string page(int hasMore, int64_t minTime, int64_t maxTime, const std::string& followings,
                 const std::string& statusCode = "0") {
  return R"({"status_code":)" + statusCode + R"(,"has_more":)" + std::to_string(hasMore) + R"(,"min_time":)" +
         std::to_string(minTime) + R"(,"max_time":)" + std::to_string(maxTime) + R"(,"followings":[)" + followings +
         "]}";
}

std::string entry(const std::string& uid, int followStatus = 2) {
  return R"({"uid":")" + uid + R"(","nickname":"n)" + uid + R"(","follow_status":)" + std::to_string(followStatus) +
         "}";
}

// The query member `name` of a request target.
std::string queryValue(const std::string& target, const std::string& name) {
  const std::string key = name + "=";
  size_t pos = target.find('?');
  while (pos != std::string::npos) {
    ++pos;
    if (target.compare(pos, key.size(), key) == 0) {
      const size_t end = target.find('&', pos);
      return target.substr(pos + key.size(), end == std::string::npos ? std::string::npos : end - pos - key.size());
    }
    pos = target.find('&', pos);
  }
  return "<absent>";
}

class ContactDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-contact-dl-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    certificate_ = TestCertificate::Generate(dir_);
    responder_ = std::make_unique<RelationResponder>(certificate_);
    // Read when the instance and its HTTP engine are made.
    setenv("WEVRA_WEB_API_HOST", ("127.0.0.1:" + std::to_string(responder_->port())).c_str(), 1);
    setenv("WEVRA_WEB_SITE_HOST", "site.test", 1);
    setenv("SSL_CERT_FILE", certificate_.cert_file.c_str(), 1);
    ImBiz::ImOption record;
    record.set_userid("1001");
    record.set_localpath(dir_);
    record.set_token("tk");
    record.set_usetoken(true);
    (*record.mutable_headersmap())["X-Extra"] = "e";
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&ContactEvents::callback);
    ContactEvents::clear();
    contacts_ = ctx_->getContactManager();
    ASSERT_TRUE(contacts_);
  }
  void TearDown() override {
    ctx_->release();
    contacts_.reset();
    ctx_.reset();
    responder_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<MMKV> kv() {
    auto kvManager = ctx_->resolve<KVManager>(ServiceIdentity::kKVManager);
    if (!kvManager->getMMKV()) {
      EXPECT_TRUE(kvManager->init());
    }
    return kvManager->getMMKV();
  }
  int64_t stored(const std::string& suffix) {
    return kv()->getInt64(std::string("contact_last_update_time_") + suffix);
  }
  void seed(int64_t fullTime, int64_t highWater) {
    kv()->set(fullTime, "contact_last_update_time_coldup_full");
    kv()->set(highWater, "contact_last_update_time_lastUpdateMaxTime");
  }
  // From now on the contact store refuses every write of a row with this uid (a second connection adds
  // the trigger; the library's own sees the changed schema at its next statement).
  void refuseUid(const std::string& uid) {
    const std::string path = (std::filesystem::path(dir_) / "1001" / "nolva_im_contact_db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(db_utils::open_db(path, sha256Hex("1001"), &db, true), 0);
    std::string err;
    EXPECT_EQ(db_utils::execute_sql(db,
                                    "CREATE TRIGGER refuse_row BEFORE INSERT ON CONTACT WHEN NEW.uid = '" + uid +
                                        "' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                    err),
              0)
        << err;
    sqlite3_close(db);
  }
  std::vector<std::string> storedUids() {
    std::vector<std::string> uids;
    for (const auto& c : contacts_->localContactList()) uids.push_back(c->uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  }

  std::string dir_;
  TestCertificate certificate_;
  std::unique_ptr<RelationResponder> responder_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<ContactManager> contacts_;
};

TEST_F(ContactDownloadTest, ForwardersAreInertUntilTheStoreOpens) {
  EXPECT_EQ(contacts_->state(), ContactManager::kNone);
  contacts_->saveContacts({std::make_shared<Contact>()});
  EXPECT_EQ(contacts_->getContact("1"), nullptr);
  EXPECT_TRUE(contacts_->localContactList().empty());
  EXPECT_TRUE(contacts_->getFriendsWithLimits(5).empty());
  EXPECT_TRUE(contacts_->searchContacts("n1", 5).empty());
  contacts_->coldStartDownLoad();  // nothing is sent
  ASSERT_TRUE(contacts_->init(dir_, "1001"));
  // A second start-up keeps the open store that others use.
  EXPECT_TRUE(contacts_->init(dir_, "other"));
  auto c = std::make_shared<Contact>();
  c->uid = "5";
  contacts_->saveContacts({c});
  ASSERT_NE(contacts_->getContact("5"), nullptr);
  EXPECT_TRUE(responder_->requests().empty());
}

TEST_F(ContactDownloadTest, FullDownloadPagesDownAndARelaunchAsksFromTheHighWaterMark) {
  ASSERT_TRUE(contacts_->init(dir_, "1001"));
  responder_->script({{200, page(1, 500, 900, entry("1") + "," + entry("2", 1))},
                      {200, page(0, 100, 499, entry("3"))},
                      {200, page(0, 0, 0, "")}});
  contacts_->coldStartDownLoad();
  ASSERT_TRUE(ContactEvents::waitCount(1));
  auto requests = responder_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/nolva/v1/web/im/spotlight/relation/?max_time=9223372036854775807&min_time=0&source=coldup_full"
            "&address_book_access=0&new_user_login=0&count=500&with_fstatus=1");
  EXPECT_EQ(requests[0].Header("X-Qz-Token"), "tk");
  EXPECT_EQ(requests[0].Header("X-Extra"), "e");
  EXPECT_EQ(requests[0].Header("authority"), "site.test");
  EXPECT_EQ(requests[0].Header("referer"), "https://site.test");
  EXPECT_EQ(requests[0].Header("Sdk-Version"), "2");
  EXPECT_EQ(queryValue(requests[1].target, "max_time"), "500");
  EXPECT_EQ(queryValue(requests[1].target, "min_time"), "0");
  EXPECT_EQ(storedUids(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ContactEvents::sizes().back(), 3);
  EXPECT_EQ(stored("lastUpdateMaxTime"), 900);
  EXPECT_GE(stored("coldup_full"), time_utils::seconds_since_epoch() - 60);

  contacts_->coldStartDownLoad();  // the full download is recent: incremental from the mark
  ASSERT_TRUE(responder_->waitRequests(3));
  EXPECT_EQ(queryValue(responder_->requests()[2].target, "source"), "coldup");
  EXPECT_EQ(queryValue(responder_->requests()[2].target, "min_time"), "900");
}

TEST_F(ContactDownloadTest, AFullDownloadIsDueOnlyAfterMoreThanTwelveHours) {
  ASSERT_TRUE(contacts_->init(dir_, "1001"));
  struct Case {
    int64_t age;
    const char* source;
    const char* minTime;
  };
  const int64_t now = time_utils::seconds_since_epoch();
  const Case cases[] = {{43200 - 30, "coldup", "77"}, {43201 + 30, "coldup_full", "0"}};
  size_t expected = 0;
  for (const Case& c : cases) {
    seed(now - c.age, 77);
    responder_->script({{500, ""}});
    contacts_->coldStartDownLoad();
    ASSERT_TRUE(responder_->waitRequests(++expected));
    ASSERT_TRUE(ContactEvents::waitCount(expected));
    EXPECT_EQ(queryValue(responder_->requests().back().target, "source"), c.source);
    EXPECT_EQ(queryValue(responder_->requests().back().target, "min_time"), c.minTime);
  }
}

// Each failure leaves both stored times as they were, so the next launch asks for the same range.
TEST_F(ContactDownloadTest, FailedDownloadsStoreNoTimes) {
  struct Case {
    const char* name;
    std::vector<RelationReply> replies;
    std::vector<std::string> uids;  // stored afterwards
    bool announced;
    const char* refusedUid = nullptr;  // the store refuses the page holding it
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {"http 500", {{500, page(0, 0, 900, entry("1"))}}, {}, true},
      {"html", {{200, "<html>busy</html>"}}, {}, true},
      {"status_code 5", {{200, page(0, 0, 900, entry("1"), "5")}}, {}, true},
      {"dropped connection", {{200, "", true}}, {}, false},
      {"min_time does not advance", {{200, page(1, kMax, 900, entry("1"))}}, {"1"}, true},
      {"second page fails", {{200, page(1, 500, 900, entry("1"))}, {502, "bad gateway"}}, {"1"}, true},
      {"store refuses the last page", {{200, page(0, 0, 900, entry("1") + "," + entry("9"))}}, {}, true, "9"},
      {"store refuses a page that claims more", {{200, page(1, 500, 900, entry("9"))}}, {}, true, "9"},
      {"store refuses the second page",
       {{200, page(1, 500, 900, entry("1"))}, {200, page(0, 0, 499, entry("9"))}},
       {"1"},
       true,
       "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(contacts_->init(dir_, "1001"));
    if (c.refusedUid != nullptr) {
      refuseUid(c.refusedUid);
    }
    const int64_t recent = time_utils::seconds_since_epoch() - 10;
    seed(recent, 100);
    responder_->script(c.replies);
    contacts_->coldStartDownLoad();
    ASSERT_TRUE(responder_->waitRequests(c.replies.size()));
    if (c.announced) {
      ASSERT_TRUE(ContactEvents::waitCount(1));
    }
    // The next launch, whenever the failed one has ended: the same scene from the same mark.
    responder_->script({{200, page(0, 0, 0, "")}});
    contacts_->coldStartDownLoad();
    ASSERT_TRUE(responder_->waitRequests(c.replies.size() + 1));
    const std::string next = responder_->requests().back().target;
    EXPECT_EQ(queryValue(next, "source"), "coldup");
    EXPECT_EQ(queryValue(next, "min_time"), "100");
    EXPECT_EQ(queryValue(next, "max_time"), "9223372036854775807");
    ASSERT_TRUE(ContactEvents::waitCount(c.announced ? 2 : 1));
    EXPECT_EQ(storedUids(), c.uids);
    EXPECT_EQ(stored("lastUpdateMaxTime"), 100);
    EXPECT_EQ(stored("coldup_full"), recent);
  }
}

// Where paging stops other than on has_more 0: after the 211th request, and on a has_more that is no integer
// (the server's boolean true reads as no more pages).
TEST_F(ContactDownloadTest, PagingStopsAtTheRequestCapAndOnABooleanHasMore) {
  struct Case {
    const char* name;
    std::vector<RelationReply> replies;
    size_t requests;
    bool complete;  // the high-water mark and the full-download time were stored
  };
  std::vector<RelationReply> endless;
  for (int64_t i = 0; i < 215; ++i) {
    endless.push_back({200, page(1, 100000 - i, 100000 - i, entry(std::to_string(i + 1)))});
  }
  const std::vector<Case> cases = {
      {"boolean has_more",
       {{200, R"({"status_code":0,"has_more":true,"min_time":5,"max_time":900,"followings":[)" + entry("1") + "]}"}},
       1,
       true},
      {"211 requests", endless, 211, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(contacts_->init(dir_, "1001"));
    responder_->script(c.replies);
    contacts_->coldStartDownLoad();
    ASSERT_TRUE(ContactEvents::waitCount(1));
    // Announced once the download ended: no request follows.
    EXPECT_EQ(responder_->requests().size(), c.requests);
    EXPECT_EQ(storedUids().size(), c.requests);
    EXPECT_EQ(stored("lastUpdateMaxTime"), c.complete ? 900 : 0);
    EXPECT_EQ(stored("coldup_full") != 0, c.complete);
  }
}

TEST_F(ContactDownloadTest, ABadEntryCostsOnlyItself) {
  ASSERT_TRUE(contacts_->init(dir_, "1001"));
  responder_->script(
      {{200, page(0, 0, 900,
                  entry("1") + R"(,{"uid":"2","follow_status":"2"},{"uid":"4","nickname":null},)" + entry("3"))}});
  contacts_->coldStartDownLoad();
  ASSERT_TRUE(ContactEvents::waitCount(1));
  EXPECT_EQ(storedUids(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(stored("lastUpdateMaxTime"), 900);
}

// A page the library cannot hold, because the heap ran out while its entries were read or because holding
// it would take too much memory, is no answer about the contacts: it fails as an answer that never came
// does. Nothing of it is stored or announced, the stored times stay, and the download remembered meanwhile
// starts once it has ended, asking from the same mark.
TEST_F(ContactDownloadTest, APageThatCannotBeHeldFailsItsDownloadAndTheNextStarts) {
  struct Case {
    const char* name;
    uint64_t failedAllocations;
    std::string firstPage;
  };
  std::string emptyEntries = "{}";
  while (emptyEntries.size() < (1u << 20)) emptyEntries += ",{}";
  const std::vector<Case> cases = {
      {"the heap runs out at the first entry", 1, page(0, 0, 900, entry("1") + "," + entry("2"))},
      {"a page of empty entries", 0, page(0, 0, 900, emptyEntries)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(contacts_->init(dir_, "1001"));
    const int64_t recent = time_utils::seconds_since_epoch() - 10;
    seed(recent, 100);
    failRelationRecordAllocationsForTesting(c.failedAllocations);
    responder_->script({{200, c.firstPage, false, true}, {200, page(0, 0, 950, entry("3"))}});
    contacts_->coldStartDownLoad();
    ASSERT_TRUE(responder_->waitRequests(1));
    contacts_->fetchRelationFromWebsocket(R"({"action":1})");  // remembered while the first is in flight
    responder_->release();
    ASSERT_TRUE(responder_->waitRequests(2));
    ASSERT_TRUE(ContactEvents::waitCount(1));
    failRelationRecordAllocationsForTesting(0);
    const auto requests = responder_->requests();
    EXPECT_EQ(queryValue(requests[1].target, "source"), "quorlane");
    EXPECT_EQ(queryValue(requests[1].target, "min_time"), "100");
    EXPECT_EQ(ContactEvents::sizes(), std::vector<int>{1});
    EXPECT_EQ(storedUids(), (std::vector<std::string>{"3"}));
    EXPECT_EQ(stored("lastUpdateMaxTime"), 950);
    EXPECT_EQ(stored("coldup_full"), recent);
  }
}

// A request the HTTP client could not even start (not even its refusal could be queued: the client throws and
// never calls the completion), for the first page or for a later one, ends its download: the push that
// follows starts the next download at once, from the stored mark, and the stored times stay.
TEST_F(ContactDownloadTest, ARequestThatCannotStartEndsItsDownloadAndTheNextStarts) {
  struct Case {
    const char* name;
    std::vector<RelationReply> replies;  // before the request that cannot start
  };
  const std::vector<Case> cases = {
      {"the first page", {}},
      {"the next page", {{200, page(1, 500, 900, entry("1")), false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(contacts_->init(dir_, "1001"));
    const int64_t recent = time_utils::seconds_since_epoch() - 10;
    seed(recent, 100);
    std::vector<RelationReply> replies = c.replies;
    replies.push_back({200, page(0, 0, 950, entry("3"))});
    responder_->script(replies);
    if (c.replies.empty()) {
      HttpClient::failAsyncStartsForTesting(1);
      contacts_->coldStartDownLoad();
    } else {
      contacts_->coldStartDownLoad();
      ASSERT_TRUE(responder_->waitRequests(1));
      HttpClient::failAsyncStartsForTesting(1);
      responder_->release();
      // The page was read and stored before its next request failed to start; nothing is announced.
      ASSERT_TRUE(eventually([&] { return storedUids() == std::vector<std::string>{"1"}; }));
    }
    contacts_->fetchRelationFromWebsocket(R"({"action":1})");
    ASSERT_TRUE(responder_->waitRequests(c.replies.size() + 1));
    ASSERT_TRUE(ContactEvents::waitCount(1));
    HttpClient::failAsyncStartsForTesting(0);
    const auto requests = responder_->requests();
    EXPECT_EQ(queryValue(requests.back().target, "source"), "quorlane");
    EXPECT_EQ(queryValue(requests.back().target, "min_time"), "100");
    EXPECT_EQ(ContactEvents::sizes().size(), 1u);
    EXPECT_EQ(stored("lastUpdateMaxTime"), 950);
    EXPECT_EQ(stored("coldup_full"), recent);
  }
}

TEST_F(ContactDownloadTest, PushesStartIncrementalDownloadsOneAtATime) {
  ASSERT_TRUE(contacts_->init(dir_, "1001"));
  seed(time_utils::seconds_since_epoch(), 40);
  for (const char* ignored : {R"({"action":"1"})", R"({"action":2})", "[1]", "not json", ""}) {
    contacts_->fetchRelationFromWebsocket(ignored);
  }
  responder_->script({{200, page(0, 0, 50, entry("1")), false, true}, {200, page(0, 0, 60, entry("2"))}});
  contacts_->fetchRelationFromWebsocket(R"({"action":1})");
  ASSERT_TRUE(responder_->waitRequests(1));
  // Both arrive while the first download is in flight: one more download follows it, not two.
  contacts_->fetchRelationFromWebsocket(R"({"action":1})");
  contacts_->fetchRelationFromWebsocket(R"({"action":1})");
  responder_->release();
  ASSERT_TRUE(ContactEvents::waitCount(2));
  auto requests = responder_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(queryValue(requests[0].target, "source"), "quorlane");
  EXPECT_EQ(queryValue(requests[0].target, "min_time"), "40");
  EXPECT_EQ(queryValue(requests[1].target, "min_time"), "50");
  EXPECT_EQ(storedUids(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(stored("lastUpdateMaxTime"), 60);
}

// Holds every misc-pool thread until it goes; the state is shared with the held tasks, which may wake
// after the hold is gone.
class MiscPoolHold {
 public:
  explicit MiscPoolHold(ThreadPoolManager& pools) : state_(std::make_shared<State>()) {
    for (uint32_t i = 0; i < ThreadPoolManager::kMiscPoolThreads; ++i) {
      pools.postInMiscPool([state = state_] {
        std::unique_lock lock(state->mu);
        ++state->holding;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->letGo; });
      });
    }
  }
  ~MiscPoolHold() {
    {
      std::lock_guard lock(state_->mu);
      state_->letGo = true;
    }
    state_->cv.notify_all();
  }
  MiscPoolHold(const MiscPoolHold&) = delete;
  MiscPoolHold& operator=(const MiscPoolHold&) = delete;
  bool waitAllHeld() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::seconds(30),
                               [&] { return state_->holding == ThreadPoolManager::kMiscPoolThreads; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t holding = 0;
    bool letGo = false;
  };
  std::shared_ptr<State> state_;
};

// A transport failure ends a download on the network thread; the download remembered meanwhile starts on
// the misc pool, never inline there. While every misc-pool thread is held it does not start.
TEST_F(ContactDownloadTest, TheDownloadAfterATransportFailureStartsOnTheMiscPool) {
  ASSERT_TRUE(contacts_->init(dir_, "1001"));
  seed(time_utils::seconds_since_epoch(), 40);
  responder_->script({{200, "", true, true}, {200, page(0, 0, 60, entry("1"))}});
  contacts_->coldStartDownLoad();
  ASSERT_TRUE(responder_->waitRequests(1));
  contacts_->fetchRelationFromWebsocket(R"({"action":1})");  // remembered for after the first

  auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  ASSERT_TRUE(pools);
  {
    MiscPoolHold hold(*pools);
    ASSERT_TRUE(hold.waitAllHeld());
    responder_->release();  // the first request's connection drops unanswered
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(responder_->requests().size(), 1u);
  }
  ASSERT_TRUE(ContactEvents::waitCount(1));
  const auto requests = responder_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(queryValue(requests[1].target, "source"), "quorlane");
  EXPECT_EQ(queryValue(requests[1].target, "min_time"), "40");
  EXPECT_EQ(storedUids(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(stored("lastUpdateMaxTime"), 60);
}

}  // namespace
}  // namespace wevra::test

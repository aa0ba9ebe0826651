// The relation download as a host sees it, against the local IM server's program over https: the first
// launch pages the whole list down and announces it, a relaunch asks only from the stored high-water
// mark, and a failed download (of each kind) leaves that mark for the launch after it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/support/control_client.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

Library& lib() { return Library::get(); }
using RelationInbox = Inbox<20>;

constexpr int32_t kEventContactsUpdate = 3;
constexpr uint32_t kRespContactList = 19;
const std::string kRelationPath = "/nolva/v1/web/im/spotlight/relation/";

// The uids in each contact-list event received so far, sorted within each event.
std::vector<std::vector<std::string>> contactLists(const std::vector<Notification>& all) {
  std::vector<std::vector<std::string>> lists;
  for (const Notification& n : all) {
    const Fields event = Fields::parse(n.bytes).record(wire::kNotifyEventData);
    if (event.signedVarint(wire::kEventType) != kEventContactsUpdate) continue;
    const auto list = event.record(wire::kEventResp).bytes;
    auto it = list.find(kRespContactList);
    std::vector<std::string> uids;
    if (it != list.end()) {
      // Each contact is one length-delimited field 1 at the top level; its uid is its own field 1.
      const std::string& record = it->second;
      size_t pos = 0;
      auto varint = [&] {
        uint64_t value = 0;
        for (int shift = 0; pos < record.size(); shift += 7) {
          const auto byte = static_cast<uint8_t>(record[pos++]);
          value |= static_cast<uint64_t>(byte & 0x7f) << shift;
          if ((byte & 0x80) == 0) break;
        }
        return value;
      };
      while (pos < record.size()) {
        const uint64_t key = varint();
        const uint64_t len = varint();
        if (key == ((1 << 3) | 2)) {
          const Fields contact = Fields::parse(record.substr(pos, len));
          auto uid = contact.bytes.find(1);
          uids.push_back(uid == contact.bytes.end() ? std::string() : uid->second);
        }
        pos += len;
      }
    }
    std::sort(uids.begin(), uids.end());
    lists.push_back(std::move(uids));
  }
  return lists;
}

// The number of contacts in each contact-list event received so far.
std::vector<size_t> contactEvents(const std::vector<Notification>& all) {
  std::vector<size_t> sizes;
  for (const auto& uids : contactLists(all)) sizes.push_back(uids.size());
  return sizes;
}

// The number of contacts in each contact-list event received so far, without reading them.
std::vector<size_t> contactCounts(const std::vector<Notification>& all) {
  std::vector<size_t> counts;
  for (const Notification& n : all) {
    const Fields event = Fields::parse(n.bytes).record(wire::kNotifyEventData);
    if (event.signedVarint(wire::kEventType) != kEventContactsUpdate) continue;
    const auto list = event.record(wire::kEventResp).bytes;
    auto it = list.find(kRespContactList);
    size_t count = 0;
    if (it != list.end()) {
      Fields::walk(
          it->second, [](uint32_t, uint64_t) {},
          [&](uint32_t field, const std::string&) { count += field == 1 ? 1 : 0; });
    }
    counts.push_back(count);
  }
  return counts;
}

class ContactServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-ffi-relation-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::string cert, key;
    ASSERT_TRUE(writeLocalCertificate(dir_, cert, key));
    const nlohmann::json seed = {
        {"users", {{{"id", 4004}, {"token", "tok"}}}},
        {"relations",
         {{{"user_id", 4004},
           {"relations",
            {{{"time", 100}, {"contact", {{"uid", "11"}, {"nickname", "old"}, {"follow_status", 2}}}},
             {{"time", 200}, {"contact", {{"uid", "12"}, {"nickname", "mid"}, {"follow_status", 2}}}},
             {{"time", 300}, {"contact", {{"uid", "13"}, {"nickname", "new"}, {"follow_status", 1}}}}}}}}},
        {"settings", {{"relation_page_limit", 2}}}};
    std::ofstream(dir_ + "/seed.json") << seed.dump();
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{dir_ + "/seed.json", cert, key});
    ASSERT_TRUE(server_->ok());
    ASSERT_NE(server_->tlsPort(), 0);
    // Read when an instance and its HTTP engine are made.
    setenv("WEVRA_WEB_API_HOST", ("127.0.0.1:" + std::to_string(server_->tlsPort())).c_str(), 1);
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    useUser("4004", "tok");
  }
  void TearDown() override {
    stop();
    unsetenv("SSL_CERT_FILE");
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The options of the next launch: this user, in the test's directory.
  void useUser(const std::string& userId, const std::string& token) {
    option_ = Wire();
    option_.bytes(wire::kOptionUserId, userId)
        .bytes(wire::kOptionLocalPath, dir_)
        .bytes(wire::kOptionToken, token)
        .varint(wire::kOptionUseToken, 1);
  }
  void launch() {
    RelationInbox::clear();
    Wire req;
    req.record(wire::kHandleReqOption, option_);
    handle_ = lib().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(lib().init(handle_, option_, &RelationInbox::callback), handle_);
  }
  void stop() {
    if (handle_ <= 0) return;
    lib().release(handle_);
    EXPECT_TRUE(lib().waitUntilReleased(handle_, option_, &RelationInbox::callback));
    handle_ = -1;
    // The handle is gone before the released instance has closed its stores: the next launch of the same
    // user waits for that, as the other host tests do.
    EXPECT_TRUE(waitForFilesClosedUnder(dir_));
  }
  std::vector<nlohmann::json> relationRequests() {
    std::vector<nlohmann::json> out;
    for (const auto& request : server_->control().observed()) {
      if (request.value("transport", "") == "web") out.push_back(request);
    }
    return out;
  }
  std::vector<nlohmann::json> relationRequestsOf(int64_t userId) {
    std::vector<nlohmann::json> out;
    for (const auto& request : relationRequests()) {
      if (request.value("user_id", int64_t{0}) == userId && request.value("target", "").rfind(kRelationPath, 0) == 0) {
        out.push_back(request);
      }
    }
    return out;
  }
  // The relation waits allow 60 s, polled every 20 ms.
  static constexpr std::chrono::seconds kRelationWait{60};
  static constexpr std::chrono::milliseconds kRelationPoll{20};
  bool waitRelationRequestsOf(int64_t userId, size_t count) {
    return eventually([&] { return relationRequestsOf(userId).size() >= count; }, kRelationWait, kRelationPoll);
  }
  bool waitRelationRequests(size_t count) {
    return eventually([&] { return relationRequests().size() >= count; }, kRelationWait, kRelationPoll);
  }

  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
  Wire option_;
  int32_t handle_ = -1;
};

TEST_F(ContactServerTest, FirstLaunchPagesEverythingARelaunchAsksFromTheMarkAndAFailureKeepsIt) {
  launch();
  // The stored list (empty) and then the downloaded one.
  ASSERT_TRUE(RelationInbox::waitUntil([](const std::vector<Notification>& all) {
    const auto sizes = contactEvents(all);
    return !sizes.empty() && sizes.back() == 3;
  }));
  auto requests = relationRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], kRelationPath +
                                       "?max_time=9223372036854775807&min_time=0&source=coldup_full"
                                       "&address_book_access=0&new_user_login=0&count=500&with_fstatus=1");
  EXPECT_EQ(requests[0]["headers"]["X-Qz-Token"], "tok");
  EXPECT_EQ(requests[1]["target"], kRelationPath +
                                       "?max_time=200&min_time=0&source=coldup_full"
                                       "&address_book_access=0&new_user_login=0&count=500&with_fstatus=1");
  stop();

  // The relaunch fails: the server answers 500.
  ASSERT_TRUE(server_->control().override({{"route", "relation"}, {"status", 500}, {"times", 1}}));
  launch();
  ASSERT_TRUE(waitRelationRequests(3));
  EXPECT_EQ(relationRequests()[2]["target"], kRelationPath +
                                                 "?max_time=9223372036854775807&min_time=300&source=coldup"
                                                 "&address_book_access=0&new_user_login=0&count=500&with_fstatus=1");
  stop();

  // So the next launch asks for the same range again.
  launch();
  ASSERT_TRUE(waitRelationRequests(4));
  EXPECT_EQ(relationRequests()[3]["target"], relationRequests()[2]["target"]);
}

// Through the whole chain, each way a download can go wrong on its second page. A failure keeps what the
// first page brought but stores neither the high-water mark nor the full-download time, so the next
// launch asks for the whole range again; a bad entry fails nothing, and the mark moves on past it.
TEST_F(ContactServerTest, FailedDownloadsLeaveTheNextLaunchAskingForTheSameRange) {
  const nlohmann::json firstPageAsIs = {{"route", "relation"}, {"times", 1}};
  auto secondPage = [](nlohmann::json change) {
    change["route"] = "relation";
    return change;
  };
  const std::string query = "&address_book_access=0&new_user_login=0&count=500&with_fstatus=1";
  const std::string wholeRangeAgain =
      kRelationPath + "?max_time=9223372036854775807&min_time=0&source=coldup_full" + query;
  const std::string fromTheMark = kRelationPath + "?max_time=9223372036854775807&min_time=300&source=coldup" + query;
  struct Case {
    std::string name;
    std::vector<nlohmann::json> overrides;  // met in this order by the first launch's requests
    bool badEntry;                          // a contact whose uid is a number, between 11 and 12
    bool announced;                         // the ended download announces the stored list
    size_t requests;                        // made by the first launch
    std::vector<std::string> stored;        // the contacts stored once the download ended
    std::string relaunch;                   // the next launch's first request
  };
  const std::vector<Case> cases = {
      {"500 with a page body",
       {firstPageAsIs, secondPage({{"status", 500}})},
       false,
       true,
       2,
       {"12", "13"},
       wholeRangeAgain},
      {"HTML body",
       {firstPageAsIs, secondPage({{"raw_body", "<html><body>Service busy</body></html>"}})},
       false,
       true,
       2,
       {"12", "13"},
       wholeRangeAgain},
      {"status_code 5",
       {firstPageAsIs,
        secondPage({{"raw_body", R"({"status_code":5,"status_msg":"busy","has_more":0,"min_time":0,"max_time":999,)"
                                 R"("followings":[{"uid":"77","nickname":"never","follow_status":2}]})"}})},
       false,
       true,
       2,
       {"12", "13"},
       wholeRangeAgain},
      // A request that never got an answer ends the download without an announcement; it went out once.
      {"dropped connection",
       {firstPageAsIs, secondPage({{"action", "drop"}})},
       false,
       false,
       2,
       {"12", "13"},
       wholeRangeAgain},
      {"min_time not below the page's max_time",
       {firstPageAsIs,
        secondPage({{"raw_body", R"({"status_code":0,"has_more":1,"min_time":200,"max_time":250,)"
                                 R"("followings":[{"uid":"16","nickname":"stuck","follow_status":2}]})"}})},
       false,
       true,
       2,
       {"12", "13", "16"},
       wholeRangeAgain},
      {"one bad entry", {}, true, true, 2, {"11", "12", "13"}, fromTheMark},
  };
  // Two contact-list events, each holding these uids in one order or the other.
  auto twoLists = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const auto lists = contactLists(RelationInbox::snapshot());
    return lists.size() == 2 && ((lists[0] == a && lists[1] == b) || (lists[0] == b && lists[1] == a));
  };
  int64_t userId = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++userId;
    const std::string token = "tok-" + std::to_string(userId);
    nlohmann::json relations = {
        {{"time", 100}, {"contact", {{"uid", "11"}, {"nickname", "old"}, {"follow_status", 2}}}},
        {{"time", 200}, {"contact", {{"uid", "12"}, {"nickname", "mid"}, {"follow_status", 2}}}},
        {{"time", 300}, {"contact", {{"uid", "13"}, {"nickname", "new"}, {"follow_status", 1}}}}};
    if (c.badEntry) {
      relations.push_back({{"time", 150}, {"contact", {{"uid", 15}, {"nickname", "bad"}, {"follow_status", 2}}}});
    }
    ASSERT_TRUE(server_->control()
                    .seed({{"users", {{{"id", userId}, {"token", token}}}},
                           {"relations", {{{"user_id", userId}, {"relations", relations}}}}})
                    .value("ok", false));
    server_->control().clearOverrides();
    for (const auto& change : c.overrides) ASSERT_TRUE(server_->control().override(change));
    useUser(std::to_string(userId), token);

    launch();
    ASSERT_TRUE(waitRelationRequestsOf(userId, c.requests));
    if (c.announced) {
      // The stored list at start-up (empty) and the one the ended download announces, in either order.
      ASSERT_TRUE(
          RelationInbox::waitUntil([](const std::vector<Notification>& all) { return contactLists(all).size() >= 2; }));
      EXPECT_TRUE(twoLists({}, c.stored));
    }
    stop();
    // Nothing after the page that went wrong.
    const auto first = relationRequestsOf(userId);
    ASSERT_EQ(first.size(), c.requests);
    for (size_t i = 2; i < first.size(); ++i) EXPECT_EQ(first[i]["target"], first[1]["target"]);

    // The next launch fails at once, so both of its lists are what the store holds.
    server_->control().clearOverrides();
    ASSERT_TRUE(server_->control().override({{"route", "relation"}, {"status", 500}}));
    launch();
    ASSERT_TRUE(waitRelationRequestsOf(userId, c.requests + 1));
    EXPECT_EQ(relationRequestsOf(userId)[c.requests]["target"], c.relaunch);
    ASSERT_TRUE(
        RelationInbox::waitUntil([](const std::vector<Notification>& all) { return contactLists(all).size() >= 2; }));
    EXPECT_TRUE(twoLists(c.stored, c.stored));
    stop();
    server_->control().clearOverrides();
  }
}

// A business frame of the long connection whose payload says the relations changed ({"action":1}) starts an
// incremental download from the stored mark under the scene "quorlane"; any other payload starts nothing.
TEST_F(ContactServerTest, ARelationChangeFrameStartsAnIncrementalDownload) {
  constexpr uint32_t kOptionImServiceId = 28;
  constexpr uint32_t kOptionImMethodId = 29;
  constexpr uint32_t kOptionBusinessServiceId = 38;
  constexpr uint32_t kOptionBusinessMethodId = 39;
  option_.bytes(wire::kOptionApiUrl, "http://127.0.0.1:" + std::to_string(server_->port()) + "/api")
      .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws")
      .varint(kOptionImServiceId, 1)
      .varint(kOptionImMethodId, 1)
      .varint(kOptionBusinessServiceId, 7)
      .varint(kOptionBusinessMethodId, 8);
  launch();
  ASSERT_TRUE(RelationInbox::waitUntil([](const std::vector<Notification>& all) {
    const auto sizes = contactEvents(all);
    return !sizes.empty() && sizes.back() == 3;
  }));
  ASSERT_TRUE(server_->control().waitForConnections(4004, 1));
  server_->control().relations(
      {{"user_id", 4004},
       {"relations", {{{"time", 400}, {"contact", {{"uid", "14"}, {"nickname", "late"}, {"follow_status", 2}}}}}}});
  const size_t before = relationRequests().size();
  RelationInbox::clear();
  auto frame = [&](const std::string& payload) {
    return server_->control()
        .post("frame", {{"user_id", 4004}, {"service", 7}, {"method", 8}, {"payload", payload}})
        .value("ok", false);
  };
  for (const char* ignored : {R"({"action":2})", R"({"action":"1"})", "[1]", "not json"}) {
    ASSERT_TRUE(frame(ignored)) << ignored;
  }
  ASSERT_TRUE(frame(R"({"action":1})"));
  ASSERT_TRUE(RelationInbox::waitUntil([](const std::vector<Notification>& all) {
    const auto lists = contactLists(all);
    return !lists.empty() && lists.back() == std::vector<std::string>{"11", "12", "13", "14"};
  }));
  const auto requests = relationRequests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back()["target"], kRelationPath +
                                           "?max_time=9223372036854775807&min_time=300&source=quorlane"
                                           "&address_book_access=0&new_user_login=0&count=500&with_fstatus=1");
}

// A page near the body bound, of small contacts, plain or gzip-encoded, downloads whole. A page whose entries
// would become records twenty times their size fails its download as an answer that never came does:
// nothing of it is announced or marked complete, and the download a relation-change frame asks for meanwhile
// starts and brings the list.
TEST_F(ContactServerTest, ALargePageDownloadsWholeAndOneThatWouldTakeTooMuchMemoryFailsItsDownload) {
#if defined(__SANITIZE_ADDRESS__) || defined(_GLIBCXX_TSAN)
  constexpr int64_t kSmallContacts = 526602 / 8;  // the sanitized trees read an eighth of it
#else
  constexpr int64_t kSmallContacts = 526602;  // 48 MB, 96 bytes each
#endif
  constexpr int64_t kTinyEntries = 200000;  // 8 MB, 39 bytes each
  struct Case {
    std::string name;
    nlohmann::json page;  // the first relation answer's override
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"small contacts", {{"generated_contacts", kSmallContacts}, {"entry_bytes", 96}}, true},
      {"small contacts, gzip-encoded",
       {{"generated_contacts", kSmallContacts}, {"entry_bytes", 96}, {"gzip", true}},
       true},
      {"tiny entries", {{"generated_contacts", kTinyEntries}}, false},
  };
  constexpr uint32_t kOptionImServiceId = 28;
  constexpr uint32_t kOptionImMethodId = 29;
  constexpr uint32_t kOptionBusinessServiceId = 38;
  constexpr uint32_t kOptionBusinessMethodId = 39;
  const std::string query = "&address_book_access=0&new_user_login=0&count=500&with_fstatus=1";
  int64_t userId = 6000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++userId;
    const std::string token = "tok-" + std::to_string(userId);
    ASSERT_TRUE(server_->control()
                    .seed({{"users", {{{"id", userId}, {"token", token}}}},
                           {"relations",
                            {{{"user_id", userId},
                              {"relations",
                               {{{"time", 100}, {"contact", {{"uid", "11"}, {"follow_status", 2}}}},
                                {{"time", 200}, {"contact", {{"uid", "12"}, {"follow_status", 2}}}},
                                {{"time", 300}, {"contact", {{"uid", "13"}, {"follow_status", 1}}}}}}}}}})
                    .value("ok", false));
    server_->control().clearOverrides();
    nlohmann::json first = c.page;
    first["route"] = "relation";
    first["times"] = 1;
    ASSERT_TRUE(server_->control().override(first));
    useUser(std::to_string(userId), token);
    option_.bytes(wire::kOptionApiUrl, "http://127.0.0.1:" + std::to_string(server_->port()) + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws")
        .varint(kOptionImServiceId, 1)
        .varint(kOptionImMethodId, 1)
        .varint(kOptionBusinessServiceId, 7)
        .varint(kOptionBusinessMethodId, 8);
    launch();
    ASSERT_TRUE(waitRelationRequestsOf(userId, 1));
    if (c.downloads) {
      // The stored list at start-up (empty) and the downloaded one.
      ASSERT_TRUE(RelationInbox::waitUntil(
          [&](const std::vector<Notification>& all) {
            const auto counts = contactCounts(all);
            return std::find(counts.begin(), counts.end(), static_cast<size_t>(kSmallContacts)) != counts.end();
          },
          std::chrono::seconds(100)));
      stop();
      continue;
    }
    ASSERT_TRUE(server_->control().waitForConnections(userId, 1));
    ASSERT_TRUE(server_->control()
                    .post("frame", {{"user_id", userId}, {"service", 7}, {"method", 8}, {"payload", R"({"action":1})"}})
                    .value("ok", false));
    ASSERT_TRUE(RelationInbox::waitUntil([](const std::vector<Notification>& all) {
      const auto counts = contactCounts(all);
      return std::find(counts.begin(), counts.end(), 3u) != counts.end();
    }));
    stop();
    auto counts = contactCounts(RelationInbox::snapshot());
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<size_t>{0, 3}));
    // The frame's download pages the store's list two at a time (the fixture's page limit).
    const auto requests = relationRequestsOf(userId);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["target"],
              kRelationPath + "?max_time=9223372036854775807&min_time=0&source=quorlane" + query);

    // The full download never completed: the next launch runs it again.
    server_->control().clearOverrides();
    ASSERT_TRUE(server_->control().override({{"route", "relation"}, {"status", 500}}));
    launch();
    ASSERT_TRUE(waitRelationRequestsOf(userId, 4));
    EXPECT_EQ(relationRequestsOf(userId)[3]["target"],
              kRelationPath + "?max_time=9223372036854775807&min_time=0&source=coldup_full" + query);
    stop();
    server_->control().clearOverrides();
  }
}

}  // namespace
}  // namespace wevra::test

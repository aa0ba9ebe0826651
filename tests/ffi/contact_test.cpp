// The contact calls as a host makes them through the three entry points: the contact store's start-up
// indicator and list event, saving, reading and listing contacts, remark and follow changes, and the
// combined search over a few contacts, with keys that would be operators in a raw full-text query.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"

namespace wevra::test {
namespace {

Library& lib() { return Library::get(); }
using ContactInbox = Inbox<19>;

// Field numbers of the contact records.
constexpr uint32_t kDataGetContactReq = 17;
constexpr uint32_t kDataSaveContactReq = 20;
constexpr uint32_t kDataGetFriendsReq = 22;
constexpr uint32_t kDataUpdateContactReq = 48;
constexpr uint32_t kDataCombinedSearchReq = 50;
constexpr uint32_t kRespContact = 18;
constexpr uint32_t kRespContactList = 19;
constexpr uint32_t kRespCombinedSearch = 50;
constexpr int32_t kEventContactsUpdate = 3;

Wire contact(const std::string& uid, const std::string& nickname, int followStatus, const std::string& remark = "",
             const std::string& customId = "") {
  Wire c;
  c.bytes(1, uid).bytes(2, nickname).varint(10, static_cast<uint64_t>(followStatus));
  if (!customId.empty()) c.bytes(4, customId);
  if (!remark.empty()) c.bytes(27, remark);
  return c;
}

class ContactCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    ContactInbox::clear();
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-ffi-contact-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Nothing listens there: the relation download fails and leaves the store to the calls.
    setenv("WEVRA_WEB_API_HOST", "127.0.0.1:1", 1);
    option_.bytes(wire::kOptionUserId, "3003")
        .bytes(wire::kOptionLocalPath, dir_)
        .bytes(wire::kOptionToken, "tk")
        .varint(wire::kOptionUseToken, 1);
    Wire req;
    req.record(wire::kHandleReqOption, option_);
    handle_ = lib().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(lib().init(handle_, option_, &ContactInbox::callback), handle_);
  }
  void TearDown() override {
    lib().release(handle_);
    EXPECT_TRUE(lib().waitUntilReleased(handle_, option_, &ContactInbox::callback));
    // The handle is gone at once; the release thread closes the stores after it, deleting their journals
    // while a removal of the directory could be walking it.
    EXPECT_TRUE(waitForFilesClosedUnder(dir_));
    ContactInbox::clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The answer to reqId, as its ImCallbackResp.
  Fields call(int32_t type, int32_t reqId, uint32_t dataField, const Wire& record) {
    Wire data;
    data.record(dataField, record);
    lib().call(imCall(type, handle_, reqId, &data));
    Fields answer;
    EXPECT_TRUE(ContactInbox::waitUntil([&](const std::vector<Notification>& all) {
      for (const Notification& n : all) {
        const Fields notify = Fields::parse(n.bytes);
        const Fields cb = notify.record(wire::kNotifyCallbackData);
        if (notify.has(wire::kNotifyCallbackData) && cb.signedVarint(1) == reqId) {
          answer = cb.record(2);
          return true;
        }
      }
      return false;
    })) << "no answer to "
        << reqId;
    return answer;
  }
  void send(int32_t type, uint32_t dataField, const Wire& record) {
    Wire data;
    data.record(dataField, record);
    lib().call(imCall(type, handle_, 0, &data));
  }
  // The uids of the friends the combined search answers, in answer order.
  std::vector<std::string> searchFriends(const std::string& key, Fields* whole = nullptr) {
    Wire req;
    req.bytes(1, key).varint(2, 1);  // the limit of 1 changes nothing
    const Fields resp = call(51, ++reqId_, kDataCombinedSearchReq, req);
    const std::string result = text(resp, kRespCombinedSearch);
    if (whole != nullptr) *whole = Fields::parse(result);
    std::vector<std::string> uids;
    for (const std::string& hit : Fields::repeated(result, 1)) {
      uids.push_back(text(Fields::parse(hit).record(1), 1));
    }
    return uids;
  }
  // Polls reads until the store shows what a save posted before (the pool may run them in any order).
  bool waitForContact(const std::string& uid, const std::string& nickname) {
    for (int i = 0; i < 300; ++i) {
      Wire req;
      req.bytes(1, uid);
      const Fields c = call(15, ++reqId_, kDataGetContactReq, req).record(kRespContact);
      if (text(c, 1) == uid && text(c, 2) == nickname) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_;
  Wire option_;
  int32_t handle_ = -1;
  int32_t reqId_ = 100;
};

// The start-up indicator of the contact store (status 0) and the first contact-list event have arrived.
bool storeReadyAndListed(const std::vector<Notification>& all) {
  bool ready = false;
  bool listed = false;
  for (const Notification& n : all) {
    const Fields event = Fields::parse(n.bytes).record(wire::kNotifyEventData);
    const int64_t type = event.signedVarint(wire::kEventType);
    if (type == wire::kEventReport) {
      const Fields report = event.record(wire::kEventResp).record(wire::kRespReport);
      ready |= text(report, wire::kReportKey) == "nolva_im_pc_contact_db_init_state" &&
               report.signedVarint(wire::kReportStatus) == 0;
    }
    listed |= type == kEventContactsUpdate;
  }
  return ready && listed;
}

TEST_F(ContactCallsTest, StartUpReportsTheStoreAndAnnouncesTheStoredList) {
  ASSERT_TRUE(ContactInbox::waitUntil(storeReadyAndListed));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir_) / "3003" / "nolva_im_contact_db"));
}

TEST_F(ContactCallsTest, SaveReadListAndUpdate) {
  // Saves before the store is open are dropped.
  ASSERT_TRUE(ContactInbox::waitUntil(storeReadyAndListed));
  Wire save;
  save.record(1, contact("10", "ten", 2)).record(1, contact("9", "nine", 2)).record(1, contact("11", "eleven", 1));
  send(19, kDataSaveContactReq, save);
  ASSERT_TRUE(waitForContact("11", "eleven"));
  ASSERT_TRUE(waitForContact("9", "nine"));

  Wire unknown;
  unknown.bytes(1, "404");
  const Fields none = call(15, ++reqId_, kDataGetContactReq, unknown);
  EXPECT_TRUE(none.has(kRespContact));
  EXPECT_EQ(text(none.record(kRespContact), 1), "");

  Wire limit;
  limit.varint(1, 5);
  std::vector<std::string> friends;
  for (const std::string& c : Fields::repeated(text(call(20, ++reqId_, kDataGetFriendsReq, limit), kRespContactList), 1)) {
    friends.push_back(text(Fields::parse(c), 1));
  }
  EXPECT_EQ(friends, (std::vector<std::string>{"10", "9"}));

  Wire remark;
  remark.bytes(1, "11").varint(2, 0).bytes(3, "pal");
  send(48, kDataUpdateContactReq, remark);
  Wire follow;
  follow.bytes(1, "11").varint(2, 1).varint(4, 2);
  send(48, kDataUpdateContactReq, follow);
  bool updated = false;
  for (int i = 0; i < 300 && !updated; ++i) {
    Wire req;
    req.bytes(1, "11");
    const Fields c = call(15, ++reqId_, kDataGetContactReq, req).record(kRespContact);
    updated = text(c, 27) == "pal" && c.signedVarint(10) == 2 && text(c, 2) == "eleven";
    if (!updated) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(updated);
}

TEST_F(ContactCallsTest, CombinedSearchFindsFriendsRankedByTheNameThatMatched) {
  ASSERT_TRUE(ContactInbox::waitUntil(storeReadyAndListed));
  Wire save;
  save.record(1, contact("c1", "Alice Wong", 2))
      .record(1, contact("c2", "Bob", 2, "alice"))
      .record(1, contact("c3", "Alice Stranger", 1))
      .record(1, contact("c4", "Carol", 2, "", "alice"))
      .record(1, contact("c5", "王小明", 2))
      .record(1, contact("c6", "O'Brien \"Ob\"", 2))
      .record(1, contact("c7", "rock OR roll NEAR(x) col:umn", 2));
  send(19, kDataSaveContactReq, save);
  ASSERT_TRUE(waitForContact("c7", "rock OR roll NEAR(x) col:umn"));

  struct Case {
    std::string key;
    std::vector<std::string> uids;
  };
  const std::vector<Case> cases = {
      {"alice", {"c2", "c1", "c4"}},  // remark before nickname before custom id; c3 is no friend
      {"stranger", {}},
      {"王", {"c5"}},
      {"小明", {"c5"}},
      {"o'brien", {"c6"}},
      {"\"Ob\"", {"c6"}},
      {"'", {}},
      {"\"", {}},
      {"*", {}},
      {"OR", {"c7"}},
      {"NEAR(", {"c7"}},
      {"col:", {"c7"}},
      {"alice OR bob", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(searchFriends(c.key), c.uids) << "key " << c.key;
  }
  // The highlight of a remark hit names the matched part.
  Fields whole;
  ASSERT_EQ(searchFriends("alice", &whole).size(), 3u);
  EXPECT_EQ(text(Fields::parse(Fields::repeated(text(call(51, ++reqId_, kDataCombinedSearchReq, Wire().bytes(1, "alice")),
                                             kRespCombinedSearch),
                                        1)
                                   .front()),
                 4),
            "alice");

  Fields empty;
  EXPECT_TRUE(searchFriends("", &empty).empty());
  EXPECT_TRUE(empty.bytes.empty());  // three empty lists
}

// Every field of a contact the host saved comes back in the host record as saved, but avatarStrUrls, which is
// never carried; and an answer names the request by the reqId the host sent, a negative one included.
TEST_F(ContactCallsTest, EveryContactFieldComesBackAsSavedUnderTheHostsReqId) {
  ASSERT_TRUE(ContactInbox::waitUntil(storeReadyAndListed));
  struct TextField {
    uint32_t number;
    const char* value;
  };
  struct NumberField {
    uint32_t number;
    int64_t value;
  };
  const std::vector<TextField> texts = {
      {1, "77"},         {2, "nick"},         {3, "sig"},       {4, "custom"},  {5, "verify"},
      {6, "weibo"},      {14, "short"},       {16, "sec-77"},   {17, "name"},   {21, "enterprise"},
      {22, "live-name"}, {23, "live-avatar"}, {26, "role-tag"}, {27, "remark"},
  };
  const std::vector<NumberField> numbers = {
      {7, 3},  {8, 1},  {9, 5'000'000'000'123}, {10, 2}, {11, 1}, {12, 2}, {13, 1}, {15, 4},
      {18, 1}, {19, 6}, {20, 4'294'967'296},    {25, 1},
  };
  Wire c;
  for (const TextField& f : texts) c.bytes(f.number, f.value);
  for (const NumberField& f : numbers) c.varint(f.number, static_cast<uint64_t>(f.value));
  c.bytes(24, "not-carried");
  c.varint(28, 9).varint(28, 10'000'000'000);
  c.record(29, Wire().bytes(1, "small-uri").bytes(2, "https://s/1").bytes(2, "https://s/2"));
  c.record(30, Wire().bytes(1, "thumb-uri").bytes(2, "https://t/1"));
  send(19, kDataSaveContactReq, Wire().record(1, c));
  ASSERT_TRUE(waitForContact("77", "nick"));

  const int32_t reqIds[] = {-7, 0, 2'000'000'000};
  for (int32_t reqId : reqIds) {
    SCOPED_TRACE(reqId);
    const Fields back = call(15, reqId, kDataGetContactReq, Wire().bytes(1, "77")).record(kRespContact);
    for (const TextField& f : texts) EXPECT_EQ(text(back, f.number), f.value) << "field " << f.number;
    for (const NumberField& f : numbers) EXPECT_EQ(back.signedVarint(f.number), f.value) << "field " << f.number;
    EXPECT_FALSE(back.has(24));
    // im_role_ids comes packed: one run of varints.
    std::vector<int64_t> roles;
    const std::string packed = text(back, 28);
    uint64_t value = 0;
    int shift = 0;
    for (char ch : packed) {
      const auto byte = static_cast<uint8_t>(ch);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) {
        roles.push_back(static_cast<int64_t>(value));
        value = 0;
        shift = 0;
      }
    }
    EXPECT_EQ(roles, (std::vector<int64_t>{9, 10'000'000'000}));
    const Fields small = back.record(29);
    EXPECT_EQ(text(small, 1), "small-uri");
    EXPECT_EQ(Fields::repeated(text(back, 29), 2), (std::vector<std::string>{"https://s/1", "https://s/2"}));
    EXPECT_EQ(text(back.record(30), 1), "thumb-uri");
    EXPECT_EQ(Fields::repeated(text(back, 30), 2), std::vector<std::string>{"https://t/1"});
    ContactInbox::clear();
  }
}

// A name that is one long word (a pasted log, a hostile peer) is found and highlighted whole, and an
// opening mark in a name that is never closed does not hide the hit after it.
TEST_F(ContactCallsTest, CombinedSearchHighlightsNamesOfAnyLength) {
  ASSERT_TRUE(ContactInbox::waitUntil(storeReadyAndListed));
  const std::string word(100000, 'a');
  const std::string unclosed = "[%" + std::string(100000, 'b') + " zed";
  Wire save;
  save.record(1, contact("long", word, 2)).record(1, contact("open", unclosed, 2));
  send(19, kDataSaveContactReq, save);
  ASSERT_TRUE(waitForContact("open", unclosed));
  ASSERT_TRUE(waitForContact("long", word));

  // The nickname highlight of each friend hit, by uid.
  auto highlights = [&](const std::string& key) {
    std::vector<std::pair<std::string, std::string>> hits;
    for (const std::string& hit : Fields::repeated(text(call(51, ++reqId_, kDataCombinedSearchReq, Wire().bytes(1, key)),
                                                        kRespCombinedSearch),
                                                   1)) {
      const Fields meta = Fields::parse(hit);
      hits.emplace_back(text(meta.record(1), 1), text(meta, 2));
    }
    return hits;
  };
  using Hits = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(highlights("aaaa"), (Hits{{"long", word}}));
  EXPECT_EQ(highlights("zed"), (Hits{{"open", "zed"}}));
}

}  // namespace
}  // namespace wevra::test

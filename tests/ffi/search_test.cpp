// Searching the messages of one conversation (call type 52) as a host does, through the three entry points:
// hits newest first with their highlight and the conversation's core info, bounded by the cursor and the
// limit, other conversations and recalled-style noise left out, and keys that would be operators or quotes
// in a raw full-text query searched as plain text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/ffi/sync_host.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;

Library& lib() { return Library::get(); }
using SearchInbox = Inbox<31>;
using OfflineInbox = Inbox<32>;

constexpr int32_t kCallCreateLocal = 27;
constexpr int32_t kCallSearchInConv = 52;
constexpr int32_t kCallCombinedSearch = 51;
constexpr uint32_t kDataCombinedSearchReq = 50;
constexpr uint32_t kRespCombinedSearch = 50;
constexpr uint32_t kDataSendMessageReq = 4;
constexpr uint32_t kDataSearchInConvReq = 51;
constexpr uint32_t kRespSendMessage = 10;
constexpr uint32_t kRespSearchInConv = 51;
constexpr uint32_t kCallbackReqId = 1;
constexpr uint32_t kCallbackResp = 2;
// Start-up done, announced whether or not the first pull worked (here it never can: no server).
constexpr int32_t kEventDataInit = 2;
// SearchMsgMeta.
constexpr uint32_t kHitClientId = 1;
constexpr uint32_t kHitConvId = 3;
constexpr uint32_t kHitIndex = 5;
constexpr uint32_t kHitCoreInfo = 11;
constexpr uint32_t kHitHighlight = 12;
// SearchConvMeta.
constexpr uint32_t kConvHitId = 2;
constexpr uint32_t kConvHitHighlight = 7;

const std::string kConv = "0:1:1:7";
const std::string kOtherConv = "0:1:1:8";
const std::string kUser = "7";

// The answer of one request id: the ImCallbackResp, or nothing yet.
const Notification* answerFor(const std::vector<Notification>& got, int64_t reqId, Fields* resp) {
  for (const Notification& n : got) {
    const Fields notify = Fields::parse(n.bytes);
    if (!notify.has(wire::kNotifyCallbackData)) continue;
    const Fields data = notify.record(wire::kNotifyCallbackData);
    if (data.signedVarint(kCallbackReqId) != reqId) continue;
    if (resp != nullptr) *resp = data.record(kCallbackResp);
    return &n;
  }
  return nullptr;
}

class SearchInConvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    SearchInbox::clear();
    OfflineInbox::clear();
    dir_ = fs::temp_directory_path() / ("wevra_ffi_search_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (handle_ > 0) {
      lib().release(handle_);
      EXPECT_TRUE(lib().waitUntilReleased(handle_, option(), &OfflineInbox::callback));
      EXPECT_TRUE(eventually([&] { return openFilesUnder(dir_).empty(); }));
    }
    SearchInbox::clear();
    OfflineInbox::clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // No server: everything here is local.
  Wire option() const {
    Wire o;
    o.bytes(wire::kOptionUserId, kUser)
        .bytes(wire::kOptionLocalPath, dir_.string())
        .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws");
    return o;
  }

  int32_t startInstance(auto callback) {
    Wire req;
    req.record(wire::kHandleReqOption, option());
    const int32_t handle = lib().getHandle(req);
    if (handle <= 0 || lib().init(handle, option(), callback) != handle) return -1;
    return handle;
  }
  template <class In>
  static bool waitStarted() {
    return In::waitUntil([](const std::vector<Notification>& got) {
      for (const Notification& n : got) {
        const Fields notify = Fields::parse(n.bytes);
        if (notify.has(wire::kNotifyEventData) &&
            notify.record(wire::kNotifyEventData).signedVarint(wire::kEventType) == kEventDataInit) {
          return true;
        }
      }
      return false;
    });
  }

  // Creates the stores, puts both conversations into them while no instance holds them (the test's own
  // copy of the store engine must never open them beside the library's), then starts the instance for good.
  void start() {
    const int32_t first = startInstance(&OfflineInbox::callback);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitStarted<OfflineInbox>());
    lib().release(first);
    ASSERT_TRUE(lib().waitUntilReleased(first, option(), &OfflineInbox::callback));
    ASSERT_TRUE(eventually([&] { return openFilesUnder(dir_).empty(); }));
    for (const std::string& id : {kConv, kOtherConv}) {
      ASSERT_TRUE(runInUserStore(dir_ / kUser / "nolva_im_conv_db", kUser,
                                 "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, "
                                 "last_msg_create_time, is_folded, is_in_stranger_box, coreinfo) VALUES ('" +
                                     id + "', 1, 1, 0, 1, 1000, 1000, 0, 0, '{\"name\":\"room " + id + "\"}')"));
    }
    handle_ = startInstance(&SearchInbox::callback);
    ASSERT_GT(handle_, 0);
    ASSERT_TRUE(waitStarted<SearchInbox>());
  }

  // Creates a local text message; its client id and index.
  std::pair<std::string, int64_t> create(const std::string& convId, const std::string& words) {
    const int32_t reqId = ++reqId_;
    Wire data;
    data.record(kDataSendMessageReq, Wire().bytes(1, convId).bytes(2, "{\"text\":\"" + words + "\"}").varint(8, 7));
    lib().call(imCall(kCallCreateLocal, handle_, reqId, &data));
    Fields resp;
    if (!SearchInbox::waitUntil(
            [&](const std::vector<Notification>& got) { return answerFor(got, reqId, &resp) != nullptr; })) {
      return {};
    }
    const Fields message = resp.record(kRespSendMessage).record(3);
    return {text(message, 19), message.signedVarint(11)};
  }

  // The hits of one search, in answer order; each as its record.
  std::vector<Fields> search(const std::string& key, const std::string& convId, int64_t cursor, int32_t limit) {
    const int32_t reqId = ++reqId_;
    Wire req;
    req.bytes(1, key).bytes(2, convId).varint(3, static_cast<uint64_t>(cursor)).varint(4, static_cast<uint64_t>(limit));
    Wire data;
    data.record(kDataSearchInConvReq, req);
    lib().call(imCall(kCallSearchInConv, handle_, reqId, &data));
    Fields resp;
    std::vector<Fields> hits;
    if (!SearchInbox::waitUntil(
            [&](const std::vector<Notification>& got) { return answerFor(got, reqId, &resp) != nullptr; })) {
      ADD_FAILURE() << "no answer to the search for " << key;
      return hits;
    }
    EXPECT_TRUE(resp.has(kRespSearchInConv));
    for (const std::string& raw : Fields::repeated(text(resp, kRespSearchInConv), 1)) hits.push_back(Fields::parse(raw));
    return hits;
  }
  static std::vector<std::string> idsOf(const std::vector<Fields>& hits) {
    std::vector<std::string> ids;
    for (const Fields& hit : hits) ids.push_back(text(hit, kHitClientId));
    return ids;
  }

  fs::path dir_;
  int32_t handle_ = -1;
  int32_t reqId_ = 500;
};

TEST_F(SearchInConvTest, HitsComeNewestFirstWithinTheCursorAndLimit) {
  start();
  const auto oldest = create(kConv, "budget for the trip");
  const auto lunch = create(kConv, "lunch plans");
  const auto middle = create(kConv, "the budget review");
  const auto newest = create(kConv, "budget approved");
  create(kOtherConv, "budget elsewhere");
  ASSERT_FALSE(newest.first.empty());
  constexpr int64_t kFromTheEnd = std::numeric_limits<int32_t>::max();

  const std::vector<Fields> all = search("budget", kConv, kFromTheEnd, 10);
  EXPECT_EQ(idsOf(all), (std::vector<std::string>{newest.first, middle.first, oldest.first}));
  for (const Fields& hit : all) {
    EXPECT_EQ(text(hit, kHitConvId), kConv);
    EXPECT_NE(text(hit, kHitHighlight).find("budget"), std::string::npos) << text(hit, kHitHighlight);
    EXPECT_NE(text(hit, kHitCoreInfo).find("\"name\":\"room " + kConv + "\""), std::string::npos);
  }
  EXPECT_EQ(all.empty() ? 0 : all[0].signedVarint(kHitIndex), newest.second);

  struct Case {
    const char* name;
    std::string key;
    std::string convId;
    int64_t cursor;
    int32_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"the limit keeps the newest", "budget", kConv, kFromTheEnd, 1, {newest.first}},
      {"the cursor is an exclusive upper index", "budget", kConv, newest.second, 10, {middle.first, oldest.first}},
      {"another word", "lunch", kConv, kFromTheEnd, 10, {lunch.first}},
      {"nothing matches", "dinner", kConv, kFromTheEnd, 10, {}},
      {"an empty key answers nothing", "", kConv, kFromTheEnd, 10, {}},
      {"an unknown conversation answers nothing", "budget", "0:1:1:999", kFromTheEnd, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idsOf(search(c.key, c.convId, c.cursor, c.limit)), c.ids);
  }
}

// Searches posted at once after init run beside the store start-up: they answer (as for stores that are
// not open yet, or with what they find), and once the start-up is done they find what is stored.
TEST_F(SearchInConvTest, SearchesPostedRightAfterInitAnswer) {
  start();
  const std::string budget = create(kConv, "budget review").first;
  ASSERT_FALSE(budget.empty());
  lib().release(handle_);
  ASSERT_TRUE(lib().waitUntilReleased(handle_, option(), &SearchInbox::callback));
  ASSERT_TRUE(eventually([&] { return openFilesUnder(dir_).empty(); }));
  SearchInbox::clear();

  handle_ = startInstance(&SearchInbox::callback);
  ASSERT_GT(handle_, 0);
  const int32_t combinedId = ++reqId_;
  Wire combined;
  combined.record(kDataCombinedSearchReq, Wire().bytes(1, "budget"));
  lib().call(imCall(kCallCombinedSearch, handle_, combinedId, &combined));
  const std::vector<Fields> early = search("budget", kConv, std::numeric_limits<int32_t>::max(), 10);
  EXPECT_LE(early.size(), 1u);
  EXPECT_TRUE(SearchInbox::waitUntil(
      [&](const std::vector<Notification>& got) { return answerFor(got, combinedId, nullptr) != nullptr; }));

  ASSERT_TRUE(waitStarted<SearchInbox>());
  EXPECT_EQ(idsOf(search("budget", kConv, std::numeric_limits<int32_t>::max(), 10)), std::vector<std::string>{budget});
}

// Keys that a raw query would read as quotes, operators, prefixes or column filters are searched as the
// text they are: they find the messages that hold that text and nothing else, and the store stays whole.
TEST_F(SearchInConvTest, HostileKeysAreSearchedAsPlainText) {
  start();
  // Contents are JSON texts: quotes inside are escaped for it.
  const std::string quoted = create(kConv, "O'Brien said \\\"hi\\\"").first;
  const std::string operators = create(kConv, "rock OR roll NEAR(x) col:umn").first;
  const std::string budget = create(kConv, "budget review").first;
  const std::string lunch = create(kConv, "lunch plans").first;
  ASSERT_FALSE(lunch.empty());
  constexpr int64_t kFromTheEnd = std::numeric_limits<int32_t>::max();
  struct Case {
    std::string key;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"o'brien", {quoted}},
      {"\"hi\"", {quoted}},
      {"'", {}},
      {"\"", {}},
      {"*", {}},
      {"OR", {operators}},
      {"NEAR(", {operators}},
      {"col:", {operators}},
      {"budget OR lunch", {}},
      {"budget\" OR \"lunch", {}},
      // Words match as prefixes while the user types; a star of the key's own adds nothing.
      {"lun*", {lunch}},
      {"l*ch", {}},
      {"budget'); DROP TABLE message_meta; --", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idsOf(search(c.key, kConv, kFromTheEnd, 10)), c.ids) << "key " << c.key;
  }
  EXPECT_EQ(idsOf(search("budget", kConv, kFromTheEnd, 10)), std::vector<std::string>{budget});
}

// Against the server program: a text that reaches the stores in a push or a conversation record is one
// long word, opens a highlight mark it never closes, or holds NUL bytes around its word; every search finds
// it and highlights its hit.
class SearchPushedTextTest : public sync::SyncHost<42> {
 protected:
  using Hits = std::vector<std::pair<std::string, std::string>>;  // (id, highlight)

  // The answer to one call, as its ImCallbackResp.
  Fields answer(int32_t type, uint32_t dataField, const Wire& record) {
    const int32_t reqId = ++reqId_;
    Wire data;
    data.record(dataField, record);
    Library::get().call(imCall(type, handle_, reqId, &data));
    Fields resp;
    EXPECT_TRUE(Events::waitUntil(
        [&](const std::vector<Notification>& got) { return answerFor(got, reqId, &resp) != nullptr; }))
        << "no answer to call " << type;
    return resp;
  }
  static Hits hitsOf(const std::string& list, uint32_t field, uint32_t idField, uint32_t highlightField) {
    Hits hits;
    for (const std::string& raw : Fields::repeated(list, field)) {
      const Fields hit = Fields::parse(raw);
      hits.emplace_back(text(hit, idField), text(hit, highlightField));
    }
    return hits;
  }
  Hits inConv(const std::string& key) {
    Wire req;
    req.bytes(1, key).bytes(2, convId(0)).varint(3, std::numeric_limits<int32_t>::max()).varint(4, 10);
    return hitsOf(text(answer(kCallSearchInConv, kDataSearchInConvReq, req), kRespSearchInConv), 1, kHitClientId,
                  kHitHighlight);
  }
  // The combined search's message hits and conversation hits.
  std::pair<Hits, Hits> combined(const std::string& key) {
    const std::string result =
        text(answer(kCallCombinedSearch, kDataCombinedSearchReq, Wire().bytes(1, key)), kRespCombinedSearch);
    return {hitsOf(result, 2, kHitClientId, kHitHighlight), hitsOf(result, 3, kConvHitId, kConvHitHighlight)};
  }

  int32_t reqId_ = 900;
};

TEST_F(SearchPushedTextTest, LongWordsUnclosedMarksAndNulBytesAreHighlightedInEverySearch) {
  using namespace std::string_literals;
  const std::string word(100000, 'a');
  const std::string name(100000, 'n');
  const std::string unclosed = "[%" + std::string(100000, 'b') + " zed";
  const std::string nul = "x\0 memo\0 after"s;  // \u0000 in the content's JSON
  control_.seed({{"conversations",
                  {{{"id", convId(0)}, {"short_id", 100}, {"type", 1}, {"inbox_type", 0}, {"members", {kUser, 6006}},
                    {"name", name}}}}});
  launch();
  ASSERT_TRUE(waitForDataInit());
  ASSERT_TRUE(control_.waitForConnections(kUser, 1));
  for (const auto& [clientId, words] :
       {std::pair<std::string, std::string>{"long-1", word}, {"open-1", unclosed}, {"nul-1", nul}}) {
    control_.message({{"conversation_id", convId(0)},
                      {"sender", 6006},
                      {"content", nlohmann::json{{"text", words}}.dump()},
                      {"client_message_id", clientId}});
  }
  ASSERT_TRUE(Events::waitUntil([](const std::vector<Notification>& all) {
    bool longOne = false;
    bool openOne = false;
    bool nulOne = false;
    for (const sync::HostEvent& e : sync::hostEvents(all)) {
      longOne = longOne || e.resp.find("long-1") != std::string::npos;
      openOne = openOne || e.resp.find("open-1") != std::string::npos;
      nulOne = nulOne || e.resp.find("nul-1") != std::string::npos;
    }
    return longOne && openOne && nulOne;
  }));

  EXPECT_EQ(inConv("aaaa"), (Hits{{"long-1", word}}));
  EXPECT_EQ(inConv("zed"), (Hits{{"open-1", "zed"}}));
  EXPECT_EQ(combined("aaaa").first, (Hits{{"long-1", word}}));
  EXPECT_EQ(combined("zed").first, (Hits{{"open-1", "zed"}}));
  EXPECT_EQ(inConv("memo"), (Hits{{"nul-1", "memo"}}));
  EXPECT_EQ(combined("memo").first, (Hits{{"nul-1", "memo"}}));
  EXPECT_EQ(combined("nnnn").second, (Hits{{convId(0), name}}));
}

}  // namespace
}  // namespace wevra::test

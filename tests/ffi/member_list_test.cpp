// Group members as a host sees them through the three entry points, against the local IM server: the member
// tables join the conversation store, the member list answers from the table (downloading the rest of the
// list page by page when asked), and the add and remove calls reach the server and answer as it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ffi/member_fixture.h"

namespace wevra::test::member {
namespace {

constexpr const char* kBigGroup = "g-big";
constexpr int64_t kBigShortId = 9001;
constexpr const char* kSmallGroup = "g-small";
constexpr int64_t kSmallShortId = 9002;
// Neither the store nor the server knows it, so no sync path can bring it in while the cases run.
constexpr const char* kUnstoredGroup = "g-nowhere";
// The stored first page held the first three members; the rest start at this cursor.
constexpr int64_t kFirstPageCursor = 3;
constexpr int64_t kBigGroupSize = 150;

// Groups of kBigGroupSize members, each downloaded under one paging style of the server. The stored first
// page held the first three members and names the rest by the cursor of its style.
struct PagingGroup {
  const char* id;
  int64_t shortId;
  int64_t firstCursor;
};
constexpr PagingGroup kPagingGroups[] = {{"g-empty", 9101, 3},
                                         {"g-fall", 9102, kBigGroupSize - 3},  // the members left
                                         {"g-repeat", 9103, 3},
                                         {"g-cycle", 9104, 3},
                                         {"g-endless", 9105, 3}};

class MemberListTest : public MemberFixture<41> {
 protected:
  // The members of a group of kBigGroupSize: the user, then 1001 up.
  static std::vector<int64_t> bigGroupMembers() {
    std::vector<int64_t> members = {kUser};
    for (int64_t id = 1001; static_cast<int64_t>(members.size()) < kBigGroupSize; ++id) members.push_back(id);
    return members;
  }

  nlohmann::json seedExtra() override {
    const std::vector<int64_t> big = bigGroupMembers();
    nlohmann::json conversations = {
        {{"id", kBigGroup}, {"short_id", kBigShortId}, {"type", 2}, {"members", big}, {"owner", kUser}},
        {{"id", kSmallGroup}, {"short_id", kSmallShortId}, {"type", 2}, {"members", {kUser, 1002, 1003}}}};
    for (const PagingGroup& group : kPagingGroups) {
      conversations.push_back({{"id", group.id}, {"short_id", group.shortId}, {"type", 2}, {"members", big}});
    }
    return {{"conversations", conversations},
            {"member_profiles",
             {{{"conversation_id", kBigGroup}, {"user_id", 1004}, {"alias", "it's"}, {"sec_uid", "sec-1004"}}}}};
  }

  void SetUp() override {
    MemberFixture::SetUp();
    if (HasFatalFailure()) return;
    // The first-launch pull would store the server's own first pages (every member on it) over the rows
    // written below: it is refused, so the stores hold exactly what an earlier session left.
    ASSERT_TRUE(control().override({{"cmd", 2043}, {"status_code", 5}}));
    prepareStores([](Store& store) {
      // The member tables are part of the conversation store from its first open.
      EXPECT_EQ(store.column("SELECT name FROM pragma_table_info('PARTICIPANT')"),
                (std::vector<std::string>{"user_id", "sort_order", "role", "conversation_id", "alias", "sec_uid",
                                          "deleted", "blocked", "leftBlockTime"}));
      EXPECT_EQ(store.column("SELECT name FROM pragma_table_info('READINDEX')"),
                (std::vector<std::string>{"conversation_id", "user_id", "min_index", "read_index"}));
      const std::string page =
          R"({"cursor":")" + std::to_string(kFirstPageCursor) + R"(","hasMore":true,"participants":[]})";
      store.exec(convRowSql(kBigGroup, kBigShortId, 2, 300, page));
      store.exec(convRowSql(kSmallGroup, kSmallShortId, 2, 200, R"({"cursor":"3","hasMore":false,"participants":[]})"));
      int64_t sortOrder = 100;
      for (const PagingGroup& group : kPagingGroups) {
        store.exec(convRowSql(
            group.id, group.shortId, 2, sortOrder--,
            R"({"cursor":")" + std::to_string(group.firstCursor) + R"(","hasMore":true,"participants":[]})"));
      }
    });
    if (HasFatalFailure()) return;
    // With that pull refused no first screen is announced; the end of the start-up synchronisation is.
    launchToTheEndOfStartUp();
    if (HasFatalFailure()) return;
    control().clearObserved();
  }

  std::vector<nlohmann::json> requestsOf(int32_t cmd) {
    std::vector<nlohmann::json> out;
    for (const auto& r : control().observedOf(cmd)) out.push_back(r["body"]["body"]);
    return out;
  }
};

Wire memberListReq(const std::string& convId, bool refresh) {
  Wire req;
  req.bytes(1, convId).varint(2, refresh ? 1 : 0);
  Wire data;
  data.record(kDataGetMemberListReq, req);
  return data;
}

TEST_F(MemberListTest, MemberListAnswersFromTheTableAndDownloadsTheRestWhenAsked) {
  struct Case {
    const char* name;
    std::string convId;
    bool refresh;
    nlohmann::json answerOverride;  // null: the server answers as it is
    std::vector<int64_t> expectedCursors;
    size_t expectedMembers;
  };
  const std::vector<Case> cases = {
      {"no refresh reads the empty table", kBigGroup, false, nullptr, {}, 0},
      {"refresh pages from the first page's cursor to the end",
       kBigGroup,
       true,
       nullptr,
       {kFirstPageCursor, kFirstPageCursor + 100},
       kBigGroupSize - kFirstPageCursor},
      {"a conversation that is not stored still answers", kUnstoredGroup, true, nullptr, {}, 0},
      {"a first page that says no more asks nothing", kSmallGroup, true, nullptr, {}, 0},
      // A server that hands out its cursor again must not keep the download going.
      {"a cursor that does not advance ends the download",
       kBigGroup,
       true,
       {{"cmd", 605},
        {"body", {{"conversation_participants_body", {{"participants_page", {{"cursor", kFirstPageCursor}}}}}}}},
       {kFirstPageCursor},
       kBigGroupSize - kFirstPageCursor},
      {"a refused page ends the download, the stored members answer",
       kBigGroup,
       true,
       {{"cmd", 605}, {"status_code", 5}, {"times", 1}},
       {kFirstPageCursor},
       kBigGroupSize - kFirstPageCursor},
  };
  int32_t reqId = 100;
  // The start-up's member pass downloads the lists of the conversations in the cache when it runs. Stored
  // ones enter it only when a conversation list is loaded, which neither these calls nor this start-up do (its
  // pull is refused, and the earlier session ran the day's read-badge audit), so every page below is the case's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control().clearOverrides();
    control().clearObserved();
    if (!c.answerOverride.is_null()) {
      ASSERT_TRUE(control().override(c.answerOverride));
    }
    const Wire data = memberListReq(c.convId, c.refresh);
    call(kCallGetMemberList, ++reqId, &data);
    auto answer = answerTo(reqId);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->member, kRespMemberList);
    const Fields list = Fields::parse(answer->bytes);
    EXPECT_EQ(list.bytes.count(1) ? list.bytes.at(1) : "", c.convId);
    const std::vector<MemberRecord> members = membersOf(answer->bytes);
    EXPECT_EQ(members.size(), c.expectedMembers);

    std::vector<int64_t> ordered;
    for (const auto& body : requestsOf(605)) {
      const auto& page = body["conversation_participants_body"];
      EXPECT_EQ(page["conversation_id"], kBigGroup);
      EXPECT_EQ(page["conversation_short_id"], kBigShortId);
      EXPECT_EQ(page["conversation_type"], 2);
      EXPECT_EQ(page["limit"], 100);
      ordered.push_back(page["cursor"].get<int64_t>());
    }
    EXPECT_EQ(ordered, c.expectedCursors);
    if (c.expectedMembers > 0) {
      auto it = std::find_if(members.begin(), members.end(), [](const MemberRecord& m) { return m.userId == 1004; });
      ASSERT_NE(it, members.end());
      EXPECT_EQ(it->alias, "it's");
      EXPECT_EQ(it->secUid, "sec-1004");
    }
  }
}

// The server may page the list with cursors that fall, or hand out pages without members that claim more:
// the download goes on through them. It ends where the server says the list ends, before it would send a
// cursor again (a server that stands still or cycles), or at its page cap, and the member list answers with
// every member those pages brought.
TEST_F(MemberListTest, MemberDownloadGoesOnUntilTheServerEndsTheListRepeatsACursorOrThePageCap) {
  constexpr int64_t kAfterEmptyPage = int64_t{1} << 52;  // the server's cursor of the page after an empty one
  constexpr size_t kMaxPages = 1000;                     // the download's page cap
  std::vector<int64_t> endless = {3, 103};
  for (int64_t cursor = kBigGroupSize; endless.size() < kMaxPages; ++cursor) endless.push_back(cursor);
  struct Case {
    const char* name;
    const char* convId;
    nlohmann::json paging;
    std::vector<int64_t> expectedCursors;
    int64_t endPosition;  // the members stored are those at positions 3 up to this one
  };
  const std::vector<Case> cases = {
      {"an empty page that claims more comes before every page",
       "g-empty",
       {{"style", "empty_more"}},
       {3, 3 | kAfterEmptyPage, 103, 103 | kAfterEmptyPage},
       kBigGroupSize},
      {"cursors that fall", "g-fall", {{"style", "falling"}, {"page_size", 40}}, {147, 107, 67, 27}, kBigGroupSize},
      {"the second page names its own cursor again",
       "g-repeat",
       {{"style", "repeat"}, {"nth", 2}, {"page_size", 40}},
       {3, 43},
       83},
      {"the third page names the first cursor",
       "g-cycle",
       {{"style", "cycle"}, {"nth", 3}, {"page_size", 40}},
       {3, 43, 83},
       123},
      {"pages that never end", "g-endless", {{"style", "endless"}}, endless, kBigGroupSize},
  };
  const std::vector<int64_t> big = bigGroupMembers();
  int32_t reqId = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control().clearObserved();
    nlohmann::json paging = c.paging;
    paging["cmd"] = 605;
    ASSERT_TRUE(control().post("paging", paging).value("ok", false));
    const Wire data = memberListReq(c.convId, true);
    call(kCallGetMemberList, ++reqId, &data);
    auto answer = answerTo(reqId, std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->member, kRespMemberList);

    std::vector<int64_t> cursors;
    for (const auto& body : requestsOf(605)) {
      const auto& page = body["conversation_participants_body"];
      EXPECT_EQ(page["conversation_id"], c.convId);
      cursors.push_back(page["cursor"].get<int64_t>());
    }
    EXPECT_EQ(cursors, c.expectedCursors);
    std::vector<int64_t> stored;
    for (const MemberRecord& m : membersOf(answer->bytes)) stored.push_back(m.userId);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, std::vector<int64_t>(big.begin() + 3, big.begin() + c.endPosition));
  }
}

Wire addReq(const std::string& convId, int64_t shortId, const std::vector<std::string>& participants) {
  Wire req;
  req.bytes(1, convId).varint(2, static_cast<uint64_t>(shortId)).varint(3, 2);
  for (const std::string& p : participants) req.bytes(4, p);
  req.record(5, Wire().bytes(1, "source").bytes(2, "test"));
  Wire data;
  data.record(kDataAddParticipantsReq, req);
  return data;
}

Wire removeReq(const std::string& convId, const std::vector<std::string>& participants) {
  Wire req;
  req.bytes(1, convId);
  for (const std::string& p : participants) req.bytes(2, p);
  Wire data;
  data.record(kDataRemoveParticipantsReq, req);
  return data;
}

TEST_F(MemberListTest, AddAndRemoveReachTheServerAndAnswerOnlyWhatItAccepted) {
  struct Case {
    const char* name;
    int32_t type;
    Wire data;
    nlohmann::json answerOverride;
    int32_t cmd;
    // null: no request expected
    nlohmann::json expectedBody;
    uint32_t expectedAnswer;  // 0: no answer
  };
  const std::vector<Case> cases = {
      // Texts that are not user ids are dropped rather than sent as uid 0.
      {"add sends the parsable ids to the default inbox",
       kCallAddParticipants,
       addReq(kSmallGroup, kSmallShortId, {"1200", "abc", "1201"}),
       nullptr,
       650,
       {{"conversation_id", kSmallGroup},
        {"conversation_short_id", kSmallShortId},
        {"conversation_type", 2},
        {"participants", {1200, 1201}}},
       kRespAddParticipants},
      {"a refused add is not answered",
       kCallAddParticipants,
       addReq(kSmallGroup, kSmallShortId, {"1300"}),
       {{"cmd", 650}, {"status_code", 5}},
       650,
       {{"conversation_id", kSmallGroup},
        {"conversation_short_id", kSmallShortId},
        {"conversation_type", 2},
        {"participants", {1300}}},
       0},
      {"remove sends the stored conversation's ids",
       kCallRemoveParticipants,
       removeReq(kSmallGroup, {"1002", "x"}),
       nullptr,
       651,
       {{"conversation_id", kSmallGroup},
        {"conversation_short_id", kSmallShortId},
        {"conversation_type", 2},
        {"participants", {1002}}},
       kRespChangeConversation},
      {"a refused remove is not answered",
       kCallRemoveParticipants,
       removeReq(kSmallGroup, {"1003"}),
       {{"cmd", 651}, {"status_code", 5}},
       651,
       {{"conversation_id", kSmallGroup},
        {"conversation_short_id", kSmallShortId},
        {"conversation_type", 2},
        {"participants", {1003}}},
       0},
      {"remove in a conversation that is not stored sends nothing", kCallRemoveParticipants,
       removeReq(kUnstoredGroup, {"1002"}), nullptr, 651, nullptr, 0},
  };
  int32_t reqId = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control().clearOverrides();
    control().clearObserved();
    Box::clear();
    if (!c.answerOverride.is_null()) {
      ASSERT_TRUE(control().override(c.answerOverride));
    }
    const int32_t id = ++reqId;
    call(c.type, id, &c.data);
    if (!c.expectedBody.is_null()) {
      ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json& all) {
        return std::any_of(all.begin(), all.end(), [&](const nlohmann::json& r) { return r["cmd"] == c.cmd; });
      }));
      const auto requests = control().observedOf(c.cmd);
      const auto& request = requests.back();
      const char* bodyKey =
          c.cmd == 650 ? "conversation_add_participants_body" : "conversation_remove_participants_body";
      const auto& body = request["body"]["body"][bodyKey];
      for (const auto& [key, value] : c.expectedBody.items()) EXPECT_EQ(body[key], value) << key;
      EXPECT_EQ(request["body"]["inbox_type"], c.cmd == 650 ? 1 : 0);
    }
    // A later call that always answers: by its answer the earlier one had its turn on the server.
    const Wire probe = memberListReq(kSmallGroup, false);
    call(kCallGetMemberList, id + 1000, &probe);
    ASSERT_TRUE(answerTo(id + 1000).has_value());
    if (c.expectedAnswer == 0) {
      EXPECT_FALSE(answerTo(id, std::chrono::milliseconds(300)).has_value());
      if (c.expectedBody.is_null()) {
        EXPECT_TRUE(control().observedOf(c.cmd).empty());
      }
      continue;
    }
    auto answer = answerTo(id);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->member, c.expectedAnswer);
    const Fields payload = Fields::parse(answer->bytes);
    if (c.expectedAnswer == kRespAddParticipants) {
      EXPECT_EQ(repeatedVarints(answer->bytes, 1), (std::vector<int64_t>{1200, 1201}));
    } else {
      EXPECT_EQ(payload.bytes.count(1) ? payload.bytes.at(1) : "", kSmallGroup);
      EXPECT_FALSE(payload.has(2));  // errMsg empty
      // The server's member-change command comes back over the long connection and removes the member
      // locally.
      ASSERT_TRUE(Box::waitUntil([](const std::vector<Notification>& all) {
        return !eventsOf(all, kEventRemoveMembers, kRespRemoveMembers).empty();
      }));
      const std::string removed = eventsOf(Box::snapshot(), kEventRemoveMembers, kRespRemoveMembers).front();
      EXPECT_EQ(Fields::parse(removed).bytes.at(1), kSmallGroup);
      EXPECT_EQ(repeatedVarints(removed, 2), (std::vector<int64_t>{1002}));
    }
  }
}

}  // namespace
}  // namespace wevra::test::member

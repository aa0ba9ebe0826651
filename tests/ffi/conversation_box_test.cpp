// The loads of the local conversation list, the fold box and the stranger box (37, 47, 53, 54, 56, 57, 58)
// and the draft time (35), as a host sees them. The conversations are written into the user's store while
// no instance holds it, the way an earlier session would have left them.

#include <cstdio>

#include "tests/ffi/conversation_host.h"
#include "tests/ffi/store_key.h"

namespace wevra::test::conv {
namespace {

// Main list: sort orders 5000 to 1000; fold box: two, the one with the lower sort order has the newer last
// message; stranger box: two; one deleted conversation above them all.
constexpr const char* kRows =
    "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, last_msg_create_time, "
    "is_folded, is_in_stranger_box, deleted) VALUES "
    "('g:a', 11, 2, 0, 1, 5000, 5000, 0, 0, 0), ('g:b', 12, 2, 0, 1, 4000, 4000, 0, 0, 0), "
    "('g:c', 13, 2, 0, 1, 3000, 3000, 0, 0, 0), ('g:d', 14, 2, 0, 1, 2000, 2000, 0, 0, 0), "
    "('g:e', 15, 2, 0, 1, 1000, 1000, 0, 0, 0), ('g:del', 16, 2, 0, 1, 6000, 6000, 0, 0, 1), "
    "('g:f1', 21, 2, 0, 1, 2500, 2500, 1, 0, 0), ('g:f2', 22, 2, 0, 1, 1500, 3500, 1, 0, 0), "
    "('0:1:31:5005', 31, 1, 0, 1, 900, 900, 0, 1, 0), ('0:1:32:5005', 32, 1, 0, 1, 800, 800, 0, 1, 0)";

class ConversationBoxTest : public ConversationHostTest {
 protected:
  void SetUp() override {
    ConversationHostTest::SetUp();
    startServer(nlohmann::json::object());
    // Pre-init makes the stores; release closes them; then the rows go in and the instance starts again.
    Wire req;
    req.varint(wire::kHandleReqNeedPreInit, 1).record(wire::kHandleReqOption, option());
    const int32_t handle = lib().getHandle(req);
    ASSERT_GT(handle, 0);
    const std::string userDir = dir_ + "/local/" + std::to_string(kUser);
    (void)eventually([&] { return std::filesystem::exists(userDir + "/nolva_im_conv_db"); });
    lib().release(handle);
    ASSERT_TRUE(lib().waitUntilReleased(handle, option(), &Inbox<31>::callback));
    waitForFilesClosedUnder(userDir);
    ASSERT_TRUE(runInUserStore(userDir + "/nolva_im_conv_db", std::to_string(kUser), kRows));
    launch();
  }

  std::vector<std::string> loadedIds(int32_t reqId) {
    const Answer a = answerTo(reqId);
    EXPECT_TRUE(a.resp.has(field::kConversationLoadResp));
    std::vector<std::string> ids;
    for (const std::string& c : Fields::repeated(text(a.resp, field::kConversationLoadResp), 1)) {
      ids.push_back(text(Fields::parse(c), field::kConvId));
    }
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST_F(ConversationBoxTest, MainListLoadsPageBySortOrderAndKeepOutBoxesAndDeletedOnes) {
  struct Case {
    const char* name;
    int64_t sortOrder;
    int32_t count;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"first page below everything", int64_t{1} << 40, 2, {"g:a", "g:b"}},
      {"next page from the lowest sort order held", 4000, 2, {"g:c", "g:d"}},
      {"the rest", 2000, 10, {"g:e"}},
      {"sort order 0", 0, 10, {}},
      {"count 0", 5000, 0, {}},
      {"a negative count", 5000, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire req;
    req.varint(1, static_cast<uint64_t>(c.sortOrder)).varint(2, static_cast<uint64_t>(static_cast<int64_t>(c.count)));
    EXPECT_EQ(loadedIds(call(type::kLoadMore, field::kLoadMoreReq, req)), c.expected);
  }
}

TEST_F(ConversationBoxTest, RangeLoadsIncludeBothEndsAndRefuseAnUpsideDownRange) {
  struct Case {
    int64_t begin;
    int64_t end;
    Ids expected;
  };
  for (const Case& c : std::vector<Case>{{4000, 2000, {"g:b", "g:c", "g:d"}}, {2000, 4000, {}}, {1000, 0, {}}}) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    Wire req;
    req.varint(1, static_cast<uint64_t>(c.begin)).varint(2, static_cast<uint64_t>(c.end));
    EXPECT_EQ(loadedIds(call(type::kRange, field::kRangeReq, req)), c.expected);
  }
}

TEST_F(ConversationBoxTest, BoxesLoadWholeOrTheirNewestByEvent) {
  EXPECT_EQ(loadedIds(call(type::kQueryFold)), (Ids{"g:f1", "g:f2"}));
  EXPECT_EQ(loadedIds(call(type::kQueryStranger)), (Ids{"0:1:31:5005", "0:1:32:5005"}));

  ConvInbox::clear();
  const int32_t lastFold = call(type::kLastFold);
  const int32_t lastStranger = call(type::kLastStranger);
  ASSERT_TRUE(waitEvent(type::kEventFoldConversation));
  ASSERT_TRUE(waitEvent(type::kEventStrangerConversation));
  // The fold box's newest is the one with the newest last message; the stranger box's the highest sort order.
  // The start-up's own announcement of the same box may still arrive after the clear on a slow machine.
  auto distinct = [](Ids ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  EXPECT_EQ(distinct(conversationEventIds(type::kEventFoldConversation)), Ids{"g:f2"});
  EXPECT_EQ(distinct(conversationEventIds(type::kEventStrangerConversation)), Ids{"0:1:31:5005"});
  // Neither answers its call.
  (void)storedId("g:a");
  EXPECT_TRUE(answersTo(lastFold).empty());
  EXPECT_TRUE(answersTo(lastStranger).empty());

  // One more stranger page: asked of the server in the stranger inbox from the stored load-more version down
  // to no lower bound, and answered with an empty payload once the page was handled.
  control_.clearObserved();
  const Answer more = answerTo(call(type::kMoreStranger));
  EXPECT_TRUE(more.hasResp);
  EXPECT_TRUE(more.respBytes.empty());
  const auto sent = requestsOf(2047);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("inbox_type", -1), 1);
  const auto& page = sent[0]["body"]["get_recent_stranger_message"];
  EXPECT_TRUE(page.contains("latest_stranger_version")) << page.dump();
  EXPECT_EQ(page.value("earliest_stranger_version", int64_t{-1}), 0);
  EXPECT_EQ(page.value("new_user", -1), 0);
}

TEST_F(ConversationBoxTest, DraftTimeAnnouncesTheConversationAndAnswersNothing) {
  ConvInbox::clear();
  const int32_t reqId = call(type::kDraftTime, field::kDraftTimeReq, Wire().bytes(1, "g:c").varint(2, 1700000000000));
  ASSERT_TRUE(waitEvent(type::kEventUpdateConversation));
  EXPECT_EQ(conversationEventIds(type::kEventUpdateConversation), Ids{"g:c"});
  (void)storedId("g:c");
  EXPECT_TRUE(answersTo(reqId).empty());
}

}  // namespace
}  // namespace wevra::test::conv

// The message completeness audit against the local server: a window fully present is reported complete
// without asking; a hole is asked about (302), repaired through the continuity checker (2041) and reported
// incomplete; the window, the daily gate, the server's bounds clamped to the window, and a failed repair
// that reports nothing and stores no time.
#include <gtest/gtest.h>

#include "sdk/sync/msg_complete_manager.h"
#include "sdk/utils/time_utils.h"
#include "tests/sync/check_fixture.h"

namespace wevra::test {
namespace {

constexpr char kConv[] = "0:1:1001:1002";

class MsgCompleteCheckTest : public CheckFixture {
 protected:
  // Six messages on the server; the fourth never reached my inbox. The continuity checker knows {1, 6}.
  void SetUp() override {
    CheckFixture::SetUp();
    serverConversation(kConv, 77);
    for (int i = 1; i <= 6; ++i) serverMessage(kConv, "m" + std::to_string(i), /*toMeToo=*/i != 4);
    open();
    ASSERT_TRUE(operate()->isInitSuccess());
    storeConversation(kConv);
    complete_ = service<MsgCompleteManager>(ServiceIdentity::kMsgCompleteManager);
    ASSERT_TRUE(complete_);
    HostEvents::reset();
  }

  // The stored time of the conversation's last verdict; -1 when none.
  int64_t checkTime(const std::string& convId) {
    bool has = false;
    const int64_t value = kv()->getInt64(MsgCompleteManager::getCheckTimeKey(convId), -1, &has);
    return has ? value : -1;
  }
  ImBiz::OnReportResp waitIndicator() {
    EXPECT_TRUE(HostEvents::waitFor([](const ImBiz::ImEventData& e) {
      return e.type() == ImBiz::reportCallback && e.resp().reportresp().key() == KEY_MESSAGE_COMPLETE_RATE;
    }));
    const auto found = HostEvents::indicators(KEY_MESSAGE_COMPLETE_RATE);
    return found.empty() ? ImBiz::OnReportResp() : found.front();
  }

  std::shared_ptr<MsgCompleteManager> complete_;
};

TEST_F(MsgCompleteCheckTest, PresentWindowIsCompleteWithoutAsking) {
  storeMessages(kConv);
  database()->updateMsgContinuity(kConv, {1, 6});
  const int64_t before = time_utils::millisec_since_epoch();
  complete_->checkMsgComplete(kConv);
  EXPECT_TRUE(requests(im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION).empty());
  EXPECT_GE(checkTime(kConv), before);
  const ImBiz::OnReportResp report = waitIndicator();
  EXPECT_EQ(report.type(), 6);
  EXPECT_EQ(report.key(), "nolva_im_pc_message_complete_rate");
  EXPECT_EQ(report.status(), 1);
  EXPECT_EQ(nlohmann::json::parse(report.extra()), (nlohmann::json{{"convId", kConv}}));
}

TEST_F(MsgCompleteCheckTest, HoleIsAskedAboutRepairedAndReportedIncomplete) {
  storeMessages(kConv, {4});
  database()->updateMsgContinuity(kConv, {1, 6});
  complete_->checkMsgComplete(kConv);
  const auto asked = requests(im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION);
  ASSERT_EQ(asked.size(), 1u);
  const auto& body = asked[0].envelope.body().get_messages_checkinfo_in_conversation_body();
  EXPECT_EQ(body.min_index_v2(), 1);
  EXPECT_EQ(body.max_index_v2(), 6);
  EXPECT_EQ(body.conversation_short_id(), 77);
  const auto fetches = requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].envelope.body().get_message_info_by_index_v2_range_body().min_index_in_conversation_v2(), 4);
  EXPECT_TRUE(storedLocally(kConv, 4));
  EXPECT_GT(checkTime(kConv), 0);
  EXPECT_EQ(waitIndicator().status(), 0);
}

TEST_F(MsgCompleteCheckTest, WindowIsTheLastFiftyValuesOfTheContinuousRange) {
  struct Case {
    const char* conv;
    Interval stored;
    int64_t min;
    int64_t max;
  };
  const Case cases[] = {{"0:1:1001:2001", {1, 30}, 1, 30}, {"0:1:1001:2002", {1000, 5000}, 4951, 5000}};
  for (const Case& c : cases) {
    serverConversation(c.conv, 90);
    storeConversation(c.conv);
    database()->updateMsgContinuity(c.conv, c.stored);
    control("observed/clear");
    complete_->checkMsgComplete(c.conv);
    const auto asked = requests(im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION);
    ASSERT_EQ(asked.size(), 1u) << c.conv;
    EXPECT_EQ(asked[0].envelope.body().get_messages_checkinfo_in_conversation_body().min_index_v2(), c.min);
    EXPECT_EQ(asked[0].envelope.body().get_messages_checkinfo_in_conversation_body().max_index_v2(), c.max);
    // The server knows none of these values: an empty list is no verdict.
    EXPECT_EQ(checkTime(c.conv), -1) << c.conv;
  }
}

TEST_F(MsgCompleteCheckTest, DailyGateCountsFromTheStoredVerdict) {
  storeMessages(kConv, {4});
  database()->updateMsgContinuity(kConv, {1, 6});
  const int64_t now = time_utils::millisec_since_epoch();
  const std::string key = MsgCompleteManager::getCheckTimeKey(kConv);
  // Ten minutes ago: no audit.
  ASSERT_TRUE(kv()->set(static_cast<uint64_t>(now - 10 * 60 * 1000), key));
  complete_->checkMsgComplete(kConv);
  EXPECT_TRUE(requests(im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION).empty());
  // More than a day ago: audited.
  ASSERT_TRUE(kv()->set(static_cast<uint64_t>(now - MsgCompleteManager::kCheckIntervalMs - 60 * 1000), key));
  complete_->checkMsgComplete(kConv);
  EXPECT_EQ(requests(im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION).size(), 1u);
  EXPECT_GE(checkTime(kConv), now);
}

TEST_F(MsgCompleteCheckTest, FailedRepairReportsNothingAndStoresNoTime) {
  storeMessages(kConv, {4});
  database()->updateMsgContinuity(kConv, {1, 6});
  control("override", {{"cmd", 2041}, {"status_code", 5}});
  complete_->checkMsgComplete(kConv);
  EXPECT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 1u);
  EXPECT_EQ(checkTime(kConv), -1);
  // A failed question is the same.
  control("overrides/clear");
  control("override", {{"cmd", 302}, {"status_code", 5}});
  complete_->checkMsgComplete(kConv);
  EXPECT_EQ(checkTime(kConv), -1);
}

TEST_F(MsgCompleteCheckTest, ServerBoundsOutsideTheWindowAreClamped) {
  storeMessages(kConv, {4});
  database()->updateMsgContinuity(kConv, {1, 6});
  // The answer's list gains values far outside the window asked about.
  control("override", {{"cmd", 302},
                       {"body", {{"get_messages_checkinfo_in_conversation_body", {{"index_v2_list", {1000000000}}}}}}});
  complete_->checkMsgComplete(kConv);
  const auto fetches = requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].envelope.body().get_message_info_by_index_v2_range_body().max_index_in_conversation_v2(), 4);
  EXPECT_GT(checkTime(kConv), 0);
}

TEST_F(MsgCompleteCheckTest, UnusableRangeOrConversationIsNotAudited) {
  storeMessages(kConv, {4});
  complete_->checkMsgComplete(kConv);          // nothing known about the range yet
  complete_->checkMsgComplete("0:1:unknown");  // not stored
  complete_->checkMsgComplete("");
  EXPECT_TRUE(requests(im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION).empty());
  EXPECT_EQ(checkTime(kConv), -1);
}

}  // namespace
}  // namespace wevra::test

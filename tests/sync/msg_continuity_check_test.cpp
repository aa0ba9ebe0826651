// The continuity checker against the local server: an index hole (a message kept out of my inbox) is
// fetched by command 2041, stored and announced, and the checked span stored as continuous; a failed or
// non-advancing fetch stores nothing and never loops; requests for one conversation collapse into one check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/hash.h"
#include "sdk/db/db_utils.h"
#include "sdk/sync/msg_continuity_manager.h"
#include "tests/support/eventually.h"
#include "tests/sync/check_fixture.h"

namespace wevra::test {
namespace {

constexpr char kConv[] = "0:1:1001:1002";

class MsgContinuityCheckTest : public CheckFixture {
 protected:
  // Six messages on the server; the fourth never reached my inbox.
  void SetUp() override {
    CheckFixture::SetUp();
    serverConversation(kConv, 77);
    for (int i = 1; i <= 6; ++i) {
      serverMessage(kConv, "m" + std::to_string(i), /*toMeToo=*/i != 4);
    }
    open();
    ASSERT_TRUE(operate()->isInitSuccess());
    storeConversation(kConv);
    storeMessages(kConv, {4});
    ASSERT_FALSE(storedLocally(kConv, 4));
    continuity_ = service<MsgContinuityManager>(ServiceIdentity::kMsgContinuityManager);
    ASSERT_TRUE(continuity_);
    HostEvents::reset();
  }

  // Events reach the host on the callback pool: waits for the one that names the value.
  bool announced(int64_t indexV2) {
    return HostEvents::waitFor([indexV2](const ImBiz::ImEventData& event) {
      if (event.type() != ImBiz::onBatchUpdateConvMsg) return false;
      for (const auto& conv : event.resp().batchupdateconvmsgresp().convmsgs()) {
        for (const auto& message : conv.messages()) {
          if (message.indexinconversationv2() == indexV2) return true;
        }
      }
      return false;
    });
  }

  std::shared_ptr<MsgContinuityManager> continuity_;
};

TEST_F(MsgContinuityCheckTest, HoleIsFetchedStoredAnnouncedAndTheSpanStored) {
  // A range of one value is read like any other.
  EXPECT_EQ(MsgContinuityManager::localMessagesInRange(*database(), kConv, 5, 5).size(), 1u);
  EXPECT_TRUE(MsgContinuityManager::localMessagesInRange(*database(), kConv, 4, 4).empty());
  EXPECT_EQ(MsgContinuityManager::localMessagesInRange(*database(), kConv, 1, 6).size(), 5u);
  continuity_->checkNow(kConv);

  const auto fetches = requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE);
  ASSERT_EQ(fetches.size(), 1u);
  const auto& body = fetches[0].envelope.body().get_message_info_by_index_v2_range_body();
  EXPECT_EQ(body.min_index_in_conversation_v2(), 4);
  EXPECT_EQ(body.max_index_in_conversation_v2(), 4);
  EXPECT_EQ(body.direction(), im_proto::OLDER);
  EXPECT_EQ(body.conversation_short_id(), 77);
  EXPECT_EQ(fetches[0].envelope.inbox_type(), 1);
  EXPECT_TRUE(storedLocally(kConv, 4));
  EXPECT_TRUE(announced(4));
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{1, 6}));
  EXPECT_EQ(continuity_->getMsgContinuityInterval(kConv), (Interval{1, 6}));

  // Known now: the next check reads the store only.
  continuity_->checkNow(kConv);
  EXPECT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 1u);
}

TEST_F(MsgContinuityCheckTest, FailedFetchStoresNothingAndTheNextCheckRepairs) {
  control("override", {{"cmd", 2041}, {"status_code", 5}, {"times", 1}});
  continuity_->checkNow(kConv);
  EXPECT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 1u);
  EXPECT_FALSE(storedLocally(kConv, 4));
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{0, 0}));

  continuity_->checkNow(kConv);
  EXPECT_TRUE(storedLocally(kConv, 4));
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{1, 6}));
}

TEST_F(MsgContinuityCheckTest, AFetchedPageThatIsNotStoredLeavesTheRangeUnstored) {
  // A second connection to the message store makes every new message's save fail.
  sqlite3* db = nullptr;
  const std::string file = (dir_ / userText_ / NOLVA_IM_MESSAGE_DB_NAME).string();
  ASSERT_EQ(db_utils::open_db(file, Tavrin::getSha256(userText_, true), &db, true), SQLITE_OK);
  std::string err;
  ASSERT_EQ(db_utils::execute_sql(
                db, "CREATE TRIGGER fail_save BEFORE INSERT ON message_meta BEGIN SELECT RAISE(ABORT, 'no'); END", err),
            0)
      << err;
  continuity_->checkNow(kConv);
  EXPECT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 1u);
  EXPECT_FALSE(storedLocally(kConv, 4));
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{0, 0}));
  EXPECT_EQ(continuity_->getMsgContinuityInterval(kConv), (Interval{0, 0}));

  // The hole is still looked at: once saves work again, the next check fills it.
  ASSERT_EQ(db_utils::execute_sql(db, "DROP TRIGGER fail_save", err), 0) << err;
  sqlite3_close_v2(db);
  continuity_->checkNow(kConv);
  EXPECT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 2u);
  EXPECT_TRUE(storedLocally(kConv, 4));
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{1, 6}));
}

TEST_F(MsgContinuityCheckTest, HasMoreOutsideTheRangeEndsTheFetchUnverified) {
  // Every answer promises more from a place outside the range asked for.
  control(
      "override",
      {{"cmd", 2041},
       {"body",
        {{"get_message_info_by_index_v2_range_body", {{"has_more", true}, {"next_index_in_conversation_v2", 999}}}}}});
  continuity_->checkNow(kConv);
  EXPECT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 1u);
  // The page itself was good and is kept; the range is not claimed.
  EXPECT_TRUE(storedLocally(kConv, 4));
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{0, 0}));
}

TEST_F(MsgContinuityCheckTest, FetchFollowsPagesInsideTheRange) {
  // Three holes in a row, answered one message per page from the newest down.
  for (int i = 7; i <= 9; ++i) serverMessage(kConv, "hidden" + std::to_string(i), /*toMeToo=*/false);
  serverMessage(kConv, "m10");
  storeMessages(kConv, {4, 7, 8, 9});
  control("settings", {{"page_limit", 1}});
  continuity_->checkNow(kConv);
  for (int64_t index : {4, 7, 8, 9}) EXPECT_TRUE(storedLocally(kConv, index)) << index;
  // {4,4}, then {7,9} in three pages: {7,9}, {7,8}, {7,7}.
  const auto fetches = requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE);
  ASSERT_EQ(fetches.size(), 4u);
  EXPECT_EQ(fetches[3].envelope.body().get_message_info_by_index_v2_range_body().max_index_in_conversation_v2(), 7);
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{1, 10}));
}

TEST_F(MsgContinuityCheckTest, RequestsWhileOneIsScheduledMakeOneCheck) {
  // The same service with a short wait, in place of the instance's own.
  continuity_->release();
  auto quick = std::make_shared<MsgContinuityManager>(ctx_.get(), database(), /*checkDelayMs=*/50);
  ctx_->managed(ServiceIdentity::kMsgContinuityManager, quick);
  quick->checkMsgContinuity(kConv);
  quick->checkMsgContinuity(kConv);
  quick->checkMsgContinuity("");
  (void)eventually([&] { return database()->getMsgContinuityInterval(kConv) == Interval{1, 6}; }, kEventWait);
  EXPECT_EQ(database()->getMsgContinuityInterval(kConv), (Interval{1, 6}));
  EXPECT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 1u);
}

TEST_F(MsgContinuityCheckTest, OneConfirmedMessageOrADeletedConversationIsNotChecked) {
  const char kSolo[] = "0:1:1001:1003";
  serverConversation(kSolo, 78);
  serverMessage(kSolo, "only");
  storeConversation(kSolo);
  storeMessages(kSolo);
  continuity_->checkNow(kSolo);
  continuity_->checkNow("0:1:unknown");
  EXPECT_TRUE(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).empty());
  EXPECT_EQ(database()->getMsgContinuityInterval(kSolo), (Interval{0, 0}));
}

}  // namespace
}  // namespace wevra::test

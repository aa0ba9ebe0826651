// The daily conversation completeness check against the local server: the server's list (2046, at most five
// pages) is compared with the store, the missing conversations are fetched by id (610), merged and their
// newest messages pulled (301), and the repair reported as "conv_complete_rate"; the gate counts from the
// stored time, and a failed list or repair reports nothing and stores no time.
#include <gtest/gtest.h>

#include "sdk/sync/conv_complete_manager.h"
#include "sdk/utils/time_utils.h"
#include "tests/sync/check_fixture.h"

namespace wevra::test {
namespace {

constexpr int32_t kCheckInbox = 1;

class ConvCompleteCheckTest : public CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    open();
    ASSERT_TRUE(operate()->isInitSuccess());
    check_ = service<ConvCompleteManager>(ServiceIdentity::kConvCompleteManager);
    ASSERT_TRUE(check_);
    HostEvents::reset();
  }

  static std::string conv(int n) { return "0:1:1001:" + std::to_string(3000 + n); }
  // Conversations 1..count on the server, each with one message.
  void serverConversations(int count) {
    for (int n = 1; n <= count; ++n) {
      serverConversation(conv(n), 500 + n, kCheckInbox);
      serverMessage(conv(n), "hello " + std::to_string(n));
    }
  }
  int64_t checkTime() {
    bool has = false;
    const int64_t value = kv()->getInt64(ConvCompleteManager::kCheckTimeKey, 0, &has);
    return has ? value : -1;
  }
  nlohmann::json waitReport() {
    EXPECT_TRUE(HostEvents::waitFor([](const ImBiz::ImEventData& e) {
      return e.type() == ImBiz::onReportEvent && e.resp().onreportevent().eventname() == "conv_complete_rate";
    }));
    const auto found = HostEvents::reports("conv_complete_rate");
    return found.empty() ? nlohmann::json() : found.front();
  }

  std::shared_ptr<ConvCompleteManager> check_;
};

TEST_F(ConvCompleteCheckTest, MissingConversationsAreFetchedMergedAndPulled) {
  serverConversations(4);
  storeConversation(conv(1));
  // Stored but deleted counts as missing and is asked for (the store keeps it deleted).
  storeConversation(conv(4));
  auto deleted = operate()->getCopyConversation(conv(4));
  ASSERT_TRUE(deleted);
  deleted->deleted = 1;
  operate()->saveConversation(deleted, true);
  // One listed conversation I am not in comes back as a non-participant and stays missing.
  ASSERT_TRUE(server_.store().addConversation(seeded("0:1:1002:1003", 599, kCheckInbox, {kPeer, 1003})));
  control("override",
          {{"cmd", 2046},
           {"times", 1},
           {"body",
            {{"get_conversations_checkinfo_v2",
              {{"conversation_checkinfo_list",
                {{{"conversation_id", "0:1:1002:1003"}, {"conversation_short_id", 599}, {"conversation_type", 1}}}},
               {"has_more", false},
               {"next_version", 1}}}}}});
  const int64_t before = time_utils::seconds_since_epoch();

  check_->checkConvComplete();
  EXPECT_EQ(waitReport(), (nlohmann::json{{"leak_count", 2}}));

  const auto lists = requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].envelope.inbox_type(), kCheckInbox);
  EXPECT_EQ(lists[0].envelope.body().get_conversations_checkinfo_v2().page(), 1);
  EXPECT_FALSE(lists[0].envelope.body().get_conversations_checkinfo_v2().has_version());
  const auto infos = requests(im_proto::GET_CONVERSATION_INFO_LIST_V2);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].envelope.body().get_conversation_info_list_v2_body().conversation_info_list_size(), 4);
  std::set<std::string> pulled;
  for (const auto& seen : requests(im_proto::GET_MESSAGES_BY_CONVERSATION)) {
    pulled.insert(seen.envelope.body().messages_in_conversation_body().conversation_id());
  }
  EXPECT_TRUE(pulled.contains(conv(2)) && pulled.contains(conv(3)));
  EXPECT_FALSE(pulled.contains("0:1:1002:1003"));
  const auto local = database()->getAllConvIds();
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(local.contains(conv(n))) << conv(n);
  EXPECT_FALSE(local.contains("0:1:1002:1003"));
  EXPECT_TRUE(storedLocally(conv(2), 1));
  EXPECT_GE(checkTime(), before);
}

TEST_F(ConvCompleteCheckTest, GateNeedsMoreThanADaySinceTheStoredTime) {
  serverConversations(1);
  const int64_t now = time_utils::seconds_since_epoch();
  ASSERT_TRUE(kv()->set(now - 86399, ConvCompleteManager::kCheckTimeKey));
  check_->checkNow();
  EXPECT_TRUE(requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2).empty());
  ASSERT_TRUE(kv()->set(now - 86401, ConvCompleteManager::kCheckTimeKey));
  check_->checkNow();
  EXPECT_EQ(requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2).size(), 1u);
  EXPECT_EQ(waitReport(), (nlohmann::json{{"leak_count", 1}}));
}

TEST_F(ConvCompleteCheckTest, AtMostFivePagesAreReadAndCompared) {
  serverConversations(7);
  control("settings", {{"page_limit", 1}});
  check_->checkNow();
  const auto lists = requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2);
  ASSERT_EQ(lists.size(), 5u);
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i].envelope.body().get_conversations_checkinfo_v2().page(), static_cast<int32_t>(i + 1));
  }
  // The version of each later page is the previous answer's next version.
  EXPECT_EQ(lists[1].envelope.body().get_conversations_checkinfo_v2().version(), 1);
  EXPECT_EQ(waitReport(), (nlohmann::json{{"leak_count", 5}}));
  EXPECT_GT(checkTime(), 0);
  EXPECT_FALSE(database()->getAllConvIds().contains(conv(6)));
}

// The list moves by its page number: whatever versions its pages name and however many of them come back
// empty while claiming more, it is read until has_more is false or the fifth page.
struct ListPaging {
  const char* name;
  nlohmann::json shape;  // the server's paging of 2046 (none: its own rising version)
  size_t pages;
  std::vector<int64_t> versionsSent;  // with pages 2 on
  int64_t leakCount;
};

class ConvCompletePagingTest : public ConvCompleteCheckTest, public ::testing::WithParamInterface<ListPaging> {};

TEST_P(ConvCompletePagingTest, TheListIsReadPageByPage) {
  const ListPaging& c = GetParam();
  serverConversations(3);
  control("settings", {{"page_limit", 1}});
  if (!c.shape.is_null()) {
    nlohmann::json shape = c.shape;
    shape["cmd"] = 2046;
    control("sync/paging", shape);
  }
  check_->checkNow();
  const auto lists = requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2);
  ASSERT_EQ(lists.size(), c.pages);
  std::vector<int64_t> versions;
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i].envelope.body().get_conversations_checkinfo_v2().page(), static_cast<int32_t>(i + 1));
    if (i > 0) versions.push_back(lists[i].envelope.body().get_conversations_checkinfo_v2().version());
  }
  EXPECT_EQ(versions, c.versionsSent);
  EXPECT_EQ(waitReport(), (nlohmann::json{{"leak_count", c.leakCount}}));
  for (int n = 1; n <= c.leakCount; ++n) EXPECT_TRUE(database()->getAllConvIds().contains(conv(n))) << conv(n);
  EXPECT_GT(checkTime(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ServerPaging, ConvCompletePagingTest,
    ::testing::Values(ListPaging{"rising", nlohmann::json(), 3, {1, 2}, 3},
                      ListPaging{"one_version", {{"next_versions", {1000}}}, 3, {1000, 1000}, 3},
                      ListPaging{"falling", {{"next_versions", {30, 20, 10}}}, 3, {30, 20}, 3},
                      ListPaging{"cycling", {{"next_versions", {5, 3}}}, 3, {5, 3}, 3},
                      ListPaging{"empty_pages_claiming_more", {{"empty_pages", {1, 3}}}, 5, {0, 1, 1, 2}, 3},
                      // The cap: what the first five pages held is compared.
                      ListPaging{"empty_pages_past_the_cap", {{"empty_pages", {2, 3, 4, 5}}}, 5, {1, 1, 1, 1}, 1},
                      ListPaging{"endless", {{"endless", true}}, 5, {1, 2, 3, 3}, 3}),
    [](const ::testing::TestParamInfo<ListPaging>& info) { return std::string(info.param.name); });

TEST_F(ConvCompleteCheckTest, NothingMissingReportsZero) {
  serverConversations(2);
  storeConversation(conv(1));
  storeConversation(conv(2));
  check_->checkNow();
  EXPECT_EQ(waitReport(), (nlohmann::json{{"leak_count", 0}}));
  EXPECT_TRUE(requests(im_proto::GET_CONVERSATION_INFO_LIST_V2).empty());
  EXPECT_GT(checkTime(), 0);
}

TEST_F(ConvCompleteCheckTest, FailedListOrRepairReportsNothingAndStoresNoTime) {
  serverConversations(2);
  control("override", {{"cmd", 2046}, {"status_code", 5}, {"times", 1}});
  check_->checkNow();
  EXPECT_EQ(requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2).size(), 1u);
  EXPECT_TRUE(requests(im_proto::GET_CONVERSATION_INFO_LIST_V2).empty());
  EXPECT_EQ(checkTime(), -1);

  control("override", {{"cmd", 610}, {"status_code", 5}, {"times", 1}});
  check_->checkNow();
  EXPECT_EQ(requests(im_proto::GET_CONVERSATION_INFO_LIST_V2).size(), 1u);
  EXPECT_EQ(checkTime(), -1);
  EXPECT_TRUE(HostEvents::reports("conv_complete_rate").empty());

  // The next run repairs.
  check_->checkNow();
  EXPECT_EQ(waitReport(), (nlohmann::json{{"leak_count", 2}}));
  EXPECT_GT(checkTime(), 0);
}

}  // namespace
}  // namespace wevra::test

// The daily read-badge audit of the start-up as a host sees it, against the local IM server's program: the
// first start-up of the day asks the server about the main list and reports what runs ahead of it; a
// start-up within the day asks nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ffi/read_host.h"

namespace wevra::test::read {
namespace {

constexpr int32_t kConversationListCmd = 610;
constexpr char kAuditEvent[] = "abnormal_read_bagde_count";

using ReadBadgeAuditTest = ReadHost<42>;

std::vector<std::string> askedIds(const nlohmann::json& request) {
  std::vector<std::string> ids;
  for (const auto& conv : request["body"]["body"]["get_conversation_info_list_v2_body"]["conversation_info_list"]) {
    ids.push_back(conv.value("conversation_id", ""));
  }
  return ids;
}

bool sdkInfoReported(const std::vector<Notification>& got) {
  for (const Event& e : eventsOf(got, wire::kEventReport)) {
    if (text(e.resp.record(wire::kRespReport), wire::kReportKey) == "im_sdk_info") return true;
  }
  return false;
}

TEST_F(ReadBadgeAuditTest, TheFirstStartUpOfTheDayAuditsTheMainListAndTheNextOneDoesNot) {
  startServer(nlohmann::json::array());
  createStores();
  std::vector<LocalConversation> local;
  // Highest in the list first; the folded one is not in the main list.
  for (const auto& [id, order, readBadge, folded] :
       std::vector<std::tuple<std::string, int64_t, int32_t, bool>>{{"a:ahead", 300, 4, false},
                                                                    {"a:level", 200, 1, false},
                                                                    {"a:unnamed", 100, 9, false},
                                                                    {"a:folded", 400, 9, true}}) {
    LocalConversation c;
    c.id = id;
    c.shortId = order;
    c.sortOrder = order;
    c.readBadgeCount = readBadge;
    c.badgeCount = 10;
    c.folded = folded;
    local.push_back(c);
  }
  seedLocal(local);
  const nlohmann::json list = {
      {{"conversation_id", "a:ahead"}, {"conversation_setting_info", {{"read_badge_count", 2}}}},
      {{"conversation_id", "a:level"}, {"conversation_setting_info", {{"read_badge_count", 1}}}}};
  ASSERT_TRUE(
      control().override({{"cmd", kConversationListCmd},
                          {"status_code", 0},
                          {"body", {{"get_conversation_info_list_v2_body", {{"conversation_info_list", list}}}}},
                          {"times", 1}}));

  launch();
  ASSERT_TRUE(
      Events::waitUntil([](const std::vector<Notification>& got) { return !reportsOf(got, kAuditEvent).empty(); }));
  const auto reports = reportsOf(Events::snapshot(), kAuditEvent);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dump(), R"({"abnormal_or_not":true,"conv_id_list":"[\"a:ahead\"]"})");
  const auto asked = control().observedOf(kConversationListCmd);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(askedIds(asked[0]), (std::vector<std::string>{"a:ahead", "a:level", "a:unnamed"}));
  EXPECT_EQ(asked[0]["body"].value("inbox_type", -1), 1);
  stop();

  // Within the day: the start-up goes by without asking. The SDK information is reported just before the
  // audit's turn, so by the time it arrives the audit has had its chance.
  control().clearObserved();
  // The server holds no conversation, so the start-up's pull has nothing to show a first screen with.
  launch(false);
  ASSERT_TRUE(Events::waitUntil(sdkInfoReported));
  stop();
  EXPECT_TRUE(control().observedOf(kConversationListCmd).empty());
  EXPECT_TRUE(reportsOf(Events::snapshot(), kAuditEvent).empty());
}

}  // namespace
}  // namespace wevra::test::read

// A group's first member page, as the launch's pull brings it, against what the member table held: the host
// hears of the members it did not hold (event 27) and of those whose record changed (event 16), each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/ffi/member_fixture.h"

namespace wevra::test::member {
namespace {

constexpr const char* kGroup = "g-first";
constexpr int64_t kGroupShortId = 9101;
constexpr int32_t kEventAddMembers = 27;
constexpr int32_t kEventUpdateMembers = 16;
constexpr uint32_t kRespMemberList = 46;

class MemberFirstPageTest : public MemberFixture<63> {
 protected:
  nlohmann::json seedExtra() override {
    return {{"conversations",
             {{{"id", kGroup}, {"short_id", kGroupShortId}, {"type", 2}, {"members", {kUser, 1001, 1002}}}}},
            {"member_profiles", {{{"conversation_id", kGroup}, {"user_id", 1001}, {"alias", "new"}}}}};
  }
};

// The member ids of every event of `type` about the group, in event order.
std::vector<std::set<int64_t>> memberEvents(const std::vector<Notification>& all, int32_t type) {
  std::vector<std::set<int64_t>> out;
  for (const std::string& raw : eventsOf(all, type, kRespMemberList)) {
    const Fields list = Fields::parse(raw);
    if (!list.bytes.count(1) || list.bytes.at(1) != kGroup) continue;
    std::set<int64_t> ids;
    for (const std::string& member : Fields::repeated(raw, 2)) ids.insert(Fields::parse(member).signedVarint(1));
    out.push_back(std::move(ids));
  }
  return out;
}

TEST_F(MemberFirstPageTest, AFirstPageAnnouncesNewMembersAndChangedOnes) {
  // The first launch's pull is refused, so the next launch pulls the group with its first page again.
  ASSERT_TRUE(control().override({{"cmd", 2043}, {"status_code", 5}, {"times", 2}}));
  prepareStores([](Store& store) {
    store.exec(convRowSql(kGroup, kGroupShortId, 2, 100, R"({"cursor":"0","hasMore":false,"participants":[]})"));
    store.exec("DELETE FROM PARTICIPANT");
    store.exec(
        "INSERT INTO PARTICIPANT(user_id, sort_order, role, conversation_id, alias, sec_uid, deleted, blocked, "
        "leftBlockTime) VALUES(1001, 0, 0, '" +
        std::string(kGroup) + "', 'old', '', 0, 0, 0)");
  });
  control().clearOverrides();
  launch();
  // Read on to the data-init event: it follows every page the launch's pull stored, and the events on one
  // callback thread come in order, so an announcement made twice would be among what is read.
  ASSERT_TRUE(Box::waitUntil(
      [](const std::vector<Notification>& all) {
        return !memberEvents(all, kEventAddMembers).empty() && !memberEvents(all, kEventUpdateMembers).empty() &&
               !eventsOf(all, kEventDataInit, 0).empty();
      },
      std::chrono::seconds(60)));
  const auto all = Box::snapshot();
  EXPECT_EQ(memberEvents(all, kEventAddMembers), (std::vector<std::set<int64_t>>{{kUser, 1002}}));
  EXPECT_EQ(memberEvents(all, kEventUpdateMembers), (std::vector<std::set<int64_t>>{{1001}}));
}

}  // namespace
}  // namespace wevra::test::member

/*
 * Checks how ConversationSettingInfo takes in server records and other instances of itself, with
 * the focus on readIndexV2 and readBadgeCount. merge() is gated by setting_version, and once it
 * applies, most fields follow the server while those two keep the larger of the local and the
 * incoming value. Assignment, move construction and the setters follow the same grow-only rule.
 * Copy construction and construction from a server record take the two values as they come, even
 * negative ones.
 */
#include "sdk/model/conversation_setting_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "im_api.pb.h"

namespace wevra {
namespace {

// The baseline of the merge test: version 7, read index 100 and badge 10 are the numbers its case
// table is built around.
ConversationSettingInfo localSetting() {
  ConversationSettingInfo setting;
  setting.version = 7;
  setting.minIndex = 1;
  setting.readIndex = 2;
  setting.mute = 1;
  setting.readIndexV2 = 100;
  setting.readBadgeCount = 10;
  setting.ext = {{"old", "1"}};
  setting.extVersion = {{"old", 1}};
  return setting;
}

// The two read progress values are parameters because the cases place them below or above the
// local 100 and 10. No setting_version is set here, so a caller that wants one adds it.
im_proto::ConversationSettingInfo serverSetting(int64_t readIndexV2, int32_t readBadgeCount) {
  im_proto::ConversationSettingInfo server;
  server.set_min_index(11);
  server.set_read_index(12);
  server.set_stick_on_top(1);
  server.set_set_top_time(13);
  server.set_favorite(1);
  server.set_set_favorite_time(14);
  server.set_min_index_v2(15);
  server.set_read_index_v2(readIndexV2);
  server.set_read_badge_count(readBadgeCount);
  (*server.mutable_ext())["a:s_is_folded"] = "1";
  // The same key is listed twice, with versions 1 and 2, to pin that the later entry wins when the
  // list becomes a map.
  auto* first = server.add_ext_version();
  first->set_key("a:s_is_folded");
  first->set_version(1);
  auto* second = server.add_ext_version();
  second->set_key("a:s_is_folded");
  second->set_version(2);
  return server;
}

TEST(ConversationSettingInfoTest, MergeIsGatedAndReadProgressOnlyGrows) {
  struct Case {
    const char* name;
    bool hasVersion;
    int64_t serverVersion;
    int64_t serverReadIndexV2;
    int32_t serverBadge;
    bool applied;
    int64_t versionAfter;
    int64_t readIndexV2After;
    int32_t badgeAfter;
  };
  // The gate and the two maxima are independent. At version 9 with 90 and 5, the merge applies but
  // 100 and 10 stay. In the last case the index rises from 100 to 120 while the badge stays at 10,
  // because 5 is lower.
  const Case cases[] = {
      {"older version changes nothing", true, 3, 120, 20, false, 7, 100, 10},
      {"equal version applies", true, 7, 90, 5, true, 7, 100, 10},
      {"newer version keeps larger local read index", true, 9, 90, 5, true, 9, 100, 10},
      {"newer version takes larger server read index", true, 9, 120, 20, true, 9, 120, 20},
      {"no version keeps local version", false, 0, 120, 5, true, 7, 120, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationSettingInfo setting = localSetting();
    im_proto::ConversationSettingInfo server = serverSetting(c.serverReadIndexV2, c.serverBadge);
    if (c.hasVersion) {
      server.set_setting_version(c.serverVersion);
    }
    // It is larger than each setting version in the table, so if it were used for the gate, the
    // version 3 case would be applied and fail.
    server.set_version(1000);  // a different counter, never read
    setting.merge(server);
    EXPECT_EQ(setting.version, c.versionAfter);
    EXPECT_EQ(setting.readIndexV2, c.readIndexV2After);
    EXPECT_EQ(setting.readBadgeCount, c.badgeAfter);
    if (c.applied) {
      EXPECT_EQ(setting.minIndex, 11);
      EXPECT_EQ(setting.readIndex, 12);
      EXPECT_EQ(setting.mute, 0);  // absent on the server: cleared
      EXPECT_EQ(setting.stickOnTop, 1);
      EXPECT_EQ(setting.minIndexV2, 15);
      // The local "old" entry is dropped: both maps are replaced as a whole.
      EXPECT_EQ(setting.ext, (std::map<std::string, std::string>{{"a:s_is_folded", "1"}}));
      EXPECT_EQ(setting.extVersion, (std::map<std::string, int64_t>{{"a:s_is_folded", 2}}));
    } else {
      EXPECT_EQ(setting.minIndex, 1);
      EXPECT_EQ(setting.mute, 1);
      EXPECT_EQ(setting.ext, (std::map<std::string, std::string>{{"old", "1"}}));
    }
  }
}

TEST(ConversationSettingInfoTest, ConstructorUsesSettingVersionAndLastExtVersion) {
  im_proto::ConversationSettingInfo server = serverSetting(-3, 4);
  server.set_setting_version(6);
  server.set_version(99);
  const ConversationSettingInfo setting(server);
  EXPECT_EQ(setting.version, 6);
  EXPECT_EQ(setting.extVersion.at("a:s_is_folded"), 2);
  // There is no earlier progress to protect during construction, so the negative value is kept.
  EXPECT_EQ(setting.readIndexV2, -3);  // taken as it is
  EXPECT_EQ(setting.readBadgeCount, 4);
}

TEST(ConversationSettingInfoTest, AssignmentsNeverLowerReadProgress) {
  ConversationSettingInfo older;
  older.version = 1;
  older.readIndexV2 = 50;
  older.readBadgeCount = 2;
  older.ext = {{"k", "old"}};

  ConversationSettingInfo target;
  target.readIndexV2 = 80;
  target.readBadgeCount = 5;
  // Assignment compares the two progress fields one by one, max(80, 50) and max(5, 2), while
  // version and ext follow the source even though its progress is older.
  target = older;
  EXPECT_EQ(target.readIndexV2, 80);
  EXPECT_EQ(target.readBadgeCount, 5);
  EXPECT_EQ(target.version, 1);
  EXPECT_EQ(target.ext.at("k"), "old");

  ConversationSettingInfo moved;
  moved.readIndexV2 = 80;
  moved.readBadgeCount = 5;
  // Moves from a copy, so that older itself is not left in a moved-from state.
  ConversationSettingInfo source = older;
  moved = std::move(source);
  EXPECT_EQ(moved.readIndexV2, 80);
  EXPECT_EQ(moved.readBadgeCount, 5);
  EXPECT_EQ(moved.ext.at("k"), "old");

  ConversationSettingInfo newer;
  newer.readIndexV2 = 90;
  newer.readBadgeCount = 9;
  // Higher values do pass through an assignment, so the target is not simply frozen.
  target = newer;
  EXPECT_EQ(target.readIndexV2, 90);
  EXPECT_EQ(target.readBadgeCount, 9);
}

TEST(ConversationSettingInfoTest, OnlyCopyConstructionKeepsLowerOrNegativeValues) {
  ConversationSettingInfo negative;
  negative.readIndexV2 = -4;
  negative.readBadgeCount = -1;
  negative.mute = 1;

  const ConversationSettingInfo copied(negative);
  EXPECT_EQ(copied.readIndexV2, -4);
  EXPECT_EQ(copied.readBadgeCount, -1);

  ConversationSettingInfo source = negative;
  // A move starts from 0 and only raises, so -4 and -1 end as 0, while other fields such as mute
  // are carried over. Code that needs the exact values has to copy.
  const ConversationSettingInfo moved(std::move(source));
  EXPECT_EQ(moved.readIndexV2, 0);
  EXPECT_EQ(moved.readBadgeCount, 0);
  EXPECT_EQ(moved.mute, 1);
}

TEST(ConversationSettingInfoTest, SettersOnlyRaise) {
  ConversationSettingInfo setting;
  setting.setReadIndexV2(10);
  // A lower value is ignored without an error.
  setting.setReadIndexV2(5);
  setting.setReadBadgeCount(3);
  setting.setReadBadgeCount(-1);
  EXPECT_EQ(setting.readIndexV2, 10);
  EXPECT_EQ(setting.readBadgeCount, 3);
}

}  // namespace
}  // namespace wevra

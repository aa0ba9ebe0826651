// Which messages may float their conversation and become its hint: the host's not-float and not-hint
// tables, and the group notices and guide text that float anyway when they concern the signed-in user.
#include "sdk/storage/not_float_hint_helper.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/imoption.h"
#include "sdk/model/message.h"

namespace wevra {
namespace {

// The signed-in user's id as the options hold it, a string; notice() writes the same user into the
// content as the number 42.
constexpr const char* kMe = "42";
// The tips text must match in full: the case that gives only its first four characters does not
// float.
constexpr const char* kGuideTips = "创建成功，快邀请你的粉丝进群吧！";

using Table = std::map<int32_t, std::vector<int32_t>>;

// With present false the config submessage is never set, so enable and both tables are ignored. A
// config that is present but disabled is a separate state with its own case.
ImOption makeOptions(bool present, bool enable, const Table& notFloat, const Table& notHint) {
  ImBiz::ImOption record;
  record.set_userid(kMe);
  if (present) {
    auto* config = record.mutable_notfloathintconfig();
    config->set_enable(enable);
    for (const auto& [type, subtypes] : notFloat) {
      // The map key is the message type in decimal, so type 1001 is stored under "1001".
      auto& entry = (*config->mutable_not_float_messages())[std::to_string(type)];
      for (int32_t subtype : subtypes) {
        entry.add_types(subtype);
      }
    }
    for (const auto& [type, subtypes] : notHint) {
      auto& entry = (*config->mutable_not_hint_messages())[std::to_string(type)];
      for (int32_t subtype : subtypes) {
        entry.add_types(subtype);
      }
    }
  }
  return ImOption(record);
}

// A null JSON value selects content that does not parse; any other value is serialized as it is.
std::shared_ptr<MessageObj> makeMessage(int32_t type, const nlohmann::json& content) {
  auto m = std::make_shared<MessageObj>();
  m->type = type;
  m->content = content.is_null() ? std::string("not json") : content.dump();
  return m;
}

// The signed-in user is always the second entry and uid the first. With uid 7 the user is listed
// but not first, and the expected result shows that the second entry does not make a listed notice
// float.
nlohmann::json notice(int32_t nolType, const char* usersKey, int64_t uid) {
  return {{"nolType", nolType}, {usersKey, nlohmann::json::array({{{"uid", uid}}, {{"uid", 42}}})}};
}

struct FloatCase {
  const char* name;
  bool configPresent;
  bool enable;
  Table notFloat;
  Table notHint;
  int32_t type;
  nlohmann::json content;
  bool floats;
  bool hint;
};

// The two expectations are independent: a message can float without being a hint and the reverse.
// A listed subtype floats only if a filter lets it through, so 100110 with passive_users starting
// at 42 floats, while the same subtype with active_users does not, because its filter looks at the
// other list. Content without a nolType, or that is not JSON, counts as subtype -1, which the
// tables can list like any other.
const FloatCase kFloatCases[] = {
    {"NoConfiguration", false, false, {}, {}, 1001, notice(100110, "passive_users", 7), true, true},
    {"DisabledIgnoresTheTables",
     true,
     false,
     {{1001, {100110}}},
     {{1001, {100110}}},
     1001,
     notice(100110, "passive_users", 7),
     true,
     true},
    {"TypeWithoutEntry", true, true, {{1001, {100110}}}, {{1001, {100110}}}, 7, {{"text", "hi"}}, true, true},
    {"SubtypeNotListed", true, true, {{1001, {100110}}}, {}, 1001, notice(100111, "passive_users", 7), true, true},
    {"PassiveNoticeForMe", true, true, {{1001, {100110}}}, {}, 1001, notice(100110, "passive_users", 42), true, true},
    {"PassiveNoticeForSomeoneElseFirst",
     true,
     true,
     {{1001, {100110}}},
     {},
     1001,
     notice(100110, "passive_users", 7),
     false,
     true},
    {"PassiveInviteForMe", true, true, {{1001, {100140}}}, {}, 1001, notice(100140, "passive_users", 42), true, true},
    {"ActiveJoinByCommandForMe",
     true,
     true,
     {{1001, {100101}}},
     {},
     1001,
     notice(100101, "active_users", 42),
     true,
     true},
    {"ActiveJoinByCommandForOther",
     true,
     true,
     {{1001, {100101}}},
     {},
     1001,
     notice(100101, "active_users", 7),
     false,
     true},
    {"ActiveTestOnPassiveNotice",
     true,
     true,
     {{1001, {100110}}},
     {},
     1001,
     notice(100110, "active_users", 42),
     false,
     true},
    {"ListedSubtypeWithoutFilter",
     true,
     true,
     {{1001, {100199}}},
     {},
     1001,
     notice(100199, "active_users", 42),
     false,
     true},
    {"GuideWithTheFixedText", true, true, {{1, {0}}}, {}, 1, {{"nolType", 0}, {"tips", kGuideTips}}, true, true},
    {"GuideWithOtherText", true, true, {{1, {0}}}, {}, 1, {{"nolType", 0}, {"tips", "创建成功"}}, false, true},
    {"GuideTipsNotAString", true, true, {{1, {0}}}, {}, 1, {{"nolType", 0}, {"tips", 3}}, false, true},
    {"NotJsonReadsAsSubtypeMinusOne", true, true, {{1001, {-1}}}, {{1001, {-1}}}, 1001, nullptr, false, false},
    {"NotHintEvenWhenItFloats",
     true,
     true,
     {{1001, {100110}}},
     {{1001, {100110}}},
     1001,
     notice(100110, "passive_users", 42),
     true,
     false},
    {"NotHintOnly", true, true, {}, {{7, {-1}}}, 7, {{"text", "hi"}}, true, false},
};

class NotFloatHelperTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(NotFloatHelperTest, FloatAndHint) {
  const FloatCase& c = GetParam();
  const ImOption options = makeOptions(c.configPresent, c.enable, c.notFloat, c.notHint);
  const auto message = makeMessage(c.type, c.content);
  EXPECT_EQ(NotFloatHelper::isFloatMessage(message, options), c.floats);
  EXPECT_EQ(NotFloatHelper::isHintMessage(message, options), c.hint);
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, NotFloatHelperTest, ::testing::ValuesIn(kFloatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks filters up by content that holds nothing but a nolType, so finding one depends on the type
// and subtype pair alone, not on users or tips.
TEST(NotFloatHelper, FiltersAreFoundByTypeAndSubtypeInTheirOrder) {
  const std::vector<std::pair<int32_t, int32_t>> registered = {
      {1001, 100110}, {1001, 100118}, {1001, 100113}, {1001, 100140}, {1001, 100101}, {1001, 100102}, {1, 0}};
  for (const auto& [type, nolType] : registered) {
    auto filter = NotFloatHelper::getCustomizeFloatMessageFilter_(makeMessage(type, {{"nolType", nolType}}));
    ASSERT_NE(filter, nullptr) << type << "/" << nolType;
    EXPECT_EQ(filter->msgType(), type);
    EXPECT_EQ(filter->nolType(), nolType);
  }
  EXPECT_EQ(NotFloatHelper::getCustomizeFloatMessageFilter_(makeMessage(1002, {{"nolType", 100110}})), nullptr);
  // A missing nolType is not read as 0; otherwise this message would find the filter registered
  // for type 1, subtype 0.
  EXPECT_EQ(NotFloatHelper::getCustomizeFloatMessageFilter_(makeMessage(1, {{"text", "no subtype"}})), nullptr);
}

}  // namespace
}  // namespace wevra

#include "sdk/storage/not_float_hint_helper.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sdk/core/imoption.h"
#include "sdk/model/message.h"

namespace wevra {

namespace {

constexpr int32_t kGroupNoticeType = 1001;
constexpr int32_t kTextType = 1;
constexpr const char* kAutoCreateGroupGuideTips = "创建成功，快邀请你的粉丝进群吧！";

// True when the table has an entry for the message's type that lists its subtype.
bool listedIn(const ImOption::IntListMap& table, const MessageObj& message) {
  auto it = table.find(message.type);
  if (it == table.end()) {
    return false;
  }
  const int32_t nolType = message.getNolType();
  return std::find(it->second.begin(), it->second.end(), nolType) != it->second.end();
}

bool sameKind(CustomizeFloatMessageFilter& filter, const MessageObj& message) {
  return message.type == filter.msgType() && message.getNolType() == filter.nolType();
}

// A notice that floats when the signed-in user is its passive party (the one acted upon).
class PassiveFloatFilter : public CustomizeFloatMessageFilter {
 public:
  bool canFloat(const std::shared_ptr<MessageObj>& message, const ImOption& options) override {
    return message && sameKind(*this, *message) && message->isPassiveGroupNotice(options.getUserId());
  }
};

// A notice that floats when the signed-in user is its active party (the one who acted).
class ActiveFloatFilter : public CustomizeFloatMessageFilter {
 public:
  bool canFloat(const std::shared_ptr<MessageObj>& message, const ImOption& options) override {
    return message && sameKind(*this, *message) && message->isActiveGroupNotice(options.getUserId());
  }
};

template <class Base, int32_t kMsgType, int32_t kNolType>
class KindFilter final : public Base {
 public:
  int32_t nolType() override { return kNolType; }
  int32_t msgType() override { return kMsgType; }
};

using AddGroupAdminNoticeFloatFilter = KindFilter<PassiveFloatFilter, kGroupNoticeType, 100110>;
using JoinNearbyGroupNoticeFloatFilter = KindFilter<ActiveFloatFilter, kGroupNoticeType, 100118>;
using F2FCreateGroupNoticeFloatFilter = KindFilter<ActiveFloatFilter, kGroupNoticeType, 100113>;
using InviteGroupMemberNoticeFloatFilter = KindFilter<PassiveFloatFilter, kGroupNoticeType, 100140>;
using JoinGroupByCommandNoticeFloatFilter = KindFilter<ActiveFloatFilter, kGroupNoticeType, 100101>;
using JoinGroupByQRCodeNoticeFloatFilter = KindFilter<ActiveFloatFilter, kGroupNoticeType, 100102>;

// The guide shown after a group was created automatically floats only with its own fixed text.
class AutoCreateGroupGuideNoticeFilter final : public CustomizeFloatMessageFilter {
 public:
  bool canFloat(const std::shared_ptr<MessageObj>& message, const ImOption& /*options*/) override {
    if (!message || !sameKind(*this, *message)) {
      return false;
    }
    const auto content = message->getParseContent(false);
    if (!content->is_object()) {
      return false;
    }
    auto it = content->find("tips");
    return it != content->end() && *it == nlohmann::json(kAutoCreateGroupGuideTips);
  }
  int32_t nolType() override { return 0; }
  int32_t msgType() override { return kTextType; }
};

using FilterTable = std::array<std::shared_ptr<CustomizeFloatMessageFilter>, 7>;

// In lookup order; the filters are stateless, so one set serves every caller. Never destroyed: a pool
// thread saving a message while the process exits may still look a filter up after the statics are gone.
const FilterTable& filters() {
  static const FilterTable& kFilters = *new FilterTable{
      std::make_shared<AddGroupAdminNoticeFloatFilter>(),      std::make_shared<JoinNearbyGroupNoticeFloatFilter>(),
      std::make_shared<F2FCreateGroupNoticeFloatFilter>(),     std::make_shared<InviteGroupMemberNoticeFloatFilter>(),
      std::make_shared<JoinGroupByCommandNoticeFloatFilter>(), std::make_shared<JoinGroupByQRCodeNoticeFloatFilter>(),
      std::make_shared<AutoCreateGroupGuideNoticeFilter>(),
  };
  return kFilters;
}

}  // namespace

bool NotFloatHelper::isFloatMessage(const std::shared_ptr<MessageObj>& message, const ImOption& options) {
  if (!message) {
    return false;
  }
  if (canFloatByConfig_(message, options)) {
    return true;
  }
  auto filter = getCustomizeFloatMessageFilter_(message);
  return filter && filter->canFloat(message, options);
}

bool NotFloatHelper::isHintMessage(const std::shared_ptr<MessageObj>& message, const ImOption& options) {
  if (!message) {
    return false;
  }
  if (!options.getEnableNotFloatHint()) {
    return true;
  }
  return !listedIn(options.getNotHintConfig(), *message);
}

bool NotFloatHelper::canFloatByConfig_(const std::shared_ptr<MessageObj>& message, const ImOption& options) {
  if (!options.getEnableNotFloatHint()) {
    return true;
  }
  return !message || !listedIn(options.getNotFloatConfig(), *message);
}

std::shared_ptr<CustomizeFloatMessageFilter> NotFloatHelper::getCustomizeFloatMessageFilter_(
    const std::shared_ptr<MessageObj>& message) {
  if (!message) {
    return nullptr;
  }
  // A record keeps no parse of its content: read the subtype once for the whole table.
  std::optional<int32_t> nolType;
  for (const auto& filter : filters()) {
    if (message->type != filter->msgType()) {
      continue;
    }
    if (!nolType) {
      nolType = message->getNolType();
    }
    if (*nolType == filter->nolType()) {
      return filter;
    }
  }
  return nullptr;
}

}  // namespace wevra

#include "sdk/model/contact.h"

#include <nlohmann/json.hpp>

#include "sdk/model/web_payload_json.h"

namespace wevra {

namespace {

using model_json::numberOr0;

std::string textOrEmpty(const nlohmann::json& json, const char* key) { return json.value(key, std::string()); }

}  // namespace

void from_json(const nlohmann::json& json, AvatarUrl& avatar) {
  avatar.uri = textOrEmpty(json, "uri");
  avatar.url_list = json.value("url_list", std::vector<std::string>());
}

void to_json(nlohmann::json& json, const AvatarUrl& avatar) {
  json = nlohmann::json{{"uri", avatar.uri}, {"url_list", avatar.url_list}};
}

// The key order decides only which failure is reported first.
void from_json(const nlohmann::json& json, Contact& contact) {
  contact.uid = textOrEmpty(json, "uid");
  contact.nickname = textOrEmpty(json, "nickname");
  contact.signature = textOrEmpty(json, "signature");
  contact.customID = textOrEmpty(json, "unique_id");
  contact.customVerifyInfo = textOrEmpty(json, "custom_verify");
  contact.weiboVerifyInfo = textOrEmpty(json, "weiboVerifyInfo");
  contact.verificationType = numberOr0<int32_t>(json, "verification_type");
  contact.hasEAccountRole = numberOr0<int32_t>(json, "has_e_account_role");
  contact.latestChatTimestamp = numberOr0<int64_t>(json, "latestChatTimestamp");
  contact.followStatus = numberOr0<int32_t>(json, "follow_status");
  contact.closeFriendsStatus = numberOr0<int32_t>(json, "is_cf");
  contact.followerStatus = numberOr0<int32_t>(json, "follower_status");
  contact.blockStatus = numberOr0<int32_t>(json, "blockStatus");
  contact.shortID = textOrEmpty(json, "short_id");
  contact.commerceUserLevel = numberOr0<int32_t>(json, "commerce_user_level");
  contact.secUserID = textOrEmpty(json, "sec_uid");
  contact.contactName = textOrEmpty(json, "contact_name");
  contact.mtShareable = numberOr0<int32_t>(json, "can_share_message");
  contact.recType = numberOr0<int32_t>(json, "rec_type");
  contact.lastUpdateTimestamp = numberOr0<int64_t>(json, "lastUpdateTimestamp");
  contact.enterpriseVerifyInfo = textOrEmpty(json, "enterprise_verify_reason");
  contact.liveSPName = textOrEmpty(json, "liveSPName");
  contact.liveSPAvatar = textOrEmpty(json, "liveSPAvatar");
  // avatarStrUrls is a local column, never part of the server's answer.
  contact.imageSendExempt = json.value("imageSendExempt", false);
  contact.avatar_small = json.value("avatar_small", AvatarUrl());
  contact.avatar_thumb = json.value("avatar_thumb", AvatarUrl());
  contact.roleTagStr = textOrEmpty(json, "roleTagStr");
  contact.remarkName = textOrEmpty(json, "remark_name");
  // customID may later be filled from shortID by the contact store; this keeps what the server sent.
  contact.originalCustomID = textOrEmpty(json, "unique_id");
  // Role ids are optional decoration: anything but an array leaves the list alone instead of failing.
  model_json::readIdArray(json, "im_role_ids", contact.im_role_ids);
}

}  // namespace wevra

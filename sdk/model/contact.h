#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace wevra {

struct AvatarUrl {
  std::string uri;
  std::vector<std::string> url_list;
};

// One contact of the signed-in user: the unit of the contact store, of contact search and of the host's
// contact list. uid is the user id as decimal text and the contact store's key.
struct Contact {
  std::string uid;
  std::string nickname;
  std::string signature;
  // Shown id; the contact store fills it from shortID when the server sent none.
  std::string customID;
  std::string customVerifyInfo;
  std::string weiboVerifyInfo;
  int32_t verificationType = 0;
  int32_t hasEAccountRole = 0;
  int64_t latestChatTimestamp = 0;
  int32_t followStatus = 0;
  int32_t closeFriendsStatus = 0;
  int32_t followerStatus = 0;
  int32_t blockStatus = 0;
  std::string shortID;
  int32_t commerceUserLevel = 0;
  std::string secUserID;
  std::string contactName;
  int32_t mtShareable = 0;
  int32_t recType = 0;
  int64_t lastUpdateTimestamp = 0;
  std::string enterpriseVerifyInfo;
  std::string liveSPName;
  std::string liveSPAvatar;
  std::string avatarStrUrls;
  bool imageSendExempt = false;
  std::string roleTagStr;
  std::string remarkName;
  // What the server sent as "unique_id", kept even when customID is filled in locally.
  std::string originalCustomID;
  std::vector<int64_t> im_role_ids;
  AvatarUrl avatar_small;
  AvatarUrl avatar_thumb;

  Contact() = default;
  Contact(const Contact&) = default;
  Contact(Contact&&) = default;
  Contact& operator=(const Contact&) = default;
  Contact& operator=(Contact&& other) = default;
};

// Strict readers: a missing key gives the member's default, a present value of the wrong kind (null included)
// throws the JSON library's type_error and leaves the record partly filled. The callers catch it.
void from_json(const nlohmann::json& json, AvatarUrl& avatar);
void from_json(const nlohmann::json& json, Contact& contact);

// {"uri": ..., "url_list": [...]}, always both members.
void to_json(nlohmann::json& json, const AvatarUrl& avatar);

}  // namespace wevra

/*
 * Checks how a contact and its avatar are read from JSON, and how an avatar is written back. Most
 * tests send a text through one helper that turns a JSON exception into a string, so success and
 * failure are both plain string comparisons. The rules pinned down are that absent keys leave
 * defaults, numbers are narrowed in a fixed way, and a present value of the wrong kind fails the
 * whole read. The role list is the exception, since a value that is no array is passed over.
 */
#include "sdk/model/contact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wevra {
namespace {

// The JSON library's error text when the read fails, empty when it succeeds.
template <class T>
std::string readError(const std::string& text, T& out) {
  // When parsing or conversion throws, the assignment never happens, so the caller's object keeps
  // what it held before.
  try {
    out = nlohmann::json::parse(text).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ContactReaderTest, AcceptedValues) {
  // An empty object is a valid contact: no key is required, and each field checked here shows its
  // default.
  Contact empty;
  ASSERT_EQ(readError("{}", empty), "");
  EXPECT_EQ(empty.uid, "");
  EXPECT_EQ(empty.followStatus, 0);
  EXPECT_FALSE(empty.imageSendExempt);
  EXPECT_TRUE(empty.im_role_ids.empty());
  EXPECT_TRUE(empty.avatar_small.url_list.empty());

  Contact c;
  ASSERT_EQ(readError(R"({
      "uid": "42", "unique_id": "abc", "short_id": "s1", "is_cf": true, "follow_status": 2.9,
      "follower_status": -1.7, "verification_type": 4294967301, "lastUpdateTimestamp": 4294967301,
      "latestChatTimestamp": 4294967301, "blockStatus": false, "imageSendExempt": true,
      "avatar_small": {"uri": "u", "url_list": ["a", "b"]}, "avatar_thumb": {},
      "im_role_ids": [1, 2.5, 18446744073709551615], "remark_name": "r", "custom_verify": "cv",
      "can_share_message": 1, "avatarStrUrls": "ignored", "sec_uid": "sec", "unknown": [1]
    })",
                      c),
            "");
  EXPECT_EQ(c.uid, "42");
  // One key, unique_id, fills both the current and the original custom id.
  EXPECT_EQ(c.customID, "abc");
  EXPECT_EQ(c.originalCustomID, "abc");
  EXPECT_EQ(c.shortID, "s1");
  // Booleans are accepted for numeric status fields: is_cf true becomes 1 and blockStatus false
  // becomes 0 further down.
  EXPECT_EQ(c.closeFriendsStatus, 1);
  // Fractions are cut toward zero, not rounded: 2.9 gives 2 and -1.7 gives -1.
  EXPECT_EQ(c.followStatus, 2);
  EXPECT_EQ(c.followerStatus, -1);
  // 4294967301 is 4294967296 + 5, so 5 remains here, while the 64-bit timestamps below keep the
  // full number.
  EXPECT_EQ(c.verificationType, 5);  // low 32 bits
  EXPECT_EQ(c.lastUpdateTimestamp, 4294967301);
  EXPECT_EQ(c.latestChatTimestamp, 4294967301);
  EXPECT_EQ(c.blockStatus, 0);
  EXPECT_TRUE(c.imageSendExempt);
  EXPECT_EQ(c.avatar_small.uri, "u");
  EXPECT_EQ(c.avatar_small.url_list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.avatar_thumb.uri, "");
  // 2.5 is cut to 2, and 18446744073709551615, the largest unsigned 64-bit value, wraps to -1 in
  // the signed list.
  EXPECT_EQ(c.im_role_ids, (std::vector<int64_t>{1, 2, -1}));
  EXPECT_EQ(c.remarkName, "r");
  EXPECT_EQ(c.customVerifyInfo, "cv");
  EXPECT_EQ(c.mtShareable, 1);
  // The text does hold this key, but the reader does not take it, so the field stays empty.
  EXPECT_EQ(c.avatarStrUrls, "");
  EXPECT_EQ(c.secUserID, "sec");
}

TEST(ContactReaderTest, RoleIdsOtherThanArrayLeaveTheListAlone) {
  for (const char* text : {R"({"im_role_ids": "1"})", R"({"im_role_ids": null})", R"({"im_role_ids": {}})", "{}"}) {
    SCOPED_TRACE(text);
    Contact c;
    c.im_role_ids = {9};
    // Calls the reader directly on a prepared contact. Going through get<T>() would build a fresh
    // object, and the preset 9 could not show whether the list was left alone.
    from_json(nlohmann::json::parse(text), c);
    EXPECT_EQ(c.im_role_ids, (std::vector<int64_t>{9}));
  }
}

// Null counts as a present value of the wrong kind, unlike an absent key. The strictness reaches
// into nested avatars and list elements: in [1, "2"] the good first element does not save the
// read.
TEST(ContactReaderTest, WrongKindsFailTheWholeRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"uid": null})", "type must be string, but is null"},
      {R"({"uid": 5})", "type must be string, but is number"},
      {R"({"nickname": ["x"]})", "type must be string, but is array"},
      {R"({"follow_status": "2"})", "type must be number, but is string"},
      {R"({"latestChatTimestamp": null})", "type must be number, but is null"},
      {R"({"imageSendExempt": 1})", "type must be boolean, but is number"},
      {R"({"im_role_ids": [true]})", "type must be number, but is boolean"},
      {R"({"im_role_ids": [1, "2"]})", "type must be number, but is string"},
      {R"({"avatar_small": null})", "cannot use value() with null"},
      {R"({"avatar_thumb": []})", "cannot use value() with array"},
      {R"({"avatar_small": {"url_list": ["a", 1]}})", "type must be string, but is number"},
      {R"({"avatar_small": {"url_list": "a"}})", "type must be array, but is string"},
      {R"({"avatar_small": {"uri": 1}})", "type must be string, but is number"},
      {"[]", "cannot use value() with array"},
      {"null", "cannot use value() with null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Contact contact;
    const std::string error = readError(c.text, contact);
    EXPECT_NE(error.find("[json.exception.type_error."), std::string::npos) << error;
    // Matched as a fragment, because the library puts its own prefix with an error number in front
    // of this text.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Converting a floating-point value that does not fit the integer type is undefined in C++, so the
// reader has to catch it first. The result is 0, not the nearest limit: -1e19 lies below the
// 64-bit minimum of about -9.22e18 and gives 0.
TEST(ContactReaderTest, HugeFractionalNumbersDoNotOverflow) {
  Contact c;
  ASSERT_EQ(readError(R"({"follow_status": 1e300, "lastUpdateTimestamp": -1e19, "im_role_ids": [1e40]})", c), "");
  EXPECT_EQ(c.followStatus, 0);
  EXPECT_EQ(c.lastUpdateTimestamp, 0);
  EXPECT_EQ(c.im_role_ids, (std::vector<int64_t>{0}));
}

TEST(AvatarUrlTest, WrittenWithBothMembersAndReadBack) {
  const std::vector<AvatarUrl> avatars = {{"u", {"a", "b"}}, {}, {"链接", {"ü"}}};
  // Both members are written even when empty, and uri comes before url_list.
  const std::vector<std::string> texts = {R"({"uri":"u","url_list":["a","b"]})", R"({"uri":"","url_list":[]})",
                                          R"({"uri":"链接","url_list":["ü"]})"};
  for (size_t i = 0; i < avatars.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string text = nlohmann::json(avatars[i]).dump(-1, ' ', false);
    EXPECT_EQ(text, texts[i]);
    const AvatarUrl back = nlohmann::json::parse(text).get<AvatarUrl>();
    EXPECT_EQ(back.uri, avatars[i].uri);
    EXPECT_EQ(back.url_list, avatars[i].url_list);
  }
}

}  // namespace
}  // namespace wevra

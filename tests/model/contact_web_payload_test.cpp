/*
 * Checks the readers for command messages, pages of followed contacts and user profiles, which
 * differ in how strict they are. A command message tolerates a scalar or list of the wrong kind
 * and falls back to a default, yet still rejects bad elements inside a real array. The other two
 * pass their contacts to the strict contact reader, so one bad contact fails the whole response.
 * Each test goes through the same helper, which yields the library's error text, or an empty
 * string on success.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/model/web_payload.h"

namespace wevra {
namespace {

// Catches the JSON library's exceptions for both parsing and conversion; the target is assigned
// after both succeed, so a failed read leaves it as it was.
template <class T>
std::string readError(const std::string& text, T& out) {
  try {
    out = nlohmann::json::parse(text).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
}

TEST(CommandMessageReaderTest, ToleratesMissingAndMistypedScalars) {
  struct Case {
    const char* text;
    int32_t commandType;
  };
  // The command type is taken from integers alone: the string "2", the float 2.0, null and true
  // all give 0, without an error. An integer too wide for the field keeps its low 32 bits, so
  // 4294967298, which is 4294967296 + 2, reads as 2.
  const Case cases[] = {
      {"{}", 0},
      {R"({"command_type": "2"})", 0},
      {R"({"command_type": 2.0})", 0},
      {R"({"command_type": null})", 0},
      {R"({"command_type": true})", 0},
      {R"({"command_type": 2})", 2},
      {R"({"command_type": 4294967298})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CommandMessage message;
    ASSERT_EQ(readError(c.text, message), "");
    EXPECT_EQ(message.command_type, c.commandType);
    // The remaining members are absent from each text, so their defaults are checked alongside the
    // tolerated scalar.
    EXPECT_EQ(message.conversation_id, "");
    EXPECT_EQ(message.read_index_v2, 0);
    EXPECT_TRUE(message.added_participant.empty());
    EXPECT_TRUE(message.ext_data.empty());
  }
}

TEST(CommandMessageReaderTest, ReadsEveryMember) {
  CommandMessage m;
  ASSERT_EQ(readError(R"({"group_version": 1, "conversation_version": 2, "command_type": 3, "inbox_type": 4,
      "conversation_id": "0:1:7:9", "conversation_type": 1, "message_id": 9007199254740993,
      "removed_participant": [5], "modified_participant": [6, 7.9], "added_participant": [1, 2],
      "last_message_index": 8, "read_index": 9, "read_index_v2": 10, "read_badge_count": 11,
      "ext_data": [{"key": "a", "value": "b", "version": 3, "op_type": 1}, {}]})",
                      m),
            "");
  EXPECT_EQ(m.group_version, 1);
  EXPECT_EQ(m.conversation_version, 2);
  EXPECT_EQ(m.inbox_type, 4);
  EXPECT_EQ(m.conversation_id, "0:1:7:9");
  // This value is 2^53 + 1, which a double cannot hold exactly; getting it back unchanged shows
  // that it does not pass through floating point.
  EXPECT_EQ(m.message_id, 9007199254740993);
  EXPECT_EQ(m.removed_participant, (std::vector<int64_t>{5}));
  // List elements, unlike the command type, may be fractional and are cut toward zero: 7.9 becomes
  // 7.
  EXPECT_EQ(m.modified_participant, (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(m.added_participant, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m.read_badge_count, 11);
  ASSERT_EQ(m.ext_data.size(), 2u);
  EXPECT_EQ(m.ext_data[0].key, "a");
  EXPECT_EQ(m.ext_data[0].value, "b");
  EXPECT_EQ(m.ext_data[0].version, 3);
  EXPECT_EQ(m.ext_data[0].op_type, 1);
  // An empty object in the list still makes an entry, filled with defaults, so the size above is 2
  // and not 1.
  EXPECT_EQ(m.ext_data[1].key, "");
  EXPECT_EQ(m.ext_data[1].version, 0);
}

// A string, an object or null in place of a list reads as no elements and raises no error.
TEST(CommandMessageReaderTest, ListsOtherThanArraysAreEmpty) {
  for (const char* text :
       {R"({"added_participant": "1", "ext_data": {}})", R"({"added_participant": null, "ext_data": null})"}) {
    SCOPED_TRACE(text);
    CommandMessage m;
    ASSERT_EQ(readError(text, m), "");
    EXPECT_TRUE(m.added_participant.empty());
    EXPECT_TRUE(m.ext_data.empty());
  }
}

TEST(CommandMessageReaderTest, Failures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Tolerance ends inside an array: a string or boolean among the participants, or a number among
  // the ext_data entries, fails the read. So does a top-level value that is an array or a number.
  const Case cases[] = {
      {R"({"added_participant": [1, "2"]})", "type must be number, but is string"},
      {R"({"removed_participant": [true]})", "type must be number, but is boolean"},
      {R"({"ext_data": [1]})", "cannot use operator[] with a string argument with number"},
      {"[]", "cannot use operator[] with a string argument with array"},
      {"5", "cannot use operator[] with a string argument with number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CommandMessage m;
    const std::string error = readError(c.text, m);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The page is all or nothing: a caller gets each following or an error, not the contacts that
// happened to be readable.
TEST(RelationRespReaderTest, OneBadFollowingFailsThePage) {
  RelationResp empty;
  ASSERT_EQ(readError("{}", empty), "");
  EXPECT_TRUE(empty.followings.empty());

  RelationResp page;
  // An empty object passes as a contact with an empty uid, so it still takes a place in the list.
  ASSERT_EQ(readError(R"({"followings": [{}, {"uid": "1"}], "has_more": true})", page), "");
  ASSERT_EQ(page.followings.size(), 2u);
  EXPECT_EQ(page.followings[0].uid, "");
  EXPECT_EQ(page.followings[1].uid, "1");

  struct Case {
    const char* text;
    const char* error;
  };
  // An absent followings key gives an empty list, but a null one is an error, as are a null entry
  // and a numeric uid after a good contact.
  const Case cases[] = {
      {R"({"followings": null})", "type must be array, but is null"},
      {R"({"followings": [{"uid": "1"}, {"uid": 2}]})", "type must be string, but is number"},
      {R"({"followings": [null]})", "cannot use value() with null"},
      {"[]", "cannot use value() with array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RelationResp resp;
    const std::string error = readError(c.text, resp);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// An absent user leaves a default contact, so a caller sees an empty uid where no user was sent.
TEST(UserProfileRespReaderTest, UserIsOptionalButMustBeAnObject) {
  UserProfileResp empty;
  ASSERT_EQ(readError("{}", empty), "");
  EXPECT_EQ(empty.user.uid, "");

  UserProfileResp profile;
  ASSERT_EQ(readError(R"({"user": {"uid": "3", "nickname": "n"}})", profile), "");
  EXPECT_EQ(profile.user.uid, "3");
  EXPECT_EQ(profile.user.nickname, "n");

  UserProfileResp bad;
  // The error comes from reading the contact itself: null is handed on to the contact reader,
  // which refuses anything but an object.
  EXPECT_NE(readError(R"({"user": null})", bad).find("cannot use value() with null"), std::string::npos);
}

}  // namespace
}  // namespace wevra

// The relation download's one-pass readers: every entry reads as the contact reader reads it from a
// tree, the page members and what is no page read as the tree-building parse reads them, a page that
// would take too much memory to hold is refused, and an exhausted heap is no unreadable entry.
#include "sdk/contact/relation_reader.h"

#include <gtest/gtest.h>

#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_serializer.h"

namespace wevra {
namespace {

// Flattens a contact into one text, so that a mismatch prints the differing field by name. A field
// left out here is not compared at all, so one added to the readers has to be added here too.
std::string describe(const Contact& c) {
  // The comma after each URL keeps an empty list, "[]", apart from a list holding one empty text,
  // "[,]".
  auto avatar = [](const AvatarUrl& a) {
    std::string text = a.uri + "[";
    for (const auto& url : a.url_list) text += url + ",";
    return text + "]";
  };
  std::string ids;
  for (int64_t id : c.im_role_ids) ids += std::to_string(id) + ",";
  return "uid=" + c.uid + " nickname=" + c.nickname + " signature=" + c.signature + " customID=" + c.customID +
         " customVerifyInfo=" + c.customVerifyInfo + " weiboVerifyInfo=" + c.weiboVerifyInfo +
         " verificationType=" + std::to_string(c.verificationType) +
         " hasEAccountRole=" + std::to_string(c.hasEAccountRole) +
         " latestChatTimestamp=" + std::to_string(c.latestChatTimestamp) +
         " followStatus=" + std::to_string(c.followStatus) +
         " closeFriendsStatus=" + std::to_string(c.closeFriendsStatus) +
         " followerStatus=" + std::to_string(c.followerStatus) + " blockStatus=" + std::to_string(c.blockStatus) +
         " shortID=" + c.shortID + " commerceUserLevel=" + std::to_string(c.commerceUserLevel) +
         " secUserID=" + c.secUserID + " contactName=" + c.contactName +
         " mtShareable=" + std::to_string(c.mtShareable) + " recType=" + std::to_string(c.recType) +
         " lastUpdateTimestamp=" + std::to_string(c.lastUpdateTimestamp) +
         " enterpriseVerifyInfo=" + c.enterpriseVerifyInfo + " liveSPName=" + c.liveSPName +
         " liveSPAvatar=" + c.liveSPAvatar + " avatarStrUrls=" + c.avatarStrUrls +
         " imageSendExempt=" + std::to_string(c.imageSendExempt) + " roleTagStr=" + c.roleTagStr +
         " remarkName=" + c.remarkName + " originalCustomID=" + c.originalCustomID + " im_role_ids=" + ids +
         " avatar_small=" + avatar(c.avatar_small) + " avatar_thumb=" + avatar(c.avatar_thumb);
}

// The entries go in unchecked and comma-separated, so a broken one spoils the whole page, not just
// itself.
std::string pageOf(const std::string& followings) { return R"({"followings":[)" + followings + "]}"; }

// Each entry alone on a page, against the contact reader over the entry's tree: the same record, or the
// same failure text.
TEST(RelationPageReaderTest, EveryEntryReadsAsTheContactReaderReadsIt) {
  // No expected values are written down here: the contact reader supplies them, so a change to its
  // rules moves both sides. Numbers such as 4294967301, which is 2^32 + 5, show whether both
  // readers treat values wider than 32 bits alike, whatever the width of the field.
  const std::vector<std::string> entries = {
      "{}",
      R"({"uid": "42", "unique_id": "abc", "short_id": "s1", "is_cf": true, "follow_status": 2.9,
          "follower_status": -1.7, "verification_type": 4294967301, "lastUpdateTimestamp": 4294967301,
          "latestChatTimestamp": 4294967301, "blockStatus": false, "imageSendExempt": true,
          "avatar_small": {"uri": "u", "url_list": ["a", "b"]}, "avatar_thumb": {},
          "im_role_ids": [1, 2.5, 18446744073709551615], "remark_name": "r", "custom_verify": "cv",
          "can_share_message": 1, "avatarStrUrls": "ignored", "sec_uid": "sec", "unknown": [1, {"uid": 5}]})",
      R"({"nickname": "a name far longer than fits inside a text object", "signature": "s", "contact_name": "c",
          "weiboVerifyInfo": "w", "enterprise_verify_reason": "e", "liveSPName": "l", "liveSPAvatar": "la",
          "roleTagStr": "t", "has_e_account_role": 1, "commerce_user_level": 3, "rec_type": 4,
          "avatar_thumb": {"url_list": [], "extra": {"uri": 5}}})",
      R"({"follow_status": 1e300, "lastUpdateTimestamp": -1e19, "im_role_ids": [1e40], "is_cf": -0.5})",
      // Of a repeated key the last counts, whatever the first held.
      R"({"uid": 5, "uid": "1"})",
      R"({"uid": "1", "uid": 5})",
      R"({"im_role_ids": [1, 2], "im_role_ids": null})",
      R"({"im_role_ids": [true], "im_role_ids": [3]})",
      R"({"avatar_small": {"uri": "a", "url_list": ["x"]}, "avatar_small": {}})",
      R"({"avatar_small": {"url_list": ["a"], "url_list": "x"}})",
      R"({"avatar_small": {"url_list": "x", "url_list": ["a"]}})",
      R"({"avatar_thumb": null, "avatar_thumb": {"uri": "t"}})",
      R"({"unique_id": "first", "unique_id": "second"})",
      // Role ids other than an array leave the list empty.
      R"({"im_role_ids": "1"})",
      R"({"im_role_ids": {"a": [1]}})",
      // Wrong kinds.
      R"({"uid": null})",
      R"({"uid": 5})",
      R"({"nickname": ["x"]})",
      R"({"nickname": {"a": [1, {}]}})",
      R"({"follow_status": "2"})",
      R"({"follow_status": []})",
      R"({"latestChatTimestamp": null})",
      R"({"imageSendExempt": 1})",
      R"({"imageSendExempt": null})",
      R"({"im_role_ids": [true]})",
      R"({"im_role_ids": [1, "2"]})",
      R"({"im_role_ids": [1, [2]]})",
      R"({"avatar_small": null})",
      R"({"avatar_thumb": []})",
      R"({"avatar_small": {"url_list": ["a", 1]}})",
      R"({"avatar_small": {"url_list": [["a"]]}})",
      R"({"avatar_small": {"url_list": "a"}})",
      R"({"avatar_small": {"url_list": {}}})",
      R"({"avatar_small": {"uri": 1}})",
      R"({"avatar_small": {"uri": {}}})",
      // Several failures: the first in the reader's key order is the one reported.
      R"({"im_role_ids": [true], "uid": 5})",
      R"({"avatar_small": {"url_list": [1], "uri": null}})",
      R"({"avatar_thumb": {"uri": 1}, "avatar_small": {"url_list": "x"}})",
      R"({"remark_name": 1, "imageSendExempt": 2, "blockStatus": "b"})",
      // Entries that are no objects.
      "null",
      "[]",
      "[{}]",
      "5",
      R"("text")",
      "true",
  };
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    Contact expected;
    std::string expectedError;
    // The tree reader runs first, and its exception text becomes the expected failure. Only the
    // JSON library's exceptions are caught; another kind would fail the test instead of passing
    // for an unreadable entry.
    try {
      from_json(nlohmann::json::parse(entry), expected);
    } catch (const nlohmann::json::exception& e) {
      expectedError = e.what();
    }
    RelationPage page;
    // The page itself has to read even when its one entry does not, which is why this comes before
    // the split into success and failure.
    ASSERT_EQ(readRelationPage(pageOf(entry), page), RelationPageRead::kPage);
    EXPECT_EQ(page.followingsKind, RelationPage::Followings::kList);
    // The count covers readable and unreadable entries alike; in both branches below it equals the
    // kept records plus the skipped ones.
    EXPECT_EQ(page.entries, 1u);
    if (expectedError.empty()) {
      ASSERT_EQ(page.followings.size(), 1u);
      EXPECT_EQ(describe(*page.followings[0]), describe(expected));
      EXPECT_EQ(page.skipped, 0u);
    } else {
      EXPECT_TRUE(page.followings.empty());
      EXPECT_EQ(page.skipped, 1u);
      // The whole text is compared, so the one-pass reader must report the same exception number
      // and wording although it builds no tree.
      EXPECT_EQ(page.firstError, expectedError);
    }
  }
}

TEST(RelationPageReaderTest, AnUnreadableEntryCostsOnlyItselfAndTheFirstFailureIsKept) {
  RelationPage page;
  // The second and third entries fail for different reasons, a number as uid and a null in place
  // of an object. The reader goes on after both and keeps the order of the good ones, so uid "3"
  // follows "1".
  ASSERT_EQ(readRelationPage(pageOf(R"({"uid":"1"},{"uid":2},null,{"uid":"3","nickname":"n"})"), page),
            RelationPageRead::kPage);
  ASSERT_EQ(page.followings.size(), 2u);
  EXPECT_EQ(page.followings[0]->uid, "1");
  EXPECT_EQ(page.followings[1]->uid, "3");
  EXPECT_EQ(page.followings[1]->nickname, "n");
  EXPECT_EQ(page.entries, 4u);
  EXPECT_EQ(page.skipped, 2u);
  // Finding the number's message shows that the later failure of the null entry did not replace
  // it.
  EXPECT_NE(page.firstError.find("type must be string, but is number"), std::string::npos) << page.firstError;
}

// The paging members and "followings" as a tree of the page would give them, and which texts are no page
// at all: exactly those the bounded tree-building parse refuses, or that are no object.
TEST(RelationPageReaderTest, PageMembersAndWhatIsNoPage) {
  using F = RelationPage::Followings;
  // Zero is what a member gives when it is absent or holds no integer, so a case that names no
  // paging expects four zeros.
  struct Paging {
    int64_t statusCode = 0, hasMore = 0, minTime = 0, maxTime = 0;
  };
  // The defaults describe an untouched page, which lets the cases that are no page state just the
  // text and the result.
  struct Case {
    std::string text;
    RelationPageRead read;
    Paging paging = {};
    F followings = F::kAbsent;
    std::vector<std::string> uids = {};
  };
  // 1,000 levels with the page's own, the most any reader takes.
  const std::string deepest = std::string(999, '[') + std::string(999, ']');
  // The page object, the "followings" array and the entry object already take three levels, so 997
  // arrays reach the same limit of 1,000 from inside an entry, in a member the contact does not
  // use.
  const std::string deepEntry = std::string(997, '[') + std::string(997, ']');
  // Paging members take integers only: true, 5.5 and "9" give 0, while 18446744073709551615 wraps
  // to -1. A repeated "followings" replaces the earlier list instead of adding to it, and a null
  // after a list drops its records. Members of the same name inside a nested object do not count.
  // The last cases fail late, by a missing end, trailing text or a byte that is not UTF-8.
  const std::vector<Case> cases = {
      {"{}", RelationPageRead::kPage},
      {R"({"status_code":0,"has_more":1,"min_time":500,"max_time":900,"followings":[{"uid":"1"}]})",
       RelationPageRead::kPage,
       {0, 1, 500, 900},
       F::kList,
       {"1"}},
      {R"({"status_code":5,"has_more":true,"min_time":5.5,"max_time":"9","followings":null})",
       RelationPageRead::kPage,
       {5, 0, 0, 0},
       F::kNull},
      {R"({"has_more":{"a":1},"min_time":[2],"max_time":18446744073709551615,"followings":{"uid":"1"}})",
       RelationPageRead::kPage,
       {0, 0, 0, -1},
       F::kNotAList},
      {R"({"followings":"x","status_code":-3})", RelationPageRead::kPage, {-3, 0, 0, 0}, F::kNotAList},
      // A repeated member: the last counts.
      {R"({"has_more":1,"has_more":0,"followings":[{"uid":"1"}],"followings":[{"uid":"2"},{"uid":"3"}]})",
       RelationPageRead::kPage,
       {},
       F::kList,
       {"2", "3"}},
      {R"({"followings":[{"uid":"1"}],"followings":null})", RelationPageRead::kPage, {}, F::kNull},
      {R"({"nested":{"followings":[{"uid":"1"}],"has_more":1},"followings":[]})",
       RelationPageRead::kPage,
       {},
       F::kList},
      {R"({"x":)" + deepest + "}", RelationPageRead::kPage},
      {R"({"followings":[{"uid":"1","junk":)" + deepEntry + "}]}", RelationPageRead::kPage, {}, F::kList, {"1"}},
      // No page.
      {R"({"x":[)" + deepest + "]}", RelationPageRead::kNotAPage},
      {R"({"followings":[{"uid":"1","junk":[)" + deepEntry + "]}]}", RelationPageRead::kNotAPage},
      {"", RelationPageRead::kNotAPage},
      {"<html>busy</html>", RelationPageRead::kNotAPage},
      {"[]", RelationPageRead::kNotAPage},
      {"[{}]", RelationPageRead::kNotAPage},
      {"5", RelationPageRead::kNotAPage},
      {"null", RelationPageRead::kNotAPage},
      {R"({"followings":[{"uid":"1"})", RelationPageRead::kNotAPage},
      {R"({"followings":[{"uid":"1"}]} {})", RelationPageRead::kNotAPage},
      {"{\"followings\":[{\"uid\":\"\xff\"}]}", RelationPageRead::kNotAPage},
  };
  for (const Case& c : cases) {
    // The deepest texts run to about 2,000 brackets, so the trace shows just their beginning.
    SCOPED_TRACE(c.text.substr(0, 120));
    RelationPage page;
    ASSERT_EQ(readRelationPage(c.text, page), c.read);
    // The tree-building parse acts as a second judge of the expected result. Without exceptions it
    // returns a discarded value for bad text, which is no object, so one check covers both bad
    // JSON and other root kinds.
    EXPECT_EQ(c.read == RelationPageRead::kPage, Tavrin::parseJson(c.text, /*allowExceptions=*/false).is_object());
    // These checks also run for refused texts. Some of those break off after an entry was already
    // complete, yet the page must come back with zeros and no records.
    EXPECT_EQ(page.statusCode, c.paging.statusCode);
    EXPECT_EQ(page.hasMore, c.paging.hasMore);
    EXPECT_EQ(page.minTime, c.paging.minTime);
    EXPECT_EQ(page.maxTime, c.paging.maxTime);
    EXPECT_EQ(page.followingsKind, c.followings);
    std::vector<std::string> uids;
    for (const auto& contact : page.followings) uids.push_back(contact->uid);
    EXPECT_EQ(uids, c.uids);
  }
}

// Copies of the entry, comma-separated, to at least that many bytes.
std::string joined(const std::string& entry, size_t bytes) {
  std::string list;
  while (list.size() < bytes) {
    if (!list.empty()) list += ',';
    list += entry;
  }
  return list;
}

// 8 MB pages of every shape. Small contacts fit, and so does text that costs only its own bytes; entries
// read into records far larger than their text are refused before the host runs out, and a refused page
// keeps nothing.
TEST(RelationPageReaderTest, APageThatWouldTakeTooMuchMemoryIsRefused) {
  // 8u << 20 is 8,388,608 bytes. It sizes the repeated lists and the long name separately, so a
  // page that combines the two is about twice as long.
  constexpr size_t kBytes = 8u << 20;
  struct Case {
    const char* name;
    std::string text;
    RelationPageRead read;
    bool keepsRecords;
  };
  const std::string small = R"({"uid":"1000000001","follow_status":2,"nickname":"nnnnnnnnnnnnnnn","signature":"sss"})";
  const std::string longName = R"({"uid":"1","nickname":")" + std::string(kBytes, 'n') + R"("})";
  // What counts is the memory a page would take, not its length. "{}" with its comma is 3 bytes,
  // so 8 MB hold about 2.8 million records, and {"uid":"1"} still gives about 700,000; both are
  // refused. The page of unreadable entries is about 16 MB and passes, because failed entries
  // leave no record behind. Its long last entry is readable, so a record remains to be found.
  const std::vector<Case> cases = {
      {"small contacts", pageOf(joined(small, kBytes)), RelationPageRead::kPage, true},
      {"one long name", pageOf(longName), RelationPageRead::kPage, true},
      {"a large member nobody reads", R"({"junk":[)" + joined("[]", kBytes) + R"(],"followings":[{"uid":"1"}]})",
       RelationPageRead::kPage, true},
      {"entries that cannot be read", pageOf(joined(R"({"uid":1})", kBytes) + "," + longName), RelationPageRead::kPage,
       true},
      {"empty entries", pageOf(joined("{}", kBytes)), RelationPageRead::kTooCostly, false},
      {"entries of a uid", pageOf(joined(R"({"uid":"1"})", kBytes)), RelationPageRead::kTooCostly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelationPage page;
    ASSERT_EQ(readRelationPage(c.text, page), c.read);
    // Looks at whether records are there, not how many, since the number of small contacts follows
    // from the sizes above.
    EXPECT_EQ(!page.followings.empty(), c.keepsRecords);
    if (c.read != RelationPageRead::kPage) {
      // The entry count goes back to zero too, so a caller cannot take a refused page for one that
      // was partly read.
      EXPECT_EQ(page.entries, 0u);
    }
  }
}

TEST(RelationPageReaderTest, AnExhaustedHeapIsThrownNotTakenForAnUnreadableEntry) {
  const std::string text = pageOf(R"({"uid":"1"},{"uid":"2"},{"uid":"3"})");
  // Arms two failures for two reads. A reader that took the first for a bad entry and went on
  // would use up both in one pass, and the second read would no longer throw.
  failRelationRecordAllocationsForTesting(2);
  RelationPage page;
  EXPECT_THROW((void)readRelationPage(text, page), std::bad_alloc);
  EXPECT_THROW((void)readRelationPage(text, page), std::bad_alloc);
  // Only as many as asked for fail.
  ASSERT_EQ(readRelationPage(text, page), RelationPageRead::kPage);
  // The same page object went through both failed reads, so exactly three records also show that
  // nothing was left over from them.
  EXPECT_EQ(page.followings.size(), 3u);
  EXPECT_EQ(page.skipped, 0u);
}

// A payload can be valid JSON and still carry no action: the result is then true with action 0.
// False is kept for text that does not parse.
TEST(RelationChangeActionTest, OnlyAnIntegerActionOfTheRootObjectCounts) {
  struct Case {
    std::string payload;
    bool json;
    int64_t action;
  };
  // The last "action" decides even when it is unusable, so 1 followed by "1" gives 0. A number
  // written 1.0 is no integer here, and 18446744073709551615 wraps to -1. The two deep payloads
  // sit at 1,000 and 1,001 levels counting the root object, and their action comes after the deep
  // member, so the reader has to get past it first.
  const std::vector<Case> cases = {
      {R"({"action":1})", true, 1},
      {R"({"action":2,"x":[1,{"action":1}]})", true, 2},
      {R"({"action":1,"action":7})", true, 7},
      {R"({"action":1,"action":"1"})", true, 0},
      {R"({"action":"1"})", true, 0},
      {R"({"action":1.0})", true, 0},
      {R"({"action":true})", true, 0},
      {R"({"action":[1]})", true, 0},
      {R"({"action":18446744073709551615})", true, -1},
      {R"({"a":{"action":1}})", true, 0},
      {"[1]", true, 0},
      {R"([{"action":1}])", true, 0},
      {"1", true, 0},
      {R"({"x":)" + std::string(999, '[') + std::string(999, ']') + R"(,"action":1})", true, 1},
      {R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"action":1})", false, 0},
      {"not json", false, 0},
      {R"({"action":1} x)", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    // No case expects 99, so the check below proves that the reader sets the action on every path,
    // failures included.
    int64_t action = 99;
    std::string error;
    EXPECT_EQ(readRelationChangeAction(c.payload, action, error), c.json);
    // In the payload with trailing text the action was complete before the error, and it must
    // still come back as 0.
    EXPECT_EQ(action, c.action);
    if (c.json) {
      EXPECT_EQ(error, "");
    } else {
      // The parser's number and position only: a payload may carry user data.
      EXPECT_EQ(error.rfind("json parse error ", 0), 0u) << error;
      // The word may occur once, in the prefix. The payload "not json" contains it as well, so
      // quoting that input would make the first and last positions differ.
      EXPECT_EQ(error.find("json"), error.rfind("json")) << error;
    }
  }
}

}  // namespace
}  // namespace wevra

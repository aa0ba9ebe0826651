// Options record: derived containers, copies and replacement under concurrent readers, and the redacted print.
#include "sdk/core/imoption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace wevra {
namespace {

// Checks that ImOption turns a protobuf record into ready containers when it is built, and that
// the record and those containers stay together through copying, assignment and setters. Most
// tests fill an ImBiz::ImOption, construct an ImOption from it and read the getters. One test runs
// four copying readers against a writer to show that a copy is taken as a whole. The last one
// checks the printable text, which hides secret values but keeps their names.
ImBiz::ImOption recordWithInboxes(const std::vector<std::string>& inboxes) {
  ImBiz::ImOption record;
  for (const auto& inbox : inboxes) {
    record.add_inboxtype(inbox);
  }
  return record;
}

TEST(ImOptionTest, InboxTypesParseEachEntryAndDefaultToZero) {
  struct Case {
    std::vector<std::string> inboxes;
    std::vector<int32_t> expected;
  };
  // Each entry gives one number, in order and with duplicates kept. Parsing skips leading spaces
  // and stops at the first non-digit, so " 7" gives 7 and "5abc" gives 5. Text without a number,
  // such as "x", gives 0, and so does 99999999999, which does not fit in 32 bits. An empty list
  // still yields a single 0.
  const std::vector<Case> cases = {
      {{}, {0}},      {{""}, {0}}, {{"3", "x", "5abc", " 7", "99999999999"}, {3, 0, 5, 7, 0}}, {{"1", "1"}, {1, 1}},
      {{"-2"}, {-2}},
  };
  for (const auto& c : cases) {
    ImOption option(recordWithInboxes(c.inboxes));
    EXPECT_EQ(option.getInboxType(), c.expected) << ::testing::PrintToString(c.inboxes);
  }
}

TEST(ImOptionTest, HeaderAndQueryMapsAreOrderedByName) {
  // Protobuf maps have no defined iteration order, so the sorted names below can only come from
  // the containers ImOption derives.
  ImBiz::ImOption record;
  (*record.mutable_headersmap())["b"] = "2";
  (*record.mutable_headersmap())["a"] = "1";
  (*record.mutable_querymap())["z"] = "26";
  (*record.mutable_querymap())["A"] = "0";
  ImOption option(record);

  std::vector<std::string> headerNames;
  for (const auto& [name, value] : option.getHeadersMap()) {
    headerNames.push_back(name);
  }
  EXPECT_EQ(headerNames, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> queryNames;
  for (const auto& [name, value] : option.getQueryMap()) {
    queryNames.push_back(name);
  }
  EXPECT_EQ(queryNames, (std::vector<std::string>{"A", "z"}));
}

TEST(ImOptionTest, NotFloatTablesOnlyWhenEnabled) {
  // Fills both tables whatever the switch says, so the disabled case shows that the switch, and
  // not missing data, empties them.
  auto withConfig = [](bool enable) {
    ImBiz::ImOption record;
    auto* config = record.mutable_notfloathintconfig();
    config->set_enable(enable);
    (*config->mutable_not_float_messages())["7"].add_types(70);
    (*config->mutable_not_hint_messages())["abc"].add_types(1);
    return record;
  };

  // The braces matter here: with ImBiz::ImOption() the line would declare a function. This record
  // has no config message at all, which must read the same as a disabled one.
  ImOption absent(ImBiz::ImOption{});
  EXPECT_FALSE(absent.getEnableNotFloatHint());
  EXPECT_TRUE(absent.getNotFloatConfig().empty());
  EXPECT_TRUE(absent.getNotHintConfig().empty());

  ImOption disabled(withConfig(false));
  EXPECT_FALSE(disabled.getEnableNotFloatHint());
  EXPECT_TRUE(disabled.getNotFloatConfig().empty());
  EXPECT_TRUE(disabled.getNotHintConfig().empty());

  ImOption enabled(withConfig(true));
  EXPECT_TRUE(enabled.getEnableNotFloatHint());
  // The text key "7" becomes the number 7 and keeps its list {70}.
  EXPECT_EQ(enabled.getNotFloatConfig(), (ImOption::IntListMap{{7, {70}}}));
  // A key that is no number lands under 0.
  EXPECT_EQ(enabled.getNotHintConfig(), (ImOption::IntListMap{{0, {1}}}));
}

TEST(ImOptionTest, KeysParsingToOneNumberKeepOneEntry) {
  ImBiz::ImOption record;
  // "1" and "01" are two keys in the protobuf map, but both parse to 1, so two entries collapse
  // into one. The survivor depends on the order in which the protobuf map is walked.
  auto* config = record.mutable_notfloathintconfig();
  config->set_enable(true);
  (*config->mutable_not_float_messages())["1"].add_types(10);
  (*config->mutable_not_float_messages())["01"].add_types(11);
  ImOption option(record);
  auto table = option.getNotFloatConfig();
  ASSERT_EQ(table.size(), 1u);
  // Checked before table[1] is used, because operator[] would insert an empty list for a missing
  // key.
  ASSERT_EQ(table.count(1), 1u);
  // Which list survives is not fixed; it is one of the two.
  EXPECT_TRUE(table[1] == std::vector<int32_t>{10} || table[1] == std::vector<int32_t>{11});
}

TEST(ImOptionTest, CopyKeepsOldTokenAndAssignmentTakesEveryDerivedValue) {
  ImBiz::ImOption record = recordWithInboxes({"4"});
  record.set_token("old");
  record.set_versioncode("1.2.3");
  (*record.mutable_headersmap())["h"] = "v";
  record.add_displaygroup("g");
  record.add_undisplaygroup(9);
  ImOption live(record);
  // Taken before the setters run, so it must go on answering "old" while the live object changes.
  ImOption copy(live);
  live.setToken("new");
  live.setCookie("c");
  live.setSession("s");
  EXPECT_EQ(copy.getToken(), "old");
  EXPECT_EQ(live.getToken(), "new");
  EXPECT_EQ(live.getCookie(), "c");
  EXPECT_EQ(live.getSession(), "s");
  // The session has to reach the protobuf record itself, where its presence can be seen, and not
  // just the getter.
  EXPECT_TRUE(live.record().has_sessionid());
  EXPECT_EQ(live.getAppVersion(), live.getVersionCode());
  // Setters leave the derived containers alone.
  EXPECT_EQ(live.getInboxType(), std::vector<int32_t>{4});

  // A source without inbox types carries its derived [0] over, and nothing of the target survives.
  ImOption source(ImBiz::ImOption{});
  live = source;
  EXPECT_EQ(live.getInboxType(), std::vector<int32_t>{0});
  EXPECT_TRUE(live.getHeadersMap().empty());
  EXPECT_TRUE(live.getDisplayGroup().empty());
  EXPECT_TRUE(live.getUnDisplayGroup().empty());
  EXPECT_EQ(live.getToken(), "");
  // The copy also keeps its lists after the live object was overwritten with an empty source.
  EXPECT_EQ(copy.getDisplayGroup(), std::vector<std::string>{"g"});
  EXPECT_EQ(copy.getUnDisplayGroup(), std::vector<int32_t>{9});
}

// Readers that take a copy while a host thread replaces the record and sets tokens must see one
// whole record: user id, inbox list and token always belong together.
TEST(ImOptionTest, ReadersNeverSeeAHalfReplacedRecord) {
  // Ties the three values to one user: "1" gets inbox 1 and token "1-token". A mix of two records,
  // such as user 1 with inbox 2, can then be recognised.
  auto make = [](const std::string& user, const std::string& inbox) {
    ImBiz::ImOption record = recordWithInboxes({inbox});
    record.set_userid(user);
    record.set_token(user + "-token");
    return ImOption(record);
  };
  const ImOption a = make("1", "1");
  const ImOption b = make("2", "2");
  ImOption live(a);

  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The copy is the one step that touches the shared object. Calling the getters on live
        // instead could straddle a replacement and mix two records that were each whole.
        ImOption snapshot(live);
        const std::string user = snapshot.getUserId();
        const auto inboxes = snapshot.getInboxType();
        const std::string token = snapshot.getToken();
        // Both token endings are valid, since a reader may copy between the assignment and the
        // setToken() that follows it. A token built from the other user's id is not.
        const bool consistent = inboxes.size() == 1 && std::to_string(inboxes[0]) == user &&
                                (token == user + "-token" || token == user + "-fresh");
        if (!consistent) {
          ++mismatches;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // live starts as a, and even passes assign b while odd ones assign a, so each pass really
    // changes the record.
    live = (i % 2 == 0) ? b : a;
    // Only this thread writes to live, so the user id cannot change between reading it and setting
    // the token.
    live.setToken(live.getUserId() + "-fresh");
  }
  // Ends the reader loops. Without it the joins below would wait forever.
  done = true;
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ImOptionTest, RedactedTextHidesEverySecret) {
  ImBiz::ImOption record;
  record.set_userid("user-42");
  record.set_token("TOKEN-SECRET");
  record.set_cookies("sessionid=COOKIE-SECRET");
  record.set_sessionid("SESSION-SECRET");
  record.set_apiurl("https://api.example.test");
  // The secret headers and query entries differ from the harmless ones by name, so these maps test
  // that the name decides what is hidden.
  auto& headers = *record.mutable_headersmap();
  headers["Authorization"] = "Bearer HEADER-AUTH-SECRET";
  headers["X-Tt-Token"] = "HEADER-TOKEN-SECRET";
  headers["Cookie"] = "HEADER-COOKIE-SECRET";
  headers["User-Agent"] = "agent-visible";
  auto& query = *record.mutable_querymap();
  query["access_token"] = "QUERY-TOKEN-SECRET";
  query["x-secret"] = "QUERY-SECRET";
  query["device_platform"] = "platform-visible";

  const std::string text = ImOption::redactedText(record);
  // The search is by substring, and TOKEN-SECRET is also part of HEADER-TOKEN-SECRET and
  // QUERY-TOKEN-SECRET, so one leaked value can fail several of these checks.
  for (const char* secret : {"TOKEN-SECRET", "COOKIE-SECRET", "SESSION-SECRET", "HEADER-AUTH-SECRET",
                             "HEADER-TOKEN-SECRET", "HEADER-COOKIE-SECRET", "QUERY-TOKEN-SECRET", "QUERY-SECRET"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // Ordinary values stay readable, and so do the names of hidden entries, such as Authorization.
  for (const char* visible :
       {"user-42", "https://api.example.test", "agent-visible", "platform-visible", "Authorization", "access_token"}) {
    EXPECT_NE(text.find(visible), std::string::npos) << visible << " missing from " << text;
  }
  // The caller's record is untouched.
  EXPECT_EQ(record.token(), "TOKEN-SECRET");
  EXPECT_EQ(record.headersmap().at("Authorization"), "Bearer HEADER-AUTH-SECRET");
}

}  // namespace
}  // namespace wevra

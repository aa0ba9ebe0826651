// The web relation route and the server program as other tests start it: https on the program's second
// port, the API's authentication, paging by time bounds, overrides, and what it records of each request.
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/control_client.h"
#include "tests/tools/im_server_fixture.h"

namespace wevra::tools {
namespace {

using nlohmann::json;

constexpr char kRelationPath[] = "/nolva/v1/web/im/spotlight/relation/";
constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

HttpReply getTls(uint16_t port, const std::string& ca_pem, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  return postTls(port, ca_pem, target, "", headers, http::verb::get);
}

// Builds the target of the requests here. The test compares a recorded target with this very
// string, so the order of the parameters counts. count=500 is more than the seeded page limit of
// 2, which therefore decides the size of a page.
std::string query(int64_t max_time, int64_t min_time) {
  return std::string(kRelationPath) + "?max_time=" + std::to_string(max_time) + "&min_time=" +
         std::to_string(min_time) + "&source=coldup&address_book_access=0&new_user_login=0&count=500&with_fstatus=1";
}

// The program on ephemeral ports with a seed file and the test certificate.
class RelationRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::TestCertificate::Generate(dir_.path());
    // User 1 has three relations and the page limit is 2, so they take two pages; user 2 has none.
    // The JSON library reads braces as an object if each item is a pair that starts with a string,
    // and as an array otherwise, so the nesting depth matters.
    const json seed = {
        {"users", {{{"id", 1}, {"token", "tok-a"}}, {{"id", 2}, {"token", "tok-b"}}}},
        {"relations",
         {{{"user_id", 1},
           {"relations",
            {{{"time", 100}, {"contact", {{"uid", "11"}, {"nickname", "old"}}}},
             {{"time", 200}, {"contact", {{"uid", "12"}, {"nickname", "mid"}}}},
             {{"time", 300}, {"contact", {{"uid", "13"}, {"nickname", "new"}}}}}}}}},
        {"settings", {{"relation_page_limit", 2}}}};
    const std::string seed_file = dir_.path() + "/seed.json";
    // The stream is a temporary that closes at the end of the statement, so the seed is written
    // out before the program starts and reads it.
    std::ofstream(seed_file) << seed.dump();
    server_ = std::make_unique<test::ServerProcess>(
        test::ServerProcess::Options{seed_file, cert_.cert_file, cert_.key_file});
    ASSERT_TRUE(server_->ok());
    ASSERT_NE(server_->tlsPort(), 0);
  }

  // Fetches one page and parses it without exceptions: a body that is no JSON gives a discarded
  // value, so the calls that look only at the status, such as those for 401 and 500, do not throw.
  json page(const std::string& token, int64_t max_time, int64_t min_time, int* status = nullptr) {
    HttpReply reply = getTls(server_->tlsPort(), cert_.cert_pem, query(max_time, min_time), {{"X-Qz-Token", token}});
    if (status != nullptr) *status = reply.status;
    return json::parse(reply.body, nullptr, false);
  }

  std::vector<std::string> uids(const json& answer) {
    std::vector<std::string> found;
    for (const json& contact : answer["followings"]) found.push_back(contact["uid"]);
    return found;
  }

  test::TempDir dir_;
  test::TestCertificate cert_;
  std::unique_ptr<test::ServerProcess> server_;
};

TEST_F(RelationRouteTest, PagesNewestFirstByTimeBoundsAndRecordsEachRequest) {
  json first = page("tok-a", kNoUpperBound, 0);
  EXPECT_EQ(first["status_code"], 0);
  EXPECT_EQ(uids(first), (std::vector<std::string>{"13", "12"}));
  EXPECT_EQ(first["has_more"], 1);
  EXPECT_EQ(first["max_time"], 300);
  EXPECT_EQ(first["min_time"], 200);
  // Both bounds are exclusive. The lower time of the first page, 200, becomes the upper bound of
  // the next, which holds only uid 11 at 100; a lower bound of 300 further down leaves out uid 13.
  json second = page("tok-a", first["min_time"], 0);
  EXPECT_EQ(uids(second), (std::vector<std::string>{"11"}));
  EXPECT_EQ(second["has_more"], 0);
  // An incremental download from the high-water mark sees only what changed since.
  test::ControlClient control = server_->control();
  control.relations({{"user_id", 1}, {"relations", {{{"time", 400}, {"contact", {{"uid", "11"}, {"nickname", "renamed"}}}}}}});
  json since = page("tok-a", kNoUpperBound, 300);
  EXPECT_EQ(uids(since), (std::vector<std::string>{"11"}));
  EXPECT_EQ(since["followings"][0]["nickname"], "renamed");
  EXPECT_EQ(since["max_time"], 400);
  // Somebody without relations, and nobody at all.
  EXPECT_TRUE(page("tok-b", kNoUpperBound, 0)["followings"].empty());
  int status = 0;
  page("nobody", kNoUpperBound, 0, &status);
  EXPECT_EQ(status, 401);

  // Five requests: three pages for user 1, one for user 2 and the refused one, which is recorded
  // too.
  const auto seen = control.observedOf(0);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0]["transport"], "web");
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["user_id"], 1);
  EXPECT_EQ(seen[0]["target"], query(kNoUpperBound, 0));
  EXPECT_EQ(seen[0]["headers"]["X-Qz-Token"], "tok-a");
}

TEST_F(RelationRouteTest, OverriddenAnswersReplaceStatusAndBodyOrWithholdThem) {
  test::ControlClient control = server_->control();
  // Each override is good for one request and they are used in the order they were set: first the
  // 500, then the html body, then the drop.
  ASSERT_TRUE(control.override({{"route", "relation"}, {"status", 500}, {"times", 1}}));
  ASSERT_TRUE(control.override({{"route", "relation"}, {"raw_body", "<html>no</html>"}, {"times", 1}}));
  ASSERT_TRUE(control.override({{"route", "relation"}, {"action", "drop"}, {"times", 1}}));
  int status = 0;
  page("tok-a", kNoUpperBound, 0, &status);
  EXPECT_EQ(status, 500);
  HttpReply html = getTls(server_->tlsPort(), cert_.cert_pem, query(kNoUpperBound, 0), {{"X-Qz-Token", "tok-a"}});
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.body, "<html>no</html>");
  EXPECT_THROW(getTls(server_->tlsPort(), cert_.cert_pem, query(kNoUpperBound, 0), {{"X-Qz-Token", "tok-a"}}),
               std::exception);
  // All used up.
  EXPECT_EQ(uids(page("tok-a", kNoUpperBound, 0)).size(), 2u);
}

}  // namespace
}  // namespace wevra::tools

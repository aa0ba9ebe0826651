// A reaction to one of the user's messages, still unseen, is marked read when the host enters its
// conversation (call 44): the conversation's summary is marked and announced, and the web API gets one POST,
// over https to the local IM server's program, with the host's headers and query.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/ffi/read_host.h"

namespace wevra::test::read {
namespace {

constexpr int32_t kCallEnterConversation = 44;
constexpr uint32_t kDataEnterConversationReq = 45;
constexpr char kMarkReadPath[] = "/nolva/v1/im_communication/msg_reactions/mark_read/";

// The conversation's summary of the newest reaction to the user's messages, as the library keeps it.
std::string reactionSummary(bool markRead) {
  const nlohmann::json summary = {
      {"clientId", "mine-1"}, {"emoji", "like"}, {"sender", "5002"}, {"createdAt", 1700000000}, {"markRead", markRead}};
  return nlohmann::json{{"a:s_latest_message_property", summary.dump()}}.dump();
}

class ReactionReadTest : public ReadHost<43> {
 protected:
  void SetUp() override {
    ReadHost<43>::SetUp();
    ASSERT_TRUE(writeLocalCertificate(dir_, cert_, key_));
  }
  void TearDown() override {
    ReadHost<43>::TearDown();
    unsetenv("WEVRA_WEB_SITE_HOST");
  }
  // A refresh still running keeps the next one back: enters until the server saw `count` refreshes of the
  // conversation. Each enter first marks the conversation's reaction, so the refresh also shows that the
  // marking ran.
  bool enterUntilRefreshed(const std::string& convId, size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (requestsFor(608, "get_conversation_info_v2_body", convId).size() >= count) return true;
      enter(convId);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void enter(const std::string& convId) {
    Wire data;
    data.record(kDataEnterConversationReq, Wire().bytes(1, convId));
    Library::get().call(imCall(kCallEnterConversation, handle_, 0, &data));
  }
  std::vector<nlohmann::json> markReadPosts() {
    std::vector<nlohmann::json> posts;
    for (const auto& request : control().observed()) {
      const std::string target = request.value("target", "");
      if (request.value("transport", "") == "web" && target.rfind(kMarkReadPath, 0) == 0) posts.push_back(request);
    }
    return posts;
  }
  std::string storedSummary(const std::string& convId) {
    Store conv(userDir() / "nolva_im_conv_db", std::to_string(kUser));
    const std::string localInfo =
        conv.text("SELECT local_info FROM CONV_LIST WHERE conversation_id = '" + convId + "'");
    const auto parsed = nlohmann::json::parse(localInfo, nullptr, false);
    return parsed.is_object() ? parsed.value("a:s_latest_message_property", "") : "";
  }

  std::string cert_;
  std::string key_;
};

TEST_F(ReactionReadTest, EnteringMarksAnUnseenReactionReadOncePostsItAndAnnouncesTheConversation) {
  struct Case {
    const char* convId;
    int64_t shortId;
    std::string localInfo;
    bool posted;
  };
  const std::vector<Case> cases = {
      {"c:unseen", 301, reactionSummary(false), true},
      {"c:seen", 302, reactionSummary(true), false},
      {"c:none", 303, "", false},
  };
  nlohmann::json serverConversations = nlohmann::json::array();
  std::vector<LocalConversation> local;
  for (const Case& c : cases) {
    serverConversations.push_back({{"id", c.convId}, {"short_id", c.shortId}, {"type", 1}});
    LocalConversation conversation;
    conversation.id = c.convId;
    conversation.shortId = c.shortId;
    conversation.localInfo = c.localInfo;
    local.push_back(conversation);
  }
  startServer(serverConversations, {"", cert_, key_});
  ASSERT_NE(server_->tlsPort(), 0);
  // Read when an instance is made: this instance's web calls go to the server's https port.
  setenv("WEVRA_WEB_API_HOST", ("127.0.0.1:" + std::to_string(server_->tlsPort())).c_str(), 1);
  setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  setenv("WEVRA_WEB_SITE_HOST", "site.test", 1);
  // The web API knows the user by the session cookie the host passes in its headers.
  addOptionEntry(kOptionHeadersMap, "Cookie", kToken);
  addOptionEntry(kOptionQueryMap, "aid", "1128");
  createStores();
  seedLocal(local);
  launch();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.convId);
    control().clearObserved();
    Events::clear();
    ASSERT_TRUE(enterUntilRefreshed(c.convId, 1));
    if (!c.posted) {
      EXPECT_TRUE(markReadPosts().empty());
      continue;
    }
    ASSERT_TRUE(control().waitForObserved([&](const nlohmann::json&) { return !markReadPosts().empty(); }));
    const nlohmann::json post = markReadPosts().front();
    EXPECT_EQ(post.value("method", ""), "POST");
    EXPECT_EQ(post.value("user_id", int64_t{0}), kUser);
    const std::string target = post.value("target", "");
    EXPECT_NE(target.find("conversation_short_id=" + std::to_string(c.shortId)), std::string::npos) << target;
    EXPECT_NE(target.find("aid=1128"), std::string::npos) << target;
    const nlohmann::json& headers = post["headers"];
    EXPECT_EQ(headers.value("Sdk-Version", ""), "2");
    EXPECT_EQ(headers.value("authority", ""), "site.test");
    EXPECT_EQ(headers.value("referer", ""), "https://site.test");
    const std::vector<std::string> updated = updatedConversations(Events::snapshot());
    EXPECT_NE(std::find(updated.begin(), updated.end(), c.convId), updated.end());

    // Marked once: entering again posts nothing more.
    ASSERT_TRUE(enterUntilRefreshed(c.convId, 2));
    EXPECT_EQ(markReadPosts().size(), 1u);
  }

  stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.convId);
    const std::string summary = storedSummary(c.convId);
    if (c.localInfo.empty()) {
      EXPECT_EQ(summary, "");
      continue;
    }
    const auto parsed = nlohmann::json::parse(summary, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << summary;
    EXPECT_TRUE(parsed.value("markRead", false));
    EXPECT_EQ(parsed.value("clientId", ""), "mine-1");
  }
}

}  // namespace
}  // namespace wevra::test::read

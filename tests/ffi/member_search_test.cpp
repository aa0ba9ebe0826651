// The combined search finds a group by one of its members: after the launch pulls have brought the
// group with its members, a contact's name finds the group the contact is in, marked as found by contact, even when the contact is no friend and the group's own name does not
// match.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/support/control_client.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;
using SearchInbox = Inbox<23>;

constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;
constexpr uint32_t kDataSaveContactReq = 20;
constexpr uint32_t kDataCombinedSearchReq = 50;
constexpr uint32_t kRespCombinedSearch = 50;
constexpr uint32_t kSearchRespConvs = 3;
constexpr uint32_t kConvMetaConversationId = 2;
constexpr uint32_t kConvMetaByContact = 5;
constexpr int32_t kEventDataInit = 2;
constexpr int32_t kEventContactsUpdate = 3;
const std::string kGroup = "0:2:crew";

class MemberSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Library::get().error(), "");
    SearchInbox::clear();
    std::string tmpl = (fs::temp_directory_path() / "wevra-ffi-member-search-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const nlohmann::json seed = {
        {"users", {{{"id", 1}, {"token", "demo-token-1"}}, {{"id", 2}, {"token", "demo-token-2"}}}},
        {"conversations", {{{"id", kGroup}, {"short_id", 500}, {"type", 2}, {"members", {1, 2}}, {"name", "crew"}}}},
        {"messages",
         {{{"conversation_id", kGroup}, {"conversation_type", 2}, {"sender", 2}, {"content", "hi"}, {"message_type", 7}}}}};
    const fs::path seedFile = dir_ / "seed.json";
    std::FILE* out = std::fopen(seedFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    const std::string body = seed.dump();
    std::fwrite(body.data(), 1, body.size(), out);
    std::fclose(out);
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{seedFile.string()});
    ASSERT_TRUE(server_->ok());
    // Nothing listens there: the relation download fails and leaves the contact store to the host's saves.
    setenv("WEVRA_WEB_API_HOST", "127.0.0.1:1", 1);
    const std::string base = "127.0.0.1:" + std::to_string(server_->port());
    option_.bytes(wire::kOptionUserId, "1")
        .bytes(wire::kOptionLocalPath, dir_.string())
        .bytes(wire::kOptionToken, "demo-token-1")
        .varint(wire::kOptionUseToken, 1)
        .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws")
        .varint(kOptionImServiceId, 1)
        .varint(kOptionImMethodId, 1);
    Wire req;
    req.record(wire::kHandleReqOption, option_);
    handle_ = Library::get().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(Library::get().init(handle_, option_, &SearchInbox::callback), handle_);
  }
  void TearDown() override {
    Library::get().release(handle_);
    EXPECT_TRUE(Library::get().waitUntilReleased(handle_, option_, &SearchInbox::callback));
    waitForFilesClosedUnder(dir_);
    SearchInbox::clear();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void call(int32_t type, int32_t reqId, uint32_t member, const Wire& record) {
    Wire data;
    data.record(member, record);
    Library::get().call(imCall(type, handle_, reqId, &data));
  }
  // The combined search's conversations as (id, found by contact).
  std::vector<std::pair<std::string, bool>> searchConvs(const std::string& key) {
    const int32_t reqId = ++reqId_;
    call(51, reqId, kDataCombinedSearchReq, Wire().bytes(1, key).varint(2, 10));
    std::string resp;
    EXPECT_TRUE(SearchInbox::waitUntil([&](const std::vector<Notification>& got) {
      for (const Notification& n : got) {
        const Fields notify = Fields::parse(n.bytes);
        if (!notify.has(wire::kNotifyCallbackData)) continue;
        const Fields data = notify.record(wire::kNotifyCallbackData);
        if (data.signedVarint(1) != reqId) continue;
        resp = text(data.record(2), kRespCombinedSearch);
        return true;
      }
      return false;
    }));
    std::vector<std::pair<std::string, bool>> convs;
    for (const std::string& meta : Fields::repeated(resp, kSearchRespConvs)) {
      const Fields conv = Fields::parse(meta);
      convs.emplace_back(text(conv, kConvMetaConversationId), conv.signedVarint(kConvMetaByContact) != 0);
    }
    return convs;
  }

  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
  Wire option_;
  int32_t handle_ = -1;
  int32_t reqId_ = 0;
};

TEST_F(MemberSearchTest, AMembersNameFindsTheGroupTheMemberIsIn) {
  // The launch pulls end with the data-init event; the group's members came with it (the first page of its
  // members is part of the conversation the init chain hands out). The contact store opens on a start-up
  // task of its own, which announces the stored contacts once it is open: a save made before that is
  // dropped, and on a busy machine that task can end after the pulls.
  ASSERT_TRUE(SearchInbox::waitUntil([](const std::vector<Notification>& got) {
    bool dataInit = false;
    bool contactsOpen = false;
    for (const Notification& n : got) {
      const Fields notify = Fields::parse(n.bytes);
      if (!notify.has(wire::kNotifyEventData)) continue;
      const int64_t type = notify.record(wire::kNotifyEventData).signedVarint(wire::kEventType);
      dataInit |= type == kEventDataInit;
      contactsOpen |= type == kEventContactsUpdate;
    }
    return dataInit && contactsOpen;
  }));
  // Member 2 as a contact that is no friend (follow status 1).
  call(19, ++reqId_, kDataSaveContactReq, Wire().record(1, Wire().bytes(1, "2").bytes(2, "Zeta Jones").varint(10, 1)));

  // The saves and the member download land on their own threads: the group shows once both have.
  std::vector<std::pair<std::string, bool>> convs;
  for (int i = 0; i < 100; ++i) {
    convs = searchConvs("zeta");
    if (!convs.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].first, kGroup);
  EXPECT_TRUE(convs[0].second) << "found by its member, not by its name";
  // The group's own name still finds it, as a name hit.
  const auto byName = searchConvs("crew");
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_FALSE(byName[0].second);
  // A key that names nobody finds nothing.
  EXPECT_TRUE(searchConvs("nobody").empty());
}

}  // namespace
}  // namespace wevra::test

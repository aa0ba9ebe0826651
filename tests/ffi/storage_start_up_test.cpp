// The stores as a host meets them through the three entry points: pre-init creates them, start-up
// announces what they hold, and release closes them. The test opens the stores itself with the key the
// library derives from the user id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/store_key.h"
#include "tests/support/control_client.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;

Library& lib() { return Library::get(); }

constexpr uint32_t kRespConversationResp = 24;
constexpr uint32_t kRespConversationLoadResp = 42;
constexpr int32_t kEventFirstLoad = 21;
constexpr int32_t kEventFoldConversation = 30;
constexpr int32_t kEventStrangerConversation = 31;

class StorageStartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    Inbox<1>::clear();
    dir_ = fs::temp_directory_path() / ("wevra_ffi_stores_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Inbox<1>::clear();
    Inbox<2>::clear();
    fs::remove_all(dir_);
  }
  Wire option(const std::string& userId) const {
    Wire o;
    // No long connection can be opened: the start-up's store steps do not depend on it.
    o.bytes(wire::kOptionUserId, userId)
        .bytes(wire::kOptionLocalPath, dir_.string())
        .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws");
    return o;
  }
  // getHandle with pre-init, waits until the start-up has created both stores, releases the instance
  // (which waits for a start-up under way) and then checks that both carry their tables. The test opens
  // the stores only once the library has let go of them: two copies of the store engine in one process
  // do not see each other's file locks, and a write of one under the other's shared-memory map of the
  // same file ends in SIGBUS.
  void preInitAndRelease(const std::string& userId) {
    Wire req;
    req.varint(wire::kHandleReqNeedPreInit, 1).record(wire::kHandleReqOption, option(userId));
    const int32_t handle = lib().getHandle(req);
    ASSERT_GT(handle, 0);
    const fs::path userDir = dir_ / userId;
    // All three, the key-value store too: a release that comes before the key-value step has run leaves that
    // store unopened.
    ASSERT_TRUE(eventually([&] {
      return fs::exists(userDir / "nolva_im_conv_db") && fs::exists(userDir / "nolva_im_message_db") &&
             fs::exists(userDir / userId);
    })) << "pre-init did not create the stores";
    // The stores are the library's while the instance lives.
    EXPECT_FALSE(openFilesUnder(userDir).empty());
    lib().release(handle);
    // Waiting calls init while the instance still lives, which starts it up: whatever it announces then
    // goes to an inbox of its own, never to the one the test reads next.
    ASSERT_TRUE(lib().waitUntilReleased(handle, option(userId), &Inbox<2>::callback));
    ASSERT_TRUE(eventually([&] { return openFilesUnder(userDir).empty(); }));
    UserStore conv(userDir / "nolva_im_conv_db", userId);
    UserStore msg(userDir / "nolva_im_message_db", userId);
    EXPECT_GE(conv.number("SELECT COUNT(*) FROM CONV_LIST"), 0);
    EXPECT_GT(msg.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 0);
  }

  fs::path dir_;
};

TEST_F(StorageStartUpTest, PreInitCreatesTheStoresUnderTheUserAndReleaseClosesThem) {
  preInitAndRelease("1001");
  const fs::path userDir = dir_ / "1001";
  EXPECT_TRUE(eventually([&] { return openFilesUnder(userDir).empty(); }))
      << "still open: " << (openFilesUnder(userDir).empty() ? "" : openFilesUnder(userDir).front());
  EXPECT_TRUE(fs::exists(dir_ / "MMKV"));
  // Encrypted with the key derived from the user id: another key reads nothing.
  UserStore right(userDir / "nolva_im_conv_db", "1001");
  EXPECT_EQ(right.number("SELECT COUNT(*) FROM CONV_LIST"), 0);
  UserStore wrong(userDir / "nolva_im_conv_db", "1002");
  EXPECT_EQ(wrong.number("SELECT COUNT(*) FROM CONV_LIST"), -1);
}

TEST_F(StorageStartUpTest, StartUpAnnouncesTheStoredConversationsInOrderAndTheirCount) {
  const std::string user = "1003";
  preInitAndRelease(user);
  {
    UserStore conv(dir_ / user / "nolva_im_conv_db", user);
    ASSERT_TRUE(conv.exec(
        "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, last_msg_create_time, "
        "is_folded, is_in_stranger_box) VALUES "
        "('g:listed', 11, 2, 0, 1, 3000, 3000, 0, 0), "
        "('g:folded', 12, 2, 0, 1, 2000, 2000, 1, 0), "
        "('g:stranger', 13, 1, 0, 1, 1000, 1000, 0, 1)"));
  }

  // The first screen of an inbox never synchronised goes out once the server's first init page is in.
  ServerProcess server;
  ASSERT_TRUE(server.ok());
  server.control().seed({{"users", {{{"id", 1003}, {"token", "tok-1003"}}}}});
  Wire opt = option(user);
  opt.bytes(wire::kOptionToken, "tok-1003")
      .varint(wire::kOptionUseToken, 1)
      .bytes(wire::kOptionApiUrl, "http://127.0.0.1:" + std::to_string(server.port()) + "/api");
  Wire req;
  req.record(wire::kHandleReqOption, opt);
  const int32_t handle = lib().getHandle(req);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(lib().init(handle, opt, &Inbox<1>::callback), handle);

  // The SDK information follows its indicator delay, so once it is there the page events are too.
  auto sdkInfo = [](const ReceivedEvent& e) {
    return e.type == wire::kEventReport && text(e.resp.record(wire::kRespReport), wire::kReportKey) == "im_sdk_info";
  };
  ASSERT_TRUE(Inbox<1>::waitUntil([&](const std::vector<Notification>& got) {
    for (const ReceivedEvent& e : receivedEvents(got)) {
      if (sdkInfo(e)) return true;
    }
    return false;
  }));
  std::vector<ReceivedEvent> pages;
  std::string info;
  for (const ReceivedEvent& e : receivedEvents(Inbox<1>::snapshot())) {
    if (e.type == kEventFirstLoad || e.type == kEventFoldConversation || e.type == kEventStrangerConversation) {
      pages.push_back(e);
    }
    if (sdkInfo(e)) info = text(e.resp.record(wire::kRespReport), wire::kReportExtra);
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].type, kEventFirstLoad);
  EXPECT_EQ(pages[1].type, kEventFoldConversation);
  EXPECT_EQ(pages[2].type, kEventStrangerConversation);
  const Fields firstPage = pages[0].resp.record(kRespConversationLoadResp);
  EXPECT_EQ(text(firstPage.record(1), 1), "g:listed");
  EXPECT_EQ(text(pages[1].resp.record(kRespConversationResp).record(1), 1), "g:folded");
  EXPECT_EQ(text(pages[2].resp.record(kRespConversationResp).record(1), 1), "g:stranger");
  for (const ReceivedEvent& e : pages) {
    EXPECT_NE(e.thread, std::this_thread::get_id());
    EXPECT_EQ(e.thread, pages[0].thread);
  }
  EXPECT_EQ(info, R"({"conv_count":"3"})");

  lib().release(handle);
  ASSERT_TRUE(lib().waitUntilReleased(handle, opt, &Inbox<1>::callback));
  EXPECT_TRUE(eventually([&] { return openFilesUnder(dir_ / user).empty(); }));
}

}  // namespace
}  // namespace wevra::test

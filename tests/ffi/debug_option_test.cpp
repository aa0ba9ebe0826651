// The debug option as a host sees it: the options printed without their secrets, the log file under the
// local path with every request adapter's line, and the lines mirrored to standard output. The log routing is
// process-wide, so everything is checked in one instance's life.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOptionCookies = 4;
constexpr uint32_t kOptionDebug = 13;
constexpr uint32_t kOptionHeaders = 25;

// The log file the instance made under `dir`/log, or empty.
fs::path logFileUnder(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "log", ec)) {
    if (std::regex_match(entry.path().filename().string(), std::regex("[0-9]+\\.log"))) return entry.path();
  }
  return {};
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DebugOptionTest, OptionsPrintWithoutSecretsAndEveryAdapterLineReachesTheLogFileAndStandardOutput) {
  Library& lib = Library::get();
  ASSERT_EQ(lib.error(), "");
  const fs::path dir = fs::temp_directory_path() / ("wevra_ffi_debug_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Wire option;
  option.bytes(wire::kOptionUserId, "7001")
      .bytes(wire::kOptionLocalPath, dir.string())
      .bytes(wire::kOptionToken, "secret-token-value")
      .bytes(kOptionCookies, "secret-cookie-value")
      .record(kOptionHeaders, Wire().bytes(1, "X-Auth").bytes(2, "secret-header-value"))
      .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws")
      .varint(kOptionDebug, 1);

  ::testing::internal::CaptureStdout();
  Wire req;
  req.record(wire::kHandleReqOption, option);
  const int32_t handle = lib.getHandle(req);
  const bool initialised = handle > 0 && lib.init(handle, option, &Inbox<61>::callback) == handle;

  // Type and adapter name of every request adapter that writes its line; saveContact (19) writes none.
  struct Adapter {
    int32_t type;
    const char* name;
  };
  const std::vector<Adapter> adapters = {
      {2, "sendCustomMessageAsync"},
      {4, "recallMessageAsync"},
      {5, "deleteMessageAsync"},
      {6, "getMessageWithClientIdAsync"},
      {7, "getMessageWithServerIdAsync"},
      {8, "createConversation"},
      {9, "deleteConversation"},
      {10, "leaveConversation"},
      {15, "getContactAsync"},
      {20, "getFriendsWithLimits"},
      {26, "getUserAllConversationList"},
      {27, "createLocalCustomMessage"},
      {28, "modifyMessagePropertyAsync"},
      {32, "deleteLocalMessage"},
      {33, "modifyMessageLocalExt"},
      {34, "batchModifyMessageLocalExt"},
      {36, "replaceToken"},
      {37, "loadMoreConversationsWithSortOrder"},
      {38, "getConvAndLastMsg"},
  };
  if (initialised) {
    int32_t reqId = 900;
    for (const Adapter& adapter : adapters) lib.call(imCall(adapter.type, handle, ++reqId));
    lib.call(imCall(19, handle, ++reqId));
    // An error line makes the log write out what it holds.
    const uint8_t garbage[] = {0xff, 0xff, 0xff};
    lib.callRaw(garbage, sizeof(garbage));
  }
  fs::path logFile;
  std::string logged;
  for (int i = 0; i < 3000; ++i) {
    logFile = logFileUnder(dir);
    logged = logFile.empty() ? std::string() : contentOf(logFile);
    if (logged.find("parse pb failed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(initialised);

  // Printed at getHandle and again at init, without the token, the cookies or a header's value.
  size_t prints = 0;
  for (size_t pos = out.find("createImOption: "); pos != std::string::npos;
       pos = out.find("createImOption: ", pos + 1)) {
    ++prints;
  }
  EXPECT_EQ(prints, 2u) << out;
  EXPECT_NE(out.find("userId: \"7001\""), std::string::npos) << out;
  for (const char* secret : {"secret-token-value", "secret-cookie-value", "secret-header-value"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }

  ASSERT_FALSE(logFile.empty()) << "no log file under " << (dir / "log");
  for (const Adapter& adapter : adapters) {
    const std::regex line(std::string("(^|\\n)[^\\n]*ffi::") + adapter.name + "\\r?(\\n|$)");
    EXPECT_TRUE(std::regex_search(logged, line)) << adapter.name;
    EXPECT_TRUE(std::regex_search(out, line)) << adapter.name << " not mirrored";
  }
  EXPECT_EQ(logged.find("ffi::saveCon"), std::string::npos);

  lib.release(handle);
  EXPECT_TRUE(waitForFilesClosedUnder(dir / "7001"));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace wevra::test

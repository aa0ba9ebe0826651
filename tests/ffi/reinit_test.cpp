// A second init of a live instance hands it a new callback: the answers after it reach that callback and no
// longer the first one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/ffi/host_harness.h"

namespace wevra::test {
namespace {

using FirstHost = Inbox<64>;
using SecondHost = Inbox<65>;

constexpr uint32_t kDataGetContactReq = 17;

// Scans the whole list, since other notifications may come before the answer. One without callback
// data is skipped before its record is read; field 1 of that record is the request id, so the
// answer to call 31 matches only 31.
bool answered(const std::vector<Notification>& all, int64_t reqId) {
  for (const Notification& n : all) {
    const Fields notify = Fields::parse(n.bytes);
    if (notify.has(wire::kNotifyCallbackData) && notify.record(wire::kNotifyCallbackData).signedVarint(1) == reqId) {
      return true;
    }
  }
  return false;
}

TEST(ReinitTest, AnswersAfterASecondInitReachTheNewCallback) {
  Library& lib = Library::get();
  ASSERT_EQ(lib.error(), "");
  // The process id keeps test processes running side by side out of each other's stores.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("wevra_ffi_reinit_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  FirstHost::clear();
  SecondHost::clear();
  Wire option;
  option.bytes(wire::kOptionUserId, "8008")
      .bytes(wire::kOptionLocalPath, dir.string())
      .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws");
  Wire req;
  req.record(wire::kHandleReqOption, option);
  const int32_t handle = lib.getHandle(req);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(lib.init(handle, option, &FirstHost::callback), handle);
  Wire data;
  data.record(kDataGetContactReq, Wire().bytes(1, "1"));
  lib.call(imCall(15, handle, 31, &data));
  // Request 31 has to be answered before the swap; still pending, its answer could land in either
  // inbox.
  EXPECT_TRUE(FirstHost::waitUntil([](const std::vector<Notification>& all) { return answered(all, 31); }));

  ASSERT_EQ(lib.init(handle, option, &SecondHost::callback), handle);
  lib.call(imCall(15, handle, 32, &data));
  EXPECT_TRUE(SecondHost::waitUntil([](const std::vector<Notification>& all) { return answered(all, 32); }));
  // Checked only once 32 is in the second inbox, so its absence here is not just a late answer.
  EXPECT_FALSE(answered(FirstHost::snapshot(), 32));

  lib.release(handle);
  // Waiting can call init again while the instance still lives, hence the current callback.
  EXPECT_TRUE(lib.waitUntilReleased(handle, option, &SecondHost::callback));
  EXPECT_TRUE(waitForFilesClosedUnder(dir));
  // With an error code, a failed removal does not throw.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace wevra::test

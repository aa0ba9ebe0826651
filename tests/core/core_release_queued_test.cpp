// An instance released before its start-up tasks ran: its misc pool is held busy while it is started and
// released, so the start-up is still queued when the release begins. It must neither open its stores nor
// connect to its server. Once the pool is free before the release, the same start-up does both.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/threadpool_manager.h"
#include "tests/support/eventually.h"

namespace wevra {
namespace {

using test::eventually;

// This test's waits allow 30 s, polled every 5 ms.
constexpr std::chrono::seconds kReleaseWait{30};
constexpr std::chrono::milliseconds kReleasePoll{5};

void ignoreNotify(uint64_t, void* data) { delete[] static_cast<uint8_t*>(data); }

class ReleaseQueuedStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "wevra-release-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The instance's server: a socket that listens and never accepts, so a connection attempt stays
    // pending on it.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener_, 64), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string base = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ImBiz::ImOption record;
    record.set_userid("7007");
    record.set_localpath(root_.string());
    record.set_apiurl("http://" + base + "/api");
    record.set_quorlaneurl("ws://" + base + "/ws");
    record.set_usetoken(true);
    record.set_token("tok-7007");
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&ignoreNotify);
    auto pools = ctx_->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    ASSERT_TRUE(pools);
    misc_ = pools->getMiscPool();
    ASSERT_TRUE(misc_);
    // Every thread of the misc pool waits until the test lets it go.
    auto arrived = std::make_shared<std::atomic<uint32_t>>(0);
    for (uint32_t i = 0; i < ThreadPoolManager::kMiscPoolThreads; ++i) {
      pools->postInMiscPool([arrived, held = held_] {
        arrived->fetch_add(1);
        eventually([&] { return !held->load(); }, kReleaseWait, kReleasePoll);
      });
    }
    ASSERT_TRUE(
        eventually([&] { return arrived->load() == ThreadPoolManager::kMiscPoolThreads; }, kReleaseWait, kReleasePoll));
  }
  void TearDown() override {
    held_->store(false);
    if (releaser_.joinable()) releaser_.join();
    if (ctx_) ctx_->release();
    misc_.reset();
    ctx_.reset();
    if (listener_ >= 0) ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // A connection attempt the listener holds, taken off it.
  bool connectionPending() {
    const int accepted = ::accept(listener_, nullptr, nullptr);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }
  bool anyStoreFile() {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename().string().rfind("nolva_im_", 0) == 0) return true;
    }
    return false;
  }

  std::filesystem::path root_;
  int listener_ = -1;
  std::shared_ptr<CoreCtx> ctx_;
  Tavrin::EventLoopPtr misc_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(true);
  std::thread releaser_;
};

TEST_F(ReleaseQueuedStartUp, AReleaseBeforeTheStartUpRanOpensNoStoreAndConnectsNowhere) {
  ctx_->init();
  ASSERT_GE(misc_->getQueuedJob(), 1u);
  releaser_ = std::thread([ctx = ctx_] { ctx->release(); });
  // Only the release empties the queue while every thread is held: the start-up tasks were dropped.
  ASSERT_TRUE(eventually([&] { return misc_->getQueuedJob() == 0; }, kReleaseWait, kReleasePoll));
  held_->store(false);
  releaser_.join();
  EXPECT_TRUE(ctx_->isCoreCtxRelease());
  EXPECT_FALSE(anyStoreFile());
  // None came within the wait the control case below may need to see one.
  EXPECT_FALSE(eventually([&] { return connectionPending(); }, kReleaseWait, kReleasePoll));
}

TEST_F(ReleaseQueuedStartUp, OnceThePoolIsFreeTheStartUpOpensTheStoresAndConnects) {
  ctx_->init();
  held_->store(false);
  EXPECT_TRUE(eventually([&] { return anyStoreFile(); }, kReleaseWait, kReleasePoll));
  EXPECT_TRUE(eventually([&] { return connectionPending(); }, kReleaseWait, kReleasePoll));
}

}  // namespace
}  // namespace wevra

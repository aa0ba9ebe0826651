#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sdk/core/base_class.h"
#include "sdk/message/message_hooks.h"
#include "sdk/net/ws_push_sink.h"

namespace wevra {

class InitChainPuller;
class MixChainPuller;
class StrangerChainPuller;

// The synchronisation service of an instance. Owns the three pull chains, runs the first synchronisation
// after start-up inbox by inbox (first screen, unread counts, history, then the data-init event), keeps the
// instance current with a repeating pull, and is the entry through which the push handler fills a cursor
// gap and the host loads the stranger box.
class PullManager : public IWithContext,
                    public IMessagePuller,
                    public WsConnectStateSink,
                    public std::enable_shared_from_this<PullManager> {
 public:
  static constexpr int32_t kDataInitNotStarted = 0;
  static constexpr int32_t kDataInitRunning = 1;
  static constexpr int32_t kDataInitDone = 2;
  static constexpr uint64_t kLoopingPullIntervalMs = 10000;
  // The looping pull and both stranger-box entries always work on this inbox.
  static constexpr int32_t kLoopInbox = 1;

  explicit PullManager(CoreCtx* ctx);
  ~PullManager() override;

  void pullMsgWhenColdLaunch();
  void loopingPullMsg();
  void getUserMsg(int32_t inboxType, MessageSource source) override;
  // Runs on the misc pool, never on the thread that asks (the push handler's single receive thread).
  void refreshStrangerConvs(int32_t inboxType) override;
  void loadMoreStrangerConvs(int32_t inboxType);
  bool isDataInitSuccess() const { return dataInitState_.load() == kDataInitDone; }
  // Stops the looping pull; runs under way stop by themselves on the released flag.
  void release();
  // Pushes sent while the long connection was down are lost, and the looping pull covers one inbox only:
  // every connect after the cold launch began pulling, the first one included, pulls every inbox of the
  // options once. A connect before needs none: the cold launch's own pulls come after it.
  void onWsConnectStatusChange(int32_t state) override;

  // The interval of the looping pull; tests shorten it before the loop starts.
  void setLoopingIntervalMs(uint64_t intervalMs) { loopIntervalMs_.store(intervalMs); }

 private:
  void coldLaunchInbox_(int32_t inboxType);
  void loopTick_();
  // Posts one mixed pull of every inbox of the options to the misc pool.
  void pullEveryInbox_();

  std::shared_ptr<InitChainPuller> initChain_;
  std::shared_ptr<MixChainPuller> mixChain_;
  std::shared_ptr<StrangerChainPuller> strangerChain_;
  std::mutex timerLock_;  // guards timerId_
  int64_t timerId_ = 0;
  std::atomic<int32_t> dataInitState_{kDataInitNotStarted};
  // A tick is skipped while the work of the previous one still runs.
  std::atomic<bool> tickRunning_{false};
  std::atomic<uint64_t> loopIntervalMs_{kLoopingPullIntervalMs};
  // Long-connection states, on the network executor thread one at a time.
  std::atomic<int32_t> wsLastState_{-1};
  // Connects seen while the cold launch runs: their pulls wait for its end, since an inbox it already pulled
  // may have missed pushes meanwhile, and however many they were, the inboxes are pulled once.
  std::atomic<bool> connectPullPending_{false};
};

}  // namespace wevra

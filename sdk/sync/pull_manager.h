#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  bool isDataInitSuccess() const override { return dataInitState_.load() == kDataInitDone; }
  // Stops the looping pull; runs under way stop by themselves on the released flag.
  void release();
  // Pushes sent while the long connection was down are lost, and the looping pull covers one inbox only: a
  // connect, the first one included, pulls each inbox whose cold-launch pull went out before it, once. An
  // inbox whose cold-launch pull goes out after the connect needs nothing more: that pull sees it all.
  void onWsConnectStatusChange(int32_t state) override;

  // The interval of the looping pull; tests shorten it before the loop starts.
  void setLoopingIntervalMs(uint64_t intervalMs) { loopIntervalMs_.store(intervalMs); }

 private:
  void coldLaunchInbox_(int32_t inboxType);
  void loopTick_();
  // Posts one mixed pull of each of the inboxes to the misc pool, in their order.
  void pullInboxes_(std::vector<int32_t> inboxes);
  // Notes that the cold launch's mixed pull of the inbox is about to go out.
  void markColdPulled_(int32_t inbox);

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
  std::mutex connectLock_;  // guards coldPulled_, connectPending_ and the end of the cold launch against a connect
  // The inboxes whose cold-launch mixed pull has gone out, in that order.
  std::vector<int32_t> coldPulled_;
  // Inboxes a connect asked for while the cold launch still ran: pulled once at its end, however many
  // connects asked.
  std::vector<int32_t> connectPending_;
};

}  // namespace wevra

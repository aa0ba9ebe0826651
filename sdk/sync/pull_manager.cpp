/*
 * Decides when each inbox is pulled and keeps those pulls in order. The cold launch runs the
 * chains inbox by inbox on the calling thread; afterwards a timer, connects of the long connection
 * and direct requests start further pulls, partly through the misc pool. dataInitState_ separates
 * the two phases: ticks do nothing before it is done, and connects until then only queue inboxes.
 * The hand-over between cold launch and connects depends on connectLock_, which covers the state
 * change together with both inbox lists.
 */
#include "sdk/sync/pull_manager.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net/ws_client.h"
#include "sdk/core/ABManager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/sync/init_chain_puller.h"
#include "sdk/sync/mix_chain_puller.h"
#include "sdk/sync/stranger_chain_puller.h"
#include "sdk/sync/sync_hooks.h"

namespace wevra {

namespace {

LoggerManager& log() { return LoggerManager::get_instance(); }

bool released(const CoreCtx* ctx) { return ctx == nullptr || ctx->isCoreCtxRelease(); }

// Nothing pulled could be kept in stores that did not open, and no cursor may move for it.
bool storesOpen(const IWithContext& service) {
  auto operate = service.resolve<OperateManager>(ServiceIdentity::kOperateManager);
  return operate && operate->isInitSuccess();
}

}  // namespace

PullManager::PullManager(CoreCtx* ctx)
    : IWithContext(ctx),
      initChain_(std::make_shared<InitChainPuller>(ctx)),
      mixChain_(std::make_shared<MixChainPuller>(ctx)),
      strangerChain_(std::make_shared<StrangerChainPuller>(ctx)) {}

PullManager::~PullManager() = default;

// Whether or not the stores opened, the state ends as done and the data-init event is sent if
// there is a bus. Only the pulls and the member work depend on open stores.
void PullManager::pullMsgWhenColdLaunch() {
  dataInitState_.store(kDataInitRunning);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  const bool storesOpen = operate && operate->isInitSuccess();
  if (storesOpen) {
    for (int32_t inbox : getContext_()->getOption()->getInboxType()) {
      // Leaves only the loop: the state change and the event below still happen after a release.
      if (released(getContext_())) {
        break;
      }
      coldLaunchInbox_(inbox);
    }
  } else {
    // Nothing pulled could be kept: no chain runs, and the host learns why.
    log().error("PullManager::pullMsgWhenColdLaunch, the local stores did not open, nothing is pulled");
  }
  std::vector<int32_t> pending;
  {
    // Changing the state and taking the pending list under one lock loses no connect. A connect
    // either still sees the launch running and is in the list before the swap, or sees it done and
    // pulls by itself.
    std::lock_guard lock(connectLock_);
    // Done says that the launch has ended, not that the stores opened, which is why the other
    // entries test the stores themselves.
    dataInitState_.store(kDataInitDone);
    pending.swap(connectPending_);
  }
  if (storesOpen && !pending.empty()) {
    pullInboxes_(std::move(pending));
  }
  if (bus) {
    if (storesOpen) {
      bus->onDataInit(true, "");
    } else {
      bus->onDataInit(false, "the local stores did not open");
    }
  }
  // This report also goes out when the stores did not open, as long as the operate manager exists.
  if (operate && !released(getContext_())) {
    operate->reportDBInitStatus();
  }
  if (storesOpen) {
    if (auto members = resolve<ISyncMemberWork>(ServiceIdentity::kGroupMemberManager)) {
      members->onPullMessageFinish();
    }
  }
}

// Without a positive recent version the init chain runs first and the mixed chain follows.
// Otherwise local data and unread counts are brought up before any pull, and the init chain runs
// only if the cursors report more for it.
void PullManager::coldLaunchInbox_(int32_t inbox) {
  auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!cursors || !operate) {
    return;
  }
  cursors->logCursorInfo(inbox);
  auto ab = resolve<ABManager>(ServiceIdentity::kABManager);
  if (ab && ab->getRecentCursorOpt()) {
    log().info("IMSDK使用双游标策略");
    // The second cursor starts from the recent version and is seeded only while it is not
    // positive, so its own progress is not overwritten at a later launch. This comes before the
    // chains run.
    if (cursors->radicalRecentVersion(inbox) <= 0) {
      cursors->setRadicalRecentVersion(inbox, cursors->recentVersion(inbox));
    }
  }
  if (cursors->recentVersion(inbox) <= 0) {
    initChain_->pull(inbox);
    // The mark stands between the two chains on purpose: a connect during the init chain needs no
    // extra pull of this inbox, because its mixed pull is still to come.
    markColdPulled_(inbox);
    mixChain_->pull(inbox, MessageSource::kMixedPull);
    return;
  }
  operate->loadFirstPageData();
  if (auto unread = resolve<ISyncUnreadCache>(ServiceIdentity::kUnreadManager)) {
    unread->initCacheAndNotify();
  }
  if (cursors->hasMoreWithInitChain(inbox)) {
    initChain_->pull(inbox);
  }
  markColdPulled_(inbox);
  mixChain_->pull(inbox, MessageSource::kColdLaunchMixedPull);
  if (auto check = resolve<ISyncConvComplete>(ServiceIdentity::kConvCompleteManager)) {
    check->checkConvComplete();
  }
}

void PullManager::loopingPullMsg() {
  if (released(getContext_())) {
    return;
  }
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  auto timer = pools ? pools->getTimer() : nullptr;
  if (!timer) {
    return;
  }
  // The lock covers both the test and the start, so two calls at once cannot create two timers.
  std::lock_guard lock(timerLock_);
  if (timerId_ > 0) {
    // A second init of the same instance keeps the loop that already runs.
    return;
  }
  std::weak_ptr<PullManager> weak = weak_from_this();
  // The interval is read once, here; changing it later does not affect a running timer. The
  // callback's weak reference lets the manager go while the timer exists.
  timerId_ = timer->startTimer(
      [weak] {
        if (auto self = weak.lock()) {
          self->loopTick_();
        }
      },
      loopIntervalMs_.load());
}

void PullManager::loopTick_() {
  CoreCtx* ctx = getContext_();
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (released(ctx) || !pools) {
    return;
  }
  // exchange tests and sets in one step, so of two ticks at once only one posts work. From here on
  // the flag is cleared by the posted job.
  if (tickRunning_.exchange(true)) {
    return;
  }
  std::weak_ptr<PullManager> weak = weak_from_this();
  pools->postInMiscPool([weak] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // The guard clears the flag on every way out, including the early return below and an
    // exception. It is declared after self, so it is destroyed first and the flag it refers to
    // still exists.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{self->tickRunning_};
    CoreCtx* context = self->getContext_();
    auto operate = self->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    // Ticks that come before the cold launch has ended do nothing, so the loop may be started at
    // any time.
    if (released(context) || !operate || !operate->isInitSuccess() || !self->isDataInitSuccess()) {
      return;
    }
    self->mixChain_->pull(kLoopInbox, MessageSource::kMixedPull);
    if (!released(context)) {
      self->strangerChain_->pull(kLoopInbox);
    }
  });
  // A post the pool dropped (release has begun) never runs its guard; nothing ticks after release anyway.
}

// Unlike refreshStrangerConvs, this calls the chain directly on the caller's thread.
void PullManager::getUserMsg(int32_t inboxType, MessageSource source) {
  if (released(getContext_()) || !storesOpen(*this)) {
    return;
  }
  mixChain_->pull(inboxType, source);
}

void PullManager::refreshStrangerConvs(int32_t inboxType) {
  if (released(getContext_()) || !storesOpen(*this)) {
    return;
  }
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  // The job refers to the chain weakly, so a refresh still waiting in the pool does not keep it
  // alive.
  std::weak_ptr<StrangerChainPuller> weak = strangerChain_;
  CoreCtx* ctx = getContext_();
  pools->postInMiscPool([weak, ctx, inboxType] {
    auto chain = weak.lock();
    if (chain && !released(ctx)) {
      chain->refresh(inboxType);
    }
  });
}

// Also runs on the caller's thread, so the caller waits for whatever the chain does before
// returning.
void PullManager::loadMoreStrangerConvs(int32_t inboxType) {
  if (released(getContext_()) || !storesOpen(*this)) {
    return;
  }
  strangerChain_->loadMore(inboxType);
}

void PullManager::onWsConnectStatusChange(int32_t state) {
  // Every state is recorded, not just connects, so a drop in between makes the next connect count
  // as new. A connected state reported twice in a row pulls once, and the initial -1 lets the
  // first connect through.
  const int32_t previous = wsLastState_.exchange(state);
  if (state != static_cast<int32_t>(halvane::WSConnectionState::kConnected) || previous == state) {
    return;
  }
  if (released(getContext_())) {
    return;
  }
  std::vector<int32_t> inboxes;
  {
    std::lock_guard lock(connectLock_);
    // This also holds before the launch has started; coldPulled_ is then empty and nothing is
    // queued.
    if (dataInitState_.load() != kDataInitDone) {
      // While the cold launch runs, the inboxes it already pulled wait for its end: the pulls of the others
      // come after this connect anyway.
      for (int32_t inbox : coldPulled_) {
        if (std::find(connectPending_.begin(), connectPending_.end(), inbox) == connectPending_.end()) {
          connectPending_.push_back(inbox);
        }
      }
      return;
    }
    // The list is copied under the lock and used after it, so posting the pulls does not hold up
    // the cold launch.
    inboxes = coldPulled_;
  }
  if (!inboxes.empty() && storesOpen(*this)) {
    pullInboxes_(std::move(inboxes));
  }
}

void PullManager::markColdPulled_(int32_t inbox) {
  // Marked before the pull goes out: a connect that comes while it is in flight may already have missed a
  // push its answer does not hold.
  std::lock_guard lock(connectLock_);
  // An inbox is entered once even if it is marked again, so a connect does not pull it twice.
  if (std::find(coldPulled_.begin(), coldPulled_.end(), inbox) == coldPulled_.end()) {
    coldPulled_.push_back(inbox);
  }
}

void PullManager::pullInboxes_(std::vector<int32_t> inboxes) {
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  std::weak_ptr<PullManager> weak = weak_from_this();
  // One job handles the whole list, which keeps the inboxes in order.
  pools->postInMiscPool([weak, inboxes = std::move(inboxes)] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    CoreCtx* ctx = self->getContext_();
    for (int32_t inbox : inboxes) {
      // Asked before each inbox, so a release during a long list stops the rest.
      if (released(ctx)) {
        return;
      }
      log().info("PullManager, the long connection is up, pulling inbox {}", inbox);
      // A run already busy keeps this inbox for right after it.
      self->mixChain_->pull(inbox, MessageSource::kMixedPull);
    }
  });
}

// Takes the lock loopingPullMsg uses, so the timer is not stopped halfway through its start.
void PullManager::release() {
  std::lock_guard lock(timerLock_);
  if (timerId_ <= 0) {
    return;
  }
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (auto timer = pools ? pools->getTimer() : nullptr) {
    timer->killTimer(timerId_);
  }
  // Zero marks that no timer runs and makes a second call return early.
  timerId_ = 0;
}

}  // namespace wevra

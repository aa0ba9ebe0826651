#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame.pb.h"
#include "im_api.pb.h"
#include "sdk/core/base_class.h"

namespace halvane {
class WSClient;
}  // namespace halvane

namespace wevra {

class CoreCtx;
class ImOption;
class NetExecutor;

// The instance's WebSocket long connection to the server gateway. Every message, both ways, is one binary
// message holding one serialized im_proto::Frame. The network library keeps the connection up by itself;
// this class configures it, matches answers to waiting requests by sequence id and routes pushes.
//
// Created with shared ownership (make_shared): timer jobs hold weak references to it.
class WsClient : private IWithContext, public std::enable_shared_from_this<WsClient> {
 public:
  // Called at most once per request: with the response and an empty text, or with no response and
  // one of kErrTimeout, kErrSendFailed, kErrConnectionLost, kErrNullRequest, kErrAnswerUnread.
  using AnswerFunc = std::function<void(std::shared_ptr<im_proto::Response>, const std::string&)>;

  static constexpr uint64_t kWsRequestTimeoutMs = 5000;
  static constexpr uint64_t kStatusWatchIntervalMs = 300000;
  static constexpr const char* kErrTimeout = "ws request timeout.";
  static constexpr const char* kErrSendFailed = "ws send frame failed.";
  static constexpr const char* kErrConnectionLost = "ws connection lost.";
  static constexpr const char* kErrNullRequest = "req is nullptr.";
  // Its answer came but was not read: reading it would have taken more memory than the answer bound allows, or
  // than the heap had left.
  static constexpr const char* kErrAnswerUnread = "ws answer too costly to read.";

  // Reads the frame ids of incoming IM and business frames from the options, once.
  explicit WsClient(CoreCtx* ctx);
  ~WsClient() override;

  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // startConnect when there is a context, else 0.
  int initClient();
  // 0 once the connection is handed to the library; -1 while another start runs.
  int startConnect();
  // 0 once the library client is stopped and destroyed; -1 without a client or while another stop runs.
  int stopConnect();
  // stopConnect, then the result of startConnect with the options read afresh.
  int reconnect();
  bool isWsConnected() const;

  // Answers once, whatever fails on the way: a request that could not go out (an exhausted heap included) at
  // once with kErrSendFailed. Not at all when a later request takes its sequence id or the context is
  // released with it waiting.
  void sendRequestAsync(std::shared_ptr<im_proto::Request> req, AnswerFunc answer);
  im_proto::Frame buildFrame(const im_proto::Request& req) const;
  // True when the frame was serialized and the library took it for the connection that is up; false at once
  // while none is.
  bool sendFrame(const im_proto::Frame& frame);
  std::string getAccessKey() const;

  // Kills the running online-state timer and, with start, starts a new one.
  void startStatusWatchTimer(bool start);
  void stopTimer();
  // Takes the answer function waiting under seqId out of the waiting map (empty when none).
  AnswerFunc detachReqCB(int64_t seqId);

  // How long a request waits for its answer; tests raise it to show that nothing waits it out.
  void setRequestTimeoutMs(uint64_t timeoutMs) { requestTimeoutMs_.store(timeoutMs); }

 private:
  class Delegate;
  friend class Delegate;

  void OnConnectionStateChangedImpl(int32_t state, const std::string& url);
  void OnConnectionErrorImpl(int32_t state, const std::string& url, const std::string& error);
  void OnMessageReceivedImpl(const uint8_t* data, uint64_t length);
  void OnFeedbackLogImpl(const std::string& log);
  void OnTrafficChangedImpl(const std::string& url, int64_t sent, int64_t received);

  void handleImFrame_(const std::shared_ptr<CoreCtx>& ctx, const im_proto::Frame& frame);
  // Answers every request still waiting with no response and kErrConnectionLost: the connection they went
  // out on is gone, and an answer to them can no longer come.
  void failWaiting_();
  // The pushes waiting when a receive job starts, in arrival order, at most WsPushSink::kPushBurstBound.
  std::vector<std::shared_ptr<im_proto::Response>> takePushes_();
  static std::string accessKeyOf_(const ImOption& option);
  // The library client, shared so that a use in flight never sees it destroyed by a stop.
  std::shared_ptr<halvane::WSClient> clientRef_() const;
  // The context while it lives and has not begun its release; empty otherwise.
  std::shared_ptr<CoreCtx> liveCtx_() const;

  std::unique_ptr<Delegate> delegate_;

  mutable std::mutex clientLock_;          // guards client_, executor_ and ctxWeak_
  std::shared_ptr<NetExecutor> executor_;  // the process-wide one, taken at the first connect
  std::shared_ptr<halvane::WSClient> client_;
  // The context's own shared ownership, taken at the first connect (the context is still being built
  // when this object is): callbacks that may outlive the context lock it instead of using the pointer.
  std::weak_ptr<CoreCtx> ctxWeak_;

  // Guards waiting_, and is held across a request's entry and the hand-over of its frame: a drop that fails
  // the waiting requests either comes first, and the frame finds no connection, or finds the entry.
  std::mutex waitingLock_;
  std::map<int64_t, AnswerFunc> waiting_;
  std::atomic<uint64_t> requestTimeoutMs_{kWsRequestTimeoutMs};
  // The last state the library reported, on the network executor thread one at a time.
  std::atomic<int32_t> lastState_{-1};

  // Pushes queue here as they arrive, each posting a receive job of its own; the first job to run takes
  // every push waiting by then, so a burst reaches the sink together and the later jobs find it gone.
  std::mutex pushesLock_;  // guards pushes_
  std::deque<std::shared_ptr<im_proto::Response>> pushes_;

  const int32_t imServiceId_;
  const int32_t imMethodId_;
  const int32_t businessMethodId_;
  const int32_t businessServiceId_;

  std::atomic<bool> connecting_{false};
  std::atomic<bool> stopping_{false};
  // Held across a reconnect's stop and start: a second reconnect (a token replaced again at once) that ran
  // into the first one's start would find it connecting and skip its own start after its stop had taken the
  // first one's connection, leaving the instance with none.
  std::mutex reconnectLock_;
  std::atomic<int64_t> status_timer_{0};
};

}  // namespace wevra

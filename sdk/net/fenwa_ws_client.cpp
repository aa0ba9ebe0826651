#include "sdk/net/fenwa_ws_client.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/hash.h"
#include "imbiz.pb.h"
#include "platform/net/ws_client.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/net/answer_cost.h"
#include "sdk/net/fenwa_net_executor.h"
#include "sdk/net/ws_push_sink.h"
#include "sdk/utils/lz4_utils.h"
#include "sdk/utils/utf8_text.h"

namespace wevra {

namespace {

constexpr const char* kSubProtocol = "pbbp2";
constexpr const char* kLz4Encoding = "__lz4";
constexpr int32_t kOutgoingService = 1;
constexpr int32_t kOutgoingMethod = 1;
constexpr int32_t kConnectModeParams = 0;
constexpr int32_t kSetupMode = 2;
constexpr int32_t kIndicatorOnline = 2;
constexpr int32_t kIndicatorConnect = 3;
constexpr int32_t kConnectErrorOffset = 100;
// The gateway derives the same key from the client's identity; both sides append this text (a build
// setting, so that it is not fixed in the code).
#ifndef WEVRA_WS_ACCESS_KEY_SUFFIX
#error "WEVRA_WS_ACCESS_KEY_SUFFIX is set by the build"
#endif
constexpr const char* kAccessKeySuffix = WEVRA_WS_ACCESS_KEY_SUFFIX;

// strtoll semantics: leading blanks and a sign accepted, stops at the first other character, 0 without
// digits, clamped to the 64-bit range on overflow.
int64_t parseDeviceId(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(value);
}

bool isQueryKeyOwnedByLibrary(const std::string& key) { return key == "aid" || key == "fpid" || key == "device_id"; }

LoggerManager& log() { return LoggerManager::get_instance(); }

// The sequence id of an answer that is not read whole, from its top-level fields alone: the last one on the wire,
// as a parse would keep; 0 when there is none or the bytes before it do not read. Allocates nothing, and skips
// every other field in one step (a group's nesting stops at the stream's recursion limit).
int64_t sequenceIdOf(std::string_view wire) {
  using google::protobuf::internal::WireFormatLite;
  if (wire.size() > static_cast<size_t>(INT_MAX)) {
    return 0;
  }
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(wire.data()),
                                               static_cast<int>(wire.size()));
  int64_t sequenceId = 0;
  while (const uint32_t tag = input.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == im_proto::Response::kSequenceIdFieldNumber &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      uint64_t value = 0;
      if (!input.ReadVarint64(&value)) {
        break;
      }
      sequenceId = static_cast<int64_t>(value);
    } else if (!WireFormatLite::SkipField(&input, tag)) {
      break;
    }
  }
  return sequenceId;
}

}  // namespace

// The library's view of this object: every event is forwarded to the owning WsClient. The library calls
// it only between AddDelegate and the return of RemoveDelegate/StopConnection, and the owner removes it
// before it is destroyed, so the plain owner pointer is never used after the owner is gone.
class WsClient::Delegate final : public halvane::WSClientDelegate {
 public:
  explicit Delegate(WsClient* owner) : owner_(owner) {}

  void OnConnectionStateChanged(halvane::WSConnectionState state, const std::string& url) override {
    guarded_("OnConnectionStateChanged",
             [&] { GetThis()->OnConnectionStateChangedImpl(static_cast<int32_t>(state), url); });
  }
  void OnConnectionError(halvane::WSConnectionState state, const std::string& url, const std::string& error) override {
    guarded_("OnConnectionError", [&] { GetThis()->OnConnectionErrorImpl(static_cast<int32_t>(state), url, error); });
  }
  void OnMessageReceived(const uint8_t* data, uint64_t length) override {
    guarded_("OnMessageReceived", [&] { GetThis()->OnMessageReceivedImpl(data, length); });
  }
  void OnFeedbackLog(const std::string& text) override {
    guarded_("OnFeedbackLog", [&] { GetThis()->OnFeedbackLogImpl(text); });
  }
  void OnTrafficChanged(const std::string& url, int64_t sent, int64_t received) override {
    guarded_("OnTrafficChanged", [&] { GetThis()->OnTrafficChangedImpl(url, sent, received); });
  }

 private:
  // Nothing thrown here (a requester's answer function, an exhausted heap) reaches the network library, whose
  // delivery would be left half done; every answer owed was taken out of the waiting map before it ran.
  template <class Fn>
  static void guarded_(const char* where, Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log().error("WsClient.Trace.{} threw: {}", where, e.what());
    } catch (...) {
      log().error("WsClient.Trace.{} threw", where);
    }
  }

  WsClient* GetThis() const { return owner_; }
  WsClient* const owner_;
};

namespace {

int32_t optionOr(CoreCtx* ctx, int32_t (ImOption::*getter)() const) {
  if (ctx == nullptr) {
    return 0;
  }
  ImOption option = *ctx->getOption();
  return (option.*getter)();
}

}  // namespace

WsClient::WsClient(CoreCtx* ctx)
    : IWithContext(ctx),
      delegate_(std::make_unique<Delegate>(this)),
      imServiceId_(optionOr(ctx, &ImOption::getServiceId)),
      imMethodId_(optionOr(ctx, &ImOption::getMethodId)),
      businessMethodId_(optionOr(ctx, &ImOption::getBusinessMethodId)),
      businessServiceId_(optionOr(ctx, &ImOption::getBusinessServiceId)) {}

WsClient::~WsClient() {
  std::shared_ptr<halvane::WSClient> client;
  {
    std::lock_guard<std::mutex> lock(clientLock_);
    client = std::move(client_);
  }
  // The delegate dies with this object: detach it first, so no event can reach it afterwards.
  if (client) {
    (void)client->RemoveDelegate(delegate_.get());
    (void)client->StopConnection();
  }
}

int WsClient::initClient() {
  if (getContext_() == nullptr) {
    return 0;
  }
  return startConnect();
}

int WsClient::startConnect() {
  if (connecting_.exchange(true)) {
    log().debug("WsClient::startConnect, is connecting, termination of current operation");
    return -1;
  }
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
  } clearConnecting{connecting_};

  CoreCtx* ctx = getContext_();
  if (ctx == nullptr) {
    return -1;
  }
  const ImOption option = *ctx->getOption();

  halvane::WSClientConnectionParams params;
  params.AddUrl(option.getQuorlaneUrl());
  params.app_id = option.getAppId();
  params.fpid = option.getFpId();
  params.device_id = parseDeviceId(option.getDeviceId());

  for (const auto& [key, value] : option.getQueryMap()) {
    if (isQueryKeyOwnedByLibrary(key)) {
      continue;
    }
    params.AddCustomParam(key);
    params.AddCustomParam(value);
  }
  params.AddCustomParam("access_key");
  // From this handshake's options: an init landing meanwhile must not pair another identity's key with it.
  params.AddCustomParam(accessKeyOf_(option));

  params.AddCustomHeader("Sec-WebSocket-Protocol");
  params.AddCustomHeader(kSubProtocol);
  for (const auto& [key, value] : option.getHeadersMap()) {
    params.AddCustomHeader(key);
    params.AddCustomHeader(value);
  }
  if (option.useToken()) {
    params.AddCustomHeader("X-Qz-Token");
    params.AddCustomHeader(option.getToken());
    params.AddCustomHeader("sdk-version");
    params.AddCustomHeader("2");
  } else {
    params.AddCustomHeader("Cookie");
    params.AddCustomHeader(option.getCookie());
  }
  params.mode = kConnectModeParams;

  auto client = std::make_shared<halvane::WSClient>();
  (void)client->SetupMode(kSetupMode);
  if (client->ConfigConnection(params) != halvane::Status::kOk) {
    // The values are not logged: the parameters and headers carry credentials.
    log().warning("WsClient::startConnect, connection parameters refused by the network library");
  }

  std::shared_ptr<NetExecutor> executor;
  // A stop racing this start (a reconnect finds the stop flag taken and skips its own stop) may not have
  // taken the former client yet. It goes down outside the lock: its last reference waits for its delegate
  // events, and those take the lock.
  std::shared_ptr<halvane::WSClient> replaced;
  {
    std::lock_guard<std::mutex> lock(clientLock_);
    replaced = std::move(client_);
    client_ = client;
    if (!executor_) {
      executor_ = NetExecutorFactory::CreateNetExecutor();
    }
    executor = executor_;
    if (ctxWeak_.expired()) {
      ctxWeak_ = ctx->weakFromThis();
    }
  }
  if (replaced) {
    (void)replaced->RemoveDelegate(delegate_.get());
    (void)replaced->StopConnection();
    replaced.reset();
  }
  (void)client->AddDelegate(delegate_.get(), executor->GetExecutor());
  (void)client->StartConnection();

  startStatusWatchTimer(true);
  return 0;
}

int WsClient::stopConnect() {
  if (stopping_.exchange(true)) {
    log().debug("WsClient::stopConnect, is stop connecting, termination of current operation");
    return -1;
  }
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
  } clearStopping{stopping_};

  std::shared_ptr<halvane::WSClient> client;
  {
    std::lock_guard<std::mutex> lock(clientLock_);
    client = std::move(client_);
    client_.reset();
  }
  if (!client) {
    return -1;
  }
  log().debug("WsClient::stopConnect--start");
  // Returns only once no delegate event runs or is queued any more.
  (void)client->RemoveDelegate(delegate_.get());
  (void)client->StopConnection();
  // A send that took its reference before the handle was cleared keeps the object until it returns.
  client.reset();
  // The library reports nothing once its delegate is removed: the requests sent on the stopped connection
  // are failed here. Not at release, whose pending requests are dropped uncalled with this object.
  if (lastState_.exchange(static_cast<int32_t>(halvane::WSConnectionState::kIdle)) ==
          static_cast<int32_t>(halvane::WSConnectionState::kConnected) &&
      liveCtx_()) {
    failWaiting_();
  }
  log().debug("WsClient::StopClient--done");
  return 0;
}

int WsClient::reconnect() {
  log().info("WsClient.reconnect");
  std::lock_guard<std::mutex> lock(reconnectLock_);
  (void)stopConnect();
  return startConnect();
}

bool WsClient::isWsConnected() const {
  auto client = clientRef_();
  if (!client || stopping_.load()) {
    return false;
  }
  return client->IsConnected();
}

void WsClient::sendRequestAsync(std::shared_ptr<im_proto::Request> req, AnswerFunc answer) {
  if (!req) {
    if (answer) {
      answer(nullptr, kErrNullRequest);
    }
    return;
  }
  // Once the context's release has begun nothing goes out: a frame sent now would only be answered into
  // a context that takes no more work, and its requester would count it as lost and send it again.
  auto ctx = liveCtx_();
  if (!ctx) {
    if (answer) {
      answer(nullptr, kErrSendFailed);
    }
    return;
  }
  const int64_t seqId = req->sequence_id();
  // An exhausted heap anywhere below fails the request as a send that did not go out; the answer function runs
  // outside every try block, so that what it throws is never taken for a failure of the send.
  im_proto::Frame frame;
  bool built = false;
  try {
    frame = buildFrame(*req);
    built = true;
  } catch (...) {
  }
  if (!built) {
    if (answer) {
      answer(nullptr, kErrSendFailed);
    }
    return;
  }
  AnswerFunc refused;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(waitingLock_);
    bool registered = false;
    try {
      // A second request under the same id takes the place of the first, whose function is never called.
      // The entry is made before the function moves in, so a failure leaves the function with this call.
      AnswerFunc& slot = waiting_[seqId];
      slot = std::move(answer);
      registered = true;
      sent = sendFrame(frame);
    } catch (...) {
      sent = false;
    }
    if (!sent) {
      if (registered) {
        auto it = waiting_.find(seqId);
        refused = std::move(it->second);
        waiting_.erase(it);
      } else {
        refused = std::move(answer);
      }
    }
  }
  if (!sent) {
    if (refused) {
      refused(nullptr, kErrSendFailed);
    }
    return;
  }
  bool timed = false;
  try {
    auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    if (auto timer = pools ? pools->getTimer() : nullptr) {
      timer->postJob(
          [weak = weak_from_this(), seqId] {
            auto self = weak.lock();
            if (!self) {
              return;
            }
            if (auto detached = self->detachReqCB(seqId)) {
              detached(nullptr, kErrTimeout);
            }
          },
          requestTimeoutMs_.load());
      timed = true;
    }
  } catch (...) {
    timed = false;
  }
  if (!timed) {
    // Without a time limit the entry would wait for an answer that may never come, and so would its caller.
    if (auto detached = detachReqCB(seqId)) {
      detached(nullptr, kErrTimeout);
    }
  }
}

im_proto::Frame WsClient::buildFrame(const im_proto::Request& req) const {
  im_proto::Frame frame;
  frame.set_seqid(static_cast<uint64_t>(req.sequence_id()));
  frame.set_logid(static_cast<uint64_t>(std::time(nullptr)));
  frame.set_service(kOutgoingService);
  frame.set_method(kOutgoingMethod);
  frame.set_payload_encoding("pb");
  frame.set_payload_type("pb");
  req.SerializePartialToString(frame.mutable_payload());
  return frame;
}

bool WsClient::sendFrame(const im_proto::Frame& frame) {
  if (!clientRef_() || stopping_.load()) {
    return false;
  }
  // The gateway cannot parse a frame without its required fields.
  std::string bytes;
  if (!frame.IsInitialized() || !frame.SerializePartialToString(&bytes)) {
    return false;
  }
  auto client = clientRef_();
  if (!client || stopping_.load()) {
    return false;
  }
  // Refused while no connection is up: nothing is kept for a later one, so the frame would be lost and its
  // request would wait out its whole time limit for an answer that cannot come.
  return client->AsyncSendBinary(bytes.data(), bytes.size()) == halvane::Status::kOk;
}

std::string WsClient::getAccessKey() const {
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr) {
    return {};
  }
  return accessKeyOf_(ImOption(*ctx->getOption()));
}

std::string WsClient::accessKeyOf_(const ImOption& option) {
  std::string joined = std::to_string(option.getFpId());
  joined += option.getAppKey();
  joined += option.getDeviceId();
  joined += kAccessKeySuffix;
  return Tavrin::calcMd5(joined.data(), joined.size(), true);
}

void WsClient::startStatusWatchTimer(bool start) {
  auto ctx = liveCtx_();
  if (!ctx) {
    log().debug("call startStatusWatchTimer after ctx_ release");
    return;
  }
  auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  auto timer = pools ? pools->getTimer() : nullptr;
  const int64_t running = status_timer_.exchange(0);
  if (running > 0) {
    log().info("WsClient.startTimer kill status_timer_: {}", running);
    if (timer) {
      timer->killTimer(running);
    }
  }
  if (!start || !timer) {
    return;
  }
  const int64_t id = timer->startTimer(
      [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        auto liveCtx = self->liveCtx_();
        if (!liveCtx) {
          return;
        }
        const int32_t offline = self->isWsConnected() ? 0 : 1;
        liveCtx->reportCoreTechnicalIndicators(kIndicatorOnline, KEY_WS_ONLINE_STATE, offline, "");
      },
      kStatusWatchIntervalMs);
  status_timer_.store(id);
}

void WsClient::stopTimer() { startStatusWatchTimer(false); }

void WsClient::failWaiting_() {
  std::map<int64_t, AnswerFunc> lost;
  {
    std::lock_guard<std::mutex> lock(waitingLock_);
    lost.swap(waiting_);
  }
  if (!lost.empty()) {
    log().info("WsClient::failWaiting_, the connection is gone, failing {} waiting requests", lost.size());
  }
  for (auto& [seqId, answer] : lost) {
    if (!answer) {
      continue;
    }
    // One requester's failure must not leave the others waiting.
    try {
      answer(nullptr, kErrConnectionLost);
    } catch (const std::exception& e) {
      log().error("WsClient::failWaiting_, an answer function threw: {}", e.what());
    } catch (...) {
      log().error("WsClient::failWaiting_, an answer function threw");
    }
  }
}

WsClient::AnswerFunc WsClient::detachReqCB(int64_t seqId) {
  std::lock_guard<std::mutex> lock(waitingLock_);
  auto it = waiting_.find(seqId);
  if (it == waiting_.end()) {
    return nullptr;
  }
  AnswerFunc answer = std::move(it->second);
  waiting_.erase(it);
  return answer;
}

void WsClient::OnConnectionStateChangedImpl(int32_t state, const std::string& url) {
  // url comes without its query, which carries the access key.
  log().info("WsClient.Trace.OnConnectionStateChangedImpl, state: {}, url: {}", state, url);
  auto ctx = liveCtx_();
  if (!ctx) {
    return;
  }
  ctx->reportCoreTechnicalIndicators(kIndicatorConnect, KEY_WS_CONNECT_SUCCESS_RATE, state, "");
  const int32_t previous = lastState_.exchange(state);
  if (previous == static_cast<int32_t>(halvane::WSConnectionState::kConnected) &&
      state != static_cast<int32_t>(halvane::WSConnectionState::kConnected)) {
    // Each goes on to its next attempt now instead of waiting out its time limit.
    failWaiting_();
  }
  if (auto members = ctx->resolve<WsConnectStateSink>(ServiceIdentity::kGroupMemberManager)) {
    members->onWsConnectStatusChange(state);
  }
  if (auto pulls = ctx->resolve<WsConnectStateSink>(ServiceIdentity::kPullManager)) {
    pulls->onWsConnectStatusChange(state);
  }
  if (auto bus = ctx->resolve<WsEventSink>(ServiceIdentity::kCoreEventbus)) {
    bus->onWsConnectStatusChange(state);
  }
}

void WsClient::OnConnectionErrorImpl(int32_t state, const std::string& url, const std::string& error) {
  log().info("WsClient.Trace.OnConnectionErrorImpl, state : {}, url : {}, error : {}", state, url, error);
  if (auto ctx = liveCtx_()) {
    ctx->reportCoreTechnicalIndicators(kIndicatorConnect, KEY_WS_CONNECT_SUCCESS_RATE, state + kConnectErrorOffset,
                                       error);
  }
}

void WsClient::OnMessageReceivedImpl(const uint8_t* data, uint64_t length) {
  im_proto::Frame frame;
  AnswerRead read = AnswerRead::kUnreadable;
  if (data != nullptr && length <= static_cast<uint64_t>(INT_MAX)) {
    try {
      // The strict decode: a frame without one of its required fields is refused too.
      read = readAnswer(std::string_view(reinterpret_cast<const char*>(data), length), frame, true);
    } catch (const std::bad_alloc&) {
      // Dropped like a frame that does not parse; a request waiting for it ends at its time limit.
      read = AnswerRead::kUnreadable;
    }
  }
  if (read == AnswerRead::kTooCostly) {
    log().error("WsClient.Trace.OnMessage: frame too costly to read, size:{}", length);
    return;
  }
  if (read != AnswerRead::kParsed) {
    log().error("WsClient.Trace.OnMessage: parse frame failed ");
    return;
  }

  // Every route ends in a service of the context, answers included: none may run once its release began.
  auto ctx = liveCtx_();
  if (!ctx) {
    return;
  }
  if (frame.service() == imServiceId_ && frame.method() == imMethodId_) {
    handleImFrame_(ctx, frame);
    return;
  }
  if (frame.service() == businessServiceId_ && frame.method() == businessMethodId_) {
    if (auto contacts = ctx->resolve<WsRelationSink>(ServiceIdentity::kContactManager)) {
      contacts->fetchRelationFromWebsocket(frame.payload());
    }
    return;
  }

  ImBiz::QuorlaneMessage message;
  message.set_service(frame.service());
  message.set_method(frame.method());
  message.set_payload_encoding(frame.payload_encoding());
  message.set_payload_type(frame.payload_type());
  message.set_payload(frame.payload());
  // The frame's texts are the server's; the record is the host's, and passes through its wire form here.
  makeTextFieldsValidUtf8(message);
  std::string bytes;
  message.SerializePartialToString(&bytes);
  if (auto bus = ctx->resolve<WsEventSink>(ServiceIdentity::kCoreEventbus)) {
    bus->onReceiveQuorlaneMessage(bytes);
  }
}

void WsClient::handleImFrame_(const std::shared_ptr<CoreCtx>& ctx, const im_proto::Frame& frame) {
  const std::string& payload = frame.payload();
  std::string inflated;
  const std::string* data = &payload;
  if (frame.payload_encoding() == kLz4Encoding) {
    // A payload that does not inflate is broken, not an empty push: it must never reach the push path.
    const bool fits = payload.size() <= static_cast<size_t>(INT_MAX);
    auto result = fits ? lz4_decompressedData(payload.data(), static_cast<int>(payload.size()))
                       : Tavrin::Result<std::string>(Tavrin::resultOther(-1, "payload too large"));
    if (!result) {
      log().error("WsClient.Trace.OnMessage: parse payload failed, type:{}, encoding:{}, size:{}", frame.payload_type(),
                  frame.payload_encoding(), payload.size());
      return;
    }
    inflated = std::move(result).value();
    data = &inflated;
  }

  std::shared_ptr<im_proto::Response> response;
  AnswerRead read = AnswerRead::kUnreadable;
  bool exhausted = false;
  try {
    response = std::make_shared<im_proto::Response>();
    read = readAnswer(*data, *response, true);
  } catch (const std::bad_alloc&) {
    exhausted = true;
  }
  if (read == AnswerRead::kTooCostly || exhausted) {
    // Never read. A request waiting for it hears so at once, as over HTTP, instead of at its time limit; a push
    // is dropped, and the next one's gap check brings what it carried.
    log().error("WsClient.Trace.OnMessage: payload {}, type:{}, encoding:{}, size:{}",
                exhausted ? "not read, out of memory" : "too costly to read", frame.payload_type(),
                frame.payload_encoding(), data->size());
    if (const int64_t seqId = sequenceIdOf(*data); seqId != 0) {
      if (auto answer = detachReqCB(seqId)) {
        answer(nullptr, kErrAnswerUnread);
      }
    }
    return;
  }
  if (read != AnswerRead::kParsed) {
    log().error("WsClient.Trace.OnMessage: parse payload failed, type:{}, encoding:{}, size:{}", frame.payload_type(),
                frame.payload_encoding(), data->size());
    return;
  }

  if (response->sequence_id() != 0) {
    // Nobody waiting means it timed out already or was never asked for: dropped silently.
    if (auto answer = detachReqCB(response->sequence_id())) {
      answer(std::move(response), "");
    }
    return;
  }

  auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  {
    std::lock_guard lock(pushesLock_);
    pushes_.push_back(std::move(response));
  }
  pools->postInReceiveMsgPool([weakCtx = std::weak_ptr<CoreCtx>(ctx), weakSelf = weak_from_this()] {
    auto ctx = weakCtx.lock();
    auto self = weakSelf.lock();
    if (!ctx || !self || ctx->isCoreCtxRelease()) {
      return;
    }
    auto burst = self->takePushes_();
    if (burst.empty()) {
      return;
    }
    if (auto receiver = ctx->resolve<WsPushSink>(ServiceIdentity::kReceiveMessageManager)) {
      receiver->onNewMessagesFromPush(std::move(burst));
    }
  });
}

std::vector<std::shared_ptr<im_proto::Response>> WsClient::takePushes_() {
  std::lock_guard lock(pushesLock_);
  const size_t count = std::min(pushes_.size(), WsPushSink::kPushBurstBound);
  std::vector<std::shared_ptr<im_proto::Response>> taken(std::make_move_iterator(pushes_.begin()),
                                                         std::make_move_iterator(pushes_.begin() + count));
  pushes_.erase(pushes_.begin(), pushes_.begin() + count);
  return taken;
}

void WsClient::OnFeedbackLogImpl(const std::string& /*log*/) {}

void WsClient::OnTrafficChangedImpl(const std::string& /*url*/, int64_t /*sent*/, int64_t /*received*/) {}

std::shared_ptr<halvane::WSClient> WsClient::clientRef_() const {
  std::lock_guard<std::mutex> lock(clientLock_);
  return client_;
}

std::shared_ptr<CoreCtx> WsClient::liveCtx_() const {
  std::shared_ptr<CoreCtx> ctx;
  {
    std::lock_guard<std::mutex> lock(clientLock_);
    ctx = ctxWeak_.lock();
  }
  if (!ctx || ctx->isCoreCtxRelease()) {
    return nullptr;
  }
  return ctx;
}

}  // namespace wevra

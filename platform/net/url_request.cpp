#include "platform/net/url_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "platform/net/engine.h"
#include "platform/net/internal/engine_core.h"
#include "platform/net/internal/url_util.h"

namespace halvane {

namespace {

constexpr int kMaxRedirects = 20;
constexpr size_t kUploadReadBytes = 32768;
constexpr const char* kStepNotTaken = "the executor did not take a callback";

// Headers that carry the caller's identity; they never follow a redirect to another origin.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"X-Qz-Token", "Cookie", "Authorization"};
// Headers that describe a body; they go when a redirect turns the request into a GET.
constexpr std::array<std::string_view, 6> kBodyHeaders = {"Content-Type",     "Content-Length",   "Content-MD5",
                                                          "Content-Encoding", "Content-Language", "Content-Location"};

struct ParsedUrl {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;

  bool SameOrigin(const ParsedUrl& other) const {
    return internal::EqualsIgnoreCase(scheme, other.scheme) && internal::EqualsIgnoreCase(host, other.host) &&
           port == other.port;
  }
};

std::string GetPart(CURLU* handle, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return {};
  }
  std::string out(value);
  curl_free(value);
  return out;
}

// Parses an http or https URL, resolving it against base when given (a redirect's Location).
std::optional<ParsedUrl> ParseHttpUrl(const std::string& raw, const std::string* base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) {
    return std::nullopt;
  }
  if (base != nullptr && curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string encoded = internal::EncodeForbiddenUrlChars(raw);
  if (curl_url_set(handle.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  parsed.scheme = GetPart(handle.get(), CURLUPART_SCHEME, 0);
  if (!internal::EqualsIgnoreCase(parsed.scheme, "http") && !internal::EqualsIgnoreCase(parsed.scheme, "https")) {
    return std::nullopt;
  }
  parsed.host = GetPart(handle.get(), CURLUPART_HOST, 0);
  parsed.port = GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parsed.url = GetPart(handle.get(), CURLUPART_URL, 0);
  if (parsed.host.empty() || parsed.url.empty()) {
    return std::nullopt;
  }
  return parsed;
}

bool IsRedirectStatus(int32_t code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

const std::string* FindHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (internal::EqualsIgnoreCase(header.name, name)) {
      return &header.value;
    }
  }
  return nullptr;
}

template <size_t N>
void RemoveHeaders(std::vector<HttpHeader>& headers, const std::array<std::string_view, N>& names) {
  std::erase_if(headers, [&](const HttpHeader& header) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return internal::EqualsIgnoreCase(header.name, name); });
  });
}

// Collects what a provider reports during one Read.
class UploadCollector : public UploadDataSink {
 public:
  void Reset() {
    answered_ = false;
    error_.reset();
    bytes_ = 0;
    final_chunk_ = false;
  }
  void OnReadSucceeded(uint64_t bytes_read, bool final_chunk) override {
    answered_ = true;
    bytes_ = bytes_read;
    final_chunk_ = final_chunk;
  }
  void OnReadError(const std::string& message) override {
    answered_ = true;
    error_ = message;
  }
  void OnRewindSucceeded() override {}
  void OnRewindError(const std::string&) override {}

  bool answered_ = false;
  std::optional<std::string> error_;
  uint64_t bytes_ = 0;
  bool final_chunk_ = false;
};

}  // namespace

namespace internal {

// The state of one request, shared by the handle, the transport and the runnables in flight, so that a
// late event or a queued callback finds it alive after the handle is gone.
//
// Every started request hears exactly one final callback, whatever throws and whatever memory runs out: the
// runnable that carries it is made before the start, and ending a request (Fail_, Finish_, QueueFinal_,
// Flush_) needs no memory. A step that cannot be queued (out of memory) fails the request instead.
class RequestCore : public TransferSink, public std::enable_shared_from_this<RequestCore> {
 public:
  using Delivery = std::function<void(UrlRequestCallback*, UrlRequest*)>;

  Status Init(UrlRequest* owner, std::shared_ptr<EngineCore> engine, const ParsedUrl& url,
              const UrlRequestParams& params, UrlRequestCallback* callback, std::shared_ptr<Executor> executor) {
    auto final_runnable = std::make_unique<FinalRunnable>();
    std::lock_guard<std::mutex> lock(mu_);
    owner_ = owner;
    engine_ = std::move(engine);
    url_ = url;
    method_ = params.http_method;
    headers_ = params.request_headers;
    provider_ = params.upload_data_provider;
    timeout_ms_ = params.request_timeout_ms;
    callback_ = callback;
    executor_ = std::move(executor);
    final_ = std::move(final_runnable);
    return Status::kOk;
  }

  Status Start() {
    UploadDataProvider* provider = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (started_ || done_) {
        return Status::kInvalidState;
      }
      started_ = true;
      if (timeout_ms_ > 0) {
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
      }
      provider = provider_;
      provider_ = nullptr;
    }
    if (provider != nullptr) {
      std::string body;
      std::optional<std::string> failure;
      bool threw = false;
      // The provider is the caller's code: whatever it throws fails the request, which has started.
      try {
        failure = ReadUpload_(provider, &body);
      } catch (...) {
        threw = true;
      }
      try {
        provider->Close();
      } catch (...) {
        threw = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (threw) {
        Fail_(ErrorCode::kUploadFailed, CURLE_READ_ERROR, "upload read failed");
      } else if (failure) {
        Fail_(ErrorCode::kUploadFailed, CURLE_READ_ERROR, failure->c_str());
      } else {
        has_body_ = true;
        body_ = std::move(body);
      }
    }
    SubmitHop_();
    Flush_();
    return Status::kOk;
  }

  Status FollowRedirect() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || !follow_allowed_) {
        return Status::kInvalidState;
      }
      follow_allowed_ = false;
      try {
        // Browsers turn these redirects into a GET without the body; 307 and 308 keep both.
        if ((redirect_status_ == 303 && method_ != "HEAD") ||
            ((redirect_status_ == 301 || redirect_status_ == 302) && method_ == "POST")) {
          method_ = "GET";
          has_body_ = false;
          body_.clear();
          RemoveHeaders(headers_, kBodyHeaders);
        }
        if (!redirect_url_.SameOrigin(url_)) {
          RemoveHeaders(headers_, kCredentialHeaders);
        }
        url_ = redirect_url_;
      } catch (...) {
        FailNoMemory_("no memory to follow the redirect");
      }
    }
    SubmitHop_();
    Flush_();
    return Status::kOk;
  }

  Status Read(std::unique_ptr<Buffer> buffer) {
    if (!buffer || buffer->GetSize() == 0) {
      return Status::kInvalidArgument;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || !read_allowed_) {
        return Status::kInvalidState;
      }
      read_allowed_ = false;
      read_buffer_ = std::move(buffer);
      try {
        TrySatisfyRead_();
      } catch (...) {
        FailNoMemory_("no memory for the read");
      }
    }
    Flush_();
    return Status::kOk;
  }

  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_ || done_) {
        return;
      }
      Finish_();
      QueueFinal_(FinalKind::kCanceled);
    }
    Flush_();
  }

  bool IsDone() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  // The handle is going away: nothing is delivered from now on.
  void Detach() {
    bool inside_callback = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inside_callback = delivering_ == std::this_thread::get_id();
    }
    std::unique_lock<std::mutex> delivery;
    if (!inside_callback) {
      delivery = std::unique_lock<std::mutex>(delivery_mu_);
    }
    std::vector<std::unique_ptr<halvane::Runnable>> dropped;
    std::unique_ptr<FinalRunnable> dropped_final;
    {
      std::lock_guard<std::mutex> lock(mu_);
      owner_ = nullptr;
      callback_ = nullptr;
      if (!done_) {
        Finish_();
      }
      dropped.swap(outbox_);
      dropped_final = std::move(final_);
    }
    // Destroyed outside the lock: a runnable may hold the last other reference to this core.
    dropped.clear();
    dropped_final.reset();
  }

  // Runs one callback of the request, unless the handle is gone. invoke(callback, request) makes the call.
  template <class Invoke>
  void Deliver(const Invoke& invoke) {
    bool threw = false;
    {
      std::lock_guard<std::mutex> delivery_lock(delivery_mu_);
      UrlRequestCallback* callback = nullptr;
      UrlRequest* request = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (owner_ == nullptr) {
          return;
        }
        callback = callback_;
        request = owner_;
        delivering_ = std::this_thread::get_id();
      }
      // A callback that throws (out of memory while keeping the body, say) would leave the request without
      // its final callback and its waiter waiting for ever: it fails the request instead.
      try {
        invoke(callback, request);
      } catch (...) {
        threw = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      delivering_ = std::thread::id();
      if (threw) {
        Fail_(ErrorCode::kCallbackFailed, CURLE_ABORTED_BY_CALLBACK, "request callback threw");
      }
    }
    if (threw) {
      Flush_();
    }
  }

  // TransferSink, on the transport thread.
  void OnTransferHeaders(uint64_t hop, UrlResponseInfo info) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Trailers end with a blank line too; only the first header block of a hop counts.
      if (done_ || hop != hop_ || headers_seen_) {
        return;
      }
      headers_seen_ = true;
      try {
        const std::string* location = FindHeader(info.all_headers, "Location");
        if (IsRedirectStatus(info.http_status_code) && location != nullptr) {
          hop_redirect_ = true;
          redirect_location_ = *location;
          info_ = std::make_shared<const UrlResponseInfo>(std::move(info));
        } else {
          info_ = std::make_shared<const UrlResponseInfo>(std::move(info));
          StartResponse_();
        }
      } catch (...) {
        FailNoMemory_("no memory for the response headers");
      }
    }
    Flush_();
  }

  void OnTransferData(uint64_t hop, const char* data, size_t length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || hop != hop_ || hop_redirect_) {
        return;
      }
      try {
        pending_.append(data, length);
        TrySatisfyRead_();
      } catch (...) {
        FailNoMemory_("no memory for the response body");
      }
    }
    Flush_();
  }

  void OnTransferDone(uint64_t hop, const Error& error) noexcept override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || hop != hop_) {
        return;
      }
      transfer_id_ = 0;
      if (error.internal_error_code != 0) {
        Fail_(error);
      } else {
        try {
          if (hop_redirect_) {
            HandleRedirect_();
          } else {
            if (!response_started_) {
              if (!info_) {
                auto info = std::make_shared<UrlResponseInfo>();
                info->url = url_.url;
                info_ = std::move(info);
              }
              StartResponse_();
            }
            body_complete_ = true;
            TrySatisfyRead_();
          }
        } catch (...) {
          FailNoMemory_("no memory to end the response");
        }
      }
    }
    Flush_();
  }

 private:
  enum class FinalKind { kSucceeded, kFailed, kCanceled };

  class Runnable final : public halvane::Runnable {
   public:
    Runnable(std::shared_ptr<RequestCore> core, Delivery delivery)
        : core_(std::move(core)), delivery_(std::move(delivery)) {}
    void Run() override { core_->Deliver(delivery_); }

   private:
    std::shared_ptr<RequestCore> core_;
    Delivery delivery_;
  };

  // Carries the final callback; what it says lives in the core (final_kind_, final_info_, final_error_),
  // written once before it is queued. It holds the core only from then on, so an unstarted request leaves no
  // cycle behind.
  class FinalRunnable final : public halvane::Runnable {
   public:
    void Run() override {
      RequestCore* core = core_.get();
      core->Deliver([core](UrlRequestCallback* callback, UrlRequest* request) { core->RunFinal_(callback, request); });
    }
    std::shared_ptr<RequestCore> core_;
  };

  static std::optional<std::string> ReadUpload_(UploadDataProvider* provider, std::string* body) {
    int64_t length = provider->GetLength();
    UploadCollector collector;
    while (length < 0 || body->size() < static_cast<uint64_t>(length)) {
      size_t want = kUploadReadBytes;
      if (length >= 0) {
        want = std::min<uint64_t>(want, static_cast<uint64_t>(length) - body->size());
      }
      auto buffer = Buffer::Create(want);
      collector.Reset();
      provider->Read(&collector, buffer.get());
      if (!collector.answered_) {
        return "upload provider did not answer its read";
      }
      if (collector.error_) {
        return "upload read failed: " + *collector.error_;
      }
      if (collector.bytes_ > buffer->GetSize()) {
        return "upload provider wrote past its buffer";
      }
      body->append(reinterpret_cast<const char*>(buffer->GetData()), collector.bytes_);
      if (length < 0 && collector.final_chunk_) {
        break;
      }
      // A provider that hands over nothing would keep this loop spinning.
      if (collector.bytes_ == 0) {
        return "upload provider handed over no bytes";
      }
    }
    return std::nullopt;
  }

  // Hands the current URL to the transport as a new hop. Called without the lock.
  void SubmitHop_() {
    try {
      SubmitHopOrThrow_();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      FailNoMemory_("no memory to send the request");
    }
  }

  void SubmitHopOrThrow_() {
    internal::TransferSpec transfer;
    std::shared_ptr<EngineCore> engine;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) {
        return;
      }
      transfer.hop = ++hop_;
      headers_seen_ = false;
      hop_redirect_ = false;
      if (timeout_ms_ > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          Fail_(ErrorCode::kTimedOut, CURLE_OPERATION_TIMEDOUT, "request timed out");
          return;
        }
        transfer.timeout_ms = left.count();
      }
      transfer.url = url_.url;
      transfer.method = method_;
      transfer.headers = headers_;
      transfer.has_body = has_body_;
      transfer.body = body_;
      engine = engine_;
    }
    uint64_t id = engine->Submit(std::move(transfer), shared_from_this());
    std::lock_guard<std::mutex> lock(mu_);
    if (id == 0) {
      Fail_(ErrorCode::kEngineShutDown, CURLE_ABORTED_BY_CALLBACK, "network engine shut down");
    } else if (done_) {
      engine->Abort(id);
    } else {
      transfer_id_ = id;
    }
  }

  void HandleRedirect_() {
    if (++redirects_ > kMaxRedirects) {
      Fail_(ErrorCode::kTooManyRedirects, CURLE_TOO_MANY_REDIRECTS, "too many redirects");
      return;
    }
    std::optional<ParsedUrl> target = ParseHttpUrl(redirect_location_, &url_.url);
    if (!target) {
      Fail_(ErrorCode::kRedirectRejected, CURLE_UNSUPPORTED_PROTOCOL, "redirect to an unusable URL");
      return;
    }
    redirect_url_ = *target;
    redirect_status_ = info_->http_status_code;
    auto info = info_;
    std::string location = target->url;
    Queue_([info, location](UrlRequestCallback* callback, UrlRequest* request) {
      callback->OnRedirectReceived(request, *info, location);
    });
    follow_allowed_ = true;
  }

  void StartResponse_() {
    auto info = info_;
    Queue_([info](UrlRequestCallback* callback, UrlRequest* request) { callback->OnResponseStarted(request, *info); });
    response_started_ = true;
    read_allowed_ = true;
  }

  void TrySatisfyRead_() {
    if (!read_buffer_) {
      return;
    }
    size_t available = pending_.size() - pending_offset_;
    if (available > 0) {
      size_t count = std::min(available, read_buffer_->GetSize());
      auto info = info_;
      // std::function needs a copyable target, so the buffer travels in a shared holder.
      auto holder = std::make_shared<std::unique_ptr<Buffer>>();
      Queue_([info, holder, count](UrlRequestCallback* callback, UrlRequest* request) {
        callback->OnReadCompleted(request, *info, std::move(*holder), count);
      });
      // Queued: from here nothing can fail.
      std::memcpy(read_buffer_->GetData(), pending_.data() + pending_offset_, count);
      *holder = std::move(read_buffer_);
      pending_offset_ += count;
      if (pending_offset_ == pending_.size()) {
        pending_.clear();
        pending_offset_ = 0;
      }
      read_allowed_ = true;
    } else if (body_complete_) {
      read_buffer_.reset();
      Finish_();
      QueueFinal_(FinalKind::kSucceeded);
    }
  }

  void Fail_(const Error& error) noexcept {
    if (done_) {
      return;
    }
    final_error_.error_code = error.error_code;
    final_error_.internal_error_code = error.internal_error_code;
    try {
      final_error_.message = error.message;
    } catch (...) {
      final_error_.message.clear();
    }
    FailWithFinalError_();
  }

  void Fail_(ErrorCode code, int32_t internal_error_code, const char* message) noexcept {
    if (done_) {
      return;
    }
    final_error_ = MakeError(code, internal_error_code, message);
    FailWithFinalError_();
  }

  void FailNoMemory_(const char* message) noexcept { Fail_(ErrorCode::kCallbackFailed, CURLE_OUT_OF_MEMORY, message); }

  void FailWithFinalError_() noexcept {
    Finish_();
    try {
      Tavrin::log(Tavrin::LogLevel::Info, "halvane request failed, url: {}, code: {}", RedactUrl(url_.url),
                  final_error_.internal_error_code);
    } catch (...) {
      // Formatting the line needs memory; the request ends without it.
    }
    QueueFinal_(FinalKind::kFailed);
  }

  // Marks the request finished and lets go of the transfer; the final callback is queued by the caller.
  void Finish_() noexcept {
    done_ = true;
    read_allowed_ = false;
    follow_allowed_ = false;
    read_buffer_.reset();
    // A failed request's unread body goes at once, not with the last reference to the request.
    std::string().swap(pending_);
    pending_offset_ = 0;
    if (transfer_id_ != 0 && engine_) {
      engine_->Abort(transfer_id_);
      transfer_id_ = 0;
    }
  }

  // Queues a step before the final callback. Throws when there is no memory for it; the caller fails the
  // request then.
  void Queue_(Delivery delivery) {
    outbox_.push_back(std::make_unique<Runnable>(shared_from_this(), std::move(delivery)));
  }

  // Hands the final callback over at the next flush, after every step queued before it.
  void QueueFinal_(FinalKind kind) noexcept {
    if (!final_ || final_->core_) {
      return;
    }
    final_kind_ = kind;
    final_info_ = (kind == FinalKind::kSucceeded || response_started_) ? info_ : nullptr;
    final_->core_ = shared_from_this();
  }

  void RunFinal_(UrlRequestCallback* callback, UrlRequest* request) {
    switch (final_kind_) {
      case FinalKind::kSucceeded:
        callback->OnSucceeded(request, *final_info_);
        break;
      case FinalKind::kFailed:
        callback->OnFailed(request, final_info_.get(), final_error_);
        break;
      case FinalKind::kCanceled:
        callback->OnCanceled(request, final_info_.get());
        break;
    }
  }

  // Hands queued callbacks to the executor outside the state lock, keeping the order they were queued in.
  // Needs no memory of its own. An executor that throws instead of taking a step fails the request: the
  // steps after it are dropped and the final callback still goes.
  void Flush_() noexcept {
    std::lock_guard<std::recursive_mutex> post_lock(post_mu_);
    std::vector<std::unique_ptr<halvane::Runnable>> batch;
    std::unique_ptr<halvane::Runnable> final_runnable;
    std::shared_ptr<Executor> executor;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch.swap(outbox_);
      if (final_ && final_->core_) {
        final_runnable = std::move(final_);
      }
      executor = executor_;
    }
    for (auto& runnable : batch) {
      try {
        executor->Execute(std::move(runnable));
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!done_) {
          FailNoMemory_(kStepNotTaken);
        }
        if (!final_runnable && final_ && final_->core_) {
          final_runnable = std::move(final_);
        }
        // The caller never sees that step, so the request cannot have succeeded, whatever came after it. The
        // final callback is not handed over yet: its content may still change.
        if (final_runnable && final_kind_ == FinalKind::kSucceeded) {
          final_kind_ = FinalKind::kFailed;
          final_error_ = MakeError(ErrorCode::kCallbackFailed, CURLE_OUT_OF_MEMORY, kStepNotTaken);
        }
        break;
      }
    }
    batch.clear();
    if (final_runnable) {
      try {
        executor->Execute(std::move(final_runnable));
      } catch (...) {
        // An executor that cannot take the final callback breaks its own contract; nothing is left to try.
        try {
          Tavrin::log(Tavrin::LogLevel::Error, "halvane request end not taken by its executor");
        } catch (...) {
        }
      }
    }
  }

  std::recursive_mutex post_mu_;  // keeps hand-overs to the executor in queue order
  std::mutex delivery_mu_;        // held while a callback runs, so Detach can wait for it
  mutable std::mutex mu_;         // guards everything below

  UrlRequest* owner_ = nullptr;
  UrlRequestCallback* callback_ = nullptr;
  std::thread::id delivering_;
  std::shared_ptr<EngineCore> engine_;
  std::shared_ptr<Executor> executor_;
  // A vector: taking it whole by a swap with an empty one needs no memory.
  std::vector<std::unique_ptr<halvane::Runnable>> outbox_;
  // Made with the request; handed over once, when the request ends.
  std::unique_ptr<FinalRunnable> final_;
  FinalKind final_kind_ = FinalKind::kFailed;
  std::shared_ptr<const UrlResponseInfo> final_info_;
  Error final_error_;

  ParsedUrl url_;
  std::string method_;
  std::vector<HttpHeader> headers_;
  UploadDataProvider* provider_ = nullptr;
  bool has_body_ = false;
  std::string body_;
  int64_t timeout_ms_ = 0;
  std::chrono::steady_clock::time_point deadline_;

  bool started_ = false;
  bool done_ = false;  // the final callback is queued, or the handle is gone
  uint64_t hop_ = 0;
  uint64_t transfer_id_ = 0;
  int redirects_ = 0;

  bool headers_seen_ = false;
  bool hop_redirect_ = false;
  std::string redirect_location_;
  ParsedUrl redirect_url_;
  int32_t redirect_status_ = 0;
  bool follow_allowed_ = false;

  std::shared_ptr<const UrlResponseInfo> info_;
  bool response_started_ = false;
  bool read_allowed_ = false;
  std::unique_ptr<Buffer> read_buffer_;
  std::string pending_;
  size_t pending_offset_ = 0;
  bool body_complete_ = false;
};

}  // namespace internal

UrlRequest::UrlRequest() = default;

UrlRequest::~UrlRequest() {
  if (core_) {
    core_->Detach();
  }
}

Status UrlRequest::InitWithParams(Engine* engine, const std::string& url, const UrlRequestParams& params,
                                  UrlRequestCallback* callback, std::shared_ptr<Executor> executor) {
  if (core_) {
    return Status::kInvalidState;
  }
  if (engine == nullptr || callback == nullptr || !executor) {
    return Status::kInvalidArgument;
  }
  std::shared_ptr<internal::EngineCore> engine_core = engine->core();
  if (!engine_core) {
    return Status::kInvalidState;
  }
  if (!internal::IsValidHeaderName(params.http_method)) {
    return Status::kInvalidArgument;
  }
  for (const auto& header : params.request_headers) {
    if (!internal::IsValidHeaderName(header.name) || !internal::IsValidHeaderValue(header.value)) {
      return Status::kInvalidArgument;
    }
  }
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url, nullptr);
  if (!parsed) {
    return Status::kInvalidArgument;
  }
  auto core = std::make_shared<internal::RequestCore>();
  Status status = core->Init(this, std::move(engine_core), *parsed, params, callback, std::move(executor));
  if (status == Status::kOk) {
    core_ = std::move(core);
  }
  return status;
}

Status UrlRequest::Start() {
  // The request may finish, and its final callback destroy this object on the executor, before Start has
  // returned here: the core is held until then.
  std::shared_ptr<internal::RequestCore> core = core_;
  return core ? core->Start() : Status::kInvalidState;
}

Status UrlRequest::FollowRedirect() { return core_ ? core_->FollowRedirect() : Status::kInvalidState; }

Status UrlRequest::Read(std::unique_ptr<Buffer> buffer) {
  return core_ ? core_->Read(std::move(buffer)) : Status::kInvalidState;
}

void UrlRequest::Cancel() {
  if (core_) {
    core_->Cancel();
  }
}

bool UrlRequest::IsDone() const { return core_ && core_->IsDone(); }

}  // namespace halvane

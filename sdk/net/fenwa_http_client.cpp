#include "sdk/net/fenwa_http_client.h"

#include <atomic>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "platform/net/engine.h"
#include "platform/net/url_request.h"
#include "platform/net/url_request_params.h"
#include "sdk/core/logger_manager.h"
#include "sdk/net/fenwa_url_request_callback.h"

namespace wevra {

namespace {

constexpr int64_t kRequestTimeoutMs = 20000;

std::atomic<uint32_t> failedAsyncStartsForTesting{0};

// True, once per count armed, when the next asynchronous start is to fail as if no memory were left.
bool takeFailedAsyncStartForTesting() {
  uint32_t left = failedAsyncStartsForTesting.load();
  while (left > 0 && !failedAsyncStartsForTesting.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

LoggerManager& log() { return LoggerManager::get_instance(); }

// Runs a refused request's completion on the executor thread, like every other completion. Its texts are
// made with it, where a failure to allocate them is the refusal's own: the run itself allocates nothing
// that could keep the completion from being called.
class RefusalRunnable final : public halvane::Runnable {
 public:
  explicit RefusalRunnable(HttpCompletion completion) : completion_(std::move(completion)) {}
  void Run() override { completion_(RequestStatus::kFailed, statusText_, -1, std::move(body_)); }

 private:
  HttpCompletion completion_;
  const std::string statusText_ = HttpClient::kNoResponseStatusText;
  std::string body_ = HttpClient::kRefusedText;
};

// Log lines name the method only: URLs, headers and queries carry the token, cookies and access keys.
const char* initFailText(const char* method, bool async) {
  if (async) {
    return std::string_view(method) == "POST" ? "HttpClient.DoAsyncPost Cronet_UrlRequest Init Fail"
                                              : "HttpClient.DoAsyncGet Cronet_UrlRequest Init Fail";
  }
  return std::string_view(method) == "GET" ? "HttpClient.DoGet Cronet_UrlRequest Init Fail" : nullptr;
}

}  // namespace

HttpClient::HttpClient() : engine_(_CreateCronetEngine()), executor_(NetExecutorFactory::CreateNetExecutor()) {}

// The engine goes with the client: requests still running end with a failure that finds no client and
// frees itself, and the engine's transport thread is joined instead of leaking with every instance.
HttpClient::~HttpClient() = default;

std::unique_ptr<halvane::Engine> HttpClient::_CreateCronetEngine() {
  auto engine = std::make_unique<halvane::Engine>();
  halvane::EngineParams params;
  halvane::Status status = engine->SetInitModeWithInject(halvane::Engine::kInitModeInProcess);
  if (status == halvane::Status::kOk) {
    status = engine->StartWithParams(params);
  }
  if (status != halvane::Status::kOk) {
    log().info("HttpClient cronet_engine create failed");
    return nullptr;
  }
  return engine;
}

void HttpClient::fillRequestParams(halvane::UrlRequestParams& params, const HttpParams& headers) {
  for (const auto& [name, value] : headers) {
    params.AddRequestHeader(name, value);
  }
  params.request_timeout_ms = kRequestTimeoutMs;
}

std::string HttpClient::appendQueryToUrl(const std::string& url, const HttpParams& query) {
  if (query.empty()) {
    return url;
  }
  // Same answer as matching the whole url against ".+\?.*" (where "." stops at line breaks), without a
  // backtracking regex whose recursion grows with the url's length.
  bool hasQuery = url.find_first_of("\r\n") == std::string::npos && url.find('?', 1) != std::string::npos;
  std::string full = url;
  full += hasQuery ? '&' : '?';
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) {
      full += '&';
    }
    first = false;
    full += key;
    full += '=';
    full += value;
  }
  return full;
}

std::shared_ptr<NetExecutor> HttpClient::takeExecutor_() {
  std::lock_guard<std::mutex> lock(executorMutex_);
  if (!executor_) {
    executor_ = NetExecutorFactory::CreateNetExecutor();
  }
  return executor_;
}

void HttpClient::refuse_(HttpCompletion completion) {
  if (!completion) {
    return;
  }
  takeExecutor_()->Execute(std::make_unique<RefusalRunnable>(std::move(completion)));
}

int32_t HttpClient::DoGet(const std::string& url, const HttpParams& headers, const HttpParams& query, std::string& out,
                          int32_t* httpCode) {
  return doBlocking_("GET", url, headers, query, nullptr, out, httpCode);
}

int32_t HttpClient::DoPost(const std::string& url, const HttpParams& headers, const HttpParams& query,
                           const std::string& body, std::string& out, int32_t* httpCode) {
  return doBlocking_("POST", url, headers, query, &body, out, httpCode);
}

void HttpClient::DoAsyncGet(const std::string& url, const HttpParams& headers, const HttpParams& query,
                            HttpCompletion completion) {
  doAsync_("GET", url, headers, query, nullptr, std::move(completion));
}

void HttpClient::DoAsyncPost(const std::string& url, const HttpParams& headers, const HttpParams& query,
                             const std::string& body, HttpCompletion completion) {
  doAsync_("POST", url, headers, query, &body, std::move(completion));
}

int32_t HttpClient::doBlocking_(const char* method, const std::string& url, const HttpParams& headers,
                                const HttpParams& query, const std::string* body, std::string& out, int32_t* httpCode) {
  if (httpCode != nullptr) {
    *httpCode = -1;
  }
  if (!engine_ || released_.load()) {
    return -1;
  }
  try {
    return blockingExchange_(method, url, headers, query, body, out, httpCode);
  } catch (...) {
    // An exhausted heap on the way: the request (if it went out at all) ended with the objects on the
    // exchange's stack, and its caller hears a failure instead of waiting.
    log().error("HttpClient blocking {} failed on the way", method);
    return -1;
  }
}

int32_t HttpClient::blockingExchange_(const char* method, const std::string& url, const HttpParams& headers,
                                      const HttpParams& query, const std::string* body, std::string& out,
                                      int32_t* httpCode) {
  std::shared_ptr<NetExecutor> executor = takeExecutor_();
  if (executor->IsExecutorThread()) {
    // Its answer would have to run on this very thread: the caller would wait forever.
    log().error("HttpClient blocking {} refused on the network thread", method);
    return -1;
  }

  // Declared in this order so that the request goes first: its destruction waits for a callback still
  // running on the executor thread.
  FenwaUrlRequestCallback callback;
  FenwaUploadDataProvider provider;
  halvane::UrlRequest request;

  halvane::UrlRequestParams params;
  params.http_method = method;
  fillRequestParams(params, headers);
  std::string fullUrl = appendQueryToUrl(url, query);
  if (body != nullptr) {
    engine_->SetMD5Header(&params, body->data(), body->size());
    provider.AddRead(*body);
    provider.setChunked(false);
    provider.setRequest(&request);
    params.upload_data_provider = provider.CreateUploadDataProvider();
  }
  if (request.InitWithParams(engine_.get(), fullUrl, params, callback.GetUrlRequestCallback(),
                             executor->GetExecutor()) != halvane::Status::kOk) {
    if (const char* text = initFailText(method, false)) {
      log().info(text);
    }
    return -1;
  }
  if (request.Start() != halvane::Status::kOk) {
    return -1;
  }
  bool success = callback.WaitForDone();
  if (httpCode != nullptr) {
    *httpCode = callback.httpStatusCode();
  }
  if (success) {
    out = callback.takeBody();
    return 0;
  }
  out = callback.errorMessage();
  return callback.errorCode();
}

void HttpClient::failAsyncStartsForTesting(uint32_t count) { failedAsyncStartsForTesting.store(count); }

void HttpClient::doAsync_(const char* method, const std::string& url, const HttpParams& headers,
                          const HttpParams& query, const std::string* body, HttpCompletion completion) {
  if (takeFailedAsyncStartForTesting()) {
    throw std::bad_alloc();
  }
  if (!engine_ || released_.load()) {
    refuse_(std::move(completion));
    return;
  }
  std::unique_ptr<FenwaUrlRequestCallback> callback;
  std::shared_ptr<halvane::UrlRequest> request;
  std::unique_ptr<FenwaUploadDataProvider> provider;
  bool initialized = false;
  try {
    callback = std::make_unique<FenwaUrlRequestCallback>(weak_from_this());
    request = std::make_shared<halvane::UrlRequest>();
    halvane::UrlRequestParams params;
    params.http_method = method;
    fillRequestParams(params, headers);
    std::string fullUrl = appendQueryToUrl(url, query);
    if (body != nullptr) {
      engine_->SetMD5Header(&params, body->data(), body->size());
      provider = std::make_unique<FenwaUploadDataProvider>();
      provider->AddRead(*body);
      provider->setChunked(false);
      provider->setRequest(request.get());
      params.upload_data_provider = provider->CreateUploadDataProvider();
    }
    std::shared_ptr<NetExecutor> executor = takeExecutor_();
    initialized = request->InitWithParams(engine_.get(), fullUrl, params, callback->GetUrlRequestCallback(),
                                          executor->GetExecutor()) == halvane::Status::kOk;
    if (!initialized) {
      log().info(initFailText(method, true));
    }
  } catch (...) {
    // An exhausted heap before anything was registered: refused like a request the layer turned down.
    initialized = false;
  }
  if (!initialized) {
    refuse_(std::move(completion));
    return;
  }
  halvane::UrlRequest* handle = request.get();
  callback->adoptRequest(request);

  // Registered before the start, so that the completion always finds its entries.
  bool registered = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
      if ((!provider || _insertToDataProviderMap(handle, provider)) && _insertToRequesetMap(handle, completion)) {
        registered = true;
      }
    } catch (...) {
      registered = false;
    }
    if (!registered) {
      // Either refused (released) or out of memory; the completion is still this call's.
      _takeFromDataProviderMap(handle);
    }
  }
  if (!registered) {
    refuse_(std::move(completion));
    return;
  }
  // From here the callback object frees itself through its final callback.
  FenwaUrlRequestCallback* owned = callback.release();
  halvane::Status started = halvane::Status::kInvalidState;
  bool startThrew = false;
  try {
    started = request->Start();
  } catch (...) {
    startThrew = true;
  }
  if (startThrew) {
    endAfterFailedStart_(handle, request);
    return;
  }
  if (started != halvane::Status::kOk) {
    // No callback follows a refused start: undo the registration unless a release already dropped it.
    HttpCompletion taken;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      taken = _takeFromRequesetMap(handle);
      _takeFromDataProviderMap(handle);
    }
    delete owned;
    refuse_(std::move(taken));
  }
}

void HttpClient::endAfterFailedStart_(halvane::UrlRequest* handle,
                                      const std::shared_ptr<halvane::UrlRequest>& request) {
  // The start failed part way (an exhausted heap): the request may or may not be under way. A cancel ends it
  // either way with one final callback, which completes it as usual; nothing else must then complete it.
  try {
    request->Cancel();
    if (request->IsDone()) {
      return;
    }
  } catch (...) {
  }
  // Not even the cancel could be queued: the completion is taken back and refused here. A final callback
  // that still comes finds none, and frees its callback object as usual.
  log().error("HttpClient: a request that failed to start could not be cancelled");
  HttpCompletion taken = _takeFromRequesetMap(handle);
  try {
    refuse_(std::move(taken));
  } catch (...) {
    log().error("HttpClient: a request that failed to start could not be refused");
  }
}

bool HttpClient::_insertToRequesetMap(halvane::UrlRequest* request, HttpCompletion& completion) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (released_.load()) {
    return false;
  }
  request_map_[request] = std::move(completion);
  return true;
}

HttpCompletion HttpClient::_takeFromRequesetMap(halvane::UrlRequest* request) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  HttpCompletion completion;
  auto it = request_map_.find(request);
  if (it != request_map_.end()) {
    completion = std::move(it->second);
    request_map_.erase(it);
  }
  // Erased either way: a released client must not keep a handle that is about to be destroyed.
  if (released_.load()) {
    return {};
  }
  return completion;
}

bool HttpClient::_insertToDataProviderMap(halvane::UrlRequest* request,
                                          std::unique_ptr<FenwaUploadDataProvider>& provider) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (released_.load()) {
    return false;
  }
  providerMap_[request] = std::move(provider);
  return true;
}

void HttpClient::_takeFromDataProviderMap(halvane::UrlRequest* request) {
  std::unique_ptr<FenwaUploadDataProvider> provider;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = providerMap_.find(request);
  if (it != providerMap_.end()) {
    provider = std::move(it->second);
    providerMap_.erase(it);
  }
}

void HttpClient::_RequestDone(FenwaUrlRequestCallback* callback, halvane::UrlRequest* request, RequestStatus status,
                              const std::string& statusText, int32_t httpCode, const std::string& body) {
  // However the delivery ends, the provider and the callback object go. The callback object owns the request:
  // both go here, which the network layer allows inside the request's own callback.
  struct Release {
    HttpClient* client;
    FenwaUrlRequestCallback* callback;
    halvane::UrlRequest* request;
    ~Release() {
      client->_takeFromDataProviderMap(request);
      delete callback;
    }
  } release{this, callback, request};
  // Taken out under the lock before anything is freed, so that release never cancels a destroyed request.
  HttpCompletion completion = _takeFromRequesetMap(request);
  if (released_.load()) {
    log().info("HttpClient isRelease, destroy request");
    return;
  }
  if (!completion) {
    return;
  }
  // The answer's bytes belong to the callback object, which goes right after this: handed over, not copied,
  // so the body is never held twice. Any other text is short; one that cannot be copied is left out rather
  // than leaving the request without its completion.
  std::string owned;
  if (&body == &callback->body()) {
    owned = callback->takeBody();
  } else {
    try {
      owned = body;
    } catch (...) {
    }
  }
  // The completion was called, once: what it throws is its own failure, and the client goes on.
  try {
    completion(status, statusText, httpCode, std::move(owned));
  } catch (const std::exception& e) {
    log().error("HttpClient completion threw: {}", e.what());
  } catch (...) {
    log().error("HttpClient completion threw an unknown exception");
  }
}

void HttpClient::release() {
  log().info("HttpClient begin release");
  released_.store(true);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    log().info("HttpClient releaseing, request_map_ size : {}", request_map_.size());
    for (const auto& entry : request_map_) {
      entry.first->Cancel();
    }
    // Providers stay: each is freed by the completion of its request.
    request_map_.clear();
    log().info("HttpClient release success");
  } catch (...) {
    log().info("HttpClient.release, dataprovider delete throw execption");
  }
}

}  // namespace wevra

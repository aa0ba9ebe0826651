#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/net/fenwa_net_executor.h"

namespace halvane {
class Engine;
class UrlRequest;
struct UrlRequestParams;
}  // namespace halvane

namespace wevra {

class FenwaUrlRequestCallback;
class FenwaUploadDataProvider;

enum class RequestStatus : int {
  kSucceeded = 0,
  kFailed = 1,
  kCanceled = 2,
};

// Completion of an asynchronous request: (status, status text, HTTP status code, body). On success the body
// is the response bytes whatever the HTTP status (callers judge the code); on failure it is the error
// message and the code is -1 when no response arrived; on cancellation it is "cancel". The body is the
// completion's own: the response bytes are handed over, not copied, so a completion that keeps them (into a
// task of its own) moves them on and the answer is held once.
using HttpCompletion =
    std::function<void(RequestStatus status, const std::string& statusText, int32_t httpCode, std::string body)>;

using HttpParams = std::map<std::string, std::string>;

// HTTP GET and POST over the network layer. Create it with std::make_shared: asynchronous requests hold
// only a weak reference to the client, so a client destroyed meanwhile just drops their answers.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Text of the failure that a refused request (no engine, released client, request not accepted, blocking
  // call on the executor thread) reports.
  static constexpr const char* kRefusedText = "HttpClient refused the request";
  // Status text of an asynchronous failure or cancellation without a response.
  static constexpr const char* kNoResponseStatusText = "Custom error status str, possibly no network";

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking GET. 0 and out = body when an answer arrived (any HTTP status: httpCode, when given, receives
  // it); otherwise the error code (never 0) with out = error message. A refused request returns -1, leaves
  // out untouched and sets *httpCode to -1; so does one that ran out of memory on the way, but for the HTTP
  // status, which it may have received. Never call on the network executor thread.
  [[nodiscard]] int32_t DoGet(const std::string& url, const HttpParams& headers, const HttpParams& query,
                              std::string& out, int32_t* httpCode = nullptr);
  // Blocking POST of body; results as DoGet.
  [[nodiscard]] int32_t DoPost(const std::string& url, const HttpParams& headers, const HttpParams& query,
                               const std::string& body, std::string& out, int32_t* httpCode = nullptr);

  // Asynchronous forms: return at once; completion runs exactly once, always on the network executor
  // thread, whatever fails on the way. A refused request (an exhausted heap before it could start included)
  // completes with (kFailed, kNoResponseStatusText, -1, kRefusedText). Requests still pending when the client
  // is released or destroyed are dropped without completion. Throws (std::bad_alloc) only when not even the
  // refusal could be queued: the completion is then never called.
  void DoAsyncGet(const std::string& url, const HttpParams& headers, const HttpParams& query,
                  HttpCompletion completion);
  void DoAsyncPost(const std::string& url, const HttpParams& headers, const HttpParams& query, const std::string& body,
                   HttpCompletion completion);

  // Tests: the next `count` asynchronous requests of any client throw std::bad_alloc at their start, as when
  // not even their refusal could be queued; their completions are never called.
  static void failAsyncStartsForTesting(uint32_t count);

  // For good: cancels pending asynchronous requests and drops their completions; later calls are refused.
  void release();
  bool isReleased() const { return released_.load(); }

  // url with the query entries appended in key order as key=value joined by "&", after "?" or, when the
  // url already holds a "?" past its first character, after "&". Nothing is escaped.
  static std::string appendQueryToUrl(const std::string& url, const HttpParams& query);

 private:
  friend class FenwaUrlRequestCallback;

  static std::unique_ptr<halvane::Engine> _CreateCronetEngine();
  static void fillRequestParams(halvane::UrlRequestParams& params, const HttpParams& headers);

  int32_t doBlocking_(const char* method, const std::string& url, const HttpParams& headers, const HttpParams& query,
                      const std::string* body, std::string& out, int32_t* httpCode);
  int32_t blockingExchange_(const char* method, const std::string& url, const HttpParams& headers,
                            const HttpParams& query, const std::string* body, std::string& out, int32_t* httpCode);
  // Ends a registered request whose start threw part way, so that its completion still runs once.
  void endAfterFailedStart_(halvane::UrlRequest* handle, const std::shared_ptr<halvane::UrlRequest>& request);
  void doAsync_(const char* method, const std::string& url, const HttpParams& headers, const HttpParams& query,
                const std::string* body, HttpCompletion completion);
  // Completes a refused asynchronous request on the executor thread, never inside the caller's frame.
  void refuse_(HttpCompletion completion);
  std::shared_ptr<NetExecutor> takeExecutor_();

  // Both refuse once released and then leave their argument with the caller, who completes the request.
  [[nodiscard]] bool _insertToRequesetMap(halvane::UrlRequest* request, HttpCompletion& completion);
  HttpCompletion _takeFromRequesetMap(halvane::UrlRequest* request);
  [[nodiscard]] bool _insertToDataProviderMap(halvane::UrlRequest* request,
                                              std::unique_ptr<FenwaUploadDataProvider>& provider);
  void _takeFromDataProviderMap(halvane::UrlRequest* request);

  // Last step of an asynchronous request, on the executor thread: delivers unless released, then frees the
  // callback object, which owns the request. A body that is the callback object's own is moved out of it.
  void _RequestDone(FenwaUrlRequestCallback* callback, halvane::UrlRequest* request, RequestStatus status,
                    const std::string& statusText, int32_t httpCode, const std::string& body);

  std::unique_ptr<halvane::Engine> engine_;  // null when the engine failed to start
  std::mutex executorMutex_;                 // guards executor_
  std::shared_ptr<NetExecutor> executor_;
  std::recursive_mutex mutex_;  // guards request_map_ and providerMap_
  std::map<halvane::UrlRequest*, HttpCompletion> request_map_;
  std::map<halvane::UrlRequest*, std::unique_ptr<FenwaUploadDataProvider>> providerMap_;
  std::atomic<bool> released_{false};
};

}  // namespace wevra

#pragma once

#include <memory>
#include <string>

#include "platform/net/buffer.h"
#include "platform/net/executor.h"
#include "platform/net/status.h"
#include "platform/net/url_request_callback.h"
#include "platform/net/url_request_params.h"

namespace halvane {

class Engine;

namespace internal {
class RequestCore;
}

// One HTTP request. Every callback runs through the executor given at initialisation, never on the
// transport thread. Destroying a request that has not finished cancels it without a callback; destroying it
// waits for a callback running on another thread, and is allowed inside the request's own callbacks.
class UrlRequest {
 public:
  UrlRequest();
  ~UrlRequest();
  UrlRequest(const UrlRequest&) = delete;
  UrlRequest& operator=(const UrlRequest&) = delete;

  // The engine must be started. Characters that can never appear in a URL (blanks, controls, non-ASCII
  // bytes and "<>\"\\^`{|}") are percent-encoded; nothing else is touched. Only http and https are accepted.
  [[nodiscard]] Status InitWithParams(Engine* engine, const std::string& url, const UrlRequestParams& params,
                                      UrlRequestCallback* callback, std::shared_ptr<Executor> executor);
  // Reads the upload body (if any) on this thread and hands the request to the transport; an upload provider
  // that fails or throws fails the request. Once it returns kOk the final callback comes whatever happens, and
  // it may run, and destroy the request, before Start has returned.
  [[nodiscard]] Status Start();
  // Allowed once per OnRedirectReceived.
  [[nodiscard]] Status FollowRedirect();
  // Allowed once per OnResponseStarted or OnReadCompleted.
  [[nodiscard]] Status Read(std::unique_ptr<Buffer> buffer);
  // Ends a started, unfinished request with OnCanceled; does nothing otherwise.
  void Cancel();
  bool IsDone() const;

 private:
  std::shared_ptr<internal::RequestCore> core_;
};

}  // namespace halvane

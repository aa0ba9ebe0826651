#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/buffer.h"
#include "platform/net/http_types.h"

namespace halvane {

class UrlRequest;

// Receives the progress of one request, always through the request's executor and one callback at a time.
// After Start exactly one of OnSucceeded, OnFailed and OnCanceled follows, and nothing after it, whatever
// throws and whatever memory runs out on the way: a callback that throws fails its request (a final callback
// that throws ends nothing more). The request may be destroyed inside any callback, and the callback object
// with it.
class UrlRequestCallback {
 public:
  virtual ~UrlRequestCallback() = default;

  // Continue with FollowRedirect, or stop with Cancel.
  virtual void OnRedirectReceived(UrlRequest* request, const UrlResponseInfo& info,
                                  const std::string& new_location_url) = 0;
  // The final response's headers arrived; read the body with Read.
  virtual void OnResponseStarted(UrlRequest* request, const UrlResponseInfo& info) = 0;
  // bytes_read bytes of the body are at the start of the buffer; read on with Read.
  virtual void OnReadCompleted(UrlRequest* request, const UrlResponseInfo& info, std::unique_ptr<Buffer> buffer,
                               uint64_t bytes_read) = 0;
  // The whole body was read; any HTTP status ends here.
  virtual void OnSucceeded(UrlRequest* request, const UrlResponseInfo& info) = 0;
  // info is null when no response arrived.
  virtual void OnFailed(UrlRequest* request, const UrlResponseInfo* info, const Error& error) = 0;
  virtual void OnCanceled(UrlRequest* request, const UrlResponseInfo* info) = 0;
};

}  // namespace halvane

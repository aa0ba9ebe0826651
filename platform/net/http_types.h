#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvane {

// The most body a response may carry, counted as delivered (after any content decoding): far above any
// page the servers send, and low enough that a small compressed answer cannot exhaust the host.
inline constexpr uint64_t kMaxResponseBodyBytes = 64ull * 1024 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
};

// What the server answered, as far as the headers tell.
struct UrlResponseInfo {
  std::string url;  // the URL this response came from (the last one after redirects)
  int32_t http_status_code = 0;
  std::string http_status_text;  // reason phrase of the status line; empty when the protocol has none
  std::vector<HttpHeader> all_headers;
};

enum class ErrorCode : int {
  kOther = 0,
  kHostnameNotResolved = 1,
  kConnectionRefused = 2,
  kConnectionClosed = 3,
  kTimedOut = 4,
  kTlsFailed = 5,
  kTooManyRedirects = 6,
  kRedirectRejected = 7,
  kUploadFailed = 8,
  kEngineShutDown = 9,
  kResponseTooLarge = 10,
  // The receiving side of the request (its callbacks) failed, out of memory included.
  kCallbackFailed = 11,
};

// Why a request failed. internal_error_code is never 0 for a failure.
struct Error {
  ErrorCode error_code = ErrorCode::kOther;
  int32_t internal_error_code = 0;
  std::string message;
};

}  // namespace halvane

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvane {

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
};

// Why a request failed. internal_error_code is never 0 for a failure.
struct Error {
  ErrorCode error_code = ErrorCode::kOther;
  int32_t internal_error_code = 0;
  std::string message;
};

}  // namespace halvane

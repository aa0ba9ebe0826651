#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/http_types.h"
#include "platform/net/upload_data_provider.h"

namespace halvane {

struct UrlRequestParams {
  std::string http_method = "GET";
  // Sent in this order. Names and values holding CR, LF or NUL make the request invalid.
  std::vector<HttpHeader> request_headers;
  // Not owned; must stay valid until the request has started (see UploadDataProvider).
  UploadDataProvider* upload_data_provider = nullptr;
  // Limit on the whole request, redirects included; 0 means none.
  int64_t request_timeout_ms = 0;

  void AddRequestHeader(std::string name, std::string value) {
    request_headers.push_back(HttpHeader{std::move(name), std::move(value)});
  }
};

}  // namespace halvane

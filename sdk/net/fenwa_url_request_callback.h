#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/upload_data_provider.h"
#include "platform/net/url_request.h"
#include "platform/net/url_request_callback.h"

namespace wevra {

class HttpClient;

// Follows one request through the network layer: follows redirects, reads the body 32 KiB at a time and
// records the outcome. A blocking request's object lives on the caller's stack and wakes the caller; an
// asynchronous request's object lives on the heap, owns its request and reports to the client, which
// frees it.
class FenwaUrlRequestCallback final : public halvane::UrlRequestCallback {
 public:
  static constexpr size_t kReadBufferSize = 32768;

  // Blocking form.
  FenwaUrlRequestCallback();
  // Asynchronous form.
  explicit FenwaUrlRequestCallback(std::weak_ptr<HttpClient> client);
  ~FenwaUrlRequestCallback() override;
  FenwaUrlRequestCallback(const FenwaUrlRequestCallback&) = delete;
  FenwaUrlRequestCallback& operator=(const FenwaUrlRequestCallback&) = delete;

  halvane::UrlRequestCallback* GetUrlRequestCallback() { return this; }

  // Asynchronous form: the request this object drives. Shared so that the thread that starts it keeps it
  // alive until Start has returned, even when the answer is delivered and freed in the meantime.
  void adoptRequest(std::shared_ptr<halvane::UrlRequest> request) { request_ = std::move(request); }

  // Blocking form: waits until the request ended; true on success.
  bool WaitForDone();

  const std::string& body() const { return body_; }
  // Blocking form: hands the body over instead of copying it.
  std::string takeBody() { return std::move(body_); }

  // Tests: a body growing past this many bytes throws std::bad_alloc, as an exhausted heap would.
  static void setBodyLimitForTesting(size_t bytes);
  const std::string& errorMessage() const { return errorMessage_; }
  int32_t errorCode() const { return errorCode_; }
  int32_t httpStatusCode() const { return httpStatusCode_; }

  void OnRedirectReceived(halvane::UrlRequest* request, const halvane::UrlResponseInfo& info,
                          const std::string& newLocationUrl) override;
  void OnResponseStarted(halvane::UrlRequest* request, const halvane::UrlResponseInfo& info) override;
  void OnReadCompleted(halvane::UrlRequest* request, const halvane::UrlResponseInfo& info,
                       std::unique_ptr<halvane::Buffer> buffer, uint64_t bytesRead) override;
  void OnSucceeded(halvane::UrlRequest* request, const halvane::UrlResponseInfo& info) override;
  void OnFailed(halvane::UrlRequest* request, const halvane::UrlResponseInfo* info,
                const halvane::Error& error) override;
  void OnCanceled(halvane::UrlRequest* request, const halvane::UrlResponseInfo* info) override;

 private:
  void SignalDone(bool success);
  void recordResponse_(const halvane::UrlResponseInfo* info);
  // May free this object: nothing of it is touched afterwards.
  void report_(const char* where, halvane::UrlRequest* request, int status, const std::string& body);

  std::string errorMessage_;
  std::string body_;
  std::promise<bool> done_;
  std::future<bool> doneFuture_;
  int32_t httpStatusCode_ = -1;
  std::string statusText_;
  int32_t errorCode_ = 0;
  bool async_ = false;
  std::weak_ptr<HttpClient> client_;
  std::shared_ptr<halvane::UrlRequest> request_;
};

// Feeds a POST body to the layer from a list of byte chunks.
class FenwaUploadDataProvider final : public halvane::UploadDataProvider {
 public:
  FenwaUploadDataProvider() = default;

  void AddRead(std::string chunk) { chunks_.push_back(std::move(chunk)); }
  void setChunked(bool chunked) { chunked_ = chunked; }
  void setRequest(halvane::UrlRequest* request) { request_ = request; }
  halvane::UploadDataProvider* CreateUploadDataProvider() { return this; }

  int64_t GetLength() override;
  int64_t GetUploadedLength() { return GetLength(); }
  void Read(halvane::UploadDataSink* sink, halvane::Buffer* buffer) override;
  void Rewind(halvane::UploadDataSink* sink) override;
  // The client frees the provider once its request ended.
  void Close() override {}

 private:
  std::vector<std::string> chunks_;
  halvane::UrlRequest* request_ = nullptr;
  bool chunked_ = false;
  size_t chunkIndex_ = 0;
  size_t chunkOffset_ = 0;
};

}  // namespace wevra

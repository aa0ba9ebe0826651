#include "sdk/net/fenwa_url_request_callback.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "sdk/core/logger_manager.h"
#include "sdk/net/fenwa_http_client.h"

namespace wevra {

namespace {

std::atomic<size_t> bodyLimitForTesting{SIZE_MAX};

}  // namespace

void FenwaUrlRequestCallback::setBodyLimitForTesting(size_t bytes) { bodyLimitForTesting.store(bytes); }

FenwaUrlRequestCallback::FenwaUrlRequestCallback() : doneFuture_(done_.get_future()) {}

FenwaUrlRequestCallback::FenwaUrlRequestCallback(std::weak_ptr<HttpClient> client)
    : doneFuture_(done_.get_future()), async_(true), client_(std::move(client)) {}

FenwaUrlRequestCallback::~FenwaUrlRequestCallback() = default;

bool FenwaUrlRequestCallback::WaitForDone() { return doneFuture_.get(); }

void FenwaUrlRequestCallback::SignalDone(bool success) { done_.set_value(success); }

void FenwaUrlRequestCallback::OnRedirectReceived(halvane::UrlRequest* request, const halvane::UrlResponseInfo&,
                                                 const std::string&) {
  // Refused only when the request ended meanwhile; its final callback follows anyway.
  (void)request->FollowRedirect();
}

void FenwaUrlRequestCallback::OnResponseStarted(halvane::UrlRequest* request, const halvane::UrlResponseInfo&) {
  (void)request->Read(halvane::Buffer::Create(kReadBufferSize));
}

void FenwaUrlRequestCallback::OnReadCompleted(halvane::UrlRequest* request, const halvane::UrlResponseInfo&,
                                              std::unique_ptr<halvane::Buffer> buffer, uint64_t bytesRead) {
  const auto count = static_cast<size_t>(std::min<uint64_t>(bytesRead, buffer->GetSize()));
  // The transport bounds the body far below any overflow of this sum.
  if (body_.size() + count > bodyLimitForTesting.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  // May throw std::bad_alloc: the network layer then fails the request, and its waiter hears of it.
  body_.append(reinterpret_cast<const char*>(buffer->GetData()), count);
  (void)request->Read(std::move(buffer));
}

void FenwaUrlRequestCallback::recordResponse_(const halvane::UrlResponseInfo* info) {
  httpStatusCode_ = info != nullptr ? info->http_status_code : -1;
  // A final callback must reach its waiter: a text that cannot be kept is left out.
  try {
    statusText_ = info != nullptr ? info->http_status_text : HttpClient::kNoResponseStatusText;
  } catch (const std::bad_alloc&) {
    statusText_.clear();
  }
}

void FenwaUrlRequestCallback::OnSucceeded(halvane::UrlRequest* request, const halvane::UrlResponseInfo& info) {
  recordResponse_(&info);
  if (!async_) {
    SignalDone(true);
    return;
  }
  report_("OnSucceeded", request, static_cast<int>(RequestStatus::kSucceeded), body_);
}

void FenwaUrlRequestCallback::OnFailed(halvane::UrlRequest* request, const halvane::UrlResponseInfo* info,
                                       const halvane::Error& error) {
  // What was read of a failed answer is of no use to anyone: it goes now.
  std::string().swap(body_);
  errorCode_ = error.internal_error_code == 0 ? -1 : error.internal_error_code;
  try {
    errorMessage_ = error.message;
  } catch (const std::bad_alloc&) {
    errorMessage_.clear();
  }
  recordResponse_(info);
  if (!async_) {
    SignalDone(false);
    return;
  }
  report_("OnFailed", request, static_cast<int>(RequestStatus::kFailed), errorMessage_);
}

void FenwaUrlRequestCallback::OnCanceled(halvane::UrlRequest* request, const halvane::UrlResponseInfo* info) {
  std::string().swap(body_);
  recordResponse_(info);
  if (!async_) {
    // A blocking caller turns the error code into its result: 0 would read as success.
    errorCode_ = -1;
    errorMessage_ = "cancel";
    SignalDone(false);
    return;
  }
  report_("OnCanceled", request, static_cast<int>(RequestStatus::kCanceled), "cancel");
}

void FenwaUrlRequestCallback::report_(const char* where, halvane::UrlRequest* request, int status,
                                      const std::string& body) {
  if (std::shared_ptr<HttpClient> client = client_.lock()) {
    client->_RequestDone(this, request, static_cast<RequestStatus>(status), statusText_, httpStatusCode_, body);
    return;
  }
  LoggerManager::get_instance().info("FenwaUrlRequestCallback.{}, the HttpClient is destructed", where);
  // The client took its provider with it; the request goes with this object.
  delete this;
}

int64_t FenwaUploadDataProvider::GetLength() {
  if (chunked_) {
    return -1;
  }
  int64_t length = 0;
  for (const auto& chunk : chunks_) {
    length += static_cast<int64_t>(chunk.size());
  }
  return length;
}

void FenwaUploadDataProvider::Read(halvane::UploadDataSink* sink, halvane::Buffer* buffer) {
  size_t n = 0;
  bool finalChunk = false;
  if (chunkIndex_ < chunks_.size()) {
    const std::string& chunk = chunks_[chunkIndex_];
    n = std::min(chunk.size() - chunkOffset_, buffer->GetSize());
    if (n > 0) {
      std::memcpy(buffer->GetData(), chunk.data() + chunkOffset_, n);
    }
    chunkOffset_ += n;
    if (chunkOffset_ >= chunk.size()) {
      ++chunkIndex_;
      chunkOffset_ = 0;
      finalChunk = chunked_ && chunkIndex_ == chunks_.size();
    }
  } else {
    // Only a chunked body is read past its end; say it is over instead of looping on empty reads.
    finalChunk = chunked_;
  }
  sink->OnReadSucceeded(n, finalChunk);
}

void FenwaUploadDataProvider::Rewind(halvane::UploadDataSink* sink) {
  chunkIndex_ = 0;
  chunkOffset_ = 0;
  sink->OnRewindSucceeded();
}

}  // namespace wevra

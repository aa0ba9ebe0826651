#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/engine.h"
#include "platform/net/http_types.h"

namespace halvane::internal {

// One HTTP exchange with one URL; a redirect makes a new one.
struct TransferSpec {
  uint64_t hop = 0;
  std::string url;
  std::string method;
  std::vector<HttpHeader> headers;
  bool has_body = false;
  std::string body;
  int64_t timeout_ms = 0;  // 0: no limit
};

// An error whose text is left out when there is no memory for it: ending a request must never need memory.
Error MakeError(ErrorCode code, int32_t internal_error_code, const char* message) noexcept;

// Hears a transfer's progress on the transport thread. The transport holds the sink only while the
// transfer runs.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The headers of the final (non-1xx) response of this exchange. A sink that throws here or in
  // OnTransferData ends the transfer, which then reports kCallbackFailed through OnTransferDone.
  virtual void OnTransferHeaders(uint64_t hop, UrlResponseInfo info) = 0;
  virtual void OnTransferData(uint64_t hop, const char* data, size_t length) = 0;
  // Exactly once per submitted transfer. error.internal_error_code is 0 when the exchange completed. It is the
  // transfer's only end, so it cannot fail: the sink copes with whatever goes wrong while taking it.
  virtual void OnTransferDone(uint64_t hop, const Error& error) noexcept = 0;
};

// The transport thread: one curl multi handle, fed through a command queue.
class EngineCore {
 public:
  static std::shared_ptr<EngineCore> Start(const EngineParams& params);
  ~EngineCore();

  // Returns the transfer's id, or 0 when the engine is shut down (the sink then hears nothing).
  uint64_t Submit(TransferSpec request, std::shared_ptr<TransferSink> sink);
  // The sink may still hear of the transfer until the transport thread takes the abort. Without memory to
  // queue it the transfer runs to its own end instead.
  void Abort(uint64_t id) noexcept;
  // Ends every running transfer with kEngineShutDown and joins the transport thread.
  void Shutdown();

  static Error ShutDownError() noexcept;

 private:
  struct Transfer;
  struct Command {
    enum class Kind { kAdd, kAbort } kind;
    uint64_t id;
    std::shared_ptr<Transfer> transfer;
  };

  explicit EngineCore(const EngineParams& params);
  void Run_();
  void HandleCommands_();
  // Hands the transfer to libcurl, or ends it with a failure.
  void AddTransfer_(const std::shared_ptr<Transfer>& transfer);
  // CURLE_OK once libcurl has the transfer; a failure code, or an exception, when it does not.
  int SetUpTransfer_(const std::shared_ptr<Transfer>& transfer);
  void RemoveTransfer_(uint64_t id);
  void FinishTransfers_();

  const EngineParams params_;
  void* multi_ = nullptr;  // CURLM*, touched by the transport thread only after start

  std::mutex mu_;  // guards commands_, next_id_, stopping_
  // A vector: the transport thread takes the queue by swapping it with an empty one, which needs no memory.
  std::vector<Command> commands_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;

  std::mutex join_mu_;  // serializes Shutdown callers around the join
  std::thread thread_;

  // Transport thread only.
  std::map<uint64_t, std::shared_ptr<Transfer>> active_;
};

}  // namespace halvane::internal

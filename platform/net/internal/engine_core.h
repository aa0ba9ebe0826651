#pragma once

#include <cstdint>
#include <deque>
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

// Hears a transfer's progress on the transport thread. The transport holds the sink only while the
// transfer runs.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The headers of the final (non-1xx) response of this exchange.
  virtual void OnTransferHeaders(uint64_t hop, UrlResponseInfo info) = 0;
  virtual void OnTransferData(uint64_t hop, const char* data, size_t length) = 0;
  // error.internal_error_code is 0 when the exchange completed.
  virtual void OnTransferDone(uint64_t hop, const Error& error) = 0;
};

// The transport thread: one curl multi handle, fed through a command queue.
class EngineCore {
 public:
  static std::shared_ptr<EngineCore> Start(const EngineParams& params);
  ~EngineCore();

  // Returns the transfer's id, or 0 when the engine is shut down (the sink then hears nothing).
  uint64_t Submit(TransferSpec request, std::shared_ptr<TransferSink> sink);
  // The sink may still hear of the transfer until the transport thread takes the abort.
  void Abort(uint64_t id);
  // Ends every running transfer with kEngineShutDown and joins the transport thread.
  void Shutdown();

  static Error ShutDownError();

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
  void AddTransfer_(const std::shared_ptr<Transfer>& transfer);
  void RemoveTransfer_(uint64_t id);
  void FinishTransfers_();

  const EngineParams params_;
  void* multi_ = nullptr;  // CURLM*, touched by the transport thread only after start

  std::mutex mu_;  // guards commands_, next_id_, stopping_
  std::deque<Command> commands_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;

  std::mutex join_mu_;  // serializes Shutdown callers around the join
  std::thread thread_;

  // Transport thread only.
  std::map<uint64_t, std::shared_ptr<Transfer>> active_;
};

}  // namespace halvane::internal

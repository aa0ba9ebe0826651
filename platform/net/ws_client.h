#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/executor.h"
#include "platform/net/status.h"

namespace halvane {

namespace internal {
class WsShared;
class WsConnection;
}  // namespace internal

// Connection states as the client reports them.
enum class WSConnectionState : int32_t {
  kIdle = 0,          // never started, or stopped
  kConnecting = 1,    // an attempt (first or reconnect) is under way
  kConnected = 2,     // the handshake succeeded; sends are accepted
  kDisconnected = 3,  // an attempt failed or the connection was lost; a reconnect is scheduled
};

// Receives a client's events through the executor given with AddDelegate, one at a time.
class WSClientDelegate {
 public:
  virtual ~WSClientDelegate() = default;
  // url is the configured URL without its query: it may be logged.
  virtual void OnConnectionStateChanged(WSConnectionState state, const std::string& url) = 0;
  // Followed by the state change that the error causes.
  virtual void OnConnectionError(WSConnectionState state, const std::string& url, const std::string& error) = 0;
  virtual void OnMessageReceived(const uint8_t* data, uint64_t length) = 0;
  // The transport reports neither of these yet.
  virtual void OnFeedbackLog(const std::string& /*log*/) {}
  virtual void OnTrafficChanged(const std::string& /*url*/, int64_t /*sent*/, int64_t /*received*/) {}
};

struct WSClientConnectionParams {
  // ws:// or wss://; reconnects go through the list in turn. The first is the one reported to delegates.
  std::vector<std::string> urls;
  int32_t app_id = 0;
  int32_t fpid = 0;
  int64_t device_id = 0;
  // Flat name, value, name, value... lists, as added one text at a time.
  std::vector<std::string> custom_params;
  std::vector<std::string> custom_headers;
  int32_t mode = 0;

  // PEM file of certificates trusted for wss instead of the system store; verification is never off.
  std::string ca_file;
  // A connection silent this long is dead; a ping goes out after half of it.
  int64_t idle_timeout_ms = 30000;
  // Limit on connecting, TLS and the WebSocket handshake of one attempt.
  int64_t handshake_timeout_ms = 10000;
  // Reconnect delay: doubles after every failed attempt up to the maximum, back to the first after a
  // successful handshake.
  int64_t reconnect_initial_delay_ms = 1000;
  int64_t reconnect_max_delay_ms = 60000;

  void AddUrl(std::string url) { urls.push_back(std::move(url)); }
  // The query of every attempt carries "aid", "fpid", "device_id" and then these, in order; only
  // characters that can never stand in a URL are percent-encoded.
  void AddCustomParam(std::string text) { custom_params.push_back(std::move(text)); }
  // Sent with the handshake in this order.
  void AddCustomHeader(std::string text) { custom_headers.push_back(std::move(text)); }
};

// A WebSocket client that keeps its connection up by itself: it reconnects with capped exponential back-off
// and pings a silent peer. Its traffic runs on one io thread of its own; delegates hear of it only through
// their executors. No delegate callback runs after RemoveDelegate or StopConnection has returned (callbacks
// already queued on the executor included); both wait for a callback running on another thread and may be
// called inside a callback.
class WSClient {
 public:
  WSClient();
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  [[nodiscard]] Status SetupMode(int32_t mode);
  // Checked here: at least one ws/wss URL, paired names and values, header names that the handshake does
  // not set itself, values without CR, LF or NUL.
  [[nodiscard]] Status ConfigConnection(const WSClientConnectionParams& params);
  [[nodiscard]] Status AddDelegate(WSClientDelegate* delegate, std::shared_ptr<Executor> executor);
  [[nodiscard]] Status RemoveDelegate(WSClientDelegate* delegate);
  [[nodiscard]] Status StartConnection();
  // Drops the connection and stops reconnecting; a later StartConnection starts over.
  [[nodiscard]] Status StopConnection();
  // Queues one binary message; sends from several threads go out one after another, each whole.
  // kInvalidState while not connected: nothing is kept for a later connection.
  [[nodiscard]] Status AsyncSendBinary(const void* data, size_t length);
  bool IsConnected() const;

 private:
  std::shared_ptr<internal::WsShared> shared_;
  std::mutex lifecycle_mu_;  // serializes configuration, start and stop
  WSClientConnectionParams params_;
  bool configured_ = false;
  int32_t mode_ = 0;
  mutable std::mutex connection_mu_;  // guards connection_ only, so sends never wait for a stop
  std::shared_ptr<internal::WsConnection> connection_;
};

}  // namespace halvane

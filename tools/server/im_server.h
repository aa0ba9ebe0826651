#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/server/im_store.h"
#include "tools/server/relation_store.h"

namespace wevra::tools {

class ImServerImpl;

struct ImServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port, reported by start
  // Put on every frame the server sends, so a client can be tested with its own ids.
  int32_t im_service_id = 1;
  int32_t im_method_id = 1;
  // PEM texts; both set: every connection speaks TLS (https and wss).
  std::string tls_cert_pem;
  std::string tls_key_pem;
  int io_threads = 1;
  // Pushes go out LZ4-block-compressed with payload_encoding "__lz4"; answers stay plain.
  bool lz4_pushes = false;
  // With TLS texts set: the port of start stays plain and a second, ephemeral port speaks TLS (tlsPort).
  bool tls_on_second_port = false;
};

// What the server saw of one request, handed to the hook before it is answered.
struct ObservedRequest {
  bool over_ws = false;
  int32_t cmd = 0;
  int64_t sequence_id = 0;
  int64_t user_id = 0;  // 0: unknown credential
  std::string target;   // HTTP path and query; empty on the long connection
  std::string transport;  // "ws", "http" or "web" (the JSON web routes)
  std::string method;     // HTTP method; empty on the long connection
  std::vector<std::pair<std::string, std::string>> headers;  // as received, HTTP only
  im_proto::Request envelope;                                 // the parsed request; empty for web routes
};

// A control call's answer: HTTP status and JSON text.
struct ControlResult {
  int status = 0;
  std::string body;
};

enum class HookAction {
  kAnswer,          // handle and answer as usual
  kSilent,          // drop the request unanswered (the client's time-out path)
  kDropConnection,  // close the connection it came on without answering
};

// An in-process IM server over HTTP and WebSocket for the demo and the end-to-end tests.
class ImServer {
 public:
  using RequestHook = std::function<HookAction(const ObservedRequest&)>;

  ImServer();
  ~ImServer();
  ImServer(const ImServer&) = delete;
  ImServer& operator=(const ImServer&) = delete;

  // Binds, listens and starts the io threads; the result is the port listened on.
  [[nodiscard]] Tavrin::Result<uint16_t> start(const ImServerOptions& options);
  // Closes every connection and joins the io threads; safe to call twice.
  void stop();

  ImStore& store();
  RelationStore& relations();
  // The TLS port of tls_on_second_port; 0 without one.
  uint16_t tlsPort() const;
  // The test-control channel in-process: the same calls as over HTTP under "/__control/".
  ControlResult control(const std::string& method, const std::string& target, const std::string& body);
  // Runs on an io thread for every decoded request; must not call back into the server's stop.
  void setRequestHook(RequestHook hook);
  // Requests of a command received so far, over both transports.
  int64_t requestCount(int32_t cmd) const;
  std::vector<ObservedRequest> observed() const;
  // Open long connections of a user.
  size_t connectionCount(int64_t user_id) const;
  // Waits until the user has exactly `count` open long connections; false when the limit passed first.
  bool waitForConnectionCount(int64_t user_id, size_t count, std::chrono::milliseconds limit) const;
  // Closes every long connection of a user.
  void dropConnections(int64_t user_id);
  // Hands the bytes unchanged, as one binary message, to every long connection of a user: frames the
  // server would never make (broken payloads, foreign services) for the client's receive path.
  void sendRawFrame(int64_t user_id, std::string bytes);

 private:
  std::shared_ptr<ImServerImpl> impl_;
};

}  // namespace wevra::tools

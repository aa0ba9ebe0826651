#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/status.h"
#include "platform/net/url_request_params.h"

namespace halvane {

namespace internal {
class EngineCore;
}

struct EngineParams {
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // PEM file of certificates trusted for TLS instead of the system store; empty means the system store
  // (SSL_CERT_FILE, when set at engine start, names it, as it does for the long connection).
  // Verification itself is never switched off.
  std::string ca_file;
};

// Runs the HTTP traffic of its requests on one transport thread of its own. Destroying the engine ends
// every request still running with kEngineShutDown (delivered as usual) and joins that thread.
class Engine {
 public:
  // The only init mode: requests run in this process on the engine's own transport thread.
  static constexpr int32_t kInitModeInProcess = 1;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Call before the start; the mode must be kInitModeInProcess.
  [[nodiscard]] Status SetInitModeWithInject(int32_t mode);
  [[nodiscard]] Status StartWithParams(const EngineParams& params);
  // Puts "Content-MD5" (base64 of the body's MD5 digest) on the request parameters.
  void SetMD5Header(UrlRequestParams* params, const void* body, size_t length) const;
  void Shutdown();

  // The running transport, or null before the start and after the shutdown.
  std::shared_ptr<internal::EngineCore> core() const;

 private:
  mutable std::mutex mu_;  // guards core_ and init_mode_
  std::shared_ptr<internal::EngineCore> core_;
  int32_t init_mode_ = kInitModeInProcess;
};

}  // namespace halvane

/*
 * Keeps one shared transport core behind a mutex: the mode can be set only while no core exists,
 * starting creates the core, and shutdown detaches it, after which another start is accepted.
 */
#include "platform/net/engine.h"

#include <openssl/evp.h>

#include <vector>

#include "base/hash.h"
#include "base/logger.h"
#include "platform/net/internal/engine_core.h"

namespace halvane {

Engine::Engine() = default;

Engine::~Engine() { Shutdown(); }

Status Engine::SetInitModeWithInject(int32_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  if (core_) {
    return Status::kInvalidState;
  }
  if (mode != kInitModeInProcess) {
    return Status::kInvalidArgument;
  }
  init_mode_ = mode;
  return Status::kOk;
}

Status Engine::StartWithParams(const EngineParams& params) {
  std::lock_guard<std::mutex> lock(mu_);
  if (core_) {
    return Status::kInvalidState;
  }
  core_ = internal::EngineCore::Start(params);
  if (!core_) {
    Tavrin::log(Tavrin::LogLevel::Error, "halvane engine: transport could not be created");
    return Status::kInvalidState;
  }
  return Status::kOk;
}

void Engine::SetMD5Header(UrlRequestParams* params, const void* body, size_t length) const {
  if (params == nullptr) {
    return;
  }
  // An empty body is hashed as "", so a null pointer with length 0 works.
  std::string digest = Tavrin::calcMd5(length == 0 ? "" : body, length, false);
  if (digest.size() != 16) {
    return;
  }
  // Base64 turns 16 bytes into 4 * ((16 + 2) / 3) = 24 characters; the extra byte takes the NUL
  // that EVP_EncodeBlock writes but does not count.
  std::vector<unsigned char> encoded(4 * ((digest.size() + 2) / 3) + 1);
  int written = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(digest.data()),
                                static_cast<int>(digest.size()));
  if (written <= 0) {
    return;
  }
  params->AddRequestHeader("Content-MD5",
                           std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(written)));
}

void Engine::Shutdown() {
  std::shared_ptr<internal::EngineCore> core;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moving leaves core_ null, so a repeated call does nothing, and the core's own shutdown runs
    // without holding mu_.
    core = std::move(core_);
  }
  if (core) {
    core->Shutdown();
  }
}

// Null when not started; a returned copy outlives Shutdown but may already be shut down.
std::shared_ptr<internal::EngineCore> Engine::core() const {
  std::lock_guard<std::mutex> lock(mu_);
  return core_;
}

}  // namespace halvane

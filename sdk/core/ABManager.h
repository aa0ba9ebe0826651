#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/core/base_class.h"

namespace wevra {

// The A/B switches the host passes as JSON text in the options, parsed once at the first question.
class ABManager : public IWithContext {
 public:
  // Reads the text from the context's options.
  explicit ABManager(CoreCtx* ctx);
  // Reads the text from `abText` instead (the context is still kept as the owner).
  ABManager(CoreCtx* ctx, std::function<std::string()> abText);
  ~ABManager() override;
  ABManager(const ABManager&) = delete;
  ABManager& operator=(const ABManager&) = delete;

  // "recent_cursor_opt" when it is a JSON boolean, else false.
  bool getRecentCursorOpt();

 private:
  // The parsed value itself, not a copy (a copy recurses per level); the caller holds abLock_ while it
  // reads it.
  const nlohmann::json& getAB_();
  std::string readABText_() const;

  nlohmann::json ab_;
  std::mutex abLock_;  // guards ab_ and parsed_, so the text is parsed once
  bool parsed_ = false;
  std::function<std::string()> abText_;
};

}  // namespace wevra

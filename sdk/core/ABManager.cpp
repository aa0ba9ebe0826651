#include "sdk/core/ABManager.h"

#include <utility>

#include "base/json_serializer.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"

namespace wevra {

ABManager::ABManager(CoreCtx* ctx) : IWithContext(ctx) {}

ABManager::ABManager(CoreCtx* ctx, std::function<std::string()> abText)
    : IWithContext(ctx), abText_(std::move(abText)) {}

ABManager::~ABManager() = default;

std::string ABManager::readABText_() const {
  if (abText_) {
    return abText_();
  }
  CoreCtx* ctx = getContext_();
  return ctx != nullptr ? ctx->getOption()->getABValues() : std::string();
}

const nlohmann::json& ABManager::getAB_() {
  if (!parsed_) {
    // Set before parsing: a text that fails is never tried again (one error line per context).
    parsed_ = true;
    std::string text = readABText_();
    if (!text.empty()) {
      // Text nested past the JSON bound does not parse either: it holds no values.
      nlohmann::json parsed = Tavrin::parseJson(text, /*allowExceptions=*/false);
      if (parsed.is_discarded()) {
        LoggerManager::get_instance().error("解析AB实验失败, {}", text);
      } else {
        ab_ = std::move(parsed);
      }
    }
  }
  return ab_;
}

bool ABManager::getRecentCursorOpt() {
  std::lock_guard lock(abLock_);
  const nlohmann::json& ab = getAB_();
  // Valid JSON that is not an object (array, number, text) holds no switches.
  if (!ab.is_object()) {
    return false;
  }
  auto it = ab.find("recent_cursor_opt");
  return it != ab.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace wevra

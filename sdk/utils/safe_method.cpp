#include "sdk/utils/safe_method.h"

#include <stdexcept>

#include "sdk/core/logger_manager.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

// What `convert` reads from the text, or 0 when the text holds no number or one out of range; `name`
// names the conversion in the log line.
template <class Convert>
auto numberOrZero(const std::string& text, const char* name, Convert&& convert) -> decltype(convert(text)) {
  try {
    return convert(text);
  } catch (const std::invalid_argument& e) {
    LoggerManager::get_instance().error("safe {} error with invalid_argument, because : {}", name, e.what());
  } catch (const std::out_of_range& e) {
    LoggerManager::get_instance().error("safe {} error with out_of_range, because : {}", name, e.what());
  }
  return 0;
}

}  // namespace

int64_t safe_stoll(const std::string& text) {
  return numberOrZero(text, "stoll", [](const std::string& t) { return std::stoll(t); });
}

int32_t safe_stoi(const std::string& text) {
  return numberOrZero(text, "stoi", [](const std::string& t) { return std::stoi(t); });
}

std::vector<int64_t> mapStringUserIdToInt64(const std::vector<std::string>& userIds) {
  std::vector<int64_t> ids;
  ids.reserve(userIds.size());
  for (const auto& text : userIds) {
    // 0 is never a user: it is what a text without digits parses to.
    if (const int64_t id = safeStoll(text); id != 0) {
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace wevra

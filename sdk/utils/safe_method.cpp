#include "sdk/utils/safe_method.h"

#include <stdexcept>

#include "sdk/core/logger_manager.h"
#include "sdk/utils/utility.h"

namespace wevra {

int64_t safe_stoll(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::invalid_argument& e) {
    LoggerManager::get_instance().error("safe stoll error with invalid_argument, because : {}", e.what());
  } catch (const std::out_of_range& e) {
    LoggerManager::get_instance().error("safe stoll error with out_of_range, because : {}", e.what());
  }
  return 0;
}

int32_t safe_stoi(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument& e) {
    LoggerManager::get_instance().error("safe stoi error with invalid_argument, because : {}", e.what());
  } catch (const std::out_of_range& e) {
    LoggerManager::get_instance().error("safe stoi error with out_of_range, because : {}", e.what());
  }
  return 0;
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

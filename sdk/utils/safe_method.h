#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wevra {

// std::stoll / std::stoi that never throw: text without digits or a value outside the result type logs one
// error line and gives 0. Unlike safeStoll, out-of-range values are not clamped.
int64_t safe_stoll(const std::string& text);
int32_t safe_stoi(const std::string& text);

// User id texts from the host -> numbers via safeStoll, in order; texts that give 0 are dropped.
std::vector<int64_t> mapStringUserIdToInt64(const std::vector<std::string>& userIds);

}  // namespace wevra

#pragma once

#include <cstdint>
#include <string>

namespace wevra {

// The three ids that name a conversation in server calls.
struct ConvIdTuple {
  std::string convId;
  int64_t shortId = 0;
  int32_t convType = 0;
};

}  // namespace wevra

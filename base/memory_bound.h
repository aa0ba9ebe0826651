#pragma once

#include <cstdint>
#include <limits>

namespace Tavrin {

// The most memory that reading one outside text into records may take: `bytesPerByte` for each byte of the
// text plus `fixedBytes` whatever its size. A reader refuses a text that would take more, so that what it
// costs the host stays a small multiple of what it was sent, whatever the text's shape.
struct MemoryBound {
  uint64_t bytesPerByte;
  uint64_t fixedBytes;

  constexpr uint64_t limitFor(uint64_t textBytes) const {
    constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
    return textBytes > (kMost - fixedBytes) / bytesPerByte ? kMost : textBytes * bytesPerByte + fixedBytes;
  }
};

}  // namespace Tavrin

// LZ4 inflation of long-connection payloads: any bytes either inflate within the bound or fail; what
// inflates compresses and inflates back to itself.
#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/utils/lz4_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const char* src = size == 0 ? nullptr : reinterpret_cast<const char*>(bytes);
  auto result = lz4_decompressedData(src, static_cast<int>(size));
  if (!result) {
    return 0;
  }
  const std::string inflated = std::move(result).value();
  if (inflated.size() > kLz4MaxDecompressedBytes) {
    std::abort();
  }
  std::string packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(inflated.size()))), '\0');
  const int packedSize = LZ4_compress_default(inflated.data(), packed.data(), static_cast<int>(inflated.size()),
                                              static_cast<int>(packed.size()));
  if (packedSize <= 0) {
    std::abort();
  }
  auto again = lz4_decompressedData(packed.data(), packedSize);
  if (!again || again.value() != inflated) {
    std::abort();
  }
  return 0;
}

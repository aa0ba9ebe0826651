/*
 * Decompresses one raw LZ4 block into a buffer of fixed capacity, as such a block does not carry
 * its decompressed size.
 */
#include "sdk/utils/lz4_utils.h"

#include <fmt/format.h>
#include <lz4.h>

#include <memory>

Tavrin::Result<std::string> lz4_decompressedData(const char* src, int compressedSize) {
  if (src == nullptr || compressedSize < 0) {
    return Tavrin::resultOther(-1, "lz4 decompress: no input");
  }
  auto buffer = std::make_unique<char[]>(kLz4MaxDecompressedBytes);
  const int produced =
      LZ4_decompress_safe(src, buffer.get(), compressedSize, static_cast<int>(kLz4MaxDecompressedBytes));
  // Negative means malformed input or output larger than the buffer; 0 gives an empty string.
  if (produced < 0) {
    return Tavrin::resultOther(-1, fmt::format("lz4 decompress failed: {}", produced));
  }
  return std::string(buffer.get(), static_cast<size_t>(produced));
}

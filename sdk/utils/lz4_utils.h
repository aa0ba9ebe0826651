#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

// Long-connection payloads never inflate beyond this; a larger one is treated as broken.
inline constexpr std::size_t kLz4MaxDecompressedBytes = 51200;

// Inflates one LZ4 block into at most kLz4MaxDecompressedBytes bytes. Success holds the decompressed bytes
// (possibly none, possibly with zero bytes); malformed input, output beyond the bound, a null pointer or a
// negative size is a failure (code -1), so a caller can tell a broken payload from an empty one. A zero-length
// input is no LZ4 block (an empty payload compresses to one byte) and fails too.
[[nodiscard]] Tavrin::Result<std::string> lz4_decompressedData(const char* src, int compressedSize);

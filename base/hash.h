#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file.h"

namespace Tavrin {

// Digests come back raw (32 bytes SHA-256 and HMAC-SHA256, 16 MD5, 4 CRC-32) or, with hex set, as two
// lower-case hex digits per byte. CRC-32 bytes are most significant first, so its hex reads as the value.
// An empty string is the failure result of every digest function.

std::string convertHex(const std::string& bytes);
std::string getSha256(const std::string& text, bool hex);
std::string getHmacSha256(const std::string& key, const std::string& message, bool hex);
std::string calcMd5(const void* data, size_t len, bool hex);
std::string getCrc32(const void* data, size_t len, bool hex);

// File digests add the bytes read to *count (callers pass it zeroed); an unreadable file gives an empty
// digest, and a read error part-way also gives an empty digest with *count set to 0.
std::string calcFileMd5(const Path& path, bool hex, uint64_t* count = nullptr);
std::string getFileCrc32(const std::string& path, bool hex, uint64_t* count = nullptr);
// CRC-32 of each part of partSize bytes (the last may be shorter); the number of parts, or -1 on failure.
int getFilePartCrc32(const std::string& path, bool hex, uint64_t partSize, uint64_t& total,
                     std::vector<std::string>& crcs);

// Random version-4 UUID, 36 characters, lower case unless upper is set.
std::string makeGuid(bool upper);

}  // namespace Tavrin

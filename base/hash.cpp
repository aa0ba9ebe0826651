/*
 * Computes SHA-256, HMAC-SHA256, MD5 and CRC-32 with Crypto++ and builds random UUIDs from the
 * system's random device. In-memory digests run through getHash and whole-file digests through
 * getFileHash; both return raw bytes, which the public wrappers turn into hex on request, after
 * reversing them for CRC-32. Per-part file checksums have their own read loop, since the hash
 * restarts at each part. Digest errors are caught, logged and reported through the return value,
 * while makeGuid throws.
 */
#include "base/hash.h"

// Has to precede the md5.h include, which otherwise warns at compile time that the algorithm is
// weak.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/crc.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/logger.h"

namespace Tavrin {

namespace {

constexpr size_t kFileChunkBytes = 1024;
constexpr size_t kGuidBytes = 16;

std::string applyHex(const std::string& digest, bool hex) { return hex ? convertHex(digest) : digest; }

// Crypto++ writes the CRC least significant byte first; callers want it to read like the value.
std::string crcBigEndian(std::string digest) {
  // For the text "123456789" the digest arrives as 26 39 f4 cb and leaves as cb f4 39 26, the
  // value 0xcbf43926.
  std::reverse(digest.begin(), digest.end());
  return digest;
}

// The extra arguments go to the hash constructor: HMAC takes its key and key length this way, the
// plain hashes take none.
template <class Hash, class... Args>
std::string getHash(const void* data, size_t len, Args&&... hashArgs) {
  std::string digest;
  try {
    Hash hash(std::forward<Args>(hashArgs)...);
    // Passing true pumps the whole input inside the constructor, so the digest is complete once
    // this statement ends. The source owns the filter and the filter owns the sink, hence no
    // delete.
    CryptoPP::StringSource source(static_cast<const CryptoPP::byte*>(data), len, true,
                                  new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
  } catch (const std::exception& e) {
    dbgLog("calc {} failed, error: {}", Hash::StaticAlgorithmName(), e.what());
    return {};
  }
  return digest;
}

// Hashes the file in fixed chunks so memory does not grow with its size. An unopenable file gives an empty
// digest and leaves the counter alone; a failure while reading gives an empty digest and a zero counter,
// since a digest of part of the file would pass for the whole.
template <class Hash>
std::string getFileHash(const Path& path, uint64_t* count, const char* algName) {
  uint64_t localCount = 0;
  uint64_t& counter = count != nullptr ? *count : localCount;
  FILE* file = nullptr;
  if (safeOpenFile(path, "rb", &file) != 0) {
    return {};
  }
  std::string digest;
  try {
    Hash hash;
    CryptoPP::byte chunk[kFileChunkBytes];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
      hash.Update(chunk, n);
      counter += n;
    }
    // fread returns 0 both at end of file and on error; only ferror tells them apart.
    if (std::ferror(file)) {
      throw std::system_error(errno, std::generic_category(), "read failed");
    }
    // Final writes DigestSize bytes into the buffer, so it must be sized first. An empty file
    // still yields a full-length digest, which keeps it distinct from a failure.
    digest.resize(hash.DigestSize());
    hash.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
  } catch (const std::exception& e) {
    dbgLog("calc {} failed, file: {}, error: {}", algName, path, e.what());
    std::fclose(file);
    counter = 0;
    return {};
  }
  std::fclose(file);
  return digest;
}

}  // namespace

std::string convertHex(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource source(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false, 0, "", ""));
  return out;
}

std::string getSha256(const std::string& text, bool hex) {
  std::string digest = getHash<CryptoPP::SHA256>(text.data(), text.size());
  return digest.empty() ? digest : applyHex(digest, hex);
}

std::string getHmacSha256(const std::string& key, const std::string& message, bool hex) {
  std::string digest = getHash<CryptoPP::HMAC<CryptoPP::SHA256>>(
      message.data(), message.size(), reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
  return digest.empty() ? digest : applyHex(digest, hex);
}

std::string calcMd5(const void* data, size_t len, bool hex) {
  std::string digest = getHash<CryptoPP::Weak1::MD5>(data, len);
  return digest.empty() ? digest : applyHex(digest, hex);
}

std::string getCrc32(const void* data, size_t len, bool hex) {
  std::string digest = getHash<CryptoPP::CRC32>(data, len);
  // Reversal works on raw bytes and so comes before the hex step; reversing hex text would also
  // swap the two digits of each byte.
  return digest.empty() ? digest : applyHex(crcBigEndian(std::move(digest)), hex);
}

std::string calcFileMd5(const Path& path, bool hex, uint64_t* count) {
  std::string digest = getFileHash<CryptoPP::Weak1::MD5>(path, count, "MD5");
  return digest.empty() ? digest : applyHex(digest, hex);
}

std::string getFileCrc32(const std::string& path, bool hex, uint64_t* count) {
  std::string digest = getFileHash<CryptoPP::CRC32>(Path(path), count, "CRC32");
  return digest.empty() ? digest : applyHex(crcBigEndian(std::move(digest)), hex);
}

// With 1000-byte parts, a 2500-byte file gives parts of 1000, 1000 and 500, total 2500 and result
// 3. An empty file or a partSize of 0 gives 0 and no parts.
int getFilePartCrc32(const std::string& path, bool hex, uint64_t partSize, uint64_t& total,
                     std::vector<std::string>& crcs) {
  total = 0;
  crcs.clear();
  FILE* file = nullptr;
  if (safeOpenFile(Path(path), "rb", &file) != 0) {
    return -1;
  }
  uint64_t read = 0;
  try {
    CryptoPP::byte chunk[kFileChunkBytes];
    while (partSize > 0) {
      CryptoPP::CRC32 crc;
      uint64_t inPart = 0;
      while (inPart < partSize) {
        // A part of 1500 bytes is read as 1024 and then 476, so a read never crosses into the next
        // part.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(partSize - inPart, sizeof(chunk)));
        const size_t n = std::fread(chunk, 1, want, file);
        if (n == 0) break;
        crc.Update(chunk, n);
        inPart += n;
      }
      if (std::ferror(file)) {
        throw std::system_error(errno, std::generic_category(), "read failed");
      }
      // Reached when the file size is an exact multiple of partSize; without it an extra checksum
      // of no data would be appended.
      if (inPart == 0) break;
      read += inPart;
      std::string digest(crc.DigestSize(), '\0');
      crc.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
      crcs.push_back(applyHex(crcBigEndian(std::move(digest)), hex));
      if (inPart < partSize) break;
    }
  } catch (const std::exception& e) {
    dbgLog("calc {} failed, file: {}, error: {}", "CRC32", path, e.what());
    std::fclose(file);
    // Parts finished before the error are dropped too; total is still 0 because it is assigned
    // only on success.
    crcs.clear();
    return -1;
  }
  std::fclose(file);
  total = read;
  return static_cast<int>(crcs.size());
}

std::string makeGuid(bool upper) {
  unsigned char bytes[kGuidBytes];
  FILE* random = std::fopen("/dev/urandom", "rb");
  if (random == nullptr) {
    throw std::system_error(errno, std::generic_category(), "open /dev/urandom");
  }
  const size_t n = std::fread(bytes, 1, sizeof(bytes), random);
  std::fclose(random);
  if (n != sizeof(bytes)) {
    throw std::system_error(EIO, std::generic_category(), "read /dev/urandom");
  }
  // Keeps the low four bits and forces the high ones to 4: 0xb7 becomes 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10, so the fourth group starts with 8, 9, a or b: 0xff becomes
  // 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text = fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", bytes[0],
      bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
      bytes[12], bytes[13], bytes[14], bytes[15]);
  if (upper) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  return text;
}

}  // namespace Tavrin

/*
 * Checks LZ4 inflation from both sides: blocks packed here with the LZ4 library must come back
 * byte for byte, and input that cannot be inflated must yield a failed result. The largest
 * accepted size is pinned at kLz4MaxDecompressedBytes, with one case exactly on it and one a byte
 * above.
 */
#include "sdk/utils/lz4_utils.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <string>

namespace {

std::string compress(const std::string& plain) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))), '\0');
  // LZ4_compressBound gives the worst-case size, so the output fits even for bytes that do not
  // compress; the buffer is then cut to the size really written.
  const int size =
      LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

// Varied bytes, zeros included, so that a copy that stops at a zero byte or a wrong length shows.
std::string payload(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7919 + i / 13) % 256);
  }
  return bytes;
}

TEST(Lz4Test, InflatesValidPayloadsUpToTheBound) {
  // Size 0 still packs to a one-byte block, so it is a valid payload with an empty result, unlike
  // the zero-length input that the next test expects to fail.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, kLz4MaxDecompressedBytes}) {
    const std::string plain = payload(size);
    const std::string packed = compress(plain);
    auto result = lz4_decompressedData(packed.data(), static_cast<int>(packed.size()));
    ASSERT_TRUE(result.ok()) << size;
    EXPECT_EQ(*result, plain) << size;
  }
}

TEST(Lz4Test, BrokenOrOversizedPayloadFailsInsteadOfLookingEmpty) {
  const std::string tooLarge = compress(payload(kLz4MaxDecompressedBytes + 1));
  const std::string valid = compress(payload(5000));
  const std::string truncated = valid.substr(0, valid.size() / 2);
  const std::string garbage = "\xff\xff\xff\xff\xff\xff\xff\xff";

  struct Case {
    const char* name;
    const char* data;
    int size;
  };
  const Case cases[] = {
      {"too large", tooLarge.data(), static_cast<int>(tooLarge.size())},
      {"truncated", truncated.data(), static_cast<int>(truncated.size())},
      {"garbage", garbage.data(), static_cast<int>(garbage.size())},
      {"zero-length input", valid.data(), 0},
      {"negative size", valid.data(), -1},
      {"null input", nullptr, 10},
  };
  for (const auto& c : cases) {
    auto result = lz4_decompressedData(c.data, c.size);
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_FALSE(result.hasValue()) << c.name;
  }
}

}  // namespace

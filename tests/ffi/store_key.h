#pragma once
// The key the library derives from a user id for that user's stores, for tests that open a store with
// their own copy of the store engine (only once the library has let go of it).
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace wevra::test {

inline std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char byte[3];
  for (unsigned char c : digest) {
    std::snprintf(byte, sizeof(byte), "%02x", c);
    hex += byte;
  }
  return hex;
}

}  // namespace wevra::test

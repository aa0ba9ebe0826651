// Hex helpers shared by the schema golden-bytes tests.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cctype>
#include <string>
#include <string_view>

namespace wevra::test {

// Lower-case hex with a space between bytes ("0a 02 08 01"), as wire dumps are usually written.
inline std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

// Accepts upper or lower case, with or without blanks between bytes.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char ch : hex) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Encoding never checks completeness, so golden tests encode the same way the library does.
inline std::string wireHex(const google::protobuf::MessageLite& msg) {
  std::string bytes;
  msg.SerializePartialToString(&bytes);
  return toHex(bytes);
}

}  // namespace wevra::test

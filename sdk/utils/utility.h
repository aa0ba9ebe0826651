#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace wevra {

// Base-10 parse of exactly the characters of the view, with the C library's rules: leading white space, one
// optional sign, then digits up to the first non-digit. No digit gives 0; a value beyond the 64-bit range
// gives the nearest limit. Never logs, never fails.
int64_t safeStoll(std::string_view text);

// The record as protobuf's JSON (default print options), for log lines. An exception of the printer is
// logged as a warning and gives an empty text; never throws.
std::string msg2json(const google::protobuf::Message& msg);

// Runs its function exactly once: at the first release(), or else when the guard goes out of scope, so an
// operation's in-progress mark is cleared on every way out. A guard made from an empty function runs nothing.
class ScopedGuard {
 public:
  explicit ScopedGuard(std::function<void()> fn);
  ~ScopedGuard();

  // Copying or moving would let two guards run one function.
  ScopedGuard(const ScopedGuard&) = delete;
  ScopedGuard& operator=(const ScopedGuard&) = delete;
  ScopedGuard(ScopedGuard&&) = delete;
  ScopedGuard& operator=(ScopedGuard&&) = delete;

  void release();

 private:
  std::function<void()> fn_;
};

// Wall-clock milliseconds since the Unix epoch (follows changes of the system clock). Not comparable with the
// monotonic Tavrin::getMsTickCount.
int64_t getMsTickCount();

inline constexpr std::string_view base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(const unsigned char* bytes, uint32_t len);

// Decodes up to the first "=" or the first character outside the alphabet (white space included); the rest
// is ignored. Bad input only shortens the result; the result may hold any byte, zero included.
std::string base64_decode(const std::string& encoded);

// Ends the process at once; the text is neither logged nor printed.
[[noreturn]] void fatalAssert(const std::string& message);

// Lower-case extension without its dot -> MIME type. The primary table is consulted first.
extern const std::map<std::string, std::string> kPrimaryMappings;
extern const std::map<std::string, std::string> kSecondaryMappings;

// Takes an extension with its leading dot (any case); gives the MIME type, or an empty text when the text has
// no leading dot or neither table knows the extension.
std::string getMimeType(const std::string& extension);

}  // namespace wevra

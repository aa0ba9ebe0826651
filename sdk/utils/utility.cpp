/*
 * Gathers small helpers that turn untrimmed text, bytes and records into plain values: number
 * parsing, Base64 in both directions, JSON for logging, clock reading, a scope guard and MIME
 * lookup. The parsers work on raw characters and report trouble through their result instead of
 * throwing, by clamping, stopping early or returning an empty text. Both Base64 directions rely on
 * the alphabet in the header, where a character's position is its 6-bit value. The two MIME tables
 * are built once during static initialization, so other static initializers must not count on them
 * being filled.
 */
#include "sdk/utils/utility.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include "base/logger.h"

namespace wevra {

namespace {

// Spelled out by hand because std::isspace depends on the locale and is undefined for negative
// char values, which bytes above 0x7F can be.
bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Guards base64Value: a character outside the alphabet would make find() return npos, and the cast
// would turn that into a meaningless number.
bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Only called on characters that passed isBase64Char.
unsigned base64Value(char c) { return static_cast<unsigned>(base64_chars.find(c)); }

// Turns "type, its extensions" groups into an extension-to-type map. emplace keeps an existing
// entry, so an extension listed twice stays with the first group that names it.
std::map<std::string, std::string> buildMappings(
    std::initializer_list<std::pair<const char*, std::initializer_list<const char*>>> groups) {
  std::map<std::string, std::string> table;
  for (const auto& [type, extensions] : groups) {
    for (const char* extension : extensions) {
      table.emplace(extension, type);
    }
  }
  return table;
}

}  // namespace

int64_t safeStoll(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && isCSpace(text[pos])) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Accumulate the magnitude unsigned; the negative limit is one larger than the positive one.
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The check below runs before the multiplication, so magnitude never passes limit. With the
  // positive limit 9223372036854775807 and magnitude 922337203685477580, digit 7 gives (limit - 7)
  // / 10 = 922337203685477580 and is accepted; digit 8 gives 922337203685477579, which is smaller
  // than magnitude, and sets overflow.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const auto digit = static_cast<uint64_t>(text[pos] - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      // The flag stays set, so later digits cannot bring a clamped value back into range.
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative) {
    // -limit for the minimum itself cannot be formed in int64_t directly.
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

std::string msg2json(const google::protobuf::Message& msg) {
  try {
    std::string out;
    // Only for log lines: whatever the printer produced is good enough, so its status is not examined.
    (void)google::protobuf::util::MessageToJsonString(msg, &out);
    return out;
  } catch (const std::exception& e) {
    // Reached only when the printer throws; a failed status without an exception still returns
    // whatever text is in out.
    Tavrin::log(Tavrin::LogLevel::Warn, "msg2json exception: {}", e.what());
    return {};
  }
}

ScopedGuard::ScopedGuard(std::function<void()> fn) : fn_(std::move(fn)) {}

// Destructors are noexcept by default, so a function that throws here ends the process. Call
// release() explicitly when its exception has to reach the caller.
ScopedGuard::~ScopedGuard() { release(); }

void ScopedGuard::release() {
  if (!fn_) {
    return;
  }
  // Emptied before the call so that the function cannot run again, even when it throws.
  auto fn = std::exchange(fn_, nullptr);
  fn();
}

int64_t getMsTickCount() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return us.count() / 1000;
}

std::string base64_encode(const unsigned char* bytes, uint32_t len) {
  std::string out;
  // Four characters for each started group of three bytes: len 4 gives (4 + 2) / 3 * 4 = 8.
  // Widening to size_t first keeps the sum from wrapping near the 32-bit maximum.
  out.reserve((static_cast<size_t>(len) + 2) / 3 * 4);
  uint32_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. "Man" is 0x4D616E,
    // which splits into 19, 22, 5 and 46 and gives "TWFu".
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(base64_chars[(group >> 18) & 0x3f]);
    out.push_back(base64_chars[(group >> 12) & 0x3f]);
    out.push_back(base64_chars[(group >> 6) & 0x3f]);
    out.push_back(base64_chars[group & 0x3f]);
  }
  const uint32_t rest = len - i;
  // One or two bytes remain; the missing ones count as zero bits and "=" fills the group up to
  // four characters. "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      group |= uint32_t{bytes[i + 1]} << 8;
    }
    out.push_back(base64_chars[(group >> 18) & 0x3f]);
    out.push_back(base64_chars[(group >> 12) & 0x3f]);
    out.push_back(rest == 2 ? base64_chars[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(const std::string& encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  unsigned values[4] = {0, 0, 0, 0};
  size_t count = 0;
  // Rebuilds three bytes from four 6-bit values and appends the first bytesOut of them. For "TWFu"
  // the values 19, 22, 5, 46 give 19 * 4 + 1 = 77, 6 * 16 + 1 = 97 and 1 * 64 + 46 = 110, which is
  // "Man".
  auto flush = [&out, &values](size_t bytesOut) {
    const unsigned char decoded[3] = {
        static_cast<unsigned char>(values[0] * 4 + values[1] / 16),
        static_cast<unsigned char>((values[1] % 16) * 16 + values[2] / 4),
        static_cast<unsigned char>((values[2] % 4) * 64 + values[3]),
    };
    out.append(reinterpret_cast<const char*>(decoded), bytesOut);
  };
  for (char c : encoded) {
    if (c == '=' || !isBase64Char(c)) {
      break;
    }
    values[count++] = base64Value(c);
    if (count == 4) {
      flush(3);
      count = 0;
    }
  }
  // Two leftover characters carry one byte, three carry two; a single one carries none.
  if (count >= 2) {
    // The unused slots may hold values of the previous group; they feed only bytes that flush
    // leaves out. For "TQ==" count is 2 and one byte is appended: 19 * 4 + 16 / 16 = 77, "M".
    for (size_t k = count; k < 4; ++k) {
      values[k] = 0;
    }
    flush(count - 1);
  }
  return out;
}

// std::abort unwinds nothing: no destructors run, so a ScopedGuard still in scope does not call
// its function.
void fatalAssert(const std::string& /*message*/) { std::abort(); }

const std::map<std::string, std::string> kPrimaryMappings = buildMappings({
    {"video/webm", {"webm"}},
    {"application/wasm", {"wasm"}},
    {"application/x-chrome-extension", {"crx"}},
    {"application/xhtml+xml", {"xhtml", "xht", "xhtm"}},
    {"audio/flac", {"flac"}},
    {"audio/mp3", {"mp3"}},
    {"audio/ogg", {"ogg", "oga", "opus"}},
    {"audio/wav", {"wav"}},
    {"audio/x-m4a", {"m4a"}},
    {"image/gif", {"gif"}},
    {"image/jpeg", {"jpeg", "jpg"}},
    {"image/png", {"png"}},
    {"image/apng", {"apng"}},
    {"image/webp", {"webp"}},
    {"multipart/related", {"mht", "mhtml"}},
    {"text/css", {"css"}},
    {"text/html", {"html", "htm", "shtml", "shtm"}},
    {"text/javascript", {"js", "mjs"}},
    {"text/xml", {"xml"}},
    {"video/mp4", {"mp4", "m4v"}},
    {"video/ogg", {"ogv", "ogm"}},
});

// Shares no extension with the primary table, which would hide it. Some types, such as image/jpeg,
// occur in both tables with different extensions.
const std::map<std::string, std::string> kSecondaryMappings = buildMappings({
    {"image/x-icon", {"ico"}},
    {"application/epub+zip", {"epub"}},
    {"application/font-woff", {"woff"}},
    {"application/gzip", {"gz", "tgz"}},
    {"application/json", {"json"}},
    {"application/octet-stream", {"bin", "exe", "com"}},
    {"application/pdf", {"pdf"}},
    {"application/pkcs7-mime", {"p7m", "p7c", "p7z"}},
    {"application/pkcs7-signature", {"p7s"}},
    {"application/postscript", {"ps", "ai"}},
    {"application/rdf+xml", {"rdf"}},
    {"application/rss+xml", {"rss"}},
    {"application/vnd.android.package-archive", {"apk"}},
    {"application/vnd.mozilla.xul+xml", {"xul"}},
    {"application/x-mpegurl", {"m3u8"}},
    {"application/x-shockwave-flash", {"swf", "swl"}},
    {"application/x-tar", {"tar"}},
    {"application/x-x509-ca-cert", {"cer", "crt"}},
    {"application/zip", {"zip"}},
    {"audio/webm", {"weba"}},
    {"image/bmp", {"bmp"}},
    {"image/jpeg", {"jfif", "pjpeg", "pjp"}},
    {"image/svg+xml", {"svg", "svgz"}},
    {"image/tiff", {"tiff", "tif"}},
    {"image/x-xbitmap", {"xbm"}},
    {"message/rfc822", {"eml"}},
    {"text/calendar", {"ics"}},
    {"text/html", {"ehtml"}},
    {"text/plain", {"txt", "text"}},
    {"text/x-sh", {"sh"}},
    {"text/xml", {"xsl", "xbl", "xslt"}},
    {"video/mpeg", {"mpeg", "mpg"}},
});

std::string getMimeType(const std::string& extension) {
  if (extension.empty() || extension[0] != '.') {
    return {};
  }
  // Only the first dot is removed, so ".tar.gz" looks up "tar.gz" and finds nothing, while ".JPG"
  // becomes "jpg" and gives image/jpeg. Folding covers ASCII letters alone, independent of the
  // locale.
  std::string key = extension.substr(1);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (auto it = kPrimaryMappings.find(key); it != kPrimaryMappings.end()) {
    return it->second;
  }
  if (auto it = kSecondaryMappings.find(key); it != kSecondaryMappings.end()) {
    return it->second;
  }
  return {};
}

}  // namespace wevra

/*
 * Stateless string helpers for the request code: URLs are encoded before curl parses them, methods
 * and headers are checked before a request is accepted, and URLs are redacted before they are
 * logged.
 */
#include "platform/net/internal/url_util.h"

#include <cctype>

namespace halvane::internal {

std::string EncodeForbiddenUrlChars(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kForbidden = "<>\"\\^`{|}";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    auto byte = static_cast<unsigned char>(ch);
    // A blank (0x20) becomes "%20", while "%" itself passes through, so text that is already
    // encoded is not encoded twice.
    if (byte <= 0x20 || byte >= 0x7F || kForbidden.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string RedactUrl(std::string_view url) {
  // Cutting first keeps a "://" or "@" in the query from being taken for part of the authority.
  size_t cut = url.find_first_of("?#");
  std::string_view head = url.substr(0, cut);
  size_t scheme_end = head.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(head);
  }
  size_t authority_begin = scheme_end + 3;
  size_t authority_end = head.find('/', authority_begin);
  std::string_view authority =
      head.substr(authority_begin,
                  authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_begin);
  size_t at = authority.rfind('@');
  std::string out(head.substr(0, authority_begin));
  out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (authority_end != std::string_view::npos) {
    out.append(head.substr(authority_end));
  }
  return out;
}

bool IsValidHeaderName(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  if (name.empty()) {
    return false;
  }
  for (char ch : name) {
    auto byte = static_cast<unsigned char>(ch);
    if (!std::isalnum(byte) && kTokenPunct.find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace halvane::internal

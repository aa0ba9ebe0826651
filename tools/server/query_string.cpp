/*
 * Looks up one name by walking the pairs between '&' signs; for a request target the part up to
 * the first '?' is cut off before the same walk.
 */
#include "tools/server/query_string.h"

namespace wevra::tools {

std::string queryField(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The first match wins: "a=1&a=2" gives "1" for a, and "a=b=c" gives "b=c". A pair without '='
    // is skipped.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string targetQueryField(std::string_view target, std::string_view name) {
  const size_t start = target.find('?');
  if (start == std::string_view::npos) return {};
  return queryField(target.substr(start + 1), name);
}

}  // namespace wevra::tools

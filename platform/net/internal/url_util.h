#pragma once

#include <string>
#include <string_view>

namespace halvane::internal {

// Percent-encodes only the bytes that can never stand in a URL: controls, blank, DEL, non-ASCII and
// "<>\"\\^`{|}". Everything else, "%" and the delimiters included, stays as the caller wrote it.
std::string EncodeForbiddenUrlChars(std::string_view url);

// scheme://host[:port]/path without user info, query or fragment: what logs and reports may show.
std::string RedactUrl(std::string_view url);

// A token as HTTP defines it for header names.
bool IsValidHeaderName(std::string_view name);
// No CR, LF or NUL, so a value can never start a header or a request of its own.
bool IsValidHeaderValue(std::string_view value);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace halvane::internal

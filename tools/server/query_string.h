#pragma once

#include <string>
#include <string_view>

namespace wevra::tools {

// The value of `name` in a query string ("a=1&b=2", no leading '?') as it stands, undecoded; empty when the
// query does not name it.
std::string queryField(std::string_view query, std::string_view name);
// The same in the query of a request target ("/path?a=1&b=2"); empty when the target has no query.
std::string targetQueryField(std::string_view target, std::string_view name);

}  // namespace wevra::tools

#pragma once

#include <string>

namespace wevra {

// The app's web hosts outside the protobuf API: the desktop web API (relation list, reaction mark-read)
// and the public web site its requests name in their "authority" and "referer" headers. Build settings
// WEVRA_WEB_API_HOST and WEVRA_WEB_SITE_HOST give the defaults; environment variables of the same names
// override them. An instance reads them once, when it is created.
struct WebHosts {
  std::string webApiHost;
  std::string webSiteHost;

  // The build settings with any non-empty environment override applied, read now.
  static WebHosts fromEnvironment();
};

}  // namespace wevra

/*
 * Fills both web hosts by letting a non-empty environment variable win over the build macro of the
 * same name; a missing macro stops compilation.
 */
#include "sdk/core/web_hosts.h"

#include <cstdlib>

#ifndef WEVRA_WEB_API_HOST
#error "WEVRA_WEB_API_HOST must be set by the build"
#endif
#ifndef WEVRA_WEB_SITE_HOST
#error "WEVRA_WEB_SITE_HOST must be set by the build"
#endif

namespace wevra {

namespace {

std::string settingOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // Copied at once, since a later change to the environment may invalidate getenv's pointer.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

WebHosts WebHosts::fromEnvironment() {
  return WebHosts{settingOr("WEVRA_WEB_API_HOST", WEVRA_WEB_API_HOST),
                  settingOr("WEVRA_WEB_SITE_HOST", WEVRA_WEB_SITE_HOST)};
}

}  // namespace wevra

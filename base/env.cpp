#include "base/env.h"

#include <uv.h>

namespace Tavrin::Sys {

namespace {
constexpr size_t kEnvBufferBytes = 1024;
}  // namespace

std::string getEnv(const std::string& name) {
  char buf[kEnvBufferBytes] = {};
  size_t size = sizeof(buf);
  // libuv reports UV_ENOBUFS for a value that does not fit with its terminating zero.
  if (uv_os_getenv(name.c_str(), buf, &size) != 0) {
    return {};
  }
  return std::string(buf, size);
}

bool setEnv(const std::string& name, const std::string& value) {
  return uv_os_setenv(name.c_str(), value.c_str()) == 0;
}

}  // namespace Tavrin::Sys

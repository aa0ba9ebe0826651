// A minimal host: loads libwevra.so with dlopen and resolves the three entry points, as an embedding
// application does. Usage: wevra_demo [path/to/libwevra.so]
#include <dlfcn.h>
#include <linux/limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using GetHandleFn = int32_t (*)(const uint8_t*, int32_t);
using InitFn = int32_t (*)(int32_t, const uint8_t*, int32_t, void (*)(uint64_t, const uint8_t*));
using CallFn = void (*)(const uint8_t*, int32_t);

// The build puts the demo in <build>/bin and the library in <build>/lib.
std::string defaultLibraryPath() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../lib/libwevra.so";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : defaultLibraryPath();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  auto getHandle = reinterpret_cast<GetHandleFn>(dlsym(lib, "getHandle"));
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "init"));
  auto call = reinterpret_cast<CallFn>(dlsym(lib, "call"));
  std::printf("loaded %s\n", path.c_str());
  std::printf("getHandle at %p\ninit      at %p\ncall      at %p\n", reinterpret_cast<void*>(getHandle),
              reinterpret_cast<void*>(init), reinterpret_cast<void*>(call));
  const bool ok = getHandle != nullptr && init != nullptr && call != nullptr;
  dlclose(lib);
  return ok ? 0 : 1;
}

// The library's only exported surface. Until the instance context exists these entry points refuse
// every request, so a host that loads the library early gets a clean failure rather than a crash.
#include <cstdint>

extern "C" {

using ImSdkCallback = void (*)(uint64_t size, const uint8_t* data);

__attribute__((visibility("default"))) int32_t getHandle(const uint8_t* /*buf*/, int32_t /*len*/) { return -1; }

__attribute__((visibility("default"))) int32_t init(int32_t /*handle*/, const uint8_t* /*buf*/, int32_t /*len*/,
                                                    ImSdkCallback /*callback*/) {
  return -1;
}

__attribute__((visibility("default"))) void call(const uint8_t* /*buf*/, int32_t /*len*/) {}

}  // extern "C"

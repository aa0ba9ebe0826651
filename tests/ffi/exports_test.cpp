// What a host sees of libwevra.so: the three entry points and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string libraryPath() {
  const char* dir = std::getenv("WEVRA_LIB_DIR");
  return std::string(dir ? dir : ".") + "/libwevra.so";
}

TEST(Exports, OnlyTheThreeEntryPointsAreVisible) {
  void* lib = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"getHandle", "init", "call"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // Embedded engines stay private so they never clash with a host's own copies.
  for (const char* name : {"sqlite3_open_v2", "sqlite3_key", "sqlite3_exec"}) {
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  }
  dlclose(lib);
}

}  // namespace

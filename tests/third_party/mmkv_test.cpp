// The key-value store core as built here: an encrypted per-user instance survives a close and reopen.
#include <MMKV.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(KeyValueCore, EncryptedInstanceRoundTripsAcrossReopen) {
  // mkdtemp overwrites the six trailing X characters in place, so the template has to be a
  // writable string.
  std::string tmpl = (fs::temp_directory_path() / "wevra-kv-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  MMKV::initializeMMKV((root / "MMKV").string(), MMKVLogNone);

  std::string userDir = (root / "user-1").string();
  fs::create_directories(userDir);
  std::string key = "0123456789abcdef";
  {
    MMKV* kv = MMKV::mmkvWithID("user-1", MMKV_SINGLE_PROCESS, &key, &userDir);
    ASSERT_NE(kv, nullptr);
    EXPECT_TRUE(kv->set(true, "flag"));
    // This is -(2^53 + 1), which a double cannot hold exactly; a detour through floating point
    // would come back as -9007199254740992.
    EXPECT_TRUE(kv->set(static_cast<int64_t>(-9007199254740993LL), "cursor"));
    // The explicit length counts 11 characters, the NUL and 7 more, 19 in all; without it the
    // string would end at the NUL.
    EXPECT_TRUE(kv->set(std::string("value with \0 inside", 19), "text"));
    kv->close();
  }
  {
    MMKV* kv = MMKV::mmkvWithID("user-1", MMKV_SINGLE_PROCESS, &key, &userDir);
    ASSERT_NE(kv, nullptr);
    EXPECT_TRUE(kv->getBool("flag"));
    EXPECT_EQ(kv->getInt64("cursor"), -9007199254740993LL);
    std::string text;
    ASSERT_TRUE(kv->getString("text", text));
    EXPECT_EQ(text, std::string("value with \0 inside", 19));
    // Starts as true, so the check below passes only if the lookup itself reports the key as
    // absent.
    bool has = true;
    kv->getInt64("missing", 0, &has);
    EXPECT_FALSE(has);
    kv->close();
  }
  // The data file must not hold the value in the clear.
  std::FILE* f = std::fopen((fs::path(userDir) / "user-1").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string bytes(4096, '\0');
  // Cut down to the bytes actually read, at most the first 4096.
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  EXPECT_EQ(bytes.find("value with"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace

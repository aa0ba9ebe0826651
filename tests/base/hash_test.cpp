/*
 * Pins the digest, checksum and GUID helpers to known results. The in-memory functions are
 * compared with fixed values first; the file functions are then compared with the in-memory ones
 * over the same bytes, so they lean on the first group being right. A fixture supplies a temporary
 * directory per test, and a generated byte pattern serves as content. GUIDs have no fixed expected
 * value and are matched by form and distinctness.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>
#include <string>

namespace Tavrin {
namespace {

namespace fs = boost::filesystem;

TEST(HashTest, MemoryDigestsMatchKnownValues) {
  struct Case {
    const char* name;
    std::string hex;
    std::string expected;
  };
  const std::string digits = "123456789";
  const Case cases[] = {
      {"sha256 empty", getSha256("", true), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", getSha256("abc", true), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hmac", getHmacSha256("Jefe", "what do ya want for nothing?", true),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"md5 empty", calcMd5("", 0, true), "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", calcMd5("abc", 3, true), "900150983cd24fb0d6963f7d28e17f72"},
      {"crc32 digits", getCrc32(digits.data(), digits.size(), true), "cbf43926"},
      {"crc32 empty", getCrc32("", 0, true), "00000000"},
      {"hex", convertHex(std::string("\x00\xab\xff", 3)), "00abff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.hex, c.expected) << c.name;
  }
}

TEST(HashTest, RawDigestsHaveDigestLength) {
  EXPECT_EQ(getSha256("", false).size(), 32u);
  EXPECT_EQ(getHmacSha256("k", "m", false).size(), 32u);
  EXPECT_EQ(calcMd5("x", 1, false).size(), 16u);
  // Most significant byte first.
  EXPECT_EQ(getCrc32("123456789", 9, false), std::string("\xcb\xf4\x39\x26", 4));
}

class FileHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("tavrin-hash-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    const auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  fs::path dir_;
};

// Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on, repeating after 256 bytes. As 1000 is no
// multiple of 256, the 1000-byte parts cut from it later start with different bytes (7, 31, 55),
// so a repeated or misplaced part shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

TEST_F(FileHashTest, FileDigestsMatchMemoryDigestsAndAddToCounter) {
  const std::string data = patterned(5000);
  const std::string path = write("data", data);
  uint64_t count = 10;
  EXPECT_EQ(calcFileMd5(path, true, &count), calcMd5(data.data(), data.size(), true));
  // The 5000 bytes are added to the 10 already there, so one counter can run over several files.
  EXPECT_EQ(count, 5010u);
  count = 0;
  EXPECT_EQ(getFileCrc32(path, true, &count), getCrc32(data.data(), data.size(), true));
  EXPECT_EQ(count, 5000u);
  EXPECT_EQ(getFileCrc32(path, false), getCrc32(data.data(), data.size(), false));
}

TEST_F(FileHashTest, UnreadableFilesGiveEmptyDigest) {
  uint64_t count = 7;
  EXPECT_EQ(calcFileMd5((dir_ / "missing").string(), true, &count), "");
  EXPECT_EQ(getFileCrc32((dir_ / "missing").string(), true, &count), "");
  // A file that cannot be opened leaves the counter alone, whereas the directory below, which
  // opens but cannot be read, sets it to 0.
  EXPECT_EQ(count, 7u);
  // A directory opens but every read fails: no digest of nothing may pass for its contents.
  EXPECT_EQ(calcFileMd5(dir_.string(), true, &count), "");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(getFileCrc32(dir_.string(), true), "");
}

TEST_F(FileHashTest, PartCrcsCoverTheFileInParts) {
  const std::string data = patterned(2500);
  const std::string path = write("parts", data);
  uint64_t total = 99;
  std::vector<std::string> crcs = {"stale"};
  ASSERT_EQ(getFilePartCrc32(path, true, 1000, total, crcs), 3);
  EXPECT_EQ(total, 2500u);
  ASSERT_EQ(crcs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // 2500 bytes in parts of 1000 give 1000, 1000 and a short last part of 500.
    const size_t len = i < 2 ? 1000 : 500;
    EXPECT_EQ(crcs[i], getCrc32(data.data() + i * 1000, len, true)) << i;
  }

  struct Case {
    std::string path;
    uint64_t part;
    int parts;
  };
  // An empty file and a part size of 0 both give no parts; a part size equal to the file gives
  // exactly one, with no empty part after it; -1 marks a path that could not be read. total and
  // crcs carry over between cases, so each call must reset them, even when it fails.
  for (const Case& c : {Case{write("empty", ""), 1000, 0}, Case{path, 0, 0}, Case{path, 2500, 1},
                        Case{(dir_ / "missing").string(), 1000, -1}, Case{dir_.string(), 1000, -1}}) {
    SCOPED_TRACE(c.path + " / " + std::to_string(c.part));
    EXPECT_EQ(getFilePartCrc32(c.path, false, c.part, total, crcs), c.parts);
    EXPECT_EQ(crcs.size(), c.parts < 0 ? 0u : static_cast<size_t>(c.parts));
    EXPECT_EQ(total, c.parts == 1 ? 2500u : 0u);
  }
}

TEST(GuidTest, Version4Form) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, whose top
  // two bits are 10.
  static const std::regex lower("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  static const std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string g = makeGuid(false);
    EXPECT_TRUE(std::regex_match(g, lower)) << g;
    seen.insert(g);
    const std::string u = makeGuid(true);
    EXPECT_TRUE(std::regex_match(u, upper)) << u;
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace Tavrin

/*
 * Exercises Path's text operations and the file helpers, the latter against real files. The path
 * cases need no disk and compare resulting strings. The others run on a fixture that gives each
 * test its own empty directory; they fill it through put() and boost::filesystem, call the
 * helpers, then check both what these return and what is left on disk. Expected failures are
 * checked too, by code, text or a false result.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <string>

namespace Tavrin {
namespace {

namespace fs = boost::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / fs::unique_path("tavrin-file-%%%%-%%%%")).string();
    fs::create_directories(root_.native());
  }
  void TearDown() override { fs::remove_all(root_.native()); }

  Path at(const std::string& rel) const { return root_ / rel; }
  static void put(const Path& p, const std::string& data) {
    // An ofstream does not create missing directories; without this, nested names such as t/x/y/c
    // would silently not be written.
    fs::create_directories(fs::path(p.native()).parent_path());
    std::ofstream(p.native(), std::ios::binary) << data;
  }

  Path root_;
};

TEST(PathTest, JoinInsertsOneSeparator) {
  struct Case {
    const char* base;
    const char* other;
    const char* joined;
  };
  // A separator present on one side is reused, and an empty side adds none: an empty base must not
  // turn b into the absolute /b.
  for (const Case& c : {Case{"a", "b", "a/b"}, Case{"a/", "b", "a/b"}, Case{"a", "/b", "a/b"}, Case{"", "b", "b"},
                        Case{"a", "", "a"}, Case{"/", "b", "/b"}}) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.other);
    Path p(c.base);
    p /= std::string(c.other);
    EXPECT_EQ(p.native(), c.joined);
    EXPECT_EQ((Path(c.base) / Path(c.other)).native(), c.joined);
  }
  EXPECT_EQ(Path("a/").append("/b").native(), "a/b");
  EXPECT_EQ(Path("a").append("b").native(), "a/b");

  Path concat("a");
  concat += "b";
  concat += '.';
  concat += std::string("c");
  EXPECT_EQ(concat.native(), "ab.c");
}

// Where Boost.Filesystem version 3 differs from std::filesystem, version 3 is expected: a trailing
// slash gives the filename ".", a dotfile is all extension with no stem, and the root counts as a
// filename.
TEST(PathTest, DecomposesByVersion3Rules) {
  EXPECT_EQ(Path("/usr/lib/").filename().native(), ".");
  EXPECT_EQ(Path("x/.profile").stem().native(), "");
  EXPECT_EQ(Path("x/.profile").extension().native(), ".profile");
  EXPECT_TRUE(Path("/").has_filename());
  EXPECT_EQ(Path("/a/b.tar.gz").stem().native(), "b.tar");
  EXPECT_EQ(Path("/a/b.tar.gz").extension().native(), ".gz");
  EXPECT_EQ(Path("/a/b.tar.gz").parent_path().native(), "/a");
  EXPECT_EQ(Path("/a/b").root_directory().native(), "/");
  EXPECT_EQ(Path("/a/b").relative_path().native(), "a/b");
  EXPECT_TRUE(Path("/a").is_absolute());
  EXPECT_TRUE(Path("a").is_relative());
  EXPECT_EQ(Path("a/./b/../c").lexically_normal().native(), "a/c");
  EXPECT_EQ(Path("/a/b/c").lexically_relative("/a").native(), "b/c");
  // No relative form exists between a relative path and an absolute base, so the path comes back
  // unchanged.
  EXPECT_EQ(Path("a/b").lexically_proximate("/x").native(), "a/b");

  Path edited("/d/name.txt");
  edited.replace_extension(".log");
  EXPECT_EQ(edited.native(), "/d/name.log");
  edited.replace_filename("other");
  EXPECT_EQ(edited.native(), "/d/other");
  edited.remove_filename();
  EXPECT_EQ(edited.native(), "/d");
}

TEST(PathTest, FormatsAsItsText) {
  EXPECT_EQ(fmt::format("[{}]", Path("a/b")), "[a/b]");
  EXPECT_EQ(fmt::format("[{:>5}]", Path("ab")), "[   ab]");
}

TEST_F(FileTest, TypeTestsTellFilesDirsAndOthersApart) {
  put(at("f"), "12345");
  fs::create_directories(at("d").native());
  fs::create_symlink(at("d").native(), at("link-to-d").native());
  // A socket's mode shares bits with both regular files and directories; it is neither.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = at("s").native();
  // strcpy also writes the terminating null, so the length must stay strictly below the fixed
  // array's size; a long temporary directory stops the test here.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  struct Case {
    const char* name;
    bool file;
    bool dir;
  };
  // In octal the socket type is 0140000, which is 0100000 (regular) plus 0040000 (directory), so a
  // plain bit test would say yes to both; the whole type field has to be compared. The link case
  // shows that isDir follows symlinks.
  for (const Case& c : {Case{"f", true, false}, Case{"d", false, true}, Case{"link-to-d", false, true},
                        Case{"s", false, false}, Case{"missing", false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isFile(at(c.name)), c.file);
    EXPECT_EQ(isDir(at(c.name)), c.dir);
  }
  ::close(sock);

  uint64_t size = 0;
  EXPECT_TRUE(getFileSize(at("f"), size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(getFileSize(at("d"), size));
}

TEST_F(FileTest, ReadFileCodes) {
  put(at("empty"), "");
  put(at("data"), std::string("a\0b", 3));
  std::string out = "stale";
  EXPECT_EQ(readFile(at("empty"), out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(readFile(at("data"), out), 0);
  EXPECT_EQ(out, std::string("a\0b", 3));
  EXPECT_EQ(readFile(at("missing"), out), ENOENT);
  // The three bytes from the previous read must be gone: a failed read clears the output as well.
  EXPECT_EQ(out, "");
}

TEST_F(FileTest, WriteFileReplacesWholeFileAndLeavesNoTemporaries) {
  EXPECT_EQ(writeFile(at("no-such-dir/x"), "abc", 3), 13);

  const Path target = at("w");
  ASSERT_EQ(writeFile(target, "first version", 13), 0);
  // The mode set here must survive the next write, whose text is also shorter than the first, so a
  // leftover tail would show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(writeFile(target, "2nd", 3), 0);
  std::string out;
  ASSERT_EQ(readFile(target, out), 0);
  EXPECT_EQ(out, "2nd");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Writing through a link updates its target and keeps the link.
  fs::create_symlink(target.native(), at("w-link").native());
  ASSERT_EQ(writeFile(at("w-link"), "via link", 8), 0);
  EXPECT_TRUE(fs::is_symlink(at("w-link").native()));
  ASSERT_EQ(readFile(target, out), 0);
  EXPECT_EQ(out, "via link");

  int entries = 0;
  for (auto it = fs::directory_iterator(root_.native()); it != fs::directory_iterator(); ++it) ++entries;
  // Only w and w-link may remain: a leftover temporary, or a no-such-dir made by the failed first
  // write, would raise the count.
  EXPECT_EQ(entries, 2);
}

TEST_F(FileTest, MkDirCreatesParentsAndRejectsFiles) {
  ASSERT_TRUE(mkDir(at("a/b/c")));
  EXPECT_TRUE(isDir(at("a/b/c")));
  EXPECT_TRUE(mkDir(at("a/b")));  // existing directory: success

  put(at("plain"), "x");
  // When the path itself is a file the code is -1, not an errno; a file in the parent position,
  // below, fails with a different text.
  Result<void> r = mkDir(at("plain"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.code(), -1);
  EXPECT_EQ(r.desc(), fmt::format("{} is a file.", at("plain")));

  Result<void> under = mkDir(at("plain/sub"));
  ASSERT_FALSE(under);
  EXPECT_EQ(under.desc(), "fileManager create dir failed.");
}

TEST_F(FileTest, WalkReportsKindsAndSizes) {
  put(at("tree/file"), "1234");
  fs::create_directories(at("tree/sub").native());
  fs::create_symlink(at("tree/file").native(), at("tree/link").native());

  std::map<std::string, std::pair<FileType, uint64_t>> seen;
  // The callback captures nothing and reaches the map through the user pointer. Entries arrive by
  // bare name, as the keys checked below show.
  foreachDir(
      at("tree"),
      [](const Path&, const Path& name, uint64_t size, FileType type, void* user) {
        (*static_cast<decltype(seen)*>(user))[name.native()] = {type, size};
      },
      &seen);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["file"], std::make_pair(FileType::Regular, uint64_t{4}));
  EXPECT_EQ(seen["sub"], std::make_pair(FileType::Directory, uint64_t{0}));
  // The target holds 4 bytes, so a size of 0 shows the link is not followed.
  EXPECT_EQ(seen["link"], std::make_pair(FileType::Symlink, uint64_t{0}));

  bool called = false;
  foreachDir(
      at("missing"), [](const Path&, const Path&, uint64_t, FileType, void* user) { *static_cast<bool*>(user) = true; },
      &called);
  EXPECT_FALSE(called);
}

TEST_F(FileTest, DirSizeCountsRegularFilesAtEveryDepth) {
  put(at("t/a"), "12");
  put(at("t/x/b"), "345");
  put(at("t/x/y/c"), "6789");
  // Following this link would give 11 bytes in 4 files instead of 2 + 3 + 4 = 9 in 3.
  fs::create_symlink(at("t/a").native(), at("t/x/link").native());
  uint64_t size = 0, count = 0;
  EXPECT_TRUE(getDirSize(at("t"), size, &count));
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(count, 3u);
  // A missing directory counts as success and resets size, which still holds 9 here.
  EXPECT_TRUE(getDirSize(at("missing"), size));
  EXPECT_EQ(size, 0u);
}

TEST_F(FileTest, RecursiveRemoveDeletesLinksNotTargets) {
  put(at("keep/target"), "precious");
  put(at("gone/a"), "1");
  put(at("gone/sub/deeper/b"), "2");
  fs::create_directories(at("gone/emptydir").native());
  fs::create_symlink(at("keep/target").native(), at("gone/sub/link").native());
  // Descending through this link instead of unlinking it would delete keep/target.
  fs::create_symlink(at("keep").native(), at("gone/dirlink").native());

  EXPECT_TRUE(rmDirRecursive(at("gone")));
  EXPECT_FALSE(fs::exists(at("gone").native()));
  std::string out;
  ASSERT_EQ(readFile(at("keep/target"), out), 0);
  EXPECT_EQ(out, "precious");

  EXPECT_FALSE(rmDirRecursive(at("missing")));
}

TEST_F(FileTest, MoveCreatesTargetParents) {
  put(at("src"), "moved");
  ASSERT_TRUE(mvFile(at("src"), at("p/q/dst")));
  EXPECT_FALSE(isFile(at("src")));
  std::string out;
  ASSERT_EQ(readFile(at("p/q/dst"), out), 0);
  EXPECT_EQ(out, "moved");

  Result<void> missing = mvFile(at("nothing"), at("p/other"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.category(), 0);
  EXPECT_EQ(missing.code(), ENOENT);
}

TEST_F(FileTest, RemoveErrorsCarryErrno) {
  Result<void> f = rmFile(at("missing"));
  EXPECT_EQ(f.code(), ENOENT);
  put(at("full/x"), "1");
  Result<void> d = rmDir(at("full"));
  // rmDir does not recurse, so a directory with content is an error.
  EXPECT_EQ(d.code(), ENOTEMPTY);

  Result<void> z = zip({at("full/x")}, at("out.zip"), nullptr);
  EXPECT_EQ(z.code(), 125);
  EXPECT_EQ(z.desc(), "no implementation");
}

}  // namespace
}  // namespace Tavrin

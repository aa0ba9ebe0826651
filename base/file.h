#pragma once

#include <fmt/format.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace Tavrin {

// UTF-8 path with "/" separators, following boost filesystem's version-3 rules.
class Path {
 public:
  Path() = default;
  Path(const char* text) : p_(text) {}                           // NOLINT(google-explicit-constructor)
  Path(std::string_view text) : p_(text.begin(), text.end()) {}  // NOLINT(google-explicit-constructor)
  Path(const std::string& text) : p_(text) {}                    // NOLINT(google-explicit-constructor)
  Path(std::string&& text) : p_(std::move(text)) {}              // NOLINT(google-explicit-constructor)
  Path(const boost::filesystem::path& p) : p_(p) {}              // NOLINT(google-explicit-constructor)

  // Concatenation: the text is appended unchanged, no separator.
  Path& operator+=(char c);
  Path& operator+=(const char* text);
  Path& operator+=(std::string_view text);
  Path& operator+=(const std::string& text);
  Path& operator+=(const Path& other);

  // Join: one "/" goes in unless this path is empty, already ends with "/", or the other begins with "/";
  // an empty other changes nothing.
  Path& operator/=(const std::string& other);
  Path& operator/=(const Path& other);
  Path& operator/=(const char* other) { return *this /= std::string(other); }
  // Join that also collapses a doubled separator at the seam.
  Path& append(const std::string& other);

  void clear() { p_.clear(); }
  Path& make_preferred() { return *this; }
  Path& remove_filename();
  Path& replace_filename(const Path& name);
  Path& replace_extension(const Path& ext = Path());
  void swap(Path& other) noexcept { p_.swap(other.p_); }

  Path root_name() const { return p_.root_name(); }
  Path root_directory() const { return p_.root_directory(); }
  Path root_path() const { return p_.root_path(); }
  Path relative_path() const { return p_.relative_path(); }
  Path parent_path() const { return p_.parent_path(); }
  Path filename() const { return p_.filename(); }
  Path stem() const { return p_.stem(); }
  Path extension() const { return p_.extension(); }

  bool empty() const { return p_.empty(); }
  bool has_root_name() const { return p_.has_root_name(); }
  bool has_root_directory() const { return p_.has_root_directory(); }
  bool has_root_path() const { return p_.has_root_path(); }
  bool has_relative_path() const { return p_.has_relative_path(); }
  bool has_parent_path() const { return p_.has_parent_path(); }
  bool has_filename() const { return p_.has_filename(); }
  bool has_stem() const { return p_.has_stem(); }
  bool has_extension() const { return p_.has_extension(); }
  bool is_absolute() const { return p_.is_absolute(); }
  bool is_relative() const { return p_.is_relative(); }

  const std::string& native() const { return p_.native(); }
  const char* c_str() const { return p_.c_str(); }
  const std::string& string() const { return p_.native(); }
  const std::string& u8string() const { return p_.native(); }
  const std::string& generic_u8string() const { return p_.native(); }
  operator std::string() const { return p_.native(); }  // NOLINT(google-explicit-constructor)
  const boost::filesystem::path& boostPath() const { return p_; }

  int compare(const char* other) const { return p_.compare(other); }
  int compare(std::string_view other) const { return p_.compare(boost::filesystem::path(other.begin(), other.end())); }
  int compare(const std::string& other) const { return p_.compare(other); }
  int compare(const Path& other) const { return p_.compare(other.p_); }

  Path lexically_normal() const { return p_.lexically_normal(); }
  Path lexically_relative(const Path& base) const { return p_.lexically_relative(base.p_); }
  Path lexically_proximate(const Path& base) const;

  friend bool operator==(const Path& a, const Path& b) { return a.compare(b) == 0; }
  friend bool operator!=(const Path& a, const Path& b) { return a.compare(b) != 0; }
  friend bool operator<(const Path& a, const Path& b) { return a.compare(b) < 0; }

  // Hidden friends: found only for a Path operand, so they never compete with boost's own operators.
  friend Path operator/(Path a, const Path& b) { return a /= b; }
  friend Path operator/(Path a, const std::string& b) { return a /= b; }
  friend Path operator/(Path a, const char* b) { return a /= std::string(b); }

 private:
  boost::filesystem::path p_;
};

// Kind of a directory entry as the directory itself reports it (links are not followed).
enum class FileType : int {
  Regular = 0,
  Directory = 1,
  Symlink = 2,
  Other = 3,
};

// Called for each entry of a walk: the directory walked, the entry's name, its size (regular files only,
// else 0), its kind and the caller's pointer.
using DirVisitor = void (*)(const Path& dir, const Path& name, uint64_t size, FileType type, void* user);

// Lets a walk drive an object: pass it as the user pointer of commonFileVisitor.
class FileVisitor {
 public:
  virtual void visit(const Path& dir, const Path& name, uint64_t size, FileType type) = 0;
  virtual ~FileVisitor() = default;
};

// Stat-based tests; false for anything missing or unreadable. Symbolic links are followed.
bool isFile(const Path& path);
bool isDir(const Path& path);
bool getFileSize(const Path& path, uint64_t& size);
// Total size and count of the regular files at every depth; always true (0 for a missing directory).
bool getDirSize(const Path& dir, uint64_t& size, uint64_t* count = nullptr);

// Int codes: 0 success; an errno value; 5 short read or write; 12 no memory for the contents; 13 the file
// for writing cannot be created; -1 bad argument or failed seek.
int readFile(const Path& path, std::string& out);
// Writes through a temporary file renamed into place, so a failed write never leaves a cut-off file.
int writeFile(const Path& path, const void* data, size_t len);
int safeOpenFile(const Path& path, const char* mode, FILE** out);

// Calls the visitor for each entry but "." and ".."; nothing when the directory cannot be opened.
void foreachDir(const Path& dir, DirVisitor visitor, void* user);
// Removes the tree (links themselves, never their targets); false when anything stayed behind.
bool rmDirRecursive(const Path& dir);

// Creates the target's parent directories, then renames.
[[nodiscard]] Result<void> mvFile(const Path& from, const Path& to);
// Creates the directory with every missing parent; success when it already exists.
[[nodiscard]] Result<void> mkDir(const Path& path);
[[nodiscard]] Result<void> rmFile(const Path& path);
[[nodiscard]] Result<void> rmDir(const Path& path);
std::string getCwd();

using ZipPackFn = std::function<void(const Path& source, const Path& target)>;
// Not implemented: always fails with 125 "no implementation".
[[nodiscard]] Result<void> zip(const std::vector<Path>& sources, const Path& target, const ZipPackFn& pack);

// Visitors for foreachDir. deleteFileVisitor: user is a bool cleared on any failure. getFileSizeVisitor: user
// is a DirSizeAcc. commonFileVisitor: user is a FileVisitor.
struct DirSizeAcc {
  uint64_t size = 0;
  uint64_t count = 0;
};
void deleteFileVisitor(const Path& dir, const Path& name, uint64_t size, FileType type, void* user);
void getFileSizeVisitor(const Path& dir, const Path& name, uint64_t size, FileType type, void* user);
void commonFileVisitor(const Path& dir, const Path& name, uint64_t size, FileType type, void* user);

}  // namespace Tavrin

template <>
struct fmt::formatter<Tavrin::Path> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const Tavrin::Path& p, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(p.native()), ctx);
  }
};

/*
 * Wraps path editing and POSIX file access, reporting failures as bools, int codes or Results.
 * Directory work rests on foreachDir, which classifies each entry and hands it to a visitor; the
 * size and delete visitors call foreachDir again for subdirectories, passing their running result
 * through the user pointer. Whole-file writes go to a temporary neighbour that is renamed into
 * place, while reads size the string first and fill it in one call. Where errno is reported, it is
 * read straight after the failing call, before another call can change it.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

namespace Tavrin {

namespace {

constexpr int kCodeShortIo = 5;
constexpr int kCodeNoMemory = 12;
constexpr int kCodeCannotCreate = 13;
constexpr size_t kCwdBufferBytes = 512;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as fopen would

bool endsWithSep(const std::string& s) { return !s.empty() && s.back() == '/'; }

FileType typeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  if (S_ISREG(mode)) return FileType::Regular;
  return FileType::Other;
}

// A name beside the target that no other writer picks: pid, a per-process counter and a random part.
std::string tempNameFor(const std::string& target) {
  // The counter is shared by all threads and so atomic, while each thread has its own generator
  // and needs no lock for it.
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}.tmp.{}.{}.{:x}", target, static_cast<long>(getpid()), counter.fetch_add(1), rng());
}

// A write may accept only part of the data, so the loop advances by what was taken: if 4 of 10
// bytes go out, the next call starts at offset 4 with 6 left. A signal that interrupts the call
// before anything is written causes a retry, not a failure.
bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Path& Path::operator+=(char c) {
  p_ += c;
  return *this;
}
Path& Path::operator+=(const char* text) {
  p_ += text;
  return *this;
}
Path& Path::operator+=(std::string_view text) {
  p_ += std::string(text);
  return *this;
}
Path& Path::operator+=(const std::string& text) {
  p_ += text;
  return *this;
}
Path& Path::operator+=(const Path& other) {
  p_ += other.p_;
  return *this;
}

Path& Path::operator/=(const std::string& other) {
  p_ /= other;
  return *this;
}
Path& Path::operator/=(const Path& other) {
  p_ /= other.p_;
  return *this;
}

Path& Path::append(const std::string& other) {
  if (other.empty()) {
    return *this;
  }
  // Exactly one separator is dropped at the seam: "a/" with "/b" gives "a/b", but "a/" with "//b"
  // gives "a//b".
  if (endsWithSep(p_.native()) && other.front() == '/') {
    p_ += other.substr(1);
    return *this;
  }
  p_ /= other;
  return *this;
}

Path& Path::remove_filename() {
  p_.remove_filename();
  return *this;
}
Path& Path::replace_filename(const Path& name) {
  // Boost 1.74 lacks replace_filename; this is how later versions define it.
  p_.remove_filename();
  p_ /= name.p_;
  return *this;
}
Path& Path::replace_extension(const Path& ext) {
  p_.replace_extension(ext.p_);
  return *this;
}

Path Path::lexically_proximate(const Path& base) const {
  Path rel = lexically_relative(base);
  // The relative form is empty when none exists, for instance between an absolute and a relative
  // path; the path itself is then the answer.
  return rel.empty() ? *this : rel;
}

bool isFile(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool getFileSize(const Path& path, uint64_t& size) {
  struct stat st {};
  // On failure size keeps the value the caller had in it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool getDirSize(const Path& dir, uint64_t& size, uint64_t* count) {
  DirSizeAcc acc;
  foreachDir(dir, getFileSizeVisitor, &acc);
  size = acc.size;
  if (count != nullptr) {
    *count = acc.count;
  }
  return true;
}

int safeOpenFile(const Path& path, const char* mode, FILE** out) {
  if (out == nullptr) {
    return -1;
  }
  *out = std::fopen(path.c_str(), mode);
  return *out != nullptr ? 0 : errno;
}

int readFile(const Path& path, std::string& out) {
  out.clear();
  FILE* file = nullptr;
  if (int rc = safeOpenFile(path, "rb", &file); rc != 0) {
    return rc;
  }
  int rc = 0;
  if (std::fseek(file, 0, SEEK_END) != 0) {
    rc = -1;
  } else {
    // The end offset is the file's length. A negative offset is turned into an exception so that
    // it shares the code for a failed allocation; resize may also throw for a length no string can
    // hold.
    const long end = std::ftell(file);
    try {
      if (end < 0) throw std::bad_alloc();
      out.resize(static_cast<size_t>(end));
    } catch (const std::exception&) {
      rc = kCodeNoMemory;
    }
    if (rc == 0) {
      // The string already has its full length here, so its contents count only when the result is
      // 0.
      if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(out.data(), 1, out.size(), file) != out.size()) {
        rc = kCodeShortIo;
      }
    }
  }
  std::fclose(file);
  return rc;
}

int writeFile(const Path& path, const void* data, size_t len) {
  // Write beside the real file (through a link to its target) and rename over it, so readers never see a
  // half-written file and a failed write leaves the old contents.
  std::string target = path.native();
  struct stat st {};
  // Renaming over a link would replace the link itself, so the target is resolved first. If
  // realpath fails, as for a dangling link, the link's own path stays the target.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // st is reused here and describes the final target only when hadTarget is true; the permission
  // step below depends on that.
  const bool hadTarget = ::stat(target.c_str(), &st) == 0;

  const std::string temp = tempNameFor(target);
  // O_EXCL makes the open fail if the name exists, so no existing file is ever opened or
  // truncated. The temporary shares the target's directory, which normally keeps the rename within
  // one file system.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    return kCodeCannotCreate;
  }
  bool ok = writeAll(fd, static_cast<const char*>(data), len);
  if (ok && hadTarget) {
    // Permissions are copied before the rename, so the new contents never appear under the real
    // name with the default mode.
    ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  }
  // close can report a delayed write error (full disk, network file systems).
  if (::close(fd) != 0) {
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return kCodeShortIo;
  }
  return 0;
}

void foreachDir(const Path& dir, DirVisitor visitor, void* user) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    return;
  }
  while (dirent* entry = ::readdir(handle)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    const Path full = dir / std::string(entry->d_name);
    FileType type = FileType::Other;
    switch (entry->d_type) {
      case DT_DIR:
        type = FileType::Directory;
        break;
      case DT_LNK:
        type = FileType::Symlink;
        break;
      case DT_REG:
        type = FileType::Regular;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not fill d_type; ask without following links.
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0) {
          type = typeFromMode(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    uint64_t size = 0;
    // Only entries that are regular files themselves are measured; a link is reported with size 0
    // whatever it points to.
    if (type == FileType::Regular) {
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0) {
        size = static_cast<uint64_t>(st.st_size);
      }
    }
    visitor(dir, Path(std::string(entry->d_name)), size, type, user);
  }
  ::closedir(handle);
}

void deleteFileVisitor(const Path& dir, const Path& name, uint64_t, FileType type, void* user) {
  // The flag is only ever cleared, so one failure anywhere in the walk survives later successes.
  bool& ok = *static_cast<bool*>(user);
  const Path full = dir / name;
  switch (type) {
    case FileType::Regular:
    // Removing a link deletes the link, and since links are not walked as directories, nothing
    // behind them is touched.
    case FileType::Symlink:
      if (!rmFile(full)) {
        ok = false;
      }
      break;
    case FileType::Directory: {
      foreachDir(full, deleteFileVisitor, &ok);
      // A second pass tells whether this subtree is now empty enough to remove.
      bool subOk = true;
      foreachDir(full, deleteFileVisitor, &subOk);
      if (!subOk || !rmDir(full)) {
        ok = false;
      }
      break;
    }
    // Sockets, pipes and devices stay in place without clearing the flag here; the directory
    // holding them is then not empty, so its own removal fails and reports it.
    case FileType::Other:
      break;
  }
}

void getFileSizeVisitor(const Path& dir, const Path& name, uint64_t size, FileType type, void* user) {
  auto& acc = *static_cast<DirSizeAcc*>(user);
  if (type == FileType::Directory) {
    // The same accumulator goes down into each subdirectory: a 5-byte file beside a folder with
    // files of 10 and 20 bytes ends as size 35, count 3. Links are not entered, so a link cycle
    // cannot trap the walk.
    foreachDir(dir / name, getFileSizeVisitor, user);
  } else if (type == FileType::Regular) {
    acc.count += 1;
    acc.size += size;
  }
}

void commonFileVisitor(const Path& dir, const Path& name, uint64_t size, FileType type, void* user) {
  static_cast<FileVisitor*>(user)->visit(dir, name, size, type);
}

bool rmDirRecursive(const Path& dir) {
  bool ok = true;
  // The visitor removes only what lies inside dir, so dir itself goes last. For a missing
  // directory the walk does nothing and rmDir supplies the failure.
  foreachDir(dir, deleteFileVisitor, &ok);
  if (!ok) {
    return false;
  }
  return static_cast<bool>(rmDir(dir));
}

Result<void> mvFile(const Path& from, const Path& to) {
  const Path parent = to.parent_path();
  // A bare name such as "a.txt" has no parent, so there is nothing to create.
  if (!parent.empty()) {
    TAVRIN_TRY(mkDir(parent));
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return resultErrNo(errno);
  }
  return {};
}

Result<void> mkDir(const Path& path) {
  if (isDir(path)) {
    return {};
  }
  if (isFile(path)) {
    return resultOther(-1, fmt::format("{} is a file.", path));
  }
  // Create each missing level in turn; a level made by someone else meanwhile is fine.
  const std::string& text = path.native();
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" once no slash
    // is left. For "a//b" the middle level "a/" is skipped as a repeat of "a".
    pos = text.find('/', pos + 1);
    const std::string level = text.substr(0, pos);
    if (level.empty() || endsWithSep(level)) {
      continue;
    }
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
      return resultOther(-1, "fileManager create dir failed.");
    }
  }
  // EEXIST is also what mkdir gives when a plain file holds the name, so this last test confirms
  // that a directory really stands there. An empty path creates nothing and fails here too.
  if (!isDir(path)) {
    return resultOther(-1, "fileManager create dir failed.");
  }
  return {};
}

Result<void> rmFile(const Path& path) {
  if (std::remove(path.c_str()) != 0) {
    return resultErrNo(errno);
  }
  return {};
}

Result<void> rmDir(const Path& path) {
  if (::rmdir(path.c_str()) != 0) {
    return resultErrNo(errno);
  }
  return {};
}

std::string getCwd() {
  char buf[kCwdBufferBytes] = {};
  // The terminating zero must fit as well, so a directory path longer than 511 bytes gives the
  // empty string, like any other failure.
  if (::getcwd(buf, sizeof(buf)) == nullptr) {
    return {};
  }
  return buf;
}

Result<void> zip(const std::vector<Path>&, const Path&, const ZipPackFn&) {
  return resultOther(125, "no implementation");
}

}  // namespace Tavrin

/*
 * Wraps blocking POSIX file calls and reports their failures as FileSystemError with the errno of
 * the call that failed. FileDescriptor owns the open descriptors, and the folder walks work
 * relative to them rather than by full path, so a folder moved or swapped for a link midway cannot
 * redirect a listing or a deletion. Paths passed along with a descriptor serve only the error
 * text. Replacing a file follows a fixed order: write a temporary file, sync it, rename it, sync
 * the folder.
 */
#include "app/platform/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::platform {
namespace {

constexpr unsigned kFileIoThreads = 4;

// The default argument reads errno at the call. A caller that must clean up first (close, unlink,
// closedir) has to save errno before that and pass it explicitly, since the cleanup may overwrite
// it.
[[noreturn]] void fail(const std::string& message, const std::filesystem::path& path, int error = errno) {
  throw FileSystemError(message, path.string(), error);
}

// tv_nsec counts forward from tv_sec even before the epoch: half a second before it is tv_sec -1
// and tv_nsec 500000000, giving -1000 + 500 = -500. setModifiedTime does the reverse.
std::int64_t toMs(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::file;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::link;
  return FileType::other;
}

FileStat toFileStat(const struct stat& st) {
  FileStat result;
  result.type = typeOf(st.st_mode);
  // Clamped before the cast, as a negative size would turn into a huge unsigned number.
  result.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  result.modifiedMs = toMs(st.st_mtim);
  result.changedMs = toMs(st.st_ctim);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which is already
  // in `type`.
  result.mode = st.st_mode & 07777;
  return result;
}

// Returns a bare descriptor, which the caller must wrap in a FileDescriptor at once. With
// followLink off, a name that was a folder when listed but has since become a link fails here
// instead of being entered.
int openDirectoryAt(int parentFd, const char* name, const std::filesystem::path& pathForErrors,
                    bool followLink = false) {
  int fd;
  do {
    fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("Cannot open directory", pathForErrors);
  return fd;
}

// Reads the entries of an open folder (the descriptor stays open and owned by the caller), sorted by name,
// with the status of each entry itself (links not followed).
std::vector<std::pair<std::string, struct stat>> readEntries(int dirFd,
                                                             const std::filesystem::path& pathForErrors) {
  // closedir closes the descriptor behind its stream, so the stream gets a duplicate and dirFd
  // survives. Both share one read position, so a second listing of the same dirFd would start at
  // the end; the callers here list each descriptor once.
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) fail("Directory listing failed", pathForErrors);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int error = errno;
    ::close(copy);
    fail("Directory listing failed", pathForErrors, error);
  }
  std::vector<std::pair<std::string, struct stat>> entries;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart. It is cleared on each round because the calls below may set it.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we were listing
      // Leaves the loop instead of throwing, so that the stream is closed before the error is
      // raised.
      error = errno;
      break;
    }
    entries.emplace_back(std::move(name), st);
  }
  ::closedir(dir);
  if (error != 0) fail("Directory listing failed", pathForErrors, error);
  // Plain byte order, independent of the locale: "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

DirectoryEntry toEntry(std::string path, const struct stat& st) {
  DirectoryEntry entry;
  entry.path = std::move(path);
  entry.type = typeOf(st.st_mode);
  // Only regular files report a size; folders, links and devices give 0, unlike FileStat, which
  // keeps the value from the system.
  entry.size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  entry.modifiedMs = toMs(st.st_mtim);
  return entry;
}

// `prefix` is the path below `root` and empty at the top, so names come out as "a", then "a/b",
// without a leading slash. One descriptor stays open for each level of depth, which bounds how
// deep a tree can be listed.
void listRecursiveAt(int dirFd, const std::string& prefix, const std::filesystem::path& root,
                     std::vector<DirectoryEntry>& out) {
  for (auto& [name, st] : readEntries(dirFd, root / prefix)) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    out.push_back(toEntry(relative, st));
    if (S_ISDIR(st.st_mode)) {
      FileDescriptor child(openDirectoryAt(dirFd, name.c_str(), root / relative));
      listRecursiveAt(child.get(), relative, root, out);
    }
  }
}

// Removes everything inside the open folder `dirFd`, never following links.
void removeContentsAt(int dirFd, const std::filesystem::path& pathForErrors) {
  // The entries are collected before the first deletion, so removing them does not disturb a
  // running directory read.
  for (auto& [name, st] : readEntries(dirFd, pathForErrors)) {
    if (S_ISDIR(st.st_mode)) {
      {
        // The inner scope closes the child folder before it is removed by name.
        FileDescriptor child(openDirectoryAt(dirFd, name.c_str(), pathForErrors / name));
        removeContentsAt(child.get(), pathForErrors / name);
      }
      // An entry that someone else removed in the meantime already has the wanted outcome, so
      // ENOENT is no failure. Anything else stops the walk with part of the tree gone.
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        fail("Deletion failed", pathForErrors / name);
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      fail("Deletion failed", pathForErrors / name);
    }
  }
}

}  // namespace

// A local static is initialised once even when several threads make the first call together.
WorkerPool& fileIoPool() {
  static WorkerPool pool(kFileIoThreads);
  return pool;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // On self-assignment, reset would close the very descriptor that is to be kept.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Hands ownership to the caller, who must close the result. The -1 left behind turns the
// destructor into a no-op.
int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// May be called repeatedly. The result of close is ignored, so writeFileAtomically, which needs
// it, releases the descriptor and closes it by hand.
void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// `mode` matters only when `flags` create a file, and the process umask may then take bits away
// from it.
FileDescriptor openFile(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("Cannot open file", path);
  return FileDescriptor(fd);
}

FileDescriptor createExclusive(const std::filesystem::path& path, mode_t mode) {
  return openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

// Uses pread, which leaves the descriptor's own position alone. A short read is continued, not
// taken as the end: for a 10-byte file and a 16-byte buffer, one pread may give 10, the next gives
// 0, and the result is 10.
std::size_t preadFull(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
                      const std::filesystem::path& pathForErrors) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Read failed", pathForErrors);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Empty data writes nothing. After a failure, the part already written stays in the file.
void pwriteFull(int fd, ByteSpan data, std::uint64_t offset, const std::filesystem::path& pathForErrors) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Write failed", pathForErrors);
    }
    // Without this check, a write that makes no progress would loop forever; errno is not set in
    // that case, so EIO stands in.
    if (n == 0) fail("Write failed", pathForErrors, EIO);
    done += static_cast<std::size_t>(n);
  }
}

void fsyncFile(int fd, const std::filesystem::path& pathForErrors) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail("Flush failed", pathForErrors);
}

void fsyncDirectory(const std::filesystem::path& directory) {
  int fd;
  do {
    // The parent path of a bare file name is empty, which means the current folder.
    fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("Cannot open directory", directory);
  FileDescriptor owned(fd);
  fsyncFile(owned.get(), directory);
}

FileStat statPath(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("Cannot get file status", path);
  return toFileStat(st);
}

std::optional<FileStat> statIfExists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absence. Other errors, such as a folder that may not be searched or a
    // file in the middle of the path, throw, so nullopt never hides them.
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot get file status", path);
  }
  return toFileStat(st);
}

FileStat statFd(int fd, const std::filesystem::path& pathForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("Cannot get file status", pathForErrors);
  return toFileStat(st);
}

void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // These codes mean that the call or its flag is unsupported. EEXIST is not among them, so a
  // taken name fails here and never reaches the fallback.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    fail("Cannot rename file to '" + to.string() + "'", from);
  renameOverOwnPlaceholder(from, to);
}

// `from` must not be a folder: rename refuses to put a folder over an ordinary file, so the call
// would end in an error with the placeholder removed.
void renameOverOwnPlaceholder(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    // The placeholder claims the name: whoever created it first owns it, so the rename below replaces only
    // our own empty file.
    FileDescriptor placeholder = createExclusive(to, 0600);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved because the unlink below may change errno.
    int error = errno;
    ::unlink(to.c_str());
    fail("Cannot rename file to '" + to.string() + "'", from, error);
  }
}

void renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot rename file to '" + to.string() + "'", from);
}

void setModifiedTime(const std::filesystem::path& path, std::int64_t modifiedMs) {
  std::int64_t seconds = modifiedMs / 1000;
  std::int64_t millis = modifiedMs % 1000;
  // Division rounds toward zero, but tv_nsec must not be negative. For -1500 ms, seconds is -1 and
  // millis -500; the correction makes them -2 and 500, which is the same moment.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(millis * 1000000);
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("Cannot set modification time", path);
  }
}

// Tries mkdir first and looks only when the name is taken, so another process creating the same
// folder at the same time does no harm. Folders made before a failure stay.
void createDirectories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // The root needs no creation, and a trailing slash yields an empty last component.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    if (errno != EEXIST) fail("Creation failed", current);
    // Something exists: fine when it is a folder (a link to one, as homes often are, counts).
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) fail("Creation failed", current);
    if (!S_ISDIR(st.st_mode)) fail("Creation failed", current, ENOTDIR);
  }
}

void createDirectoriesBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                            mode_t mode) {
  if (relative.is_absolute()) throw ArgumentError("relative", "must be a relative path");
  // The whole path is checked before the first folder is made, so a rejected one leaves nothing
  // behind.
  for (const auto& part : relative) {
    if (part == "." || part == "..") throw ArgumentError("relative", "must not hold '.' or '..'");
  }
  FileDescriptor current(openDirectoryAt(AT_FDCWD, base.c_str(), base, true));
  std::filesystem::path reached = base;
  for (const auto& part : relative) {
    if (part.empty()) continue;
    reached /= part;
    // EEXIST does not say what is there; the open below, which refuses links and files, decides.
    if (::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST)
      fail("Creation failed", reached);
    int fd;
    do {
      fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A link (ELOOP) or a file (ENOTDIR) where a folder belongs: never descend through it.
      int error = errno == ELOOP ? ENOTDIR : errno;
      fail("Not a folder", reached, error);
    }
    // The assignment closes the parent, and the next component is created relative to the folder
    // just verified, even if its path has changed since.
    current = FileDescriptor(fd);
  }
}

std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& directory) {
  FileDescriptor fd(openDirectoryAt(AT_FDCWD, directory.c_str(), directory, true));
  std::vector<DirectoryEntry> result;
  for (auto& [name, st] : readEntries(fd.get(), directory)) result.push_back(toEntry(name, st));
  return result;
}

std::vector<DirectoryEntry> listDirectoryRecursive(const std::filesystem::path& directory) {
  FileDescriptor fd(openDirectoryAt(AT_FDCWD, directory.c_str(), directory, true));
  std::vector<DirectoryEntry> result;
  listRecursiveAt(fd.get(), {}, directory, result);
  return result;
}

// A folder is not removed here: unlink fails on it and the error is thrown.
bool removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fail("Deletion failed", path);
}

bool removeRegularFile(const std::filesystem::path& path) {
  auto st = statIfExists(path);
  if (!st || st->type != FileType::file) return false;
  return removeFile(path);
}

bool removeRecursive(const std::filesystem::path& path) {
  auto st = statIfExists(path);
  if (!st) return false;
  // The status is that of the path itself, so a link to a folder takes this branch and only the
  // link goes.
  if (st->type != FileType::directory) return removeFile(path);
  {
    FileDescriptor fd(openDirectoryAt(AT_FDCWD, path.c_str(), path));
    // rmdir accepts only an empty folder, so the content goes first.
    removeContentsAt(fd.get(), path);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) fail("Deletion failed", path);
  return true;
}

std::optional<Bytes> readFileIfExists(const std::filesystem::path& path, bool followLinks) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot open file", path);
  }
  FileDescriptor fd(raw);
  // Opening a folder for reading succeeds, so the type has to be checked. Asking the descriptor
  // rather than the path examines the very file that is read below.
  if (statFd(fd.get(), path).type != FileType::file) fail("Cannot open file", path, EINVAL);
  Bytes data;
  std::uint8_t chunk[16384];
  for (;;) {
    // Reads to the real end instead of relying on the reported size. The bytes collected so far
    // are the next offset: 40000 bytes come as 16384, 16384 and 7232, and the short chunk ends the
    // loop. An empty file gives empty data, not nullopt.
    std::size_t n = preadFull(fd.get(), chunk, data.size(), path);
    data.insert(data.end(), chunk, chunk + n);
    if (n < sizeof(chunk)) break;
  }
  return data;
}

// The temporary name is fixed, so calls for the same path must not overlap: one would delete or
// rename the other's file.
void writeFileAtomically(const std::filesystem::path& path, ByteSpan data, mode_t mode,
                         const std::function<void(const std::filesystem::path&)>& beforeRename) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  // A temporary file left by an earlier crash is stale: nothing reads it.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) fail("Deletion failed", temp);
  try {
    FileDescriptor fd = createExclusive(temp, mode);
    // The umask may have narrowed the mode at creation; fchmod sets it exactly.
    if (::fchmod(fd.get(), mode) != 0) fail("Cannot set file mode", temp);
    pwriteFull(fd.get(), data, 0, temp);
    // Must come before the rename, or a power loss could leave the final name pointing at
    // incomplete data.
    fsyncFile(fd.get(), temp);
    // Some file systems report a delayed write error only on close, so the result counts. Released
    // first, so that the destructor does not close the same number again.
    if (::close(fd.release()) != 0) fail("Write failed", temp);
    if (beforeRename) beforeRename(temp);
    renameReplace(temp, path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The new content is in place; a failed folder sync only weakens durability across a power loss.
  try {
    fsyncDirectory(path.parent_path());
  } catch (const std::exception& error) {
    logWarning("Folder sync after replacing a file failed: " + errorText(error));
  }
}

}  // namespace marrobel::platform

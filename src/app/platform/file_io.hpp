#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "app/platform/run_on.hpp"
#include "app/platform/worker_pool.hpp"
#include "app/utils/bytes.hpp"

namespace marrobel::platform {

// ---------------------------------------------------------------------------------------------------------------
// The file I/O worker pool. Blocking file work (open, pread/pwrite, fsync, stat, rename, directory walks)
// runs here so the core loop never waits on a disk.

// The process-wide pool, created on first use with a few threads and joined at exit.
WorkerPool& fileIoPool();

// Runs `work` on the file I/O pool; the awaiting coroutine resumes on its own executor with the result, or
// with the exception that `work` threw.
template <typename F>
auto runOnFileIo(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return runOn(fileIoPool().get_executor(), std::move(work));
}

// ---------------------------------------------------------------------------------------------------------------
// Blocking helpers, meant to run on the pool. Every failure is a FileSystemError carrying a message, the path
// and the errno. System calls interrupted by a signal are retried.

// An owned file descriptor, closed when destroyed.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_NOFOLLOW and O_CLOEXEC always added: a symbolic link as the last component is refused
// (ELOOP).
FileDescriptor openFile(const std::filesystem::path& path, int flags, mode_t mode = 0600);
// Creates a new file for writing; fails with EEXIST when anything already exists at `path` (also a link).
FileDescriptor createExclusive(const std::filesystem::path& path, mode_t mode = 0600);

// Reads from `offset` until `buffer` is full or the end of the file; returns the number of bytes read (less
// than the buffer's size only at the end of the file).
std::size_t preadFull(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
                      const std::filesystem::path& pathForErrors = {});
// Writes all of `data` at `offset`.
void pwriteFull(int fd, ByteSpan data, std::uint64_t offset, const std::filesystem::path& pathForErrors = {});
void fsyncFile(int fd, const std::filesystem::path& pathForErrors = {});
// Flushes a directory's entries (after a create or rename in it).
void fsyncDirectory(const std::filesystem::path& directory);

enum class FileType { file, directory, link, other };

struct FileStat {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;  // milliseconds since the epoch
  std::int64_t changedMs = 0;   // status change time (ctime), milliseconds since the epoch
  mode_t mode = 0;              // permission bits
};

// lstat: a link is reported as a link, not followed.
FileStat statPath(const std::filesystem::path& path);
// As statPath, but nullopt when nothing exists at `path`.
std::optional<FileStat> statIfExists(const std::filesystem::path& path);
FileStat statFd(int fd, const std::filesystem::path& pathForErrors = {});

// Renames a file without ever replacing an existing target (EEXIST). Uses renameat2(RENAME_NOREPLACE); where
// the file system does not support it (FAT, exFAT, some FUSE mounts: EINVAL, ENOSYS, ENOTSUP), it claims the
// name with renameOverOwnPlaceholder instead. Never a plain rename onto a name someone else may hold.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// The fallback of renameNoReplace: claims `to` with an exclusive create (EEXIST when anything is there, also
// a link) and renames `from` over that empty placeholder of its own. When the rename fails the placeholder is
// removed again. A crash between the two steps leaves an empty file at `to`, never a replaced one.
void renameOverOwnPlaceholder(const std::filesystem::path& from, const std::filesystem::path& to);
// rename(2): replaces the target atomically.
void renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the modification time (milliseconds since the epoch) of the path itself, not of a link's target; the
// access time is left as it is.
void setModifiedTime(const std::filesystem::path& path, std::int64_t modifiedMs);

// mkdir -p: creates missing folders with `mode`; existing folders are fine, anything else in the way fails.
void createDirectories(const std::filesystem::path& path, mode_t mode = 0700);

// Creates the folders of `relative` below the existing folder `base`, one component at a time, and checks
// that each is a real folder: a link (to a folder or anything else) in the way fails with ENOTDIR and nothing
// is created through it. `base` itself may be reached through a link (the user chose it). `relative` must not
// be absolute nor hold "." or ".." components (ArgumentError); an empty `relative` only checks `base`.
void createDirectoriesBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                            mode_t mode = 0755);

struct DirectoryEntry {
  std::string path;  // the name (flat listing) or the path relative to the listed folder (recursive listing)
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;
};

// The entries of one folder, sorted by name, without "." and "..". Links are listed as links. The listed
// folder itself may be reached through a link (the caller chose it); nothing below it is.
std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& directory);
// Every entry below `directory`, depth first, each folder's entries sorted by name and a folder listed before
// its contents. Links are listed as links and never followed, so a link to a folder is not descended into.
std::vector<DirectoryEntry> listDirectoryRecursive(const std::filesystem::path& directory);

// Removes a file or link (never what a link points to). False when nothing was there.
bool removeFile(const std::filesystem::path& path);
// Removes `path` only when it is a regular file (never a link, folder or anything else). False when nothing
// was there or it was no regular file.
bool removeRegularFile(const std::filesystem::path& path);
// Removes a file, link or whole folder tree without following links. False when nothing was there.
bool removeRecursive(const std::filesystem::path& path);

// The whole content of a regular file, or nullopt when it does not exist. A link as the last component is
// refused unless `followLinks` is set (for system files such as /etc/os-release, which is usually a link).
std::optional<Bytes> readFileIfExists(const std::filesystem::path& path, bool followLinks = false);

// Replaces `path` atomically: the data goes to "<path>.tmp" in the same folder (created exclusively with
// `mode`), which is synced, renamed over `path`, and then the folder is synced. Readers see the old content
// or the new one, never a part. On failure the temporary file is removed and the old file is left untouched.
// `beforeRename`, when set, is called with the temporary path just before the rename (for fault-injection
// tests).
void writeFileAtomically(const std::filesystem::path& path, ByteSpan data, mode_t mode = 0600,
                         const std::function<void(const std::filesystem::path&)>& beforeRename = {});

}  // namespace marrobel::platform

/*
 * Maps each entry name to one file in a single folder and reads, replaces or deletes that file
 * whole. An operation first turns the name into a path, which throws on a bad name before the lock
 * or the disk is touched, and then holds the mutex for its file work. Nothing is cached, so a read
 * always goes to the disk.
 */
#include "app/platform/secure_storage.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::platform {
namespace {

bool isValidName(const std::string& name) {
  // The leading dot test refuses "." and ".."; a name such as "a/b" fails at the slash in the loop
  // below.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

SecureStorage::SecureStorage(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path SecureStorage::entryPath(const std::string& name) const {
  if (!isValidName(name)) throw ArgumentError("name", "not a valid secure storage entry name");
  return directory_ / name;
}

std::optional<std::string> SecureStorage::read(const std::string& name) const {
  auto path = entryPath(name);
  std::lock_guard lock(mutex_);
  auto data = readFileIfExists(path);
  if (!data) return std::nullopt;
  // Copied by length, so zero bytes inside a value are kept.
  return std::string(data->begin(), data->end());
}

void SecureStorage::write(const std::string& name, const std::string& value) {
  auto path = entryPath(name);
  std::lock_guard lock(mutex_);
  createDirectories(directory_, 0700);
  // The folder may predate us with looser permissions; secrets live only in a folder of ours alone.
  if (::chmod(directory_.c_str(), 0700) != 0) {
    throw FileSystemError("Cannot set folder mode", directory_.string(), errno);
  }
  // Comes after the chmod, so a secret is not written when the folder's mode could not be set.
  writeFileAtomically(path, asBytes(value), 0600);
}

bool SecureStorage::remove(const std::string& name) {
  auto path = entryPath(name);
  std::lock_guard lock(mutex_);
  bool existed = removeFile(path);
  if (existed) {
    try {
      fsyncDirectory(directory_);
    } catch (const FileSystemError& error) {
      // The entry is gone from the folder; only its durability across a power loss is in doubt.
      logWarning("Secure storage folder sync after a removal failed: " + errorText(error));
    }
  }
  return existed;
}

}  // namespace marrobel::platform

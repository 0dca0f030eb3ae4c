#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace marrobel::platform {

// Named secrets (the device's signing seed), each in its own file of mode 0600 inside a folder of mode 0700
// that is created on the first write. Writes are atomic (temporary file, sync, rename), so a crash never
// leaves a truncated secret. Values are never logged; errors name the entry's file, never its content.
//
// Entry names are fixed by the program; they must be 1 to 128 characters of letters, digits, '.', '_' and '-'
// and not start with '.' (ArgumentError otherwise), so a name can never reach outside the folder.
// Thread-safe.
class SecureStorage {
 public:
  explicit SecureStorage(std::filesystem::path directory);

  // nullopt when the entry does not exist.
  std::optional<std::string> read(const std::string& name) const;
  void write(const std::string& name, const std::string& value);
  // Returns whether the entry existed.
  bool remove(const std::string& name);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path entryPath(const std::string& name) const;

  const std::filesystem::path directory_;
  mutable std::mutex mutex_;
};

}  // namespace marrobel::platform

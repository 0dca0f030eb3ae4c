#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace marrobel::platform {

// The key-value preference store: strings, booleans and lists of strings under text keys, kept in one JSON
// object in one file (mode 0600).
//
// - `open` loads the file. A missing file is an empty store. A file that is not a JSON object of such values
// is
//   reported as a FileSystemError and left untouched: user data is never wiped silently.
// - Every change is written through before it returns: the whole object goes to a temporary file in the same
//   folder, which is synced and renamed over the store's file, then the folder is synced. The file is a few
//   kilobytes, so the write is synchronous; a crash at any point leaves either the old or the new file whole.
// - A write that fails throws FileSystemError and leaves both the file and the values in memory as they were;
// the
//   values in memory change only once their write has succeeded.
// - A value stored under a key with another kind reads as absent through the getter of the other kind (a
// boolean
//   under a key read with getString gives nullopt). Values of kinds this store does not write (numbers,
//   objects) are kept as they are.
//
// Thread-safe: every operation holds the store's lock, so writes reach the file one after another.
class PreferenceStore {
 public:
  static std::shared_ptr<PreferenceStore> open(std::filesystem::path file);

  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<std::vector<std::string>> getStringList(const std::string& key) const;
  bool containsKey(const std::string& key) const;
  // All keys, sorted.
  std::vector<std::string> keys() const;

  void setString(const std::string& key, const std::string& value);
  void setBool(const std::string& key, bool value);
  void setStringList(const std::string& key, const std::vector<std::string>& value);
  // Returns whether the key was present; removing a missing key writes nothing.
  bool remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

  // For tests: called with the temporary file's path after it is written and synced, just before it is
  // renamed over the store's file. A hook that throws stands for a crash at that point.
  void setBeforeRenameHookForTesting(std::function<void(const std::filesystem::path&)> hook);

 private:
  PreferenceStore(std::filesystem::path file, boost::json::object values);
  void persistLocked(boost::json::object next);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  boost::json::object values_;
  std::function<void(const std::filesystem::path&)> beforeRename_;
};

}  // namespace marrobel::platform

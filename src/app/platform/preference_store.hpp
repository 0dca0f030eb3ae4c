#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace marrobel::platform {

// The key-value preference store: strings, booleans and lists of strings under text keys, kept in one JSON
// object in one file (mode 0600).
//
// - `open` loads the file. A missing file is an empty store. A file that is not a JSON object of such values
//   is reported as a FileSystemError and left untouched: user data is never wiped silently.
// - Writes go behind: a change is applied in memory at once (every getter sees it) and the file is written
//   later on the file I/O workers, so the core loop never waits on a disk. Changes made while a write is
//   queued or running are coalesced into the next write, which always holds the latest values.
// - Each write puts the whole object in a temporary file in the same folder, syncs it and renames it over the
//   store's file, then syncs the folder: a crash at any point leaves either the old or the new file whole.
// - A write that fails is logged and tried again at the next change; `flush` tries it once more and raises
//   the failure, so a change is never lost without a word. Whoever owns the store awaits `flush` before the
//   program ends; a store destroyed with unwritten changes writes them before it is gone.
// - A value stored under a key with another kind reads as absent through the getter of the other kind (a
//   boolean under a key read with getString gives nullopt). Values of kinds this store does not write
//   (numbers, objects) are kept as they are.
//
// Thread-safe: every operation holds the store's lock; one write runs at a time.
class PreferenceStore {
 public:
  static std::shared_ptr<PreferenceStore> open(std::filesystem::path file);
  // Waits for a running write and writes what is still unwritten (a failure is logged).
  ~PreferenceStore();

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
  // Returns whether the key was present; removing a missing key changes and writes nothing.
  bool remove(const std::string& key);

  // Ends once every change made before the call is in the file (on the file I/O workers); raises the write's
  // failure when it cannot be written.
  boost::asio::awaitable<void> flush();
  // As flush, blocking the calling thread; for start-up and shutdown off the core loop, and for tests.
  void flushBlocking();

  const std::filesystem::path& file() const;

  // For tests: called on the writing thread with the temporary file's path after it is written and synced,
  // just before it is renamed over the store's file (so once per write). A hook that throws stands for a
  // crash at that point.
  void setBeforeRenameHookForTesting(std::function<void(const std::filesystem::path&)> hook);
  // For tests: waits until no write is queued on the file I/O workers and none is running.
  void waitForWritesForTesting();

 private:
  struct State;
  explicit PreferenceStore(std::shared_ptr<State> state);

  // Shared with the write jobs on the file I/O workers, so a job never outlives what it writes.
  const std::shared_ptr<State> state_;
};

}  // namespace marrobel::platform

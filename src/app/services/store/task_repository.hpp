#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/services/store/database.hpp"
#include "app/services/store/fingerprint_record.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/services/store/imports.hpp"

namespace marrobel::platform {
class PreferenceStore;
}  // namespace marrobel::platform

namespace marrobel::store {

// The task store: every transfer task of this device, kept in memory (newest update first) and in the SQLite
// database "marrobel.sqlite", with the fingerprint cache in the same database. Lives on the core loop; a
// change reaches the in-memory list only once its database write has completed, and listeners are notified
// after it.
//
// Writes are applied to the database in the order they are made. What the database holds is tracked on the
// database worker, so each write is checked against the stored version, not against a possibly older
// in-memory one:
// - a task row is written with INSERT ... ON CONFLICT DO UPDATE (never REPLACE, which would cascade-delete
//   the file rows), and a write that should change a row but changes none fails;
// - a stored task is never rewritten for another direction or peer identity (instance identifier, device key,
//   identity public key): such a write fails with a StateError;
// - a stored `canceled` or `completed` task is not moved to another status by persistTaskState or
//   persistFileUpdates: such a late write is logged and dropped;
// - persistTaskState and persistFileUpdates for a task removed in this run are logged and dropped, so a
//   removed task never comes back with missing files; for a task never stored they store the whole task;
// - after a write, the in-memory task holds exactly what the database holds.
class TaskRepository : public ChangeNotifier {
 public:
  static constexpr int kSchemaVersion = 6;
  // The preference key of the task list kept before the database existed.
  static constexpr std::string_view kLegacyTasksKey = "marrobel.tasks.v1";
  static constexpr std::string_view kNotLoadedMessage = "TaskRepository has not been loaded";

  // `databaseFile` is AppPaths::databaseFile(); its folder is created when missing. `clock` gives the time of
  // fingerprint-cache writes.
  TaskRepository(std::shared_ptr<PreferenceStore> preferences, std::filesystem::path databaseFile,
                 const Clock& clock);
  ~TaskRepository() override;

  // Opens (creating or upgrading) the database, migrates the legacy preference list once, resets interrupted
  // tasks and loads every task. Fails when the database cannot be opened, created, upgraded, recovered or
  // read (also when it was written by a newer version); a failing legacy migration is logged and retried next
  // start.
  boost::asio::awaitable<void> load();
  // Every task stored in a live status becomes waiting_connection without error text; then reloads.
  boost::asio::awaitable<void> recoverInterruptedTasks();

  // A copy of the in-memory list, newest update first.
  std::vector<TransferTask> tasks() const { return tasks_; }
  // The in-memory task with that identifier; never touches the database.
  std::optional<TransferTask> find(std::string_view taskId) const;

  // Stores the task and all of its files; writes only the file rows that changed when the stored task has the
  // same file identifiers in the same order (none when it holds the very same list), else rewrites them all.
  boost::asio::awaitable<void> upsert(TransferTask task);
  // Stores the task's own row; the stored file list is kept (in memory too).
  boost::asio::awaitable<void> persistTaskState(TransferTask task);
  // Stores the task row and the files at the given indices (duplicates and indices outside the task's or the
  // stored file list are ignored); in memory only those files change.
  boost::asio::awaitable<void> persistFileUpdates(TransferTask task, std::vector<std::int64_t> fileIndices);
  boost::asio::awaitable<void> persistFileUpdate(TransferTask task, std::int64_t fileIndex);
  // Deletes the task and its files; notifies also when nothing was stored.
  boost::asio::awaitable<void> remove(std::string taskId);

  // Fingerprints stored for exactly the looked-up size and modification time, by location. An empty input
  // gives an empty map without touching the database.
  boost::asio::awaitable<std::unordered_map<std::string, std::string>> findFingerprints(
      std::vector<FingerprintLookup> lookups);
  // Stores the records in one transaction, each replacing the row of its location.
  boost::asio::awaitable<void> upsertFingerprints(std::vector<FingerprintRecord> records);

  // Requests the database close without waiting for it (every write already made still reaches the file),
  // then disposes the change notifier.
  void dispose() override;

  // The open database; StateError "TaskRepository has not been loaded" before load.
  Database& database() const;

  // The schema of the task store: create, configure and upgrade steps for version kSchemaVersion.
  static DatabaseSchema schema();

  // What the database worker knows the database holds; touched only on the worker thread.
  struct StoredState;
  struct WriteOutcome;

 private:
  using TaskWriteJob = std::function<WriteOutcome(SqlConnection&)>;
  // Runs a task write on the worker; once it has been applied, puts the task with the file list the database
  // now holds into memory and notifies.
  boost::asio::awaitable<void> applyTaskWrite(TransferTask task, TaskWriteJob job);
  boost::asio::awaitable<void> migrateLegacyTasksIfNeeded();
  boost::asio::awaitable<void> reload();
  void replaceInMemory(TransferTask task);
  Database& requireDatabase() const;

  std::shared_ptr<PreferenceStore> preferences_;
  std::filesystem::path databaseFile_;
  const Clock& clock_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<StoredState> stored_;
  std::vector<TransferTask> tasks_;
  // Cleared when the repository goes, so coroutines resumed after that touch nothing of it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marrobel::store

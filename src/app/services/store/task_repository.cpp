/*
 * Keeps transfer tasks in SQLite and mirrors them in an in-memory list for readers. A write method
 * packs a copy of the task into a job for the database worker; the job compares it with
 * StoredState, writes the rows, brings StoredState up to date after the commit and returns a
 * WriteOutcome. Back in the awaiting coroutine, applyTaskWrite puts the outcome's file list into
 * the task, replaces the in-memory entry and notifies listeners. StoredState is touched only
 * inside jobs, so it needs no lock. load must have opened the database before jobs can be
 * submitted. Coroutines that use members after a wait check the shared alive flag first.
 */
#include "app/services/store/task_repository.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "app/platform/preference_store.hpp"
#include "app/services/store/task_store_rows.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"
#include "app/utils/time.hpp"

#include "app/services/store/imports.hpp"

namespace marrobel::store {

namespace ts = task_store;

// ---------------------------------------------------------------------------------------------------------------
// What the database holds, as known on the worker. Every job runs on the one worker thread, in submission
// order, so this is exactly the state the next job finds in the database; it changes only after a write has
// committed.

namespace {

// What a job needs to judge the next write without reading the database: the files to find changed
// rows, the status to protect a final task, and the direction and peer fields for requireSamePeer.
struct StoredTask {
  TransferFileList files;
  TransferTaskStatus status;
  TransferDirection direction;
  std::string instanceId;
  std::string deviceKey;
  std::string identityPublicKey;
};

// The file list is a separate argument because it can differ from task.files: a state write keeps
// the stored list and takes only the other fields from the task.
StoredTask storedFrom(const TransferTask& task, TransferFileList files) {
  return StoredTask{std::move(files),
                    task.status,
                    task.direction,
                    task.destinationInstanceId,
                    task.destinationDeviceKey,
                    task.destinationIdentityPublicKey};
}

// The number of places in the fingerprint query. 1200 locations take three queries, the last with
// 200 paths and 300 NULLs.
constexpr std::size_t kFingerprintChunk = 500;
// From this length on, a replaced file list is freed on the worker: 1000 files go there, 999 are
// freed by the caller.
constexpr std::size_t kReleaseOnWorkerFiles = 1000;

// A failed task is not final, so a partial write may still move it to another status.
bool isFinal(TransferTaskStatus status) {
  return status == TransferTaskStatus::completed || status == TransferTaskStatus::canceled;
}

}  // namespace

// The outcome of one task write: whether it was applied, and the file list the database now holds for the
// task.
struct TaskRepository::WriteOutcome {
  // Stays false for a dropped write, which tells applyTaskWrite to leave the in-memory list alone.
  bool applied = false;
  TransferFileList files;
};

// Jobs hold this through their own shared pointer, so a job still queued when the repository is
// destroyed finds it alive.
struct TaskRepository::StoredState {
  std::unordered_map<std::string, StoredTask> tasks;
  // Identifiers removed during this run: late writes for them are dropped.
  std::unordered_set<std::string> removed;
};

namespace {

using StoredState = TaskRepository::StoredState;
using WriteOutcome = TaskRepository::WriteOutcome;

// Exactly one changed row is expected. Inside a transaction the exception also undoes whatever the
// caller wrote before it.
void writeTaskRow(SqlConnection& c, const TransferTask& task) {
  if (c.execute(ts::kUpsertTaskSql, ts::taskRowParams(task)) != 1) {
    throw StateError("The row of task " + task.taskId + " was not written");
  }
}

// Replaces every file row of the task by the task's files.
void rewriteFileRows(SqlConnection& c, const TransferTask& task) {
  // The parentheses make one element holding the identifier; braces would make a list of two
  // values.
  SqlParams taskIdOnly(1, sqlText(task.taskId));
  // Deleting first also removes rows beyond the end of a list that has become shorter.
  c.execute("DELETE FROM task_files WHERE task_id = ?", taskIdOnly);
  const auto& files = task.fileList();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The position in the list becomes the stored index, counted from 0 without gaps, which
    // reloadOnWorker insists on when it reads the rows back.
    if (c.execute(ts::kInsertFileSql,
                  ts::fileRowParams(task.taskId, static_cast<std::int64_t>(i), files[i])) != 1) {
      throw StateError("File row " + std::to_string(i) + " of task " + task.taskId + " was not written");
    }
  }
}

// A stored task keeps its direction and its peer: a task identifier chosen by one peer must not let it take
// over another peer's task, or one of our own.
void requireSamePeer(const StoredTask& stored, const TransferTask& task) {
  if (stored.direction != task.direction || stored.instanceId != task.destinationInstanceId ||
      stored.deviceKey != task.destinationDeviceKey ||
      stored.identityPublicKey != task.destinationIdentityPublicKey) {
    // Callers check this before their first write, so a refused task leaves both the database and
    // StoredState as they were.
    throw StateError("Task " + task.taskId +
                     " is stored for another direction or peer; it is not overwritten by this write");
  }
}

// True when both lists have the same identifiers at the same positions. The same files in another
// order count as different, because rows are addressed by index.
bool sameFileIdentity(const TransferFiles& a, const TransferFiles& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % TransferFiles::kChunkFiles == 0 && a.sharesChunk(b, i / TransferFiles::kChunkFiles)) {
      // Moves to the last index of the shared chunk, and the loop's own step then enters the next
      // one. If chunks held 4 files, i would go from 4 to 7 and then to 8. For a short last chunk
      // i passes the end and the loop stops.
      i += TransferFiles::kChunkFiles - 1;
      continue;
    }
    if (a[i].id != b[i].id) return false;
  }
  return true;
}

// Stores a task that the database does not hold yet: its row and all of its files, so they always agree.
WriteOutcome storeWhole(SqlConnection& c, StoredState& state, const TransferTask& task) {
  c.transaction([&](SqlConnection& t) {
    writeTaskRow(t, task);
    rewriteFileRows(t, task);
  });
  // Reached only after the commit. An exception from the transaction skips this, so the state
  // never claims a task that the database lacks.
  state.tasks[task.taskId] = storedFrom(task, task.files);
  // Storing a task whole lifts the block that remove put on its identifier, so later partial
  // writes for it are accepted again.
  state.removed.erase(task.taskId);
  return WriteOutcome{true, task.files};
}

// The full write. Unlike the partial writes it consults neither the removed identifiers nor the
// final statuses, so it can store a removed task again or move a completed one to another status.
WriteOutcome upsertOnWorker(SqlConnection& c, StoredState& state, const TransferTask& task) {
  auto found = state.tasks.find(task.taskId);
  if (found == state.tasks.end()) return storeWhole(c, state, task);
  StoredTask& stored = found->second;
  requireSamePeer(stored, task);
  const auto& before = *stored.files;
  const auto& after = task.fileList();
  c.transaction([&](SqlConnection& t) {
    writeTaskRow(t, task);
    // Dropping the second of five files shifts three files to new indices, so updating in place
    // would not do and all rows are written again.
    if (!sameFileIdentity(before, after)) {
      rewriteFileRows(t, task);
      return;
    }
    if (stored.files == task.files) return;  // the very same list: no file changed
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i % TransferFiles::kChunkFiles == 0 && before.sharesChunk(after, i / TransferFiles::kChunkFiles)) {
        i += TransferFiles::kChunkFiles - 1;
        continue;
      }
      // Only differing files cost a write: with 3 changed files out of 10000, the transaction
      // writes the task row and 3 file rows.
      if (before[i] == after[i]) continue;
      // An update that hits no row means the database and the stored list disagree; the exception
      // rolls back the task row as well.
      if (t.execute(ts::kUpdateFileSql,
                    ts::fileUpdateParams(task.taskId, static_cast<std::int64_t>(i), after[i])) != 1) {
        throw StateError("File row " + std::to_string(i) + " of task " + task.taskId + " is missing");
      }
    }
  });
  // Replaced only now because `before` refers to the old list throughout the transaction.
  stored = storedFrom(task, task.files);
  return WriteOutcome{true, task.files};
}

// The checks shared by the two partial writes. Returns the stored task, or null when the write must be
// dropped or the task is not stored.
StoredTask* partialWriteTarget(StoredState& state, const TransferTask& task, std::string_view what,
                               bool& drop) {
  // A null result has two meanings, and `drop` tells them apart: true means ignore the write,
  // false means the task is not stored and the caller stores it whole.
  drop = false;
  // This must come before the lookup. A removed task is also absent from `tasks`, so a late write
  // would otherwise be taken for a new task and bring it back.
  if (state.removed.contains(task.taskId)) {
    logWarning(std::string(what) + " for removed task " + task.taskId + " dropped");
    drop = true;
    return nullptr;
  }
  auto found = state.tasks.find(task.taskId);
  if (found == state.tasks.end()) return nullptr;
  StoredTask& stored = found->second;
  requireSamePeer(stored, task);
  // A write that repeats the final status still passes, for example to update other fields of a
  // completed task. A change from completed to canceled is dropped like any other.
  if (isFinal(stored.status) && task.status != stored.status) {
    logWarning(std::string(what) + " for task " + task.taskId + " dropped: it would move the stored " +
               std::string(TransferTaskStatusValue::value(stored.status)) + " task to " +
               std::string(TransferTaskStatusValue::value(task.status)));
    drop = true;
    return nullptr;
  }
  return &stored;
}

// Writes the task row but no file rows. For a stored task the caller's file list is ignored, and
// the outcome carries the stored list back to the in-memory copy.
WriteOutcome persistStateOnWorker(SqlConnection& c, StoredState& state, const TransferTask& task) {
  bool drop = false;
  StoredTask* stored = partialWriteTarget(state, task, "Task state write", drop);
  if (drop) return WriteOutcome{};
  if (stored == nullptr) return storeWhole(c, state, task);
  // A single statement takes effect whole or not at all, so no transaction is opened here.
  writeTaskRow(c, task);
  *stored = storedFrom(task, stored->files);
  return WriteOutcome{true, stored->files};
}

// Whether the two lists have the same length and equal files at every index outside `indices` (ascending).
bool sameOutside(const TransferFiles& a, const TransferFiles& b, const std::vector<std::int64_t>& indices) {
  if (a.size() != b.size()) return false;
  // Points at the first listed index not yet passed. It only moves forward, which is why the
  // indices must be ascending. For lists that differ at 1 and 3, the indices 1 and 3 give true,
  // while 1 alone gives false at i = 3.
  auto next = indices.begin();
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A chunk both lists share holds equal files, listed or not.
    if (i % TransferFiles::kChunkFiles == 0 && a.sharesChunk(b, i / TransferFiles::kChunkFiles)) {
      // The listed indices inside the skipped chunk must be passed over too, or `next` would stay
      // behind and later listed files would be compared as unlisted.
      i += TransferFiles::kChunkFiles - 1;
      while (next != indices.end() && static_cast<std::size_t>(*next) <= i) ++next;
      continue;
    }
    if (next != indices.end() && static_cast<std::size_t>(*next) == i) {
      ++next;
      continue;
    }
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Writes the task row and the listed files only. Other differences in the caller's list are not
// stored, and the returned list does not show them either.
WriteOutcome persistFilesOnWorker(SqlConnection& c, StoredState& state, const TransferTask& task,
                                  const std::vector<std::int64_t>& indices) {
  bool drop = false;
  StoredTask* stored = partialWriteTarget(state, task, "File update", drop);
  if (drop) return WriteOutcome{};
  if (stored == nullptr) return storeWhole(c, state, task);

  const auto& given = task.fileList();
  const auto& current = *stored->files;
  // Only positions that exist in both lists: a row beyond the stored list would leave a gap in the file
  // indices.
  const auto limit = static_cast<std::int64_t>(std::min(given.size(), current.size()));
  std::vector<std::int64_t> valid;
  for (std::int64_t index : indices) {
    // With 3 stored files, 5 given files and the indices 1 and 4, the limit is 3: index 1 is
    // written, index 4 is logged and skipped.
    if (index < limit) {
      valid.push_back(index);
    } else if (index < static_cast<std::int64_t>(given.size())) {
      logWarning("File update for task " + task.taskId + " skips index " + std::to_string(index) +
                 ": the stored task has " + std::to_string(current.size()) + " files");
    }
  }
  // One transaction, so the task row never gets ahead of the file rows it was reported with. With
  // no valid index only the task row is written.
  c.transaction([&](SqlConnection& t) {
    writeTaskRow(t, task);
    for (std::int64_t index : valid) {
      if (t.execute(ts::kUpsertFileSql,
                    ts::fileRowParams(task.taskId, index, given[static_cast<std::size_t>(index)])) != 1) {
        throw StateError("File row " + std::to_string(index) + " of task " + task.taskId +
                         " was not written");
      }
    }
  });
  TransferFileList merged = stored->files;
  if (!valid.empty() && sameOutside(given, current, valid)) {
    // The usual case: the caller's list is the stored one with the listed files changed. Sharing it spares a
    // copy of every file of a large task at each checkpoint.
    merged = task.files;
  } else if (!valid.empty()) {
    // The caller's list also differs at places that were not written. The stored list is edited at
    // the valid indices only: stored A B C and given X Y C with index 0 give X B C.
    TransferFileEdit files(stored->files);
    for (std::int64_t index : valid)
      files.change(static_cast<std::size_t>(index)) = given[static_cast<std::size_t>(index)];
    merged = files.finish();
  }
  *stored = storedFrom(task, merged);
  return WriteOutcome{true, std::move(merged)};
}

// Reads every task; a task whose row or file rows cannot be read is skipped and logged, the rest loads.
std::vector<TransferTask> reloadOnWorker(SqlConnection& c, StoredState& state) {
  SqlRows taskRows = c.query(ts::kSelectTasksSql);
  std::vector<TransferTask> tasks;
  tasks.reserve(taskRows.size());
  StoredState fresh;
  // Removed identifiers outlive a reload, so writes that arrive late for them are still dropped.
  fresh.removed = std::move(state.removed);
  for (std::size_t r = 0; r < taskRows.size(); ++r) {
    SqlRow row = taskRows[r];
    // Names the row by its number until the identifier has been read, so the log can point at a
    // row whose identifier is itself damaged.
    std::string label = "row " + std::to_string(r);
    try {
      label = "task " + row.text("task_id");
      SqlParams taskIdOnly(1, row.value("task_id"));
      SqlRows fileRows = c.query(ts::kSelectFilesSql, taskIdOnly);
      std::vector<TransferFile> files;
      files.reserve(fileRows.size());
      if (!fileRows.empty()) {
        // Looks the column positions up once per result instead of by name for each file.
        ts::FileColumns columns(fileRows);
        for (std::size_t f = 0; f < fileRows.size(); ++f) {
          // A gap in the indices would shift every later file to another index.
          if (fileRows[f].integer(columns.fileIndex) != static_cast<std::int64_t>(f)) {
            // Rows with the indices 0, 1, 3 fail at the third one, and the whole task is skipped.
            throw FormatError("invalid_file_index");
          }
          files.push_back(ts::fileFromRow(fileRows[f], columns));
        }
      }
      TransferTask task = ts::taskFromRow(row, makeTransferFileList(std::move(files)));
      // Only a task that was read completely enters the state. A skipped one counts as not stored,
      // so a later upsert of it goes through storeWhole and replaces its rows.
      fresh.tasks[task.taskId] = storedFrom(task, task.files);
      tasks.push_back(std::move(task));
    } catch (const FormatError& error) {
      // Only format errors are confined to one task. A DatabaseError from a query ends the whole
      // reload and leaves `tasks` in the old state unreplaced.
      logError("Stored " + label + " cannot be read and is skipped: " + error.what());
    }
  }
  state = std::move(fresh);
  return tasks;
}

// The live statuses, in declaration order.
std::vector<std::string> liveStatuses() {
  std::vector<std::string> statuses;
  // The walk relies on the enumeration counting up from 0 without gaps; a status declared after
  // `failed` would be left out.
  for (int i = 0; i <= static_cast<int>(TransferTaskStatus::failed); ++i) {
    auto status = static_cast<TransferTaskStatus>(i);
    if (TransferTaskStatusValue::requiresLiveSession(status)) {
      statuses.emplace_back(TransferTaskStatusValue::value(status));
    }
  }
  return statuses;
}

// Puts tasks stored in a status that needs a live session back to waiting for a connection and
// clears their error message. StoredState is not adjusted here, so a reload has to follow, as
// recoverInterruptedTasks does.
void recoverOnWorker(SqlConnection& c) {
  const std::vector<std::string> statuses = liveStatuses();
  std::string sql = "UPDATE tasks SET status = ?, error_message = NULL WHERE direction = ? AND status IN (";
  // Only placeholders are appended: three statuses give "?, ?, ?", and the values are bound below.
  for (std::size_t i = 0; i < statuses.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  c.transaction([&](SqlConnection& t) {
    for (TransferDirection direction : {TransferDirection::outgoing, TransferDirection::incoming}) {
      // The order must follow the statement: the new status, the direction, then the statuses to
      // be replaced.
      SqlParams params;
      params.push_back(sqlText(TransferTaskStatusValue::value(TransferTaskStatus::waitingConnection)));
      params.push_back(sqlText(TransferDirectionValue::value(direction)));
      for (const auto& status : statuses) params.emplace_back(status);
      t.execute(sql, params);
    }
  });
}

// Distinct indices within a list of `size` files, ascending.
std::vector<std::int64_t> distinctIndices(std::vector<std::int64_t> indices, std::size_t size) {
  // Sorting comes first because unique drops only neighbouring duplicates, and sameOutside needs
  // ascending order. For a size of 5, the indices 4, 1, 4, -1, 9 become 1, 4.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::erase_if(indices,
                [size](std::int64_t index) { return index < 0 || index >= static_cast<std::int64_t>(size); });
  return indices;
}

// Built once, at the first call. The text is the same for any number of paths, so the connection's
// statement cache finds it again.
const std::string& findFingerprintsSql() {
  static const std::string sql = [] {
    std::string text = "SELECT path, size, modified_at, fingerprint FROM fingerprint_cache WHERE path IN (";
    for (std::size_t i = 0; i < kFingerprintChunk; ++i) text += i == 0 ? "?" : ", ?";
    return text + ")";
  }();
  return sql;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

TaskRepository::TaskRepository(std::shared_ptr<PreferenceStore> preferences,
                               std::filesystem::path databaseFile, const Clock& clock)
    : preferences_(std::move(preferences)),
      databaseFile_(std::move(databaseFile)),
      clock_(clock),
      stored_(std::make_shared<StoredState>()) {}

// Waiting coroutines hold their own reference to this flag, so they can still read it once the
// members are gone and return without touching them.
TaskRepository::~TaskRepository() {
  *alive_ = false;
}

DatabaseSchema TaskRepository::schema() {
  DatabaseSchema schema;
  schema.version = kSchemaVersion;
  // The database layer turns foreign keys on at every open; the cascade from tasks to task_files needs them.
  schema.create = [](SqlConnection& c) { ts::createSchema(c); };
  schema.upgrade = [](SqlConnection& c, int stored, int) { ts::upgradeSchema(c, stored); };
  return schema;
}

// The pointer is set by load and not reset by dispose. After dispose this check passes, and the
// closed Database itself refuses new jobs.
Database& TaskRepository::requireDatabase() const {
  if (!database_) throw StateError(std::string(kNotLoadedMessage));
  return *database_;
}

Database& TaskRepository::database() const {
  return requireDatabase();
}

// Searches the in-memory list and returns a copy, so changing the result alters nothing here until
// it is written back.
std::optional<TransferTask> TaskRepository::find(std::string_view taskId) const {
  for (const auto& task : tasks_) {
    if (task.taskId == taskId) return task;
  }
  return std::nullopt;
}

// The order matters: migrated tasks must be in the table before the recovery, so that their live
// statuses are reset too and the final reload includes them.
boost::asio::awaitable<void> TaskRepository::load() {
  // If opening fails, the pointer stays empty and load may be called again.
  if (database_) throw StateError("TaskRepository has already been loaded");
  auto alive = alive_;
  // The permissions are set only when the folder was created just now; those of an existing folder
  // are left alone.
  if (databaseFile_.has_parent_path() && std::filesystem::create_directories(databaseFile_.parent_path())) {
    // Like the application-support folder it normally lives in: the tasks name the user's files.
    std::filesystem::permissions(databaseFile_.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  auto opening = Database::open(databaseFile_, schema());
  std::shared_ptr<Database> database = co_await std::move(opening);
  if (!*alive) co_return;
  database_ = std::move(database);
  co_await migrateLegacyTasksIfNeeded();
  if (!*alive) co_return;
  co_await recoverInterruptedTasks();
}

boost::asio::awaitable<void> TaskRepository::migrateLegacyTasksIfNeeded() {
  Database& db = requireDatabase();
  auto alive = alive_;
  auto counting = db.query("SELECT COUNT(*) AS count FROM tasks");
  SqlRows rows = co_await std::move(counting);
  if (!*alive) co_return;
  std::int64_t count = rows.empty() ? 0 : rows[0].optionalInteger("count").value_or(0);
  // One stored task is enough to skip the migration, so an old list is never mixed into a table
  // already in use.
  if (count >= 1 || !preferences_) co_return;
  std::optional<std::string> text = preferences_->getString(std::string(kLegacyTasksKey));
  if (!text || text->empty()) co_return;

  // One bad entry fails the whole list before anything is written. Errors end here rather than in
  // load, which then goes on with the tasks the database has.
  try {
    boost::json::value parsed = jsonParse(*text);
    if (!parsed.is_array()) throw FormatError("invalid_legacy_tasks");
    std::vector<TransferTask> tasks;
    for (const auto& element : parsed.as_array()) {
      if (!element.is_object()) throw FormatError("invalid_legacy_task");
      tasks.push_back(TransferTask::fromJson(element.as_object()));
    }
    // Writes rows without updating StoredState; the reload at the end of load builds it from the
    // table.
    auto job = [tasks](SqlConnection& c) {
      c.transaction([&](SqlConnection& t) {
        // A task listed twice ends with the later entry and only its files.
        for (const auto& task : tasks) {
          writeTaskRow(t, task);
          rewriteFileRows(t, task);
        }
      });
    };
    auto migrating = db.run(std::move(job));
    co_await std::move(migrating);
    if (!*alive) co_return;
    // Removed only after the commit. If the program ends in between, the next start finds the
    // tasks in the table and does not import them again.
    preferences_->remove(std::string(kLegacyTasksKey));
    logInfo("Moved " + std::to_string(tasks.size()) +
            " tasks from the legacy preference list to the database");
  } catch (const std::exception& error) {
    logWarning("Legacy task list not migrated (kept for the next start): " + errorText(error));
  }
}

boost::asio::awaitable<void> TaskRepository::recoverInterruptedTasks() {
  Database& db = requireDatabase();
  auto alive = alive_;
  auto job = [](SqlConnection& c) { recoverOnWorker(c); };
  auto recovering = db.run(std::move(job));
  co_await std::move(recovering);
  if (!*alive) co_return;
  co_await reload();
}

boost::asio::awaitable<void> TaskRepository::reload() {
  Database& db = requireDatabase();
  auto alive = alive_;
  // StoredState and the returned tasks come from the same job, so no write can slip in between the
  // two.
  auto job = [state = stored_](SqlConnection& c) { return reloadOnWorker(c, *state); };
  auto reading = db.run(std::move(job));
  std::vector<TransferTask> tasks = co_await std::move(reading);
  if (!*alive) co_return;
  tasks_ = std::move(tasks);
  notifyListeners();
}

void TaskRepository::replaceInMemory(TransferTask task) {
  auto same = std::find_if(tasks_.begin(), tasks_.end(),
                           [&](const TransferTask& t) { return t.taskId == task.taskId; });
  if (same != tasks_.end()) {
    // Freeing the previous list of a large task takes milliseconds: leave that to the database worker.
    if (same->files != task.files && same->fileList().size() >= kReleaseOnWorkerFiles && database_) {
      // Moving the list out leaves this entry without files, which is fine because it is erased
      // right after.
      database_->releaseOnWorker(std::move(same->files));
    }
    tasks_.erase(same);
  }
  // Newest first; among equal times the replaced task goes after the others.
  auto position = std::find_if(tasks_.begin(), tasks_.end(),
                               [&](const TransferTask& t) { return t.updatedAt < task.updatedAt; });
  // With the times 30, 20, 10, a task of time 20 goes in before the 10. Without an older task it
  // goes to the end.
  tasks_.insert(position, std::move(task));
  notifyListeners();
}

// The shared path of the task writes. The database comes first: a failed job throws at the
// co_await, and the in-memory list keeps the previous task.
boost::asio::awaitable<void> TaskRepository::applyTaskWrite(TransferTask task, TaskWriteJob job) {
  Database& db = requireDatabase();
  auto alive = alive_;
  auto writing = db.run(std::move(job));
  WriteOutcome outcome = co_await std::move(writing);
  if (!*alive || !outcome.applied) co_return;
  // The in-memory task holds what the database now holds.
  task.files = std::move(outcome.files);
  replaceInMemory(std::move(task));
}

boost::asio::awaitable<void> TaskRepository::upsert(TransferTask task) {
  // The job takes a copy because the task itself moves on to applyTaskWrite and becomes the
  // in-memory entry.
  auto job = [state = stored_, task](SqlConnection& c) { return upsertOnWorker(c, *state, task); };
  return applyTaskWrite(std::move(task), std::move(job));
}

boost::asio::awaitable<void> TaskRepository::persistTaskState(TransferTask task) {
  auto job = [state = stored_, task](SqlConnection& c) { return persistStateOnWorker(c, *state, task); };
  return applyTaskWrite(std::move(task), std::move(job));
}

boost::asio::awaitable<void> TaskRepository::persistFileUpdates(TransferTask task,
                                                                std::vector<std::int64_t> fileIndices) {
  // The indices are checked against the length of the task's own list, so this has to happen
  // before the task is moved away below.
  auto job = [state = stored_, task,
              indices = distinctIndices(std::move(fileIndices), task.fileList().size())](SqlConnection& c) {
    return persistFilesOnWorker(c, *state, task, indices);
  };
  return applyTaskWrite(std::move(task), std::move(job));
}

// An index outside the task's list is filtered out; for a stored task, only the task row is then
// written.
boost::asio::awaitable<void> TaskRepository::persistFileUpdate(TransferTask task, std::int64_t fileIndex) {
  return persistFileUpdates(std::move(task), std::vector<std::int64_t>(1, fileIndex));
}

boost::asio::awaitable<void> TaskRepository::remove(std::string taskId) {
  Database& db = requireDatabase();
  auto alive = alive_;
  auto job = [state = stored_, taskId](SqlConnection& c) {
    SqlParams params(1, sqlText(taskId));
    // The file rows go with the task through the foreign key cascade. An unknown identifier
    // changes no row and is no error, yet it is still marked as removed.
    c.execute("DELETE FROM tasks WHERE task_id = ?", params);
    // Both changes follow the delete, so a failed statement leaves the task known and open to
    // writes.
    state->tasks.erase(taskId);
    state->removed.insert(taskId);
  };
  auto deleting = db.run(std::move(job));
  co_await std::move(deleting);
  if (!*alive) co_return;
  std::erase_if(tasks_, [&](const TransferTask& t) { return t.taskId == taskId; });
  notifyListeners();
}

boost::asio::awaitable<std::unordered_map<std::string, std::string>> TaskRepository::findFingerprints(
    std::vector<FingerprintLookup> lookups) {
  // A later lookup of a location replaces an earlier one; locations keep their first-seen order.
  std::vector<std::string> order;
  std::unordered_map<std::string, FingerprintLookup> byPath;
  for (auto& lookup : lookups) {
    auto [entry, inserted] = byPath.insert_or_assign(lookup.source, lookup);
    if (inserted) order.push_back(lookup.source);
  }
  // An empty question is answered before the database is required, so it works even before load.
  if (order.empty()) co_return std::unordered_map<std::string, std::string>{};
  Database& db = requireDatabase();
  auto job = [order = std::move(order), byPath = std::move(byPath)](SqlConnection& c) {
    std::unordered_map<std::string, std::string> found;
    // Fixed-size chunks keep one prepared statement; the unused places hold NULL, which matches no path.
    for (std::size_t start = 0; start < order.size(); start += kFingerprintChunk) {
      SqlParams params(kFingerprintChunk, SqlValue(nullptr));
      std::size_t end = std::min(order.size(), start + kFingerprintChunk);
      for (std::size_t i = start; i < end; ++i) params[i - start] = SqlValue(order[i]);
      SqlRows rows = c.query(findFingerprintsSql(), params);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        try {
          // The positions 0 to 3 follow the column list in findFingerprintsSql; change both
          // together.
          SqlRow row = rows[r];
          std::string path = row.text(std::size_t{0});
          auto lookup = byPath.find(path);
          if (lookup == byPath.end()) continue;
          // The source has changed since the row was written, so the location is missing from the
          // result, just like one that was never cached.
          if (row.integer(std::size_t{1}) != lookup->second.size ||
              row.integer(std::size_t{2}) != lookup->second.modifiedAt) {
            continue;
          }
          found[path] = row.text(std::size_t{3});
        } catch (const FormatError&) {
          // A damaged cache row is no fingerprint; the caller computes it again.
        }
      }
    }
    return found;
  };
  auto querying = db.run(std::move(job));
  co_return co_await std::move(querying);
}

boost::asio::awaitable<void> TaskRepository::upsertFingerprints(std::vector<FingerprintRecord> records) {
  if (records.empty()) co_return;
  Database& db = requireDatabase();
  // Read before the job is queued: the worker does not touch the clock, and all records of one
  // call get the same time.
  const std::int64_t now = toEpochMillis(toDateTime(clock_.systemNow()));
  auto job = [records = std::move(records), now](SqlConnection& c) {
    static constexpr std::string_view sql =
        "INSERT INTO fingerprint_cache (path, size, modified_at, fingerprint, last_used_at) VALUES (?, ?, ?, "
        "?, ?) "
        "ON CONFLICT(path) DO UPDATE SET size = excluded.size, modified_at = excluded.modified_at, "
        "fingerprint = excluded.fingerprint, last_used_at = excluded.last_used_at";
    // All records are stored or none. If a location occurs twice, the later record overwrites the
    // earlier one.
    c.transaction([&](SqlConnection& t) {
      for (const auto& record : records) {
        SqlParams params;
        params.reserve(5);
        params.emplace_back(record.source);
        params.emplace_back(record.size);
        params.emplace_back(record.modifiedAt);
        params.emplace_back(record.fingerprint);
        params.emplace_back(now);
        t.execute(sql, params);
      }
    });
  };
  auto writing = db.run(std::move(job));
  co_await std::move(writing);
}

void TaskRepository::dispose() {
  // Jobs already submitted still run before the connection closes; later ones fail with
  // StateError. The pointer is empty when load has not opened the database.
  if (database_) database_->close();
  ChangeNotifier::dispose();
}

}  // namespace marrobel::store

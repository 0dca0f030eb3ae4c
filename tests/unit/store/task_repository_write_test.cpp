// Writing tasks: the diff of file rows, partial writes, removal, and the rules that keep stored tasks whole.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>

#include "app/services/store/task_repository.hpp"
#include "unit/store/task_store_fixture.hpp"

#include "app/services/store/imports.hpp"
namespace marrobel {
using namespace marrobel::store;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::at;
using testing::makeFile;
using testing::makeTask;
using testing::RowChangeRecorder;
using testing::TaskStoreTest;
using testing::withFile;
using testing::withStatus;

// SetUp opens a store and hooks the recorder to its database, so a test can count the rows a write
// really touched. The tests take those counts before they call storedVersion, which opens the
// store again.
class TaskWriteTest : public TaskStoreTest {
 protected:
  void SetUp() override {
    reopen();
    run(recorder.install(repo->database()));
  }

  // file_index of each row of the task, by rowid.
  std::map<std::int64_t, std::int64_t> fileIndexByRowid(const std::string& taskId) {
    // The recorder reports a change by rowid only, and this map turns it back into a file index.
    // An UPDATE keeps the rowid, so a map taken before the write still fits afterwards.
    SqlRows rows = query("SELECT rowid AS id, file_index FROM task_files WHERE task_id = ?", {taskId});
    std::map<std::int64_t, std::int64_t> result;
    for (std::size_t i = 0; i < rows.size(); ++i)
      result[rows[i].integer("id")] = rows[i].integer("file_index");
    return result;
  }
  // The operation is one of SQLite's codes SQLITE_INSERT, SQLITE_UPDATE or SQLITE_DELETE, as its
  // update hook reports them.
  int countOps(const std::string& table, int operation) {
    int n = 0;
    for (const auto& change : recorder.on(table)) n += change.operation == operation ? 1 : 0;
    return n;
  }
  // The store as a later run sees it.
  std::optional<TransferTask> storedVersion(const std::string& taskId) { return reopen().find(taskId); }

  // Nothing of the operation runs before core does, so several calls in a row queue up in that
  // order. The detached token drops an exception, which is why tests using spawn check the outcome
  // in the store.
  void spawn(boost::asio::awaitable<void> operation) {
    boost::asio::co_spawn(core, std::move(operation), boost::asio::detached);
  }
  void runAll() {
    // An io_context that ran out of work is stopped, and run would return at once without this
    // restart.
    core.restart();
    core.run();
  }

  RowChangeRecorder recorder;
};

// Writing file rows is the costly part for long lists, so an upsert compares the lists and writes
// only what differs. If an identifier moves or the length changes, all rows are replaced.
TEST_F(TaskWriteTest, UpsertWritesOnlyTheFileRowsItMust) {
  const TransferTask stored = makeTask("t", 5);
  run(repo->upsert(stored));
  EXPECT_EQ(countOps("tasks", SQLITE_INSERT), 1);
  EXPECT_EQ(countOps("task_files", SQLITE_INSERT), 5);

  struct Case {
    std::string name;
    TransferTask next;
    int updates, deletes, inserts;
  };
  TransferFile changed = stored.fileList()[2].copyWith({.acknowledgedBytes = 50});
  std::vector<TransferFile> swapped = stored.fileList().toVector();
  // Files 0 and 1 trade identifiers. Updating the rows one by one would break UNIQUE (task_id,
  // file_id) at the first one, as its new identifier is still in the other row. Deleting all five
  // and inserting five avoids that.
  std::swap(swapped[0], swapped[1]);
  TransferTask reordered = stored;
  reordered.files = makeTransferFileList(swapped);
  std::vector<TransferFile> longer = stored.fileList().toVector();
  // The new file gets index 5, the next free one. The five old rows are deleted and six inserted,
  // so the expected counts are 5 and 6.
  longer.push_back(makeFile("t", 5));
  TransferTask grown = stored;
  grown.files = makeTransferFileList(longer);

  // Each case starts from the stored five files.
  const std::vector<Case> cases = {
      {"same list, new status", withStatus(stored, TransferTaskStatus::paused, 2000), 0, 0, 0},
      {"equal copy of the list", withFile(stored, 0, stored.fileList()[0], 2000), 0, 0, 0},
      {"one file changed", withFile(stored, 2, changed, 2000), 1, 0, 0},
      {"identifiers reordered", reordered, 0, 5, 5},
      {"one file more", grown, 0, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This brings the task back to the five stored files after the case before. The recorder is
    // cleared only after it, so just the next upsert is counted.
    run(repo->upsert(stored));
    recorder.changes.clear();
    run(repo->upsert(c.next));
    EXPECT_EQ(countOps("task_files", SQLITE_UPDATE), c.updates);
    EXPECT_EQ(countOps("task_files", SQLITE_DELETE), c.deletes);
    EXPECT_EQ(countOps("task_files", SQLITE_INSERT), c.inserts);
    // The task row is updated in place, never deleted (a delete would cascade to the file rows).
    EXPECT_EQ(countOps("tasks", SQLITE_DELETE), 0);
    // The task row is written even when no file differs, as its status or time may have changed.
    EXPECT_EQ(countOps("tasks", SQLITE_UPDATE), 1);
    EXPECT_EQ(repo->find("t")->fileList(), c.next.fileList());
  }
  run(repo->upsert(withFile(stored, 2, changed, 3000)));
  auto later = storedVersion("t");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->fileList()[2].acknowledgedBytes, 50);
  EXPECT_EQ(later->updatedAt, at(3000));
}

TEST_F(TaskWriteTest, UpsertOfAnUnknownTaskInsertsEverything) {
  int notifications = 0;
  std::optional<TransferTask> seen;
  // Looking up the task inside the callback shows that memory is already replaced when listeners
  // are told, and that calling find from there works.
  auto listener = repo->addListener([&] {
    ++notifications;
    seen = repo->find("new");
  });
  run(repo->upsert(makeTask("new", 3)));
  EXPECT_EQ(countOps("tasks", SQLITE_INSERT), 1);
  EXPECT_EQ(countOps("task_files", SQLITE_INSERT), 3);
  // One write gives one notification, although it inserted four rows.
  EXPECT_EQ(notifications, 1);
  ASSERT_TRUE(seen);  // the listener already sees the stored task
  EXPECT_EQ(seen->fileList().size(), 3u);
}

TEST_F(TaskWriteTest, PersistTaskStateWritesOnlyTheTaskRow) {
  const TransferTask stored = makeTask("t", 3);
  run(repo->upsert(stored));
  // Kept to compare the list object itself later: a state write must leave it in place, without
  // building a copy.
  const TransferFileList inMemory = repo->find("t")->files;
  recorder.changes.clear();

  // The task handed in also carries a changed file. Its 99 bytes must reach neither memory nor the
  // database, because this call is for the task row alone.
  TransferTask next = withFile(stored, 1, stored.fileList()[1].copyWith({.acknowledgedBytes = 99}), 2000);
  next.status = TransferTaskStatus::paused;
  next.errorMessage = "Paused by peer";
  run(repo->persistTaskState(next));

  EXPECT_TRUE(recorder.on("task_files").empty());
  EXPECT_EQ(countOps("tasks", SQLITE_UPDATE), 1);
  auto task = repo->find("t");
  EXPECT_EQ(task->files, inMemory);  // the very same list
  EXPECT_EQ(task->status, TransferTaskStatus::paused);
  EXPECT_EQ(task->errorMessage, "Paused by peer");
  auto later = storedVersion("t");
  EXPECT_EQ(later->status, TransferTaskStatus::paused);
  EXPECT_EQ(later->fileList()[1].acknowledgedBytes, 0);
}

TEST_F(TaskWriteTest, PersistFileUpdatesWritesListedRowsInOrderAndMergesOnlyThose) {
  const TransferTask stored = makeTask("t", 4);
  run(repo->upsert(stored));
  // The map must be read before the write, while each rowid is known to belong to its index.
  auto rowIndex = fileIndexByRowid("t");
  recorder.changes.clear();

  std::vector<TransferFile> files = stored.fileList().toVector();
  for (auto& file : files) file = file.copyWith({.acknowledgedBytes = 7});
  TransferTask given = stored;
  given.files = makeTransferFileList(files);
  given.updatedAt = at(2000);
  // The list is sorted, freed of duplicates and cut to valid indexes: 3, 1, 3, -1, 99 becomes 1, 3
  // for a task of four files. All four files in the given task have 7 bytes, so an unlisted one
  // that slipped in would show.
  run(repo->persistFileUpdates(given, {3, 1, 3, -1, 99}));

  std::vector<std::int64_t> written;
  for (const auto& change : recorder.on("task_files")) {
    EXPECT_EQ(change.operation, SQLITE_UPDATE);
    written.push_back(rowIndex.at(change.rowid));
  }
  EXPECT_EQ(written, (std::vector<std::int64_t>{1, 3}));
  const std::vector<TransferFile> memory = repo->find("t")->fileList().toVector();
  // Only the odd indexes 1 and 3 were listed; 0 and 2 keep their old value of 0.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(memory[i].acknowledgedBytes, i % 2 == 1 ? 7 : 0) << i;
  EXPECT_EQ(storedVersion("t")->fileList(), memory);
}

TEST_F(TaskWriteTest, PersistFileUpdatesOfAnEditedLargeListKeepsOnlyTheListedChanges) {
  // The list is kept in chunks of this many files, and the test needs three of them: two with
  // listed changes and one that should stay untouched.
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  const TransferTask stored = makeTask("t", static_cast<int>(3 * kChunk));
  run(repo->upsert(stored));

  // The usual checkpoint: only listed files changed, so memory keeps the caller's list itself.
  TransferFileEdit listed(stored.files);
  // Index 5 lies in the first chunk and kChunk + 1 in the second, so the listed changes span two
  // chunks.
  listed.change(5).acknowledgedBytes = 5;
  listed.change(kChunk + 1).acknowledgedBytes = 6;
  TransferTask given = stored;
  given.files = listed.finish();
  run(repo->persistFileUpdates(given, {static_cast<std::int64_t>(kChunk + 1), 5}));
  // Comparing the pointers proves that the caller's list was taken over without a copy. That is
  // correct only because it differs from the stored one in the listed files alone.
  EXPECT_EQ(repo->find("t")->files.get(), given.files.get());

  // A file changed outside the listed ones (in another chunk, and in the chunk of a listed one) is not
  // taken: memory and the database get only the listed change.
  TransferFileEdit unlisted(given.files);
  // This index is in the third chunk, where nothing is listed. File 6 below shares the first chunk
  // with the listed file 7, so a merge that took over whole chunks would let its 9 bytes in.
  unlisted.change(2 * kChunk + 3).acknowledgedBytes = 9;
  unlisted.change(6).acknowledgedBytes = 9;
  unlisted.change(7).acknowledgedBytes = 8;
  TransferTask mixed = given;
  mixed.files = unlisted.finish();
  run(repo->persistFileUpdates(mixed, {7}));
  const auto memory = repo->find("t");
  EXPECT_EQ(memory->fileList()[7].acknowledgedBytes, 8);
  EXPECT_EQ(memory->fileList()[6].acknowledgedBytes, 0);
  EXPECT_EQ(memory->fileList()[2 * kChunk + 3].acknowledgedBytes, 0);
  // The values 5 and 6 from the earlier checkpoint must survive the merge, since it starts from
  // what memory holds.
  EXPECT_EQ(memory->fileList()[5].acknowledgedBytes, 5);
  EXPECT_EQ(memory->fileList()[kChunk + 1].acknowledgedBytes, 6);
  EXPECT_EQ(storedVersion("t")->fileList(), memory->fileList());
}

// Only the task is removed by name; its file rows go through the foreign key.
TEST_F(TaskWriteTest, RemoveCascadesToFilesAndAlwaysNotifies) {
  run(repo->upsert(makeTask("t", 3)));
  int notifications = 0;
  auto listener = repo->addListener([&] { ++notifications; });
  run(repo->remove("t"));
  EXPECT_EQ(notifications, 1);
  EXPECT_FALSE(repo->find("t"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files"), 0);
  // Removing an unknown task is no error and still notifies, so a caller need not check first
  // whether the task exists.
  run(repo->remove("never-stored"));
  EXPECT_EQ(notifications, 2);
}

TEST_F(TaskWriteTest, TasksAreNewestFirstAndCopiesDoNotChange) {
  run(repo->upsert(makeTask("a", 0, 1000)));
  run(repo->upsert(makeTask("b", 0, 3000)));
  run(repo->upsert(makeTask("c", 0, 2000)));
  // This copy is taken before the next write and must keep its order of b, c, a.
  auto snapshot = repo->tasks();
  // The new update time of 4000 moves "a" from last place to first. The order has to follow each
  // write, and not only a load.
  run(repo->persistTaskState(withStatus(makeTask("a", 0, 1000), TransferTaskStatus::paused, 4000)));
  std::vector<std::string> order;
  for (const auto& t : repo->tasks()) order.push_back(t.taskId);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> before;
  for (const auto& t : snapshot) before.push_back(t.taskId);
  EXPECT_EQ(before, (std::vector<std::string>{"b", "c", "a"}));
  order.clear();
  for (const auto& t : reopen().tasks()) order.push_back(t.taskId);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

// --- Rules that keep stored tasks whole
// -------------------------------------------------------------------------

TEST_F(TaskWriteTest, RemovedTaskIsNotBroughtBackByLateWrites) {
  const TransferTask task = makeTask("t", 3);
  run(repo->upsert(task));
  run(repo->remove("t"));
  // The repository remembers removed tasks. Without that, these late writes would look like writes
  // for a task it never held, which are stored whole, and the task would come back.
  run(repo->persistTaskState(withStatus(task, TransferTaskStatus::paused, 2000)));
  run(repo->persistFileUpdate(withFile(task, 1, task.fileList()[1].copyWith({.acknowledgedBytes = 5}), 2000),
                              1));
  EXPECT_FALSE(repo->find("t"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files"), 0);

  // A whole new store of the task is a new task.
  run(repo->upsert(task));
  // A full upsert lifts the mark of the removal and writes all three files again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files WHERE task_id = 't'"), 3);
}

// Writes issued in a row without waiting, even when the removal is only queued.
TEST_F(TaskWriteTest, LateWritesQueuedAfterARemovalAreDropped) {
  const TransferTask task = makeTask("t", 3);
  run(repo->upsert(task));
  // Neither call has started when the other is made, so the second can't be refused on the ground
  // of a finished removal. It must still be dropped when its turn comes after the removal.
  spawn(repo->remove("t"));
  spawn(repo->persistFileUpdate(
      withFile(task, 0, task.fileList()[0].copyWith({.acknowledgedBytes = 1}), 2000), 0));
  runAll();
  EXPECT_FALSE(repo->find("t"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files"), 0);
}

// Completed and canceled are final for partial writes. A checkpoint still under way when the
// transfer ends must not make it look live again.
TEST_F(TaskWriteTest, FinishedTaskIsNotMovedBackByLateWrites) {
  for (TransferTaskStatus final : {TransferTaskStatus::completed, TransferTaskStatus::canceled}) {
    SCOPED_TRACE(TransferTaskStatusValue::value(final));
    const TransferTask task = withStatus(makeTask("t", 2), final, 2000);
    run(repo->upsert(task));
    TransferTask checkpoint = withFile(task, 0, task.fileList()[0].copyWith({.acknowledgedBytes = 60}), 3000);
    checkpoint.status = TransferTaskStatus::transferring;
    run(repo->persistFileUpdate(checkpoint, 0));
    run(repo->persistTaskState(withStatus(task, TransferTaskStatus::waitingConnection, 3000)));
    EXPECT_EQ(repo->find("t")->status, final);
    // The bytes stay at 0 as well: the late write is dropped as a whole, not just its status.
    EXPECT_EQ(repo->find("t")->fileList()[0].acknowledgedBytes, 0);
    auto stored = storedVersion("t");
    EXPECT_EQ(stored->status, final);
    EXPECT_EQ(stored->fileList()[0].acknowledgedBytes, 0);

    // A write that keeps the status still goes through.
    TransferTask note = task;
    // This copy keeps the final status and changes only the error text, which is why it is let
    // through.
    note.errorMessage = "Source removed";
    run(repo->persistTaskState(note));
    EXPECT_EQ(storedVersion("t")->errorMessage, "Source removed");
    run(repo->remove("t"));
    run(repo->upsert(makeTask("other", 0)));  // a fresh repository forgets removals only by reopening
  }
}

// Direction, instance and both keys say whose transfer a task is. They are fixed once stored, so a
// write with the same task id but another peer can't take the task over.
TEST_F(TaskWriteTest, WriteForAnotherPeerOrDirectionIsRefused) {
  const TransferTask stored = makeTask("t", 2);
  run(repo->upsert(stored));
  struct Case {
    std::string name;
    std::function<void(TransferTask&)> change;
  };
  const std::vector<Case> cases = {
      {"direction", [](TransferTask& t) { t.direction = TransferDirection::incoming; }},
      {"instance", [](TransferTask& t) { t.destinationInstanceId = "instance-evil"; }},
      {"device key", [](TransferTask& t) { t.destinationDeviceKey = "device-key-evil"; }},
      {"identity key", [](TransferTask& t) { t.destinationIdentityPublicKey = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused task also has one file instead of two and a later time. If any part were taken
    // before the check, the comparison with the stored task would fail.
    TransferTask hostile = makeTask("t", 1, 5000);
    c.change(hostile);
    EXPECT_THROW(run(repo->upsert(hostile)), StateError);
    EXPECT_THROW(run(repo->persistTaskState(hostile)), StateError);
    EXPECT_THROW(run(repo->persistFileUpdate(hostile, 0)), StateError);
    // The whole task is compared after all three ways of writing, so a partly applied change would
    // be seen.
    EXPECT_EQ(*repo->find("t"), stored);
  }
  // The name may change (a peer renames itself); the identity may not.
  TransferTask renamed = stored;
  renamed.destinationName = "Laptop B (new name)";
  run(repo->upsert(renamed));
  EXPECT_EQ(storedVersion("t")->destinationName, "Laptop B (new name)");
  EXPECT_EQ(storedVersion("t")->fileList(), stored.fileList());
}

// The diff of an upsert is taken against what the database holds when the write runs, not against an
// in-memory version that an earlier, still queued write is about to replace.
TEST_F(TaskWriteTest, QueuedWritesApplyInOrderAndMemoryMatchesTheDatabase) {
  const TransferTask original = makeTask("t", 4);
  run(repo->upsert(original));

  TransferTask checkpoint =
      withFile(original, 3, original.fileList()[3].copyWith({.acknowledgedBytes = 80}), 2000);
  // Built from the original, so file 3 is at 0 bytes here although the checkpoint ahead in the
  // queue puts it at 80. Compared with memory as it is when queued, file 3 would seem unchanged
  // and the database would keep 80. Compared when the write runs, 80 is seen and set back to 0.
  TransferTask reset = withFile(original, 0, original.fileList()[0].copyWith({.fingerprint = "fp"}), 3000);
  spawn(repo->persistFileUpdate(checkpoint, 3));
  spawn(repo->upsert(reset));  // built from the older version: file 3 back at 0 bytes
  spawn(repo->persistTaskState(withStatus(reset, TransferTaskStatus::paused, 4000)));
  spawn(repo->persistTaskState(withStatus(reset, TransferTaskStatus::waitingConnection, 5000)));
  runAll();

  auto memory = repo->find("t");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->fileList()[3].acknowledgedBytes, 0);
  EXPECT_EQ(memory->fileList()[0].fingerprint, "fp");
  EXPECT_EQ(memory->status, TransferTaskStatus::waitingConnection);
  // Copied before storedVersion opens the store again, so that the database is compared with the
  // memory of the run that wrote it.
  const TransferTask inMemory = *memory;
  auto stored = storedVersion("t");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, inMemory);
}

TEST_F(TaskWriteTest, WriteThatFindsNoRowToChangeFailsAndRollsBack) {
  const TransferTask stored = makeTask("t", 3);
  run(repo->upsert(stored));
  // The row is deleted past the repository, which still counts three files. The later update of
  // file 2 then changes no row, and that has to be an error instead of a silent loss.
  run(repo->database().execute("DELETE FROM task_files WHERE task_id = 't' AND file_index = 2"));
  TransferTask next = withFile(stored, 2, stored.fileList()[2].copyWith({.acknowledgedBytes = 9}), 2000);
  next.status = TransferTaskStatus::paused;
  EXPECT_THROW(run(repo->upsert(next)), StateError);
  EXPECT_EQ(repo->find("t")->status, TransferTaskStatus::transferring);
  // The status is part of the same transaction as the file row, so it must be rolled back with it;
  // memory changes only after the database has taken the write.
  EXPECT_EQ(query("SELECT status FROM tasks")[0].text("status"), "transferring");
}

TEST_F(TaskWriteTest, FileRowConflictFailsInsteadOfReplacingAnotherFile) {
  const TransferTask stored = makeTask("t", 3);
  run(repo->upsert(stored));
  // File 1 claims file 0's identifier: a replace would silently delete file 0's row.
  TransferFile clash = stored.fileList()[1];
  clash.id = stored.fileList()[0].id;
  // The UNIQUE constraint on task and file identifier refuses the row. The error reaches the
  // caller, and all three rows and the list in memory stay as they were.
  EXPECT_THROW(run(repo->persistFileUpdate(withFile(stored, 1, clash, 2000), 1)), DatabaseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files WHERE task_id = 't'"), 3);
  EXPECT_EQ(repo->find("t")->fileList(), stored.fileList());
  EXPECT_EQ(storedVersion("t")->fileList(), stored.fileList());
}

TEST_F(TaskWriteTest, PartialWritesNeverLeaveATaskWithMissingFiles) {
  // A task the store never held is stored whole by either partial write.
  run(repo->persistTaskState(makeTask("state-first", 3)));
  // Only file 2 is named, yet all four are stored. Writing just that row would leave a gap in the
  // indexes, and a task with a gap is skipped at the next load.
  run(repo->persistFileUpdate(makeTask("files-first", 4), 2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files WHERE task_id = 'state-first'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files WHERE task_id = 'files-first'"), 4);

  // An index beyond the stored list is not written, even when the given task has that file.
  const TransferTask stored = makeTask("t", 2);
  run(repo->upsert(stored));
  TransferTask longer = makeTask("t", 4, 2000);
  // Index 1 is within the two stored files and is written. Index 3 exists only in the given task;
  // writing it would leave index 2 missing.
  run(repo->persistFileUpdates(longer, {1, 3}));
  EXPECT_EQ(count("SELECT MAX(file_index) FROM task_files WHERE task_id = 't'"), 1);
  EXPECT_EQ(repo->find("t")->fileList().size(), 2u);
  EXPECT_EQ(storedVersion("t")->fileList().size(), 2u);
}

// Disposing does not wait for the database, and yet every write already made reaches the file.
TEST_F(TaskWriteTest, DisposeDrainsQueuedWrites) {
  const TransferTask original = makeTask("t", 50);
  run(repo->upsert(original));
  // Each step builds on the one before, so write number i carries the bytes of files 0 to i but
  // lists only file i. All fifty writes must therefore arrive for every file to show 100.
  TransferTask current = original;
  for (int i = 0; i < 50; ++i) {
    current = withFile(current, static_cast<std::size_t>(i),
                       current.fileList()[static_cast<std::size_t>(i)].copyWith({.acknowledgedBytes = 100}),
                       2000 + i);
    spawn(repo->persistFileUpdate(current, i));
  }
  // Queued last and for another task, this shows that the end of the queue is written too.
  spawn(repo->upsert(makeTask("late", 2)));
  core.restart();
  // Unlike run, poll does only the work that is ready and then returns, so the writes are handed
  // over but their results need not be back.
  core.poll();  // every write has been submitted
  repo->dispose();
  repo.reset();
  // The coroutines still waiting are resumed here, after the repository is gone, so finishing them
  // must not depend on it.
  runAll();

  // Opening the file again is the proof, because the earlier memory no longer exists.
  auto& store = reopen();
  ASSERT_TRUE(store.find("late"));
  auto stored = store.find("t");
  ASSERT_TRUE(stored);
  for (const auto& file : stored->fileList()) EXPECT_EQ(file.acknowledgedBytes, 100) << file.id;
}

}  // namespace
}  // namespace marrobel

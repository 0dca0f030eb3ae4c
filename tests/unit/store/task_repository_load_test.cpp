// Opening the task store: schema, upgrades, legacy migration, recovery and reading stored rows.

#include <boost/json/serialize.hpp>

#include "app/services/store/task_repository.hpp"
#include "unit/store/task_store_fixture.hpp"

#include "app/services/store/imports.hpp"
namespace marrobel {
using namespace marrobel::store;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::at;
using testing::makeTask;
using testing::rawExec;
using testing::TaskStoreTest;

std::vector<std::string> columnsOf(SqlRows rows) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < rows.size(); ++i) names.push_back(rows[i].text("name"));
  return names;
}

// This is the order of a freshly created table. An upgraded one holds the same fifteen names in
// another order, because SQLite can only append columns: destination_device_key is sixth here but
// fourth from the end or later there. The checks below index by these positions: 5 is
// destination_device_key, 9 save_directory, 12 delivery_mode.
const std::vector<std::string> kTaskColumns = {"task_id",
                                               "created_at",
                                               "updated_at",
                                               "destination_instance_id",
                                               "destination_name",
                                               "destination_device_key",
                                               "destination_identity_public_key",
                                               "status",
                                               "direction",
                                               "save_directory",
                                               "error_message",
                                               "manifest_digest",
                                               "delivery_mode",
                                               "destination_folder_id",
                                               "destination_folder_name"};
// The last four names differ in order from an upgraded table, where relative_path comes after
// resource_role. Code that reads stored rows therefore has to go by column name and not by
// position.
const std::vector<std::string> kFileColumns = {
    "task_id",     "file_index",  "file_id",       "name",          "local_path",         "size",
    "mime_type",   "sha256",      "fingerprint",   "modified_at",   "acknowledged_bytes", "skipped",
    "disposition", "output_name", "storage_label", "relative_path", "resource_group_id",  "resource_role"};

TEST_F(TaskStoreTest, FreshDatabaseHasExactlyTheSchemaAtVersionSix) {
  auto& store = reopen();
  EXPECT_TRUE(std::filesystem::exists(databaseFile()));  // the missing folder was created
  EXPECT_EQ(count("PRAGMA user_version"), 6);

  // The filter drops the automatic indexes SQLite makes for PRIMARY KEY and UNIQUE, whose names
  // start with sqlite_. Sorting by name fixes the order, so the list can be compared as a whole
  // and an extra table or index fails the test.
  SqlRows objects =
      query("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    names.push_back(objects[i].text("type") + ":" + objects[i].text("name") + "@" +
                    objects[i].text("tbl_name"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"table:fingerprint_cache@fingerprint_cache",
                                             "index:fingerprint_content@fingerprint_cache",
                                             "table:task_files@task_files",
                                             "index:task_files_task_state@task_files", "table:tasks@tasks"}));

  EXPECT_EQ(columnsOf(query("PRAGMA table_info(tasks)")), kTaskColumns);
  EXPECT_EQ(columnsOf(query("PRAGMA table_info(task_files)")), kFileColumns);
  EXPECT_EQ(columnsOf(query("PRAGMA table_info(fingerprint_cache)")),
            (std::vector<std::string>{"path", "size", "modified_at", "fingerprint", "last_used_at"}));

  // Types, NOT NULL and defaults of the task table.
  SqlRows info = query("PRAGMA table_info(tasks)");
  // Row numbers follow kTaskColumns, which was compared just before. The dflt_value column holds
  // the SQL text of the default, quotes included, so an empty string default reads as two quote
  // characters.
  EXPECT_EQ(info[0].text("type"), "TEXT");
  EXPECT_EQ(info[0].integer("pk"), 1);
  EXPECT_EQ(info[5].integer("notnull"), 1);
  EXPECT_EQ(info[5].text("dflt_value"), "''");
  EXPECT_EQ(info[12].text("dflt_value"), "'immediate'");
  EXPECT_EQ(info[9].integer("notnull"), 0);

  // Keys of task_files: (task_id, file_index) primary, (task_id, file_id) unique, cascade to tasks.
  SqlRows fileInfo = query("PRAGMA table_info(task_files)");
  // The pk column is the place within the primary key, counted from one, and is 0 for a column
  // outside it. Values 1 and 2 prove the order (task_id, file_index), which lets the key's index
  // serve a lookup by task_id alone.
  EXPECT_EQ(fileInfo[0].integer("pk"), 1);
  EXPECT_EQ(fileInfo[1].integer("pk"), 2);
  SqlRows foreign = query("PRAGMA foreign_key_list(task_files)");
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].text("table"), "tasks");
  EXPECT_EQ(foreign[0].text("from"), "task_id");
  EXPECT_EQ(foreign[0].text("to"), "task_id");
  EXPECT_EQ(foreign[0].text("on_delete"), "CASCADE");
  EXPECT_EQ(columnsOf(query("PRAGMA index_info(task_files_task_state)")),
            (std::vector<std::string>{"task_id", "disposition"}));
  EXPECT_EQ(columnsOf(query("PRAGMA index_info(fingerprint_content)")),
            (std::vector<std::string>{"size", "fingerprint"}));
  // SQLite chooses the name of the index behind a UNIQUE constraint, so the loop finds it by
  // origin "u"; "pk" marks the primary key and "c" a CREATE INDEX. Its columns are then read by
  // the name found.
  bool uniqueFileId = false;
  SqlRows indexes = query("PRAGMA index_list(task_files)");
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i].integer("unique") == 1 && indexes[i].text("origin") == "u") {
      uniqueFileId = columnsOf(query("PRAGMA index_info(" + indexes[i].text("name") + ")")) ==
                     std::vector<std::string>{"task_id", "file_id"};
    }
  }
  EXPECT_TRUE(uniqueFileId);
  // Enforcement of foreign keys is a setting of the connection and not of the file. With it off,
  // ON DELETE CASCADE would stay in the schema but deleting a task would leave its file rows
  // behind.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(store.tasks().empty());
}

// The schema of versions 1 and 3, as older builds created it (before the columns the upgrades add).
std::string oldSchema(int version) {
  // Both CREATE TABLE texts are left without a closing parenthesis, so that later columns can be
  // added before the table constraints, which SQL requires after the last column.
  std::string tasks =
      "CREATE TABLE tasks (task_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, updated_at INTEGER NOT "
      "NULL, "
      "destination_instance_id TEXT NOT NULL, destination_name TEXT NOT NULL, status TEXT NOT NULL, "
      "direction TEXT NOT NULL, save_directory TEXT, error_message TEXT, manifest_digest TEXT NOT NULL";
  std::string files =
      "CREATE TABLE task_files (task_id TEXT NOT NULL, file_index INTEGER NOT NULL, file_id TEXT NOT NULL, "
      "name TEXT NOT NULL, local_path TEXT NOT NULL, size INTEGER NOT NULL, mime_type TEXT NOT NULL, "
      "sha256 TEXT NOT NULL, fingerprint TEXT NOT NULL, modified_at INTEGER NOT NULL, "
      "acknowledged_bytes INTEGER NOT NULL, skipped INTEGER NOT NULL, disposition TEXT NOT NULL, output_name "
      "TEXT";
  // The conditions add up: version 1 gets neither addition, version 2 only storage_label, and
  // version 3 that column and the three delivery columns.
  if (version >= 2) files += ", storage_label TEXT";
  if (version >= 3) {
    tasks +=
        ", delivery_mode TEXT NOT NULL DEFAULT 'immediate', destination_folder_id TEXT, "
        "destination_folder_name TEXT";
  }
  // The inserts name only columns that version 1 already has, so the same text fits each version.
  // One file is completed with an output name and one is pending with NULL, which covers both ways
  // a nullable column reads. Setting user_version is what makes load treat the file as an old one.
  return tasks + ");" + files +
         ", PRIMARY KEY (task_id, file_index), UNIQUE (task_id, file_id), "
         "FOREIGN KEY (task_id) REFERENCES tasks(task_id) ON DELETE CASCADE);"
         "CREATE INDEX task_files_task_state ON task_files(task_id, disposition);"
         "CREATE TABLE fingerprint_cache (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
         "modified_at INTEGER NOT NULL, fingerprint TEXT NOT NULL, last_used_at INTEGER NOT NULL);"
         "CREATE INDEX fingerprint_content ON fingerprint_cache(size, fingerprint);"
         "INSERT INTO tasks (task_id, created_at, updated_at, destination_instance_id, destination_name, "
         "status, "
         "direction, manifest_digest) VALUES ('old', 10, 20, 'inst', 'Old PC', 'paused', 'incoming', "
         "'digest');"
         "INSERT INTO task_files (task_id, file_index, file_id, name, local_path, size, mime_type, sha256, "
         "fingerprint, modified_at, acknowledged_bytes, skipped, disposition, output_name) VALUES "
         "('old', 0, 'f0', 'a.txt', '/r/a.txt', 5, 'text/plain', '', '', 7, 5, 0, 'completed', 'a.txt'),"
         "('old', 1, 'f1', 'b.txt', '', 9, 'text/plain', '', '', 8, 0, 0, 'pending', NULL);"
         "PRAGMA user_version = " +
         std::to_string(version) + ";";
}

// Builds a real old file for each case, lets load upgrade it, then checks the layout, the
// carried-over values and a write.
TEST_F(TaskStoreTest, OlderDatabasesUpgradeWithColumnsAppendedInOrder) {
  struct Case {
    int version;
    std::vector<std::string> tasksTail;
    std::vector<std::string> filesTail;
  };
  // Both cases expect the same tails. Version 3 already has the delivery columns and
  // storage_label, and version 1 gets them from the upgrade steps, which run in version order. If
  // a step were moved, the two layouts would part.
  const std::vector<Case> cases = {
      {1,
       {"delivery_mode", "destination_folder_id", "destination_folder_name", "destination_device_key",
        "destination_identity_public_key"},
       {"storage_label", "resource_group_id", "resource_role", "relative_path"}},
      {3,
       {"delivery_mode", "destination_folder_id", "destination_folder_name", "destination_device_key",
        "destination_identity_public_key"},
       {"storage_label", "resource_group_id", "resource_role", "relative_path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    // The repository of the previous case must let go of its database before the folder is deleted
    // beneath it. In the first pass there may be none.
    if (repo) {
      repo->dispose();
      repo.reset();
    }
    // Removing the whole folder also takes any journal files SQLite kept beside the database, so
    // nothing of the last case can leak into the new file.
    std::filesystem::remove_all(dir / "support");
    std::filesystem::create_directories(dir / "support");
    rawExec(databaseFile(), oldSchema(c.version));

    auto& store = reopen();
    EXPECT_EQ(count("PRAGMA user_version"), 6);
    auto tasks = columnsOf(query("PRAGMA table_info(tasks)"));
    auto files = columnsOf(query("PRAGMA table_info(task_files)"));
    // The sizes are asserted first because stepping back from end() is undefined on a shorter
    // vector. For version 1 the sums are 10 + 3 + 2 = 15 task columns and 14 + 1 + 3 = 18 file
    // columns.
    ASSERT_EQ(tasks.size(), 15u);
    ASSERT_EQ(files.size(), 18u);
    EXPECT_EQ(std::vector<std::string>(tasks.end() - 5, tasks.end()), c.tasksTail);
    EXPECT_EQ(std::vector<std::string>(files.end() - 4, files.end()), c.filesTail);

    ASSERT_EQ(store.tasks().size(), 1u);
    const TransferTask task = store.tasks()[0];
    EXPECT_EQ(task.taskId, "old");
    EXPECT_EQ(task.createdAt, at(10));
    EXPECT_EQ(task.updatedAt, at(20));
    // A column added to a table that has rows can be NOT NULL only with a default, so old tasks
    // read an empty key here. The nullable columns added later read as nullopt instead.
    EXPECT_EQ(task.destinationDeviceKey, "");
    EXPECT_EQ(task.destinationIdentityPublicKey, "");
    EXPECT_EQ(task.deliveryMode, TransferDeliveryMode::immediate);
    EXPECT_EQ(task.direction, TransferDirection::incoming);
    // A paused task is not a live one, so the recovery done by load leaves its status and its
    // update time of 20 alone.
    EXPECT_EQ(task.status, TransferTaskStatus::paused);
    ASSERT_EQ(task.fileList().size(), 2u);
    EXPECT_EQ(task.fileList()[0].disposition, TransferFileDisposition::completed);
    EXPECT_EQ(task.fileList()[0].outputName, "a.txt");
    EXPECT_EQ(task.fileList()[1].relativePath, std::nullopt);
    EXPECT_EQ(task.fileList()[1].storageLabel, std::nullopt);

    // An upgraded database takes writes of every column.
    TransferTask changed = task;
    changed.destinationFolderName = "Inbox";
    run(store.upsert(changed));
    EXPECT_EQ(query("SELECT destination_folder_name FROM tasks")[0].text("destination_folder_name"), "Inbox");
  }
}

// The table has a single column on purpose: load has to stop at the version number before it tries
// to read or upgrade a layout it does not know.
TEST_F(TaskStoreTest, DatabaseOfANewerVersionStopsLoadWithAClearMessage) {
  std::filesystem::create_directories(dir / "support");
  rawExec(databaseFile(), "CREATE TABLE tasks (task_id TEXT PRIMARY KEY); PRAGMA user_version = 7;");
  repo = makeRepository();
  // The text of the message matters here, so the exception is caught by hand. FAIL is reached only
  // if load returns, and an exception of another type still fails the test.
  try {
    run(repo->load());
    FAIL() << "load accepted a newer database";
  } catch (const StateError& error) {
    EXPECT_NE(std::string(error.what()).find("schema version 7, newer than version 6"), std::string::npos)
        << error.what();
  }
}

// Live means a status that needs a running transfer. After a restart nothing runs, so such a task
// goes to waiting_connection and loses its old error.
TEST_F(TaskStoreTest, LoadResetsLiveTasksOnly) {
  struct Case {
    std::string status;
    std::string direction;
    std::string expectedStatus;
    bool errorKept;
  };
  // The last row already has the target status but keeps its error. It shows that recovery picks
  // tasks by their old status and does not clear errors of tasks that were waiting anyway.
  const std::vector<Case> cases = {
      {"transferring", "outgoing", "waiting_connection", false},
      {"verifying", "incoming", "waiting_connection", false},
      {"preparing", "outgoing", "waiting_connection", false},
      {"waiting_receiver", "incoming", "waiting_connection", false},
      {"deduplicating", "outgoing", "waiting_connection", false},
      {"connecting", "incoming", "waiting_connection", false},
      {"saving", "outgoing", "waiting_connection", false},
      {"paused", "outgoing", "paused", true},
      {"incomplete", "incoming", "incomplete", true},
      {"failed", "outgoing", "failed", true},
      {"completed", "incoming", "completed", true},
      {"canceled", "outgoing", "canceled", true},
      {"waiting_connection", "outgoing", "waiting_connection", true},
  };
  // This first opening only creates the schema. The rows then go in by SQL, past the repository,
  // so that they stand in the file as an interrupted run would leave them.
  reopen();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SqlParams params{std::string("t") + std::to_string(i), cases[i].status, cases[i].direction};
    run(repo->database().execute(
        "INSERT INTO tasks (task_id, created_at, updated_at, destination_instance_id, destination_name, "
        "status, "
        "direction, error_message, manifest_digest) VALUES (?, 1, 2, 'i', 'n', ?, ?, 'Connection lost', '')",
        params));
  }
  // Recovery is part of load, so this second opening is the step under test.
  auto& store = reopen();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status + " " + cases[i].direction);
    auto task = store.find("t" + std::to_string(i));
    ASSERT_TRUE(task);
    // The status is turned back to its stored text, so the table above can use the spelling found
    // in the database.
    EXPECT_EQ(TransferTaskStatusValue::value(task->status), cases[i].expectedStatus);
    EXPECT_EQ(task->errorMessage,
              cases[i].errorKept ? std::optional<std::string>("Connection lost") : std::nullopt);
  }
}

// Adds the older storage form, in which all tasks were one JSON array under a single preferences
// key. load reads that key when the task table is empty.
class LegacyMigrationTest : public TaskStoreTest {
 protected:
  std::string legacyList(const std::vector<TransferTask>& tasks) {
    boost::json::array list;
    for (const auto& task : tasks) list.push_back(task.toJson());
    return boost::json::serialize(list);
  }
};

TEST_F(LegacyMigrationTest, ValidListBecomesRowsAndKeyIsRemoved) {
  TransferTask first = makeTask("legacy-1", 3, 2000);
  TransferTask second = makeTask("legacy-2", 0, 3000, TransferDirection::incoming);
  second.status = TransferTaskStatus::paused;
  // The key has to be set before reopen, since migration happens during load. The first task keeps
  // the status transferring that makeTask gives, and the second is paused, so only the first is
  // touched by recovery.
  preferences->setString("marrobel.tasks.v1", legacyList({first, second}));

  auto& store = reopen();
  EXPECT_FALSE(preferences->containsKey("marrobel.tasks.v1"));
  ASSERT_EQ(store.tasks().size(), 2u);
  EXPECT_EQ(store.tasks()[0].taskId, "legacy-2");  // newest update first
  auto migrated = store.find("legacy-1");
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->status, TransferTaskStatus::waitingConnection);  // it was live; recovery ran after
  EXPECT_EQ(migrated->fileList(), first.fileList());
  // Counting rows in the database proves that the files were stored and not merely put in memory,
  // which matters because the key is gone by now.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files WHERE task_id = 'legacy-1'"), 3);
}

// Migration is all or nothing. The texts fail at different depths: no JSON, an object instead of
// an array, a task lacking its fields, and a bad task after a good one. Keeping the key means no
// data is lost when the list can't be read.
TEST_F(LegacyMigrationTest, MalformedListKeepsKeyAndEmptyTable) {
  const std::vector<std::string> malformed = {
      "not json", "{\"taskId\": \"x\"}", "[{\"taskId\": \"x\"}]",
      // One good task and one without files: nothing is stored.
      "[" + boost::json::serialize(makeTask("good", 1).toJson()) + ", {\"taskId\": 5}]"};
  for (const auto& text : malformed) {
    SCOPED_TRACE(text);
    preferences->setString("marrobel.tasks.v1", text);
    // Each pass relies on the one before having stored nothing. A single row left behind would
    // make load skip the migration, and the later texts would no longer be tried.
    auto& store = reopen();
    EXPECT_EQ(preferences->getString("marrobel.tasks.v1"), text);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_TRUE(store.tasks().empty());
  }
}

// Rows in the table take precedence. Without this rule an old list could be mixed into, or written
// over, tasks stored since. The key is neither read into the store nor removed.
TEST_F(LegacyMigrationTest, NonEmptyTableLeavesKeyUntouched) {
  auto& store = reopen();
  run(store.upsert(makeTask("stored", 1)));
  const std::string legacy = legacyList({makeTask("legacy", 1)});
  preferences->setString("marrobel.tasks.v1", legacy);
  auto& again = reopen();
  EXPECT_EQ(preferences->getString("marrobel.tasks.v1"), legacy);
  EXPECT_FALSE(again.find("legacy"));
  EXPECT_TRUE(again.find("stored"));
}

TEST_F(TaskStoreTest, StoredValuesReadBackAsTheRecordsDefine) {
  reopen();
  // Times are milliseconds floored, also before the epoch.
  TransferTask early = makeTask("early", 1);
  // Flooring and cutting off differ only below zero: 1500 microseconds give 1 either way, but
  // -1500 give -2 floored and -1 cut off.
  early.createdAt = DateTime(std::chrono::microseconds(1500));
  early.updatedAt = DateTime(std::chrono::microseconds(-1500));
  run(repo->upsert(early));
  SqlRows times = query("SELECT created_at, updated_at FROM tasks WHERE task_id = 'early'");
  EXPECT_EQ(times[0].integer("created_at"), 1);
  EXPECT_EQ(times[0].integer("updated_at"), -2);

  // skipped reads true only for 1; NULL or unknown texts read as their fallbacks.
  run(repo->upsert(makeTask("flags", 3)));
  // Setting skipped to file_index gives the three files 0, 1 and 2, and only 1 may read as true.
  // The size stays 12.9 in the INTEGER column, because SQLite converts a real number only when
  // nothing is lost; reading it cuts it to 12.
  run(
      repo->database().execute("UPDATE task_files SET skipped = file_index, disposition = 'bogus', size = "
                               "12.9 WHERE task_id = 'flags'"));
  // The upper-case direction shows that texts are matched by exact case: it falls back to outgoing
  // although the word is a known one. The status falls back to incomplete, which recovery does not
  // reset.
  run(
      repo->database().execute("UPDATE tasks SET status = 'bogus', direction = 'INCOMING', "
                               "delivery_mode = 'later' WHERE task_id = 'flags'"));
  // The updates went past the repository, so its tasks in memory still hold the old values until
  // the store is opened again.
  auto& store = reopen();
  auto flags = store.find("flags");
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->fileList()[0].skipped);
  EXPECT_TRUE(flags->fileList()[1].skipped);
  EXPECT_FALSE(flags->fileList()[2].skipped);
  EXPECT_EQ(flags->fileList()[0].disposition, TransferFileDisposition::pending);
  EXPECT_EQ(flags->fileList()[0].size, 12);
  EXPECT_EQ(flags->status, TransferTaskStatus::incomplete);
  EXPECT_EQ(flags->direction, TransferDirection::outgoing);
  EXPECT_EQ(flags->deliveryMode, TransferDeliveryMode::immediate);
  auto reloaded = store.find("early");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->createdAt, at(1));
  EXPECT_EQ(reloaded->updatedAt, at(-2));
}

// One damaged row does not keep the store from loading: that task is skipped and logged, the others load.
TEST_F(TaskStoreTest, UnreadableRowsAreSkippedAndTheRestLoads) {
  reopen();
  // Four equal tasks of three files are stored, and three are then damaged in different ways: a
  // task value, a file value and a missing file row.
  for (const char* id : {"good", "bad-time", "bad-size", "gap"}) run(repo->upsert(makeTask(id, 3)));
  // An INTEGER column in SQLite still accepts text that is no number and keeps it as text, so a
  // damaged file can really hold this.
  run(repo->database().execute("UPDATE tasks SET created_at = 'yesterday' WHERE task_id = 'bad-time'"));
  run(repo->database().execute(
      "UPDATE task_files SET size = 'big' WHERE task_id = 'bad-size' AND file_index = 2"));
  // Indexes 0 and 2 remain. Loading them as a list of two would shift file 2 to place 1, and later
  // writes by index would hit the wrong row, so the task is dropped whole.
  run(repo->database().execute("DELETE FROM task_files WHERE task_id = 'gap' AND file_index = 1"));

  auto& store = reopen();
  ASSERT_EQ(store.tasks().size(), 1u);
  EXPECT_EQ(store.tasks()[0].taskId, "good");
  EXPECT_EQ(store.tasks()[0].fileList().size(), 3u);
  // A damaged task can be stored again whole.
  run(store.upsert(makeTask("gap", 3)));
  // The skipped task was absent from memory while its task row and two file rows were still in the
  // database. The upsert has to cope with those leftovers and end with exactly three rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_files WHERE task_id = 'gap'"), 3);
  // Two tasks load now, "good" and the repaired "gap"; the other two are still damaged and still
  // skipped.
  EXPECT_EQ(reopen().tasks().size(), 2u);
}

// Reading from memory is allowed before load and finds nothing, while whatever needs the database
// throws. That way a write made too early can't be lost silently.
TEST_F(TaskStoreTest, NothingWorksBeforeLoad) {
  repo = makeRepository();
  EXPECT_TRUE(repo->tasks().empty());
  EXPECT_FALSE(repo->find("any"));
  const std::string message = "Bad state: TaskRepository has not been loaded";
  // The full message is checked for one call, and the type alone for the others.
  try {
    run(repo->upsert(makeTask("x", 1)));
    FAIL();
  } catch (const StateError& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
  EXPECT_THROW(run(repo->persistTaskState(makeTask("x", 1))), StateError);
  EXPECT_THROW(run(repo->persistFileUpdate(makeTask("x", 1), 0)), StateError);
  EXPECT_THROW(run(repo->remove("x")), StateError);
  EXPECT_THROW(run(repo->recoverInterruptedTasks()), StateError);
  EXPECT_THROW(repo->database(), StateError);
  // The fingerprint cache needs the database only for a non-empty input.
  EXPECT_TRUE(run(repo->findFingerprints({})).empty());
  // An empty list has to complete without touching the database; an exception from run would fail
  // the test here.
  run(repo->upsertFingerprints({}));
  EXPECT_THROW(run(repo->findFingerprints({FingerprintLookup{"/a", 1, 1}})), StateError);
  EXPECT_THROW(run(repo->upsertFingerprints({FingerprintRecord{"/a", 1, 1, "fp"}})), StateError);
}

}  // namespace
}  // namespace marrobel

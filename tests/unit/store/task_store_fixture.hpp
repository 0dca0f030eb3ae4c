#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "unit/store/store_test_support.hpp"

#include "app/services/store/imports.hpp"
namespace marrobel {
using namespace marrobel::store;
}  // namespace marrobel

namespace marrobel::testing {

// Runs SQL on the file through a connection of its own, outside the store (fixtures of older schemas,
// damage).
inline void rawExec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

inline DateTime at(std::int64_t millis) {
  return fromEpochMillis(millis);
}

inline TransferFile makeFile(const std::string& taskId, int index, std::int64_t size = 100) {
  TransferFile file;
  file.id = taskId + "-" + std::to_string(index);
  file.name = "file" + std::to_string(index) + ".bin";
  file.localPath = "/data/" + file.name;
  file.size = size;
  file.modifiedAt = 1700000000000 + index;
  return file;
}

inline TransferTask makeTask(const std::string& id, int fileCount, std::int64_t updatedMillis = 1000,
                             TransferDirection direction = TransferDirection::outgoing) {
  TransferTask task;
  task.taskId = id;
  task.createdAt = at(500);
  task.updatedAt = at(updatedMillis);
  task.destinationInstanceId = "instance-b";
  task.destinationName = "Laptop B";
  task.destinationDeviceKey = "device-key-b";
  task.destinationIdentityPublicKey = "identity-key-b";
  task.status = TransferTaskStatus::transferring;
  task.direction = direction;
  std::vector<TransferFile> files;
  for (int i = 0; i < fileCount; ++i) files.push_back(makeFile(id, i));
  task.files = makeTransferFileList(std::move(files));
  return task;
}

// A copy of the task with one file changed (a new list, as every writer builds it).
inline TransferTask withFile(const TransferTask& task, std::size_t index, TransferFile file,
                             std::int64_t updatedMillis) {
  std::vector<TransferFile> files = task.fileList().toVector();
  files[index] = std::move(file);
  TransferTask copy = task;
  copy.files = makeTransferFileList(std::move(files));
  copy.updatedAt = at(updatedMillis);
  return copy;
}

inline TransferTask withStatus(const TransferTask& task, TransferTaskStatus status,
                               std::int64_t updatedMillis) {
  TransferTask copy = task;
  copy.status = status;
  copy.updatedAt = at(updatedMillis);
  return copy;
}

// A store over a fresh folder: preferences and database under it; the core loop is run by the test.
class TaskStoreTest : public ::testing::Test {
 protected:
  TaskStoreTest() : clock(core) { preferences = PreferenceStore::open(dir / "preferences.json"); }

  std::filesystem::path databaseFile() const { return dir / "support" / "marrobel.sqlite"; }

  std::unique_ptr<TaskRepository> makeRepository() {
    return std::make_unique<TaskRepository>(preferences, databaseFile(), clock);
  }
  // A new repository, loaded; the previous one (if any) is disposed and destroyed first.
  TaskRepository& reopen() {
    if (repo) {
      repo->dispose();
      repo.reset();
    }
    repo = makeRepository();
    run(repo->load());
    return *repo;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runToEnd(core, std::move(task));
  }
  void run(boost::asio::awaitable<void> task) { runToEnd(core, std::move(task)); }

  SqlRows query(const std::string& sql, SqlParams params = {}) {
    return run(repo->database().query(sql, std::move(params)));
  }
  std::int64_t count(const std::string& sql, SqlParams params = {}) {
    return query(sql, std::move(params))[0].integer(std::size_t{0});
  }

  TempDir dir;
  boost::asio::io_context core;
  ManualClock clock;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> repo;
};

// Row changes seen by SQLite's update hook on the store's connection: (operation, table, rowid).
struct RowChange {
  int operation;
  std::string table;
  std::int64_t rowid;
};

class RowChangeRecorder {
 public:
  // Installs the hook on the worker; the recorded list is read by the test after awaiting later jobs.
  boost::asio::awaitable<void> install(Database& database) {
    auto* self = this;
    auto job = [self](SqlConnection& c) {
      sqlite3_update_hook(
          c.handle(),
          [](void* context, int operation, const char*, const char* table, sqlite3_int64 rowid) {
            static_cast<RowChangeRecorder*>(context)->changes.push_back(RowChange{operation, table, rowid});
          },
          self);
    };
    co_await database.run(std::move(job));
  }
  std::vector<RowChange> on(const std::string& table) const {
    std::vector<RowChange> result;
    for (const auto& change : changes) {
      if (change.table == table) result.push_back(change);
    }
    return result;
  }
  std::vector<RowChange> changes;
};

}  // namespace marrobel::testing

/*
 * Gives receiving tests small file and task builders plus a fixture that wires the storage
 * services to one io_context. Nothing runs in the background: coroutines advance only while a test
 * drives that context, through run() or directly. Both channel services share one bus, and the
 * fingerprint service shares the fixture's store and hasher, so state left by one operation is
 * seen by the next.
 */
#pragma once

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_publisher.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {

using marrobel::testing::runToEnd;
using marrobel::testing::TempDir;

// Does not create parent directories, and a failed open or write goes unreported.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, so check pathExists where absence
// matters.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Does not follow links, so a dangling symlink counts as existing. Other lookup errors also yield
// true, since only not_found means absent.
inline bool pathExists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

inline TransferFile makeFile(std::string id, std::string name, std::int64_t size) {
  TransferFile file;
  file.id = std::move(id);
  file.name = std::move(name);
  file.size = size;
  return file;
}

inline TransferTask makeTask(std::string id, TransferTaskStatus status, std::vector<TransferFile> files,
                             std::optional<std::string> saveDirectory,
                             TransferDirection direction = TransferDirection::incoming) {
  TransferTask task;
  task.taskId = std::move(id);
  task.status = status;
  task.direction = direction;
  task.files = makeTransferFileList(std::move(files));
  task.saveDirectory = std::move(saveDirectory);
  return task;
}

// One core loop with the services the storage layer works with: in-process hashing, a task store for the
// fingerprint cache, a channel bus nobody serves.
class ReceivingFixture {
 public:
  // Runs after every member below is built, so tests start with a loaded store.
  ReceivingFixture() { runToEnd(io, store->load()); }
  ~ReceivingFixture() {
    store->dispose();
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this restart. Handlers left over then finish while the members still exist.
    io.restart();
    io.run();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return runToEnd(io, std::move(operation));
  }

  // Declaration order matters: later members take references to earlier ones, and destruction runs
  // in reverse, so the store goes before its directory, clock and context.
  boost::asio::io_context io;
  ManualClock clock{io};
  TempDir dir;
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(io.get_executor());
  SourceFileService sources{MethodChannel(bus, "marrobel/source_documents")};
  Sha256Service sha256;
  std::unique_ptr<TaskRepository> store = std::make_unique<TaskRepository>(
      PreferenceStore::open(dir / "preferences.json"), dir / "support" / "marrobel.sqlite", clock);
  FileFingerprintService fingerprints{*store, sources, sha256};
  ReceiveStorageService storage{MethodChannel(bus, "marrobel/receive_storage"), sha256};
  ReceivePublisher publisher{sha256, fingerprints};
};

}  // namespace marrobel::receiving::testing

// The task store at its sizes: start-up load of 1,000 tasks of 100 files each, and a checkpoint of one file
// (persistFileUpdate) in a task of 100,000 files, which the receiver and the sender do for every file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/platform/preference_store.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"

#include "app/services/store/imports.hpp"
namespace marrobel {
using namespace marrobel::store;
}  // namespace marrobel

namespace marrobel {
namespace {

// Runs one coroutine on the loop to its end, rethrowing its failure.
void runToEnd(boost::asio::io_context& core, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(core, std::move(task), [&](std::exception_ptr e) { failure = e; });
  core.restart();
  core.run();
  if (failure) std::rethrow_exception(failure);
}

class BenchStore {
 public:
  BenchStore() : clock_(core_.get_executor()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "marrobel-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    preferences_ = PreferenceStore::open(dir_ / "preferences.json");
  }
  ~BenchStore() {
    repo_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  TaskRepository& open() {
    repo_.reset();
    repo_ = std::make_unique<TaskRepository>(preferences_, dir_ / "marrobel.sqlite", clock_);
    runToEnd(core_, repo_->load());
    return *repo_;
  }
  void close() {
    if (repo_) repo_->dispose();
    repo_.reset();
  }
  boost::asio::io_context& core() { return core_; }

 private:
  boost::asio::io_context core_;
  SystemClock clock_;
  std::filesystem::path dir_;
  std::shared_ptr<PreferenceStore> preferences_;
  std::unique_ptr<TaskRepository> repo_;
};

TransferTask makeTask(const std::string& id, int files, std::int64_t updatedMillis) {
  std::vector<TransferFile> list;
  list.reserve(static_cast<std::size_t>(files));
  for (int i = 0; i < files; ++i) {
    TransferFile f;
    f.id = id + "-" + std::to_string(i);
    f.name = "IMG_" + std::to_string(100000 + i) + ".HEIC";
    f.localPath = "/home/user/Pictures/Camera Roll/" + f.name;
    f.size = 2500000 + i;
    f.mimeType = "image/heic";
    f.sha256 = std::string(64, 'a');
    f.fingerprint = "v1:" + std::string(64, 'b');
    f.modifiedAt = 1781600703123 + i;
    f.relativePath = "Camera Roll/" + f.name;
    list.push_back(std::move(f));
  }
  TransferTask t;
  t.taskId = id;
  t.createdAt = fromEpochMillis(updatedMillis);
  t.updatedAt = fromEpochMillis(updatedMillis);
  t.destinationInstanceId = "instance-b";
  t.destinationName = "Laptop B";
  t.destinationDeviceKey = "device-key";
  t.destinationIdentityPublicKey = "identity-key";
  t.status = TransferTaskStatus::paused;
  t.files = makeTransferFileList(std::move(list));
  return t;
}

void BM_Load1000TasksOf100Files(benchmark::State& state) {
  BenchStore store;
  TaskRepository& repo = store.open();
  for (int i = 0; i < 1000; ++i) {
    runToEnd(store.core(), repo.upsert(makeTask("task-" + std::to_string(i), 100, 1781600703123 + i)));
  }
  store.close();
  for (auto _ : state) {
    TaskRepository& loaded = store.open();
    if (loaded.tasks().size() != 1000) state.SkipWithError("not every task loaded");
    state.PauseTiming();
    store.close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Load1000TasksOf100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersistOneFileIn100kTask(benchmark::State& state) {
  BenchStore store;
  TaskRepository& repo = store.open();
  TransferTask task = makeTask("big", 100000, 1781600703123);
  runToEnd(store.core(), repo.upsert(task));
  std::int64_t index = 0;
  std::int64_t acknowledged = 0;
  for (auto _ : state) {
    // The caller's copy with one file changed is the caller's cost, not the store's.
    state.PauseTiming();
    std::vector<TransferFile> files = task.fileList().toVector();
    auto& file = files[static_cast<std::size_t>(index)];
    file = file.copyWith({.acknowledgedBytes = ++acknowledged});
    task.files = makeTransferFileList(std::move(files));
    state.ResumeTiming();
    runToEnd(store.core(), repo.persistFileUpdate(task, index));
    index = (index + 7919) % 100000;
  }
}
BENCHMARK(BM_PersistOneFileIn100kTask)->Unit(benchmark::kMillisecond)->UseRealTime();

// A status change of the same task: the task row only, whatever the task's size.
void BM_PersistTaskStateOf100kTask(benchmark::State& state) {
  BenchStore store;
  TaskRepository& repo = store.open();
  TransferTask task = makeTask("big", 100000, 1781600703123);
  runToEnd(store.core(), repo.upsert(task));
  bool paused = false;
  for (auto _ : state) {
    paused = !paused;
    task = task.copyWith({.status = paused ? TransferTaskStatus::paused : TransferTaskStatus::transferring});
    runToEnd(store.core(), repo.persistTaskState(task));
  }
}
BENCHMARK(BM_PersistTaskStateOf100kTask)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new task of 100,000 files stored whole: what an offer of that size costs the sender before it goes out
// and the receiver before it answers.
void BM_StoreNew100kTask(benchmark::State& state) {
  BenchStore store;
  TaskRepository& repo = store.open();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TransferTask task = makeTask("new-" + std::to_string(round++), 100000, 1781600703123);
    state.ResumeTiming();
    runToEnd(store.core(), repo.upsert(std::move(task)));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_StoreNew100kTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace marrobel

// Preparing the largest selection (100,000 files of one folder tree, on tmpfs) into a stored task, against
// the least any preparation must do in the same run: a plain stat() loop over the same paths on one thread
// plus the store's upsert of the very task the preparation made. Prints both and their ratio (target: at
// most 2). Each measurement starts with an empty task store of its own; the best of the runs counts. Also
// printed: how late a 10 ms timer on the core loop fired at worst while that preparation ran.
// MARROBEL_BENCH_DIR sets another folder than /dev/shm.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "core_loop_lateness.hpp"
#include "host/native_source_file_channel.hpp"
#include "hundred_thousand_files.hpp"

#include "app/services/imports.hpp"
namespace marrobel {
using namespace marrobel::services;
}  // namespace marrobel

namespace marrobel {
namespace {

using Stopwatch = std::chrono::steady_clock;

template <typename T>
T runToEnd(boost::asio::io_context& core, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(core, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  core.restart();
  core.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void runToEnd(boost::asio::io_context& core, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(core, std::move(task), [&](std::exception_ptr e) { failure = e; });
  core.restart();
  core.run();
  if (failure) std::rethrow_exception(failure);
}

// 100,000 empty files named as the shared 100,000-file task names them, and the selection of them.
class SelectionOnTmpfs {
 public:
  SelectionOnTmpfs() {
    const char* base = ::getenv("MARROBEL_BENCH_DIR");
    std::filesystem::path root = base != nullptr ? base : "/dev/shm";
    if (!std::filesystem::is_directory(root)) root = std::filesystem::temp_directory_path();
    std::string pattern = (root / "marrobel-preparation-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const TransferTask& model = bench::hundredThousandFileTask();
    std::filesystem::create_directories(dir_ / "Camera Roll" / "2026");
    sources_.reserve(model.fileList().size());
    paths_.reserve(model.fileList().size());
    for (const auto& file : model.fileList()) {
      std::filesystem::path path = dir_ / *file.relativePath;
      std::ofstream(path, std::ios::binary) << "x";
      SelectedSource source;
      source.uri = path.string();
      source.name = file.name;
      source.relativePath = file.relativePath;
      sources_.push_back(std::move(source));
      paths_.push_back(path.string());
    }
  }
  ~SelectionOnTmpfs() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<SelectedSource>& sources() const { return sources_; }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::filesystem::path dir_;
  std::vector<SelectedSource> sources_;
  std::vector<std::string> paths_;
};

// The services a preparation needs, over an empty task store of its own.
class Core {
 public:
  explicit Core(const std::filesystem::path& dir) : clock_(io_.get_executor()), dir_(dir) {
    // The host program's own live-photo pairing answers the selection.
    host::NativeSourceFileChannel::install(*bus_, std::make_shared<host::NativeSourceFileChannel>());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    repo_ = std::make_unique<TaskRepository>(PreferenceStore::open(dir_ / "preferences.json"),
                                             dir_ / "marrobel.sqlite", clock_);
    runToEnd(io_, repo_->load());
    preparation_ = std::make_unique<FilePreparationService>(*repo_, sourceFiles_, clock_);
  }
  ~Core() {
    preparation_.reset();
    repo_->dispose();
    repo_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  boost::asio::io_context& io() { return io_; }
  TaskRepository& repo() { return *repo_; }
  FilePreparationService& preparation() { return *preparation_; }

 private:
  boost::asio::io_context io_;
  SystemClock clock_;
  std::filesystem::path dir_;
  std::shared_ptr<MethodChannelBus> bus_ = std::make_shared<MethodChannelBus>(io_.get_executor());
  SourceFileService sourceFiles_{MethodChannel(bus_, "marrobel/source_documents")};
  std::unique_ptr<TaskRepository> repo_;
  std::unique_ptr<FilePreparationService> preparation_;
};

ReceiverInstance folderReceiver() {
  ReceiverInstance receiver;
  receiver.instanceId = "instance-b";
  receiver.deviceKey = "device-key-b";
  receiver.identityPublicKey = "identity-key-b";
  receiver.name = "Laptop B";
  receiver.supportsFolderTree = true;
  return receiver;
}

// The selection is the caller's to hand over (the send view moves its list in), so it is copied untimed.
// With `lateness`, that timer runs on the core loop while the preparation does.
TransferTask prepareOnce(Core& core, std::vector<SelectedSource> sources,
                         bench::CoreLoopLateness* lateness = nullptr) {
  const std::size_t count = sources.size();
  auto preparing = [&]() -> boost::asio::awaitable<std::optional<TransferTask>> {
    if (lateness != nullptr) lateness->start();
    std::exception_ptr failure;
    std::optional<TransferTask> task;
    try {
      task = co_await core.preparation().createImplicitTask({}, TransferDeliveryMode::immediate,
                                                            folderReceiver(), std::nullopt, std::nullopt,
                                                            std::move(sources));
    } catch (...) {
      failure = std::current_exception();
    }
    if (lateness != nullptr) lateness->stop();
    if (failure) std::rethrow_exception(failure);
    co_return task;
  };
  auto task = runToEnd(core.io(), preparing());
  if (!task || task->fileList().size() != count) throw std::runtime_error("preparation lost files");
  return *task;
}

// The one-minute load average, or -1 where it cannot be read: on a machine with more runnable threads than
// cores both sides are slowed, not always alike.
double loadAverage() {
  double load = -1;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
  }
  return load;
}

// One measurement of each side, in milliseconds, with their parts.
struct Run {
  double statMs = 0;
  double upsertMs = 0;
  double pairingMs = 0;    // the selection to the host's pairing and back, to the first progress notification
  double metadataMs = 0;   // to the notification of the last source read
  double storeMs = 0;      // the records, the digest and the upsert, to the last notification
  double worstLateMs = 0;  // the core loop's worst lateness (a 10 ms timer) during the preparation
  double baselineMs() const { return statMs + upsertMs; }
  double preparationMs() const { return pairingMs + metadataMs + storeMs; }
};

double millisecondsBetween(Stopwatch::time_point from, Stopwatch::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Run measureOnce(const SelectionOnTmpfs& selection, const std::filesystem::path& storeDir,
                TransferTask& prepared) {
  Run run;
  {
    Core core(storeDir);
    auto start = Stopwatch::now();
    std::int64_t bytes = 0;
    for (const auto& path : selection.paths()) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw std::runtime_error("stat failed");
      bytes += info.st_size;
    }
    benchmark::DoNotOptimize(bytes);
    auto statted = Stopwatch::now();
    runToEnd(core.io(), core.repo().upsert(prepared));
    run.statMs = millisecondsBetween(start, statted);
    run.upsertMs = millisecondsBetween(statted, Stopwatch::now());
  }
  {
    Core core(storeDir);
    std::vector<SelectedSource> sources = selection.sources();
    std::optional<Stopwatch::time_point> started, lastSource;
    auto listener = core.preparation().addListener([&] {
      auto now = Stopwatch::now();
      if (!started) started = now;
      const auto& service = core.preparation();
      if (!lastSource && service.completedSources() == service.totalSources()) lastSource = now;
    });
    bench::CoreLoopLateness lateness(core.io(), std::chrono::milliseconds(10));
    auto start = Stopwatch::now();
    prepared = prepareOnce(core, std::move(sources), &lateness);
    auto end = Stopwatch::now();
    run.worstLateMs = lateness.figures().worstMs;
    run.pairingMs = millisecondsBetween(start, *started);
    run.metadataMs = millisecondsBetween(*started, *lastSource);
    run.storeMs = millisecondsBetween(*lastSource, end);
  }
  return run;
}

void BM_CreateImplicitTask100kAgainstStatAndUpsert(benchmark::State& state) {
  SelectionOnTmpfs selection;
  const std::filesystem::path storeDir = selection.dir() / "store";
  TransferTask prepared = [&] {
    Core warmUp(storeDir);
    return prepareOnce(warmUp, selection.sources());
  }();

  std::optional<Run> bestPreparation, bestBaseline;
  for (auto _ : state) {
    Run run = measureOnce(selection, storeDir, prepared);
    state.SetIterationTime(run.preparationMs() / 1000);
    if (!bestPreparation || run.preparationMs() < bestPreparation->preparationMs()) bestPreparation = run;
    if (!bestBaseline || run.baselineMs() < bestBaseline->baselineMs()) bestBaseline = run;
  }
  const double ours = bestPreparation->preparationMs();
  const double baseline = bestBaseline->baselineMs();
  state.counters["prepare_ms"] = ours;
  state.counters["stat_upsert_ms"] = baseline;
  state.counters["ratio"] = ours / baseline;
  state.counters["worst_late_ms"] = bestPreparation->worstLateMs;
  std::printf(
      "createImplicitTask of 100,000 files: %.0f ms (pairing %.0f, metadata %.0f, records + digest + upsert "
      "%.0f)\n"
      "core loop during it: a 10 ms timer at most %.1f ms late\n"
      "stat loop + upsert of the same task: %.0f ms (stat %.0f, upsert %.0f)\n"
      "ratio %.2f (target at most 2; best of %lld each; load average %.1f on %u cores)\n",
      ours, bestPreparation->pairingMs, bestPreparation->metadataMs, bestPreparation->storeMs,
      bestPreparation->worstLateMs, baseline, bestBaseline->statMs, bestBaseline->upsertMs, ours / baseline,
      static_cast<long long>(state.iterations()), loadAverage(), std::thread::hardware_concurrency());
}
BENCHMARK(BM_CreateImplicitTask100kAgainstStatAndUpsert)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace marrobel

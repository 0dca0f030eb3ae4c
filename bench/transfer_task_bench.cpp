// Costs of the task record at the largest manifest size (100,000 files): a copy must stay cheap because the
// sender and receiver copy the task on every status change, and the stored JSON form is written and read
// whole by the legacy migration.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "app/models/transfer_task.hpp"

namespace marrobel::models {}
namespace marrobel {
using namespace marrobel::models;
}  // namespace marrobel

namespace marrobel {
namespace {

constexpr int kFiles = 100000;

// Fills one vector and hands it over whole. The index goes into each entry's id, name, paths, size
// and time, so file 5 is task-1-5, photo_5.jpg with 1,000,005 bytes, while the two digest strings
// are the same for every file and have the 64 characters of a SHA-256 in hex.
TransferTask bigTask() {
  std::vector<TransferFile> files;
  files.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    TransferFile f;
    f.id = "task-1-" + std::to_string(i);
    // Set before localPath and relativePath, which are both built from it.
    f.name = "photo_" + std::to_string(i) + ".jpg";
    f.localPath = "/home/user/Pictures/Trip/" + f.name;
    f.size = 1000000 + i;
    f.mimeType = "image/jpeg";
    f.sha256 = std::string(64, 'a');
    f.fingerprint = "sample-sha256-v3:" + std::string(64, 'b');
    f.modifiedAt = 1781600703123 + i;
    f.relativePath = "Trip/" + f.name;
    files.push_back(std::move(f));
  }
  TransferTask t;
  t.taskId = "task-1";
  t.createdAt = systemNow();
  t.updatedAt = t.createdAt;
  t.destinationInstanceId = "inst";
  t.destinationName = "Laptop";
  t.files = makeTransferFileList(std::move(files));
  return t;
}

// Built on the first call and shared by the benchmarks after that. Each of them fetches it before
// its loop, which keeps the building out of the measured time.
const TransferTask& sharedTask() {
  static const TransferTask task = bigTask();
  return task;
}

void BM_CopyWithStatus(benchmark::State& state) {
  const TransferTask& task = sharedTask();
  // Read once before the loop, so that the clock call is not measured with the copy.
  const DateTime now = systemNow();
  for (auto _ : state) {
    TransferTask copy = task.copyWith({.status = TransferTaskStatus::transferring}, now);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyWithStatus);

void BM_CopyWithOneFileChanged(benchmark::State& state) {
  const TransferTask& task = sharedTask();
  const DateTime now = systemNow();
  for (auto _ : state) {
    // Takes a vector of all 100,000 entries to alter one. The shared task keeps its own list, so
    // each iteration starts from the same state.
    std::vector<TransferFile> files = task.fileList().toVector();
    files[500] = files[500].copyWith({.acknowledgedBytes = 42});
    TransferTask copy = task.copyWith({.files = makeTransferFileList(std::move(files))}, now);
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel("rebuilds the 100,000-entry list");
}
BENCHMARK(BM_CopyWithOneFileChanged)->Unit(benchmark::kMillisecond);

void BM_DerivedFigures(benchmark::State& state) {
  const TransferTask& task = sharedTask();
  for (auto _ : state) {
    benchmark::DoNotOptimize(task.progress());
    benchmark::DoNotOptimize(task.transferableBytes());
  }
}
BENCHMARK(BM_DerivedFigures)->Unit(benchmark::kMicrosecond);

void BM_JsonRoundTrip(benchmark::State& state) {
  const TransferTask& task = sharedTask();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = boost::json::serialize(task.toJson());
    bytes = text.size();
    TransferTask back = TransferTask::fromJson(boost::json::parse(text).as_object());
    benchmark::DoNotOptimize(back);
  }
  // The text counts once per iteration although it is both written and parsed, so the rate is that
  // of the whole round trip.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marrobel

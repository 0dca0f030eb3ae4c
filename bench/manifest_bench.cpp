// The manifest digest and paging run on the core loop, so at the largest manifest (100,000 files) they must
// stay well under 100 ms. Also measures parsing a full-width receiver plan.
#include <benchmark/benchmark.h>

#include <string>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_manifest.hpp"
#include "hundred_thousand_files.hpp"

namespace marrobel::models {}
namespace marrobel {
using namespace marrobel::models;
}  // namespace marrobel

namespace marrobel {
namespace {

// Times the digest, the paging, the wire item check and the JSON round trip of a receiver plan.
// The digest and paging cases share one task, built on the first call here and reused afterwards.
// Each case prepares its input before its timed loop, so setup stays out of the figures.
const TransferTask& bigTask() {
  return bench::hundredThousandFileTask();
}

void BM_DigestFor100kFiles(benchmark::State& state) {
  const TransferTask& task = bigTask();
  // DoNotOptimize keeps the compiler from dropping a digest that nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(TransferManifest::digestFor(task));
  state.SetItemsProcessed(state.iterations() * TransferManifest::kMaxFiles);
}
BENCHMARK(BM_DigestFor100kFiles)->Unit(benchmark::kMillisecond);

void BM_AllPagesOf100kFiles(benchmark::State& state) {
  const TransferTask& task = bigTask();
  const std::int64_t pages = TransferManifest::pageCount(TransferManifest::kMaxFiles);
  for (auto _ : state) {
    for (std::int64_t p = 0; p < pages; ++p) benchmark::DoNotOptimize(TransferManifest::page(task, p));
  }
  // Counted in files, not pages, so this rate can be compared with the digest's.
  state.SetItemsProcessed(state.iterations() * TransferManifest::kMaxFiles);
}
BENCHMARK(BM_AllPagesOf100kFiles)->Unit(benchmark::kMillisecond);

void BM_OnePage(benchmark::State& state) {
  const TransferTask& task = bigTask();
  for (auto _ : state) benchmark::DoNotOptimize(TransferManifest::page(task, 399));
}
BENCHMARK(BM_OnePage)->Unit(benchmark::kMicrosecond);

void BM_ValidateOnePageOfItems(benchmark::State& state) {
  const boost::json::array items = TransferManifest::page(bigTask(), 0);
  for (auto _ : state) {
    bool all = true;
    // Once an item fails, && skips the check for the rest, so the time covers the whole page only
    // if every item is valid.
    for (const auto& item : items) all = all && TransferManifest::isValidWireFileItem(item.get_object());
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ValidateOnePageOfItems)->Unit(benchmark::kMicrosecond);

void BM_PlanRoundTripFullWidth(benchmark::State& state) {
  ReceiverTransferPlan plan;
  plan.manifestDigest = std::string(64, 'a');
  plan.fileCount = TransferManifest::kMaxFiles;
  plan.completedBitmap = TransferBitmap(plan.fileCount);
  plan.deduplicatedBitmap = TransferBitmap(plan.fileCount);
  plan.receivedBitmap = TransferBitmap(plan.fileCount);
  // Completed takes indexes 0, 3, 6 and received takes 1, 4, 7, so no file is in both and 2, 5, 8
  // stay unset in both.
  for (std::int64_t i = 0; i < plan.fileCount; i += 3) plan.completedBitmap.set(i);
  for (std::int64_t i = 1; i < plan.fileCount; i += 3) plan.receivedBitmap->set(i);
  plan.rangeStart = 0;
  // The prepared range spans all files, from 0 up to fileCount.
  plan.preparedThrough = plan.fileCount;
  for (auto _ : state) benchmark::DoNotOptimize(ReceiverTransferPlan::fromJson(plan.toJson()));
}
BENCHMARK(BM_PlanRoundTripFullWidth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marrobel

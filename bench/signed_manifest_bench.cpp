// The signing work of the largest offer (100,000 files in 400 manifest pages) on the core loops of both
// peers: the sender signs and writes every page, the receiver reads and verifies every page. Together they
// stand for most of the time between an offer and its one transfer request, which must stay well under
// 1.5 s.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/services/identity/canonical_json.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/utils/heap.hpp"
#include "hundred_thousand_files.hpp"

namespace marrobel {
using namespace marrobel::models;
using namespace marrobel::identity;
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;

const DateTime kNow = fromEpochMillis(1'781'000'000'000);

// The heap set up as the programs set it up at their start, before the benchmarks run.
const bool kHeapTuned = (tuneHeapForLargeMessages(), true);

const TransferTask& bigTask() {
  return bench::hundredThousandFileTask();
}

const DeviceIdentityService& identity() {
  static const DeviceIdentityService service =
      DeviceIdentityService::fromSeed(Bytes(32, 7), [] { return kNow; });
  return service;
}

const std::vector<json::object>& envelopes() {
  static const std::vector<json::object> all = [] {
    std::vector<json::object> out;
    const std::int64_t pages = TransferManifest::pageCount(TransferManifest::kMaxFiles);
    for (std::int64_t p = 0; p < pages; ++p)
      out.push_back(PeerProtocol::envelope(PeerProtocol::manifestPage(bigTask(), p), PeerProtocol::kVersion));
    return out;
  }();
  return all;
}

const std::vector<std::string>& signedTexts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const auto& envelope : envelopes())
      out.push_back(json::serialize(identity().authenticate(envelope)));
    return out;
  }();
  return all;
}

void BM_CanonicalJsonOfAllPages(benchmark::State& state) {
  const auto& all = envelopes();
  for (auto _ : state) {
    for (const auto& envelope : all) benchmark::DoNotOptimize(canonicalJson(envelope));
  }
  state.SetItemsProcessed(state.iterations() * TransferManifest::kMaxFiles);
}
BENCHMARK(BM_CanonicalJsonOfAllPages)->Unit(benchmark::kMillisecond);

// The sender: sign every page and write its text.
void BM_SignAllPages(benchmark::State& state) {
  const auto& all = envelopes();
  for (auto _ : state) {
    for (const auto& envelope : all) {
      // The envelope that the connection's writer takes from its queue.
      json::object queued = envelope;
      benchmark::DoNotOptimize(json::serialize(identity().authenticate(std::move(queued))));
    }
  }
  state.SetItemsProcessed(state.iterations() * TransferManifest::kMaxFiles);
}
BENCHMARK(BM_SignAllPages)->Unit(benchmark::kMillisecond);

// The sender as an offer runs: build every page, envelope and sign it in place and write its text once (the
// text that is measured against the message limit and goes to the socket).
void BM_BuildSignAndWriteAllPages(benchmark::State& state) {
  const TransferTask& task = bigTask();
  const std::int64_t pages = TransferManifest::pageCount(TransferManifest::kMaxFiles);
  for (auto _ : state) {
    for (std::int64_t p = 0; p < pages; ++p) {
      benchmark::DoNotOptimize(
          PeerProtocol::signedText(identity(), PeerProtocol::manifestPage(task, p), PeerProtocol::kVersion));
    }
  }
  state.SetItemsProcessed(state.iterations() * TransferManifest::kMaxFiles);
}
BENCHMARK(BM_BuildSignAndWriteAllPages)->Unit(benchmark::kMillisecond);

// The receiver: read and verify every page.
void BM_ReadAndVerifyAllPages(benchmark::State& state) {
  const auto& texts = signedTexts();
  for (auto _ : state) {
    for (const auto& text : texts) {
      const json::object message = json::parse(text).as_object();
      if (!DeviceIdentityService::verify(message, kNow)) state.SkipWithError("a page does not verify");
    }
  }
  state.SetItemsProcessed(state.iterations() * TransferManifest::kMaxFiles);
}
BENCHMARK(BM_ReadAndVerifyAllPages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marrobel

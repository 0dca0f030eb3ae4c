// The receiver's digest matching against its receive folder: the folder holds 64 files of 16 MiB (1 GiB, all
// of one size), and an offer of 64 files of that size, each naming the SHA-256 of one of them, is accepted
// into it. Planning the first window hashes every same-size file of the folder to find the copies, so the
// acceptance's time is the time of reading and hashing 1 GiB; every offered file must end up deduplicated.
// Two hashing routes: the host's whole-file hash ("marrobel/native_sha256" served by the host's channel, as
// the program runs) and the library's own streaming hash (no host). Beside them, in the same run:
// `openssl dgst -sha256` of the same 64 files. Prints both throughputs and their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/sha256.hpp"
#include "host/native_sha256_channel.hpp"
#include "support/recording_messenger.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace fs = std::filesystem;
using namespace marrobel;
using namespace marrobel::receiving;

namespace {

constexpr std::size_t kCandidates = 64;
constexpr std::size_t kCandidateBytes = std::size_t{16} << 20;
constexpr const char* kSenderId = "bench-sender";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fillPattern(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

// The receive folder with its 64 candidates and their digests, written once per run.
struct DataSet {
  fs::path dir;
  fs::path inbox;
  std::vector<fs::path> files;
  std::vector<std::string> digests;

  DataSet() {
    const char* root = std::getenv("MARROBEL_BENCH_DIR");
    dir = fs::path(root ? root : fs::temp_directory_path().string()) /
          ("marrobel-dedupe-digest-bench-" + std::to_string(::getpid()));
    inbox = dir / "inbox";
    fs::create_directories(inbox);
    std::vector<std::uint8_t> content(kCandidateBytes);
    for (std::size_t i = 0; i < kCandidates; ++i) {
      fillPattern(content, 77 + i);
      files.push_back(inbox / ("IMG_" + std::to_string(1000 + i) + ".MOV"));
      std::FILE* out = std::fopen(files.back().c_str(), "wb");
      if (out == nullptr || std::fwrite(content.data(), 1, content.size(), out) != content.size()) {
        throw std::runtime_error("could not write the data set");
      }
      std::fclose(out);
      digests.push_back(Sha256::hex(content));
    }
    const std::string type = "stat -f -c %T " + dir.string();
    std::printf("receive folder file system: ");
    std::fflush(stdout);
    if (std::system(type.c_str()) != 0) std::printf("unknown\n");
  }
  ~DataSet() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  static DataSet& get() {
    static DataSet data;
    return data;
  }
};

// Runs the loop until `done` holds (the file workers and the host's channel answer from their own threads).
void runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the bench did not finish");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(2));
  }
}

// Seconds from the acceptance to its answer, which comes once the first window (all 64 files) is planned.
double acceptIntoFolder(bool hostHash, int run) {
  const DataSet& data = DataSet::get();
  const fs::path support = data.dir / ("support-" + std::to_string(run));
  std::error_code ignored;
  fs::remove_all(support, ignored);
  boost::asio::io_context io;
  SystemClock clock{io.get_executor()};
  auto bus = std::make_shared<MethodChannelBus>(io.get_executor());
  if (hostHash) host::NativeSha256Channel::install(*bus, std::make_shared<host::NativeSha256Channel>());
  SourceFileService sources{MethodChannel(bus, "marrobel/source_documents")};
  Sha256Service sha256{
      hostHash ? std::optional<MethodChannel>(MethodChannel(bus, host::NativeSha256Channel::kChannelName))
               : std::nullopt};
  auto store = std::make_unique<TaskRepository>(PreferenceStore::open(support / "preferences.json"),
                                                support / "marrobel.sqlite", clock);
  bool loaded = false;
  boost::asio::co_spawn(io, store->load(), [&](std::exception_ptr) { loaded = true; });
  runUntil(io, [&] { return loaded; });
  FileFingerprintService fingerprints{*store, sources, sha256};
  ReceiveStorageService storage{MethodChannel(bus, "marrobel/receive_storage"), sha256};
  auto preferences = PreferenceStore::open(support / "trusted.json");
  TrustedDeviceRepository trusted{*preferences};
  BackgroundLanTransfer background{io.get_executor()};
  testing::RecordingMessenger messenger{io.get_executor()};
  auto receiver =
      std::make_unique<TransferReceiver>(io.get_executor(), clock, background, fingerprints, *preferences,
                                         *store, messenger, sources, storage, trusted);

  boost::json::array files;
  for (std::size_t i = 0; i < kCandidates; ++i) {
    TransferFile file;
    file.id = "f" + std::to_string(i);
    file.name = "offered-" + std::to_string(i) + ".MOV";
    file.size = static_cast<std::int64_t>(kCandidateBytes);
    // In reverse order of the folder's listing: no lucky early match.
    file.sha256 = data.digests[kCandidates - 1 - i];
    files.push_back(file.toManifestJson());
  }
  TransferRequest request;
  static_cast<PeerEventOrigin&>(request) =
      PeerEventOrigin{kSenderId, "sender-device-key", "sender-identity-key"};
  request.senderName = "Sender";
  request.senderPlatform = "Linux";
  request.task = boost::json::object{{"taskId", "bench-task-" + std::to_string(run)},
                                     {"manifestDigest", std::string(64, 'd')},
                                     {"fileCount", kCandidates},
                                     {"createdAt", "2026-01-01T00:00:00.000Z"},
                                     {"files", std::move(files)}};
  messenger.emit(std::move(request));
  runUntil(io, [&] { return receiver->pendingRequest.has_value(); });

  const auto start = std::chrono::steady_clock::now();
  bool accepted = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, receiver->acceptPending(data.inbox.string()), [&](std::exception_ptr error) {
    failure = error;
    accepted = true;
  });
  runUntil(io, [&] { return accepted; });
  const double seconds = secondsSince(start);
  if (failure) std::rethrow_exception(failure);
  std::size_t deduplicated = 0;
  for (const TransferFile& file : receiver->activeTask->fileList()) {
    deduplicated += file.disposition == TransferFileDisposition::deduplicated ? 1 : 0;
  }
  if (deduplicated != kCandidates) {
    throw std::runtime_error("only " + std::to_string(deduplicated) + " files were found in the folder");
  }
  receiver->dispose();
  runUntil(io, [&] { return receiver->runningHandlers() == 0; });
  io.restart();
  io.poll();
  receiver.reset();
  store->dispose();
  io.restart();
  io.run_for(std::chrono::milliseconds(500));
  fs::remove_all(support, ignored);
  return seconds;
}

double opensslSeconds() {
  std::string command = "openssl dgst -sha256";
  for (const fs::path& file : DataSet::get().files) command += " " + file.string();
  command += " >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return secondsSince(start);
}

// Range 1: the host's whole-file hash; range 0: the library's streaming hash.
void BM_DedupeDigestOfOneGiB(benchmark::State& state) {
  const bool hostHash = state.range(0) == 1;
  DataSet::get();
  double receiver = 1e9, openssl = 1e9;
  int run = 0;
  for (auto _ : state) {
    // Both read from the page cache: the data set was just written, and each takes its best of the rounds.
    openssl = std::min(openssl, opensslSeconds());
    receiver = std::min(receiver, acceptIntoFolder(hostHash, run++));
  }
  const double bytes = static_cast<double>(kCandidates * kCandidateBytes);
  const double ours = bytes / receiver / 1048576.0;
  const double theirs = bytes / openssl / 1048576.0;
  std::printf(
      "digest matching of 1 GiB (%zu files, %s hash): %.3f s, %.0f MiB/s; openssl dgst -sha256: %.3f s, "
      "%.0f MiB/s; ratio %.2f\n",
      kCandidates, hostHash ? "host whole-file" : "library streaming", receiver, ours, openssl, theirs,
      ours / theirs);
  state.counters["MiB/s"] = ours;
  state.counters["openssl_MiB/s"] = theirs;
  state.counters["ratio"] = ours / theirs;
}

}  // namespace

BENCHMARK(BM_DedupeDigestOfOneGiB)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

// The receiver's planning at its largest: a receive folder that already holds 100,000 files, listed by the
// folder scan, and an offer of 100,000 files accepted into it (every name taken, so every file gets a
// " (1)" name). Prints the scan's time and rate, the time until the first window is answered, and the time
// until every window is planned and sent.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_directory_scan.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "support/recording_messenger.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using namespace marrobel;
using namespace marrobel::receiving;

namespace {

// Measures a receive folder scan and the acceptance of a large offer, each on an io_context that
// the benchmark itself drives. The folder on disk and the offer take their names from one
// function, which is what makes every name collide in the full case. Waiting goes through one
// polling loop, which runs handlers until a condition on the receiver or the recorded messages
// holds. Setup and teardown of the receiver's services happen while the timer is paused.
constexpr int kFiles = 100000;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adding 100000 keeps the number at six digits: 0 gives IMG_100000.HEIC and 99999 gives
// IMG_199999.HEIC.
std::string fileName(int i) {
  return "IMG_" + std::to_string(100000 + i) + ".HEIC";
}

// A receive folder holding 100,000 one-byte files under the names the offer uses; made once.
const fs::path& fullFolder() {
  static const fs::path folder = [] {
    // The process id keeps two runs at the same time out of each other's folder.
    fs::path dir =
        fs::temp_directory_path() / ("marrobel-receive-planning-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "inbox");
    // Each stream is a temporary that closes at the end of its statement, so open descriptors do
    // not pile up.
    for (int i = 0; i < kFiles; ++i) std::ofstream(dir / "inbox" / fileName(i), std::ios::binary) << 'x';
    // atexit takes a plain function pointer, so the lambda cannot capture dir and builds the same
    // path again. The error_code overload keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(
          fs::temp_directory_path() / ("marrobel-receive-planning-bench-" + std::to_string(::getpid())),
          ignored);
    });
    return dir;
  }();
  return folder;
}

// Runs the loop until `done` holds (the file workers answer from their own threads).
void runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done()) {
    // Checked only between handlers, so a handler that blocks is not cut short by the limit.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the bench did not finish");
    // A context that ran out of work stays stopped, and run_one_for would then return without
    // running anything posted later by a worker.
    io.restart();
    // One handler at a time, so the condition is tested again right after the handler that may
    // have fulfilled it.
    io.run_one_for(std::chrono::milliseconds(2));
  }
}

// Runs a coroutine to its end on this thread and returns its value, or rethrows its exception. The
// completion handler writes to locals by reference, which works because the function waits for
// finished before it reads them.
template <typename T>
T runToResult(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    // On failure the value passed in is only a default one, so it is not kept.
    if (!error) result.emplace(std::move(value));
    finished = true;
  });
  runUntil(io, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void BM_ScanFolderOf100000Files(benchmark::State& state) {
  const fs::path inbox = fullFolder() / "inbox";
  boost::asio::io_context io;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ReceiveDirectoryScanResult result = runToResult(io, scanReceiveDirectory(inbox.string(), {}, {1}));
    const double seconds = secondsSince(start);
    // A short listing would make the rate meaningless, so it marks the benchmark as failed.
    if (result.candidates.size() != kFiles) state.SkipWithError("the scan missed files");
    std::printf("folder scan: %d files in %.3f s (%.0f files/s), %zu names\n", kFiles, seconds,
                kFiles / seconds, result.lowerCaseNames->size());
  }
}

// Range 1: into the folder that holds 100,000 files of the same names; range 0: into an empty folder.
void BM_AcceptAndPlan100000Files(benchmark::State& state) {
  const bool full = state.range(0) == 1;
  // Called for the empty case too, because both targets lie under this folder and are removed with
  // it at exit.
  const fs::path dir = fullFolder();
  const fs::path inbox = full ? dir / "inbox" : dir / ("empty-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    boost::asio::io_context io;
    SystemClock clock{io.get_executor()};
    auto bus = std::make_shared<MethodChannelBus>(io.get_executor());
    SourceFileService sources{MethodChannel(bus, "marrobel/source_documents")};
    Sha256Service sha256;
    // The clock reading gives each pass its own support folder, so the store does not start with
    // an earlier pass's data.
    const fs::path support =
        dir / ("support-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto store = std::make_unique<TaskRepository>(PreferenceStore::open(support / "preferences.json"),
                                                  support / "marrobel.sqlite", clock);
    // runToResult needs a value, so the load is wrapped to return true. The lambda lives until
    // this whole statement ends, which keeps its captures valid while the coroutine runs.
    runToResult(io, [&]() -> boost::asio::awaitable<bool> {
      co_await store->load();
      co_return true;
    }());
    FileFingerprintService fingerprints{*store, sources, sha256};
    ReceiveStorageService storage{MethodChannel(bus, "marrobel/receive_storage"), sha256};
    auto preferences = PreferenceStore::open(support / "trusted.json");
    TrustedDeviceRepository trusted{*preferences};
    BackgroundLanTransfer background{io.get_executor()};
    testing::RecordingMessenger messenger{io.get_executor()};
    // Held by pointer so that teardown can destroy it at a chosen moment, while the store,
    // messenger and context still exist.
    auto receiver =
        std::make_unique<TransferReceiver>(io.get_executor(), clock, background, fingerprints, *preferences,
                                           *store, messenger, sources, storage, trusted);

    boost::json::array files;
    for (int i = 0; i < kFiles; ++i) {
      TransferFile file;
      file.id = "f" + std::to_string(i);
      file.name = fileName(i);
      file.size = 2500000 + i;
      files.push_back(file.toManifestJson());
    }
    // A constant seed instead of a random one, so the sender's identity does not vary between
    // runs.
    Bytes seed(32, 7);
    auto identity = DeviceIdentityService::fromSeed(seed);
    TransferRequest request;
    request.fromClientId = "sender";
    request.identityPublicKey = identity.publicKey();
    // Derived from the same public key as the field above, so the two agree.
    request.deviceKey = DeviceIdentityService::keyIdForPublicKey(identity.publicKey());
    request.senderName = "Sender";
    request.senderPlatform = "Linux";
    request.task = boost::json::object{{"taskId", "bench-task"},
                                       {"manifestDigest", std::string(64, 'a')},
                                       {"fileCount", kFiles},
                                       {"createdAt", "2026-01-01T00:00:00.000Z"},
                                       {"files", std::move(files)}};
    messenger.emit(std::move(request));
    // The offer must be pending before acceptPending is called; its arrival is handled here,
    // outside the timed part.
    runUntil(io, [&] { return receiver->pendingRequest.has_value(); });
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    bool accepted = false;
    boost::asio::co_spawn(io, receiver->acceptPending(inbox.string()),
                          [&](std::exception_ptr) { accepted = true; });
    runUntil(io, [&] { return !messenger.sentOf("transfer_response").empty(); });
    const double firstWindow = secondsSince(start);
    // The first 64 files are left out and the rest is divided by 512, rounded up: 99,936 / 512 is
    // 195.2, so 196 windows.
    const std::size_t windows = (kFiles - 64 + 511) / 512;
    // Both conditions are needed, since acceptPending may end before or after the last update is
    // recorded.
    runUntil(io, [&] { return accepted && messenger.sentOf("transfer_plan_update").size() >= windows; });
    const double all = secondsSince(start);
    std::printf(
        "planning %d files into %s folder: first window answered after %.3f s, all %zu later windows after "
        "%.3f "
        "s\n",
        kFiles, full ? "a full" : "an empty", firstWindow, windows, all);

    state.PauseTiming();
    const auto& last = receiver->activeTask->fileList().back();
    const std::string lastName = fileName(kFiles - 1);
    // The last file is checked because it is planned from the end of the list. Cutting the five
    // characters of .HEIC from IMG_199999.HEIC gives IMG_199999 (1).HEIC for the full folder; the
    // empty folder must leave the name as it was.
    if (last.outputName != (full ? lastName.substr(0, lastName.size() - 5) + " (1).HEIC" : lastName)) {
      state.SkipWithError("a file kept a taken name");
    }
    // Teardown order matters: dispose the receiver, wait for its handlers, run what is already
    // queued, destroy it, and only then dispose the store it was given.
    receiver->dispose();
    runUntil(io, [&] { return receiver->runningHandlers() == 0; });
    io.restart();
    io.poll();
    receiver.reset();
    store->dispose();
    io.restart();
    // Lets the store's remaining work finish before the locals go; it returns sooner if the
    // context runs out of work.
    io.run_for(std::chrono::seconds(2));
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_ScanFolderOf100000Files)->Iterations(1)->Unit(benchmark::kMillisecond);
// The empty folder runs first, then the full one, one pass each, so each prints a single line.
BENCHMARK(BM_AcceptAndPlan100000Files)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

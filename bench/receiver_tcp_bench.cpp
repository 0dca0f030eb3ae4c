// The receiver's direct-TCP path on loopback: 1 GiB in one file, and 10,000 files of 4 KiB in packs of 32,
// sent by the direct-TCP client to the product's TransferReceiver, which writes, hashes, verifies and
// publishes every file into a folder on disk (its fsyncs included) and completes the task. Each end has its
// own core loop on its own thread. Beside it, in the same run: `openssl dgst -sha256` of the same 1 GiB, and
// a plain loop that writes the same files with the same durability (write, fsync, rename into place, folder
// fsync). The file-system type of the receive folder is printed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/file_io.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_client.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/sha256.hpp"
#include "support/recording_messenger.hpp"

#include "app/services/receiving/imports.hpp"

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace marrobel;
using namespace marrobel::receiving;

namespace {

// 2^30 is 1,073,741,824 bytes, which is exactly 64 of the 16 MiB blocks the data set writes. A
// size that is not a multiple of that block would be rounded up on disk, while the receiver would
// still be told this number.
constexpr std::size_t kBigBytes = std::size_t{1} << 30;
constexpr std::size_t kSmallFiles = 10000;
constexpr std::size_t kSmallBytes = 4096;
// One full pack carries 32 x 4096 = 131,072 bytes of file content, before the framing.
constexpr std::size_t kPackFiles = 32;
// Buffer of the plain loop only; the transfer client picks its own read sizes.
constexpr std::size_t kReadBytes = 4 << 20;
// The same id must be registered with the messenger as an open connection and stamped on the
// events, since it is what ties the request, the address and the final control message to one
// sender.
constexpr const char* kSenderId = "bench-sender";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fills the buffer with a xorshift sequence, eight bytes at a time, so equal seeds give equal
// bytes and different seeds different ones. A tail shorter than eight bytes is left as it was;
// both buffers used here are multiples of eight.
void fillPattern(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  // The + 1 matters for seed 0: x starts at 1 instead of 0, and a xorshift of 0 stays 0, which
  // would make the first block all zeros.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

// The data set, written once per run; the receive folders lie beside it, on the same file system.
struct DataSet {
  fs::path dir;
  fs::path big;
  std::vector<fs::path> small;

  // Writes all source files up front, outside the measured time. The process id in the folder name
  // keeps runs at the same moment apart.
  DataSet() {
    const char* root = std::getenv("MARROBEL_BENCH_DIR");
    dir = fs::path(root ? root : fs::temp_directory_path().string()) /
          ("marrobel-receiver-tcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "small");
    big = dir / "big.bin";
    std::vector<std::uint8_t> block(16 << 20);
    std::FILE* out = std::fopen(big.c_str(), "wb");
    // The index i doubles as the seed, so the 64 blocks use seeds 0 to 63 and no block repeats
    // another.
    for (std::size_t written = 0, i = 0; written < kBigBytes; written += block.size(), ++i) {
      fillPattern(block, i);
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
    std::vector<std::uint8_t> content(kSmallBytes);
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      small.push_back(dir / "small" / ("f" + std::to_string(i)));
      // Seeds start at 1000, clear of the big file's 0 to 63, and give every small file its own
      // content and digest.
      fillPattern(content, 1000 + i);
      out = std::fopen(small.back().c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
    const std::string type = "stat -f -c %T " + dir.string();
    std::printf("receive folder file system: ");
    // The command started below writes to the same standard output on its own. Without the flush,
    // the label could still sit in this process's buffer and appear after the answer.
    std::fflush(stdout);
    if (std::system(type.c_str()) != 0) std::printf("unknown\n");
  }
  ~DataSet() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // Built on the first call and shared by both benchmarks; the folder is removed when the static
  // is destroyed at normal exit.
  static DataSet& get() {
    static DataSet data;
    return data;
  }
};

// An event loop with a thread of its own. The member order is part of the design: the thread
// starts running io as soon as it is initialised, so the guard must already exist, or run() could
// find no work and return at once.
struct Loop {
  boost::asio::io_context io;
  SystemClock clock{io.get_executor()};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // Dropping the guard lets run() return once the remaining work is done, and the join then
    // waits for that. Work that never ends, such as an open accept, would block here, so whatever
    // lives on the loop must be shut down first.
    guard.reset();
    thread.join();
  }
  template <typename F>
  void runAndWait(F factory) {
    std::promise<void> done;
    boost::asio::co_spawn(io, factory(), [&done](std::exception_ptr error) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }
};

// The receiving device: the product's receiver over a task store of its own, on the receiving loop.
struct ReceivingDevice {
  // Members are initialised in the order they are declared below, not in the order of this list.
  // That is why sha256 is declared ahead of fingerprints and storage, which take it, and the
  // receiver comes last, after everything it refers to.
  ReceivingDevice(Loop& loop, const fs::path& home)
      : channels(std::make_shared<MethodChannelBus>(loop.io.get_executor())),
        preferences(PreferenceStore::open(home / "preferences.json")),
        store(
            std::make_unique<TaskRepository>(preferences, home / "support" / "marrobel.sqlite", loop.clock)),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(loop.io.get_executor()),
        fingerprints(*store, sourceFiles, sha256),
        storage(MethodChannel(channels, "marrobel/receive_storage"), sha256),
        trusted(*preferences),
        messenger(loop.io.get_executor()) {
    // The sender has no real signaling link, so the messenger is told its address and that its
    // connection is open before the receiver is created.
    messenger.addresses[kSenderId] = "127.0.0.1";
    messenger.openConnections.insert(kSenderId);
    receiver =
        std::make_unique<TransferReceiver>(loop.io.get_executor(), loop.clock, background, fingerprints,
                                           *preferences, *store, messenger, sourceFiles, storage, trusted);
    receiver->tcpBindAddress = "127.0.0.1";
  }
  // The receiver works on the store, so it is disposed of first.
  ~ReceivingDevice() {
    receiver->dispose();
    store->dispose();
  }

  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  Sha256Service sha256;
  FileFingerprintService fingerprints;
  ReceiveStorageService storage;
  TrustedDeviceRepository trusted;
  marrobel::testing::RecordingMessenger messenger;
  std::unique_ptr<TransferReceiver> receiver;
};

template <typename Event>
Event fromSender(Event event) {
  // The cast assigns just the origin part of the event and leaves its other fields alone. The
  // request and the closing control message both get their origin here, so they carry the same
  // sender and keys.
  static_cast<PeerEventOrigin&>(event) =
      PeerEventOrigin{kSenderId, "sender-device-key", "sender-identity-key"};
  return event;
}

// Suspends the calling coroutine but not the thread. The receiver shares the loop with the polling
// code, so a blocking sleep would stop the very progress that is being waited for.
awaitable<void> pause(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Offers the files, accepts them into `inbox` and waits until every window is prepared; gives the offer.
awaitable<LargeFileTcpOffer> offerAndAccept(ReceivingDevice& device, const std::vector<fs::path>& paths,
                                            std::int64_t size, const fs::path& inbox) {
  // Loaded before the request is emitted, so the receiver does not handle it over an unloaded
  // store.
  co_await device.store->load();
  boost::json::array files;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    TransferFile file;
    file.id = "file-" + std::to_string(i);
    file.name = paths[i].filename().string();
    file.size = size;
    files.push_back(file.toManifestJson());
  }
  TransferRequest request = fromSender(TransferRequest{});
  request.senderName = "Sender";
  request.senderPlatform = "Linux";
  request.task = boost::json::object{{"taskId", "bench-task"},
                                     {"manifestDigest", std::string(64, 'b')},
                                     {"fileCount", paths.size()},
                                     {"createdAt", "2026-01-01T00:00:00.000Z"},
                                     {"files", std::move(files)}};
  // Emitting only hands the request over; the receiver shows it as pending later, hence the
  // polling before it is accepted.
  device.messenger.emit(std::move(request));
  while (!device.receiver->pendingRequest) co_await pause(std::chrono::milliseconds(1));
  co_await device.receiver->acceptPending(inbox.string());
  // Counts the plan updates to wait for: none up to 64 files, then one for each started group of
  // 512. For 10,000 files that is (9936 + 511) / 512 = 20; for the single big file it is 0.
  // Waiting for them keeps the preparation out of the measured time.
  const std::size_t windows = paths.size() > 64 ? (paths.size() - 64 + 511) / 512 : 0;
  while (device.messenger.sentOf("transfer_plan_update").size() < windows) {
    co_await pause(std::chrono::milliseconds(1));
  }
  const auto responses = device.messenger.sentOf("transfer_response");
  // Without the offer there is no direct path to measure, so the run ends with an error instead of
  // a misleading number.
  if (responses.empty() || !responses.back().message.contains("directTcpV5")) {
    throw StateError("the receiver offered no direct TCP");
  }
  co_return LargeFileTcpOffer::fromJson(responses.back().message.at("directTcpV5").as_object());
}

// The sending end: the client fed straight from the files.
awaitable<void> sendFiles(LargeFileTcpClient& client, const std::vector<fs::path>& paths, std::int64_t size,
                          bool packs) {
  if (!packs) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto open = [path = paths[i]] { return std::make_shared<FileDescriptor>(openFile(path, O_RDONLY)); };
      // Opening and reading go through the file I/O runner, so that disk waits do not hold up the
      // sending loop.
      std::shared_ptr<FileDescriptor> fd = co_await runOnFileIo(std::move(open));
      LargeFileTcpFileSource source;
      source.fileIndex = static_cast<std::int64_t>(i);
      source.size = size;
      // The read position is shared state, so copies of the read callback still continue from one
      // place. The job gets the current value as its own copy, and the position moves on only
      // after the read has come back, by the number of bytes really read.
      auto position = std::make_shared<std::uint64_t>(0);
      source.read = [fd, position](std::span<std::uint8_t> out) -> awaitable<std::size_t> {
        auto read = [fd, out, at = *position] { return preadFull(fd->get(), out, at); };
        const std::size_t n = co_await runOnFileIo(std::move(read));
        *position += n;
        co_return n;
      };
      co_await client.enqueueFile(std::move(source));
    }
  } else {
    // With 10,000 files, first runs from 0 to 9984: 312 full packs, then a last one where min(32,
    // 16) leaves 16 files.
    for (std::size_t first = 0; first < paths.size(); first += kPackFiles) {
      const std::size_t count = std::min(kPackFiles, paths.size() - first);
      auto job = [&paths, first, count] {
        std::vector<Bytes> contents;
        for (std::size_t k = 0; k < count; ++k) contents.push_back(*readFileIfExists(paths[first + k]));
        return contents;
      };
      // Reading a pack happens on file I/O, but hashing and encoding it run on the sending loop.
      // Both fall inside the measured time, as does the wait for sendPack before the next pack is
      // read.
      const std::vector<Bytes> contents = co_await runOnFileIo(std::move(job));
      std::vector<SmallFilePackEntry> entries;
      for (std::size_t k = 0; k < count; ++k) {
        entries.push_back(
            {static_cast<std::int64_t>(first + k), Sha256::hex(contents[k]), contents[k], nullptr});
      }
      const Bytes frame = encodeSmallFilePackFrame(entries);
      co_await client.sendPack(frame);
    }
  }
  // Both ways of sending end here; the caller reports all_complete to the receiver only after this
  // has returned.
  co_await client.finish();
}

// One transfer through the receiver: seconds from the first record to the completed task.
double receive(const std::vector<fs::path>& paths, std::int64_t size, bool packs, int run) {
  const fs::path home = DataSet::get().dir / ("receiver-" + std::to_string(run));
  const fs::path inbox = DataSet::get().dir / ("inbox-" + std::to_string(run));
  std::error_code ignored;
  // The run number can come round again, so whatever an earlier pass left under these names is
  // cleared first.
  fs::remove_all(home, ignored);
  fs::remove_all(inbox, ignored);
  // The loops are declared ahead of the device and the client, so if a step throws, those two are
  // destroyed while their loops still exist.
  Loop receiving;
  Loop sending;
  std::unique_ptr<ReceivingDevice> device;
  LargeFileTcpOffer offer;
  receiving.runAndWait([&]() -> awaitable<void> {
    device = std::make_unique<ReceivingDevice>(receiving, home);
    offer = co_await offerAndAccept(*device, paths, size, inbox);
  });
  Sha256Service sha256;
  std::unique_ptr<LargeFileTcpClient> client;
  // The clock starts after the offer is accepted and the windows are prepared, and so includes
  // making the client and its connection.
  const auto start = std::chrono::steady_clock::now();
  sending.runAndWait([&]() -> awaitable<void> {
    client = std::make_unique<LargeFileTcpClient>(sending.io.get_executor(), sending.clock, "127.0.0.1",
                                                  offer, "bench-task", sha256);
    co_await sendFiles(*client, paths, size, packs);
  });
  receiving.runAndWait([&]() -> awaitable<void> {
    // The sender's closing message would come over signaling; here it is emitted by hand once the
    // sending loop has finished, so it cannot overtake the data being sent.
    TransferControl done = fromSender(TransferControl{});
    done.taskId = "bench-task";
    done.controlType = "all_complete";
    done.control = boost::json::object{{"type", "all_complete"}, {"taskId", "bench-task"}};
    device->messenger.emit(std::move(done));
    while (device->receiver->activeTask->status != TransferTaskStatus::completed) {
      const TransferTaskStatus status = device->receiver->activeTask->status;
      // In these states the task would not reach completed by itself, and the loop would poll for
      // ever. Throwing passes the receiver's own error message on to the caller.
      if (status == TransferTaskStatus::incomplete || status == TransferTaskStatus::failed ||
          status == TransferTaskStatus::waitingConnection) {
        throw StateError("the receive stopped: " + device->receiver->activeTask->errorMessage.value_or(""));
      }
      co_await pause(std::chrono::milliseconds(1));
    }
  });
  // Taken before anything is torn down, so closing, counting and deleting do not count. The
  // polling adds about a millisecond at most to the result.
  const double seconds = secondsSince(start);
  // The client is closed and destroyed on the loop it was created on; the device gets the same
  // treatment on its own loop below.
  sending.runAndWait([&]() -> awaitable<void> {
    co_await client->close();
    client.reset();
  });
  receiving.runAndWait([&]() -> awaitable<void> {
    co_await device->store->database().query("SELECT 1", {});
    device.reset();
  });
  // Counts regular files at any depth and skips folders. A missing file or a leftover part makes
  // the number differ and fails the run, so a rate is reported only for a full inbox.
  std::size_t published = 0;
  for (const auto& entry : fs::recursive_directory_iterator(inbox))
    published += entry.is_regular_file() ? 1 : 0;
  if (published != paths.size()) throw StateError("the inbox holds " + std::to_string(published) + " files");
  fs::remove_all(home, ignored);
  fs::remove_all(inbox, ignored);
  return seconds;
}

// The plain loop: the same files written with the same durability (a part, its fsync, the rename into place,
// the folder's fsync), no network and no hashing.
double plainWrite(const std::vector<fs::path>& paths, int run) {
  const fs::path inbox = DataSet::get().dir / ("plain-" + std::to_string(run));
  std::error_code ignored;
  fs::remove_all(inbox, ignored);
  fs::create_directories(inbox);
  // One 4 MiB buffer serves all files and is allocated before the clock starts.
  Bytes buffer(kReadBytes);
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& path : paths) {
    FileDescriptor in = openFile(path, O_RDONLY);
    const fs::path part = inbox / (".part-" + path.filename().string());
    FileDescriptor out = openFile(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::uint64_t at = 0;
    for (;;) {
      // A read of 0 bytes marks the end. The big file takes 256 full reads and one empty one, a
      // small file one read of 4096 and one empty one.
      const std::size_t n = preadFull(in.get(), buffer, at);
      if (n == 0) break;
      // Only the n bytes just read are written, as the rest of the buffer may still hold an
      // earlier file or chunk.
      pwriteFull(out.get(), ByteSpan(buffer.data(), n), at, part.string());
      at += n;
    }
    // The data is synced before the rename, so the final name cannot appear after a crash with its
    // content still unwritten. The folder sync then makes the rename itself durable. Done per
    // file, this comes to 20,000 syncs for the small set, and moving either one out of the loop
    // would make the baseline cheaper than it claims to be.
    fsyncFile(out.get(), part.string());
    out.reset();
    fs::rename(part, inbox / path.filename());
    fsyncDirectory(inbox.string());
  }
  const double seconds = secondsSince(start);
  fs::remove_all(inbox, ignored);
  return seconds;
}

// Measures the whole command, the start of the shell and the process included. The digest is
// discarded to keep it out of the report, and 0 stands for a command that failed.
double opensslSeconds(const fs::path& path) {
  const std::string command = "openssl dgst -sha256 " + path.string() + " >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return secondsSince(start);
}

void BM_ReceiverTcpOneGiB(benchmark::State& state) {
  const DataSet& data = DataSet::get();
  // Starting values far above any real run, so the first iteration replaces them. Each of the
  // three keeps its own fastest run, which need not come from the same iteration.
  double received = 1e9, openssl = 1e9, plain = 1e9;
  int run = 0;
  for (auto _ : state) {
    openssl = std::min(openssl, opensslSeconds(data.big));
    plain = std::min(plain, plainWrite({data.big}, run));
    const double seconds = receive({data.big}, static_cast<std::int64_t>(kBigBytes), false, run++);
    received = std::min(received, seconds);
    // Only the transfer is reported as the iteration's time; the openssl and plain runs in the
    // same pass are left out.
    state.SetIterationTime(seconds);
  }
  const double mib = static_cast<double>(kBigBytes) / (1 << 20);
  state.counters["receiver_MiB_per_s"] = mib / received;
  state.counters["openssl_MiB_per_s"] = mib / openssl;
  // Both handled the same bytes, so the ratio of the rates is the inverse ratio of the times: 0.7
  // s for openssl against 1.0 s for the receiver gives 0.70.
  state.counters["ratio_to_openssl"] = openssl / received;
  std::printf(
      "receiver over direct TCP, 1 GiB file: %.0f MiB/s; openssl dgst -sha256: %.0f MiB/s; ratio %.2f "
      "(target "
      "0.7); plain write with fsync: %.0f MiB/s\n",
      mib / received, mib / openssl, openssl / received, mib / plain);
}

void BM_ReceiverTcpSmallFilePacks(benchmark::State& state) {
  const DataSet& data = DataSet::get();
  double received = 1e9, plain = 1e9;
  // Starts at 100 to keep the folder names apart from those of the big-file benchmark, which
  // counts from 0.
  int run = 100;
  for (auto _ : state) {
    plain = std::min(plain, plainWrite(data.small, run));
    const double seconds = receive(data.small, static_cast<std::int64_t>(kSmallBytes), true, run++);
    received = std::min(received, seconds);
    state.SetIterationTime(seconds);
  }
  const double files = static_cast<double>(kSmallFiles);
  state.counters["receiver_files_per_s"] = files / received;
  state.counters["plain_files_per_s"] = files / plain;
  state.counters["ratio_to_plain"] = plain / received;
  std::printf(
      "receiver over direct TCP, 10,000 x 4 KiB in packs of 32: %.0f files/s; plain loop with the same "
      "durability: %.0f files/s; ratio %.2f (target 0.7, and at least 10,000 files/s)\n",
      files / received, files / plain, plain / received);
}

}  // namespace

// Manual time is needed because the loop body also runs the baselines. The fixed iteration counts
// stop the library from repeating these long, disk-heavy passes until it is satisfied.
BENCHMARK(BM_ReceiverTcpOneGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReceiverTcpSmallFilePacks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

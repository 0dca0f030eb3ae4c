// Throughput of the receiver over the WebRTC data channel (the fall-back path; printed only): the product's
// sender sends one large file, then many small files, over a loopback signaling pair and a WebRTC connection
// on 127.0.0.1 to the product's receiver, which writes, hashes and publishes them into a folder on disk. No
// direct-TCP listener can be bound, so every byte travels as frames and packs. The pair's manual clock
// follows real time.
//
//   bench_receiver_channel_bench [MiB of the large file, default 256] [small files, default 2000]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/receiving/transfer_receiver.hpp"

#include "app/models/transfer_manifest.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/heap.hpp"
#include "app/utils/time.hpp"
#include "tools/loopback_pair.hpp"

// GCC 12 warns falsely about Asio's coroutine frames (its own operator new and delete pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace marrobel;
using namespace marrobel::harness;
using namespace marrobel::models;
using namespace marrobel::platform;
using namespace marrobel::hashing;
using namespace marrobel::store;
using namespace marrobel::identity;
using marrobel::receiving::ReceiveStorageService;
using marrobel::receiving::TransferReceiver;
using marrobel::sending::SignatureResponder;
using marrobel::sending::TransferSender;
using RealClock = std::chrono::steady_clock;

namespace {

// Sends real files between two devices in one process and prints the receive rate. Both devices
// share the pair's io_context and manual clock, so nothing moves unless the polling loop runs
// handlers and advances that clock; every wait goes through it. A task is built from files on
// disk, stored on the sending side, offered, accepted and followed to a final status. The sender
// and receiver are disposed and drained before the stores they use, and the folder is removed
// last.
double seconds(RealClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs the loop with the manual clock following real time until `done` holds or `limit` passes.
bool follow(LoopbackPair& pair, const std::function<bool()>& done, RealClock::duration limit) {
  // With the guard the context never runs out of work, so run_for waits its full 2 ms instead of
  // returning at once and spinning the loop.
  const auto guard = boost::asio::make_work_guard(pair.io);
  const auto deadline = RealClock::now() + limit;
  auto last = RealClock::now();
  while (!done()) {
    // Reports the timeout by returning false instead of throwing, so callers can word their own
    // error or ignore it.
    if (RealClock::now() > deadline) return false;
    pair.io.restart();
    pair.io.run_for(std::chrono::milliseconds(2));
    const auto now = RealClock::now();
    // Advances by the time really spent: a slice that took 5 ms moves the manual clock by 5 ms,
    // and timers due by then can fire in the next slice.
    pair.clock.advance(now - last);
    // Reuses the reading taken before the advance, so time spent in the advance itself counts
    // towards the next slice.
    last = now;
  }
  return true;
}

// Runs a coroutine to its end through the polling loop, so timers on the manual clock work
// meanwhile. It throws after two minutes and otherwise passes on the coroutine's own exception.
void await(LoopbackPair& pair, boost::asio::awaitable<void> operation) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(pair.io, std::move(operation), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!follow(
          pair, [&] { return done; }, std::chrono::minutes(2)))
    throw std::runtime_error("timed out");
  if (error) std::rethrow_exception(error);
}

// One device's store, file access and fingerprints in a folder of its own.
struct Device {
  Device(LoopbackPair& pair, const std::filesystem::path& root)
      : channels(std::make_shared<MethodChannelBus>(pair.io.get_executor())),
        preferences(PreferenceStore::open(root / "preferences.json")),
        store(
            std::make_unique<TaskRepository>(preferences, root / "support" / "marrobel.sqlite", pair.clock)),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(pair.io.get_executor()),
        fingerprints(*store, sourceFiles, sha256),
        storage(MethodChannel(channels, "marrobel/receive_storage"), sha256),
        trusted(*preferences) {
    // Blocks until the store is loaded, so a constructed device is ready for use; a failed load
    // throws out of the constructor.
    await(pair, store->load());
  }

  // Members are built in the order declared here, whatever the initializer list says. The bus
  // comes before the two services that take a channel on it, and the store, source files and
  // hasher come before the fingerprints that take them.
  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  Sha256Service sha256;
  FileFingerprintService fingerprints;
  ReceiveStorageService storage;
  TrustedDeviceRepository trusted;
};

// Builds a task addressed to the pair's receiver. For the id small, the second file gets the id
// small-1 and the name small_1.bin.
TransferTask taskOf(LoopbackPair& pair, const std::string& taskId,
                    const std::vector<std::filesystem::path>& paths) {
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    TransferFile file;
    file.id = taskId + "-" + std::to_string(i);
    file.name = taskId + "_" + std::to_string(i) + ".bin";
    file.localPath = paths[i].string();
    // Read from disk, so the file must be completely written and closed before the task is built.
    file.size = static_cast<std::int64_t>(std::filesystem::file_size(paths[i]));
    files.push_back(std::move(file));
  }
  TransferTask task;
  task.taskId = taskId;
  // Taken from the pair's manual clock, which the services are also given, not from the system
  // time.
  task.createdAt = toDateTime(pair.clock.systemNow());
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = LoopbackPair::kReceiverId;
  task.destinationName = "Receiving device";
  task.destinationDeviceKey = pair.receiverIdentity().keyId();
  task.destinationIdentityPublicKey = pair.receiverIdentity().publicKey();
  task.status = TransferTaskStatus::waitingReceiver;
  task.files = makeTransferFileList(std::move(files));
  // Locked last, once the files and the destination are in place.
  return TransferManifest::lock(task, task.createdAt);
}

// Sends the task and gives the rate in MB/s from the receiver's announcement to its completion.
double receiveTask(LoopbackPair& pair, Device& sending, TransferSender& sender, TransferReceiver& receiver,
                   const TransferTask& task, const std::filesystem::path& folder) {
  // The task is in the sending store before the sender starts on it.
  await(pair, sending.store->upsert(task));
  await(pair, sender.startOrResume(task));
  if (!follow(
          pair, [&] { return receiver.pendingRequest.has_value(); }, std::chrono::minutes(1)))
    throw std::runtime_error("the offer did not arrive");
  await(pair, receiver.acceptPending(folder.string()));
  const auto current = [&] {
    // Having no active task counts as failed, so the waits below end instead of running to their
    // limits.
    return receiver.activeTask ? receiver.activeTask->status : TransferTaskStatus::failed;
  };
  // The rate starts only after the status leaves connecting, which keeps connection setup out of
  // it.
  if (!follow(
          pair, [&] { return current() != TransferTaskStatus::connecting; }, std::chrono::minutes(1)))
    throw std::runtime_error("the data connection was not made");
  const auto start = RealClock::now();
  const auto settled = [&] {
    const TransferTaskStatus status = current();
    return status == TransferTaskStatus::completed || status == TransferTaskStatus::incomplete ||
           status == TransferTaskStatus::failed || status == TransferTaskStatus::canceled ||
           status == TransferTaskStatus::waitingConnection;
  };
  const bool done = follow(pair, settled, std::chrono::minutes(20));
  if (!done || current() != TransferTaskStatus::completed) {
    throw std::runtime_error(
        "the receive did not complete: " + std::string(TransferTaskStatusValue::value(current())) + " " +
        receiver.activeTask->errorMessage.value_or(done ? "" : "time limit"));
  }
  std::int64_t bytes = 0;
  for (const TransferFile& file : task.fileList()) bytes += file.size;
  // MB here means a million bytes: 256 MiB is 268,435,456 bytes, so 2 s would give 134.2 MB/s.
  return static_cast<double>(bytes) / seconds(RealClock::now() - start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Called before the buffers, files and services below are created.
  tuneHeapForLargeMessages();
  const std::size_t largeMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t smallCount = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("receiver_channel_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "src");
  int exitCode = 0;
  try {
    std::vector<char> block(1 << 20);
    // Only the low byte is kept: index 1 gives 131, and index 2 gives 262 - 256 = 6.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    const std::filesystem::path large = dir / "src" / "large.bin";
    {
      // The inner block closes the stream, so all bytes are written out before the file's size is
      // read.
      std::ofstream out(large, std::ios::binary);
      for (std::size_t i = 0; i < largeMiB; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<std::filesystem::path> small;
    for (std::size_t i = 0; i < smallCount; ++i) {
      small.push_back(dir / "src" / ("small_" + std::to_string(i) + ".bin"));
      // The start moves by one byte from file to file. The largest offset, 1023, plus 4096 stays
      // well inside the 1 MiB block.
      std::ofstream(small.back(), std::ios::binary).write(block.data() + (i % 1024), 4096);
    }

    LoopbackPair pair;
    if (!pair.connect()) throw std::runtime_error("the signaling pair did not connect");
    Device sending(pair, dir / "sending");
    Device receiving(pair, dir / "receiving");
    // Created outside the inner block because the sender takes it and must go first.
    SignatureResponder responder(pair.io.get_executor(), pair.clock, *sending.store, sending.sourceFiles,
                                 sending.fingerprints, sending.sha256, pair.sender());
    {
      TransferSender sender(pair.io.get_executor(), pair.clock, *sending.store, pair.sender(),
                            sending.sourceFiles, sending.background, sending.fingerprints, responder);
      // Both ends are limited to the loopback address, here for the sender and in the factory
      // below for the receiver.
      sender.setDataChannelAddresses({"127.0.0.1"});
      TransferReceiver receiver(pair.io.get_executor(), pair.clock, receiving.background,
                                receiving.fingerprints, *receiving.preferences, *receiving.store,
                                pair.receiver(), receiving.sourceFiles, receiving.storage, receiving.trusted);
      receiver.tcpBindAddress = "192.0.2.1";  // no listener: the data channel carries everything
      // Captures the pair by reference, which holds because the pair is declared before the
      // receiver and outlives it.
      receiver.peerFactory = [&pair]() {
        return webrtc::PeerConnection::create(pair.io,
                                              webrtc::PeerConnectionConfig{.localAddresses = {"127.0.0.1"}});
      };

      const double file =
          receiveTask(pair, sending, sender, receiver, taskOf(pair, "large", {large}), dir / "out-large");
      std::printf("receiver over the data channel, one %zu MiB file: %.1f MB/s\n", largeMiB, file);
      // Flushed now so the first result is shown even if the second transfer fails.
      std::fflush(stdout);
      const double files =
          receiveTask(pair, sending, sender, receiver, taskOf(pair, "small", small), dir / "out-small");
      // Bytes per second divided by the file size: 40.96 MB/s is 10,000 files/s.
      std::printf("receiver over the data channel, %zu files of 4 KiB: %.1f MB/s, %.0f files/s\n", smallCount,
                  files, files * 1e6 / 4096);
      std::fflush(stdout);

      // Both are disposed while the loop can still run, so the work they leave behind finishes
      // before the block destroys them.
      sender.dispose();
      receiver.dispose();
      // The receiver's last store writes and closes finish before it goes.
      follow(
          pair, [] { return false; }, std::chrono::seconds(2));
      // Waits up to 30 seconds for the count to reach zero; the result is not checked, so teardown
      // goes on either way.
      follow(
          pair, [&] { return receiver.runningHandlers() == 0; }, std::chrono::seconds(30));
      pair.settle();
    }
    // The stores are disposed only after the sender and receiver that use them are gone, and the
    // loop then runs once more for what this leaves.
    sending.store->dispose();
    receiving.store->dispose();
    pair.settle();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "receiver_channel_bench: %s\n", error.what());
    exitCode = 1;
  }
  // Reached after success and after a caught error alike. The devices were destroyed with the try
  // block, so their files are no longer in use by them.
  std::filesystem::remove_all(dir);
  return exitCode;
}

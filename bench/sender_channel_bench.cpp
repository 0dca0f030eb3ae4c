// Throughput of the sender over the WebRTC data channel, against the raw channel in the same run: first two
// bare peer connections send 256 KiB messages with the transfer code's flow control (as webrtc_bench does),
// then the product's sender sends one large file and many small files over a loopback signaling pair to the
// receiver double, which writes them to disk. The pair's manual clock follows real time here. Prints each
// rate and its ratio to the raw rate (targets: 0.8 for the large file, 0.5 for the small files).
//
//   bench_sender_channel_bench [MiB of the large file, default 512] [small files, default 10000]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

#include "app/models/transfer_manifest.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/heap.hpp"
#include "app/utils/time.hpp"
#include "tools/loopback_pair.hpp"
#include "tools/receiver_double.hpp"

// GCC 12 warns falsely about Asio's coroutine frames (its own operator new and delete pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace marrobel;
using namespace marrobel::harness;
using namespace marrobel::sending;
using RealClock = std::chrono::steady_clock;

namespace {

double seconds(RealClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs the loop with the manual clock following real time until `done` holds or `limit` passes.
bool follow(LoopbackPair& pair, const std::function<bool()>& done, RealClock::duration limit) {
  // The guard keeps run_for waiting for its full slice when nothing is queued; without it the call
  // would return at once and this loop would spin.
  const auto guard = boost::asio::make_work_guard(pair.io);
  const auto deadline = RealClock::now() + limit;
  auto last = RealClock::now();
  while (!done()) {
    // The limit is checked between slices, so a long handler can overrun it. A condition that
    // already holds returns true without running the loop at all.
    if (RealClock::now() > deadline) return false;
    // A loop that ran out of work in an earlier run stays stopped, and run_for would then do
    // nothing until it is restarted.
    pair.io.restart();
    pair.io.run_for(std::chrono::milliseconds(2));
    const auto now = RealClock::now();
    // The manual clock moves by the time that really passed, not by the nominal 2 ms: a slice
    // whose handlers took 7 ms advances it by 7. Timers on that clock therefore become due between
    // slices and fire in the next one.
    pair.clock.advance(now - last);
    last = now;
  }
  return true;
}

// Lets plain code wait for a coroutine by driving the pair's loop itself, for at most two minutes.
// It must not be called from a handler on that loop. A void result has no value to store, so a
// bool takes its place in the optional.
template <typename T>
T await(LoopbackPair& pair, boost::asio::awaitable<T> operation) {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(pair.io, std::move(operation), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    boost::asio::co_spawn(pair.io, std::move(operation), [&](std::exception_ptr e, T v) {
      error = e;
      value.emplace(std::move(v));
      done = true;
    });
  }
  if (!follow(
          pair, [&] { return done; }, std::chrono::minutes(2)))
    throw std::runtime_error("timed out");
  // The error comes first: after a failure, the value handed to the completion handler is just a
  // default-constructed T.
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The raw channel: 256 KiB messages with the transfer code's flow control, in MB/s.
double rawChannelRate(boost::asio::io_context& core, std::size_t mebibytes) {
  const webrtc::PeerConnectionConfig config{.localAddresses = {"127.0.0.1"}};
  // Held by shared pointer because the setup and send coroutines and the channel callback each
  // keep a copy.
  struct Raw {
    std::shared_ptr<webrtc::PeerConnection> offerer, answerer;
    std::shared_ptr<webrtc::DataChannel> data, remoteData;
  };
  auto raw = std::make_shared<Raw>();
  auto setup = [&core, raw, config]() -> boost::asio::awaitable<void> {
    raw->offerer = co_await webrtc::PeerConnection::create(core, config);
    raw->answerer = co_await webrtc::PeerConnection::create(core, config);
    // Each peer's candidate callback refers to the other peer weakly. With strong references the
    // two would keep each other alive after the measurement.
    std::weak_ptr<webrtc::PeerConnection> toAnswerer = raw->answerer;
    std::weak_ptr<webrtc::PeerConnection> toOfferer = raw->offerer;
    raw->offerer->onIceCandidate([&core, toAnswerer](webrtc::IceCandidate c) {
      // A candidate may still turn up while the peers are being released; the lock then fails and
      // it is dropped.
      if (auto peer = toAnswerer.lock())
        boost::asio::co_spawn(core, peer->addIceCandidate(c), [](std::exception_ptr) {});
    });
    raw->answerer->onIceCandidate([&core, toOfferer](webrtc::IceCandidate c) {
      if (auto peer = toOfferer.lock())
        boost::asio::co_spawn(core, peer->addIceCandidate(c), [](std::exception_ptr) {});
    });
    raw->answerer->onDataChannel(
        [raw](std::shared_ptr<webrtc::DataChannel> channel) { raw->remoteData = channel; });
    webrtc::DataChannelInit init;
    init.protocol = "sctp";
    init.id = 2;
    // The channel is created before the offer, because an offer made without one would not
    // describe any data transport for the answerer to accept.
    raw->data = co_await raw->offerer->createDataChannel("data", init);
    webrtc::SessionDescription offer = co_await raw->offerer->createOffer();
    // The descriptions follow the usual order: the offer is set on both sides before the answer is
    // created, since an answer can be made only against a remote offer.
    co_await raw->offerer->setLocalDescription(offer);
    co_await raw->answerer->setRemoteDescription(offer);
    webrtc::SessionDescription answer = co_await raw->answerer->createAnswer();
    co_await raw->answerer->setLocalDescription(answer);
    co_await raw->offerer->setRemoteDescription(answer);
  };
  bool ready = false;
  boost::asio::co_spawn(core, setup(), [&](std::exception_ptr e) {
    // Thrown out of a handler, the exception leaves through run_one_for and so reaches the caller
    // of rawChannelRate, rather than leaving the wait below without an end.
    if (e) std::rethrow_exception(e);
    ready = true;
  });
  const auto guard = boost::asio::make_work_guard(core);
  // Checks the condition after each handler, or after 10 ms when nothing happens. This loop runs
  // on real time alone and has no manual clock to move.
  auto runWhile = [&](const std::function<bool()>& pending) {
    while (pending()) {
      core.restart();
      core.run_one_for(std::chrono::milliseconds(10));
    }
  };
  // The order of the tests matters: the sending channel is not set until setup is ready, and the
  // receiving one not until the answerer has been told of it, so the null cases are ruled out
  // before state() is called.
  runWhile([&] {
    return !ready || !raw->remoteData || raw->data->state() != webrtc::DataChannelState::open ||
           raw->remoteData->state() != webrtc::DataChannelState::open;
  });
  constexpr std::size_t frame = 262144;
  // Four messages make a MiB, so 256 MiB become 1024 messages.
  const std::size_t frames = mebibytes * 1024 * 1024 / frame;
  std::size_t received = 0;
  // Registered before the first message is sent. Counting messages is enough because they all have
  // the same size.
  raw->remoteData->onMessage([&](webrtc::DataChannelMessage) { ++received; });
  raw->data->setBufferedAmountLowThreshold(4 * 1024 * 1024);
  auto send = [raw, frames]() -> boost::asio::awaitable<void> {
    const std::vector<std::uint8_t> bytes(frame, 7);
    for (std::size_t i = 0; i < frames; ++i) {
      // Sends until more than 8 MiB are queued, which is 32 messages; at exactly 8 MiB one more
      // still goes out. Above that it asks for a fresh amount first and sleeps 5 ms only if that
      // is too high as well.
      while (raw->data->bufferedAmount() > 8 * 1024 * 1024) {
        const std::uint64_t amount = co_await raw->data->readBufferedAmount();
        if (amount <= 8 * 1024 * 1024) break;
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                       std::chrono::milliseconds(5));
        co_await wait.async_wait(boost::asio::use_awaitable);
      }
      co_await raw->data->sendBinary(bytes);
    }
  };
  const auto start = RealClock::now();
  boost::asio::co_spawn(core, send(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The time ends when the last message has arrived, not when the last send returns, so bytes
  // still in the buffer are not credited early.
  runWhile([&] { return received < frames; });
  // Decimal megabytes, as for the sender's rates below: 256 MiB in one second is 268.4 MB/s.
  const double rate = static_cast<double>(frames * frame) / seconds(RealClock::now() - start) / 1e6;
  // The answerer's channel callback holds raw and raw holds the answerer. Clearing the members
  // breaks that circle, and the channel whose callback counts into the local variable is let go
  // before the function returns.
  raw->data.reset();
  raw->remoteData.reset();
  raw->offerer.reset();
  raw->answerer.reset();
  return rate;
}

// The sending device over the pair's loop and clock. Its services hold references to one another,
// so they are created from the store up to the sender and, by the member order, destroyed from the
// sender down. The pair must outlive it.
struct SendingDevice {
  explicit SendingDevice(LoopbackPair& pair, const std::filesystem::path& dir) : pair(pair), dir(dir) {
    preferences = PreferenceStore::open(dir / "preferences.json");
    store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", pair.clock);
    // Drives the pair's loop from within the constructor, so a device cannot be made inside a
    // handler of that loop.
    await(pair, store->load());
    fingerprints = std::make_unique<FileFingerprintService>(*store, sourceFiles, sha256);
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *store, sourceFiles,
                                                     *fingerprints, sha256, pair.sender());
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *store, pair.sender(),
                                              sourceFiles, background, *fingerprints, *responder);
    // Keeps the data connection on loopback, like the raw channel it is compared with.
    sender->setDataChannelAddresses({"127.0.0.1"});
  }

  LoopbackPair& pair;
  std::filesystem::path dir;
  std::shared_ptr<MethodChannelBus> channels = std::make_shared<MethodChannelBus>(pair.io.get_executor());
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles{MethodChannel(channels, "marrobel/source_documents")};
  BackgroundLanTransfer background{pair.io.get_executor()};
  Sha256Service sha256;
  std::unique_ptr<FileFingerprintService> fingerprints;
  std::unique_ptr<SignatureResponder> responder;
  std::unique_ptr<TransferSender> sender;
};

// Builds the locked task for files that must already be complete on disk, as their sizes are read
// here. The task id is part of every file id and name, so the two tasks of a run do not collide:
// large_0.bin and small_0.bin.
TransferTask taskOf(LoopbackPair& pair, const std::string& taskId,
                    const std::vector<std::filesystem::path>& paths) {
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    TransferFile file;
    file.id = taskId + "-" + std::to_string(i);
    file.name = taskId + "_" + std::to_string(i) + ".bin";
    file.localPath = paths[i].string();
    file.size = static_cast<std::int64_t>(std::filesystem::file_size(paths[i]));
    files.push_back(std::move(file));
  }
  TransferTask task;
  task.taskId = taskId;
  // Time comes from the pair's manual clock, the one the sender and its store also use.
  task.createdAt = toDateTime(pair.clock.systemNow());
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = LoopbackPair::kReceiverId;
  task.destinationName = "Receiving device";
  task.destinationDeviceKey = pair.receiverIdentity().keyId();
  task.destinationIdentityPublicKey = pair.receiverIdentity().publicKey();
  task.status = TransferTaskStatus::waitingConnection;
  task.files = makeTransferFileList(std::move(files));
  return TransferManifest::lock(task, task.createdAt);
}

// Sends the task and gives the rate in MB/s from receiver_ready to completion.
double sendTask(SendingDevice& device, ReceiverDouble& receiver, const TransferTask& task) {
  LoopbackPair& pair = device.pair;
  ReceiverScript script;
  script.firstWindow = 1 << 20;
  script.windowSize = 1 << 20;
  receiver.queueScript(script);
  // The receiver is used for both tasks and its count goes on, so only a rise above this number
  // means the new task. It is read before the start because await already runs the loop, and the
  // receiver may become ready within it.
  const std::int64_t readyBefore = receiver.readySent();
  await(pair, device.store->upsert(task));
  await(pair, device.sender->startOrResume(task));
  if (!follow(
          pair, [&] { return receiver.readySent() > readyBefore; }, std::chrono::minutes(2))) {
    throw std::runtime_error("the data connection was not made");
  }
  // Connecting and preparing are over by now, so the rate covers the transfer alone.
  const auto start = RealClock::now();
  const bool done = follow(
      pair,
      [&] {
        const auto status = device.sender->activeTask->status;
        // All four states end the wait, so a broken transfer is reported at once instead of after
        // 20 minutes. The task also begins as waitingConnection, which is why this test comes
        // after the receiver was seen ready.
        return status == TransferTaskStatus::completed || status == TransferTaskStatus::incomplete ||
               status == TransferTaskStatus::failed || status == TransferTaskStatus::waitingConnection;
      },
      std::chrono::minutes(20));
  if (!done || device.sender->activeTask->status != TransferTaskStatus::completed) {
    throw std::runtime_error("the transfer did not complete: " +
                             device.sender->activeTask->errorMessage.value_or("time limit"));
  }
  std::int64_t bytes = 0;
  // The rate counts file content only, without protocol overhead, so framing and digests lower it
  // against the raw channel.
  for (const TransferFile& file : task.fileList()) bytes += file.size;
  return static_cast<double>(bytes) / seconds(RealClock::now() - start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Called ahead of the first large buffers, so it applies to both the raw run and the sender.
  tuneHeapForLargeMessages();
  const std::size_t largeMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t smallCount = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sender_channel_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "src");
  std::filesystem::create_directories(dir / "out");
  int exitCode = 0;
  try {
    {
      // This inner scope ends before the folder is removed, on an exception too, so the loops, the
      // stores and their open files are gone by then.
      boost::asio::io_context rawCore;
      // The raw run is capped at 256 MiB; being compared as a rate, it need not move as much data
      // as the large file.
      const double raw = rawChannelRate(rawCore, std::min<std::size_t>(largeMiB, 256));
      std::printf("raw channel, 256 KiB messages: %.1f MB/s\n", raw);

      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
      const std::filesystem::path large = dir / "src" / "large.bin";
      {
        // The scope closes the stream, and with it writes out the last bytes, before taskOf asks
        // for the file's size.
        std::ofstream out(large, std::ios::binary);
        for (std::size_t i = 0; i < largeMiB; ++i)
          out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      std::vector<std::filesystem::path> small;
      for (std::size_t i = 0; i < smallCount; ++i) {
        small.push_back(dir / "src" / ("small_" + std::to_string(i) + ".bin"));
        // The start shifts by one byte per file and wraps at 1024; the furthest read ends at 1023
        // + 4096 = 5119, well within the block. The temporary stream is closed at the end of the
        // statement.
        std::ofstream(small.back(), std::ios::binary).write(block.data() + (i % 1024), 4096);
      }

      LoopbackPair pair;
      // Receiver and device are declared after the pair they refer to, and are therefore destroyed
      // before it.
      ReceiverDouble receiver{pair.io.get_executor(), pair.receiver(), pair.clock};
      if (!pair.connect()) throw std::runtime_error("the signaling pair did not connect");
      receiver.enableDataChannel(dir / "out", {"127.0.0.1"});
      SendingDevice device(pair, dir);

      const double file = sendTask(device, receiver, taskOf(pair, "large", {large}));
      std::printf("sender, one %zu MiB file: %.1f MB/s (%.2f of raw, target 0.8)\n", largeMiB, file,
                  file / raw);
      const double files = sendTask(device, receiver, taskOf(pair, "small", small));
      // Turns MB/s into files of 4096 bytes: 40.96 MB/s is 10,000 files/s.
      std::printf("sender, %zu files of 4 KiB: %.1f MB/s, %.0f files/s (%.2f of raw, target 0.5)\n",
                  smallCount, files, files * 1e6 / 4096, files / raw);
      // Checked once for both transfers. The rates are already printed by then, but a mismatch
      // still makes the program exit with 1.
      if (receiver.digestMismatches() != 0)
        throw std::runtime_error("a received file did not match its digest");

      device.sender->dispose();
      // The condition never holds, so this simply runs the loop for half a second to let the
      // closing work of the sender finish. The store is disposed of only afterwards, as that work
      // may still use it.
      follow(
          pair, [] { return false; }, std::chrono::milliseconds(500));
      device.store->dispose();
      pair.settle();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sender_channel_bench: %s\n", error.what());
    exitCode = 1;
  }
  // Reached after success and failure alike, so the source and received files do not pile up in
  // the temporary folder.
  std::filesystem::remove_all(dir);
  return exitCode;
}

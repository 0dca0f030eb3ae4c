// The sender's direct-TCP path on loopback: 1 GiB in one file, and 10,000 files of 4 KiB in packs of 32 (the
// send loop's pack size), through the product's TransferSender and its send loop (task store, source
// readers, receipts recorded and stored) to a LargeFileTcpServer whose receiver hashes what it gets. Each end
// has its own core loop on its own thread, as two devices would run. Beside it, in the same run, the raw
// client-to-server figure as bench/direct_tcp_bench.cpp measures it (the client fed straight from the files),
// and the ratio of the two.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/file_io.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/large_file_tcp_client.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/sha256.hpp"
#include "app/utils/time.hpp"
#include "support/recording_messenger.hpp"

#include "app/services/sending/imports.hpp"

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace marrobel;
using namespace marrobel::sending;

namespace {

constexpr std::size_t kBigBytes = std::size_t{1} << 30;
constexpr std::size_t kSmallFiles = 10000;
constexpr std::size_t kSmallBytes = 4096;
constexpr std::size_t kPackFiles = 32;  // the send loop's default pack
constexpr const char* kReceiverId = "bench-receiver";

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

// The data set, written once per run and left in the page cache.
struct DataSet {
  fs::path dir;
  fs::path big;
  std::vector<fs::path> small;

  DataSet() {
    dir = fs::temp_directory_path() / ("marrobel-sender-tcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "small");
    big = dir / "big.bin";
    std::vector<std::uint8_t> block(16 << 20);
    std::FILE* out = std::fopen(big.c_str(), "wb");
    for (std::size_t written = 0, i = 0; written < kBigBytes; written += block.size(), ++i) {
      fillPattern(block, i);
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
    std::vector<std::uint8_t> content(kSmallBytes);
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      small.push_back(dir / "small" / ("f" + std::to_string(i)));
      fillPattern(content, 1000 + i);
      out = std::fopen(small.back().c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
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

// One end: its own core loop on its own thread.
struct Loop {
  boost::asio::io_context io;
  SystemClock clock{io.get_executor()};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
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

// The receiving side: hashes each file's bytes as they come and each pack entry, as the receiver verifies.
struct Receiver {
  std::map<std::int64_t, std::shared_ptr<Sha256Session>> sessions;
  std::size_t verifiedFiles = 0;
  std::size_t verifiedEntries = 0;
  std::uint64_t bytes = 0;
  Sha256Service sha256;  // in-process

  LargeFileTcpServerCallbacks callbacks() {
    LargeFileTcpServerCallbacks c;
    c.onFileStart = [this](std::int64_t index, std::int64_t, std::int64_t) -> awaitable<void> {
      sessions[index] = co_await sha256.start();
    };
    c.onFileData = [this](std::int64_t index, std::int64_t, ByteSpan data) -> awaitable<void> {
      bytes += data.size();
      co_await sessions[index]->add(data);
    };
    c.onFileFinish = [this](std::int64_t index, std::string) -> awaitable<std::string> {
      auto session = std::move(sessions[index]);
      sessions.erase(index);
      ++verifiedFiles;
      co_return co_await session->finish();
    };
    c.onPack = [this](ByteSpan frame) -> awaitable<void> {
      const auto decoded = decodeSmallFileBatchFrame(frame);
      for (const auto& entry : decoded.entries) {
        if (Sha256::hex(entry.bytes) != entry.sha256) throw FormatError("pack entry digest mismatch");
        bytes += entry.bytes.size();
        ++verifiedEntries;
      }
      co_return;
    };
    c.onNetworkBytes = [](std::int64_t) {};
    c.onSessionEnd = []() -> awaitable<void> { co_return; };
    c.onSessionError = [](std::exception_ptr error) {
      std::fprintf(stderr, "session failed: %s\n", errorText(error).c_str());
    };
    return c;
  }
};

// The sending device: the product's sender over a task store in its own folder, on the sending loop.
struct SendingDevice {
  SendingDevice(Loop& loop, const fs::path& dir)
      : channels(std::make_shared<MethodChannelBus>(loop.io.get_executor())),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(loop.io.get_executor()),
        messenger(loop.io.get_executor()) {
    preferences = PreferenceStore::open(dir / "preferences.json");
    store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", loop.clock);
    fingerprints = std::make_unique<FileFingerprintService>(*store, sourceFiles, sha256);
    responder = std::make_unique<SignatureResponder>(loop.io.get_executor(), loop.clock, *store, sourceFiles,
                                                     *fingerprints, sha256, messenger);
    sender = std::make_unique<TransferSender>(loop.io.get_executor(), loop.clock, *store, messenger,
                                              sourceFiles, background, *fingerprints, *responder);
    messenger.addresses[kReceiverId] = "127.0.0.1";
    messenger.openConnections.insert(kReceiverId);
  }
  ~SendingDevice() {
    sender->dispose();
    store->dispose();
  }

  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  Sha256Service sha256;  // in-process, as a sender without a host hashes
  std::unique_ptr<FileFingerprintService> fingerprints;
  std::unique_ptr<SignatureResponder> responder;
  testing::RecordingMessenger messenger;
  std::unique_ptr<TransferSender> sender;
};

TransferTask benchTask(const std::vector<fs::path>& paths, std::int64_t size) {
  std::vector<TransferFile> files;
  files.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    TransferFile file;
    file.id = "file-" + std::to_string(i);
    file.name = paths[i].filename().string();
    file.localPath = paths[i].string();
    file.size = size;
    files.push_back(std::move(file));
  }
  TransferTask task;
  task.taskId = "bench-task";
  task.createdAt = fromEpochMillis(1700000000000);
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = kReceiverId;
  task.destinationName = "Receiver";
  task.destinationDeviceKey = "device-key";
  task.destinationIdentityPublicKey = "identity-key";
  task.status = TransferTaskStatus::waitingConnection;
  task.files = makeTransferFileList(std::move(files));
  return TransferManifest::lock(task, task.createdAt);
}

template <typename Event>
Event fromReceiver(Event event) {
  static_cast<PeerEventOrigin&>(event) = PeerEventOrigin{kReceiverId, "device-key", "identity-key"};
  return event;
}

// Delivers an event as the signaling client would and waits until the sender has handled it.
awaitable<void> deliver(SendingDevice& device, PeerEvent event) {
  device.messenger.emit(std::move(event));
  // The messenger hands the event over in a later turn of the loop.
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_await device.sender->eventsHandled();
}

// Starts the task and has the receiver confirm the offer; the session then waits for the answer.
awaitable<void> offerTask(SendingDevice& device, const TransferTask& task) {
  co_await device.store->load();
  co_await device.store->upsert(task);
  co_await device.sender->startOrResume(task);
  TransferRequestDelivered delivered = fromReceiver(TransferRequestDelivered{});
  delivered.taskId = task.taskId;
  co_await deliver(device, delivered);
}

// The receiver accepts all of the task with the server's offer: the sender starts its send loop on it.
awaitable<void> answerWithDirectTcp(SendingDevice& device, boost::json::object offer) {
  ReceiverTransferPlan plan;
  const TransferTask& locked = *device.sender->activeTask;
  plan.manifestDigest = locked.manifestDigest;
  plan.fileCount = static_cast<std::int64_t>(locked.fileList().size());
  plan.completedBitmap = TransferBitmap(plan.fileCount);
  plan.deduplicatedBitmap = TransferBitmap(plan.fileCount);
  plan.receivedBitmap = TransferBitmap(plan.fileCount);
  plan.preparedThrough = plan.fileCount;
  TransferResponse response = fromReceiver(TransferResponse{});
  response.taskId = locked.taskId;
  response.accepted = true;
  response.plan = plan.toJson();
  response.directTcpV5 = std::move(offer);
  co_await deliver(device, response);
}

// Fails when the task stopped short of completion.
void requireUnfinishedOrCompleted(const TransferTask& task) {
  switch (task.status) {
    case TransferTaskStatus::failed:
    case TransferTaskStatus::incomplete:
    case TransferTaskStatus::waitingConnection:
    case TransferTaskStatus::canceled:
      throw StateError("transfer stopped: " + task.errorMessage.value_or(""));
    default:
      break;
  }
}

// The sender's send loop carries every file (a big file alone, small ones in packs of 32), ends the
// connection and asks for the receiver's confirmation of the whole task over signaling; the receiver gives
// it and the task completes.
awaitable<void> runSenderLoop(SendingDevice& device) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  const auto allCompleteAsked = [&device] {
    for (const auto& sent : device.messenger.sentOf("transfer_control")) {
      if (sent.message.at("control").as_object().at("type") == "all_complete") return true;
    }
    return false;
  };
  while (!allCompleteAsked()) {
    requireUnfinishedOrCompleted(*device.sender->activeTask);
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  TransferControl acknowledgement = fromReceiver(TransferControl{});
  acknowledgement.taskId = device.sender->activeTask->taskId;
  acknowledgement.controlType = "all_complete_ack";
  acknowledgement.control =
      boost::json::object{{"type", "all_complete_ack"}, {"taskId", acknowledgement.taskId}};
  co_await deliver(device, acknowledgement);
  while (device.sender->activeTask->status != TransferTaskStatus::completed) {
    requireUnfinishedOrCompleted(*device.sender->activeTask);
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

// The raw figure: the client alone, fed from the files (as bench/direct_tcp_bench.cpp does).
awaitable<void> sendRaw(LargeFileTcpClient& client, const std::vector<fs::path>& paths, std::int64_t size,
                        bool packs) {
  if (!packs) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto open = [path = paths[i]] { return std::make_shared<FileDescriptor>(openFile(path, O_RDONLY)); };
      std::shared_ptr<FileDescriptor> fd = co_await runOnFileIo(std::move(open));
      LargeFileTcpFileSource source;
      source.fileIndex = static_cast<std::int64_t>(i);
      source.size = size;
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
    for (std::size_t first = 0; first < paths.size(); first += kPackFiles) {
      const std::size_t count = std::min(kPackFiles, paths.size() - first);
      auto job = [&paths, first, count] {
        std::vector<Bytes> contents;
        for (std::size_t k = 0; k < count; ++k) contents.push_back(*readFileIfExists(paths[first + k]));
        return contents;
      };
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
  co_await client.finish();
}

// One transfer, through the sender or raw; gives the seconds from the receiver's answer (raw: the first
// file) to the end acknowledgement (through the sender: to the completed task).
double transfer(const std::vector<fs::path>& paths, std::int64_t size, bool packs, bool throughSender,
                Receiver& receiver) {
  const fs::path home = DataSet::get().dir / ("sender-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(home, ignored);
  Loop receiving;
  Loop sending;
  LargeFileTcpServer::Options options;
  options.bindAddress = "127.0.0.1";
  std::unique_ptr<LargeFileTcpServer> server;
  receiving.runAndWait([&]() -> awaitable<void> {
    server = LargeFileTcpServer::bind(receiving.io.get_executor(), receiving.clock, "127.0.0.1", "bench-task",
                                      receiver.callbacks(), options);
    co_return;
  });
  std::unique_ptr<SendingDevice> device;
  std::unique_ptr<LargeFileTcpClient> client;
  Sha256Service rawSha256;
  const TransferTask task = benchTask(paths, size);
  sending.runAndWait([&]() -> awaitable<void> {
    if (throughSender) {
      device = std::make_unique<SendingDevice>(sending, home);
      co_await offerTask(*device, task);
    } else {
      client = std::make_unique<LargeFileTcpClient>(sending.io.get_executor(), sending.clock, "127.0.0.1",
                                                    server->offer(), "bench-task", rawSha256);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  sending.runAndWait([&]() -> awaitable<void> {
    if (throughSender) {
      co_await answerWithDirectTcp(*device, server->offer().toJson());
      co_await runSenderLoop(*device);
    } else {
      co_await sendRaw(*client, paths, size, packs);
    }
  });
  const double seconds = secondsSince(start);
  sending.runAndWait([&]() -> awaitable<void> {
    if (client) co_await client->close();
    client.reset();
    if (device) {
      // The store's last writes end before the device goes.
      co_await device->store->database().query("SELECT 1", {});
      device.reset();
    }
  });
  receiving.runAndWait([&]() -> awaitable<void> {
    co_await server->close();
    server.reset();
  });
  fs::remove_all(home, ignored);
  return seconds;
}

// Best of three each way, alternating, so that both figures see the same machine state.
void compare(benchmark::State& state, const std::vector<fs::path>& paths, std::int64_t size, bool packs,
             double target, const char* label) {
  double sender = 1e9;
  double raw = 1e9;
  const std::size_t files = paths.size();
  for (auto _ : state) {
    for (const bool throughSender : {false, true}) {
      Receiver receiver;
      const double seconds = transfer(paths, size, packs, throughSender, receiver);
      if (receiver.verifiedFiles + receiver.verifiedEntries != files ||
          receiver.bytes != static_cast<std::uint64_t>(size) * files) {
        state.SkipWithError("transfer incomplete");
      }
      (throughSender ? sender : raw) = std::min(throughSender ? sender : raw, seconds);
      if (throughSender) state.SetIterationTime(seconds);
    }
  }
  const double mib = static_cast<double>(size) * static_cast<double>(files) / (1 << 20);
  state.counters["sender_MiB_per_s"] = mib / sender;
  state.counters["raw_MiB_per_s"] = mib / raw;
  state.counters["ratio"] = raw / sender;
  std::printf(
      "sender over direct TCP, %s: %.0f MiB/s (%.0f files/s); raw client to server: %.0f MiB/s; "
      "ratio %.2f (target %.1f)\n",
      label, mib / sender, static_cast<double>(files) / sender, mib / raw, raw / sender, target);
}

void BM_SenderTcpOneGiB(benchmark::State& state) {
  const DataSet& data = DataSet::get();
  compare(state, {data.big}, static_cast<std::int64_t>(kBigBytes), false, 0.9, "1 GiB file");
}

void BM_SenderTcpSmallFilePacks(benchmark::State& state) {
  const DataSet& data = DataSet::get();
  compare(state, data.small, static_cast<std::int64_t>(kSmallBytes), true, 0.7,
          "10,000 x 4 KiB in packs of 32");
}

}  // namespace

BENCHMARK(BM_SenderTcpOneGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SenderTcpSmallFilePacks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

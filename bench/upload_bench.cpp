// Background-HTTP uploads into the receiver over loopback: 1 GiB in one file sent with a single PUT, and
// 10,000 files of 4 KiB sent in packs (as many consecutive files as a pack may hold, with per-entry
// digests), as a phone sends them. The product's TransferReceiver answers behind the product's local HTTP
// server on its own core loop and thread; a plain blocking HTTP/1.1 client on another thread sends the
// requests one after another, reading its bodies from the files. Each run times the first request's start
// to the task's completion (every file written, verified and published). Beside it, in the same run:
// `openssl dgst -sha256` of the same 1 GiB (throughput) and of the same 10,000 files (files per second).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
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
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/services/transport/background_http_protocol.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "support/recording_messenger.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/receiving/imports.hpp"

namespace fs = std::filesystem;
using boost::asio::awaitable;
using boost::asio::ip::tcp;
using namespace marrobel;
using namespace marrobel::receiving;

namespace {

constexpr std::size_t kBigBytes = std::size_t{1} << 30;
constexpr std::size_t kSmallFiles = 10000;
constexpr std::size_t kSmallBytes = 4096;
// The piece in which the big file is read and sent, and in which the plain loop copies: 4 MiB, so
// 1 GiB takes 256 pieces.
constexpr std::size_t kSendBytes = 4 << 20;
// The same id has to stand in the messenger's addresses, in its open connections and in the origin
// of the request, so all three take it from here.
constexpr const char* kSenderId = "phone";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes a xorshift sequence, eight bytes at a time, so the same seed gives the same content in
// every run. Such a generator stays at zero once its state is zero; the added 1 makes seed 0 start
// from 1 instead. A tail shorter than eight bytes keeps what it held, which does not arise here:
// both the 16 MiB block and the 4,096-byte content are multiples of eight.
void fillPattern(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

// The files to upload with their digests (the sender knows them before it uploads), written once per run;
// the receive folders lie beside them, on the same file system.
struct DataSet {
  fs::path dir;
  fs::path big;
  std::string bigDigest;
  std::vector<fs::path> small;
  std::vector<std::string> smallDigests;

  // Writes every source file and computes its digest from the same memory block, so nothing is
  // read back for hashing. The work happens in the first call of get(), which both benchmarks make
  // before their timed loop.
  DataSet() {
    const char* root = std::getenv("MARROBEL_BENCH_DIR");
    // The variable lets a run choose the disk to be measured; without it the system's temporary
    // folder is used. The process id keeps two runs at the same time apart.
    dir = fs::path(root ? root : fs::temp_directory_path().string()) /
          ("marrobel-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "small");
    big = dir / "big.bin";
    std::vector<std::uint8_t> block(16 << 20);
    Sha256 hash;
    std::FILE* out = std::fopen(big.c_str(), "wb");
    // Writes 64 blocks of 16 MiB, seeded 0 to 63, so that no block repeats the one before. The
    // hash takes the blocks in the order in which they are written, which makes its result the
    // digest of the whole file.
    for (std::size_t written = 0, i = 0; written < kBigBytes; written += block.size(), ++i) {
      fillPattern(block, i);
      hash.update(ByteSpan(block.data(), block.size()));
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
    bigDigest = hash.finishHex();
    std::vector<std::uint8_t> content(kSmallBytes);
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      small.push_back(dir / "small" / ("f" + std::to_string(i)));
      // The small files use seeds 1000 to 10999, one for each file, apart from the seeds of the
      // big file's blocks.
      fillPattern(content, 1000 + i);
      smallDigests.push_back(Sha256::hex(content));
      out = std::fopen(small.back().c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
    const std::string type = "stat -f -c %T " + dir.string();
    std::printf("receive folder file system: ");
    // The command writes to the same output from a process of its own. Without the flush the label
    // could still lie in this process's buffer and appear after the answer.
    std::fflush(stdout);
    if (std::system(type.c_str()) != 0) std::printf("unknown\n");
  }
  ~DataSet() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // One set for the whole process, built on first use and removed from the disk when the static is
  // destroyed at exit.
  static DataSet& get() {
    static DataSet data;
    return data;
  }
};

// An io_context with a thread of its own to run it. The order of the members matters: the thread
// comes last, so it starts when the context, the clock and the guard exist. The guard keeps run()
// from returning while no work is queued, as between two calls of runAndWait.
struct Loop {
  boost::asio::io_context io;
  SystemClock clock{io.get_executor()};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  // Releasing the guard only permits run() to return; it still finishes the work that is
  // outstanding. The join therefore waits for as long as something on the loop is pending, so
  // whatever lives on the loop has to be stopped first.
  ~Loop() {
    guard.reset();
    thread.join();
  }
  // Starts the coroutine on the loop and blocks the calling thread until it ends; an exception
  // from it is thrown again here. It must be called from outside the loop's thread, which would
  // otherwise wait for itself. The factory is a parameter of this function and so outlives the
  // coroutine, which a lambda coroutine needs because its captures live in the lambda and not in
  // the coroutine's frame.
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

// Suspends only the calling coroutine. The polling loops below depend on this: the receiver works
// on the same loop and makes its progress while they wait.
awaitable<void> pause(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The receiving device: the product's receiver over a task store of its own, behind the product's local HTTP
// server on 127.0.0.1, which hands every request to the registered handlers as the signaling client does.
struct ReceivingDevice {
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
    // Port 0 lets the system pick a free port. The messenger is told the real one right after the
    // bind, before the receiver is built.
    server = signaling::LocalHttpServer::bind(loop.io.get_executor(), loop.clock, "127.0.0.1", 0);
    messenger.port = server->port();
    messenger.addresses[kSenderId] = "127.0.0.1";
    messenger.openConnections.insert(kSenderId);
    server->start([this](std::shared_ptr<signaling::LocalHttpRequest> request) -> awaitable<void> {
      // Iterates over a copy, because each co_await lets other work on the loop run, and that work
      // may change the messenger's handlers. The first handler that returns true has taken the
      // request; if none does, the answer is 404.
      auto handlers = messenger.backgroundHttpHandlers;
      for (auto& [id, handler] : handlers) {
        if (co_await handler(request)) co_return;
      }
      request->setStatus(404);
      co_await request->close();
    });
    receiver =
        std::make_unique<TransferReceiver>(loop.io.get_executor(), loop.clock, background, fingerprints,
                                           *preferences, *store, messenger, sourceFiles, storage, trusted);
  }
  // Stops the users before what they use: the receiver first, then the server whose requests reach
  // its handlers, and the store last, since the receiver was built on it.
  ~ReceivingDevice() {
    receiver->dispose();
    server->close();
    store->dispose();
  }

  // Members are built in this order, whatever the order of the initializer list, and destroyed in
  // reverse. Each stands after those its constructor takes: sha256 before fingerprints and
  // storage, the store before fingerprints, and the receiver after everything it refers to.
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
  std::shared_ptr<signaling::LocalHttpServer> server;
  std::unique_ptr<TransferReceiver> receiver;
};

// What the client side needs to address and authorize its PUTs: the port and the token from the
// receiver's response, and the task id that goes into the request path.
struct UploadOffer {
  std::uint16_t port = 0;
  std::string token;
  std::string taskId;
};

// Offers the files as a phone does and accepts them into `inbox`; gives the upload offer once every window is
// prepared (the receiver's planning is not part of the upload's time).
awaitable<UploadOffer> offerAndAccept(ReceivingDevice& device, const std::vector<TransferFile>& files,
                                      const std::string& taskId, const fs::path& inbox) {
  co_await device.store->load();
  boost::json::array manifest;
  for (const TransferFile& file : files) manifest.push_back(file.toManifestJson());
  auto identity = DeviceIdentityService::fromSeed(Bytes(32, 7));
  TransferRequest request;
  // Assigns only the base part of the request, the sender's identity. The key id is computed from
  // the same public key that is passed along, so the two match.
  static_cast<PeerEventOrigin&>(request) = PeerEventOrigin{
      kSenderId, DeviceIdentityService::keyIdForPublicKey(identity.publicKey()), identity.publicKey()};
  request.senderName = "Phone";
  request.senderPlatform = "iOS";
  request.task = boost::json::object{{"taskId", taskId},
                                     {"manifestDigest", std::string(64, 'b')},
                                     {"fileCount", files.size()},
                                     {"createdAt", "2026-01-01T00:00:00.000Z"},
                                     {"files", std::move(manifest)}};
  // The receiver handles the event on this same loop, so the coroutine waits in steps of 1 ms
  // until the request is pending; only then is there something to accept.
  device.messenger.emit(std::move(request));
  while (!device.receiver->pendingRequest) co_await pause(std::chrono::milliseconds(1));
  co_await device.receiver->acceptPending(inbox.string());
  // Counts the plan updates to wait for: none for up to 64 files, then one for each started group
  // of 512. For 10,000 files this is (9,936 + 511) / 512 = 20, for 65 files 1, and for the single
  // big file 0.
  const std::size_t windows = files.size() > 64 ? (files.size() - 64 + 511) / 512 : 0;
  while (device.messenger.sentOf("transfer_plan_update").size() < windows) {
    co_await pause(std::chrono::milliseconds(1));
  }
  // The latest response counts. It has to carry the upload section, because the port and the token
  // come from there and no PUT can be made without them.
  const auto responses = device.messenger.sentOf("transfer_response");
  if (responses.empty() || !responses.back().message.contains("backgroundHttpV1")) {
    throw StateError("the receiver offered no uploads");
  }
  const boost::json::object& offer = responses.back().message.at("backgroundHttpV1").as_object();
  co_return UploadOffer{static_cast<std::uint16_t>(offer.at("port").to_number<int>()),
                        std::string(offer.at("token").as_string()), taskId};
}

// One PUT on a connection of its own (the local server closes every connection after its response); the body
// comes from `body` in pieces until it gives none. Gives the response's status code.
template <typename Body>
int put(boost::asio::io_context& io, const UploadOffer& offer, std::int64_t index, const std::string& query,
        const std::vector<std::pair<std::string, std::string>>& headers, std::uint64_t length, Body body) {
  // The calls on this socket block, so the io_context is only there to construct it and is never
  // run. Both ends of the connection share the machine but not the thread.
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), offer.port));
  socket.set_option(tcp::no_delay(true));
  // The head is complete before the first body byte, so the length is stated in advance and has to
  // equal the sum of the pieces that follow. For index 0 of a pack the path ends in /0?pack=0,1,2
  // and so on.
  std::string head = "PUT /background-lan/v1/" + offer.taskId + "/" + std::to_string(index) + query +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " + offer.token +
                     "\r\ncontent-length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  boost::asio::write(socket, boost::asio::buffer(head));
  // Each piece is written out completely before the next is asked for, so the callback may reuse
  // one buffer for all of them.
  for (;;) {
    const ByteSpan piece = body();
    if (piece.empty()) break;
    boost::asio::write(socket, boost::asio::buffer(piece.data(), piece.size()));
  }
  std::string response;
  boost::system::error_code error;
  // Reads until the server closes the connection, which arrives as an error code even after a good
  // response. The code is therefore not examined; the text that was received decides.
  boost::asio::read(socket, boost::asio::dynamic_buffer(response), error);
  // The prefix "HTTP/1.1 " has 9 characters and the status code 3 more, hence the minimum of 12.
  // From "HTTP/1.1 200 OK" the substring at 9 is "200".
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) throw StateError("no HTTP answer");
  return std::stoi(response.substr(9, 3));
}

// The phone's side: the big file in one PUT streamed from disk, or the small files in packs.
void upload(const UploadOffer& offer, const std::vector<TransferFile>& files,
            const std::vector<fs::path>& paths) {
  boost::asio::io_context io;
  // The number of paths chooses the form of the upload: exactly one file goes out as a plain PUT
  // under index 0, anything else in packs.
  if (paths.size() == 1) {
    FileDescriptor fd = openFile(paths[0], O_RDONLY);
    Bytes buffer(kSendBytes);
    std::uint64_t at = 0;
    const int status = put(io, offer, 0, "", {{"x-marrobel-sha256", files[0].sha256}},
                           static_cast<std::uint64_t>(files[0].size), [&]() -> ByteSpan {
                             // At the end of the file the read gives 0 bytes, and the empty span
                             // that results tells put() that the body is complete. The span points
                             // into the shared buffer and holds only until the next call.
                             const std::size_t n = preadFull(fd.get(), buffer, at);
                             at += n;
                             return ByteSpan(buffer.data(), n);
                           });
    if (status != 200) throw StateError("the file's upload was answered " + std::to_string(status));
    return;
  }
  const TransferFiles list(files);
  transport::BackgroundPackOptions options;
  options.requirePending = false;
  // The step has no fixed size: each round asks which files fit into one pack from start on, sends
  // them and continues after the last. An empty answer would leave start where it is and repeat
  // the round forever, so it ends the upload with an error.
  for (std::int64_t start = 0; start < static_cast<std::int64_t>(files.size());) {
    const std::vector<std::int64_t> indices =
        transport::backgroundPackIndices(list, start, static_cast<std::int64_t>(files.size()), true, options);
    if (indices.empty()) throw StateError("no pack from " + std::to_string(start));
    std::vector<Bytes> contents;
    // The files are read inside the timed part, one pack at a time, so reading them counts towards
    // the upload and only one pack's contents are held at once.
    for (std::int64_t index : indices)
      contents.push_back(*readFileIfExists(paths[static_cast<std::size_t>(index)]));
    std::vector<SmallFilePackEntry> entries;
    // Lists the indices in the order of the entries in the frame, separated by commas: 0, 1 and 2
    // give ?pack=0,1,2.
    std::string query = "?pack=";
    for (std::size_t k = 0; k < indices.size(); ++k) {
      entries.push_back(
          {indices[k], files[static_cast<std::size_t>(indices[k])].sha256, contents[k], nullptr});
      query += (k ? "," : "") + std::to_string(indices[k]);
    }
    const Bytes frame = encodeSmallFilePackFrame(entries);
    // The frame is a single piece. The first call hands it out and sets the flag, and the second
    // gives the empty span that ends the body.
    bool sent = false;
    const int status =
        put(io, offer, start, query, {{"x-marrobel-pack", "1"}, {"X-Marrobel-Pack-Digests", "entries"}},
            frame.size(), [&]() -> ByteSpan {
              if (sent) return {};
              sent = true;
              return ByteSpan(frame.data(), frame.size());
            });
    if (status != 200) throw StateError("a pack's upload was answered " + std::to_string(status));
    // Continues behind the last index of the pack: one that ended at 99 makes the next start at
    // 100.
    start = indices.back() + 1;
  }
}

// One task uploaded into the receiver: seconds from the first request to the completed task.
double receive(const std::vector<fs::path>& paths, const std::vector<std::string>& digests, int run) {
  const fs::path home = DataSet::get().dir / ("receiver-" + std::to_string(run));
  const fs::path inbox = DataSet::get().dir / ("inbox-" + std::to_string(run));
  std::error_code ignored;
  // Clears what an earlier run with the same number may have left, because a stale file in the
  // inbox would spoil the count at the end.
  fs::remove_all(home, ignored);
  fs::remove_all(inbox, ignored);
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    TransferFile file;
    file.id = "file-" + std::to_string(i);
    file.name = paths[i].filename().string();
    file.size = static_cast<std::int64_t>(fs::file_size(paths[i]));
    // The digest comes from the data set, so the sender's hashing is not part of the measured
    // time.
    file.sha256 = digests[i];
    files.push_back(std::move(file));
  }
  const std::string taskId = "bench-task-" + std::to_string(run);
  Loop receiving;
  std::unique_ptr<ReceivingDevice> device;
  UploadOffer offer;
  // The device is built on the loop's own thread, where its parts go on to run. This call returns
  // with the offer in hand, so storing the manifest and planning are over before the clock starts.
  receiving.runAndWait([&]() -> awaitable<void> {
    device = std::make_unique<ReceivingDevice>(receiving, home);
    offer = co_await offerAndAccept(*device, files, taskId, inbox);
  });
  const auto start = std::chrono::steady_clock::now();
  // Runs on the calling thread while the receiver answers on the loop's thread. A positive answer
  // to the last PUT does not end the measurement; the wait below for the completed status does.
  upload(offer, files, paths);
  receiving.runAndWait([&]() -> awaitable<void> {
    while (device->receiver->activeTask->status != TransferTaskStatus::completed) {
      // A task in one of these states would not reach completion by waiting, so the run ends with
      // the task's own message instead of polling on. The pause between two looks can add about 1
      // ms to the measured time.
      const TransferTaskStatus status = device->receiver->activeTask->status;
      if (status == TransferTaskStatus::incomplete || status == TransferTaskStatus::failed ||
          status == TransferTaskStatus::waitingConnection) {
        throw StateError("the receive stopped: " + device->receiver->activeTask->errorMessage.value_or(""));
      }
      co_await pause(std::chrono::milliseconds(1));
    }
  });
  const double seconds = secondsSince(start);
  // Teardown happens after the time is taken. One query is awaited on the store's database first,
  // then the device is destroyed on the loop's thread, before the loop itself goes out of scope.
  receiving.runAndWait([&]() -> awaitable<void> {
    co_await device->store->database().query("SELECT 1", {});
    device.reset();
  });
  std::size_t published = 0;
  // Checks the result on the disk and not just the task's status: the inbox, with its subfolders,
  // must hold exactly as many regular files as were sent, so a missing or an extra one fails the
  // run.
  for (const auto& entry : fs::recursive_directory_iterator(inbox))
    published += entry.is_regular_file() ? 1 : 0;
  if (published != paths.size()) throw StateError("the inbox holds " + std::to_string(published) + " files");
  fs::remove_all(home, ignored);
  fs::remove_all(inbox, ignored);
  return seconds;
}

// The plain loop: the same files written with the same durability (a part, its fsync, the rename into place,
// the folder's fsync), no network and no hashing. On a shared machine the disk, not the hashing, is often
// what bounds the upload, and this shows it.
double plainWrite(const std::vector<fs::path>& paths, int run) {
  const fs::path inbox = DataSet::get().dir / ("plain-" + std::to_string(run));
  std::error_code ignored;
  fs::remove_all(inbox, ignored);
  fs::create_directories(inbox);
  Bytes buffer(kSendBytes);
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& path : paths) {
    FileDescriptor in = openFile(path, O_RDONLY);
    const fs::path part = inbox / (".part-" + path.filename().string());
    FileDescriptor out = openFile(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::uint64_t at = 0;
    for (;;) {
      const std::size_t n = preadFull(in.get(), buffer, at);
      if (n == 0) break;
      pwriteFull(out.get(), ByteSpan(buffer.data(), n), at, part.string());
      at += n;
    }
    // The order gives the durability: the content is on disk before the rename makes it visible
    // under its final name, and the folder's fsync then keeps the rename. It is done for every
    // file, so 10,000 small files cost 10,000 pairs of fsyncs.
    fsyncFile(out.get(), part.string());
    out.reset();
    fs::rename(part, inbox / path.filename());
    fsyncDirectory(inbox.string());
  }
  const double seconds = secondsSince(start);
  fs::remove_all(inbox, ignored);
  return seconds;
}

// Measures the command through the shell, including the start of its processes. A nonzero exit
// gives 0 in place of a time.
double timedCommand(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return secondsSince(start);
}

void BM_UploadOneGiBFile(benchmark::State& state) {
  const DataSet& data = DataSet::get();
  // Start values above any expected time. Each figure keeps its shortest run, which lessens the
  // effect of other load on the machine.
  double received = 1e9, openssl = 1e9, plain = 1e9;
  int run = 0;
  for (auto _ : state) {
    openssl = std::min(openssl, timedCommand("openssl dgst -sha256 " + data.big.string() + " >/dev/null"));
    plain = std::min(plain, plainWrite({data.big}, run));
    const double seconds = receive({data.big}, {data.bigDigest}, run++);
    received = std::min(received, seconds);
    // Only the upload is reported as the iteration's time; the openssl run and the plain write in
    // the same iteration stay out of it.
    state.SetIterationTime(seconds);
  }
  const double mib = static_cast<double>(kBigBytes) / (1 << 20);
  state.counters["receiver_MiB_per_s"] = mib / received;
  state.counters["openssl_MiB_per_s"] = mib / openssl;
  // Both times are for the same bytes, so the inverse ratio of the times is the ratio of the
  // speeds. With openssl at 1 s and the receiver at 2 s, 1,024 and 512 MiB/s, it is 0.5.
  state.counters["ratio_to_openssl"] = openssl / received;
  state.counters["plain_MiB_per_s"] = mib / plain;
  std::printf(
      "upload of a 1 GiB file in one PUT: %.0f MiB/s; openssl dgst -sha256: %.0f MiB/s; ratio %.2f "
      "(target 0.5); plain write with fsync: %.0f MiB/s\n",
      mib / received, mib / openssl, openssl / received, mib / plain);
}

void BM_UploadSmallFilePacks(benchmark::State& state) {
  const DataSet& data = DataSet::get();
  double received = 1e9, openssl = 1e9, plain = 1e9;
  // Starts at 100 so that the folders and task ids differ from those of the big file's runs, which
  // count from 0.
  int run = 100;
  for (auto _ : state) {
    plain = std::min(plain, plainWrite(data.small, run));
    // Changing into the folder first lets ls give bare names that openssl can open. xargs passes
    // many of them to one process, so the time is mostly not that of starting openssl once per
    // file.
    openssl = std::min(openssl, timedCommand("cd " + (data.dir / "small").string() +
                                             " && ls | xargs openssl dgst -sha256 >/dev/null"));
    const double seconds = receive(data.small, data.smallDigests, run++);
    received = std::min(received, seconds);
    state.SetIterationTime(seconds);
  }
  const double files = static_cast<double>(kSmallFiles);
  state.counters["receiver_files_per_s"] = files / received;
  state.counters["openssl_files_per_s"] = files / openssl;
  state.counters["ratio_to_openssl"] = openssl / received;
  state.counters["plain_files_per_s"] = files / plain;
  std::printf(
      "upload of 10,000 x 4 KiB in packs: %.0f files/s; openssl dgst -sha256 of the same files: %.0f "
      "files/s; ratio %.2f (target 0.25); plain loop with the same durability: %.0f files/s\n",
      files / received, files / openssl, openssl / received, files / plain);
}

}  // namespace

// Manual time makes the library report what SetIterationTime was given. The count is fixed at two
// because an iteration writes the whole gigabyte twice and hashes it besides.
BENCHMARK(BM_UploadOneGiBFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UploadSmallFilePacks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// A background download of 1 GiB on loopback in the trailer form: the product's sender hosts it on its own
// core loop behind the local HTTP server, reading the source in 1 MiB chunks and hashing as it sends; a
// client on another thread fetches it and checks the trailing digest. Beside it, in the same run, the plain
// figure: a thread that reads the same file in 1 MiB chunks and writes it to a loopback socket, read by a
// client the same way. Prints both rates and their ratio (target: 0.7).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/sha256.hpp"
#include "app/utils/time.hpp"
#include "support/recording_messenger.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using namespace marrobel;
using namespace marrobel::sending;

namespace {

// Moves the same file over loopback three ways, one after another, and turns the client-side times
// into rates and a ratio. The data set writes the file once and keeps its SHA-256. HostedSender
// registers that file as a task on its loop thread, plays the receiver's acceptance to it and
// takes the bearer token from the offer that follows; its constructor returns only once the token
// is there, so download() can use the port and token straight away. Setup and teardown of the
// sender's objects run as coroutines on the loop thread, while the clients block on the
// benchmark's own thread.
constexpr std::size_t kBytes = std::size_t{1} << 30;
constexpr std::size_t kChunk = 1 << 20;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct DataSet {
  fs::path dir;
  fs::path file;
  Bytes digest;
  // The hash is fed the same blocks that go to the file, so nothing is read back. The 1 GiB is
  // reached in 64 rounds of 16 MiB; kBytes has to stay a multiple of the block, or the loop would
  // write past it and the length checks below would fail.
  DataSet() {
    dir = fs::temp_directory_path() / ("marrobel-background-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "big.bin";
    std::vector<std::uint8_t> block(16 << 20);
    std::FILE* out = std::fopen(file.c_str(), "wb");
    Sha256 hash;
    // The state must not start at zero, because the shift-and-xor steps turn zero into zero and
    // would fill the file with it. It carries on from block to block, so the blocks differ, while
    // the fixed start gives the same content on each run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t written = 0; written < kBytes; written += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      std::fwrite(block.data(), 1, block.size(), out);
      hash.update(block);
    }
    std::fclose(out);
    digest = hash.finish();
  }
  ~DataSet() {
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

DataSet& data() {
  // Built on the first call and removed at program exit. The initialisation of a local static is
  // thread-safe, which matters as the loop thread and the plain server thread call this too.
  static DataSet set;
  return set;
}

// Reads everything the socket gives until the peer closes; the byte count.
std::size_t drain(tcp::socket& socket) {
  std::vector<std::uint8_t> buffer(kChunk);
  std::size_t total = 0;
  boost::system::error_code error;
  while (true) {
    const std::size_t got = socket.read_some(boost::asio::buffer(buffer), error);
    // Added before the error is looked at, so bytes that came with the last read still count. End
    // of stream and a broken connection both end the loop; the caller tells them apart by the
    // total.
    total += got;
    if (error) break;
  }
  return total;
}

// The plain figure: pread in 1 MiB chunks, written to a loopback socket; the seconds the client took.
double plainReadAndSend() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The socket is already listening before the thread
  // starts, so the client can connect even if the thread has not reached accept yet.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    const int fd = ::open(data().file.c_str(), O_RDONLY);
    std::vector<std::uint8_t> buffer(kChunk);
    off_t offset = 0;
    while (true) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
      // Zero is the end of the file and a negative value a failed read; after either the stream
      // ends, and a shortfall shows in the client's byte count.
      if (got <= 0) break;
      boost::asio::write(socket, boost::asio::buffer(buffer.data(), static_cast<std::size_t>(got)));
      offset += got;
    }
    ::close(fd);
    // Ends the stream; drain() has no length to go by and reads until this.
    socket.shutdown(tcp::socket::shutdown_both);
  });
  const auto start = std::chrono::steady_clock::now();
  tcp::socket client(io);
  client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const std::size_t got = drain(client);
  // Taken before the join, so the time ends with the client's last read and leaves out the server
  // thread's wind-down.
  const double seconds = secondsSince(start);
  server.join();
  if (got != kBytes) throw std::runtime_error("plain transfer short");
  return seconds;
}

// The sender on its own core loop thread, hosting one task of the data set's file.
class HostedSender {
 public:
  HostedSender() {
    // The loop must be running before the first onCore(), which blocks until its coroutine has
    // finished. guard_ keeps run() from returning while there is nothing to do yet.
    thread_ = std::thread([this] { core_.run(); });
    onCore([this]() -> boost::asio::awaitable<void> {
      preferences_ = PreferenceStore::open(data().dir / "preferences.json");
      store_ = std::make_unique<TaskRepository>(preferences_, data().dir / "marrobel.sqlite", clock_);
      co_await store_->load();
      fingerprints_ = std::make_unique<FileFingerprintService>(*store_, sourceFiles_, sha256_);
      responder_ = std::make_unique<SignatureResponder>(core_.get_executor(), clock_, *store_, sourceFiles_,
                                                        *fingerprints_, sha256_, messenger_);
      sender_ = std::make_unique<TransferSender>(core_.get_executor(), clock_, *store_, messenger_,
                                                 sourceFiles_, background_, *fingerprints_, *responder_);
      server_ = signaling::LocalHttpServer::bind(core_.get_executor(), clock_, "127.0.0.1", 0);
      server_->start(
          [this](std::shared_ptr<signaling::LocalHttpRequest> request) -> boost::asio::awaitable<void> {
            // Looked up for each request and copied, so the copy lives across the co_await.
            // front() needs a handler to be registered by the time the first request comes in.
            auto handler = messenger_.backgroundHttpHandlers.front().second;
            if (!co_await handler(request)) {
              request->setStatus(404);
              co_await request->close();
            }
          });
      // The server was bound to port 0, so the real port is known only now. The "receiver" key
      // here is the same id the task names as its destination and the answer gives as its origin;
      // the three have to change together.
      messenger_.port = server_->port();
      messenger_.addresses["receiver"] = "127.0.0.1";
      messenger_.openConnections.insert("receiver");

      TransferFile file;
      file.id = "f0";
      file.name = "big.bin";
      file.localPath = data().file.string();
      file.size = static_cast<std::int64_t>(kBytes);
      file.sha256 = toHex(data().digest);  // stored, so the plain form needs no hashing
      TransferTask task;
      task.taskId = "bench-task";
      task.createdAt = toDateTime(clock_.systemNow());
      task.updatedAt = task.createdAt;
      task.destinationInstanceId = "receiver";
      task.destinationDeviceKey = "device-key";
      task.destinationIdentityPublicKey = "identity-key";
      task.files = makeTransferFileList({file});
      // The returned task replaces the first one because the plan below takes its manifestDigest
      // from it.
      task = TransferManifest::lock(task, task.createdAt);
      co_await store_->upsert(task);
      co_await sender_->startOrResume(task);
      ReceiverTransferPlan plan;
      plan.manifestDigest = task.manifestDigest;
      plan.fileCount = 1;
      plan.completedBitmap = TransferBitmap(1);
      plan.deduplicatedBitmap = TransferBitmap(1);
      plan.receivedBitmap = TransferBitmap(1);
      plan.rangeStart = 0;
      plan.preparedThrough = 1;
      peer::TransferResponse answer;
      answer.fromClientId = "receiver";
      answer.deviceKey = "device-key";
      answer.identityPublicKey = "identity-key";
      answer.taskId = task.taskId;
      answer.accepted = true;
      answer.plan = plan.toJson();
      answer.backgroundHttpRequested = true;
      messenger_.emit(peer::PeerEvent(answer));
      // The answer reaches the sender through its event chain, and the offer follows.
      for (int turn = 0; turn < 5000 && messenger_.sentOf("background_http_offer").empty(); ++turn) {
        co_await clock_.sleep(std::chrono::milliseconds(1));
      }
      if (messenger_.sentOf("background_http_offer").empty()) throw std::runtime_error("no offer");
      // at() and as_string() throw if the message has another shape; onCore() passes that on to
      // whoever is constructing the host.
      token_ = std::string(
          messenger_.sentOf("background_http_offer").back().message.at("offer").at("token").as_string());
    });
  }
  ~HostedSender() {
    // The server, sender and store are shut down on the loop thread while it still runs. Only then
    // is the loop stopped and joined, so the members are destroyed with no other thread using
    // them.
    onCore([this]() -> boost::asio::awaitable<void> {
      server_->close();
      sender_->dispose();
      store_->dispose();
      co_return;
    });
    guard_.reset();
    core_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(messenger_.port.value_or(0)); }
  const std::string& token() const { return token_; }

 private:
  template <typename F>
  void onCore(F factory) {
    // Blocks the caller until the coroutine ends and rethrows its exception. The wait also keeps
    // the factory alive: a lambda coroutine reads its captures from the lambda object, not from
    // its own frame. Called on the loop's own thread it would wait for itself forever.
    std::promise<void> done;
    boost::asio::co_spawn(core_, factory(), [&](std::exception_ptr error) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }

  // Declared first because the members below take its executor when they are initialised; for the
  // same reason channels_ has to stay ahead of sourceFiles_. Being first, it is also destroyed
  // last.
  boost::asio::io_context core_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{core_.get_executor()};
  SystemClock clock_{core_.get_executor()};
  std::shared_ptr<MethodChannelBus> channels_ = std::make_shared<MethodChannelBus>(core_.get_executor());
  SourceFileService sourceFiles_{MethodChannel(channels_, "marrobel/source_documents")};
  BackgroundLanTransfer background_{core_.get_executor()};
  Sha256Service sha256_;
  testing::RecordingMessenger messenger_{core_.get_executor()};
  std::shared_ptr<PreferenceStore> preferences_;
  std::unique_ptr<TaskRepository> store_;
  std::unique_ptr<FileFingerprintService> fingerprints_;
  std::unique_ptr<SignatureResponder> responder_;
  std::unique_ptr<TransferSender> sender_;
  std::shared_ptr<signaling::LocalHttpServer> server_;
  std::string token_;
  std::thread thread_;
};

// One download through the sender's host, in the trailer form or the plain one; the seconds the client took.
// The client reads the response as raw bytes (as drain() does for the plain figure) and checks the length
// and the trailer.
double download(HostedSender& host, bool trailer) {
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host.port()));
  // "Connection: close" matters to the loop below, which reads until the server closes and does
  // not look at a content length.
  const std::string request = std::string("GET /background-lan/v1/bench-task/0") +
                              (trailer ? "?digest=trailer" : "") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.token() +
                              "\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::vector<std::uint8_t> buffer(kChunk);
  std::string head;
  std::size_t total = 0;
  Bytes tail;
  boost::system::error_code error;
  while (true) {
    std::size_t got = socket.read_some(boost::asio::buffer(buffer), error);
    std::size_t from = 0;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(reinterpret_cast<const char*>(buffer.data()), got);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (error) break;
        continue;
      }
      // Finds where the body starts within this read. If head held 100 bytes, this read brought
      // 1000 and the blank line starts at 150, then 1100 - 150 - 4 = 946 bytes are body and from
      // is 54. Cutting head after the blank line makes later reads skip this branch.
      from = got - (head.size() - end - 4);
      head.resize(end + 4);
    }
    total += got - from;
    tail.insert(tail.end(), buffer.begin() + static_cast<std::ptrdiff_t>(from),
                buffer.begin() + static_cast<std::ptrdiff_t>(got));
    // Keeps the last 32 bytes seen, since the digest can be split over reads. If one read ends
    // with 20 bytes of it and the next brings 12, tail grows to 44 and loses the 12 file bytes at
    // its front.
    if (tail.size() > 32) tail.erase(tail.begin(), tail.end() - 32);
    if (error) break;
  }
  const double seconds = secondsSince(start);
  if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("download refused");
  // With the trailer the body is 1,073,741,824 + 32 bytes. Without it tail holds just the end of
  // the file, so it is not compared.
  if (total != kBytes + (trailer ? 32 : 0) || (trailer && tail != data().digest)) {
    throw std::runtime_error("download short or trailer wrong");
  }
  return seconds;
}

void BM_TrailerDownloadBesidePlainSend(benchmark::State& state) {
  // Writes the file before the host is built, and so outside the timed loop.
  data();
  HostedSender host;
  double plainSeconds = 0;
  double trailerSeconds = 0;
  double storedDigestSeconds = 0;
  for (auto _ : state) {
    plainSeconds = plainReadAndSend();
    trailerSeconds = download(host, true);
    storedDigestSeconds = download(host, false);
    // The reported time is that of the trailer form alone; the other two runs appear only in the
    // counters and the printed line.
    state.SetIterationTime(trailerSeconds);
  }
  const double gib = static_cast<double>(kBytes) / (1 << 30);
  state.counters["plain_GiBps"] = gib / plainSeconds;
  state.counters["trailer_GiBps"] = gib / trailerSeconds;
  // Time over time in this order equals trailer rate over plain rate. With 0.5 s plain and 0.8 s
  // for the trailer form, the rates are 2.00 and 1.25 GiB/s and the ratio is 0.625, under the
  // target.
  state.counters["ratio"] = plainSeconds / trailerSeconds;
  state.counters["stored_digest_GiBps"] = gib / storedDigestSeconds;
  std::printf(
      "background download 1 GiB, trailer form: %.2f GiB/s; plain loopback read-and-send: %.2f GiB/s; "
      "ratio %.2f (target 0.7); plain form with a stored digest: %.2f GiB/s\n",
      gib / trailerSeconds, gib / plainSeconds, plainSeconds / trailerSeconds, gib / storedDigestSeconds);
}
// One iteration is enough for the figures, as the variables above keep the times of the last round
// only.
BENCHMARK(BM_TrailerDownloadBesidePlainSend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Direct TCP on loopback: 1 GiB in one file, and 10,000 files of 4 KiB (as file units and as packs), from a
// client on one thread to a server on another, each end with its own core loop, as two devices would run.
// Both ends hash with SHA-256: the client hashes what it sends, the receiver hashes what it gets and the
// server compares the two. The figures are printed beside `openssl dgst -sha256` over the same files, timed
// in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/models/small_file_batch_frame.hpp"
#include "app/platform/file_io.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/transport/large_file_tcp_client.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/sha256.hpp"

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace marrobel;
using namespace marrobel::transport;

namespace {

// Sends two data sets from a client to a server and prints the best rate of the rounds beside
// openssl's. DataSet::get() writes the files and times openssl once, before any round. For each
// round transfer() sets up two loops, binds the server on one, runs the client on the other with
// sendFiles() or sendPacks(), then closes both ends. The Receiver's callbacks hash and count on
// the server's loop thread; the benchmark reads the counts only after transfer() has joined both
// threads, so they need no lock.
constexpr std::size_t kBigBytes = std::size_t{1} << 30;
constexpr std::size_t kSmallFiles = 10000;
constexpr std::size_t kSmallBytes = 4096;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fillPattern(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  // The added 1 keeps seed 0 from giving a zero state, which the shift-and-xor steps would never
  // leave. The multiplier is odd, so different seeds give different states. Only whole 8-byte
  // words are filled; both buffer sizes used here are multiples of 8.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

// The data set, written once per run, and openssl's time over it.
struct DataSet {
  fs::path dir;
  fs::path big;
  std::vector<fs::path> small;
  double opensslBigSeconds = 0;
  double opensslSmallSeconds = 0;

  DataSet() {
    dir = fs::temp_directory_path() / ("marrobel-direct-tcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    big = dir / "big.bin";
    {
      std::vector<std::uint8_t> block(16 << 20);
      std::FILE* out = std::fopen(big.c_str(), "wb");
      // 64 blocks with seeds 0 to 63. The small files use seeds from 1000 on, so no small file
      // starts like a block of the big one.
      for (std::size_t written = 0, i = 0; written < kBigBytes; written += block.size(), ++i) {
        fillPattern(block, i);
        std::fwrite(block.data(), 1, block.size(), out);
      }
      std::fclose(out);
    }
    fs::create_directories(dir / "small");
    std::vector<std::uint8_t> content(kSmallBytes);
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      small.push_back(dir / "small" / ("f" + std::to_string(i)));
      fillPattern(content, 1000 + i);
      std::FILE* out = std::fopen(small.back().c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
    // Warm the page cache so both sides read from memory, then time openssl over the same files.
    runOpenssl({big});
    auto start = std::chrono::steady_clock::now();
    runOpenssl({big});
    opensslBigSeconds = secondsSince(start);
    runOpenssl(small);
    start = std::chrono::steady_clock::now();
    runOpenssl(small);
    opensslSmallSeconds = secondsSince(start);
  }
  ~DataSet() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static void runOpenssl(const std::vector<fs::path>& files) {
    // system() hands the command to the shell as a single argument, which Linux limits to 128 KiB.
    // At some 50 characters a file, 2000 paths come to about 100 KB, so a larger batch or a longer
    // directory name can go over. The 10,000 files take five openssl processes, whose start-up is
    // part of the measured time.
    for (std::size_t i = 0; i < files.size(); i += 2000) {
      std::string command = "openssl dgst -sha256";
      for (std::size_t k = i; k < std::min(files.size(), i + 2000); ++k)
        command += " '" + files[k].string() + "'";
      command += " > /dev/null";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "openssl dgst failed\n");
    }
  }

  static DataSet& get() {
    static DataSet data;
    return data;
  }
};

// One end: its own core loop on its own thread.
struct Loop {
  // The order of the members matters: they are initialised from top to bottom, and the thread
  // enters run() at once. With the guard after it, run() could find no work and return before the
  // first coroutine is spawned.
  boost::asio::io_context io;
  SystemClock clock{io.get_executor()};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // There is no stop() here: once the guard is gone, run() returns when the remaining work is
    // done. Anything left pending on the loop would hold up the join, so client and server have to
    // be closed first.
    guard.reset();
    thread.join();
  }
  template <typename F>
  void runAndWait(F factory) {
    // Blocks the caller until the coroutine ends, and rethrows what it threw. The factory and the
    // promise live in this frame, and the wait keeps both valid while the coroutine uses them. It
    // must not be called on the loop's own thread.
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
  // One running hash for each file index, from onFileStart until onFileFinish takes it out.
  std::map<std::int64_t, std::shared_ptr<Sha256Session>> sessions;
  std::size_t verifiedFiles = 0;
  std::size_t verifiedEntries = 0;
  std::uint64_t bytes = 0;
  Sha256Service sha256;  // in-process

  LargeFileTcpServerCallbacks callbacks() {
    // The callbacks hold a bare pointer to this object, so it has to outlive the server they are
    // given to; transfer() closes the server before it returns.
    LargeFileTcpServerCallbacks c;
    c.onFileStart = [this](std::int64_t index, std::int64_t, std::int64_t) -> awaitable<void> {
      sessions[index] = co_await sha256.start();
    };
    c.onFileData = [this](std::int64_t index, std::int64_t, ByteSpan data) -> awaitable<void> {
      bytes += data.size();
      // Awaited because data is only a view of the bytes: they have to be hashed before the
      // callback ends.
      co_await sessions[index]->add(data);
    };
    c.onFileFinish = [this](std::int64_t index, std::string) -> awaitable<std::string> {
      // Taken out of the map before the last await, so entries do not pile up over 10,000 files.
      auto session = std::move(sessions[index]);
      sessions.erase(index);
      ++verifiedFiles;
      co_return co_await session->finish();
    };
    c.onPack = [this](ByteSpan frame) -> awaitable<void> {
      const auto decoded = decodeSmallFileBatchFrame(frame);
      for (const auto& entry : decoded.entries) {
        // An entry is counted only after its digest matches. A mismatch throws and leaves the rest
        // of the pack uncounted, so the total checked by the benchmark falls short.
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

// Reads a source file through the file I/O pool, as the sender's source reader does.
LargeFileTcpFileSource fileSource(std::int64_t index, std::shared_ptr<FileDescriptor> fd, std::int64_t size) {
  LargeFileTcpFileSource source;
  source.fileIndex = index;
  source.size = size;
  // Held through a pointer so that copies of the read function share one position.
  auto position = std::make_shared<std::uint64_t>(0);
  source.read = [fd, position](std::span<std::uint8_t> out) -> awaitable<std::size_t> {
    // The offset is copied into the job, so the pool thread never touches the shared position,
    // which moves on only after the await. The job also holds the descriptor, keeping it open
    // until the read is done. The buffer belongs to the caller and must stay valid until then.
    auto job = [fd, out, at = *position] { return preadFull(fd->get(), out, at); };
    const std::size_t n = co_await runOnFileIo(std::move(job));
    *position += n;
    co_return n;
  };
  return source;
}

awaitable<std::shared_ptr<FileDescriptor>> openSource(fs::path path) {
  // The path is captured by value, as the job runs on another thread.
  auto job = [path] { return std::make_shared<FileDescriptor>(openFile(path, O_RDONLY)); };
  co_return co_await runOnFileIo(std::move(job));
}

// A source already read into memory.
LargeFileTcpFileSource memorySource(std::int64_t index, std::shared_ptr<const Bytes> content) {
  LargeFileTcpFileSource source;
  source.fileIndex = index;
  source.size = static_cast<std::int64_t>(content->size());
  auto position = std::make_shared<std::size_t>(0);
  source.read = [content, position](std::span<std::uint8_t> out) -> awaitable<std::size_t> {
    // Gives what is left, up to the size of the buffer. A 4096-byte file read into 3000-byte
    // buffers gives 3000, then 1096, then 0 for the end.
    const std::size_t n = std::min(out.size(), content->size() - *position);
    std::memcpy(out.data(), content->data() + *position, n);
    *position += n;
    co_return n;
  };
  return source;
}

awaitable<void> readWhole(fs::path path, Completer<std::shared_ptr<const Bytes>> result) {
  auto job = [path] { return std::make_shared<const Bytes>(*readFileIfExists(path)); };
  try {
    result.complete(co_await runOnFileIo(std::move(job)));
  } catch (...) {
    // Passes the failure to whoever waits on the result; without it sendFiles() would wait for a
    // completion that never comes.
    result.completeError(std::current_exception());
  }
}

// Large files stream from their descriptor; small ones are read whole on the file I/O pool, the next one
// while the current one is sent, as a sender does with a run of small files.
awaitable<void> sendFiles(LargeFileTcpClient& client, const std::vector<fs::path>& paths, std::int64_t size) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The size stands for every path in the list. 1 GiB takes the streaming branch and 4096 bytes
  // the one that reads files whole.
  if (size > (1 << 20)) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto fd = co_await openSource(paths[i]);
      co_await client.enqueueFile(fileSource(static_cast<std::int64_t>(i), fd, size));
    }
  } else {
    auto prefetch = [&](std::size_t i) {
      Completer<std::shared_ptr<const Bytes>> next;
      // The reading coroutine gets its own copy of the completer, and this relies on copies
      // sharing one result. Past the last path nothing is started, and the completer returned is
      // never waited on because the loop ends there.
      if (i < paths.size()) spawnLogged(executor, readWhole(paths[i], next), "bench prefetch");
      return next;
    };
    Completer<std::shared_ptr<const Bytes>> next = prefetch(0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto content = co_await next.wait();
      // Started before the current file is sent, so that reading and sending overlap. Below
      // enqueueFile() the two would take turns.
      next = prefetch(i + 1);
      co_await client.enqueueFile(memorySource(static_cast<std::int64_t>(i), content));
    }
  }
  co_await client.finish();
}

awaitable<void> sendPacks(LargeFileTcpClient& client, const std::vector<fs::path>& paths) {
  for (std::size_t first = 0; first < paths.size(); first += kSmallFilePackMaxEntries) {
    const std::size_t count = std::min(kSmallFilePackMaxEntries, paths.size() - first);
    // Capturing paths by reference is allowed because this coroutine stays suspended until the job
    // has finished.
    auto job = [&paths, first, count] {
      std::vector<Bytes> contents;
      for (std::size_t k = 0; k < count; ++k) contents.push_back(*readFileIfExists(paths[first + k]));
      return contents;
    };
    const std::vector<Bytes> contents = co_await runOnFileIo(std::move(job));
    std::vector<SmallFilePackEntry> entries;
    for (std::size_t k = 0; k < count; ++k) {
      // The index is the file's place in the whole list, not in the pack: in a pack that starts at
      // 100, k = 5 is file 105. The digest is computed here on the loop thread; only the reading
      // goes to the pool.
      entries.push_back(
          {static_cast<std::int64_t>(first + k), Sha256::hex(contents[k]), contents[k], nullptr});
    }
    const Bytes frame = encodeSmallFilePackFrame(entries);
    co_await client.sendPack(frame);
  }
  co_await client.finish();
}

enum class Mode { files, packs };

// One transfer; gives the seconds from the first connection to the end acknowledgement.
double transfer(const std::vector<fs::path>& paths, std::int64_t size, Mode mode, Receiver& receiver) {
  // Declared before the server and the client so that, with locals destroyed in reverse order,
  // both loops outlive the objects that use them.
  Loop receiving;
  Loop sending;
  LargeFileTcpServer::Options options;
  options.bindAddress = "127.0.0.1";
  std::unique_ptr<LargeFileTcpServer> server;
  std::unique_ptr<LargeFileTcpClient> client;
  Sha256Service senderSha256;  // in-process, as a sender without a host hashes
  // Finished before the clock starts, so the server is bound by the time the client is made and
  // binding is not timed.
  receiving.runAndWait([&]() -> awaitable<void> {
    server = LargeFileTcpServer::bind(receiving.io.get_executor(), receiving.clock, "127.0.0.1", "bench-task",
                                      receiver.callbacks(), options);
    co_return;
  });
  const auto start = std::chrono::steady_clock::now();
  sending.runAndWait([&]() -> awaitable<void> {
    client = std::make_unique<LargeFileTcpClient>(sending.io.get_executor(), sending.clock, "127.0.0.1",
                                                  server->offer(), "bench-task", senderSha256);
    if (mode == Mode::files) {
      co_await sendFiles(*client, paths, size);
    } else {
      co_await sendPacks(*client, paths);
    }
  });
  // Read before either end is closed, so teardown is left out of the figure.
  const double seconds = secondsSince(start);
  // Each end is closed and destroyed on its own loop's thread, the client first. This has to come
  // before the loops are destroyed, as they wait for their work to run out.
  sending.runAndWait([&]() -> awaitable<void> {
    co_await client->close();
    client.reset();
  });
  receiving.runAndWait([&]() -> awaitable<void> {
    co_await server->close();
    server.reset();
  });
  return seconds;
}

void BM_DirectTcpOneGiB(benchmark::State& state) {
  auto& data = DataSet::get();
  double best = 1e9;
  for (auto _ : state) {
    // A fresh receiver for each round, so the counts checked below start from zero.
    Receiver receiver;
    const double seconds = transfer({data.big}, static_cast<std::int64_t>(kBigBytes), Mode::files, receiver);
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
    if (receiver.verifiedFiles != 1 || receiver.bytes != kBigBytes)
      state.SkipWithError("transfer incomplete");
  }
  const double mib = static_cast<double>(kBigBytes) / (1 << 20);
  // For 1024 MiB, a best round of 0.8 s gives 1280 MiB/s; against 0.5 s for openssl, 2048 MiB/s,
  // the ratio is 0.625.
  const double ours = mib / best;
  const double openssl = mib / data.opensslBigSeconds;
  state.counters["MiB_per_s"] = ours;
  state.counters["openssl_MiB_per_s"] = openssl;
  state.counters["ratio"] = ours / openssl;
  std::printf(
      "direct TCP 1 GiB: %.0f MiB/s (best of %lld), openssl dgst -sha256: %.0f MiB/s, ratio %.2f (target "
      "0.60)\n",
      ours, static_cast<long long>(state.iterations()), openssl, ours / openssl);
}

void smallFiles(benchmark::State& state, Mode mode, const char* label) {
  auto& data = DataSet::get();
  double best = 1e9;
  for (auto _ : state) {
    Receiver receiver;
    const double seconds = transfer(data.small, static_cast<std::int64_t>(kSmallBytes), mode, receiver);
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
    // Each mode raises one of the two counts and leaves the other at zero, so the sum has to be
    // 10,000 in both.
    if (receiver.verifiedFiles + receiver.verifiedEntries != kSmallFiles)
      state.SkipWithError("transfer incomplete");
  }
  const double ours = static_cast<double>(kSmallFiles) / best;
  const double openssl = static_cast<double>(kSmallFiles) / data.opensslSmallSeconds;
  state.counters["files_per_s"] = ours;
  state.counters["openssl_files_per_s"] = openssl;
  std::printf(
      "direct TCP 10,000 x 4 KiB %s: %.0f files/s, openssl dgst -sha256: %.0f files/s (target 10000 "
      "files/s)\n",
      label, ours, openssl);
}

void BM_DirectTcpSmallFileUnits(benchmark::State& state) {
  smallFiles(state, Mode::files, "as file units");
}
void BM_DirectTcpSmallFilePacks(benchmark::State& state) {
  smallFiles(state, Mode::packs, "as packs");
}

}  // namespace

// Manual time makes the reported figure the one measured inside transfer(), without the set-up and
// closing of the loops around it. The rates take the best of the three rounds.
BENCHMARK(BM_DirectTcpOneGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DirectTcpSmallFileUnits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DirectTcpSmallFilePacks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Streaming SHA-256 of a 1 GiB file through the SHA-256 service (through the host's channel and in-process),
// and the host's whole-file hash, each against `openssl dgst -sha256` of the same file in the same run (it
// uses the CPU's SHA instructions, as OpenSSL does here). Prints each as a ratio of openssl's throughput
// (target: at least 0.95) and the core loop's responsiveness meanwhile: the largest lateness of a 1 ms
// periodic timer (target: under 10 ms), also less the core thread's wait for a CPU, with the machine's
// one-minute load average beside it (on a machine with more runnable threads than cores, the lateness is the
// scheduler's, as the idle-loop line shows; see core_loop_lateness.hpp). MARROBEL_BENCH_SHA_BYTES sets
// another file size.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/platform/method_channel.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/utils/async.hpp"
#include "app/utils/heap.hpp"
#include "core_loop_lateness.hpp"
// The host's channel is built into this program, so that the service is measured against the very backend
// the host serves.
#include "host/native_sha256_channel.cpp"

#include "app/services/hashing/imports.hpp"
#include "host/imports.hpp"
namespace marrobel {
using namespace marrobel::hashing;
using namespace marrobel::host;
}  // namespace marrobel

namespace marrobel {
namespace {

using Clock = std::chrono::steady_clock;

// The heap as the program sets it up, before any thread exists (the benchmark library provides main).
const bool kHeapTuned = (tuneHeapForLargeMessages(), true);

struct BenchFile {
  std::filesystem::path dir;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string expected;       // openssl's digest
  double opensslSeconds = 0;  // best of its runs

  BenchFile() {
    const char* override = ::getenv("MARROBEL_BENCH_SHA_BYTES");
    size = override != nullptr ? std::stoull(override) : (1ull << 30);
    std::string pattern = (std::filesystem::temp_directory_path() / "marrobel-sha-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    path = dir / "data.bin";
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) % 251);
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      block[0] = static_cast<char>(written >> 20);  // no two blocks alike
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    }
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

BenchFile& benchFile() {
  static BenchFile file;
  return file;
}

std::string runOpenssl(const std::filesystem::path& path) {
  std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("openssl did not start");
  char line[256] = {};
  std::string output = fgets(line, sizeof line, pipe) != nullptr ? line : "";
  ::pclose(pipe);
  return output.substr(0, 64);
}

// Runs `work` on a core loop that also runs a 1 ms periodic timer; gives the work's seconds and the timer's
// figures.
struct Measured {
  double seconds = 0;
  bench::CoreLoopLateness::Figures lateness;
  std::string digest;
};

Measured measureOnCore(boost::asio::io_context& io,
                       const std::function<boost::asio::awaitable<std::string>()>& work) {
  Measured measured;
  bench::CoreLoopLateness lateness(io, std::chrono::milliseconds(1));
  auto timed = [&]() -> boost::asio::awaitable<void> {
    auto start = Clock::now();
    measured.digest = co_await work();
    measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lateness.stop();
  };
  boost::asio::co_spawn(io, timed(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  lateness.start();  // on the thread that runs the core loop
  io.run();
  measured.lateness = lateness.figures();
  return measured;
}

// Reads the file in 1 MiB chunks and streams them through a session; the next chunk is read while the
// previous one is added, as a sender reads ahead of its hashing.
boost::asio::awaitable<std::string> streamFile(Sha256Service& service, SourceFileService& sources,
                                               std::string path) {
  auto reader = co_await sources.open(path);
  auto session = co_await service.start();
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kChunk),
                                          std::vector<std::uint8_t>(kChunk)};
  std::size_t count = co_await reader->readInto(buffers[0]);
  int current = 0;
  while (count > 0) {
    ByteSpan chunk(buffers[current].data(), count);
    auto add = session->add(chunk);
    auto next = reader->readInto(buffers[1 - current]);
    // Both run at once: the add on the hashing worker, the read on the file workers.
    auto executor = co_await boost::asio::this_coro::executor;
    std::exception_ptr addFailure;
    Completer<void> addCompleted;
    boost::asio::co_spawn(executor, std::move(add), [&](std::exception_ptr e) {
      addFailure = e;
      addCompleted.complete();
    });
    std::size_t nextCount = co_await std::move(next);
    co_await addCompleted.wait();
    if (addFailure) std::rethrow_exception(addFailure);
    count = nextCount;
    current = 1 - current;
  }
  co_await reader->close();
  co_return co_await session->finish();
}

// The plain loop: read a chunk, add it, read the next.
boost::asio::awaitable<std::string> streamFileSerially(Sha256Service& service, SourceFileService& sources,
                                                       std::string path) {
  auto reader = co_await sources.open(path);
  auto session = co_await service.start();
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    std::size_t count = co_await reader->readInto(buffer);
    if (count == 0) break;
    co_await session->add(ByteSpan(buffer.data(), count));
  }
  co_await reader->close();
  co_return co_await session->finish();
}

void BM_OpensslDgst(benchmark::State& state) {
  BenchFile& file = benchFile();
  runOpenssl(file.path);  // warms the page cache
  double best = 1e9;
  for (auto _ : state) {
    auto start = Clock::now();
    file.expected = runOpenssl(file.path);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::min(best, seconds);
    state.SetIterationTime(seconds);
  }
  file.opensslSeconds = best;
  state.counters["GiB/s"] = static_cast<double>(file.size) / best / (1 << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size) * state.iterations());
}
BENCHMARK(BM_OpensslDgst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

enum class Backend { host, inProcess, hostWholeFile, hostSerial, inProcessSerial };

void runService(benchmark::State& state, Backend backend) {
  BenchFile& file = benchFile();
  boost::asio::io_context io;
  auto bus = std::make_shared<MethodChannelBus>(io.get_executor());
  NativeSha256Channel::install(*bus, std::make_shared<NativeSha256Channel>());
  SourceFileService sources(MethodChannel(bus, "marrobel/source_documents"));
  double best = 1e9;
  double worstLate = 0;
  double p99 = 0;
  double worstLessCpuWait = 0;
  double cpuWait = 0;
  for (auto _ : state) {
    // A new service each time: with the host's channel, or with none (in-process).
    bool inProcess = backend == Backend::inProcess || backend == Backend::inProcessSerial;
    Sha256Service service(inProcess ? std::nullopt
                                    : std::optional(MethodChannel(bus, NativeSha256Channel::kChannelName)));
    std::string path = file.path.string();
    std::function<boost::asio::awaitable<std::string>()> work;
    if (backend == Backend::hostWholeFile) {
      work = [&]() -> boost::asio::awaitable<std::string> {
        auto digest = co_await service.hashLocalFile(path, static_cast<std::int64_t>(file.size));
        co_return digest.value_or("");
      };
    } else if (backend == Backend::hostSerial || backend == Backend::inProcessSerial) {
      work = [&]() { return streamFileSerially(service, sources, path); };
    } else {
      work = [&]() { return streamFile(service, sources, path); };
    }
    Measured measured = measureOnCore(io, work);
    if (!file.expected.empty() && measured.digest != file.expected)
      state.SkipWithError("digest differs from openssl's");
    best = std::min(best, measured.seconds);
    worstLate = std::max(worstLate, measured.lateness.worstMs);
    p99 = std::max(p99, measured.lateness.p99Ms);
    worstLessCpuWait = std::max(worstLessCpuWait, measured.lateness.worstLessCpuWaitMs);
    cpuWait = std::max(cpuWait, measured.lateness.cpuWaitMs);
    state.SetIterationTime(measured.seconds);
  }
  state.counters["GiB/s"] = static_cast<double>(file.size) / best / (1 << 30);
  if (file.opensslSeconds > 0) state.counters["ratio_vs_openssl"] = file.opensslSeconds / best;
  state.counters["max_timer_late_ms"] = worstLate;
  state.counters["p99_timer_late_ms"] = p99;
  state.counters["max_late_less_cpu_wait_ms"] = worstLessCpuWait;
  state.counters["core_cpu_wait_ms"] = cpuWait;
  state.counters["load_1m"] = bench::loadAverage();
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size) * state.iterations());
}

// The same timer on an idle core loop for one second: the lateness this machine gives with no work at all.
void BM_IdleCoreLoopTimer(benchmark::State& state) {
  boost::asio::io_context io;
  for (auto _ : state) {
    auto work = [&io]() -> boost::asio::awaitable<std::string> {
      boost::asio::steady_timer wait(io, std::chrono::seconds(1));
      co_await wait.async_wait(boost::asio::use_awaitable);
      co_return std::string();
    };
    Measured measured = measureOnCore(io, work);
    state.SetIterationTime(measured.seconds);
    state.counters["max_timer_late_ms"] = measured.lateness.worstMs;
    state.counters["p99_timer_late_ms"] = measured.lateness.p99Ms;
    state.counters["max_late_less_cpu_wait_ms"] = measured.lateness.worstLessCpuWaitMs;
    state.counters["core_cpu_wait_ms"] = measured.lateness.cpuWaitMs;
    state.counters["load_1m"] = bench::loadAverage();
  }
}
BENCHMARK(BM_IdleCoreLoopTimer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServiceStreamingThroughHost(benchmark::State& state) {
  runService(state, Backend::host);
}
void BM_ServiceStreamingInProcess(benchmark::State& state) {
  runService(state, Backend::inProcess);
}
void BM_HostHashLocalFile(benchmark::State& state) {
  runService(state, Backend::hostWholeFile);
}
BENCHMARK(BM_ServiceStreamingThroughHost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceStreamingInProcess)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
void BM_ServiceStreamingThroughHostNoReadAhead(benchmark::State& state) {
  runService(state, Backend::hostSerial);
}
void BM_ServiceStreamingInProcessNoReadAhead(benchmark::State& state) {
  runService(state, Backend::inProcessSerial);
}
BENCHMARK(BM_HostHashLocalFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceStreamingThroughHostNoReadAhead)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceStreamingInProcessNoReadAhead)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marrobel

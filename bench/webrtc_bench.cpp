// Throughput of the data channel "data" between two peer connections in one process over loopback, with the
// sender's flow control of the transfer code (stop above 8 MiB buffered, resume at the 4 MiB low-threshold
// callback or after 250 ms on the native amount), 256 KiB messages. Also: set-up time, control round trip,
// the highest buffered amount, the resident memory along the way and at its peak (it must stay flat), and how
// late a 5 ms timer on the core loop fires during the transfer (target: under 10 ms), also less the core
// thread's wait for a CPU, beside the same timer on the idle loop just before and the load average (see
// core_loop_lateness.hpp).
//
//   bench_webrtc_bench [MiB to send, default 256]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/webrtc/peer_connection.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/heap.hpp"
#include "core_loop_lateness.hpp"

// GCC 12 warns falsely about Asio's coroutine frames (its own operator new and delete pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace marrobel;
using namespace marrobel::webrtc;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A figure of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak.
long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t keyLength = std::char_traits<char>::length(key);
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + keyLength);
  }
  return -1;
}

long residentKiB() {
  return statusKiB("VmRSS:");
}

// The work guard keeps the loop asleep while it waits for GStreamer's threads (without it a loop with nothing
// queued returns at once and the wait spins a core that those threads need).
bool runUntil(boost::asio::io_context& core, const std::function<bool()>& pred, Clock::duration limit) {
  const auto guard = boost::asio::make_work_guard(core);
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    if (core.stopped()) core.restart();
    core.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

void run(boost::asio::io_context& core, boost::asio::awaitable<void> work, Clock::duration limit) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(core, std::move(work), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!runUntil(
          core, [&] { return done; }, limit))
    throw std::runtime_error("timed out");
  if (error) std::rethrow_exception(error);
}

struct Pair {
  std::shared_ptr<PeerConnection> offerer, answerer;
  std::shared_ptr<DataChannel> control, data, remoteControl, remoteData;
};

boost::asio::awaitable<void> negotiate(boost::asio::io_context& core, Pair& pair) {
  const PeerConnectionConfig config{.localAddresses = {"127.0.0.1"}};
  pair.offerer = co_await PeerConnection::create(core, config);
  pair.answerer = co_await PeerConnection::create(core, config);
  auto forward = [&core](std::weak_ptr<PeerConnection> to) {
    return [&core, to](IceCandidate c) {
      if (auto peer = to.lock()) {
        boost::asio::co_spawn(core, peer->addIceCandidate(std::move(c)), [](std::exception_ptr) {});
      }
    };
  };
  pair.offerer->onIceCandidate(forward(pair.answerer));
  pair.answerer->onIceCandidate(forward(pair.offerer));
  pair.answerer->onDataChannel([&pair](std::shared_ptr<DataChannel> channel) {
    (channel->label() == "control" ? pair.remoteControl : pair.remoteData) = channel;
  });
  DataChannelInit control;
  control.protocol = "sctp";
  control.id = 1;
  DataChannelInit data = control;
  data.id = 2;
  pair.control = co_await pair.offerer->createDataChannel("control", control);
  pair.data = co_await pair.offerer->createDataChannel("data", data);
  SessionDescription offer;
  offer = co_await pair.offerer->createOffer();
  co_await pair.offerer->setLocalDescription(offer);
  co_await pair.answerer->setRemoteDescription(offer);
  SessionDescription answer;
  answer = co_await pair.answerer->createAnswer();
  co_await pair.answerer->setLocalDescription(answer);
  co_await pair.offerer->setRemoteDescription(answer);
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the program sets it up (large messages do not page-fault their memory in anew each time).
  tuneHeapForLargeMessages();
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  constexpr std::size_t frame = 262144;
  constexpr std::uint64_t lowThreshold = 4 * 1024 * 1024;
  constexpr std::uint64_t highMark = 8 * 1024 * 1024;
  const std::size_t frames = mebibytes * 1024 * 1024 / frame;

  boost::asio::io_context core;
  Pair pair;
  try {
    const auto setupStart = Clock::now();
    run(core, negotiate(core, pair), std::chrono::seconds(20));
    const bool open = runUntil(
        core,
        [&] {
          return pair.remoteData && pair.remoteControl && pair.data->state() == DataChannelState::open &&
                 pair.control->state() == DataChannelState::open &&
                 pair.remoteData->state() == DataChannelState::open &&
                 pair.remoteControl->state() == DataChannelState::open;
        },
        std::chrono::seconds(20));
    if (!open) throw std::runtime_error("the channels did not open");
    std::printf("setup (two connections, both channels open): %.3f s\n", seconds(Clock::now() - setupStart));

    // Control round trip: the far end echoes each text message.
    pair.remoteControl->onMessage([&](DataChannelMessage m) {
      boost::asio::co_spawn(core, pair.remoteControl->sendText(std::string(m.text())),
                            [](std::exception_ptr) {});
    });
    std::vector<double> trips;
    int echoed = 0;
    pair.control->onMessage([&](DataChannelMessage) { ++echoed; });
    for (int i = 0; i < 50; ++i) {
      const auto sent = Clock::now();
      run(core, pair.control->sendText("{\"type\":\"ping\"}"), std::chrono::seconds(5));
      if (!runUntil(
              core, [&] { return echoed == i + 1; }, std::chrono::seconds(5)))
        throw std::runtime_error("no echo");
      trips.push_back(seconds(Clock::now() - sent) * 1000);
    }
    std::sort(trips.begin(), trips.end());
    std::printf("control round trip: median %.3f ms, max %.3f ms\n", trips[trips.size() / 2], trips.back());

    // The timer on the idle loop for one second: the lateness this machine gives with no work at all.
    constexpr auto latenessPeriod = std::chrono::milliseconds(5);
    bench::CoreLoopLateness idle(core, latenessPeriod);
    idle.start();
    runUntil(
        core, [] { return false; }, std::chrono::seconds(1));
    idle.stop();

    // Bulk transfer with the transfer code's flow control.
    std::size_t received = 0;
    std::size_t disorder = 0;
    pair.remoteData->onMessage([&](DataChannelMessage m) {
      if (m.data.size() != frame ||
          static_cast<std::size_t>(m.data[0] | m.data[1] << 8 | m.data[2] << 16) != (received & 0xFFFFFF)) {
        ++disorder;
      }
      ++received;
    });
    auto& sender = *pair.data;
    sender.setBufferedAmountLowThreshold(lowThreshold);
    boost::asio::steady_timer wake(core);
    int lowCallbacks = 0;
    int timedWakes = 0;
    sender.onBufferedAmountLow([&](std::uint64_t) {
      ++lowCallbacks;
      wake.cancel();
    });
    std::uint64_t highest = 0;
    std::vector<long> rss;
    const long rssBefore = residentKiB();
    bench::CoreLoopLateness lateness(core, latenessPeriod);
    lateness.start();
    const auto start = Clock::now();
    auto send = [&]() -> boost::asio::awaitable<void> {
      Bytes message(frame, 0x42);
      for (std::size_t i = 0; i < frames; ++i) {
        while (sender.bufferedAmount() > highMark) {
          wake.expires_after(std::chrono::milliseconds(250));
          boost::system::error_code ec;
          co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (!ec) ++timedWakes;
          co_await sender.readBufferedAmount();
        }
        message[0] = static_cast<std::uint8_t>(i);
        message[1] = static_cast<std::uint8_t>(i >> 8);
        message[2] = static_cast<std::uint8_t>(i >> 16);
        co_await sender.sendBinary(message);
        highest = std::max(highest, sender.bufferedAmount());
        if (i % (frames / 8 + 1) == 0) rss.push_back(residentKiB());
      }
    };
    run(core, send(), std::chrono::seconds(600));
    if (!runUntil(
            core, [&] { return received == frames; }, std::chrono::seconds(120))) {
      throw std::runtime_error("not every message arrived");
    }
    const double elapsed = seconds(Clock::now() - start);
    lateness.stop();
    const double bytes = static_cast<double>(frames) * frame;
    std::printf("sent %zu MiB in %zu messages of 256 KiB: %.2f s, %.1f MB/s (%.1f MiB/s)\n", mebibytes,
                frames, elapsed, bytes / elapsed / 1e6, bytes / elapsed / 1048576.0);
    std::printf("messages out of order or damaged: %zu\n", disorder);
    std::printf(
        "highest buffered amount: %.2f MiB (high mark 8 MiB); %d low-threshold callbacks, %d timed wakes\n",
        highest / 1048576.0, lowCallbacks, timedWakes);
    std::printf("resident memory: %ld MiB before,", rssBefore / 1024);
    for (long r : rss) std::printf(" %ld", r / 1024);
    std::printf(", %ld MiB after (MiB); peak %ld MiB\n", residentKiB() / 1024, statusKiB("VmHWM:") / 1024);
    const auto during = lateness.figures();
    const auto before = idle.figures();
    std::printf("core-loop timer lateness during the transfer: mean %.2f ms, p99 %.2f ms, worst %.2f ms",
                during.meanMs, during.p99Ms, during.worstMs);
    std::printf(
        " (%ld ticks of 5 ms); worst less the core thread's wait for a CPU %.2f ms (waited %.0f ms)\n",
        during.ticks, during.worstLessCpuWaitMs, during.cpuWaitMs);
    std::printf("the same timer on the idle loop before: p99 %.2f ms, worst %.2f ms; load average %.2f\n",
                before.p99Ms, before.worstMs, bench::loadAverage());
    run(core, pair.offerer->close(), std::chrono::seconds(20));
    run(core, pair.answerer->close(), std::chrono::seconds(20));
    return disorder == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webrtc bench failed: %s\n", errorText(e).c_str());
    return 1;
  }
}

#pragma once

// How late a periodic timer on the core loop fires while a benchmark runs: the core loop's responsiveness to
// everything else it serves (signaling, screens, other sessions). Each tick is armed one period after the
// previous one ran, so one stall counts once and is not carried into the ticks after it.
//
// The measurement is only as honest as the machine is quiet: on a machine with more runnable threads than
// cores, the core thread waits for a CPU however little the core loop does. So each tick also reads the core
// thread's run-queue wait (the second figure of /proc/thread-self/schedstat) and the lateness is reported
// twice: as measured, and less the time the core thread spent waiting for a CPU since the tick before. The
// second figure is what the core loop held itself: its handlers' work, and their waits for locks that other
// threads hold (a lock holder the scheduler has put aside counts here too). The wait subtracted may include
// some from before the tick was due, so the second figure errs low. The one-minute load average goes beside.
// A benchmark that drops the page cache between runs also drops the program's own code from memory, and the
// core thread then waits for the disk to read it back (major page faults) wherever it runs next; the worst of
// the second figure over the ticks without such a wait is given as well.
// With MARROBEL_LATENESS_TRACE_MS set, each tick later than that many milliseconds (less the CPU wait) is
// written to standard error with the CLOCK_MONOTONIC time it ended at, the clock `perf` records with, so that
// the stall can be found in a profile.

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace marrobel::bench {

// The calling thread's time spent runnable but waiting for a CPU, or zero where it cannot be read.
inline std::chrono::nanoseconds threadRunQueueWait() {
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return {};
  char* end = nullptr;
  std::strtoull(text, &end, 10);  // time on a CPU
  return std::chrono::nanoseconds(std::strtoull(end, nullptr, 10));
}

// The calling thread's major page faults so far (pages it waited for the disk to read), or zero.
inline long threadMajorFaults() {
  struct rusage usage {};
  return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_majflt : 0;
}

// The one-minute load average, or -1 where it cannot be read.
inline double loadAverage() {
  double load = -1;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
  }
  return load;
}

class CoreLoopLateness {
 public:
  using Clock = std::chrono::steady_clock;

  CoreLoopLateness(boost::asio::io_context& core, Clock::duration period) : timer_(core), period_(period) {
    if (const char* trace = std::getenv("MARROBEL_LATENESS_TRACE_MS")) traceAboveMs_ = std::atof(trace);
  }

  // On the core loop's thread (the run-queue wait read is that of the calling thread).
  void start() {
    stopped_ = false;
    lastWait_ = threadRunQueueWait();
    lastFaults_ = threadMajorFaults();
    arm();
  }
  // Also when the timer has fired and its handler is still queued (a cancel alone would miss it).
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  // Forgets the ticks so far; the figures then cover the time from here. On the core loop's thread.
  void reset() {
    lateMs_.clear();
    ownMs_.clear();
    ownWithoutPageInsMs_ = 0;
    cpuWaitMs_ = 0;
    lastWait_ = threadRunQueueWait();
    lastFaults_ = threadMajorFaults();
  }

  struct Figures {
    long ticks = 0;
    double meanMs = 0;
    double p99Ms = 0;
    double worstMs = 0;
    // The worst lateness less the core thread's wait for a CPU in the same tick.
    double worstLessCpuWaitMs = 0;
    // The same over the ticks in which the core thread did not wait for its pages to be read from disk.
    double worstLessCpuWaitWithoutPageInsMs = 0;
    // The core thread's whole wait for a CPU over the measurement.
    double cpuWaitMs = 0;
  };

  Figures figures() const {
    Figures f;
    f.ticks = static_cast<long>(lateMs_.size());
    if (lateMs_.empty()) return f;
    std::vector<double> sorted = lateMs_;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double late : sorted) sum += late;
    f.meanMs = sum / static_cast<double>(sorted.size());
    f.p99Ms = sorted[static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
    f.worstMs = sorted.back();
    f.worstLessCpuWaitMs = *std::max_element(ownMs_.begin(), ownMs_.end());
    f.worstLessCpuWaitWithoutPageInsMs = ownWithoutPageInsMs_;
    f.cpuWaitMs = cpuWaitMs_;
    return f;
  }

 private:
  void arm() {
    due_ = Clock::now() + period_;
    timer_.expires_at(due_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped_) return;
      const double late = std::chrono::duration<double, std::milli>(Clock::now() - due_).count();
      const auto wait = threadRunQueueWait();
      const double waitedMs = std::chrono::duration<double, std::milli>(wait - lastWait_).count();
      lastWait_ = wait;
      const long faults = threadMajorFaults();
      const double own = std::max(0.0, late - waitedMs);
      if (faults == lastFaults_) ownWithoutPageInsMs_ = std::max(ownWithoutPageInsMs_, own);
      lastFaults_ = faults;
      lateMs_.push_back(late);
      ownMs_.push_back(own);
      if (traceAboveMs_ > 0 && own > traceAboveMs_) {
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        std::fprintf(stderr, "late tick: %.1f ms (less waits for a CPU), ended at %ld.%06ld s\n", own,
                     static_cast<long>(at.tv_sec), at.tv_nsec / 1000);
      }
      cpuWaitMs_ += waitedMs;
      arm();
    });
  }

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point due_;
  bool stopped_ = false;
  std::chrono::nanoseconds lastWait_{};
  std::vector<double> lateMs_;
  std::vector<double> ownMs_;
  double ownWithoutPageInsMs_ = 0;
  long lastFaults_ = 0;
  double cpuWaitMs_ = 0;
  double traceAboveMs_ = 0;
};

}  // namespace marrobel::bench

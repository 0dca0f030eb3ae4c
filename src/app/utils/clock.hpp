#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace marrobel {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

namespace detail {

// What a clock keeps for one started timer; the handle reaches the clock only through it.
class TimerControl {
 public:
  virtual ~TimerControl() = default;
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};

}  // namespace detail

// Owns one started timer. Destroying the handle or calling cancel() stops the timer: a cancelled timer never
// calls back, not even when it had already fallen due and its callback was waiting on the loop. Move-only.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerControl> control) : control_(std::move(control)) {}
  TimerHandle(TimerHandle&& other) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      control_ = std::move(other.control_);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel() {
    if (auto control = std::move(control_)) control->cancel();
  }
  // True while the timer may still call back: not cancelled and, for a one-shot timer, not yet fired.
  bool isActive() const { return control_ && control_->isActive(); }

 private:
  std::shared_ptr<detail::TimerControl> control_;
};

// The one source of time of the core: "now" and every timer and sleep go through it, so tests can drive time
// by hand. Timer callbacks and sleep resumptions run on the core loop. Only steadyNow() and systemNow() may
// be called from other threads.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for durations and deadlines.
  virtual SteadyTime steadyNow() const = 0;
  // Wall-clock time, for timestamps.
  virtual SystemTime systemNow() const = 0;

  // Calls `callback` once after `delay` (a negative delay counts as zero).
  [[nodiscard]] virtual TimerHandle startTimer(Duration delay, std::function<void()> callback) = 0;
  // Calls `callback` every `period` (which must be positive: ArgumentError otherwise) until cancelled.
  [[nodiscard]] virtual TimerHandle startPeriodic(Duration period, std::function<void()> callback) = 0;
  // Resumes the awaiting coroutine after `duration`. Cancellable: when the awaiting coroutine is cancelled
  // (for example by withTimeout or a cancellation slot) it throws
  // boost::system::system_error(operation_aborted).
  virtual boost::asio::awaitable<void> sleep(Duration duration) = 0;
};

// The real clock: std::chrono clocks and asio steady timers on the core loop's executor.
// A periodic timer that falls behind (the loop was blocked for longer than a period) calls back once and then
// keeps to its original rhythm, skipping the periods that were missed.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(boost::asio::any_io_executor executor);

  SteadyTime steadyNow() const override;
  SystemTime systemNow() const override;
  [[nodiscard]] TimerHandle startTimer(Duration delay, std::function<void()> callback) override;
  [[nodiscard]] TimerHandle startPeriodic(Duration period, std::function<void()> callback) override;
  boost::asio::awaitable<void> sleep(Duration duration) override;

 private:
  boost::asio::any_io_executor executor_;
};

// A clock for tests: time stands still until advance() moves it.
//
// Design: advance() itself drives the io_context it was given. It takes the due timers one at a time in
// due-time order (ties in the order they were started), sets the clock to that timer's due time, posts its
// callback (or the sleeping coroutine's resumption) and polls the io_context until nothing is ready, so that
// whatever the callback starts (a coroutine continuing, a new timer falling due inside the same advance)
// happens at the right moment. A periodic timer fires as many times as it falls due. At the end the clock
// stands at the target time and the io_context has been polled once more. So a test does
// `clock.advance(30s);` and then checks; no sleeping.
//
// advance() and runReady() must be called from outside the io_context's handlers (the test body), since they
// poll the io_context. They restart it before polling, so a poll that ran out of work earlier does not stop
// them.
class ManualClock final : public Clock {
 public:
  // Steady time starts at an arbitrary fixed point; system time starts at `systemStart`
  // (default 2024-01-01T00:00:00Z).
  explicit ManualClock(boost::asio::io_context& io, SystemTime systemStart = defaultSystemStart());
  ~ManualClock() override;

  static SystemTime defaultSystemStart();

  // Moves steady and system time forward by `duration` (a negative duration counts as zero), running every
  // timer that falls due on the way.
  void advance(Duration duration);
  // Without moving time: fires the timers due now and runs every handler that is ready on the io_context.
  void runReady();
  // Timers and sleeps started and neither fired nor cancelled (a periodic timer counts once).
  std::size_t pendingTimerCount() const;

  SteadyTime steadyNow() const override;
  SystemTime systemNow() const override;
  [[nodiscard]] TimerHandle startTimer(Duration delay, std::function<void()> callback) override;
  [[nodiscard]] TimerHandle startPeriodic(Duration period, std::function<void()> callback) override;
  boost::asio::awaitable<void> sleep(Duration duration) override;

  // Used by this clock's timers; not for callers.
  struct Queue;

 private:
  void runUntil(std::int64_t target);

  boost::asio::io_context& io_;
  SystemTime systemStart_;
  std::atomic<std::int64_t> elapsed_{0};  // nanoseconds since the start, readable from any thread
  std::shared_ptr<Queue> queue_;
};

}  // namespace marrobel

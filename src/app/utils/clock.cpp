/*
 * Supplies time in two ways: SystemClock wraps asio steady timers, while ManualClock keeps its own
 * queue of timers and moves only when driven. In both, a started timer is a shared object that the
 * caller's handle can cancel, with flags for cancelled, fired and currently running. ManualClock's
 * sleeps use the same queue as its timers, so runUntil() handles both in due-time order. The flags
 * and the queue have no locking and belong to the loop's thread; the elapsed time is atomic.
 */
#include "app/utils/clock.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel {
namespace {

using Nanos = std::chrono::nanoseconds;

Duration nonNegative(Duration duration) {
  return std::max(duration, Duration::zero());
}

void requirePositivePeriod(Duration period) {
  if (period <= Duration::zero()) throw ArgumentError("period", "must be positive");
}

// Runs a timer callback; a failure is logged and never reaches the loop.
void runCallback(const std::function<void()>& callback) {
  try {
    callback();
  } catch (...) {
    logWarning("Timer callback failed: " + errorText(std::current_exception()));
  }
}

// ---- SystemClock
// ------------------------------------------------------------------------------------------------

class SystemTimer final : public detail::TimerControl, public std::enable_shared_from_this<SystemTimer> {
 public:
  SystemTimer(const boost::asio::any_io_executor& executor, Duration period, std::function<void()> callback)
      : timer_(executor), period_(period), callback_(std::move(callback)) {}

  // Separate from the constructor because arm() calls shared_from_this(), which needs a shared_ptr
  // to own the object already.
  void start(Duration delay) {
    timer_.expires_after(delay);
    arm();
  }
  // Cancelling the asio timer cannot recall a completion that is already queued, so the flag makes
  // onExpiry() ignore it when it arrives.
  void cancel() override {
    cancelled_ = true;
    timer_.cancel();
    releaseIfDone();
  }
  bool isActive() const override { return !cancelled_ && !fired_; }

 private:
  void arm() {
    // The pending wait holds a reference, so the timer outlives a handle dropped before the
    // completion arrives.
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->onExpiry(error); });
  }

  void onExpiry(const boost::system::error_code& error) {
    if (cancelled_) return;
    if (error) {
      logWarning("Timer wait failed: " + error.message());
      return;
    }
    // Set before the callback runs, so isActive() is already false inside a one-shot callback.
    if (period_ == Duration::zero()) fired_ = true;
    // While this is set, a callback that cancels its own timer does not destroy the function being
    // executed; the release waits until it returns.
    firing_ = true;
    runCallback(callback_);
    firing_ = false;
    if (cancelled_ || fired_) {
      releaseIfDone();
      return;
    }
    // Keep the rhythm of the first expiry; periods missed while the loop was busy are skipped.
    auto next = timer_.expiry() + period_;
    const auto now = std::chrono::steady_clock::now();
    // With a 10 ms period, an expiry at 100 and now at 135, next is 110 and moves by 10 * (25 / 10
    // + 1) = 30 to 140. A beat that falls exactly on now is skipped too.
    if (next <= now) next += period_ * ((now - next) / period_ + 1);
    timer_.expires_at(next);
    arm();
  }

  // Drops the callback (and what it captured) once it can no longer run and is not running.
  void releaseIfDone() {
    if (!firing_ && (cancelled_ || fired_)) callback_ = nullptr;
  }

  boost::asio::steady_timer timer_;
  Duration period_;
  std::function<void()> callback_;
  bool cancelled_ = false;
  bool fired_ = false;
  bool firing_ = false;
};

}  // namespace

SystemClock::SystemClock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

SteadyTime SystemClock::steadyNow() const {
  return std::chrono::steady_clock::now();
}

SystemTime SystemClock::systemNow() const {
  return std::chrono::system_clock::now();
}

TimerHandle SystemClock::startTimer(Duration delay, std::function<void()> callback) {
  auto timer = std::make_shared<SystemTimer>(executor_, Duration::zero(), std::move(callback));
  timer->start(nonNegative(delay));
  return TimerHandle(std::move(timer));
}

TimerHandle SystemClock::startPeriodic(Duration period, std::function<void()> callback) {
  requirePositivePeriod(period);
  auto timer = std::make_shared<SystemTimer>(executor_, period, std::move(callback));
  timer->start(period);
  return TimerHandle(std::move(timer));
}

boost::asio::awaitable<void> SystemClock::sleep(Duration duration) {
  boost::asio::steady_timer timer(executor_, nonNegative(duration));
  // An aborted wait surfaces here as a thrown system_error, which is how cancellation reaches the
  // sleeper.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---- ManualClock
// ------------------------------------------------------------------------------------------------

namespace {

using TimerKey = std::pair<std::int64_t, std::uint64_t>;  // due time (ns since start), start order

class ManualTimer;

}  // namespace

// Map order is firing order: begin() is the earliest timer, and the sequence number separates
// timers due at the same nanosecond.
struct ManualClock::Queue {
  std::map<TimerKey, std::shared_ptr<ManualTimer>> timers;
  std::uint64_t nextSequence = 1;

  void schedule(const std::shared_ptr<ManualTimer>& timer, std::int64_t due);
};

namespace {

// The queue owns its timers and they refer back weakly, which avoids an ownership cycle and lets a
// handle outlive the clock: cancelling then just sets the flag and drops the callback.
class ManualTimer final : public detail::TimerControl {
 public:
  ManualTimer(std::weak_ptr<ManualClock::Queue> queue, Duration period, std::function<void()> callback)
      : queue_(std::move(queue)), period_(period), callback_(std::move(callback)) {}

  void cancel() override {
    cancelled_ = true;
    unschedule();
    releaseIfDone();
  }
  bool isActive() const override { return !cancelled_ && !fired_; }

  Duration period() const { return period_; }
  void setKey(TimerKey key) {
    key_ = key;
    scheduled_ = true;
  }
  // Called once runUntil() has taken the entry out, so that a later cancel() does not try to erase
  // it.
  void markUnscheduled() { scheduled_ = false; }

  void fire() {
    if (cancelled_ || fired_) return;
    if (period_ == Duration::zero()) fired_ = true;
    firing_ = true;
    runCallback(callback_);
    firing_ = false;
    releaseIfDone();
  }

 private:
  void unschedule() {
    if (!scheduled_) return;
    scheduled_ = false;
    if (auto queue = queue_.lock()) queue->timers.erase(key_);
  }
  void releaseIfDone() {
    if (!firing_ && (cancelled_ || fired_)) callback_ = nullptr;
  }

  std::weak_ptr<ManualClock::Queue> queue_;
  Duration period_;
  std::function<void()> callback_;
  TimerKey key_{};
  bool scheduled_ = false;
  bool cancelled_ = false;
  bool fired_ = false;
  bool firing_ = false;
};

}  // namespace

// A requeued periodic timer gets a fresh sequence number, so it goes behind timers already queued
// for the same time.
void ManualClock::Queue::schedule(const std::shared_ptr<ManualTimer>& timer, std::int64_t due) {
  TimerKey key{due, nextSequence++};
  timers.emplace(key, timer);
  timer->setKey(key);
}

ManualClock::ManualClock(boost::asio::io_context& io, SystemTime systemStart)
    : io_(io), systemStart_(systemStart), queue_(std::make_shared<Queue>()) {}

ManualClock::~ManualClock() {
  // Timers left are dropped; a coroutine still sleeping is destroyed with its handler, through the
  // io_context.
  auto timers = std::move(queue_->timers);
  // The map was moved out first because destroying a callback can destroy a TimerHandle it
  // captured, and that handle's cancel() erases from the queue's own map, not from the one being
  // cleared.
  timers.clear();
}

SystemTime ManualClock::defaultSystemStart() {
  // 2024-01-01T00:00:00Z
  return SystemTime{} + std::chrono::seconds(1704067200);
}

SteadyTime ManualClock::steadyNow() const {
  // An arbitrary fixed origin, far enough from zero that code subtracting small durations stays positive.
  return SteadyTime{} + std::chrono::hours(24) + std::chrono::duration_cast<Duration>(Nanos(elapsed_.load()));
}

SystemTime ManualClock::systemNow() const {
  return systemStart_ + std::chrono::duration_cast<SystemTime::duration>(Nanos(elapsed_.load()));
}

TimerHandle ManualClock::startTimer(Duration delay, std::function<void()> callback) {
  auto timer = std::make_shared<ManualTimer>(queue_, Duration::zero(), std::move(callback));
  queue_->schedule(timer, elapsed_.load() + std::chrono::duration_cast<Nanos>(nonNegative(delay)).count());
  return TimerHandle(std::move(timer));
}

TimerHandle ManualClock::startPeriodic(Duration period, std::function<void()> callback) {
  requirePositivePeriod(period);
  auto timer = std::make_shared<ManualTimer>(queue_, period, std::move(callback));
  queue_->schedule(timer, elapsed_.load() + std::chrono::duration_cast<Nanos>(period).count());
  return TimerHandle(std::move(timer));
}

// An awaitable starts lazily, so the due time is counted from the moment the sleep is awaited, not
// from the call. A zero duration goes through the queue as well.
boost::asio::awaitable<void> ManualClock::sleep(Duration duration) {
  // The sleep is a one-shot timer whose callback resumes the coroutine; a cancellation removes the timer and
  // resumes it with operation_aborted.
  auto initiation = [this, duration](auto handler) {
    using Handler = decltype(handler);
    // std::function needs a copyable callback and the handler may be move-only, so it sits behind
    // a shared_ptr. The optional lets it be taken out once.
    auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(**holder);
    auto executor = boost::asio::get_associated_executor(**holder, io_.get_executor());
    std::weak_ptr<std::optional<Handler>> weakHolder = holder;
    auto resume = [weakHolder, executor](std::exception_ptr error) {
      auto holder = weakHolder.lock();
      // Expiry and cancellation can both get here; the second finds the handler gone and does
      // nothing, so it is resumed at most once.
      if (!holder || !holder->has_value()) return;
      Handler handler = std::move(**holder);
      holder->reset();
      // Posted so that the coroutine does not continue inside the timer's fire() or the
      // cancellation signal's emission.
      boost::asio::post(executor,
                        [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
    };
    // The timer's callback owns the handler; the cancellation handler only refers to it.
    auto timer =
        std::make_shared<ManualTimer>(queue_, Duration::zero(), [holder, resume] { resume(nullptr); });
    // A sleep has no TimerHandle: the queue's entry keeps the timer alive, and its callback keeps
    // the handler.
    queue_->schedule(timer,
                     elapsed_.load() + std::chrono::duration_cast<Nanos>(nonNegative(duration)).count());
    if (slot.is_connected()) {
      std::weak_ptr<ManualTimer> weakTimer = timer;
      slot.assign([weakTimer, resume](boost::asio::cancellation_type) {
        // Resume first: cancelling the timer drops the callback that owns the handler.
        resume(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
        if (auto timer = weakTimer.lock()) timer->cancel();
      });
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiation), boost::asio::use_awaitable);
}

void ManualClock::advance(Duration duration) {
  runUntil(elapsed_.load() + std::chrono::duration_cast<Nanos>(nonNegative(duration)).count());
}

void ManualClock::runReady() {
  runUntil(elapsed_.load());
}

// A 10 s periodic timer started at 0 and advanced by 25 s fires at 10 and 20; its entry for 30
// stays queued and the clock ends at 25.
void ManualClock::runUntil(std::int64_t target) {
  // Let what is ready settle first: a coroutine about to start a sleep starts it at the current time.
  io_.restart();
  io_.poll();
  for (;;) {
    // Looked up anew in each round, since the handlers just run may have started or cancelled
    // timers.
    auto first = queue_->timers.begin();
    if (first == queue_->timers.end() || first->first.first > target) break;
    const std::int64_t due = first->first.first;
    auto timer = first->second;
    queue_->timers.erase(first);
    timer->markUnscheduled();
    elapsed_.store(std::max(elapsed_.load(), due));
    // Requeued before the callback runs, so a callback that cancels its own timer also removes the
    // next entry.
    if (timer->period() > Duration::zero()) {
      queue_->schedule(timer, due + std::chrono::duration_cast<Nanos>(timer->period()).count());
    }
    boost::asio::post(io_, [timer] { timer->fire(); });
    io_.restart();
    io_.poll();
  }
  elapsed_.store(target);
  io_.restart();
  io_.poll();
}

std::size_t ManualClock::pendingTimerCount() const {
  return queue_->timers.size();
}

}  // namespace marrobel

/*
 * Checks timers, periodic timers and coroutine sleeps, mostly on a manual clock whose time moves
 * when a test calls advance. An advance walks through the due times inside its span, running
 * callbacks and resumed coroutines at each one, so they see their own due time and not the end of
 * the step. Timers live as long as their handles, which is why the tests keep them in named
 * variables. The last test runs the system clock on a real event loop.
 */
#include "app/utils/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"

namespace marrobel {
namespace {

using namespace std::chrono_literals;

class ManualClockTest : public ::testing::Test {
 protected:
  std::chrono::milliseconds elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start);
  }

  // Members are built in this order and destroyed in reverse: the clock needs the io_context
  // first, and start needs the clock.
  boost::asio::io_context io;
  ManualClock clock{io};
  SteadyTime start = clock.steadyNow();
};

TEST_F(ManualClockTest, TimeStandsStillUntilAdvancedAndMovesBothClocks) {
  const SystemTime system0 = clock.systemNow();
  EXPECT_EQ(system0, ManualClock::defaultSystemStart());
  clock.runReady();
  EXPECT_EQ(clock.steadyNow(), start);

  clock.advance(90s);
  EXPECT_EQ(clock.steadyNow() - start, 90s);
  EXPECT_EQ(clock.systemNow() - system0, 90s);

  clock.advance(-5s);  // a negative step is no step
  EXPECT_EQ(clock.steadyNow() - start, 90s);
}

TEST_F(ManualClockTest, TimersFireInDueOrderAtTheirDueTime) {
  std::vector<std::pair<std::string, std::chrono::milliseconds>> fired;
  // Each callback owns a copy of its name but reads the elapsed time when it fires, so the list
  // shows what the clock said during the callback.
  auto record = [&](std::string name) { return [&, name] { fired.emplace_back(name, elapsedMs()); }; };
  // Started out of order; equal due times keep the order they were started in.
  auto c = clock.startTimer(30s, record("c"));
  auto a = clock.startTimer(10s, record("a"));
  auto b1 = clock.startTimer(20s, record("b1"));
  auto b2 = clock.startTimer(20s, record("b2"));
  auto late = clock.startTimer(61s, record("late"));

  clock.advance(9s);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(a.isActive());

  // This brings the total to 60s, past the timers due at 10s, 20s and 30s but one second short of
  // the one at 61s.
  clock.advance(51s);
  using P = std::pair<std::string, std::chrono::milliseconds>;
  EXPECT_EQ(fired, (std::vector<P>{{"a", 10s}, {"b1", 20s}, {"b2", 20s}, {"c", 30s}}));
  EXPECT_FALSE(a.isActive());
  EXPECT_TRUE(late.isActive());
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
  EXPECT_EQ(elapsedMs(), 60s);
}

TEST_F(ManualClockTest, CancelledTimerNeverFires) {
  int calls = 0;
  auto cancelled = clock.startTimer(5s, [&] { ++calls; });
  cancelled.cancel();
  {
    // The handle goes out of scope right away, and that alone cancels the timer.
    auto dropped = clock.startTimer(5s, [&] { ++calls; });
  }
  // Both fall due in the same step; the first cancels the second, which must then stay silent.
  TimerHandle second;
  // Captures second by reference because its timer is started only on the next line. Being started
  // earlier, this one runs first at the shared due time.
  auto first = clock.startTimer(10s, [&] { second.cancel(); });
  second = clock.startTimer(10s, [&] { ++calls; });

  clock.advance(1min);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(cancelled.isActive());
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(ManualClockTest, ZeroDelayTimerFiresWithoutMovingTime) {
  int calls = 0;
  // A negative delay counts as due now, so runReady is enough to fire it.
  auto timer = clock.startTimer(-1s, [&] { ++calls; });
  clock.runReady();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.steadyNow(), start);
}

TEST_F(ManualClockTest, PeriodicTimerFiresOncePerPeriod) {
  std::vector<std::chrono::milliseconds> ticks;
  auto periodic = clock.startPeriodic(10s, [&] { ticks.push_back(elapsedMs()); });

  clock.advance(55s);
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{10s, 20s, 30s, 40s, 50s}));
  // The ticks stay on multiples of the period: after 55s the next is due at 60s, not 10s after the
  // end of the last step.
  clock.advance(5s);
  EXPECT_EQ(ticks.size(), 6u);
  EXPECT_TRUE(periodic.isActive());

  periodic.cancel();
  clock.advance(1min);
  EXPECT_EQ(ticks.size(), 6u);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(ManualClockTest, PeriodicTimerMayCancelItselfAndTimersStartedInCallbacksFireInTheSameAdvance) {
  int ticks = 0;
  std::vector<std::chrono::milliseconds> nested;
  TimerHandle periodic;
  TimerHandle inner;
  periodic = clock.startPeriodic(1s, [&] {
    if (++ticks == 3) periodic.cancel();
    // The handle is stored outside the callback, since a local one would cancel the timer on
    // return. Started at 1s with a 500ms delay, it fires at 1500ms, between two ticks of the same
    // advance.
    if (ticks == 1) inner = clock.startTimer(500ms, [&] { nested.push_back(elapsedMs()); });
  });
  clock.advance(10s);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(nested, (std::vector<std::chrono::milliseconds>{1500ms}));
}

TEST_F(ManualClockTest, NonPositivePeriodIsRejected) {
  EXPECT_THROW((void)clock.startPeriodic(0s, [] {}), ArgumentError);
  EXPECT_THROW((void)clock.startPeriodic(-1s, [] {}), ArgumentError);
}

TEST_F(ManualClockTest, TimerCallbackFailureIsContained) {
  int after = 0;
  auto failing = clock.startTimer(1s, [] { throw GenericError("boom"); });
  auto next = clock.startTimer(2s, [&] { ++after; });
  // The exception thrown at 1s neither leaves advance nor stops the timer due at 2s.
  EXPECT_NO_THROW(clock.advance(5s));
  EXPECT_EQ(after, 1);
}

TEST_F(ManualClockTest, SleepResumesOnlyPastItsDeadline) {
  std::optional<std::chrono::milliseconds> wokeAt;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await clock.sleep(10s);
        wokeAt = elapsedMs();
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  // Still asleep when the test ends: the clock and the io_context tear it down without a leak.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await clock.sleep(1h); }, [](std::exception_ptr) {});
  // The coroutine first runs inside this call, yet its 10s count from the start, so ready work
  // must run before time moves. It is still asleep at 9999ms and wakes with the next millisecond.
  clock.advance(9999ms);
  EXPECT_FALSE(wokeAt.has_value());
  clock.advance(1ms);
  EXPECT_EQ(wokeAt, 10s);
  // The one left is the sleep of an hour.
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
}

TEST_F(ManualClockTest, SleepsInSeveralCoroutinesWakeInDeadlineOrder) {
  std::vector<int> order;
  for (int seconds : {3, 1, 2}) {
    boost::asio::co_spawn(
        io,
        [&, seconds]() -> boost::asio::awaitable<void> {
          co_await clock.sleep(std::chrono::seconds(seconds));
          order.push_back(seconds);
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
  }
  clock.advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The real clock, driven by a real io_context with delays of zero: checks the wiring, not timing.
TEST(SystemClockTest, TimersAndSleepRunOnTheLoop) {
  boost::asio::io_context io;
  SystemClock clock(io.get_executor());
  int fired = 0;
  int cancelledCalls = 0;
  auto timer = clock.startTimer(0ms, [&] { ++fired; });
  auto cancelled = clock.startTimer(0ms, [&] { ++cancelledCalls; });
  cancelled.cancel();
  int ticks = 0;
  TimerHandle periodic;
  periodic = clock.startPeriodic(1ms, [&] {
    // Without this cancel the periodic timer would keep the loop supplied with work and io.run
    // would not return.
    if (++ticks == 3) periodic.cancel();
  });
  bool slept = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await clock.sleep(0ms);
        slept = true;
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });

  io.run();  // returns once nothing is pending: cancelled timers leave no work behind
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelledCalls, 0);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(slept);
  EXPECT_FALSE(timer.isActive());
  EXPECT_LE(clock.systemNow() - std::chrono::system_clock::now(), 1s);
}

}  // namespace
}  // namespace marrobel

#pragma once

// Driving a test's core loop (an io_context run on the test's own thread): run a coroutine to its end, start
// one and look at its outcome later, run the loop until a condition holds or an operation has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/utils/clock.hpp"

namespace marrobel::testing {

// How a coroutine started with start() ended: `done`, then a value (true for a void coroutine) or the error.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

// Starts `operation` on `io`; it runs as the loop runs.
template <typename T>
std::shared_ptr<Outcome<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto outcome = std::make_shared<Outcome<T>>();
  boost::asio::co_spawn(io, std::move(operation), [outcome](std::exception_ptr error, auto... value) {
    outcome->done = true;
    outcome->error = error;
    if (error) return;
    if constexpr (sizeof...(value) > 0) {
      outcome->value.emplace(std::move(value)...);
    } else {
      outcome->value.emplace(true);
    }
  });
  return outcome;
}

// Runs `operation` on `io` until the loop has no more work; returns its result or rethrows its exception.
// Throws when the loop ran dry with the coroutine still waiting (on something nobody will complete).
template <typename T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto outcome = start(io, std::move(operation));
  io.restart();
  io.run();
  if (!outcome->done) throw std::runtime_error("the coroutine did not finish: the loop ran out of work");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

struct RunUntilOptions {
  // With a manual clock and a step, time moves by `step` between turns, so timers and polls progress.
  ManualClock* clock = nullptr;
  Duration step = Duration::zero();
  // Real time allowed for sockets and worker threads to do their part.
  std::chrono::milliseconds limit = std::chrono::seconds(20);
};

// Runs `io` in short turns until `done` holds. When the limit passes first it adds a test failure at the
// caller's line and returns false; callers still stop on false (ASSERT_TRUE) so nothing after it runs on a
// state that was never reached. Without a clock step the loop sleeps between events (a work guard keeps
// it from returning at once when nothing is queued), so a wait for other threads (file workers, GStreamer)
// does not spin a core and starve them on a loaded machine.
[[nodiscard]] inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                                   RunUntilOptions options = {},
                                   std::source_location where = std::source_location::current()) {
  const bool stepping = options.clock != nullptr && options.step > Duration::zero();
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  if (!stepping) guard.emplace(io.get_executor());
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "condition not reached in time";
      return false;
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(2));
    if (stepping) options.clock->advance(options.step);
  }
  return true;
}

// Runs `operation` on `io` in the turns of runUntil until it ends; returns its result or rethrows its
// exception. For work that other threads or real sockets complete, where runToEnd cannot tell "still
// working" from "waiting for nothing". When it does not end within the limit, the test fails at the
// caller's line and this throws.
template <typename T>
T await(boost::asio::io_context& io, boost::asio::awaitable<T> operation, RunUntilOptions options = {},
        std::source_location where = std::source_location::current()) {
  auto outcome = start(io, std::move(operation));
  if (!runUntil(
          io, [&] { return outcome->done; }, options, where))
    throw std::runtime_error("the operation did not end in time");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace marrobel::testing

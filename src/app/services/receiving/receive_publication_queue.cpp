/*
 * Admits jobs under a count and byte limit and runs them one by one in a coroutine that starts on
 * demand and ends when no job is left. Admission, the runner, pausing, draining and closing meet
 * in one shared State, which the running coroutine keeps alive even after the queue object is
 * gone. Whoever must wait sleeps on a common waiter and tests its condition again after waking.
 */
#include "app/services/receiving/receive_publication_queue.hpp"

#include <boost/asio/post.hpp>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

ReceivePublicationQueue::ReceivePublicationQueue(boost::asio::any_io_executor executor, ErrorHandler onError)
    : executor_(executor), state_(std::make_shared<State>(executor)) {
  state_->onError = std::move(onError);
}

// Clearing the handler means a job that fails after this point reports to nobody.
ReceivePublicationQueue::~ReceivePublicationQueue() {
  state_->stopped = true;
  state_->onError = nullptr;
  notify(*state_);
}

boost::asio::awaitable<void> ReceivePublicationQueue::waitForChange(std::shared_ptr<State> state) {
  if (!state->waiter) state->waiter.emplace();
  Completer<void> waiter = *state->waiter;
  co_await waiter.wait();
}

// The waiter is removed before it completes, so a woken caller that must wait again gets a fresh
// one instead of one already completed.
void ReceivePublicationQueue::notify(State& state) {
  if (!state.waiter) return;
  Completer<void> waiter = *state.waiter;
  state.waiter.reset();
  waiter.tryComplete();
}

// The error is tested first because a failed job also sets `stopped`; the other order would hide
// the cause.
void ReceivePublicationQueue::check(const State& state) {
  if (state.error) std::rethrow_exception(state.error);
  if (state.stopped) throw StateError(kStoppedMessage);
}

boost::asio::awaitable<void> ReceivePublicationQueue::enqueue(std::int64_t bytes, Action action, bool wait) {
  if (bytes < 0) throw ArgumentError("bytes", "must not be negative: " + std::to_string(bytes));
  auto state = state_;
  if (!wait && state->error) {
    state->dropped = true;
    co_return;
  }
  check(*state);
  // With 100 MiB counted, a 28 MiB job reaches exactly 128 MiB and enters, while a 30 MiB job
  // waits or is dropped.
  while (state->jobCount > 0 && (state->jobCount >= kMaxJobs || state->queuedBytes + bytes > kMaxBytes)) {
    if (!wait) {
      state->dropped = true;
      co_return;
    }
    co_await waitForChange(state);
    check(*state);
  }
  state->jobs.push_back(Publication{bytes, std::move(action)});
  state->jobCount += 1;
  state->queuedBytes += bytes;
  scheduleRunner();
}

void ReceivePublicationQueue::scheduleRunner() {
  // `runnerScheduled` covers the gap between the post and the start, when isRunning() can't yet
  // prevent a second post.
  if (state_->runner.isRunning() || state_->runnerScheduled) return;
  state_->runnerScheduled = true;
  std::weak_ptr<State> weak = state_;
  // The runner starts right after the current step, so a caller can admit several jobs in one go.
  boost::asio::post(executor_, [weak]() {
    auto state = weak.lock();
    if (!state) return;
    state->runnerScheduled = false;
    if (state->runner.isRunning()) return;
    auto start = [state]() { return run(state); };
    // The operation runs on its own; close() joins it through the same SharedOperation.
    (void)state->runner.run(std::move(start));
  });
}

boost::asio::awaitable<void> ReceivePublicationQueue::run(std::shared_ptr<State> state) {
  bool failed = false;
  while (!state->stopped && !state->jobs.empty()) {
    if (state->paused) {
      co_await waitForChange(state);
      continue;
    }
    Publication job = std::move(state->jobs.front());
    state->jobs.pop_front();
    std::exception_ptr failure;
    try {
      co_await job.action();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      state->error = failure;
      state->stopped = true;
      failed = true;
      break;
    }
    // A job counts until its action has ended, so the limits include the running one, and a job
    // awaiting drain() would wait for itself.
    state->jobCount -= 1;
    state->queuedBytes -= job.bytes;
    notify(*state);
  }
  if (state->stopped) {
    state->jobs.clear();
    state->jobCount = 0;
    state->queuedBytes = 0;
  }
  notify(*state);
  if (failed && state->onError) {
    try {
      state->onError(state->error);
    } catch (const std::exception& error) {
      logWarning("Save queue error handler failed: " + errorText(error));
    }
  }
}

boost::asio::awaitable<void> ReceivePublicationQueue::drain() {
  auto state = state_;
  check(*state);
  while (state->jobCount > 0 || state->paused) {
    co_await waitForChange(state);
    check(*state);
  }
}

void ReceivePublicationQueue::setPaused(bool paused) {
  state_->paused = paused;
  notify(*state_);
}

boost::asio::awaitable<void> ReceivePublicationQueue::close() {
  auto state = state_;
  state->stopped = true;
  notify(*state);
  if (state->runner.isRunning()) {
    // Joins the running loop: a SharedOperation gives later callers the running operation's result.
    auto join = []() -> boost::asio::awaitable<void> { co_return; };
    co_await state->runner.run(std::move(join));
  } else if (state->runnerScheduled || !state->jobs.empty()) {
    // A start already posted may still fire; run() then sees `stopped` and starts no job.
    state->jobs.clear();
    state->jobCount = 0;
    state->queuedBytes = 0;
    notify(*state);
  }
}

}  // namespace marrobel::receiving

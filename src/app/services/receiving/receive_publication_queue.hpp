#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/utils/async.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

// Runs the publication jobs of one incoming task one at a time, beside reception. It bounds the verified but
// unpublished data that may wait (32 jobs, 128 MiB; a job is always admitted into an empty queue), pauses
// with the transfer, lets completion wait until everything queued is published, and stops for good at the
// first failed job, reporting that failure once to `onError`. It knows nothing of files: a job is a size and
// an action. Lives on the core loop; the receiver makes a new one per accepted task.
class ReceivePublicationQueue {
 public:
  using Action = std::function<boost::asio::awaitable<void>()>;
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  static constexpr std::int64_t kMaxJobs = 32;
  static constexpr std::int64_t kMaxBytes = 134217728;
  static constexpr const char* kStoppedMessage = "The save queue has stopped";

  ReceivePublicationQueue(boost::asio::any_io_executor executor, ErrorHandler onError);
  ReceivePublicationQueue(const ReceivePublicationQueue&) = delete;
  ReceivePublicationQueue& operator=(const ReceivePublicationQueue&) = delete;
  // Stops the queue; jobs not started never run and waiting callers get "The save queue has stopped".
  ~ReceivePublicationQueue();

  // Admits a job of `bytes` bytes. With `wait`, waits for room and raises the stored failure or "The save
  // queue has stopped"; without it, a full or failed queue refuses the job and sets dropped(). ArgumentError
  // naming "bytes" for a negative size.
  boost::asio::awaitable<void> enqueue(std::int64_t bytes, Action action, bool wait);
  // Completes once no job is counted and the queue is not paused; raises the stored failure or "The save
  // queue has stopped".
  boost::asio::awaitable<void> drain();
  // A paused queue finishes its running job and starts no other.
  void setPaused(bool paused);
  // Stops the queue and waits for the running job (if any) to end; the others are dropped.
  boost::asio::awaitable<void> close();

  bool dropped() const { return state_->dropped; }
  bool paused() const { return state_->paused; }
  bool stopped() const { return state_->stopped; }
  std::int64_t jobCount() const { return state_->jobCount; }
  std::int64_t queuedBytes() const { return state_->queuedBytes; }

 private:
  struct Publication {
    std::int64_t bytes = 0;
    Action action;
  };
  struct State {
    explicit State(boost::asio::any_io_executor executor) : runner(std::move(executor)) {}
    ErrorHandler onError;
    std::deque<Publication> jobs;
    std::int64_t jobCount = 0;
    std::int64_t queuedBytes = 0;
    bool stopped = false;
    bool paused = false;
    bool dropped = false;
    bool runnerScheduled = false;
    std::exception_ptr error;
    SharedOperation<void> runner;
    std::optional<Completer<void>> waiter;
  };

  static boost::asio::awaitable<void> waitForChange(std::shared_ptr<State> state);
  static void notify(State& state);
  static void check(const State& state);
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state);
  void scheduleRunner();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace marrobel::receiving

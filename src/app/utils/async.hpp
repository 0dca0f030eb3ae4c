#pragma once

// The async vocabulary of the core loop: completers, shared operations, serial queues, broadcasts, change
// notifiers, time-outs and logged background coroutines. Everything here lives on the one core loop thread
// and is not thread-safe; other threads post to the core loop first.
//
// The g++ 12 rule (the one statement of it; other places point here). g++ 12.2 destroys two kinds of
// temporary written inside a co_await expression once more than it constructs them (a double free for a
// captured std::string or shared_ptr), with or without optimisation and whether or not the callee throws:
//   - a lambda with captures (by copy or init-capture), also when it converts to std::function;
//   - a brace-initialised aggregate (no constructor of its own) whose members have destructors.
// Bind such a value to a named local first and move it in:
//     auto job = [this, name]() -> boost::asio::awaitable<void> { ... };
//     co_await queue.enqueue(std::move(job));          // not: co_await queue.enqueue([this, name]() ... );
// It also destroys the result of a co_await that is a branch of a conditional expression once more
// (`text = probe ? co_await a() : co_await b();`): write an if with one co_await in each branch.
// Temporaries made by a constructor (a std::string from a literal, a shared_ptr, a vector, a class object)
// and variables initialised from a co_await that throws are handled correctly and need no naming.
// tests/unit/utils/coroutine_temporaries_test.cpp shows both sides.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/utils/clock.hpp"

namespace marrobel {

// ----------------------------------------------------------------------------------------------------------
// Subscription: an RAII handle that ends a registration (broadcast subscriber, change listener).

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  // Ends the registration; later calls do nothing.
  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

using ListenerHandle = Subscription;

namespace detail {

// A list of suspended coroutines waiting for one event. Each waiter is resumed by a post to its own executor,
// never inline. A waiting coroutine that is cancelled (terminal, partial or total) leaves the list and throws
// boost::system::system_error(operation_aborted). When the list is destroyed with waiters left, they are
// resumed with StateError: whatever they waited for can no longer happen. When the waiters' io_context is
// destroyed first, the waiters still suspended are destroyed with it, never resumed, as asio destroys its own
// pending operations (so a coroutine that waits on something only its own frame keeps alive is freed).
class WaitList {
 public:
  using Payload = std::shared_ptr<const void>;

  WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Suspends until resumeAll(); returns its payload or throws its error. The list is held weakly, so a waiter
  // does not keep it alive. With `onCancel`, a cancellation of the waiter calls it and the waiter keeps
  // waiting.
  static boost::asio::awaitable<Payload> wait(std::weak_ptr<WaitList> list,
                                              std::function<void()> onCancel = {});
  // Resumes every current waiter with `error` (if set) or `payload`.
  void resumeAll(std::exception_ptr error, Payload payload);
  std::size_t size() const;

  struct Waiter;

 private:
  std::uint64_t nextId_ = 1;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  friend struct WaitListAccess;
};

// The untyped part of a Completer.
class CompleterCore {
 public:
  CompleterCore() : waiters_(std::make_shared<WaitList>()) {}
  bool isCompleted() const { return completed_; }
  // Returns false, changing nothing, when already completed.
  bool trySet(std::exception_ptr error, WaitList::Payload payload);
  // Returns at once when completed, else waits for the completion. Holds the core weakly while waiting.
  static boost::asio::awaitable<WaitList::Payload> wait(std::weak_ptr<CompleterCore> core);

 private:
  bool completed_ = false;
  std::exception_ptr error_;
  WaitList::Payload payload_;
  std::shared_ptr<WaitList> waiters_;
};

[[noreturn]] void throwAlreadyCompleted();
void requireError(const std::exception_ptr& error);

template <typename T>
boost::asio::awaitable<T> waitTyped(std::weak_ptr<CompleterCore> core) {
  auto payload = co_await CompleterCore::wait(std::move(core));
  co_return *std::static_pointer_cast<const T>(payload);
}

}  // namespace detail

// ----------------------------------------------------------------------------------------------------------
// Time-outs.

namespace detail {
boost::asio::awaitable<void> runWithTimeout(boost::asio::awaitable<void> operation, Duration timeout,
                                            Clock& clock);

template <typename T>
boost::asio::awaitable<void> storeResult(boost::asio::awaitable<T> operation,
                                         std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(operation));
}
}  // namespace detail

// Runs `operation` and returns its result, or throws TimeoutError when `timeout` passes first.
//
// The operation is cancelled, not abandoned: when the time passes, it receives a terminal cancellation (every
// asio operation and every wait in this header gives up at once), and withTimeout returns only after it has
// ended. So nothing it refers to is left dangling, and its late result, if it still produced one, is dropped.
// An operation that ignores cancellation delays the TimeoutError until it ends. A cancellation of the caller
// is passed on to the operation in the same way.
template <typename T>
boost::asio::awaitable<T> withTimeout(boost::asio::awaitable<T> operation, Duration timeout, Clock& clock) {
  auto result = std::make_shared<std::optional<T>>();
  co_await detail::runWithTimeout(detail::storeResult(std::move(operation), result), timeout, clock);
  co_return std::move(**result);
}

inline boost::asio::awaitable<void> withTimeout(boost::asio::awaitable<void> operation, Duration timeout,
                                                Clock& clock) {
  return detail::runWithTimeout(std::move(operation), timeout, clock);
}

// ----------------------------------------------------------------------------------------------------------
// Completer: a one-shot result, set once with a value or an error, awaited by any number of waiters.
//
// A Completer is a handle to shared state: copies complete and await the same result. Completing twice with
// complete()/completeError() throws StateError("Future already completed"); tryComplete()/tryCompleteError()
// report false instead. Waiters are resumed on their own executor (the core loop), never inside complete();
// each gets its own copy of the value (T must be copyable). Waiting after completion returns at once. A
// waiter does not keep the Completer alive: when every handle is gone without a completion, the remaining
// waiters throw StateError.

template <typename T = void>
class Completer {
 public:
  Completer() : core_(std::make_shared<detail::CompleterCore>()) {}

  void complete(T value) {
    if (!tryComplete(std::move(value))) detail::throwAlreadyCompleted();
  }
  bool tryComplete(T value) {
    if (core_->isCompleted()) return false;
    return core_->trySet(nullptr, std::make_shared<const T>(std::move(value)));
  }
  void completeError(std::exception_ptr error) {
    if (!tryCompleteError(std::move(error))) detail::throwAlreadyCompleted();
  }
  bool tryCompleteError(std::exception_ptr error) {
    detail::requireError(error);
    return core_->trySet(std::move(error), nullptr);
  }
  bool isCompleted() const { return core_->isCompleted(); }

  // The value, or the error thrown. Cancellable (throws operation_aborted).
  boost::asio::awaitable<T> wait() const { return detail::waitTyped<T>(core_); }
  // As wait(), throwing TimeoutError when `timeout` passes first.
  boost::asio::awaitable<T> wait(Duration timeout, Clock& clock) const {
    return withTimeout(wait(), timeout, clock);
  }

 private:
  std::shared_ptr<detail::CompleterCore> core_;
};

template <>
class Completer<void> {
 public:
  Completer() : core_(std::make_shared<detail::CompleterCore>()) {}

  void complete() {
    if (!tryComplete()) detail::throwAlreadyCompleted();
  }
  bool tryComplete() { return core_->trySet(nullptr, nullptr); }
  void completeError(std::exception_ptr error) {
    if (!tryCompleteError(std::move(error))) detail::throwAlreadyCompleted();
  }
  bool tryCompleteError(std::exception_ptr error) {
    detail::requireError(error);
    return core_->trySet(std::move(error), nullptr);
  }
  bool isCompleted() const { return core_->isCompleted(); }

  boost::asio::awaitable<void> wait() const;
  boost::asio::awaitable<void> wait(Duration timeout, Clock& clock) const {
    return withTimeout(wait(), timeout, clock);
  }

 private:
  std::shared_ptr<detail::CompleterCore> core_;
};

// ----------------------------------------------------------------------------------------------------------
// Background coroutines.

// Lets the loop's other queued work run, then goes on in a later turn: walks over lists of up to 100,000
// entries call it between slices so that they do not hold the loop.
boost::asio::awaitable<void> letOthersIn();

// Starts `operation` on `executor` without waiting for it. A failure is logged as a warning naming `what`
// ("<what> failed: <error text>"; a cancellation only at debug level) and never rethrown.
// Called on the loop thread, the operation runs inside this call up to its first suspension (like calling an
// async function); called from elsewhere, it starts in a later turn of the loop. The operation must own what
// it uses: a coroutine taking its arguments by value, or use the factory form below, which keeps a lambda
// (and its captures) alive for as long as its coroutine runs.
void spawnLogged(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> operation,
                 std::string what);

namespace detail {
template <typename T>
boost::asio::awaitable<void> discardResult(boost::asio::awaitable<T> operation) {
  co_await std::move(operation);
}

template <typename A>
struct AwaitableValue;
template <typename T, typename E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};
template <typename F>
using FactoryResult = typename AwaitableValue<std::decay_t<std::invoke_result_t<F&>>>::type;
}  // namespace detail

template <typename T>
void spawnLogged(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> operation,
                 std::string what) {
  spawnLogged(executor, detail::discardResult(std::move(operation)), std::move(what));
}

namespace detail {
template <typename F>
boost::asio::awaitable<void> callOwned(F factory) {
  co_await factory();
}
}  // namespace detail

// The factory form: `factory` is a callable returning an awaitable, called on the loop and kept alive until
// its coroutine has ended.
template <typename F>
requires std::is_invocable_v<F&>
void spawnLogged(const boost::asio::any_io_executor& executor, F factory, std::string what) {
  spawnLogged(executor, detail::callOwned(std::move(factory)), std::move(what));
}

// ----------------------------------------------------------------------------------------------------------
// SharedOperation: "returns the running operation". The first run() starts the operation from its factory;
// calls while it runs await the same result (their factories are not called); once it has ended, the next
// run() starts a new one. The operation runs on its own: a caller that stops waiting does not stop it.

namespace detail {
template <typename T, typename F>
boost::asio::awaitable<void> runShared(F factory, Completer<T> completer,
                                       std::shared_ptr<std::optional<Completer<T>>> current) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await factory();
      value.emplace(true);
    } else {
      value.emplace(co_await factory());
    }
  } catch (...) {
    error = std::current_exception();
  }
  current->reset();  // the next run() starts afresh, even from a waiter resumed below
  if (error) {
    completer.completeError(error);
  } else if constexpr (std::is_void_v<T>) {
    completer.complete();
  } else {
    completer.complete(std::move(*value));
  }
}
}  // namespace detail

template <typename T = void>
class SharedOperation {
 public:
  explicit SharedOperation(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), current_(std::make_shared<std::optional<Completer<T>>>()) {}

  // Starts the operation at once when none is running (the call itself starts it, before any co_await) and
  // returns an awaitable of its result.
  template <typename F>
  boost::asio::awaitable<T> run(F factory) {
    if (current_->has_value()) return waitOn(**current_);
    // The operation may end before spawnLogged returns (it runs up to its first suspension at once) and clear
    // `current_`, so the caller awaits through a handle of its own, which also keeps the result alive.
    Completer<T> completer;
    current_->emplace(completer);
    spawnLogged(executor_, detail::runShared<T>(std::move(factory), completer, current_), "shared operation");
    return waitOn(std::move(completer));
  }
  bool isRunning() const { return current_->has_value(); }

 private:
  static boost::asio::awaitable<T> waitOn(Completer<T> completer) {
    if constexpr (std::is_void_v<T>) {
      co_await completer.wait();
    } else {
      co_return co_await completer.wait();
    }
  }

 public:
 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::optional<Completer<T>>> current_;
};

// ----------------------------------------------------------------------------------------------------------
// SerialQueue: jobs (factories of awaitables) run strictly one after another, in the order enqueued.
//
// enqueue() adds the job at once (before any co_await) and returns an awaitable of its result; the job itself
// never starts inside enqueue(), only in a later turn of the loop. A failing job does not stop the queue: its
// error goes to the awaiter of its result, or, when that awaitable was dropped (or stopped waiting) before
// the result came, is logged as a warning. Destroying the queue drops the jobs not yet started (their
// awaiters get StateError); the running job runs to its end.

namespace detail {

// The outcome of one queued job and whether anyone is still there to receive it.
class JobOutcome {
 public:
  explicit JobOutcome(std::string queueName) : queueName_(std::move(queueName)) {}
  void finish(std::exception_ptr error, WaitList::Payload payload);
  // The awaiter received the result (or is no longer there to receive it).
  void awaiterGone(bool received);
  std::shared_ptr<CompleterCore> core = std::make_shared<CompleterCore>();

 private:
  void reportUnreceived();

  std::string queueName_;
  std::exception_ptr error_;
  bool awaiterGone_ = false;
  bool reported_ = false;
};

// Lives in the awaiting coroutine's frame: tells the outcome when that frame goes, awaited or not.
class JobAwaitGuard {
 public:
  explicit JobAwaitGuard(std::shared_ptr<JobOutcome> outcome) : outcome_(std::move(outcome)) {}
  JobAwaitGuard(JobAwaitGuard&& other) noexcept
      : outcome_(std::move(other.outcome_)), received_(std::exchange(other.received_, false)) {}
  JobAwaitGuard(const JobAwaitGuard&) = delete;
  JobAwaitGuard& operator=(const JobAwaitGuard&) = delete;
  ~JobAwaitGuard() {
    if (outcome_) outcome_->awaiterGone(received_);
  }
  const std::shared_ptr<JobOutcome>& outcome() const { return outcome_; }
  void markReceived() { received_ = true; }

 private:
  std::shared_ptr<JobOutcome> outcome_;
  bool received_ = false;
};

template <typename R, typename F>
boost::asio::awaitable<void> runQueuedJob(F job, std::shared_ptr<JobOutcome> outcome) {
  std::exception_ptr error;
  WaitList::Payload payload;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await job();
    } else {
      payload = std::make_shared<const R>(co_await job());
    }
  } catch (...) {
    error = std::current_exception();
  }
  outcome->finish(error, std::move(payload));
}

template <typename R>
boost::asio::awaitable<R> awaitQueuedJob(JobAwaitGuard guard) {
  // The result counts as received once the job has ended while this awaiter was still there; an awaiter that
  // leaves earlier (dropped or cancelled) leaves a later failure to the log.
  struct MarkOnExit {
    JobAwaitGuard& guard;
    ~MarkOnExit() {
      if (guard.outcome()->core->isCompleted()) guard.markReceived();
    }
  } mark{guard};
  // The job completes the core when it ends; a queue destroyed first completes it with StateError.
  [[maybe_unused]] auto payload = co_await CompleterCore::wait(guard.outcome()->core);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return *std::static_pointer_cast<const R>(payload);
  }
}

}  // namespace detail

class SerialQueue {
 public:
  // `name` appears in the log lines of failures nobody received.
  explicit SerialQueue(boost::asio::any_io_executor executor, std::string name = "serial queue");
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue();

  // `job` is a callable returning boost::asio::awaitable<R>; it is called when its turn comes.
  template <typename F>
  boost::asio::awaitable<detail::FactoryResult<F>> enqueue(F job) {
    using R = detail::FactoryResult<F>;
    auto outcome = std::make_shared<detail::JobOutcome>(name_);
    push(detail::runQueuedJob<R>(std::move(job), outcome), outcome->core);
    return detail::awaitQueuedJob<R>(detail::JobAwaitGuard(std::move(outcome)));
  }

  // Returns once no job is queued or running (at once when idle), including jobs enqueued meanwhile.
  boost::asio::awaitable<void> drained();
  // Jobs queued or running.
  std::size_t pendingCount() const;
  // No job queued or running.
  bool isIdle() const;

  struct Core;

 private:
  void push(boost::asio::awaitable<void> job, std::shared_ptr<detail::CompleterCore> result);

  std::string name_;
  std::shared_ptr<Core> core_;
};

// ----------------------------------------------------------------------------------------------------------
// Broadcast: every event added is posted to each current subscriber on the executor, in order. A subscriber
// whose Subscription is cancelled or destroyed receives nothing more, not even events already posted to it.
// Destroying the Broadcast ends every subscription the same way.

template <typename T>
class Broadcast {
 public:
  explicit Broadcast(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)),
        subscribers_(std::make_shared<std::vector<std::shared_ptr<Entry>>>()) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    for (auto& entry : *subscribers_) entry->deactivate();
  }

  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> callback) {
    auto entry = std::make_shared<Entry>(std::move(callback));
    subscribers_->push_back(entry);
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> weakList = subscribers_;
    return Subscription([entry, weakList] {
      entry->deactivate();
      if (auto list = weakList.lock()) std::erase(*list, entry);
    });
  }

  void add(T event) {
    if (subscribers_->empty()) return;
    auto shared = std::make_shared<const T>(std::move(event));
    for (const auto& entry : *subscribers_) postTo(entry, shared);
  }

  bool hasSubscribers() const { return !subscribers_->empty(); }

 private:
  class Entry {
   public:
    explicit Entry(std::function<void(const T&)> callback) : callback_(std::move(callback)) {}
    void deliver(const T& event) {
      if (!active_) return;
      delivering_ = true;
      try {
        callback_(event);
      } catch (...) {
        delivering_ = false;
        releaseIfInactive();
        throw;
      }
      delivering_ = false;
      releaseIfInactive();
    }
    void deactivate() {
      active_ = false;
      releaseIfInactive();
    }

   private:
    // Drops the callback (and what it captured) once it is no longer running.
    void releaseIfInactive() {
      if (!active_ && !delivering_) callback_ = nullptr;
    }
    std::function<void(const T&)> callback_;
    bool active_ = true;
    bool delivering_ = false;
  };

  void postTo(const std::shared_ptr<Entry>& entry, const std::shared_ptr<const T>& event);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::vector<std::shared_ptr<Entry>>> subscribers_;
};

namespace detail {
// Posts `task` to `executor` (never runs it inline).
void postTask(const boost::asio::any_io_executor& executor, std::function<void()> task);
}  // namespace detail

template <typename T>
void Broadcast<T>::postTo(const std::shared_ptr<Entry>& entry, const std::shared_ptr<const T>& event) {
  detail::postTask(executor_, [entry, event] { entry->deliver(*event); });
}

// ----------------------------------------------------------------------------------------------------------
// ChangeNotifier: listeners called synchronously by notifyListeners(), in the order added. A listener removed
// during a notification is not called afterwards in it; one added during a notification is called from the
// next one. After dispose() there are no listeners: addListener() returns an inactive handle and
// notifyListeners() does nothing. Services derive from it.

class ChangeNotifier {
 public:
  ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;
  virtual ~ChangeNotifier();

  [[nodiscard]] ListenerHandle addListener(std::function<void()> listener);
  void notifyListeners();
  bool hasListeners() const;
  bool isDisposed() const { return disposed_; }
  virtual void dispose();

  struct Listeners;

 private:
  std::shared_ptr<Listeners> listeners_;
  bool disposed_ = false;
};

}  // namespace marrobel

#include "app/utils/async.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <list>
#include <mutex>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel {
namespace detail {
namespace {

std::exception_ptr abortedError() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

bool isAborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- WaitList ----

struct WaitList::Waiter {
  std::uint64_t id = 0;
  // Posts the suspended coroutine's resumption; callable once.
  std::function<void(std::exception_ptr, Payload)> resume;
};

WaitList::WaitList() = default;

WaitList::~WaitList() {
  auto waiters = std::move(waiters_);
  for (auto& waiter : waiters) {
    waiter->resume(
        std::make_exception_ptr(StateError("the awaited operation was dropped before it completed")),
        nullptr);
  }
}

std::size_t WaitList::size() const {
  return waiters_.size();
}

void WaitList::resumeAll(std::exception_ptr error, Payload payload) {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter->resume(error, payload);
}

struct WaitListAccess {
  static void add(WaitList& list, std::unique_ptr<WaitList::Waiter> waiter) {
    waiter->id = list.nextId_++;
    list.waiters_.push_back(std::move(waiter));
  }
  static std::unique_ptr<WaitList::Waiter> take(WaitList& list, std::uint64_t id) {
    auto found = std::find_if(list.waiters_.begin(), list.waiters_.end(),
                              [id](const std::unique_ptr<WaitList::Waiter>& w) { return w->id == id; });
    if (found == list.waiters_.end()) return nullptr;
    auto waiter = std::move(*found);
    list.waiters_.erase(found);
    return waiter;
  }
  static std::uint64_t lastId(const WaitList& list) { return list.nextId_ - 1; }
};

namespace {

class PendingWaits;

// A suspended waiter's handler, held until it is resumed or its execution context shuts down.
struct PendingWait {
  virtual ~PendingWait() = default;
  // Destroys the handler without calling it (and with it, the suspended coroutine).
  virtual void drop() = 0;
  PendingWaits* registry = nullptr;
  std::list<std::weak_ptr<PendingWait>>::iterator entry;
};

// The waits suspended on one execution context. When the context shuts down (an io_context being destroyed),
// every wait still suspended is dropped the way asio drops its own pending operations: the handler is
// destroyed, never called, and the coroutine frames it owns go with it. Without this, a coroutine waiting on
// a completer that only its own frame keeps alive (a close waiting on a job of the socket it owns) would
// stay suspended, and allocated, for ever.
class PendingWaits : public boost::asio::execution_context::service {
 public:
  using key_type = PendingWaits;
  static boost::asio::execution_context::id id;

  explicit PendingWaits(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(const std::shared_ptr<PendingWait>& wait) {
    std::lock_guard lock(mutex_);
    if (shutDown_) return;
    wait->registry = this;
    wait->entry = waits_.insert(waits_.end(), wait);
  }
  void remove(PendingWait& wait) {
    std::lock_guard lock(mutex_);
    if (wait.registry != this) return;
    waits_.erase(wait.entry);
    wait.registry = nullptr;
  }

 private:
  void shutdown() override {
    std::list<std::weak_ptr<PendingWait>> waits;
    {
      std::lock_guard lock(mutex_);
      shutDown_ = true;
      waits = std::move(waits_);
      waits_.clear();
      for (auto& weak : waits) {
        if (auto wait = weak.lock()) wait->registry = nullptr;
      }
    }
    for (auto& weak : waits) {
      if (auto wait = weak.lock()) wait->drop();
    }
  }

  std::mutex mutex_;
  std::list<std::weak_ptr<PendingWait>> waits_;
  bool shutDown_ = false;
};

boost::asio::execution_context::id PendingWaits::id;

template <typename Handler, typename Executor>
struct HeldWait final : PendingWait {
  HeldWait(Handler h, Executor e) : handler(std::move(h)), executor(std::move(e)) {}
  ~HeldWait() override {
    if (registry != nullptr) registry->remove(*this);
  }
  void drop() override {
    handler.reset();
    executor.reset();
  }
  std::optional<Handler> handler;
  std::optional<Executor> executor;  // tracked: a suspended waiter counts as outstanding work
};

}  // namespace

boost::asio::awaitable<WaitList::Payload> WaitList::wait(std::weak_ptr<WaitList> weakList,
                                                         std::function<void()> onCancel) {
  auto initiation = [weakList, onCancel = std::move(onCancel)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // Tracked, so that the io_context counts a suspended waiter as outstanding work, as it does any pending
    // asynchronous operation.
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto held = std::make_shared<HeldWait<Handler, decltype(executor)>>(std::move(handler), executor);
    auto resume = [held](std::exception_ptr error, Payload payload) {
      if (!held->handler) return;
      if (held->registry != nullptr) held->registry->remove(*held);
      Handler handler = std::move(*held->handler);
      auto executor = std::move(*held->executor);
      held->drop();
      boost::asio::post(executor,
                        [handler = std::move(handler), error, payload = std::move(payload)]() mutable {
                          std::move(handler)(error, std::move(payload));
                        });
    };
    auto list = weakList.lock();
    if (!list) {
      resume(std::make_exception_ptr(StateError("the awaited operation was dropped before it completed")),
             nullptr);
      return;
    }
    boost::asio::use_service<PendingWaits>(context).add(held);
    auto waiter = std::make_unique<Waiter>();
    waiter->resume = resume;
    WaitListAccess::add(*list, std::move(waiter));
    const std::uint64_t id = WaitListAccess::lastId(*list);
    if (slot.is_connected()) {
      slot.assign([weakList, id, onCancel = std::move(onCancel)](boost::asio::cancellation_type) {
        if (onCancel) {
          onCancel();
          return;
        }
        auto list = weakList.lock();
        if (!list) return;
        if (auto waiter = WaitListAccess::take(*list, id)) waiter->resume(abortedError(), nullptr);
      });
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, Payload)>(
      std::move(initiation), boost::asio::use_awaitable);
}

// ---- Completer ----

bool CompleterCore::trySet(std::exception_ptr error, WaitList::Payload payload) {
  if (completed_) return false;
  completed_ = true;
  error_ = std::move(error);
  payload_ = std::move(payload);
  waiters_->resumeAll(error_, payload_);
  return true;
}

boost::asio::awaitable<WaitList::Payload> CompleterCore::wait(std::weak_ptr<CompleterCore> weakCore) {
  std::weak_ptr<WaitList> waiters;
  {
    auto core = weakCore.lock();
    if (!core) throw StateError("the awaited operation was dropped before it completed");
    if (core->completed_) {
      if (core->error_) std::rethrow_exception(core->error_);
      co_return core->payload_;
    }
    waiters = core->waiters_;
  }
  co_return co_await WaitList::wait(std::move(waiters));
}

void throwAlreadyCompleted() {
  throw StateError("Future already completed");
}

void requireError(const std::exception_ptr& error) {
  if (!error) throw ArgumentError("error", "must not be null");
}

}  // namespace detail

boost::asio::awaitable<void> Completer<void>::wait() const {
  return [](std::weak_ptr<detail::CompleterCore> core) -> boost::asio::awaitable<void> {
    co_await detail::CompleterCore::wait(std::move(core));
  }(core_);
}

// ---- withTimeout ----

namespace detail {
namespace {

struct TimedOutcome {
  bool timedOut = false;
  std::exception_ptr error;
};

struct TimedRun {
  boost::asio::cancellation_signal signal;
  std::shared_ptr<WaitList> ended = std::make_shared<WaitList>();
  bool finished = false;
  bool timedOut = false;

  void cancelOperation() {
    if (!finished) signal.emit(boost::asio::cancellation_type::terminal);
  }
};

}  // namespace

boost::asio::awaitable<void> runWithTimeout(boost::asio::awaitable<void> operation, Duration timeout,
                                            Clock& clock) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto run = std::make_shared<TimedRun>();
  auto outcome = std::make_shared<TimedOutcome>();
  // The completion handler keeps the run (and so the cancellation signal) alive until the operation has
  // ended.
  boost::asio::co_spawn(
      executor, std::move(operation),
      boost::asio::bind_cancellation_slot(run->signal.slot(), [run, outcome](std::exception_ptr e) {
        run->finished = true;
        outcome->timedOut = run->timedOut;
        outcome->error = e;
        run->ended->resumeAll(nullptr, outcome);
      }));
  std::weak_ptr<TimedRun> weakRun = run;
  TimerHandle timer = clock.startTimer(timeout, [weakRun] {
    auto run = weakRun.lock();
    if (!run || run->finished) return;
    run->timedOut = true;
    run->cancelOperation();
  });
  // The callback is named before the co_await (the g++ 12 rule in async.hpp).
  std::weak_ptr<WaitList> ended = run->ended;
  std::function<void()> passCancellationOn = [weakRun] {
    if (auto run = weakRun.lock()) run->cancelOperation();
  };
  const bool finished = run->finished;
  run.reset();  // while waiting, only the operation's completion handler owns the run
  if (!finished) {
    // A cancellation of the caller is passed on; the wait goes on until the operation has ended.
    co_await WaitList::wait(ended, passCancellationOn);
  }
  timer.cancel();
  if (outcome->timedOut) throw TimeoutError();
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace detail

// ---- spawnLogged ----

void spawnLogged(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> operation,
                 std::string what) {
  boost::asio::co_spawn(executor, std::move(operation), [what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    if (detail::isAborted(error)) {
      logDebug(what + " cancelled");
    } else {
      logWarning(what + " failed: " + errorText(error));
    }
  });
}

// ---- SerialQueue ----

namespace detail {

void JobOutcome::finish(std::exception_ptr error, WaitList::Payload payload) {
  error_ = error;
  if (error && awaiterGone_) reportUnreceived();
  core->trySet(std::move(error), std::move(payload));
}

void JobOutcome::awaiterGone(bool received) {
  awaiterGone_ = true;
  if (!received && error_) reportUnreceived();
}

void JobOutcome::reportUnreceived() {
  if (reported_) return;
  reported_ = true;
  logWarning(queueName_ + " job failed: " + errorText(error_));
}

}  // namespace detail

struct SerialQueue::Core {
  struct Job {
    boost::asio::awaitable<void> run;
    std::shared_ptr<detail::CompleterCore> result;
  };

  boost::asio::any_io_executor executor;
  std::string name;
  std::deque<Job> jobs;
  bool running = false;    // the pump is started
  bool jobActive = false;  // a job taken from the deque is running
  bool closed = false;
  std::shared_ptr<detail::WaitList> drainWaiters = std::make_shared<detail::WaitList>();
};

namespace {

boost::asio::awaitable<void> pumpQueue(std::shared_ptr<SerialQueue::Core> core) {
  // A pump destroyed before it ends (its loop destroyed meanwhile) drops the jobs that never started: a job
  // often holds the owner of its queue, and would otherwise keep it, and itself, alive for ever.
  struct DropJobsLeft {
    SerialQueue::Core& core;
    ~DropJobsLeft() {
      auto jobs = std::move(core.jobs);
      core.jobs.clear();
      for (auto& job : jobs) {
        job.result->trySet(std::make_exception_ptr(StateError(core.name + " stopped before the job ran")),
                           nullptr);
      }
    }
  } dropJobsLeft{*core};
  // Jobs never start inside enqueue(): the first one waits for a later turn of the loop.
  co_await boost::asio::post(core->executor, boost::asio::use_awaitable);
  while (!core->closed && !core->jobs.empty()) {
    auto job = std::move(core->jobs.front());
    core->jobs.pop_front();
    core->jobActive = true;
    co_await std::move(job.run);  // never throws: the job's outcome takes every error
    core->jobActive = false;
  }
  core->running = false;
  core->drainWaiters->resumeAll(nullptr, nullptr);
}

}  // namespace

SerialQueue::SerialQueue(boost::asio::any_io_executor executor, std::string name)
    : name_(std::move(name)), core_(std::make_shared<Core>()) {
  core_->executor = std::move(executor);
  core_->name = name_;
}

SerialQueue::~SerialQueue() {
  core_->closed = true;
  auto jobs = std::move(core_->jobs);
  core_->jobs.clear();
  for (auto& job : jobs) {
    job.result->trySet(std::make_exception_ptr(StateError(name_ + " was closed before the job ran")),
                       nullptr);
  }
  core_->drainWaiters->resumeAll(nullptr, nullptr);
}

void SerialQueue::push(boost::asio::awaitable<void> job, std::shared_ptr<detail::CompleterCore> result) {
  core_->jobs.push_back(Core::Job{std::move(job), std::move(result)});
  if (!core_->running) {
    core_->running = true;
    spawnLogged(core_->executor, pumpQueue(core_), name_);
  }
}

boost::asio::awaitable<void> SerialQueue::drained() {
  if (isIdle()) return []() -> boost::asio::awaitable<void> { co_return; }();
  return [](std::weak_ptr<detail::WaitList> waiters) -> boost::asio::awaitable<void> {
    co_await detail::WaitList::wait(std::move(waiters));
  }(core_->drainWaiters);
}

std::size_t SerialQueue::pendingCount() const {
  return core_->jobs.size() + (core_->jobActive ? 1 : 0);
}

bool SerialQueue::isIdle() const {
  return !core_->running && core_->jobs.empty();
}

// ---- Broadcast ----

namespace detail {

void postTask(const boost::asio::any_io_executor& executor, std::function<void()> task) {
  boost::asio::post(executor, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      logWarning("Event subscriber failed: " + errorText(std::current_exception()));
    }
  });
}

}  // namespace detail

// ---- ChangeNotifier ----

struct ChangeNotifier::Listeners {
  struct Entry {
    std::function<void()> callback;
    bool active = true;
  };
  std::vector<std::shared_ptr<Entry>> entries;
};

ChangeNotifier::ChangeNotifier() : listeners_(std::make_shared<Listeners>()) {}

ChangeNotifier::~ChangeNotifier() {
  for (auto& entry : listeners_->entries) entry->active = false;
}

ListenerHandle ChangeNotifier::addListener(std::function<void()> listener) {
  if (disposed_) return ListenerHandle();
  auto entry = std::make_shared<Listeners::Entry>(Listeners::Entry{std::move(listener), true});
  listeners_->entries.push_back(entry);
  std::weak_ptr<Listeners> weakListeners = listeners_;
  return ListenerHandle([entry, weakListeners] {
    entry->active = false;
    if (auto listeners = weakListeners.lock()) std::erase(listeners->entries, entry);
  });
}

void ChangeNotifier::notifyListeners() {
  if (disposed_) return;
  // A snapshot: listeners added meanwhile wait for the next notification, removed ones are skipped.
  const auto snapshot = listeners_->entries;
  for (const auto& entry : snapshot) {
    if (!entry->active) continue;
    try {
      // The snapshot keeps the entry, and so its callback, alive even if the listener removes itself.
      entry->callback();
    } catch (...) {
      logWarning("Change listener failed: " + errorText(std::current_exception()));
    }
  }
}

bool ChangeNotifier::hasListeners() const {
  return !listeners_->entries.empty();
}

void ChangeNotifier::dispose() {
  disposed_ = true;
  for (auto& entry : listeners_->entries) entry->active = false;
  listeners_->entries.clear();
}

boost::asio::awaitable<void> letOthersIn() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace marrobel

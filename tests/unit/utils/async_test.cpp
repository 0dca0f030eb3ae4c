/*
 * Exercises the coroutine helpers: completers, time-outs, detached spawning, shared and serial
 * runs, and event delivery. Most tests start coroutines whose result lands in a shared Outcome,
 * then drive the loop by hand through a ManualClock, so hours can pass without real waiting.
 * There, runReady runs what is ready and advance also moves time on and fires timers. Coroutines
 * started from a test body do not run until then, which lets a test tell what happens inside a
 * call from what is posted to the loop.
 */
#include "app/utils/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// The outcome of a coroutine started by a test.
template <typename T>
struct Outcome {
  // Set on success and on failure alike; the error tells the two apart.
  bool done = false;
  // Stays empty on failure. An empty optional never equals a plain value, so comparing it with the
  // expected value also checks that one arrived.
  std::optional<T> value;
  std::exception_ptr error;

  std::string errorText() const { return marrobel::errorText(error); }
};

// std::optional<void> is not a valid type, so void operations get a version without a value.
template <>
struct Outcome<void> {
  bool done = false;
  std::exception_ptr error;
  std::string errorText() const { return marrobel::errorText(error); }
};

// Called from the completion handler of co_spawn, where a null error means success. A value, if
// there is one, has been stored before this by the wrapper coroutine in start.
template <typename T>
void storeInto(std::shared_ptr<Outcome<T>> out, std::exception_ptr error) {
  out->done = true;
  out->error = error;
}

// Spawns the operation and returns the record it will fill. The handlers share ownership of that
// record, so it stays valid even if the test lets go of it first.
template <typename T>
std::shared_ptr<Outcome<T>> start(boost::asio::io_context& io, awaitable<T> operation) {
  auto out = std::make_shared<Outcome<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(operation), [out](std::exception_ptr e) { storeInto(out, e); });
  } else {
    // A void wrapper stores the result, so the handler keeps its one-argument form and T needs no
    // default constructor, which asio would want in order to report a failure beside a value.
    boost::asio::co_spawn(
        io,
        [out, op = std::move(operation)]() mutable -> awaitable<void> {
          out->value.emplace(co_await std::move(op));
        },
        [out](std::exception_ptr e) { storeInto(out, e); });
  }
  return out;
}

// Rethrows the stored exception to match it by type, so classes derived from Error match too. It
// is false for an operation that is unfinished or succeeded, so true also proves that the
// operation has ended.
template <typename Error, typename T>
bool failedWith(const Outcome<T>& outcome) {
  if (!outcome.done || !outcome.error) return false;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const Error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// operation_aborted is the code asio gives a cancelled operation. Other system errors do not count
// as an abort.
template <typename T>
bool wasAborted(const Outcome<T>& outcome) {
  if (!outcome.done || !outcome.error) return false;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

class AsyncTest : public ::testing::Test {
 protected:
  // Declared before the clock, which is built on it, and so destroyed after it.
  boost::asio::io_context io;
  ManualClock clock{io};
};

// ---- Completer
// ---------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, CompleterResumesEveryWaiterOnTheLoopNotInline) {
  Completer<std::string> completer;
  auto first = start(io, completer.wait());
  auto second = start(io, completer.wait());
  // Brings both waiters to their wait before the completer completes. Without this run the test
  // would only cover waiting on a finished one.
  clock.runReady();
  EXPECT_FALSE(first->done);

  completer.complete("value");
  EXPECT_TRUE(completer.isCompleted());
  EXPECT_FALSE(first->done);  // resumed by a post, never inside complete()
  clock.runReady();
  EXPECT_EQ(first->value, "value");
  EXPECT_EQ(second->value, "value");

  // Waiting after completion returns at once; completing again is refused.
  auto late = start(io, completer.wait());
  clock.runReady();
  EXPECT_EQ(late->value, "value");
  EXPECT_THROW(completer.complete("other"), StateError);
  EXPECT_FALSE(completer.tryComplete("other"));
  EXPECT_FALSE(completer.tryCompleteError(std::make_exception_ptr(GenericError("x"))));
  // Neither the refused value nor the refused error may have replaced the first result.
  auto again = start(io, completer.wait());
  clock.runReady();
  EXPECT_EQ(again->value, "value");
}

TEST_F(AsyncTest, CompleterErrorReachesEveryWaiter) {
  Completer<void> completer;
  auto before = start(io, completer.wait());
  clock.runReady();
  completer.completeError(std::make_exception_ptr(GenericError("failed")));
  auto after = start(io, completer.wait());
  clock.runReady();
  ASSERT_TRUE(failedWith<GenericError>(*before));
  EXPECT_EQ(before->errorText(), "Exception: failed");
  EXPECT_TRUE(failedWith<GenericError>(*after));
  EXPECT_THROW(completer.complete(), StateError);
  // Rethrowing a null exception_ptr is undefined, so passing one is refused before it can reach a
  // waiter.
  EXPECT_THROW(Completer<int>().completeError(nullptr), ArgumentError);
}

TEST_F(AsyncTest, CompleterWaitTimesOutWithoutSleeping) {
  Completer<int> completer;
  auto waiter = start(io, completer.wait(5s, clock));
  // One millisecond short of the limit, so the two steps together pin the time-out to exactly 5 s.
  clock.advance(4999ms);
  EXPECT_FALSE(waiter->done);
  clock.advance(1ms);
  EXPECT_TRUE(failedWith<TimeoutError>(*waiter));

  // The completer is still usable by others, and the timed-out waiter is gone from it.
  auto other = start(io, completer.wait(5s, clock));
  clock.runReady();
  completer.complete(7);
  clock.runReady();
  EXPECT_EQ(other->value, 7);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);  // the time-out of a completed wait is cancelled
}

TEST_F(AsyncTest, DroppedCompleterEndsItsWaitersWithStateError) {
  auto completer = std::make_unique<Completer<int>>();
  auto waiter = start(io, completer->wait());
  clock.runReady();
  // The waiter is suspended on an object that no longer exists. It has to be ended with an error,
  // or it would hang for good.
  completer.reset();
  clock.runReady();
  EXPECT_TRUE(failedWith<StateError>(*waiter));
}

// A wait whose completer only the waiting coroutine itself keeps alive can never be resumed. When its loop is
// destroyed it goes the way of asio's own pending operations: the coroutine is destroyed, not resumed, and
// nothing it held stays allocated.
TEST(AsyncTeardownTest, WaitsLeftWhenTheLoopIsDestroyedEndWithTheirCoroutines) {
  // Placed in a coroutine frame, it adds one to the counter when that frame is destroyed. It also
  // holds a reference to the counter, so a frame that leaks shows in the use count.
  struct Flag {
    std::shared_ptr<int> count;
    ~Flag() { ++*count; }
  };
  // Something that keeps, in a cycle through its own wait, the coroutine that waits on it.
  struct Owner {
    explicit Owner(boost::asio::any_io_executor executor) : queue(std::move(executor)) {}
    // Nothing completes this, so a coroutine waiting on it stays suspended until the loop is
    // destroyed.
    Completer<void> never;
    SerialQueue queue;
  };
  using Waiting = std::function<awaitable<void>(boost::asio::io_context&, std::shared_ptr<int>, bool&)>;
  const std::vector<std::pair<const char*, Waiting>> cases{
      {"a completer held only by its waiter",
       [](boost::asio::io_context&, std::shared_ptr<int> destroyed, bool& resumed) -> awaitable<void> {
         Flag flag{destroyed};
         // Lives in the very frame that waits on it, so no code outside could complete it.
         Completer<int> own;
         co_await own.wait();
         resumed = true;
       }},
      {"a queued job waiting on what its awaiter holds",
       [](boost::asio::io_context& io, std::shared_ptr<int> destroyed, bool& resumed) -> awaitable<void> {
         Flag flag{destroyed};
         auto owner = std::make_shared<Owner>(io.get_executor());
         // Closes the cycle: the job holds the owner, the owner holds the queue, and the queue
         // holds the job.
         auto job = [owner, destroyed]() -> awaitable<void> {
           Flag jobFlag{destroyed};
           co_await owner->never.wait();
         };
         co_await owner->queue.enqueue(std::move(job));
         resumed = true;
       }},
      {"a job that never started, holding the owner of its queue",
       [](boost::asio::io_context& io, std::shared_ptr<int> destroyed, bool& resumed) -> awaitable<void> {
         Flag flag{destroyed};
         auto owner = std::make_shared<Owner>(io.get_executor());
         // Occupies the queue for good, so the second job never starts. What the second job
         // captured, including the owner of its own queue, must then be released without the job
         // ever having had a running frame.
         auto first = [owner]() -> awaitable<void> { co_await owner->never.wait(); };
         auto second = [owner, destroyed]() -> awaitable<void> { co_return; };
         auto firstDone = owner->queue.enqueue(std::move(first));
         auto secondDone = owner->queue.enqueue(std::move(second));
         co_await std::move(secondDone);
         resumed = true;
       }},
  };
  for (const auto& [name, waiting] : cases) {
    SCOPED_TRACE(name);
    auto destroyed = std::make_shared<int>(0);
    bool resumed = false;
    {
      boost::asio::io_context io;
      spawnLogged(io.get_executor(), waiting(io, destroyed, resumed), name);
      io.poll();
      io.poll();
      // The coroutines are suspended but whole at this point, so what is counted afterwards comes
      // from destroying the loop.
      EXPECT_EQ(*destroyed, 0);
    }
    // A lower bound, because the cases hold different numbers of flags: the queued job has one of
    // its own besides its awaiter's, so two are destroyed there.
    EXPECT_GE(*destroyed, 1);
    // The one reference left is the test's own. A surviving cycle would keep another through a
    // flag or a captured copy.
    EXPECT_EQ(destroyed.use_count(), 1);  // every frame that held it is gone
    EXPECT_FALSE(resumed);
  }
}

// ---- withTimeout
// -------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, WithTimeoutCases) {
  struct Case {
    const char* name;
    std::chrono::seconds work;  // how long the operation sleeps
    bool operationFails;        // whether it then throws
    const char* expected;       // "value", "timeout" or "error"
  };
  const Case cases[] = {
      {"finishes first", 3s, false, "value"},
      {"fails first", 3s, true, "error"},
      {"time passes first", 30s, false, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes what it needs as parameters, because a coroutine frame copies its parameters but does
    // not keep the captures of its lambda alive.
    auto operation = [](Clock& clock, std::chrono::seconds work, bool fails) -> awaitable<int> {
      co_await clock.sleep(work);
      if (fails) throw GenericError("inner");
      co_return 42;
    };
    auto outcome = start(io, withTimeout(operation(clock, c.work, c.operationFails), 10s, clock));
    // A minute is past the 10 s limit and past each of the work times, so every case has its
    // outcome by now.
    clock.advance(1min);
    ASSERT_TRUE(outcome->done);
    const std::string expected = c.expected;
    if (expected == "value") {
      EXPECT_EQ(outcome->value, 42);
    } else if (expected == "error") {
      EXPECT_EQ(outcome->errorText(), "Exception: inner");
    } else {
      EXPECT_TRUE(failedWith<TimeoutError>(*outcome));
    }
    EXPECT_EQ(clock.pendingTimerCount(), 0u);  // neither the time-out nor the inner sleep is left behind
  }
}

TEST_F(AsyncTest, WithTimeoutReturnsOnlyAfterTheCancelledOperationHasEnded) {
  auto ended = std::make_shared<bool>(false);
  bool endedWhenTimeoutSeen = false;
  auto operation = [](Clock& clock, std::shared_ptr<bool> ended) -> awaitable<void> {
    // A destructor sets the flag however the coroutine ends, including when the cancelled sleep
    // throws out of it.
    struct SetOnExit {
      std::shared_ptr<bool> flag;
      ~SetOnExit() { *flag = true; }
    } guard{ended};
    co_await clock.sleep(1h);
  };
  // Reads the flag at the moment the time-out arrives. Read after the loop had run on, it could
  // not show whether the operation ended before or after its caller was told.
  auto caller = [&]() -> awaitable<void> {
    try {
      co_await withTimeout(operation(clock, ended), 5s, clock);
    } catch (const TimeoutError&) {
      endedWhenTimeoutSeen = *ended;
      throw;
    }
  };
  auto outcome = start(io, caller());
  clock.advance(5s);
  EXPECT_TRUE(failedWith<TimeoutError>(*outcome));
  EXPECT_TRUE(endedWhenTimeoutSeen);
}

TEST_F(AsyncTest, WithTimeoutPassesTheCallersCancellationOn) {
  // Spawned by hand and not through start, because the cancellation slot has to be bound to the
  // completion handler.
  boost::asio::cancellation_signal signal;
  auto outcome = std::make_shared<Outcome<void>>();
  boost::asio::co_spawn(io, withTimeout(clock.sleep(1h), 1min, clock),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [outcome](std::exception_ptr e) { storeInto(outcome, e); }));
  // Gets the coroutine into its sleep first. One second is well short of both the one-minute limit
  // and the one-hour sleep, so neither of them can end it.
  clock.advance(1s);
  // Coroutines started by co_spawn respond to terminal cancellation by default, so a weaker type
  // might be ignored.
  signal.emit(boost::asio::cancellation_type::terminal);
  clock.runReady();
  // The caller's own cancellation must come out as an abort and not be turned into a TimeoutError.
  EXPECT_TRUE(wasAborted(*outcome));
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

// ---- spawnLogged
// -------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, SpawnLoggedLogsAFailureAndKeepsTheLoopRunning) {
  bool ranAfter = false;
  // A detached coroutine leaves no outcome to inspect, so its failure is looked for in what it
  // writes to stderr.
  testing::internal::CaptureStderr();
  spawnLogged(
      io.get_executor(),
      []() -> awaitable<int> {
        // The co_return after this throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself and never get to spawnLogged.
        throw GenericError("disk gone");
        co_return 1;
      }(),
      "saving the index");
  // The factory form keeps the lambda and its captures alive while its coroutine runs (here: after this
  // scope).
  {
    std::string reason = "peer went away";
    spawnLogged(
        io.get_executor(),
        [reason, &clock = clock]() -> awaitable<void> {
          co_await clock.sleep(1s);
          throw GenericError(reason);
        },
        "sending the offer");
  }
  boost::asio::post(io, [&] { ranAfter = true; });
  // An exception that escaped a detached coroutine would come out of the running loop, and so out
  // of advance.
  EXPECT_NO_THROW(clock.advance(1s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("saving the index failed: Exception: disk gone"), std::string::npos) << log;
  EXPECT_NE(log.find("sending the offer failed: Exception: peer went away"), std::string::npos) << log;
  EXPECT_TRUE(ranAfter);
}

// ---- SharedOperation
// ---------------------------------------------------------------------------------------------

TEST_F(AsyncTest, SharedOperationRunsOnceForConcurrentCallersAndAgainAfterItEnded) {
  SharedOperation<int> shared(io.get_executor());
  int started = 0;
  // The factory reads this variable at each call, so assigning a new completer later gives the
  // second run a gate of its own.
  auto gate = std::make_shared<Completer<int>>();
  // The count goes up when the factory is called, not when its coroutine first runs. The gate is
  // passed by value, so a run keeps its completer alive even after the variable is reassigned.
  auto factory = [&] {
    ++started;
    return
        [](std::shared_ptr<Completer<int>> gate) -> awaitable<int> { co_return co_await gate->wait(); }(gate);
  };

  auto a = start(io, shared.run(factory));
  auto b = start(io, shared.run(factory));
  clock.runReady();
  // The first two callers arrive before the run has begun and this one while it is suspended at
  // the gate; all three must share it.
  auto c = start(io, shared.run(factory));
  clock.runReady();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(shared.isRunning());

  gate->complete(5);
  clock.runReady();
  EXPECT_EQ(a->value, 5);
  EXPECT_EQ(b->value, 5);
  EXPECT_EQ(c->value, 5);
  EXPECT_FALSE(shared.isRunning());

  // The old gate is already complete and would let the new run through at once.
  gate = std::make_shared<Completer<int>>();
  auto d = start(io, shared.run(factory));
  clock.runReady();
  EXPECT_EQ(started, 2);
  // A failed run must also clear the running state, or later callers would join an operation that
  // is over.
  gate->completeError(std::make_exception_ptr(GenericError("second run failed")));
  clock.runReady();
  EXPECT_EQ(d->errorText(), "Exception: second run failed");
  EXPECT_FALSE(shared.isRunning());
}

TEST_F(AsyncTest, SharedOperationKeepsRunningWhenItsFirstCallerStopsWaiting) {
  SharedOperation<void> shared(io.get_executor());
  bool finished = false;
  auto factory = [&]() -> awaitable<void> {
    co_await clock.sleep(10s);
    finished = true;
  };
  // The time-out cancels this caller's wait and nothing else. If the run belonged to whoever asked
  // first, the second caller would be left without a result.
  auto first = start(io, withTimeout(shared.run(factory), 1s, clock));
  auto second = start(io, shared.run(factory));
  // The first caller gave up at 1 s; the shared sleep still has 8 s to go, which the next advance
  // covers.
  clock.advance(2s);
  EXPECT_TRUE(failedWith<TimeoutError>(*first));
  EXPECT_FALSE(second->done);
  clock.advance(10s);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(second->error);
}

TEST_F(AsyncTest, SharedOperationThatEndsWithoutSuspendingStillAnswersItsCaller) {
  SharedOperation<int> shared(io.get_executor());
  // Has no suspension point, so the run can be over before its caller begins to wait. The result
  // has to be kept for that caller.
  auto factory = []() -> awaitable<int> { co_return 7; };
  auto a = start(io, shared.run(factory));
  clock.runReady();
  EXPECT_TRUE(a->done) << a->errorText();
  EXPECT_EQ(a->value, 7) << a->errorText();
  EXPECT_FALSE(shared.isRunning());
}

// ---- SerialQueue
// -------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, SerialQueueKeepsOrderAndAFailureReachesOnlyItsAwaiter) {
  SerialQueue queue(io.get_executor(), "test queue");
  std::vector<std::string> log;
  // Each job logs its start and its end, so two jobs overlapping would show as interleaved
  // entries.
  auto job = [&](std::string name, std::chrono::seconds work, bool fails) {
    return [&log, &clock = clock, name, work, fails]() -> awaitable<std::string> {
      log.push_back(name + " start");
      co_await clock.sleep(work);
      log.push_back(name + " end");
      if (fails) throw GenericError(name + " failed");
      co_return name;
    };
  };
  // A job takes its place when enqueue is called, not when its awaitable is awaited. The order and
  // the count of 3 are therefore settled before the loop has run at all.
  auto a = start(io, queue.enqueue(job("a", 10s, false)));
  auto b = start(io, queue.enqueue(job("b", 1s, true)));
  auto c = start(io, queue.enqueue(job("c", 1s, false)));
  EXPECT_TRUE(log.empty());  // nothing runs inside enqueue()
  EXPECT_EQ(queue.pendingCount(), 3u);
  auto drained = start(io, queue.drained());

  // Halfway through the first job's 10 s, the second must not have begun.
  clock.advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"a start"}));
  // Enough for the rest of the work: 5 s of a, then 1 s each of b and c. The failure of b must not
  // keep c from running.
  clock.advance(1min);
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b start", "b end", "c start", "c end"}));
  EXPECT_EQ(a->value, "a");
  EXPECT_EQ(b->errorText(), "Exception: b failed");
  EXPECT_EQ(c->value, "c");
  EXPECT_TRUE(drained->done);
  EXPECT_TRUE(queue.isIdle());

  // An idle queue starts again on the next job, and drained() of an idle queue returns at once.
  auto d = start(io, queue.enqueue(job("d", 0s, false)));
  clock.runReady();
  EXPECT_EQ(d->value, "d");
  auto idle = start(io, queue.drained());
  clock.runReady();
  EXPECT_TRUE(idle->done);
}

TEST_F(AsyncTest, SerialQueueLogsAFailureNobodyReceives) {
  // A failure goes to its awaiter if one is still there, and otherwise to the log under the
  // queue's name. The three jobs below cover an awaitable that is dropped, one awaited to the end,
  // and one given up early.
  SerialQueue queue(io.get_executor(), "receipt queue");
  testing::internal::CaptureStderr();
  // Its awaitable dropped at once.
  (void)queue.enqueue([]() -> awaitable<void> {
    throw GenericError("write failed");
    co_return;
  });
  // Awaited to the end.
  auto awaited = start(io, queue.enqueue([]() -> awaitable<void> {
    throw GenericError("seen by its awaiter");
    co_return;
  }));
  // Its awaiter gives up before the job fails.
  auto impatient = start(io, withTimeout(queue.enqueue([&clock = clock]() -> awaitable<void> {
                           // The two jobs ahead fail without sleeping, so this one fails at 5 s,
                           // four seconds after its awaiter timed out. Giving up on the wait does
                           // not cancel the job.
                           co_await clock.sleep(5s);
                           throw GenericError("failed after its awaiter left");
                         }),
                                         1s, clock));
  clock.advance(10s);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("receipt queue job failed: Exception: write failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("seen by its awaiter"), std::string::npos) << log;
  EXPECT_NE(log.find("receipt queue job failed: Exception: failed after its awaiter left"), std::string::npos)
      << log;
  EXPECT_EQ(awaited->errorText(), "Exception: seen by its awaiter");
  EXPECT_TRUE(failedWith<TimeoutError>(*impatient));
}

TEST_F(AsyncTest, DestroyedSerialQueueDropsJobsNotStarted) {
  auto queue = std::make_unique<SerialQueue>(io.get_executor());
  bool secondRan = false;
  auto first = start(io, queue->enqueue([&]() -> awaitable<int> {
    co_await clock.sleep(5s);
    co_return 1;
  }));
  auto second = start(io, queue->enqueue([&]() -> awaitable<int> {
    secondRan = true;
    co_return 2;
  }));
  // Lets the first job start and reach its sleep; a job that has not begun when the queue goes is
  // dropped.
  clock.runReady();
  queue.reset();
  clock.advance(10s);
  EXPECT_EQ(first->value, 1);  // the running job runs to its end
  // The awaiter of a dropped job gets an error, so it does not wait for a result that cannot come.
  EXPECT_TRUE(failedWith<StateError>(*second));
  EXPECT_FALSE(secondRan);
}

// ---- Broadcast
// ---------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, BroadcastDeliversInOrderOnTheLoop) {
  Broadcast<int> events(io.get_executor());
  std::vector<int> first, second;
  // The returned handle has to be kept, because a subscription ends when its handle is destroyed.
  auto s1 = events.subscribe([&](const int& e) { first.push_back(e); });
  auto s2 = events.subscribe([&](const int& e) { second.push_back(e); });
  events.add(1);
  events.add(2);
  EXPECT_TRUE(first.empty());  // posted, not called inline
  events.add(3);
  clock.runReady();
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<int>{1, 2, 3}));
}

TEST_F(AsyncTest, BroadcastSubscriptionEndsWithItsHandleEvenForPostedEvents) {
  auto events = std::make_unique<Broadcast<std::string>>(io.get_executor());
  std::vector<std::string> dropped, cancelledInside, kept;
  // Held through a pointer so that the subscription can be ended at a chosen moment, between the
  // posting of events and their delivery.
  auto droppedSub =
      std::make_unique<Subscription>(events->subscribe([&](const std::string& e) { dropped.push_back(e); }));
  // Declared ahead of its assignment because the callback refers to it, in order to cancel itself
  // while it is running. The second event is already posted by then and must still not arrive.
  Subscription selfCancelling;
  selfCancelling = events->subscribe([&](const std::string& e) {
    cancelledInside.push_back(e);
    selfCancelling.cancel();
  });
  auto keptSub = events->subscribe([&](const std::string& e) { kept.push_back(e); });

  events->add("a");
  events->add("b");
  droppedSub.reset();  // "a" and "b" are already posted to it
  clock.runReady();
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(cancelledInside, (std::vector<std::string>{"a"}));
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(selfCancelling.isActive());

  // Posted but not yet delivered when the broadcast is destroyed, so this event must be lost.
  events->add("c");
  events.reset();  // the broadcast going away ends its subscriptions too
  clock.runReady();
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
  keptSub.cancel();  // after the broadcast is gone: harmless
}

// ---- ChangeNotifier
// ----------------------------------------------------------------------------------------------

TEST_F(AsyncTest, ChangeNotifierRemovalAndAdditionDuringNotification) {
  ChangeNotifier notifier;
  std::vector<std::string> calls;
  // Both handles are declared before the listener that captures them by reference. This one is
  // filled in before the first notification, so the cancel inside that listener has something to
  // act on.
  ListenerHandle b;
  ListenerHandle added;
  auto a = notifier.addListener([&] {
    calls.push_back("a");
    b.cancel();  // removed before its turn: not called in this notification
    // A listener added during a notification gets its first call in the next one. The check keeps
    // the second round from adding it again.
    if (!added.isActive()) added = notifier.addListener([&] { calls.push_back("added"); });
  });
  b = notifier.addListener([&] { calls.push_back("b"); });
  ListenerHandle self;
  self = notifier.addListener([&] {
    calls.push_back("self");
    self.cancel();
  });

  // Listeners are called inside this call, unlike those of a broadcast, so the loop need not run
  // before the result is checked.
  notifier.notifyListeners();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "self"}));
  calls.clear();
  notifier.notifyListeners();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "added"}));
}

TEST_F(AsyncTest, ChangeNotifierContainsListenerFailuresAndStopsAfterDispose) {
  ChangeNotifier notifier;
  int calls = 0;
  testing::internal::CaptureStderr();
  // Registered first, so the count of the second listener shows that the notification went on past
  // the exception.
  auto failing = notifier.addListener([] { throw GenericError("listener broke"); });
  auto counting = notifier.addListener([&] { ++calls; });
  notifier.notifyListeners();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(log.find("listener broke"), std::string::npos);

  // Disposing drops the listeners for good: later notifications call nobody, and adding one gives
  // back an inactive handle instead of throwing.
  notifier.dispose();
  notifier.notifyListeners();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(notifier.hasListeners());
  EXPECT_FALSE(notifier.addListener([&] { ++calls; }).isActive());
  counting.cancel();  // after dispose: harmless
}

}  // namespace
}  // namespace marrobel

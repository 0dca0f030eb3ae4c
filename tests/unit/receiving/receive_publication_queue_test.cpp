/*
 * Drives a ReceivePublicationQueue by hand on one io_context, so each step between jobs can be
 * checked without threads or timers. A job records its id in started, waits at its own gate, and
 * records it in finished once the test opens the gate. Calls to the queue are coroutines that
 * start wraps into an Outcome, whose result shows once settle has polled the loop. The tests cover
 * order, limits, pausing, the first failure and closing.
 */
#include "app/services/receiving/receive_publication_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <string>
#include <vector>

#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"
#include "core_runner.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

using marrobel::testing::Outcome;
using marrobel::testing::runToEnd;
using marrobel::testing::start;

constexpr std::int64_t kMiB = 1024 * 1024;

// Jobs that record when they start and finish only when the test lets them.
class PublicationQueueTest : public ::testing::Test {
 protected:
  ReceivePublicationQueue::Action job(int id) {
    // The map and the closure hold copies of one Completer. Completing the map's copy wakes the
    // job, which relies on the copies sharing their state.
    Completer<void> gate;
    gates[id] = gate;
    return [this, id, gate]() -> boost::asio::awaitable<void> {
      started.push_back(id);
      co_await gate.wait();
      finished.push_back(id);
    };
  }
  // The outcome tells when the queue has admitted or refused the job, not when the job has run.
  std::shared_ptr<Outcome<void>> enqueue(int id, std::int64_t bytes, bool wait = true) {
    return start(io, queue.enqueue(bytes, job(id), wait));
  }
  void settle() {
    // poll stops the context once it runs out of work, and a stopped context runs nothing until
    // restart, so a second settle would otherwise do nothing.
    io.restart();
    io.poll();
  }
  void release(int id) {
    gates.at(id).complete();
    settle();
  }
  void fail(int id) {
    gates.at(id).completeError(std::make_exception_ptr(StateError("publication failed")));
    settle();
  }
  // An empty string stands both for a call still pending and for one that ended without error, so
  // tests that expect success look at done as well.
  static std::string errorOf(const std::shared_ptr<Outcome<void>>& outcome) {
    if (!outcome->done || !outcome->error) return "";
    try {
      std::rethrow_exception(outcome->error);
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  boost::asio::io_context io;
  std::vector<std::exception_ptr> errors;
  ReceivePublicationQueue queue{io.get_executor(),
                                [this](std::exception_ptr error) { errors.push_back(error); }};
  std::map<int, Completer<void>> gates;
  std::vector<int> started;
  std::vector<int> finished;
};

TEST_F(PublicationQueueTest, RunsJobsOneAtATimeInOrder) {
  for (int i = 0; i < 4; ++i) enqueue(i, 10);
  settle();
  EXPECT_EQ(started, std::vector<int>{0});
  EXPECT_EQ(queue.jobCount(), 4);
  // The running job still counts: 4 jobs of 10 bytes give 40 before the first has finished.
  EXPECT_EQ(queue.queuedBytes(), 40);
  auto drained = start(io, queue.drain());
  for (int i = 0; i < 4; ++i) release(i);
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(drained->done && !drained->error);
  EXPECT_EQ(queue.jobCount(), 0);
  EXPECT_EQ(queue.queuedBytes(), 0);
}

TEST_F(PublicationQueueTest, BoundsWaitingJobsAndBytes) {
  // 32 jobs fill the queue: a 33rd waits for room, or is refused without waiting.
  for (int i = 0; i < 32; ++i) enqueue(i, 1);
  settle();
  auto waiting = enqueue(32, 1);
  auto refused = enqueue(33, 1, false);
  settle();
  EXPECT_FALSE(waiting->done);
  EXPECT_TRUE(refused->done && !refused->error);
  EXPECT_TRUE(queue.dropped());
  release(0);
  // Job 0 ending brings the count from 32 to 31, which lets job 32 in. It is admitted here but
  // still queued behind jobs 1 to 31.
  EXPECT_TRUE(waiting->done && !waiting->error);
  for (int i = 1; i <= 32; ++i) release(i);
  EXPECT_EQ(finished.size(), 33u);
  EXPECT_EQ(std::count(started.begin(), started.end(), 33), 0);

  // A job above 128 MiB is admitted into an empty queue; the next one waits until it has finished.
  auto big = enqueue(40, 200 * kMiB);
  settle();
  EXPECT_TRUE(big->done && !big->error);
  auto small = enqueue(41, 1);
  settle();
  EXPECT_FALSE(small->done);
  release(40);
  EXPECT_TRUE(small->done);
  release(41);
}

TEST_F(PublicationQueueTest, PauseFinishesTheRunningJobAndStartsNoOther) {
  enqueue(0, 1);
  enqueue(1, 1);
  settle();
  queue.setPaused(true);
  auto drained = start(io, queue.drain());
  release(0);
  EXPECT_EQ(started, std::vector<int>{0});
  EXPECT_FALSE(drained->done);
  queue.setPaused(false);
  settle();
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_FALSE(drained->done);
  release(1);
  EXPECT_TRUE(drained->done && !drained->error);
}

TEST_F(PublicationQueueTest, FirstFailureStopsTheQueueAndIsReportedOnce) {
  enqueue(0, 1);
  enqueue(1, 1);
  settle();
  auto drained = start(io, queue.drain());
  fail(0);
  EXPECT_EQ(started, std::vector<int>{0});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errorOf(drained), "Bad state: publication failed");
  EXPECT_TRUE(queue.stopped());

  auto again = enqueue(2, 1);
  settle();
  // Later callers that wait get the first failure again, while the call with wait false ends
  // without error and leaves dropped() true.
  EXPECT_EQ(errorOf(again), "Bad state: publication failed");
  auto drainedAgain = start(io, queue.drain());
  settle();
  EXPECT_EQ(errorOf(drainedAgain), "Bad state: publication failed");
  auto refused = enqueue(3, 1, false);
  settle();
  EXPECT_TRUE(refused->done && !refused->error);
  EXPECT_TRUE(queue.dropped());
  EXPECT_EQ(started, std::vector<int>{0});
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(PublicationQueueTest, CloseWaitsForTheRunningJobAndDropsTheRest) {
  enqueue(0, 1);
  enqueue(1, 1);
  settle();
  auto closed = start(io, queue.close());
  settle();
  EXPECT_FALSE(closed->done);
  release(0);
  EXPECT_TRUE(closed->done && !closed->error);
  EXPECT_EQ(started, std::vector<int>{0});
  EXPECT_TRUE(errors.empty());

  // All three calls start before the first settle. After close even the call that does not wait
  // gets an error, unlike after a failure.
  for (auto outcome : {enqueue(2, 1), enqueue(3, 1, false), start(io, queue.drain())}) {
    settle();
    EXPECT_EQ(errorOf(outcome), "Bad state: The save queue has stopped");
  }
}

TEST_F(PublicationQueueTest, NegativeBytesAreRefusedFirst) {
  // Closing first gives the queue a second reason to refuse, so the argument error proves that the
  // byte count is checked before the stopped state.
  runToEnd(io, queue.close());
  auto negative = enqueue(0, -1);
  settle();
  EXPECT_NE(errorOf(negative).find("bytes"), std::string::npos);
  try {
    std::rethrow_exception(negative->error);
  } catch (const ArgumentError&) {
  } catch (...) {
    ADD_FAILURE() << "not an argument error";
  }
}

}  // namespace
}  // namespace marrobel::receiving

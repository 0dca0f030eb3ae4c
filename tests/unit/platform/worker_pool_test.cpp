/*
 * Exercises a pool of threads that takes jobs through asio's post, alone, under a strand and from
 * a coroutine. Two ways of ending are told apart: join drains the queue, including jobs posted
 * meanwhile, while stop followed by destruction discards what has not started. Results are read
 * after the pool has joined or gone, so the checks do not race with the jobs. The last test covers
 * runOn, which runs a function on the pool and resumes the awaiting coroutine on its own loop.
 */
#include "app/platform/worker_pool.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/platform/run_on.hpp"
#include "platform_test_support.hpp"

namespace marrobel {
namespace {

using testing::runToEnd;

TEST(WorkerPool, OneThreadRunsJobsInTheOrderTheyWerePostedAndJoinRunsThoseTheyPost) {
  // Needs no lock: the pool's single thread is the sole writer, and the test reads after join.
  std::vector<int> order;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 100; ++i) {
      boost::asio::post(pool, [&order, &pool, i] {
        order.push_back(i);
        // A job posted by a job still runs before join returns.
        if (i == 99) boost::asio::post(pool.get_executor(), [&order] { order.push_back(100); });
      });
    }
    pool.join();
    ASSERT_EQ(order.size(), 101u);
  }
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(WorkerPool, AJobThatThrowsLeavesTheThreadRunningTheNext) {
  WorkerPool pool(1);
  std::atomic<bool> ran{false};
  // An exception that escaped a thread's function would end the whole process, so reaching the
  // checks already shows it was contained.
  boost::asio::post(pool, [] { throw std::runtime_error("broken job"); });
  boost::asio::post(pool, [&ran] { ran = true; });
  pool.join();
  EXPECT_TRUE(ran);
}

TEST(WorkerPool, DestroyingThePoolDropsJobsNotStartedWithoutRunningThem) {
  std::atomic<int> ran{0};
  // Counts surviving jobs: ten queued copies raise the use count to 11, and it returns to 1 when
  // they are destroyed.
  auto dropped = std::make_shared<int>(0);
  std::mutex gate;
  std::unique_lock closed(gate);
  {
    WorkerPool pool(1);
    std::atomic<bool> started{false};
    // Occupies the only thread until the gate opens; the test waits for started, so the ten later
    // jobs are certain to be still queued.
    boost::asio::post(pool, [&] {
      started = true;
      std::lock_guard wait(gate);
      ++ran;
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) boost::asio::post(pool, [&ran, dropped] { ++ran; });
    // Must come before the unlock, or the freed thread could begin on the queued jobs and ran
    // would pass 1.
    pool.stop();
    closed.unlock();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped.use_count(), 1) << "the jobs never run are destroyed with the pool";
}

TEST(WorkerPool, ManyThreadsRunEveryJobAndAStrandOnThemRunsOneAtATime) {
  WorkerPool pool(4);
  auto strand = boost::asio::make_strand(pool.get_executor());
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> strandJobs{0};
  std::atomic<int> plainJobs{0};
  for (int i = 0; i < 2000; ++i) {
    boost::asio::post(strand, [&] {
      // fetch_add returns the count before this job entered, so anything but 0 means another
      // strand job was still inside.
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++strandJobs;
      inside.fetch_sub(1);
    });
    boost::asio::post(pool, [&plainJobs] { ++plainJobs; });
  }
  pool.join();
  EXPECT_EQ(strandJobs, 2000);
  EXPECT_EQ(plainJobs, 2000);
  EXPECT_EQ(overlaps, 0);
}

TEST(WorkerPool, RunOnHandsTheResultOrTheFailureBackToTheCoreLoop) {
  boost::asio::io_context core;
  WorkerPool pool(2);
  const auto coreThread = std::this_thread::get_id();
  // The lambda is called at once, but the temporary holding its captures lives until the full
  // expression ends, after runToEnd has finished the coroutine.
  EXPECT_EQ(runToEnd(core,
                     [&]() -> boost::asio::awaitable<int> {
                       const int value = co_await runOn(pool.get_executor(), [&] {
                         EXPECT_NE(std::this_thread::get_id(), coreThread);
                         return 42;
                       });
                       EXPECT_EQ(std::this_thread::get_id(), coreThread);
                       co_return value;
                     }()),
            42);
  // The return type is spelled out because a body that just throws would be deduced as void.
  EXPECT_THROW(runToEnd(core, runOn(pool.get_executor(), []() -> int { throw std::runtime_error("no"); })),
               std::runtime_error);
}

}  // namespace
}  // namespace marrobel

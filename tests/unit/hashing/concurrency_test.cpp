/*
 * Checks two helpers that map a list through coroutines: mapWithConcurrency, which limits how many
 * calls are pending, and mapInRuns, which hands over contiguous pieces. The tests of order and
 * limits let each call sleep on a manual clock, so the delays alone decide which item starts when.
 * startMap only spawns the work; the test then moves the clock and reads what the mapper noted in
 * Flight and how the map ended in MapRun. Both are held by reference and must outlive the work.
 */
#include "app/utils/concurrency.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "unit/platform/platform_test_support.hpp"

#include "app/services/hashing/imports.hpp"
namespace marrobel {
using namespace marrobel::hashing;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;

// Records how many mapper calls are pending at once and in which order items start.
struct Flight {
  int pending = 0;
  int maxPending = 0;
  std::vector<std::size_t> started;
};

// finished tells a map that is still running from one that ended; result is set only when there
// was no failure.
struct MapRun {
  std::optional<std::vector<int>> result;
  std::exception_ptr failure;
  bool finished = false;
};

// Starts mapWithConcurrency over `delays` (milliseconds per item) on the manual clock; each call gives its
// item times ten.
void startMap(boost::asio::io_context& io, ManualClock& clock, Flight& flight, MapRun& run,
              std::vector<int> delays, long long concurrency, int failAt = -1) {
  auto mapper = [&clock, &flight, failAt](const int& delay,
                                          std::size_t index) -> boost::asio::awaitable<int> {
    flight.started.push_back(index);
    // Counts this call before comparing, so a single pending call already gives a maximum of 1.
    flight.maxPending = std::max(flight.maxPending, ++flight.pending);
    co_await clock.sleep(std::chrono::milliseconds(delay));
    --flight.pending;
    // Thrown after the sleep and after the count went down, so a failing item takes its full delay
    // and is not left as pending. The default of -1 matches no index.
    if (static_cast<int>(index) == failAt) throw StateError("item " + std::to_string(index));
    co_return delay * 10;
  };
  boost::asio::co_spawn(io, mapWithConcurrency(std::move(delays), concurrency, std::move(mapper)),
                        [&run](std::exception_ptr failure, std::vector<int> result) {
                          run.finished = true;
                          run.failure = failure;
                          if (!failure) run.result = std::move(result);
                        });
}

TEST(MapWithConcurrency, KeepsAtMostConcurrencyCallsPendingAndGivesInputOrder) {
  boost::asio::io_context io;
  ManualClock clock(io);
  Flight flight;
  MapRun run;
  // With two workers item 1 ends at 10 ms, item 2 runs from 10 to 50, items 3 and 4 start at 50
  // when items 0 and 2 end, and all is done at 80.
  startMap(io, clock, flight, run, {50, 10, 40, 20, 30}, 2);
  clock.runReady();
  EXPECT_EQ(flight.pending, 2);
  EXPECT_EQ(flight.started, (std::vector<std::size_t>{0, 1}));
  clock.advance(10ms);  // item 1 done: item 2 starts
  EXPECT_EQ(flight.started, (std::vector<std::size_t>{0, 1, 2}));
  clock.advance(200ms);
  ASSERT_TRUE(run.finished);
  ASSERT_FALSE(run.failure);
  // Results stand at their input index, although item 1 finished first.
  EXPECT_EQ(*run.result, (std::vector<int>{500, 100, 400, 200, 300}));
  EXPECT_EQ(flight.maxPending, 2);
  EXPECT_EQ(flight.started, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(MapWithConcurrency, StartsNoMoreWorkersThanItems) {
  boost::asio::io_context io;
  ManualClock clock(io);
  Flight flight;
  MapRun run;
  startMap(io, clock, flight, run, {5, 5, 5}, 10);
  clock.runReady();
  // A limit of 10 with three items: all three are pending at once.
  EXPECT_EQ(flight.pending, 3);
  clock.advance(5ms);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(*run.result, (std::vector<int>{50, 50, 50}));
}

TEST(MapWithConcurrency, EmptyListNeedsNoPositiveConcurrencyButOthersDo) {
  boost::asio::io_context io;
  int calls = 0;
  auto mapper = [&calls](const int& item, std::size_t) -> boost::asio::awaitable<int> {
    ++calls;
    co_return item;
  };
  // A concurrency of 0 is accepted here only because there is nothing to map.
  EXPECT_TRUE(runToEnd(io, mapWithConcurrency(std::vector<int>{}, 0, mapper)).empty());
  try {
    runToEnd(io, mapWithConcurrency(std::vector<int>{1}, 0, mapper));
    FAIL() << "no ArgumentError";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), "concurrency");
    EXPECT_EQ(error.message(), "must be positive: 0");
  }
  // The bad argument is refused before the mapper is called.
  EXPECT_EQ(calls, 0);
}

TEST(MapWithConcurrency, FailureStopsOnlyItsWorkerAndIsRethrownAtTheEnd) {
  boost::asio::io_context io;
  ManualClock clock(io);
  Flight flight;
  MapRun run;
  // Item 0 fails after 10 ms; the other worker still takes the rest, one after another.
  startMap(io, clock, flight, run, {10, 30, 30, 30}, 2, 0);
  clock.advance(10ms);
  // The failure is already known, but the map does not end while the other worker still has items.
  EXPECT_FALSE(run.finished);
  // The remaining worker ends items 1, 2 and 3 at 30, 60 and 90 ms, well within the 110 reached
  // here.
  clock.advance(100ms);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(flight.started, (std::vector<std::size_t>{0, 1, 2, 3}));
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(errorText(run.failure), "Bad state: item 0");
  EXPECT_FALSE(run.result);
}

}  // namespace
}  // namespace marrobel

namespace marrobel {
namespace {

// Items cut into at most the runs asked for, never an empty one, each mapped once, joined in item order.
TEST(MapInRuns, CutsIntoContiguousRunsAndJoinsInOrder) {
  struct Case {
    int items;
    std::size_t runs;
    std::vector<std::size_t> runSizes;
  };
  // The run length is the item count divided by the runs, rounded up: 10 in 4 gives 3, hence 3, 3,
  // 3 and a last run of 1. Zero runs count as one.
  const std::vector<Case> cases{{0, 4, {}},           {1, 4, {1}}, {3, 4, {1, 1, 1}}, {10, 4, {3, 3, 3, 1}},
                                {8, 4, {2, 2, 2, 2}}, {5, 0, {5}}, {5, 1, {5}}};
  for (const Case& c : cases) {
    boost::asio::io_context io;
    std::vector<int> items(static_cast<std::size_t>(c.items));
    for (int i = 0; i < c.items; ++i) items[static_cast<std::size_t>(i)] = i;
    std::vector<std::size_t> runSizes;
    auto mapRun = [&runSizes](const std::vector<int>& run) -> boost::asio::awaitable<std::vector<int>> {
      // Noted at the start of each call, so the list also shows that the runs are begun in item
      // order.
      runSizes.push_back(run.size());
      std::vector<int> out;
      for (int item : run) out.push_back(item * 10);
      co_return out;
    };
    const std::vector<int> joined = runToEnd(io, mapInRuns(std::move(items), c.runs, mapRun));
    EXPECT_EQ(runSizes, c.runSizes) << c.items << " items in " << c.runs;
    ASSERT_EQ(joined.size(), static_cast<std::size_t>(c.items));
    for (int i = 0; i < c.items; ++i) EXPECT_EQ(joined[static_cast<std::size_t>(i)], i * 10);
  }
}

}  // namespace
}  // namespace marrobel

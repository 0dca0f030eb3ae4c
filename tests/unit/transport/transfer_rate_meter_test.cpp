#include "app/services/transport/transfer_rate_meter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "unit/platform/platform_test_support.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

class RateMeterTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ManualClock clock{io};
  TransferRateMeter meter{clock};
  SteadyTime start = clock.steadyNow();
};

TEST_F(RateMeterTest, NeedsATenthOfASecondBeforeItGivesARate) {
  EXPECT_EQ(meter.record(0), 0);
  clock.advance(50ms);
  EXPECT_EQ(meter.record(500), 0);
  clock.advance(50ms);
  EXPECT_DOUBLE_EQ(meter.record(1000), 10000);
  EXPECT_DOUBLE_EQ(meter.bytesPerSecond(), 10000);
}

TEST_F(RateMeterTest, SlidingWindowKeepsTheNewestSampleOlderThanItsStart) {
  struct Case {
    std::chrono::milliseconds last;
    double expected;
  };
  // Samples at 0 s, 1 s, 2 s and 3.5 s, then one more.
  for (const Case& c : {Case{4000ms, 4000.0 / 4.0}, Case{4500ms, 3000.0 / 3.5}}) {
    meter.reset();
    meter.record(0, start);
    meter.record(1000, start + 1s);
    meter.record(2000, start + 2s);
    meter.record(3000, start + 3500ms);
    // At 4 s the window starts at 1 s: the 0 s sample stays the base. At 4.5 s it starts at 1.5 s: the 0 s
    // sample goes and the 1 s sample is the base.
    EXPECT_DOUBLE_EQ(meter.record(4000, start + c.last), c.expected) << c.last.count();
  }
}

TEST_F(RateMeterTest, ACountGoingBackwardsStartsAfresh) {
  meter.record(0, start);
  EXPECT_DOUBLE_EQ(meter.record(100000, start + 1s), 100000);
  EXPECT_DOUBLE_EQ(meter.record(10, start + 2s), 0);  // one sample only: the reset rate stays
  EXPECT_DOUBLE_EQ(meter.record(510, start + 2500ms), 1000);
  meter.reset();
  EXPECT_EQ(meter.bytesPerSecond(), 0);
}

}  // namespace
}  // namespace marrobel

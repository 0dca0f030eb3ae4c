#include "host/core_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/imports.hpp"
namespace marrobel {
using namespace marrobel::host;
}  // namespace marrobel

namespace marrobel {
namespace {

// stop() lets what is already queued run (and what that queues), then ends the thread without waiting for a
// timer that has not expired.
TEST(CoreLoopTest, StopRunsQueuedWorkThenEndsWithoutWaitingForTimers) {
  CoreLoop core;
  std::promise<void> blockerRunning;
  std::atomic<int> ran = 0;
  std::atomic<bool> timerFired = false;
  boost::asio::steady_timer timer(core.context(), std::chrono::hours(1));
  timer.async_wait([&](boost::system::error_code error) {
    if (!error) timerFired = true;
  });
  // The loop is held in one handler until stop() has been called, so the rest is still queued then.
  boost::asio::post(core.context(), [&] {
    blockerRunning.set_value();
    while (!core.context().stopped()) std::this_thread::yield();
  });
  blockerRunning.get_future().wait();
  for (int i = 0; i < 100; ++i) boost::asio::post(core.context(), [&] { ++ran; });
  boost::asio::post(core.context(), [&] { boost::asio::post(core.context(), [&] { ++ran; }); });

  core.stop();
  EXPECT_EQ(ran, 101);
  EXPECT_FALSE(timerFired);
  core.stop();  // a second stop does nothing
}

TEST(CoreLoopTest, AThrowingHandlerDoesNotEndTheLoop) {
  CoreLoop core;
  boost::asio::post(core.context(), [] { throw std::runtime_error("handler failure"); });
  int value = 0;
  core.callSync([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace marrobel

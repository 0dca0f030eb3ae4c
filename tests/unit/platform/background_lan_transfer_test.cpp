/*
 * Takes a background transfer object from creation to disposal on a loop driven by hand, and
 * checks that it emits no event, accepts an unknown task id and finishes its done wait only after
 * dispose.
 */
#include "app/platform/background_lan_transfer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace marrobel {
using namespace marrobel::platform;
}  // namespace marrobel

namespace marrobel {
namespace {

TEST(BackgroundLanTransfer, StaysSilentAndEndsItsStreamsOnDispose) {
  boost::asio::io_context io;
  BackgroundLanTransfer background(io.get_executor());
  int events = 0;
  auto first = background.eventsAvailable().subscribe([&](const auto&) { ++events; });
  auto second = background.downloadProgress().subscribe([&](const auto&) { ++events; });
  bool done = false;
  auto waitDone = [&]() -> boost::asio::awaitable<void> {
    co_await background.cancelTask("unknown-task");
    co_await background.completeBackgroundEvents();
    co_await background.done();
    done = true;
  };
  boost::asio::co_spawn(io, waitDone(), [](std::exception_ptr e) { ASSERT_FALSE(e); });
  // Runs the coroutine as far as done(), where it has to stay suspended.
  io.poll();
  EXPECT_FALSE(done);
  background.dispose();
  background.dispose();
  // The loop may have stopped for lack of work, and run would then return at once.
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace marrobel

// Teardown in every state: pending operations fail, nothing is called back after close, nothing leaks (run
// this binary under AddressSanitizer or valgrind to check the last point).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/platform/webrtc/gst_support.hpp"
#include "app/platform/webrtc/pending_result.hpp"
#include "webrtc_test_support.hpp"

namespace marrobel::webrtc {}
namespace marrobel {
using namespace marrobel::webrtc;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace webrtc_test;

std::string codeOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PlatformError& e) {
    return e.code();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// Counts callbacks and notes any that arrives after the owner closed the connection.
struct CallbackWatch {
  bool closed = false;
  int calls = 0;
  int afterClose = 0;
  void hit() {
    ++calls;
    if (closed) ++afterClose;
  }
  void watch(PeerConnection& pc) {
    pc.onIceCandidate([this](IceCandidate) { hit(); });
    pc.onConnectionStateChange([this](PeerConnectionState) { hit(); });
    pc.onDataChannel([this](std::shared_ptr<DataChannel>) { hit(); });
  }
  void watch(DataChannel& channel) {
    channel.onMessage([this](DataChannelMessage) { hit(); });
    channel.onStateChange([this](DataChannelState) { hit(); });
    channel.onBufferedAmountLow([this](std::uint64_t) { hit(); });
    channel.onBufferedAmountChange([this](std::uint64_t) { hit(); });
  }
};

class TeardownTest : public ::testing::Test {
 protected:
  boost::asio::io_context core;
};

TEST_F(TeardownTest, ClosingInTheMiddleOfAnOfferFailsItAndLaterCallsAreRefused) {
  auto pc = await(core, PeerConnection::create(core, loopbackConfig()));
  CallbackWatch watch;
  watch.watch(*pc);
  auto channel = await(core, pc->createDataChannel("control"));
  watch.watch(*channel);

  std::exception_ptr offerError;
  bool offerDone = false;
  boost::asio::co_spawn(core, pc->createOffer(), [&](std::exception_ptr e, SessionDescription) {
    offerError = e;
    offerDone = true;
  });
  pollNow(core);  // the offer is now with the stack
  bool closeDone = false;
  boost::asio::co_spawn(core, pc->close(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    closeDone = true;
  });
  watch.closed = true;
  ASSERT_TRUE(runUntil(core, [&] { return offerDone && closeDone; }));
  ASSERT_TRUE(offerError);
  EXPECT_EQ(codeOf(offerError), "peer_connection_closed");
  EXPECT_EQ(pc->connectionState(), PeerConnectionState::closed);
  EXPECT_EQ(channel->state(), DataChannelState::closed);

  // Everything afterwards is refused with a failure the transfer code treats as recoverable.
  try {
    await(core, pc->createOffer());
    ADD_FAILURE() << "offer after close";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), "peer_connection_closed");
  }
  try {
    await(core, channel->sendText("late"));
    ADD_FAILURE() << "send after close";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), "data_channel_closed");
  }
  await(core, pc->close());  // a second close is harmless
  // The first close has completed, so the stack has stopped: whatever it still had for the core loop is
  // delivered now, and none of it may reach a callback.
  drainAfterTeardown(core);
  EXPECT_EQ(watch.afterClose, 0);
}

TEST_F(TeardownTest, DestroyingConnectionsWithPendingOperationsAndMessagesInFlightCallsNothingBack) {
  PeerPair pair;
  ASSERT_TRUE(connectPair(core, pair));
  CallbackWatch watch;
  for (auto* pc : {pair.offerer.get(), pair.answerer.get()}) watch.watch(*pc);
  for (auto* ch : {pair.offererControl.get(), pair.offererData.get(), pair.answererControl.get(),
                   pair.answererData.get()}) {
    watch.watch(*ch);
  }
  // Messages in flight both ways, and operations pending at the stack.
  await(core, [&]() -> boost::asio::awaitable<void> {
    const Bytes frame(262144, 7);
    for (int i = 0; i < 16; ++i) {
      co_await pair.offererData->sendBinary(frame);
      co_await pair.answererData->sendBinary(frame);
    }
  }());
  std::vector<std::string> failures;
  int pending = 0;
  auto expectClosed = [&](std::exception_ptr e) {
    --pending;
    failures.push_back(e ? codeOf(e) : "completed");
  };
  for (auto& pc : {pair.offerer, pair.answerer}) {
    pending += 2;
    boost::asio::co_spawn(core, pc->getStats(),
                          [&](std::exception_ptr e, std::vector<StatsReport>) { expectClosed(e); });
    boost::asio::co_spawn(core, pc->createOffer(),
                          [&](std::exception_ptr e, SessionDescription) { expectClosed(e); });
  }
  pollNow(core);  // the operations are now with the stack
  watch.closed = true;
  pair = PeerPair{};  // drops both connections and all four channels at once
  ASSERT_TRUE(runUntil(core, [&] { return pending == 0; }));
  // An operation that the stack answered before the drop completes; every other one fails as closed.
  for (const auto& f : failures) EXPECT_TRUE(f == "peer_connection_closed" || f == "completed") << f;
  // Dropped, with nothing pending, the connections are gone and their links to the core loop cut: what is
  // left is delivered now.
  drainAfterTeardown(core);
  EXPECT_EQ(watch.afterClose, 0);
  EXPECT_GT(watch.calls, 0);
}

TEST_F(TeardownTest, ClosingOneEndWhileTheOtherSendsLeavesTheOtherUsableUntilItCloses) {
  PeerPair pair;
  ASSERT_TRUE(connectPair(core, pair));
  CallbackWatch watch;
  watch.watch(*pair.answerer);
  watch.watch(*pair.answererData);
  await(core, [&]() -> boost::asio::awaitable<void> {
    const Bytes frame(262144, 9);
    for (int i = 0; i < 16; ++i) co_await pair.offererData->sendBinary(frame);
  }());
  await(core, pair.answerer->close());
  watch.closed = true;
  // The offering end may go on sending into the void; it must not crash or block, and closes cleanly.
  await(core, [&]() -> boost::asio::awaitable<void> {
    const Bytes frame(1000, 1);
    try {
      for (int i = 0; i < 8; ++i) co_await pair.offererData->sendBinary(frame);
    } catch (const PlatformError&) {
    }
  }());
  await(core, pair.offerer->close());
  // Both ends' teardown has completed: what the stacks left for the core loop is delivered now.
  drainAfterTeardown(core);
  EXPECT_EQ(watch.afterClose, 0);
}

// A send is with the stack's worker until the stack has taken it. Closing the connection meanwhile fails the
// send as closed at once: its caller is not left waiting for a worker that may be busy tearing down.
TEST_F(TeardownTest, ClosingTheConnectionFailsASendStillQueuedForTheStack) {
  PeerPair pair;
  ASSERT_TRUE(connectPair(core, pair));
  // The worker is held, so the send below waits in its queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  webrtc::detail::GstWorker::instance().post([released] { released.wait(); });
  std::optional<std::string> outcome;
  const Bytes frame(262144, 3);
  boost::asio::co_spawn(core, pair.offererData->sendBinary(frame),
                        [&](std::exception_ptr e) { outcome = e ? codeOf(e) : "completed"; });
  pollNow(core);
  EXPECT_FALSE(outcome.has_value());
  boost::asio::co_spawn(core, pair.offerer->close(), boost::asio::detached);
  ASSERT_TRUE(runUntil(core, [&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, "data_channel_closed");
  release.set_value();
  webrtc::detail::GstWorker::instance().waitIdle();
  await(core, pair.answerer->close());
}

TEST_F(TeardownTest, ConnectionsDroppedRightAfterCreationReleaseEverything) {
  const int aliveBefore = webrtc::detail::liveNativeObjects();
  for (int i = 0; i < 3; ++i) {
    auto pc = await(core, PeerConnection::create(core, loopbackConfig()));
    auto channel = await(core, pc->createDataChannel("data"));
    if (i == 1) await(core, pc->createOffer());
    if (i == 2) {
      auto offer = await(core, pc->createOffer());
      await(core, pc->setLocalDescription(offer));  // gathering starts
    }
  }
  // Teardown runs on the GStreamer worker; let it finish before the next test.
  webrtc::detail::GstWorker::instance().waitIdle();
  // GStreamer's own threads may hold the last reference a moment longer; bounded, and asserted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (webrtc::detail::liveNativeObjects() != aliveBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(webrtc::detail::liveNativeObjects(), aliveBefore);
}

TEST(PendingResult, AWaitCancelledByATimeOutResumesAtOnceAndALateResultIsDropped) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context core;
  auto result = std::make_shared<webrtc::detail::PendingResult<int>>();
  bool timedOut = false;
  await(core, [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(core, std::chrono::milliseconds(20));
    auto outcome = co_await (result->wait() || timer.async_wait(boost::asio::use_awaitable));
    timedOut = outcome.index() == 1;
  }());
  EXPECT_TRUE(timedOut);
  result->setValue(5);  // nobody waits any more
  pollNow(core);
  // A result that is already there is given at once.
  EXPECT_EQ(await(core, result->wait()), 5);
  auto failing = std::make_shared<webrtc::detail::PendingResult<int>>();
  failing->setError(std::make_exception_ptr(PlatformError("peer_connection_closed")));
  EXPECT_THROW(await(core, failing->wait()), PlatformError);
}

}  // namespace
}  // namespace marrobel

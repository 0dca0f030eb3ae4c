/*
 * Runs two real peer connections against each other in one process and checks delivery, closing,
 * flow control and statistics of their data channels. connectPair opens a "control" and a "data"
 * channel on both sides; callbacks then fill local variables while await drives a coroutine, and
 * runUntil drives the core loop until a condition holds. Callbacks are set before the sends they
 * observe. Delivery and closing are tested with both ways of announcing a channel, the rest with
 * connectPair's default.
 */
#include "app/platform/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iostream>
#include <numeric>
#include <set>

#include <boost/json/serialize.hpp>

#include "app/platform/webrtc/message_framing.hpp"

#include "webrtc_test_support.hpp"

namespace marrobel::webrtc {}
namespace marrobel {
using namespace marrobel::webrtc;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace webrtc_test;

// The content depends on the seed as well as the position, so two messages of equal length but
// different seeds differ in every byte.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
  return out;
}

// What one channel has delivered, in order of arrival. The callbacks set by record() write into it
// by reference, so it has to exist for as long as they can run.
struct Received {
  std::vector<DataChannelMessage> messages;
  std::vector<DataChannelState> states;
};

void record(const std::shared_ptr<DataChannel>& channel, Received& into) {
  channel->onMessage([&into](DataChannelMessage m) { into.messages.push_back(std::move(m)); });
  channel->onStateChange([&into](DataChannelState s) { into.states.push_back(s); });
}

// Looks through the whole history rather than at the latest state, so a state that was passed
// through still counts.
bool sawState(const Received& r, DataChannelState s) {
  return std::find(r.states.begin(), r.states.end(), s) != r.states.end();
}

// The parameter is passed to connectPair: true for channels negotiated in advance with fixed
// identifiers, false for channels announced in band.
class PeerConnectionTest : public ::testing::TestWithParam<bool> {
 protected:
  boost::asio::io_context core;
};

TEST_P(PeerConnectionTest, MessagesOfEverySizeArriveWholeAndInOrderBothWays) {
  PeerPair pair;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connectPair(core, pair, GetParam()));
  std::cout << "[ setup    ] channels open after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started)
                   .count()
            << " ms\n";
  EXPECT_EQ(pair.offerer->connectionState(), PeerConnectionState::connected);
  // Only negotiated channels have identifiers known beforehand, control 1 and data 2.
  if (GetParam()) {
    EXPECT_EQ(pair.answererControl->id(), 1);
    EXPECT_EQ(pair.answererData->id(), 2);
  }
  // In band, the stack may move an identifier to the stream parity of its DTLS role; both ends agree on it.
  EXPECT_EQ(pair.offererControl->id(), pair.answererControl->id());
  EXPECT_EQ(pair.offererData->id(), pair.answererData->id());
  std::cout << "[ ids      ] control " << pair.offererControl->id() << ", data " << pair.offererData->id()
            << "\n";
  EXPECT_EQ(pair.answererData->protocol(), "sctp");

  Received atAnswererData, atAnswererControl, atOffererData, atOffererControl;
  record(pair.answererData, atAnswererData);
  record(pair.answererControl, atAnswererControl);
  record(pair.offererData, atOffererData);
  record(pair.offererControl, atOffererControl);

  // Around the 64 KiB piece boundary, the 256 KiB frame, and beyond.
  const std::vector<std::size_t> sizes = {1,     2,      1000,   65534,  65535, 65536,
                                          65537, 131071, 200000, 262144, 262164};
  // The empty text checks that a message without content still arrives and stays text. 70000
  // characters need two pieces and 262144 need five.
  const std::vector<std::string> texts = {"{\"type\":\"receiver_ready\",\"taskId\":\"t\"}", "",
                                          std::string(70000, 'x'), std::string(262144, 'y')};
  // The lambda is a temporary that lives until the end of this statement, so its captures stay
  // valid while await runs the coroutine. Moving the call out into a stored awaitable would leave
  // the coroutine with a destroyed closure.
  await(core, [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The two directions use different seeds, 0 and up against 100 and up, so a message
      // delivered to the wrong end or out of order fails the comparison. The buffers are locals of
      // the coroutine and live until both sends have completed.
      const Bytes forward = pattern(sizes[i], static_cast<std::uint8_t>(i));
      const Bytes backward = pattern(sizes[i], static_cast<std::uint8_t>(100 + i));
      co_await pair.offererData->sendBinary(forward);
      co_await pair.answererData->sendBinary(backward);
    }
    const Bytes empty;
    co_await pair.offererData->sendBinary(empty);
    for (const auto& text : texts) {
      co_await pair.offererControl->sendText(text);
      co_await pair.answererControl->sendText(text);
    }
  }());

  // The answerer's data channel expects one more message than there are sizes, because the empty
  // binary message is sent in that direction only. Each count is compared exactly, so a message
  // split in two would be noticed.
  ASSERT_TRUE(runUntil(core, [&] {
    return atAnswererData.messages.size() == sizes.size() + 1 &&
           atOffererData.messages.size() == sizes.size() &&
           atAnswererControl.messages.size() == texts.size() &&
           atOffererControl.messages.size() == texts.size();
  }));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(atAnswererData.messages[i].binary);
    EXPECT_EQ(atAnswererData.messages[i].data, pattern(sizes[i], static_cast<std::uint8_t>(i)));
    EXPECT_EQ(atOffererData.messages[i].data, pattern(sizes[i], static_cast<std::uint8_t>(100 + i)));
  }
  EXPECT_TRUE(atAnswererData.messages.back().data.empty());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_FALSE(atAnswererControl.messages[i].binary);
    EXPECT_EQ(atAnswererControl.messages[i].text(), texts[i]);
    EXPECT_EQ(atOffererControl.messages[i].text(), texts[i]);
  }
  // The pair is closed while the Received objects its callbacks refer to still exist.
  closePair(core, pair);
}

TEST_P(PeerConnectionTest, ChannelsCloseFromEitherSideAndBothSidesAreTold) {
  PeerPair pair;
  ASSERT_TRUE(connectPair(core, pair, GetParam()));
  Received offererData, answererData, offererControl, answererControl;
  record(pair.offererData, offererData);
  record(pair.answererData, answererData);
  record(pair.offererControl, offererControl);
  record(pair.answererControl, answererControl);

  // The close is awaited on the side that starts it, but the other side learns of it later through
  // its own connection, so the test waits until both callbacks have reported it.
  await(core, pair.offererData->close());  // the offering side closes "data"
  ASSERT_TRUE(runUntil(core, [&] {
    return sawState(offererData, DataChannelState::closed) &&
           sawState(answererData, DataChannelState::closed);
  }));
  EXPECT_EQ(pair.offererData->state(), DataChannelState::closed);
  EXPECT_EQ(pair.answererData->state(), DataChannelState::closed);
  // Closing one channel must leave the other one and the connection under it usable.
  EXPECT_EQ(pair.offererControl->state(), DataChannelState::open);

  await(core, pair.answererControl->close());  // the answering side closes "control"
  ASSERT_TRUE(runUntil(core, [&] {
    return sawState(offererControl, DataChannelState::closed) &&
           sawState(answererControl, DataChannelState::closed);
  }));
  // A send on the closed channel must fail with an error the caller can recognise; returning
  // normally would suggest that the byte is on its way.
  const Bytes probe{1};
  try {
    await(core, pair.offererData->sendBinary(probe));
    ADD_FAILURE() << "a closed channel accepted a message";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), "data_channel_not_open");
  }
  closePair(core, pair);
}

// Names the two runs by the way the channels are announced, so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(Announcement, PeerConnectionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Negotiated" : "InBand"; });

// Gives each test a freshly connected pair. A failed ASSERT in SetUp keeps the test body from
// running on a half-open pair, and TearDown closes the pair even when the body stopped early. The
// io_context is declared first, so it is destroyed after the pair that works on it.
class ConnectedPairTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(connectPair(core, pair)); }
  void TearDown() override { closePair(core, pair); }
  boost::asio::io_context core;
  PeerPair pair;
};

// The sender's loop of the transfer code in small: stop above the high-water mark, resume on the
// low-threshold callback (or after 250 ms on the native amount). 24 MiB here; the 256 MiB run is the
// benchmark.
TEST_F(ConnectedPairTest, TheLowThresholdCallbackDrivesASenderThatStaysUnderTheHighWaterMark) {
  // With 256 KiB frames the high mark is eight frames and the low mark four, and 96 frames make 24
  // MiB, so the sender has to pause many times over unless the buffer drains as fast as it fills.
  constexpr std::uint64_t low = 1024 * 1024;
  constexpr std::uint64_t high = 2 * 1024 * 1024;
  constexpr std::size_t frame = 262144;
  constexpr std::size_t frames = 96;
  auto& sender = *pair.offererData;
  sender.setBufferedAmountLowThreshold(low);
  EXPECT_EQ(sender.bufferedAmountLowThreshold(), low);

  // The timer serves as a signal: cancelling it in the low-threshold callback ends the sender's
  // wait at once, and its expiry is the fallback when no callback comes.
  boost::asio::steady_timer wake(core);
  int lowCallbacks = 0;
  std::vector<std::uint64_t> changes;
  // The amount given is the one read when the callback is made, which may already include later sends.
  sender.onBufferedAmountLow([&](std::uint64_t) {
    ++lowCallbacks;
    wake.cancel();
  });
  sender.onBufferedAmountChange([&](std::uint64_t amount) { changes.push_back(amount); });

  std::size_t receivedFrames = 0;
  std::size_t outOfOrder = 0;
  // Each frame carries its number in the first bytes. The size is compared first, so a short
  // message counts as wrong without its number being read.
  pair.answererData->onMessage([&](DataChannelMessage m) {
    if (m.data.size() != frame || getU32(m.data.data()) != receivedFrames) ++outOfOrder;
    ++receivedFrames;
  });

  std::uint64_t maxSeen = 0;
  await(core, [&]() -> boost::asio::awaitable<void> {
    Bytes message(frame, 0x5A);
    for (std::size_t i = 0; i < frames; ++i) {
      // The amount is checked again after every wake-up, because neither the callback nor the
      // timeout proves that it is now below the mark.
      while (sender.bufferedAmount() > high) {
        wake.expires_after(std::chrono::milliseconds(250));
        boost::system::error_code ignored;
        // Cancelling the timer makes the wait end with an error. Redirecting it into a variable
        // keeps that normal wake-up from being thrown as an exception.
        co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        co_await sender.readBufferedAmount();
      }
      // The same buffer is used for all frames, which works because the number is changed only
      // after the previous send has completed.
      putU32(message.data(), static_cast<std::uint32_t>(i));
      co_await sender.sendBinary(message);
      maxSeen = std::max(maxSeen, sender.bufferedAmount());
    }
  }());
  ASSERT_TRUE(runUntil(core, [&] { return receivedFrames == frames; }));
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_GT(lowCallbacks, 0);
  // The check comes before the send, so a buffer exactly at the high mark may still take one whole
  // frame with its flag bytes: 2097152 + 262149 = 2359301 bytes at most.
  EXPECT_LE(maxSeen, high + framing::wireSize(frame));
  EXPECT_FALSE(changes.empty());
  std::cout << "[ flow     ] highest buffered amount " << maxSeen << " bytes, " << lowCallbacks
            << " low-threshold callbacks\n";
  // Every frame has arrived by now, so the stack's own count must be back at zero, and the amount
  // kept by the channel must agree with it.
  EXPECT_EQ(await(core, sender.readBufferedAmount()), 0u);
  EXPECT_EQ(sender.bufferedAmount(), 0u);
}

// A sender that sends message after message without waiting for the buffer (the buffer is far from full)
// still gives the core loop back between messages: the stack takes each message on its own thread. Sending
// on the core loop itself held it for tens of milliseconds while 8 MiB of messages went to the stack.
TEST_F(ConnectedPairTest, ASenderThatNeverWaitsStillLetsTheCoreLoopRunBetweenMessages) {
  constexpr std::size_t frames = 16;
  std::size_t received = 0;
  // Only the number of messages matters here; the channel still needs a callback for them to be
  // counted.
  pair.answererData->onMessage([&](DataChannelMessage) { ++received; });
  std::size_t sent = 0;
  bool sending = true;
  // A handler that posts itself again while the sender runs; notes the most messages sent between two runs.
  std::size_t lastSeen = 0;
  std::size_t mostBetween = 0;
  // Each run compares the number sent with the one noted in the previous run. If the sender went
  // through three messages without giving the loop back, the next run would see a difference of 3.
  // Posting copies the function, but the copies work on these same locals by reference.
  std::function<void()> probe = [&] {
    mostBetween = std::max(mostBetween, sent - lastSeen);
    lastSeen = sent;
    if (sending) boost::asio::post(core, probe);
  };
  boost::asio::post(core, probe);
  await(core, [&]() -> boost::asio::awaitable<void> {
    const Bytes frame(262144, 0x11);
    for (std::size_t i = 0; i < frames; ++i) {
      co_await pair.offererData->sendBinary(frame);
      ++sent;
    }
    // Ends the chain of posts; otherwise the handler would keep giving the loop new work for good.
    sending = false;
  }());
  EXPECT_EQ(sent, frames);
  // At most one message may complete between two runs of the handler, which is what leaves room
  // for other work on the loop.
  EXPECT_LE(mostBetween, 1u);
  ASSERT_TRUE(runUntil(core, [&] { return received == frames; }));
}

TEST_F(ConnectedPairTest, StatisticsCountDataChannelBytesUnderTheirW3cNames) {
  const Bytes frame(262144, 1);
  // The receivers listen before anything is sent: a message that arrives while no callback is set is not
  // kept, and on a loaded machine the first ones can arrive before the sending coroutine has finished.
  std::size_t received = 0;
  pair.answererData->onMessage([&](DataChannelMessage m) { received += m.data.size(); });
  pair.answererControl->onMessage([&](DataChannelMessage m) { received += m.data.size(); });
  await(core, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) co_await pair.offererData->sendBinary(frame);
    co_await pair.offererControl->sendText("{\"type\":\"x\"}");
  }());
  // The text {"type":"x"} is 12 bytes long, so the total is 4 * 262144 + 12 = 1048588. Waiting for
  // it first means the receiver's counters are read after everything has arrived.
  ASSERT_TRUE(runUntil(core, [&] { return received == 4 * frame.size() + 12; }));

  // Adds up one counter over all data channel reports, since control and data are reported
  // separately. A report without the key is skipped, so a missing counter shows up as a total that
  // is too small.
  auto sum = [](const std::vector<StatsReport>& reports, const char* key) {
    std::int64_t total = 0;
    for (const auto& r : reports) {
      if (r.type == "data-channel" && r.values.contains(key))
        total += r.values.at(key).to_number<std::int64_t>();
    }
    return total;
  };
  const auto sent = await(core, pair.offerer->getStats());
  const auto got = await(core, pair.answerer->getStats());
  // The counters must describe messages as the application sent them. The four frames travel as
  // five pieces each and the text as one, 21 in all, yet the expected count is 5 and the flag
  // bytes are not included in the sizes.
  EXPECT_EQ(sum(sent, "bytesSent"), static_cast<std::int64_t>(4 * frame.size() + 12));
  EXPECT_EQ(sum(sent, "messagesSent"), 5);
  EXPECT_EQ(sum(got, "bytesReceived"), static_cast<std::int64_t>(4 * frame.size() + 12));
  EXPECT_EQ(sum(got, "messagesReceived"), 5);
  std::set<std::string> types;
  for (const auto& r : sent) {
    EXPECT_FALSE(r.id.empty());
    types.insert(r.type);
  }
  std::cout << "[ stats    ] report types:";
  for (const auto& t : types) std::cout << ' ' << t;
  std::cout << "\n";
  // Printed for information only: which of these reports exist and what they hold depends on the
  // stack and the network, so nothing is asserted about them.
  for (const auto& r : sent) {
    if (r.type == "candidate-pair" || r.type == "transport" || r.type == "local-candidate") {
      std::cout << "[ stats    ] " << r.type << ": " << boost::json::serialize(r.values) << "\n";
    }
  }
}

}  // namespace
}  // namespace marrobel

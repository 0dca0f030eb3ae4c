// The receiver's answering WebRTC connection against an offering connection in the same process, on
// loopback: candidates that arrive before the offer wait for it, the answer and the receiver's candidates go
// back as signals, and the sender's control messages on the control channel steer the task.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"
#include "unit/webrtc/webrtc_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using Status = TransferTaskStatus;

const TestPeer kSender = TestPeer::make("peer-a", 1);

// Pairs the fixture's receiver with a real offering connection on the same event loop. The test
// plays the signalling server by hand: it feeds signals in through the fake messenger and reads
// the receiver's replies back out of it.
class ReceiverPeerTest : public ::testing::Test, public ReceiverFixture {
 protected:
  ReceiverPeerTest() {
    // The factory counts its calls so the test can show that early candidates and the offer share
    // one connection.
    receiver->peerFactory = [this]() {
      ++peersMade;
      return PeerConnection::create(io, webrtc_test::loopbackConfig());
    };
  }
  // Closing is a coroutine and needs the loop to turn, so the offerer goes first while the loop
  // can still be pumped. The receiver is disposed next, and the drain lets work left on the loop
  // by both ends run out.
  ~ReceiverPeerTest() override {
    if (offerer) {
      auto closing = marrobel::testing::start(io, offerer->close());
      waitFor([&] { return closing->done; });
      offerer.reset();
    }
    receiver->dispose();
    webrtc_test::drainAfterTeardown(io);
  }

  // Runs the loop in real time (GStreamer works on its own threads) until `done` holds.
  bool waitFor(const std::function<bool()>& done) {
    // Gives up after 20 seconds and returns false, so callers must check the result.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that ran out of work is stopped, and polling it again would run nothing
      // until it is restarted.
      io.restart();
      // Sleeps only when no handler was ready, so bursts of work run without delay and an idle
      // loop does not spin.
      if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Turns a coroutine into a blocking call: starts it, pumps the loop until it ends, then rethrows
  // its error or moves its value out. For void operations the last line compiles to nothing.
  template <typename T>
  T awaitNow(boost::asio::awaitable<T> operation) {
    auto outcome = marrobel::testing::start(io, std::move(operation));
    if (!waitFor([&] { return outcome->done; })) throw std::runtime_error("the operation did not end");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  std::vector<boost::json::object> signalsSent() const {
    std::vector<boost::json::object> out;
    for (const auto& sent : messenger.sentOf("signal")) out.push_back(sent.message.at("signal").as_object());
    return out;
  }

  std::shared_ptr<PeerConnection> offerer;
};

TEST_F(ReceiverPeerTest, CandidatesBeforeTheOfferWaitAndTheControlChannelSteersTheTask) {
  offerAndAccept(kSender, "t1", 2);
  ASSERT_EQ(receiver->activeTask->status, Status::connecting);

  offerer = awaitNow(PeerConnection::create(io, webrtc_test::loopbackConfig()));
  std::vector<IceCandidate> candidates;
  // The handler is set before the local description, because setting that description starts the
  // gathering of candidates.
  offerer->onIceCandidate([&](IceCandidate candidate) { candidates.push_back(std::move(candidate)); });
  // Both channels exist before the offer is made; an offer without any channel or track would have
  // no section to negotiate.
  auto control = awaitNow(offerer->createDataChannel("control"));
  auto data = awaitNow(offerer->createDataChannel("data"));
  const SessionDescription offer = awaitNow(offerer->createOffer());
  awaitNow(offerer->setLocalDescription(offer));
  ASSERT_TRUE(waitFor([&] { return !candidates.empty(); }));

  // The candidates first, then the offer.
  for (const IceCandidate& candidate : candidates) {
    Signal signal;
    signal.taskId = "t1";
    boost::json::object line{{"candidate", candidate.candidate}};
    if (candidate.sdpMid) line["sdpMid"] = *candidate.sdpMid;
    if (candidate.sdpMLineIndex) line["sdpMLineIndex"] = *candidate.sdpMLineIndex;
    signal.signal = boost::json::object{{"candidate", line}};
    // No description has been sent yet, so the receiver has to hold these candidates until it can
    // apply them.
    messenger.emit(fromPeer(kSender, signal));
  }
  Signal description;
  description.taskId = "t1";
  description.signal =
      boost::json::object{{"description", boost::json::object{{"sdp", offer.sdp}, {"type", "offer"}}}};
  messenger.emit(fromPeer(kSender, description));

  // The answer comes back as a signal; the receiver's own candidates follow it.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& signal : signalsSent()) {
      if (signal.contains("description")) return true;
    }
    return false;
  }));
  EXPECT_EQ(peersMade, 1);
  // Counts descriptions, so a second answer would fail the test as surely as a missing one.
  std::size_t applied = 0;
  for (const auto& signal : signalsSent()) {
    if (!signal.contains("description")) continue;
    const auto& answer = signal.at("description").as_object();
    EXPECT_EQ(answer.at("type").as_string(), "answer");
    SessionDescription remote{std::string(answer.at("type").as_string()),
                              std::string(answer.at("sdp").as_string())};
    // The answer must be applied before the receiver's candidates are added below, since a
    // candidate needs a remote description to belong to.
    awaitNow(offerer->setRemoteDescription(remote));
    ++applied;
  }
  ASSERT_EQ(applied, 1u);
  // Kept outside the predicate, so each signal is handled once however often the predicate runs,
  // and signals that arrive later are picked up on the next pass.
  std::size_t added = 0;
  ASSERT_TRUE(waitFor([&] {
    // A copy is taken because adding a candidate pumps the loop, during which the messenger may
    // record more signals.
    const auto signals = signalsSent();
    for (; added < signals.size(); ++added) {
      if (!signals[added].contains("candidate")) continue;
      const auto& line = signals[added].at("candidate").as_object();
      IceCandidate candidate{std::string(line.at("candidate").as_string()), std::nullopt, std::nullopt};
      // Both keys must be present, as a missing one makes at() throw; a null value leaves the
      // field empty.
      if (line.at("sdpMid").is_string()) candidate.sdpMid = std::string(line.at("sdpMid").as_string());
      if (line.at("sdpMLineIndex").is_int64()) {
        candidate.sdpMLineIndex = static_cast<int>(line.at("sdpMLineIndex").as_int64());
      }
      awaitNow(offerer->addIceCandidate(candidate));
    }
    return control->state() == DataChannelState::open && data->state() == DataChannelState::open;
  }));

  // The sender pauses and resumes over its control channel.
  awaitNow(control->sendText(
      boost::json::serialize(boost::json::object{{"type", "sender_paused"}, {"taskId", "t1"}})));
  ASSERT_TRUE(waitFor([&] { return receiver->activeTask->status == Status::paused; }));
  ASSERT_TRUE(waitFor([&] { return receiver->canResumeLiveTask("t1"); }));
  awaitNow(control->sendText(
      boost::json::serialize(boost::json::object{{"type", "sender_resumed"}, {"taskId", "t1"}})));
  ASSERT_TRUE(waitFor([&] { return receiver->activeTask->status == Status::transferring; }));

  // A local pause goes back on the control channel.
  std::vector<std::string> received;
  // Listening starts before the pause, so the message cannot slip past.
  control->onMessage([&](DataChannelMessage message) { received.emplace_back(message.text()); });
  awaitNow(receiver->pause());
  // (receiver_ready may be among the messages: it goes out once both channels are open.)
  ASSERT_TRUE(waitFor([&] {
    return std::any_of(received.begin(), received.end(), [](const std::string& text) {
      return text.find("\"receiver_paused\"") != std::string::npos;
    });
  }));
}

}  // namespace
}  // namespace marrobel::receiving::testing

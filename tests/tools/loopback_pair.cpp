/*
 * Joins two signaling clients in one process over the loopback address and drives both on a single
 * io_context. Their work proceeds only while a method here turns that loop. connect() comes first
 * and waits in real time through runUntil(); advance() and advanceUntil() move the pair's own
 * clock and let settle() run what follows.
 */
#include "tools/loopback_pair.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/services/peer/peer_socket.hpp"
#include "app/utils/async.hpp"
#include "unit/signaling/signaling_client_test_access.hpp"
#include "unit/signaling/signaling_loopback.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::harness {

using namespace std::chrono_literals;

using signaling::test::identityAt;
using signaling::test::loopbackOptions;

LoopbackPair::LoopbackPair()
    : senderIdentity_(identityAt(1, clock)), receiverIdentity_(identityAt(2, clock)) {
  broadcastSink_.open(boost::asio::ip::udp::v4());
  // Port 0 has the system pick a free port, which is read back and given to both clients.
  broadcastSink_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto sinkPort = broadcastSink_.local_endpoint().port();
  sender_ = std::make_unique<SignalingClient>(io.get_executor(), clock, "Sending device", senderIdentity_,
                                              kSenderId, loopbackOptions(sinkPort));
  receiver_ = std::make_unique<SignalingClient>(io.get_executor(), clock, "Receiving device",
                                                receiverIdentity_, kReceiverId, loopbackOptions(sinkPort));
}

LoopbackPair::~LoopbackPair() {
  // The disposed clients close their peer sockets in the background; the loop runs until they have.
  std::vector<std::shared_ptr<PeerSocket>> sockets;
  // The sockets are collected before the resets because the clients can no longer be asked
  // afterwards. Without an open connection the list stays empty and the wait ends at once.
  for (auto [client, peer] : {std::pair{sender_.get(), kReceiverId}, std::pair{receiver_.get(), kSenderId}}) {
    if (auto connection = SignalingClientTestAccess::connections(*client).openConnectionFor(peer)) {
      sockets.push_back(connection->socket);
    }
  }
  sender_.reset();
  receiver_.reset();
  (void)runUntil(
      [&] { return std::none_of(sockets.begin(), sockets.end(), [](const auto& s) { return s->isOpen(); }); },
      5s);
  clock.runReady();
}

bool LoopbackPair::connect() {
  spawnLogged(io.get_executor(), sender_->connect(), "Sender connect");
  spawnLogged(io.get_executor(), receiver_->connect(), "Receiver connect");
  // The receiver's discovery port is dereferenced below, so both clients must be online first.
  if (!runUntil([&] {
        return sender_->status() == SignalingStatus::online && receiver_->status() == SignalingStatus::online;
      })) {
    return false;
  }
  // The sender has the smaller identifier, so it dials as soon as the receiver answers its discover.
  sender_->requestReceivers("127.0.0.1", *receiver_->discoveryPort());
  return runUntil([&] {
    return sender_->hasOpenConnectionFor(kReceiverId) && receiver_->hasOpenConnectionFor(kSenderId);
  });
}

bool LoopbackPair::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this.
    io.restart();
    io.run_for(1ms);
  }
  return true;
}

// Time moves in whole steps and can pass the limit: a step of 400 ms with a limit of 1 s moves
// three times, to 1.2 s, before giving up. The step must be above zero.
bool LoopbackPair::advanceUntil(const std::function<bool()>& done, Duration step, Duration limit) {
  Duration moved = Duration::zero();
  settle();
  while (!done()) {
    if (moved >= limit) return false;
    advance(step);
    moved += step;
  }
  return true;
}

void LoopbackPair::advance(Duration duration) {
  clock.advance(duration);
  settle();
}

void LoopbackPair::settle() {
  // Loopback delivers within microseconds; a few quiet turns in a row mean nothing is under way.
  int quietTurns = 0;
  // This bound is real time: a loop that stays busy is left after 30 s, and the caller is not
  // told.
  const auto guardEnd = std::chrono::steady_clock::now() + 30s;
  while (quietTurns < 10 && std::chrono::steady_clock::now() < guardEnd) {
    io.restart();
    quietTurns = io.run_for(1ms) == 0 ? quietTurns + 1 : 0;
  }
}

}  // namespace marrobel::harness

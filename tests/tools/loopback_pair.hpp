#pragma once

// Two signaling clients in one process, on loopback, sharing one core loop and one manual clock: a sending
// device and a receiving device, each with an identity of its own, that have found each other and proved
// their keys on one authenticated connection. Tests put the product's sender on one and a receiver (the
// receiver double, later the real receiver) on the other.
//
// Time moves only when the test moves it; sockets need the loop to run in real time, so every wait runs it
// until something observable has happened, bounded by real time only as a guard against a hang.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/services/identity/device_identity_service.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/clock.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::harness {

class LoopbackPair {
 public:
  static constexpr const char* kSenderId = "peer-a";
  static constexpr const char* kReceiverId = "peer-b";

  LoopbackPair();
  // Ends both clients and runs the loop until their sockets have closed. Whatever subscribed to a client
  // (a receiver double, a sender) must be gone before.
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // Brings both clients online and connects them: the sender asks the receiver's discovery port, the
  // receiver answers, the sender dials, and both prove their keys. False when that has not happened within
  // the real-time guard.
  [[nodiscard]] bool connect();

  // Runs the loop, without moving time, until `done` holds; false when `limit` of real time passes first.
  [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Moves the manual clock by `step` at a time, running the loop between steps until it is idle, until
  // `done` holds; false when `limit` of clock time has passed first. For flows whose messages wait on timers.
  [[nodiscard]] bool advanceUntil(const std::function<bool()>& done, Duration step, Duration limit);
  // Moves the manual clock by `duration` in one step, then runs the loop until it is idle.
  void advance(Duration duration);
  // Runs the loop until no handler has run for a few milliseconds of real time.
  void settle();

  SignalingClient& sender() { return *sender_; }
  SignalingClient& receiver() { return *receiver_; }
  const DeviceIdentityService& senderIdentity() const { return senderIdentity_; }
  const DeviceIdentityService& receiverIdentity() const { return receiverIdentity_; }

  boost::asio::io_context io;
  ManualClock clock{io};

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io.get_executor()};
  // Takes the discover broadcasts, so that nothing reaches the real network.
  boost::asio::ip::udp::socket broadcastSink_{io};
  DeviceIdentityService senderIdentity_;
  DeviceIdentityService receiverIdentity_;
  std::unique_ptr<SignalingClient> sender_;
  std::unique_ptr<SignalingClient> receiver_;
};

}  // namespace marrobel::harness

#pragma once

// How a test sets up a signaling client on loopback: its network options and an identity that signs at the
// test's clock. For the signaling tests and the test tools that play a device alike; no test framework here.

#include <cstdint>

#include "app/services/identity/device_identity_service.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling::test {

// A client on 127.0.0.1 only, on ports the system picks, whose discover broadcasts go to `broadcastPort` on
// loopback (a socket of the test's) instead of any interface, so that nothing reaches the real network.
inline SignalingNetworkOptions loopbackOptions(std::uint16_t broadcastPort) {
  SignalingNetworkOptions options;
  options.bindAddress = "127.0.0.1";
  options.httpPort = 0;
  options.discoveryPort = 0;
  options.broadcastAddress = "127.0.0.1";
  options.broadcastPort = broadcastPort;
  options.interfaceBroadcasts = false;
  return options;
}

// A fixed identity per seed byte that signs at `clock`'s time, which is the time another client on the same
// manual clock checks signatures against.
inline DeviceIdentityService identityAt(std::uint8_t seedByte, Clock& clock) {
  Bytes seed(32, seedByte);
  return DeviceIdentityService::fromSeed(seed, [&clock] { return toDateTime(clock.systemNow()); });
}

}  // namespace marrobel::signaling::test

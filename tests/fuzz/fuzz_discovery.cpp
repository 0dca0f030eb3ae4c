// Discovery datagrams as the discovery socket hands them over: parsing, then the peer-table update. The
// client is offline (no socket is bound), so a "discover" gets no answer and nothing touches the network;
// prewarming dials go to a hook that records them.
//
// Input: datagrams, one per line; datagram i comes from 192.0.2.(i % 4) port 40000 + i.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <set>
#include <string>

#include "app/services/identity/device_identity_service.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "fuzz_support.hpp"
#include "unit/signaling/signaling_client_test_access.hpp"

#include "app/services/signaling/imports.hpp"

using namespace marrobel;
using namespace marrobel::signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DeviceIdentityService identity = DeviceIdentityService::fromSeed(Bytes(32, 0x11));
  boost::asio::io_context io;
  ManualClock clock(io);
  {
    SignalingClient client(io.get_executor(), clock, "Fuzz", identity, "self-instance");
    SignalingClientTestAccess::setDialHook(client, [](const std::string&) {});
    fuzz::FuzzReader in(data, size);
    for (int i = 0; !in.empty() && i < 64; ++i) {
      const std::string datagram(in.line());
      SignalingClientTestAccess::handleDatagram(client, datagram, "192.0.2." + std::to_string(i % 4),
                                                40000 + i);
    }
    const auto peers = SignalingClientTestAccess::peerKeys(client);
    FUZZ_CHECK(peers.size() <= SignalingClient::maxPeers);
    std::set<std::string> ids;
    for (const auto& [instanceId, deviceKey, publicKey] : peers) {
      // One record per instance, never this device, and only announcements whose device key is derived
      // from their public key are remembered.
      FUZZ_CHECK(!instanceId.empty() && instanceId != "self-instance");
      FUZZ_CHECK(ids.insert(instanceId).second);
      FUZZ_CHECK(deviceKey == DeviceIdentityService::keyIdForPublicKey(publicKey));
    }
    client.dispose();
  }
  io.run();
  return 0;
}

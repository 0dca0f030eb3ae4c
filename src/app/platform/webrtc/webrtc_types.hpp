#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/bytes.hpp"

namespace marrobel::webrtc {

// A session description as it travels over signaling: "type" is "offer", "pranswer", "answer" or "rollback".
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// One trickled ICE candidate. `candidate` is the candidate line ("candidate:1 1 UDP ..."); the media is named
// by `sdpMLineIndex` or, failing that, by `sdpMid`.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
};

// One statistics report: identifier, W3C type ("transport", "candidate-pair", "local-candidate",
// "data-channel" ...) and the values under their W3C names ("selectedCandidatePairId", "bytesSent" ...).
struct StatsReport {
  std::string id;
  std::string type;
  boost::json::object values;
};

enum class PeerConnectionState { newState, connecting, connected, disconnected, failed, closed };
enum class DataChannelState { connecting, open, closing, closed };

// The lower-case names ("new", "connecting", "connected" ...).
std::string_view toString(PeerConnectionState state);
std::string_view toString(DataChannelState state);

struct PeerConnectionConfig {
  // Addresses to gather host candidates on. Empty: every interface address of the machine (the ICE agent
  // never gathers loopback addresses; tests name 127.0.0.1 here). No ICE servers are ever used: the
  // connection stays on the local network.
  std::vector<std::string> localAddresses;
};

// Options of a data channel. The defaults are an ordered, fully reliable channel announced in band.
struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;     // none: no retransmission limit
  std::optional<int> maxPacketLifeTime;  // none: no lifetime limit (milliseconds)
  std::string protocol;
  // true: both ends create the channel with the same identifier and nothing is announced in band.
  bool negotiated = false;
  std::optional<int> id;
};

// A whole message of a data channel.
struct DataChannelMessage {
  bool binary = true;
  Bytes data;
  std::string_view text() const { return asText(data); }
};

// The media identifiers ("a=mid:") of the media sections of a session description, in m-line order; an empty
// string for a section without one.
std::vector<std::string> sdpMediaIds(std::string_view sdp);

}  // namespace marrobel::webrtc

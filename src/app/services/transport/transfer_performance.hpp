#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/webrtc/webrtc_types.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

// The figures a running transfer shows; published by the sender and the receiver, drawn by the screens.
struct TransferPerformance {
  double bytesPerSecond = 0;
  std::optional<double> roundTripTimeMs;
  std::optional<double> availableOutgoingBitrate;  // bits per second, as the WebRTC statistics report it
  std::int64_t bufferedBytes = 0;                  // queued and not yet delivered; 0 where unknown
  std::optional<std::string> pathLabel;

  // Before the first figures and after a session: rate 0, nothing buffered, nothing else known.
  static TransferPerformance idle() { return {}; }

  bool operator==(const TransferPerformance&) const = default;
};

// What a peer connection's statistics say about a transfer.
struct WebRtcRawPerformance {
  std::optional<std::int64_t> bytes;  // data-channel bytes sent (or received) so far
  std::optional<double> roundTripTimeMs;
  std::optional<double> availableOutgoingBitrate;
  std::optional<std::string> pathLabel;  // e.g. "Wi‑Fi · UDP · host → srflx"

  bool operator==(const WebRtcRawPerformance&) const = default;
};

// Condenses statistics reports: the selected candidate pair, the data-channel byte count (sent when
// `outgoing`, else received), the round-trip time, the available bitrate and a label of the network path.
// Throws FormatError when a candidate identifier is present but not text; callers ignore failed reads.
WebRtcRawPerformance readWebRtcPerformance(const std::vector<StatsReport>& reports, bool outgoing);

}  // namespace marrobel::transport

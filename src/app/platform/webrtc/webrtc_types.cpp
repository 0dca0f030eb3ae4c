/*
 * Gives the connection and channel states their wire-style names and reads the media identifiers
 * out of session description text. All three functions are stateless.
 */
#include "app/platform/webrtc/webrtc_types.hpp"

namespace marrobel::webrtc {

std::string_view toString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::newState:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  return "unknown";
}

std::string_view toString(DataChannelState state) {
  switch (state) {
    case DataChannelState::connecting:
      return "connecting";
    case DataChannelState::open:
      return "open";
    case DataChannelState::closing:
      return "closing";
    case DataChannelState::closed:
      return "closed";
  }
  return "unknown";
}

// Each "m=" line opens an entry and the first "a=mid:" after it fills that entry, so
// "m=application 9", "a=mid:0", "m=audio 9" gives {"0", ""}. An "a=mid:" before the first "m=" is
// skipped. Lines may end in CRLF or LF, and the last one needs no line end.
std::vector<std::string> sdpMediaIds(std::string_view sdp) {
  std::vector<std::string> mids;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty() && mids.back().empty()) {
      mids.back() = std::string(line.substr(6));
    }
    pos = end + 1;
  }
  return mids;
}

}  // namespace marrobel::webrtc

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/webrtc_types.hpp"

namespace marrobel::webrtc {

// A WebRTC peer connection for data channels only, over GStreamer's webrtcbin, with no ICE servers (host
// candidates on the local network). Core-loop only: every operation is awaited on the core loop given at
// creation and every callback arrives there. GStreamer's own threads never wait for the core loop, and the
// calls that may block (start, channel creation, descriptions, statistics, teardown) run on a GStreamer
// worker thread, so the core loop never waits for them either.
//
// Closing (or destroying) the connection fails every pending operation with PlatformError
// "peer_connection_closed", closes its channels without callbacks, and delivers no callback afterwards.
// Failures are PlatformError with codes naming the peer connection or the data channel.
class PeerConnection {
 public:
  struct Impl;
  static boost::asio::awaitable<std::shared_ptr<PeerConnection>> create(boost::asio::io_context& core,
                                                                        PeerConnectionConfig config = {});
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  // Tears down in the background; no callback after this.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The offerer needs at least one channel before it creates its offer. A channel negotiated out of band is
  // created by both ends with the same identifier, at the answerer before it sets the remote description.
  boost::asio::awaitable<std::shared_ptr<DataChannel>> createDataChannel(std::string label,
                                                                         DataChannelInit init = {});
  boost::asio::awaitable<SessionDescription> createOffer();
  boost::asio::awaitable<SessionDescription> createAnswer();
  boost::asio::awaitable<void> setLocalDescription(SessionDescription description);
  boost::asio::awaitable<void> setRemoteDescription(SessionDescription description);
  // Candidates that arrive before the remote description are held by the stack until it is set. An empty
  // candidate line (end of candidates) is ignored.
  boost::asio::awaitable<void> addIceCandidate(IceCandidate candidate);
  // The statistics reports, with a "data-channel" report per channel ever opened on this connection counting
  // its messages and bytes (the stack counts none for data channels).
  boost::asio::awaitable<std::vector<StatsReport>> getStats();
  // Completes when the stack has stopped.
  boost::asio::awaitable<void> close();

  PeerConnectionState connectionState() const;

  // Each local candidate with a candidate line.
  void onIceCandidate(std::function<void(IceCandidate)> callback);
  void onConnectionStateChange(std::function<void(PeerConnectionState)> callback);
  // Each channel that the remote end announces in band.
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

 private:
  std::shared_ptr<Impl> impl_;
};

namespace detail {
// GStreamer pipelines and webrtcbin elements of connections that are not yet finalized: every reference the
// adapter took is released once a dropped connection's teardown has run.
int liveNativeObjects();
}  // namespace detail

}  // namespace marrobel::webrtc

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

// One WebSocket of a peer connection, dialled or accepted. The WebSocket library stays behind this type.
// Writes and the close are serialised inside: they go out in the order they were started, one at a time,
// while one reader reads. Lives on the core loop.
class PeerSocket : public std::enable_shared_from_this<PeerSocket> {
 public:
  struct Impl;
  explicit PeerSocket(std::unique_ptr<Impl> impl);
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Opens "ws://address:port/path". The caller bounds the wait (the socket layer's own limits are far
  // longer). Throws SocketError.
  static boost::asio::awaitable<std::shared_ptr<PeerSocket>> dial(boost::asio::any_io_executor executor,
                                                                  std::string address, int port,
                                                                  std::string path = "/ws");

  struct Message {
    std::string data;  // empty when tooLarge
    bool binary = false;
    bool tooLarge = false;  // longer than the reader's limit: read to its end and dropped
    std::size_t size = 0;   // bytes received
  };
  // The next message; messages longer than `limit` are read to their end without being kept, so the
  // connection survives them. None once the stream has ended (closed by either side or failed).
  boost::asio::awaitable<std::optional<Message>> read(std::size_t limit);
  // Sends one text frame. Throws SocketError (also when the socket is closing).
  boost::asio::awaitable<void> writeText(std::string text);
  // Sends a close frame with `code` and `reason` after the writes already started, then shuts the socket.
  // Writes not yet started are dropped. Never throws; a second call only waits for the first.
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason);
  // Shuts the TCP connection at once, without a close frame.
  void abort();

  // Keep-alive: a ping after `interval` without traffic; a peer silent for another interval is dropped.
  void setPingInterval(Duration interval);
  bool isOpen() const;
  const std::optional<std::string>& remoteAddress() const;
  // The close frame the peer sent, once the stream has ended with one.
  std::optional<std::pair<std::uint16_t, std::string>> peerCloseReason() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrobel::peer

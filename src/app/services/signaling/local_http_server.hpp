#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/services/peer/connection_admission.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::peer {
class PeerSocket;
}  // namespace marrobel::peer

namespace marrobel::signaling {

// One request to the local HTTP server and its response. The header has been read when a handler gets it;
// the body is read on demand, so a handler can stream it. The response is written in this order: status and
// headers (until the first write or close), body chunks, close.
class LocalHttpRequest {
 public:
  virtual ~LocalHttpRequest() = default;

  virtual const std::string& method() const = 0;
  // The request target as received: path and query.
  virtual const std::string& target() const = 0;
  // The target up to its "?".
  std::string path() const;
  // A request header (names compared without regard to case), or nullopt.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The numeric address of the connection's other end, when known.
  virtual const std::optional<std::string>& remoteAddress() const = 0;
  // The announced body length, or nullopt (chunked or no body).
  virtual std::optional<std::uint64_t> contentLength() const = 0;
  // The next piece of the body (at most `maxBytes`); empty once the body has ended. Throws SocketError.
  virtual boost::asio::awaitable<Bytes> readBody(std::size_t maxBytes = 65536) = 0;

  // Whether this request asks for a WebSocket upgrade.
  virtual bool isWebSocketUpgrade() const = 0;
  // Completes the upgrade; the socket then belongs to the returned WebSocket and this response counts as
  // closed. Throws SocketError when the handshake fails.
  virtual boost::asio::awaitable<std::shared_ptr<PeerSocket>> acceptWebSocket() = 0;

  // Response. Setters throw StateError once the headers have gone out.
  virtual bool headersSent() const = 0;
  virtual bool isClosed() const = 0;
  virtual void setStatus(int status) = 0;
  virtual void setHeader(std::string name, std::string value) = 0;
  void setContentType(std::string value) { setHeader("content-type", std::move(value)); }
  // With a length the body is sent as is; without one it is sent chunked.
  virtual void setContentLength(std::uint64_t length) = 0;
  // Sends the headers first when they have not gone out. Throws SocketError.
  virtual boost::asio::awaitable<void> write(ByteSpan chunk) = 0;
  // Ends the response (headers first when needed). Throws SocketError.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The device's local HTTP server on one TCP port of all IPv4 interfaces. One request per connection; every
// request goes to the request handler. A request head must arrive within 10 seconds of the connection; the
// connections still waiting for theirs are capped (in all and per remote address), the one idle longest
// closed to make room. A failed accept never stops the server: it pauses briefly and goes on.
class LocalHttpServer : public std::enable_shared_from_this<LocalHttpServer> {
 public:
  using RequestHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<LocalHttpRequest>)>;
  using Limits = peer::ConnectionAdmission::Limits;

  // Binds and listens; port 0 takes any free port. `clock` times the request heads. Throws SocketError.
  static std::shared_ptr<LocalHttpServer> bind(boost::asio::any_io_executor executor, Clock& clock,
                                               const std::string& address, std::uint16_t port,
                                               Limits limits = {});
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const;
  // Starts accepting. `onRequest` runs once per request.
  void start(RequestHandler onRequest);
  // Connections whose request head has not arrived yet.
  std::size_t waitingConnectionCount() const;
  // Stops accepting and ends every open request (their sockets are shut). Idempotent.
  void close();
  bool isOpen() const;

  struct Impl;

 private:
  explicit LocalHttpServer(std::shared_ptr<Impl> impl);
  // Shared with the accept loop and the open connections, which outlive a dropped server only until it
  // closes.
  std::shared_ptr<Impl> impl_;
};

}  // namespace marrobel::signaling

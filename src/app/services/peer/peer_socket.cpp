#include "app/services/peer/peer_socket.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/services/peer/peer_socket_beast.hpp"
#include "app/utils/errors.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Limits of the socket layer itself; the connection layer's own time-outs are shorter.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr auto kCloseLimit = std::chrono::seconds(5);
constexpr std::size_t kReadChunk = 64 * 1024;

[[noreturn]] void throwSocketError(const std::string& what, const beast::error_code& error) {
  throw SocketError(what + ": " + error.message(), error.value());
}

}  // namespace

struct PeerSocket::Impl {
  Impl(beast::tcp_stream stream, std::optional<std::string> address)
      : ws(std::move(stream)),
        remoteAddress(std::move(address)),
        writes(ws.get_executor(), "peer socket writes") {
    ws.read_message_max(0);  // the reader enforces its own limit without failing the connection
  }

  void shut() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws;
  std::optional<std::string> remoteAddress;
  SerialQueue writes;
  bool closing = false;
  bool ended = false;
  bool closeStarted = false;
  Completer<void> closeDone;
  std::optional<std::pair<std::uint16_t, std::string>> peerClose;
};

PeerSocket::PeerSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerSocket::~PeerSocket() {
  impl_->shut();
}

asio::awaitable<std::shared_ptr<PeerSocket>> PeerSocket::dial(asio::any_io_executor executor,
                                                              std::string address, int port,
                                                              std::string path) {
  beast::error_code error;
  const auto ip = asio::ip::make_address(address, error);
  if (error) throwSocketError("Invalid peer address " + address, error);
  if (port < 1 || port > 65535) throw SocketError("Invalid peer port " + std::to_string(port));
  beast::tcp_stream stream(executor);
  stream.expires_after(kHandshakeLimit);
  co_await stream.async_connect(tcp::endpoint(ip, static_cast<std::uint16_t>(port)),
                                asio::redirect_error(asio::use_awaitable, error));
  if (error) throwSocketError("Connecting to the peer failed", error);
  stream.expires_never();
  auto impl = std::make_unique<Impl>(std::move(stream), address);
  websocket::stream_base::timeout timeout;
  timeout.handshake_timeout = kHandshakeLimit;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  impl->ws.set_option(timeout);
  const std::string host =
      ip.is_v6() ? "[" + address + "]:" + std::to_string(port) : address + ":" + std::to_string(port);
  co_await impl->ws.async_handshake(host, path, asio::redirect_error(asio::use_awaitable, error));
  if (error) throwSocketError("WebSocket upgrade failed", error);
  co_return std::make_shared<PeerSocket>(std::move(impl));
}

asio::awaitable<std::shared_ptr<PeerSocket>> acceptPeerSocket(
    beast::tcp_stream stream, beast::http::request<beast::http::empty_body> request,
    std::optional<std::string> remoteAddress) {
  stream.expires_never();
  auto impl = std::make_unique<PeerSocket::Impl>(std::move(stream), std::move(remoteAddress));
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Nothing in the answer names the library or its version. The library adds its own name to an answer
  // without the field, so the field stays, empty.
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(beast::http::field::server, ""); }));
  beast::error_code error;
  co_await impl->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
  if (error) throwSocketError("WebSocket upgrade failed", error);
  co_return std::make_shared<PeerSocket>(std::move(impl));
}

asio::awaitable<std::optional<PeerSocket::Message>> PeerSocket::read(std::size_t limit) {
  auto self = shared_from_this();
  Impl& impl = *impl_;
  if (impl.ended) co_return std::nullopt;
  Message out;
  beast::flat_buffer buffer;
  do {
    beast::error_code error;
    const std::size_t received = co_await impl.ws.async_read_some(
        buffer, kReadChunk, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      impl.ended = true;
      if (error == websocket::error::closed) {
        const auto& reason = impl.ws.reason();
        impl.peerClose.emplace(static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str()));
      }
      co_return std::nullopt;
    }
    out.size += received;
    if (!out.tooLarge && out.size > limit) {
      out.tooLarge = true;
      std::string().swap(out.data);
    }
    if (!out.tooLarge) out.data += beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
  } while (!impl.ws.is_message_done());
  out.binary = impl.ws.got_binary();
  co_return out;
}

asio::awaitable<void> PeerSocket::writeText(std::string text) {
  if (impl_->closing) throw SocketError("The peer socket is closing");
  auto self = shared_from_this();
  auto job = [self, text = std::move(text)]() -> asio::awaitable<void> {
    Impl& impl = *self->impl_;
    if (impl.closing || impl.ended || !impl.ws.is_open()) throw SocketError("The peer socket is closed");
    impl.ws.text(true);
    beast::error_code error;
    co_await impl.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
    if (error) throwSocketError("Writing to the peer failed", error);
  };
  co_await impl_->writes.enqueue(std::move(job));
}

asio::awaitable<void> PeerSocket::close(std::uint16_t code, std::string reason) {
  auto self = shared_from_this();
  if (impl_->closeStarted) {
    co_await impl_->closeDone.wait();
    co_return;
  }
  impl_->closeStarted = true;
  impl_->closing = true;
  auto job = [self, code, reason = std::move(reason)]() -> asio::awaitable<void> {
    Impl& impl = *self->impl_;
    if (impl.ws.is_open() && !impl.ended) {
      websocket::stream_base::timeout timeout;
      timeout.handshake_timeout = kCloseLimit;
      timeout.idle_timeout = websocket::stream_base::none();
      timeout.keep_alive_pings = false;
      impl.ws.set_option(timeout);
      beast::error_code ignored;
      co_await impl.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                   asio::redirect_error(asio::use_awaitable, ignored));
    }
    impl.shut();
  };
  try {
    co_await impl_->writes.enqueue(std::move(job));
  } catch (...) {
    impl_->shut();
  }
  impl_->closeDone.tryComplete();
}

void PeerSocket::abort() {
  impl_->closing = true;
  impl_->shut();
}

void PeerSocket::setPingInterval(Duration interval) {
  websocket::stream_base::timeout timeout;
  timeout.handshake_timeout = kCloseLimit;
  // A ping goes out after half the idle time of silence; the peer is dropped after the whole of it.
  timeout.idle_timeout = interval * 2;
  timeout.keep_alive_pings = true;
  impl_->ws.set_option(timeout);
}

bool PeerSocket::isOpen() const {
  return !impl_->closing && !impl_->ended && impl_->ws.is_open();
}

const std::optional<std::string>& PeerSocket::remoteAddress() const {
  return impl_->remoteAddress;
}

std::optional<std::pair<std::uint16_t, std::string>> PeerSocket::peerCloseReason() const {
  return impl_->peerClose;
}

}  // namespace marrobel::peer

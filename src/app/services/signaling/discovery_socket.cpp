/*
 * Wraps one non-blocking IPv4 UDP socket so that failed sends come back as numbers, while binding
 * and receiving throw. The object is handed out only after every setup step has succeeded. From
 * then on a send finishes at once, and a receive suspends its coroutine until a datagram arrives
 * or the socket is closed. Received data passes through one buffer per socket, so only one receive
 * may be pending at a time.
 */
#include "app/services/signaling/discovery_socket.hpp"

#include <array>
#include <cerrno>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/utils/errors.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace asio = boost::asio;
using asio::ip::udp;

struct DiscoverySocket::Impl {
  explicit Impl(asio::any_io_executor executor) : socket(std::move(executor)) {}
  udp::socket socket;
  std::uint16_t port = 0;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::array<char, 65536> buffer{};
};

namespace {
[[noreturn]] void throwSocketError(const std::string& what, const boost::system::error_code& error) {
  throw SocketError(what + ": " + error.message(), error.value());
}
}  // namespace

DiscoverySocket::DiscoverySocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DiscoverySocket::~DiscoverySocket() = default;

std::shared_ptr<DiscoverySocket> DiscoverySocket::bind(asio::any_io_executor executor,
                                                       const std::string& address, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  boost::system::error_code error;
  auto ip = asio::ip::make_address_v4(address, error);
  if (error) throwSocketError("Invalid discovery address " + address, error);
  impl->socket.open(udp::v4(), error);
  if (error) throwSocketError("Could not open the discovery socket", error);
  // No SO_REUSEADDR: a port another program holds must fail here.
  impl->socket.bind(udp::endpoint(ip, port), error);
  if (error) throwSocketError("Could not bind " + address + ":" + std::to_string(port), error);
  impl->socket.set_option(asio::socket_base::broadcast(true), error);
  if (error) throwSocketError("Could not enable broadcast", error);
  // Without this, a send meeting a full socket buffer would hold up the calling thread; now it
  // returns the would-block error number instead.
  impl->socket.non_blocking(true, error);
  if (error) throwSocketError("Could not configure the discovery socket", error);
  // Read back from the socket because a requested port of 0 lets the system choose one.
  impl->port = impl->socket.local_endpoint(error).port();
  if (error) throwSocketError("Could not read the discovery port", error);
  return std::shared_ptr<DiscoverySocket>(new DiscoverySocket(std::move(impl)));
}

std::uint16_t DiscoverySocket::port() const {
  return impl_->port;
}

bool DiscoverySocket::isOpen() const {
  return impl_->socket.is_open();
}

int DiscoverySocket::send(std::string_view data, const std::string& address, std::uint16_t port) {
  if (!impl_->socket.is_open()) return EBADF;
  boost::system::error_code error;
  auto ip = asio::ip::make_address_v4(address, error);
  if (error) return EINVAL;
  impl_->socket.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(ip, port), 0, error);
  if (!error) return 0;
  // Only system-category values are errno numbers; a code of another category would be misread as
  // one, so it becomes EIO.
  return error.category() == boost::system::system_category() ? error.value() : EIO;
}

// The coroutine reaches its state through this object, so the caller must keep the object alive
// until the receive has ended, even after closing it.
asio::awaitable<DiscoverySocket::Datagram> DiscoverySocket::receive() {
  if (!impl_->socket.is_open()) throw SocketError("Discovery socket closed", ECANCELED);
  udp::endpoint from;
  boost::system::error_code error;
  std::size_t size = co_await impl_->socket.async_receive_from(
      asio::buffer(impl_->buffer), from, asio::redirect_error(asio::use_awaitable, error));
  // The socket may be closed after a datagram has arrived but before this coroutine resumes; the
  // second test reports that as closed too and drops the datagram.
  if (error == asio::error::operation_aborted || !impl_->socket.is_open()) {
    throw SocketError("Discovery socket closed", ECANCELED);
  }
  if (error) throwSocketError("Discovery receive failed", error);
  Datagram datagram;
  datagram.data.assign(impl_->buffer.data(), size);
  datagram.address = from.address().to_string();
  datagram.port = from.port();
  co_return datagram;
}

void DiscoverySocket::close() {
  boost::system::error_code ignored;
  // Ends a pending receive, which then throws with ECANCELED. Closing again does nothing.
  impl_->socket.close(ignored);
}

}  // namespace marrobel::signaling

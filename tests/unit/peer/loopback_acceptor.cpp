/*
 * Accepts loopback connections in one coroutine and gives each socket its own, which reads the
 * upgrade request, waits while the gate is closed, completes the handshake and passes the result
 * to the callback. These coroutines share ownership of the state, so it outlives the
 * LoopbackAcceptor, and the stopped flag tells them to finish. The state is changed without locks,
 * so one thread must run the io_context.
 */
#include "loopback_acceptor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include <vector>

#include "app/services/peer/peer_socket_beast.hpp"
#include "app/utils/async.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct LoopbackAcceptor::Impl {
  // Port 0 lets the system pick a free port, which port() reads back.
  explicit Impl(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  OnSocket onSocket;
  bool gateOpen = true;
  Completer<void> gate;
  int requests = 0;
  bool stopped = false;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<LoopbackAcceptor::Impl> impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  beast::error_code error;
  co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  // Counted before the gate, so a test can see that a request is being held.
  ++impl->requests;
  if (!impl->gateOpen) {
    // Waits on a local copy because setGateOpen can replace the member while this coroutine is
    // suspended.
    auto gate = impl->gate;
    co_await gate.wait();
  }
  // The destructor completes the gate too, so waking up can also mean shutdown.
  if (impl->stopped) co_return;
  std::optional<std::string> remote;
  // Read before the stream is moved away; on failure the address stays empty and the handshake
  // goes on.
  auto endpoint = stream.socket().remote_endpoint(error);
  if (!error) remote = endpoint.address().to_string();
  auto accepting = acceptPeerSocket(std::move(stream), std::move(request), remote);
  auto peerSocket = co_await std::move(accepting);
  if (!impl->stopped && impl->onSocket) impl->onSocket(peerSocket);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<LoopbackAcceptor::Impl> impl) {
  while (!impl->stopped) {
    beast::error_code error;
    tcp::socket socket =
        co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error || impl->stopped) co_return;
    asio::co_spawn(impl->acceptor.get_executor(), serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

LoopbackAcceptor::LoopbackAcceptor(asio::io_context& io, OnSocket onSocket)
    : impl_(std::make_shared<Impl>(io)) {
  impl_->onSocket = std::move(onSocket);
  asio::co_spawn(io, acceptLoop(impl_), asio::detached);
}

LoopbackAcceptor::~LoopbackAcceptor() {
  // Set before the gate completes, so that held requests end instead of being answered.
  impl_->stopped = true;
  impl_->onSocket = nullptr;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->gate.tryComplete();
}

std::uint16_t LoopbackAcceptor::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void LoopbackAcceptor::setGateOpen(bool open) {
  impl_->gateOpen = open;
  if (open) {
    impl_->gate.tryComplete();
  } else if (impl_->gate.isCompleted()) {
    // Only a completed gate is replaced; closing twice keeps the one that requests already wait
    // on.
    impl_->gate = Completer<void>();
  }
}

int LoopbackAcceptor::requestsSeen() const {
  return impl_->requests;
}

}  // namespace marrobel::testing

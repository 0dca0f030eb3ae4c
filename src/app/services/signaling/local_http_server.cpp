#include "app/services/signaling/local_http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "app/services/peer/connection_admission.hpp"
#include "app/services/peer/peer_socket.hpp"
#include "app/services/peer/peer_socket_beast.hpp"
#include "app/services/signaling/local_http_request_head.hpp"
#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// How long a connection may take to send its request header.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// The pause of the accept loop after a failed accept (descriptors run out, a transient network error), so
// that it neither spins nor gives up.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// The most one read of the head takes from the socket.
constexpr std::size_t kHeadReadChunk = 65536;
// The room the read buffer keeps for a request body: the parser reads at most what fits, so the buffer the
// head left (a few hundred bytes) would take a body in reads of that size.
constexpr std::size_t kBodyReadBuffer = 262144;
// How long, and for how many bytes, an answered request's unread body is still read and dropped before the
// connection closes.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = std::size_t{16} << 20;

struct Connection {
  Connection(std::uint64_t id, tcp::socket socket) : id(id), stream(std::move(socket)) {}
  const std::uint64_t id;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  RequestHeadParser parser;
  bool detached = false;  // the socket now belongs to a WebSocket
  TimerHandle headDeadline;

  void shut() {
    if (detached) return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

[[noreturn]] void throwSocketError(const std::string& what, const beast::error_code& error) {
  throw SocketError(what + ": " + error.message(), error.value());
}

// A client's WebSocket key is 16 bytes in base64: 22 digits of the alphabet and "==".
bool isWellFormedWebSocketKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

class RequestImpl final : public LocalHttpRequest {
 public:
  RequestImpl(std::shared_ptr<Connection> connection, std::optional<std::string> remoteAddress)
      : connection_(std::move(connection)),
        remoteAddress_(std::move(remoteAddress)),
        method_(connection_->parser.get().method_string()),
        target_(connection_->parser.get().target()) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  std::optional<std::string> header(std::string_view name) const override {
    const auto& fields = connection_->parser.get();
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
  }
  const std::optional<std::string>& remoteAddress() const override { return remoteAddress_; }
  std::optional<std::uint64_t> contentLength() const override {
    auto length = connection_->parser.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  asio::awaitable<Bytes> readBody(std::size_t maxBytes) override {
    auto connection = connection_;
    auto& parser = connection->parser;
    if (maxBytes == 0) maxBytes = 1;
    Bytes out(maxBytes);
    if (!continueSent_ && !parser.is_done()) {
      // A client that asked to be told before it sends its body gets the go-ahead once the body is wanted.
      continueSent_ = true;
      auto expect = header("expect");
      if (expect && beast::iequals(*expect, "100-continue") && !headersSent_) {
        co_await send(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
      }
    }
    if (connection->buffer.capacity() < kBodyReadBuffer) connection->buffer.reserve(kBodyReadBuffer);
    while (!parser.is_done()) {
      parser.get().body().data = out.data();
      parser.get().body().size = out.size();
      beast::error_code error;
      co_await http::async_read(connection->stream, connection->buffer, parser,
                                asio::redirect_error(asio::use_awaitable, error));
      if (error == http::error::need_buffer) error = {};
      if (error) throwSocketError("Reading the request body failed", error);
      std::size_t received = out.size() - parser.get().body().size;
      if (received > 0) {
        out.resize(received);
        co_return out;
      }
    }
    co_return Bytes{};
  }

  bool isWebSocketUpgrade() const override { return beast::websocket::is_upgrade(connection_->parser.get()); }

  asio::awaitable<std::shared_ptr<PeerSocket>> acceptWebSocket() override {
    if (headersSent_ || closed_) throw StateError("Response already started");
    // Refused here, with an answer of this server's own, whatever the WebSocket layer would refuse.
    if (!isWellFormedWebSocketKey(header("sec-websocket-key").value_or("")) ||
        connection_->parser.get().version() != 11 || header("sec-websocket-version").value_or("") != "13") {
      status_ = 400;
      co_await close();
      throw SocketError("WebSocket upgrade refused: malformed handshake");
    }
    closed_ = true;
    headersSent_ = true;
    auto connection = connection_;
    connection->detached = true;
    http::request<http::empty_body> request(connection->parser.get().base());
    auto accept = acceptPeerSocket(std::move(connection->stream), std::move(request), remoteAddress_);
    co_return co_await std::move(accept);
  }

  bool headersSent() const override { return headersSent_; }
  bool isClosed() const override { return closed_; }
  void setStatus(int status) override {
    requireHeadersOpen();
    if (status < 100 || status > 999)
      throw ArgumentError("status", "Not an HTTP status: " + std::to_string(status));
    status_ = status;
  }
  void setHeader(std::string name, std::string value) override {
    requireHeadersOpen();
    for (char c : name + value) {
      if (c == '\r' || c == '\n') throw ArgumentError("header", "Line breaks are not allowed in headers");
    }
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void setContentLength(std::uint64_t length) override {
    requireHeadersOpen();
    contentLength_ = length;
  }

  asio::awaitable<void> write(ByteSpan chunk) override {
    if (closed_) throw StateError("Response already closed");
    if (!headersSent_) co_await sendHeaders();
    if (chunk.empty()) co_return;
    if (contentLength_) {
      if (chunk.size() > *contentLength_ - written_)
        throw StateError("Content size exceeds the content length");
      co_await send(asio::buffer(chunk.data(), chunk.size()));
    } else {
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      std::vector<asio::const_buffer> buffers{asio::buffer(size, static_cast<std::size_t>(n)),
                                              asio::buffer(chunk.data(), chunk.size()),
                                              asio::buffer("\r\n", 2)};
      co_await send(buffers);
    }
    written_ += chunk.size();
  }

  asio::awaitable<void> close() override {
    if (closed_) co_return;
    if (!headersSent_) {
      if (!contentLength_) contentLength_ = 0;
      co_await sendHeaders();
    }
    closed_ = true;
    if (!contentLength_) co_await send(asio::buffer("0\r\n\r\n", 5));
    beast::error_code ignored;
    connection_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  void requireHeadersOpen() const {
    if (headersSent_ || closed_) throw StateError("Headers already sent");
  }

  template <typename Buffers>
  asio::awaitable<void> send(const Buffers& buffers) {
    auto connection = connection_;
    beast::error_code error;
    co_await asio::async_write(connection->stream, buffers, asio::redirect_error(asio::use_awaitable, error));
    if (error) throwSocketError("Writing the response failed", error);
  }

  asio::awaitable<void> sendHeaders() {
    headersSent_ = true;
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    head += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status_))));
    head += "\r\n";
    for (const auto& [name, value] : headers_) head += name + ": " + value + "\r\n";
    if (contentLength_) {
      head += "content-length: " + std::to_string(*contentLength_) + "\r\n";
    } else {
      head += "transfer-encoding: chunked\r\n";
    }
    head += "connection: close\r\n\r\n";
    co_await send(asio::buffer(head));
  }

  std::shared_ptr<Connection> connection_;
  std::optional<std::string> remoteAddress_;
  std::string method_;
  std::string target_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t written_ = 0;
  bool headersSent_ = false;
  bool closed_ = false;
  bool continueSent_ = false;
};

}  // namespace

std::string LocalHttpRequest::path() const {
  const std::string& t = target();
  return t.substr(0, t.find('?'));
}

struct LocalHttpServer::Impl {
  Impl(asio::any_io_executor executor, Clock& clock, LocalHttpServer::Limits limits)
      : executor(executor), clock(clock), acceptor(executor), waiting(limits) {}
  asio::any_io_executor executor;
  Clock& clock;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  bool open = true;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  // The connections whose request head has not arrived yet.
  peer::ConnectionAdmission waiting;
  std::uint64_t nextConnectionId = 1;
  std::uint64_t acceptFailures = 0;

  void shut(std::uint64_t id) {
    auto found = connections.find(id);
    if (found == connections.end()) return;
    if (auto connection = found->second.lock()) connection->shut();
  }
};

namespace {

asio::awaitable<void> dropUnreadBody(std::shared_ptr<LocalHttpServer::Impl> impl,
                                     std::shared_ptr<Connection> connection) {
  std::weak_ptr<Connection> weak = connection;
  TimerHandle deadline = impl->clock.startTimer(kLingerTimeout, [weak] {
    if (auto held = weak.lock()) held->shut();
  });
  std::vector<std::uint8_t> scratch(kHeadReadChunk);
  std::size_t dropped = connection->buffer.size();
  while (dropped < kLingerBytes) {
    beast::error_code error;
    dropped += co_await connection->stream.socket().async_read_some(
        asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;  // the client has closed, or the deadline closed the socket
  }
  deadline.cancel();
}

asio::awaitable<void> serveConnection(std::shared_ptr<LocalHttpServer::Impl> impl,
                                      std::shared_ptr<Connection> connection,
                                      LocalHttpServer::RequestHandler onRequest) {
  const std::uint64_t id = connection->id;
  impl->connections.emplace(id, connection);
  struct Unregister {
    std::shared_ptr<LocalHttpServer::Impl>& impl;
    std::uint64_t id;
    ~Unregister() {
      impl->waiting.release(id);
      impl->connections.erase(id);
    }
  } unregister{impl, id};

  std::optional<std::string> remoteAddress;
  beast::error_code error;
  auto endpoint = connection->stream.socket().remote_endpoint(error);
  if (!error) remoteAddress = endpoint.address().to_string();

  // Until its head has arrived the connection is anybody's: it counts against the caps of waiting
  // connections, and the ones idle longest make room for it.
  for (std::uint64_t evicted : impl->waiting.admit(id, remoteAddress.value_or(""), impl->clock.steadyNow())) {
    impl->shut(evicted);
  }
  std::weak_ptr<Connection> weak = connection;
  connection->headDeadline = impl->clock.startTimer(kHeaderTimeout, [weak] {
    if (auto held = weak.lock()) held->shut();
  });

  // The head is read piece by piece as it arrives and held to its limit as a whole.
  RequestHeadReader head(connection->parser);
  while ((error = head.put(connection->buffer)) == http::error::need_more && impl->open) {
    auto space = connection->buffer.prepare(beast::read_size(connection->buffer, kHeadReadChunk));
    const std::size_t received =
        co_await connection->stream.async_read_some(space, asio::redirect_error(asio::use_awaitable, error));
    connection->buffer.commit(received);
    if (error) break;
    impl->waiting.touch(id, impl->clock.steadyNow());
  }
  connection->headDeadline.cancel();
  impl->waiting.release(id);
  if (error || !impl->open || !connection->stream.socket().is_open()) {
    connection->shut();
    co_return;
  }

  auto request = std::make_shared<RequestImpl>(connection, std::move(remoteAddress));
  try {
    auto handling = onRequest(request);
    co_await std::move(handling);
  } catch (const std::exception& failure) {
    logDebug(std::string("Local HTTP request ended: ") + errorText(failure));
  }
  if (!request->isClosed() && impl->open) {
    try {
      co_await request->close();
    } catch (const std::exception&) {
      // The peer went away; nothing more to tell it.
    }
  }
  // An answer given before the body was read (a refusal, a failed upload) would be lost to the reset that
  // closing over unread bytes sends: the client, still writing its body, would see a broken connection
  // instead of the answer. The rest of the body is read and dropped, within bounds, until the client closes.
  if (impl->open && !connection->detached && !connection->parser.is_done() &&
      connection->stream.socket().is_open()) {
    co_await dropUnreadBody(impl, connection);
  }
  connection->shut();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<LocalHttpServer::Impl> impl,
                                 LocalHttpServer::RequestHandler onRequest) {
  while (impl->open) {
    beast::error_code error;
    tcp::socket socket =
        co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (!impl->open) co_return;
    if (error == asio::error::connection_aborted) continue;  // the client left before we took it
    if (error) {
      // Never fatal: the open connections, authenticated peers above all, stay. When descriptors have run
      // out, the waiting connection idle longest gives its own back.
      if (++impl->acceptFailures == 1 || impl->acceptFailures % 100 == 0) {
        logWarning("Accepting a connection failed (" + std::to_string(impl->acceptFailures) +
                   " times so far): " + error.message());
      }
      if (error.value() == EMFILE || error.value() == ENFILE) {
        if (auto idlest = impl->waiting.takeIdlest()) impl->shut(*idlest);
      }
      auto pausing = impl->clock.sleep(kAcceptBackoff);
      co_await std::move(pausing);
      continue;
    }
    auto connection = std::make_shared<Connection>(impl->nextConnectionId++, std::move(socket));
    spawnLogged(impl->executor, serveConnection(impl, std::move(connection), onRequest),
                "Local HTTP request");
  }
}

}  // namespace

LocalHttpServer::LocalHttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalHttpServer::~LocalHttpServer() {
  close();
}

std::shared_ptr<LocalHttpServer> LocalHttpServer::bind(asio::any_io_executor executor, Clock& clock,
                                                       const std::string& address, std::uint16_t port,
                                                       Limits limits) {
  auto impl = std::make_shared<Impl>(executor, clock, limits);
  beast::error_code error;
  auto ip = asio::ip::make_address_v4(address, error);
  if (error) throwSocketError("Invalid server address " + address, error);
  tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol(), error);
  if (error) throwSocketError("Could not open the local server socket", error);
  // Lets a restarted server take its port back from connections still in TIME_WAIT; two listeners on one port
  // still fail.
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  impl->acceptor.bind(endpoint, error);
  if (error) throwSocketError("Could not bind " + address + ":" + std::to_string(port), error);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throwSocketError("Could not listen on " + address + ":" + std::to_string(port), error);
  impl->port = impl->acceptor.local_endpoint(error).port();
  if (error) throwSocketError("Could not read the local server port", error);
  return std::shared_ptr<LocalHttpServer>(new LocalHttpServer(std::move(impl)));
}

std::uint16_t LocalHttpServer::port() const {
  return impl_->port;
}

bool LocalHttpServer::isOpen() const {
  return impl_->open;
}

void LocalHttpServer::start(RequestHandler onRequest) {
  spawnLogged(impl_->executor, acceptLoop(impl_, std::move(onRequest)), "Local HTTP server");
}

std::size_t LocalHttpServer::waitingConnectionCount() const {
  return impl_->waiting.size();
}

void LocalHttpServer::close() {
  if (!impl_ || !impl_->open) return;
  impl_->open = false;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& [id, weak] : impl_->connections) {
    if (auto connection = weak.lock()) connection->shut();
  }
}

}  // namespace marrobel::signaling

/*
 * Carries WebSocket messages between this device and a peer over TCP, for connections it dials and
 * for upgrades it accepts. Both ways build an Impl, whose WebSocket stream runs on a filter that
 * edits the handshake answer, and hand it out as a shared PeerSocket. Reading goes straight to the
 * stream, while texts and the closing handshake pass through one queue, so a close takes its turn
 * behind writes queued earlier. The flags in Impl tie the paths together: once closing or ended is
 * set, queued texts fail instead of being sent. Each coroutine holds the socket by shared pointer
 * while it is suspended.
 */
#include "app/services/peer/peer_socket.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string_view>
#include <utility>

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
// Bounds the wait for the peer's half of the closing handshake, so that close() finishes even when
// the peer no longer answers.
constexpr auto kCloseLimit = std::chrono::seconds(5);
// The most one read step appends to the buffer. The size limit is checked after each step, so an
// oversized message is noticed within one chunk of passing it.
constexpr std::size_t kReadChunk = 64 * 1024;

[[noreturn]] void throwSocketError(const std::string& what, const beast::error_code& error) {
  throw SocketError(what + ": " + error.message(), error.value());
}

// The stream under the WebSocket layer. While an accepted socket's handshake answer goes out, it takes each
// answer head whole and drops its "Server" line before it leaves: the WebSocket layer always names itself
// there, and no answer of this device names the library behind it. After the final head (and on a dialled
// socket from the start) it passes everything through as it is.
class HandshakeAnswerFilter {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  HandshakeAnswerFilter(beast::tcp_stream next, bool filtering)
      : next_(std::move(next)), filtering_(filtering) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <typename MutableBuffers, typename ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <typename ConstBuffers, typename WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    // The operation starts by calling WriteOp with its default arguments, which lands in
    // Step::start; each later completion calls it again with the step set before. Passing next_
    // ties the operation to the executor of the TCP stream.
    return asio::async_compose<WriteToken, void(beast::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, next_);
  }

 private:
  // One write of the layer above: passed through, or taken into the held head (and the complete heads sent
  // on). It reports every byte it took as written, so the layer above never sees the dropped line.
  template <typename ConstBuffers>
  struct WriteOp {
    // A reference, so the filter must stay where it is while a write is pending. It does, because
    // it lives inside the heap-allocated Impl.
    HandshakeAnswerFilter& filter;
    ConstBuffers buffers;
    enum class Step { start, passing, flushing, held } step = Step::start;
    std::size_t taken = 0;

    template <typename Self>
    void operator()(Self& self, beast::error_code error = {}, std::size_t written = 0) {
      // In each branch the step is set before self is moved into the next operation: the move
      // takes this object's state along, and a later change would be lost.
      switch (step) {
        case Step::start:
          if (!filter.filtering_ && filter.pending_.empty()) {
            step = Step::passing;
            filter.next_.async_write_some(buffers, std::move(self));
            return;
          }
          // The size is kept for the completion, because the bytes that go out are fewer than
          // those taken once a line has been dropped. Reporting the smaller count would make the
          // layer above send the tail of its head again.
          taken = asio::buffer_size(buffers);
          filter.pending_ += beast::buffers_to_string(buffers);
          if (filter.takeCompleteHeads()) {
            step = Step::flushing;
            asio::async_write(filter.next_, asio::buffer(filter.out_), std::move(self));
          } else {
            // A head not yet whole: held until the rest comes; never completed inline.
            step = Step::held;
            asio::post(filter.next_.get_executor(), std::move(self));
          }
          return;
        case Step::passing:
          self.complete(error, written);
          return;
        case Step::flushing:
          // Cleared only now, since async_write refers to out_ without copying it until the write
          // has completed.
          filter.out_.clear();
          self.complete(error, error ? 0 : taken);
          return;
        case Step::held:
          self.complete({}, taken);
          return;
      }
    }
  };

  // Compares the field name alone, ignoring case and blanks before the colon. A status line such
  // as "HTTP/1.1 101 Switching Protocols" has no colon and is kept.
  static bool isServerLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return beast::iequals(name, "server");
  }

  // Moves every complete head in `pending_` to `out_` without its Server line; once the final (non-interim)
  // head has gone, what follows it goes too and filtering ends. Whether there is anything to send.
  bool takeCompleteHeads() {
    while (filtering_) {
      const auto end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) break;
      // The head keeps the line break of its last field but not the blank line, so every search
      // for an end of line below succeeds. The blank line is added back after the loop.
      const std::string_view head(pending_.data(), end + 2);
      for (std::size_t at = 0; at < head.size();) {
        const auto eol = head.find("\r\n", at);
        const std::string_view line = head.substr(at, eol - at);
        if (!isServerLine(line)) {
          out_ += line;
          out_ += "\r\n";
        }
        at = eol + 2;
      }
      out_ += "\r\n";
      // "HTTP/1.1 100 Continue" comes before the answer itself.
      const bool interim = head.size() > 12 && head.substr(9, 3) == "100";
      // With "HTTP/1.1 " taking nine characters, the status code is at offset 9. A 100 leaves
      // filtering on for the next head; any other code, 101 or a refusal, ends it.
      pending_.erase(0, end + 4);
      if (!interim) filtering_ = false;
    }
    // Bytes behind the final head, such as the body of a refusal, go out unchanged in the same
    // write. Emptying pending_ lets later writes take the direct path.
    if (!filtering_) {
      out_ += pending_;
      pending_.clear();
    }
    return !out_.empty();
  }

  beast::tcp_stream next_;
  bool filtering_;
  std::string pending_;
  std::string out_;
};

// The WebSocket layer looks this overload up by the type of its next layer when it shuts the
// connection down. It passes the work to the one for the TCP stream.
template <typename TeardownHandler>
void async_teardown(beast::role_type role, HandshakeAnswerFilter& stream, TeardownHandler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace

// The state behind a PeerSocket. ws is declared before writes because the queue is built from its
// executor.
struct PeerSocket::Impl {
  Impl(beast::tcp_stream stream, std::optional<std::string> address, bool accepted)
      : ws(std::move(stream), accepted),
        remoteAddress(std::move(address)),
        writes(ws.get_executor(), "peer socket writes") {
    ws.read_message_max(0);  // the reader enforces its own limit without failing the connection
  }

  // Closes the TCP socket at once, without a closing handshake; pending operations then end with
  // an error. Errors are ignored, so calling it again on a closed socket does no harm.
  void shut() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<HandshakeAnswerFilter> ws;
  std::optional<std::string> remoteAddress;
  SerialQueue writes;
  // Set by close() and abort() to refuse further texts. closeStarted is set by close() alone, so a
  // close() after an abort() still runs through and releases its waiters.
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
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (port < 1 || port > 65535) throw SocketError("Invalid peer port " + std::to_string(port));
  beast::tcp_stream stream(executor);
  stream.expires_after(kHandshakeLimit);
  co_await stream.async_connect(tcp::endpoint(ip, static_cast<std::uint16_t>(port)),
                                asio::redirect_error(asio::use_awaitable, error));
  if (error) throwSocketError("Connecting to the peer failed", error);
  // The WebSocket stream keeps its own timers, so the connect deadline of the TCP stream must be
  // off before it takes over.
  stream.expires_never();
  auto impl = std::make_unique<Impl>(std::move(stream), address, false);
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
  // The request has already been read from the stream; async_accept only checks it and writes the
  // answer. The true turns the filtering of that answer on.
  auto impl = std::make_unique<PeerSocket::Impl>(std::move(stream), std::move(remoteAddress), true);
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  beast::error_code error;
  co_await impl->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
  if (error) throwSocketError("WebSocket upgrade failed", error);
  co_return std::make_shared<PeerSocket>(std::move(impl));
}

// Returns the next whole message, or nothing once the connection has ended for whatever reason.
// Pings and close frames from the peer are handled only while a read is running, so the owner must
// keep calling it, one call at a time.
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
    // Counted even after the data has been dropped. With a limit of 1,000 bytes, a message of
    // exactly 1,000 is kept; one of 1,500 comes back with size 1,500, tooLarge set and no data,
    // and the next read starts at the following message.
    out.size += received;
    if (!out.tooLarge && out.size > limit) {
      out.tooLarge = true;
      std::string().swap(out.data);
    }
    // Appended straight from the buffer: a manifest of 100,000 files is tens of megabytes, each byte
    // otherwise copied twice.
    if (!out.tooLarge) {
      const asio::const_buffer piece = buffer.data();  // a flat buffer holds one piece
      out.data.append(static_cast<const char*>(piece.data()), piece.size());
    }
    buffer.consume(buffer.size());
  } while (!impl.ws.is_message_done());
  out.binary = impl.ws.got_binary();
  co_return out;
}

asio::awaitable<void> PeerSocket::writeText(std::string text) {
  if (impl_->closing) throw SocketError("The peer socket is closing");
  auto self = shared_from_this();
  // The job owns the text because asio::buffer only points at it. State is checked again inside,
  // since the socket may have closed while the job waited its turn.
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

// The first call does the work; later calls wait for closeDone instead of starting a second
// handshake.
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
    // Reached when the queue or the job throws: the TCP socket is still closed, and the waiters
    // below are still released.
    impl_->shut();
  }
  impl_->closeDone.tryComplete();
}

void PeerSocket::abort() {
  impl_->closing = true;
  impl_->shut();
}

// Replaces all the stream's timeouts. With an interval of 20 seconds the idle time is 40: a ping
// after 20 seconds of silence, a drop after 40. The handshake limit now governs only closing, as
// the upgrade is already done.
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

// Filled when read() meets an orderly close; it stays empty after a dropped connection.
std::optional<std::pair<std::uint16_t, std::string>> PeerSocket::peerCloseReason() const {
  return impl_->peerClose;
}

}  // namespace marrobel::peer

/*
 * Carries the direct-TCP protocol over a connected socket as numbered records, each a header
 * followed by its payload. Incoming bytes pass through a buffered exact-length reader to the
 * record reader, which checks each header against its own running count before it reads the
 * payload. Outgoing records are numbered and queued in one step, and a single pump coroutine
 * writes them in that order. The first write error is kept and rethrown to later callers. Queue,
 * counters and flags have no lock, so calls on one writer must not run in parallel with each other
 * or with the pump.
 */
#include "app/services/transport/large_file_tcp_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/utils/log.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {
namespace {

constexpr std::size_t kReadBufferBytes = 65536;
// Errors come back as values, so the byte count survives and the error can be mapped before it is
// thrown.
constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Keep-alive timing: first probe after 30 s of silence, then every 10 s, give up after 3 unanswered probes.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
// Together 30 + 3 * 10 = 60 s, which makes the limit below 60000 ms; changing one of the three
// moves both.
constexpr int kKeepAliveProbes = 3;
// Keep-alive probes go out only while nothing sent is waiting for the peer's acknowledgement; with data in
// flight the kernel retransmits for a quarter of an hour before it gives up. The same minute therefore also
// bounds how long sent data may stay unacknowledged. A receiver that only stops reading still acknowledges
// the window probes, so a slow or paused peer is not cut off by it.
constexpr unsigned kUnacknowledgedLimitMilliseconds =
    1000u * (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes);

}  // namespace

// The peer's end of stream, an operation cancelled by a local close and use of a closed socket all
// give the same text without a code, so callers cannot tell them apart.
std::exception_ptr largeFileTcpSocketFailure(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof || error == boost::asio::error::operation_aborted ||
      error == boost::asio::error::bad_descriptor) {
    return std::make_exception_ptr(SocketError(std::string(kLargeFileTcpSocketClosed)));
  }
  return std::make_exception_ptr(SocketError(error.message(), error.value()));
}

void configureLargeFileTcpSocket(TcpSocket& socket) {
  boost::system::error_code error;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
  if (error) logDebug("direct TCP: no-delay not set: " + error.message());
  socket.set_option(boost::asio::socket_base::keep_alive(true), error);
  if (error) logDebug("direct TCP: keep-alive not set: " + error.message());
  const int fd = socket.native_handle();
  for (auto [option, value] :
       {std::pair{TCP_KEEPIDLE, kKeepAliveIdleSeconds}, std::pair{TCP_KEEPINTVL, kKeepAliveIntervalSeconds},
        std::pair{TCP_KEEPCNT, kKeepAliveProbes}}) {
    if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0) {
      logDebug("direct TCP: keep-alive timing not set");
    }
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMilliseconds,
                   sizeof kUnacknowledgedLimitMilliseconds) != 0) {
    logDebug("direct TCP: limit of unacknowledged data not set");
  }
}

// Errors go into a variable instead of being thrown, so a socket that is already closed can be
// passed again.
void destroyLargeFileTcpSocket(TcpSocket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(TcpSocket::shutdown_both, ignored);
  socket.close(ignored);
}

// ---- Socket reader ----

LargeFileTcpSocketReader::LargeFileTcpSocketReader(std::shared_ptr<TcpSocket> socket)
    : socket_(std::move(socket)), buffer_(kReadBufferBytes) {}

boost::asio::awaitable<void> LargeFileTcpSocketReader::readExact(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (begin_ < end_) {
      const std::size_t take = std::min(end_ - begin_, out.size() - filled);
      std::memcpy(out.data() + filled, buffer_.data() + begin_, take);
      begin_ += take;
      filled += take;
      continue;
    }
    const std::size_t missing = out.size() - filled;
    // With 40000 bytes wanted and 10000 buffered, 30000 are missing; that is below 32768, so the
    // buffer is refilled and may also pick up bytes of the next record.
    if (missing >= buffer_.size() / 2) {
      // Large remainders go straight into the destination, without passing through the buffer.
      auto [error, n] = co_await boost::asio::async_read(
          *socket_, boost::asio::buffer(out.data() + filled, missing), kAsTuple);
      filled += n;
      if (error) std::rethrow_exception(largeFileTcpSocketFailure(error));
      continue;
    }
    auto [error, n] = co_await socket_->async_read_some(boost::asio::buffer(buffer_), kAsTuple);
    // Reached only once the buffer is used up, so overwriting it loses nothing.
    begin_ = 0;
    end_ = n;
    if (error && n == 0) std::rethrow_exception(largeFileTcpSocketFailure(error));
  }
}

boost::asio::awaitable<Bytes> LargeFileTcpSocketReader::readExact(std::size_t count) {
  Bytes out(count);
  co_await readExact(std::span<std::uint8_t>(out));
  co_return out;
}

// ---- Record reader ----

boost::asio::awaitable<Bytes> LargeFileTcpRecordReader::read() {
  std::uint8_t header[kLargeFileTcpRecordHeaderBytes];
  co_await reader_.readExact(std::span<std::uint8_t>(header));
  // Counted before the check, so the first record must carry 0 and a rejected header still counts
  // as read.
  const std::uint64_t expected = count_++;
  const auto parsed = parseLargeFileTcpRecordHeader(ByteSpan(header), expected);
  co_return co_await reader_.readExact(parsed.length);
}

// ---- Record writer ----

LargeFileTcpRecordWriter::LargeFileTcpRecordWriter(std::shared_ptr<TcpSocket> socket)
    : socket_(std::move(socket)) {}

bool LargeFileTcpRecordWriter::enqueue(Payload payload) {
  if (payload.bytes.empty() || payload.bytes.size() > kLargeFileTcpMaxPayloadBytes) {
    throw FormatError("invalid_large_file_tcp_record_size");
  }
  // Both checks come before the sequence number is taken; a refused record leaves no gap in the
  // numbering.
  if (error_) std::rethrow_exception(error_);
  Pending pending;
  encodeLargeFileTcpRecordHeader(pending.header, static_cast<std::uint32_t>(payload.bytes.size()),
                                 sequence_++);
  unflushed_ += kLargeFileTcpRecordHeaderBytes + payload.bytes.size();
  pending.payload = std::move(payload);
  queue_.push_back(std::move(pending));
  if (!pumping_) {
    // Set before the coroutine starts, so a second record queued meanwhile does not start another
    // pump, whose writes could interleave with this one.
    pumping_ = true;
    spawnLogged(socket_->get_executor(), pump(), "direct TCP write queue");
  }
  return unflushed_ >= kLargeFileTcpFlushThresholdBytes;
}

boost::asio::awaitable<void> LargeFileTcpRecordWriter::write(Payload payload, bool flush) {
  // The record must be queued first: with the operands swapped, a requested flush would skip
  // enqueue().
  if (enqueue(std::move(payload)) || flush) co_await this->flush();
}

boost::asio::awaitable<void> LargeFileTcpRecordWriter::flush() {
  if (error_) std::rethrow_exception(error_);
  if (pumping_) {
    if (!idle_) idle_.emplace();
    // Flushes that overlap share one completer; the local copy is needed because pump() resets
    // idle_ before completing it.
    Completer<void> idle = *idle_;
    co_await idle.wait();
  }
  unflushed_ = 0;
}

boost::asio::awaitable<void> LargeFileTcpRecordWriter::pump() {
  // Keeps the writer alive until the queue is written, even if its owner lets go; the writer must
  // therefore be held by a shared_ptr.
  auto self = shared_from_this();
  // One turn of the loop first, so that records handed over together (a small file's start, data and finish)
  // go out in one system call.
  co_await boost::asio::post(socket_->get_executor(), boost::asio::use_awaitable);
  std::vector<Pending> batch;
  std::vector<boost::asio::const_buffer> buffers;
  while (!queue_.empty()) {
    // The batch owns headers and payloads while the buffers merely point into it, so it must stay
    // unchanged during the write. Records queued meanwhile land in queue_ and go out in the next
    // round.
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    buffers.clear();
    for (const auto& item : batch) {
      buffers.emplace_back(item.header, sizeof item.header);
      buffers.emplace_back(item.payload.bytes.data(), item.payload.bytes.size());
    }
    auto [error, n] = co_await boost::asio::async_write(*socket_, buffers, kAsTuple);
    (void)n;
    if (error) {
      error_ = largeFileTcpSocketFailure(error);
      queue_.clear();
      break;
    }
    batch.clear();
  }
  // Nothing suspends between the empty-queue test and this line, so no record can be queued
  // without a pump to write it.
  pumping_ = false;
  if (idle_) {
    Completer<void> idle = std::move(*idle_);
    // Cleared before completion, so that a resumed caller that flushes again gets a fresh
    // completer.
    idle_.reset();
    if (error_) {
      idle.tryCompleteError(error_);
    } else {
      idle.tryComplete();
    }
  }
}

}  // namespace marrobel::transport

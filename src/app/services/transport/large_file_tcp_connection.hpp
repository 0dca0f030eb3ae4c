#pragma once

// Socket halves shared by the direct-TCP server and client: an exact-length reader over a connection, the
// record reader, and the record writer with its write queue. Internal to the transport area.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

using TcpSocket = boost::asio::ip::tcp::socket;

// Marks the socket for TCP no-delay and keep-alive, and limits how long sent data may go unacknowledged, so
// that a peer that vanished is noticed within about a minute whether or not data was on its way. Failures are
// logged and otherwise ignored: none of the options is needed for correctness.
void configureLargeFileTcpSocket(TcpSocket& socket);

// Closes the socket, ignoring errors. Pending reads and writes complete with an error.
void destroyLargeFileTcpSocket(TcpSocket& socket);

// Reads exact byte counts from a connection, keeping bytes left over from one read for the next.
class LargeFileTcpSocketReader {
 public:
  explicit LargeFileTcpSocketReader(std::shared_ptr<TcpSocket> socket);

  // Fills `out` completely. The end of the stream (or a closed socket) fails with the socket failure
  // "large file TCP socket closed"; other socket errors with their own text.
  boost::asio::awaitable<void> readExact(std::span<std::uint8_t> out);
  boost::asio::awaitable<Bytes> readExact(std::size_t count);

 private:
  std::shared_ptr<TcpSocket> socket_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads records: checks the header (length and sequence) and gives the payload.
class LargeFileTcpRecordReader {
 public:
  explicit LargeFileTcpRecordReader(std::shared_ptr<TcpSocket> socket) : reader_(std::move(socket)) {}
  boost::asio::awaitable<Bytes> read();
  std::uint64_t recordsRead() const { return count_; }
  // The exact-length reader underneath, for what precedes the records (the handshake).
  LargeFileTcpSocketReader& socketReader() { return reader_; }

 private:
  LargeFileTcpSocketReader reader_;
  std::uint64_t count_ = 0;
};

// Writes records through one write queue per connection. A write hands the record to the queue and returns at
// once, unless a flush was asked for or 16 MiB have gone out since the last flush: then it waits until the
// queue has been written to the socket. Records go out whole and in order; the first socket error fails every
// later write and flush.
class LargeFileTcpRecordWriter : public std::enable_shared_from_this<LargeFileTcpRecordWriter> {
 public:
  explicit LargeFileTcpRecordWriter(std::shared_ptr<TcpSocket> socket);

  // A record payload: a view of 1 to 4194305 bytes and whatever keeps them alive until they are written.
  struct Payload {
    std::shared_ptr<const void> owner;
    ByteSpan bytes;
  };
  static Payload payloadOf(Bytes bytes) {
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    return {owned, ByteSpan(*owned)};
  }

  // A payload outside 1 to 4194305 bytes fails with FormatError "invalid_large_file_tcp_record_size".
  boost::asio::awaitable<void> write(Payload payload, bool flush = true);
  boost::asio::awaitable<void> write(Bytes payload, bool flush = true) {
    return write(payloadOf(std::move(payload)), flush);
  }
  // Hands the record to the write queue without waiting; true when 16 MiB or more are unflushed, so the
  // caller must flush before writing more.
  bool enqueue(Payload payload);
  // Waits until everything written so far has been handed to the socket.
  boost::asio::awaitable<void> flush();
  std::uint64_t nextSequence() const { return sequence_; }

 private:
  struct Pending {
    std::uint8_t header[kLargeFileTcpRecordHeaderBytes];
    Payload payload;
  };
  boost::asio::awaitable<void> pump();

  std::shared_ptr<TcpSocket> socket_;
  std::uint64_t sequence_ = 0;
  std::uint64_t unflushed_ = 0;
  std::deque<Pending> queue_;
  bool pumping_ = false;
  std::exception_ptr error_;
  std::optional<Completer<void>> idle_;
};

// Turns an asio error into the failure the protocol reports.
std::exception_ptr largeFileTcpSocketFailure(const boost::system::error_code& error);

}  // namespace marrobel::transport

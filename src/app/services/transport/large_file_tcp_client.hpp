#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/services/hashing/sha256_service.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

// Reads up to `out.size()` bytes of the source from its current position into `out`; 0 at the end.
using SourceReadInto = std::function<boost::asio::awaitable<std::size_t>(std::span<std::uint8_t> out)>;
// Awaited by a resume hash between its reads: holds while the transfer is paused and fails once the file's
// send has ended.
using ResumeHashCheckpoint = std::function<boost::asio::awaitable<void>()>;
// The SHA-256 (64 lowercase hex digits) of the whole source, read again from its first byte.
using ResumeHashProvider =
    std::function<boost::asio::awaitable<std::string>(ResumeHashCheckpoint checkpoint)>;

// One file to send: `read` is positioned at `offset`.
struct LargeFileTcpFileSource {
  std::int64_t fileIndex = 0;
  std::int64_t size = 0;
  std::int64_t offset = 0;
  SourceReadInto read;
  std::function<boost::asio::awaitable<void>()> beforeChunk;  // awaited before each chunk (the sender's gate)
  std::function<void(std::int64_t bytes)> onBytesSent;
  ResumeHashProvider resumeHashProvider;  // required when offset > 0
};

class LargeFileTcpClient;
struct LargeFileTcpClientImpl;

// A file in flight: the digest sent in its finish record and the receiver's acknowledgement.
class TcpFileReceipt {
 public:
  // An empty receipt, only as a placeholder (asynchronous results need a default); every receipt the client
  // gives names a file.
  TcpFileReceipt() = default;
  std::int64_t size() const;
  const std::string& expectedSha256() const;
  // The receiver's SHA-256 of the file, once its receipt arrives; fails with the client's failure. Waits
  // under the client's pause-aware stall clock.
  boost::asio::awaitable<std::string> acknowledged() const;
  bool isAcknowledged() const;

  struct State;
  TcpFileReceipt(std::shared_ptr<State> state, std::weak_ptr<LargeFileTcpClientImpl> client)
      : state_(std::move(state)), client_(std::move(client)) {}

 private:
  std::shared_ptr<State> state_;
  std::weak_ptr<LargeFileTcpClientImpl> client_;
};

// The sending end of direct TCP for one session of one task. Connects on first use, authenticates, keeps up
// to the receiver's window of files in flight and matches receipts to the digests it sent. The first failure
// is final: every later call fails with it. Calls are made one at a time (each awaited before the next).
// Files sent from their first byte are hashed through `sha256`, which outlives the client.
class LargeFileTcpClient {
 public:
  LargeFileTcpClient(boost::asio::any_io_executor executor, Clock& clock, std::string peerAddress,
                     LargeFileTcpOffer offer, std::string taskId, Sha256Service& sha256);
  // Closes without waiting.
  ~LargeFileTcpClient();
  LargeFileTcpClient(const LargeFileTcpClient&) = delete;
  LargeFileTcpClient& operator=(const LargeFileTcpClient&) = delete;

  // Sends one file (start, data, finish); completes once its finish record has been written. Fails with
  // LargeFileTcpSendException.
  boost::asio::awaitable<TcpFileReceipt> enqueueFile(LargeFileTcpFileSource file);
  // Sends one small-file pack frame (1 to 4194304 bytes) once every earlier file has its receipt; completes
  // on the receiver's packAck. Fails with LargeFileTcpSendException.
  boost::asio::awaitable<void> sendPack(ByteSpan frame);
  // Completes when every file in flight has its receipt.
  boost::asio::awaitable<void> drain();
  // Ends the session: end, endAck, then the connection is disposed.
  boost::asio::awaitable<void> finish();
  // Disposes the connection and lets any resume hash settle; later calls fail.
  boost::asio::awaitable<void> close();

  // While set, waits for acknowledgements and writes do not count toward the stall limit, and resume hashing
  // holds.
  void setPaused(bool paused);
  bool paused() const;
  bool isConnected() const;
  // Waits in progress for the network (a flush, a receipt, an acknowledgement), each timed by the stall
  // clock.
  std::size_t networkWaits() const;

 private:
  std::shared_ptr<LargeFileTcpClientImpl> impl_;
};

}  // namespace marrobel::transport

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

// What the receiving pipeline does with one direct-TCP session. The file callbacks run one at a time, in wire
// order, through a bounded queue; the byte views stay valid until the callback's awaitable completes.
struct LargeFileTcpServerCallbacks {
  std::function<boost::asio::awaitable<void>(std::int64_t fileIndex, std::int64_t offset, std::int64_t size)>
      onFileStart;
  std::function<boost::asio::awaitable<void>(std::int64_t fileIndex, std::int64_t offset, ByteSpan bytes)>
      onFileData;
  // Gives the receiver's SHA-256 of the finished file (64 lowercase hex digits).
  std::function<boost::asio::awaitable<std::string>(std::int64_t fileIndex, std::string senderSha256)>
      onFileFinish;
  // A small-file pack frame; runs after every earlier file step has completed.
  std::function<boost::asio::awaitable<void>(ByteSpan frame)> onPack;
  // Bytes of file data or pack frame as each record is read; called at once, never queued.
  std::function<void(std::int64_t bytes)> onNetworkBytes;
  std::function<boost::asio::awaitable<void>()> onSessionEnd;
  // Once, when the authenticated session fails while the server is open.
  std::function<void(std::exception_ptr failure)> onSessionError;
};

// The receiving end of direct TCP for one task: listens on an ephemeral port of every IPv4 interface, handles
// connections from the peer's address only, authenticates one session in its whole life and turns its records
// into callbacks. Destroying the server closes it without waiting (use close() to wait for the handlings).
class LargeFileTcpServer {
 public:
  // The bounded queue's limits: file data read ahead of the receiver, and operations pending.
  static constexpr std::int64_t kMaxPendingWeight = 29360128;
  static constexpr std::size_t kMaxPendingOperations = 32;
  // Connections that have not authenticated yet, handled at the same time; more are closed at once.
  static constexpr std::size_t kMaxUnauthenticatedConnections = 8;

  struct Options {
    // The address to listen on; every IPv4 interface unless set (tests bind loopback).
    std::string bindAddress = "0.0.0.0";
  };

  // Binds, draws the key and starts listening. Raises SocketError when the listener cannot be bound.
  static std::unique_ptr<LargeFileTcpServer> bind(boost::asio::any_io_executor executor, Clock& clock,
                                                  std::string peerAddress, std::string taskId,
                                                  LargeFileTcpServerCallbacks callbacks, Options options);
  static std::unique_ptr<LargeFileTcpServer> bind(boost::asio::any_io_executor executor, Clock& clock,
                                                  std::string peerAddress, std::string taskId,
                                                  LargeFileTcpServerCallbacks callbacks) {
    return bind(std::move(executor), clock, std::move(peerAddress), std::move(taskId), std::move(callbacks),
                {});
  }

  ~LargeFileTcpServer();
  LargeFileTcpServer(const LargeFileTcpServer&) = delete;
  LargeFileTcpServer& operator=(const LargeFileTcpServer&) = delete;

  // The offer to send to the sender. Holds the key: never log it.
  const LargeFileTcpOffer& offer() const;
  // File bytes read from the session whose onFileData has not completed; 0 when no session runs.
  std::int64_t pendingReceiveBytes() const;
  // The session has stopped reading until the receiver frees room in its queue.
  bool readingHeld() const;
  // Connections taken from the listener, whether handled or closed at once.
  std::uint64_t connectionsAccepted() const;
  // Closes the listener and every connection; completes when every handling has ended. A second call returns
  // at once.
  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  explicit LargeFileTcpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace marrobel::transport

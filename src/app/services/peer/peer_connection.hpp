#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/services/peer/peer_socket.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

// A message read from a connection and not yet acted on. A large one from an authenticated peer is checked
// on a worker while the following messages are read; the others are checked when their turn comes.
struct PeerReadAhead {
  PeerSocket::Message frame;
  DateTime readAt{};
  PeerConnectionKeys keys;  // the connection's keys when the message was read
  bool checkedOffLoop = false;
  bool ready = false;  // may be acted on: checked off the loop, or to be checked when acted on
  std::optional<CheckedPeerMessage> checked;
  std::optional<TransferFileParts> pageFiles;  // a manifest page's items, read off the loop too
  std::exception_ptr failure;                          // the off-loop check failed with this
};

// One signaling WebSocket with a peer and what its hello proved. Created and driven by PeerConnectionSet;
// others read it.
class PeerConnection {
 public:
  PeerConnection(std::uint64_t id, std::shared_ptr<PeerSocket> socket,
                 std::optional<std::string> remoteAddress, std::uint64_t generation,
                 std::string expectedPublicKey)
      : id(id),
        socket(std::move(socket)),
        remoteAddress(std::move(remoteAddress)),
        generation(generation),
        expectedPublicKey(std::move(expectedPublicKey)) {}

  bool isOpen() const { return socket->isOpen(); }
  PeerConnectionKeys keys() const { return {deviceKey, identityPublicKey}; }
  PeerSenderView senderView() const { return {peerInstanceId.value_or(""), name, platform, keys()}; }

  const std::uint64_t id;
  const std::shared_ptr<PeerSocket> socket;
  // The dialled address, or the remote address of the accepted TCP connection.
  const std::optional<std::string> remoteAddress;
  // The runtime generation in which the connection was made.
  const std::uint64_t generation;
  // The identity public key the peer must prove; set only on connections this device dials.
  const std::string expectedPublicKey;

  std::optional<std::string> peerInstanceId;  // fixed once set
  std::string name = "Unnamed device";
  std::string platform = "unknown";
  std::string deviceKey;
  std::string identityPublicKey;
  int protocolVersion = 0;  // fixed once non-zero
  std::optional<int> webSocketPort;
  bool authenticated = false;
  // When the hello or hello_ack proved the peer's keys (set once).
  SteadyTime authenticatedAt{};
  boost::json::object capabilities;
  // The name the peer table gave a dialled peer before its hello_ack; for log lines only.
  std::string logName;

 private:
  friend class PeerConnectionSet;
  TimerHandle helloTimer_;
  // The send chain, in order: envelopes waiting to be signed and written, and texts signed already.
  std::deque<std::variant<boost::json::object, std::string>> outbox_;
  bool writing_ = false;
  bool removed_ = false;
  // Messages read and not yet acted on, in arrival order; each is acted on once every one before it was.
  std::deque<std::shared_ptr<PeerReadAhead>> readAhead_;
  bool acting_ = false;
  // Completed whenever a message leaves readAhead_, for the reader waiting for room.
  Completer<void> readRoom_;
};

}  // namespace marrobel::peer

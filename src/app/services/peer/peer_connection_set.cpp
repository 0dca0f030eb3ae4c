/*
 * Accepts and dials the signaling WebSockets to peers, checks and acts on what they send, signs
 * and writes what goes out, and gives callers a connection whose hello proved the peer's keys.
 * attachConnection starts a reader for a socket; what it reads passes through readAhead_ to
 * actOnMessage, and a hello goes on to handlePeerHello, which files the connection under its
 * instance identifier and wakes the waiters in peerNews_. Outgoing messages queue in outbox_ for
 * one writer per connection. The state has no locks, so apart from work given to runOnFileIo the
 * code must run on one loop. Coroutines keep a weak pointer to life_ and test it after a
 * suspension before they touch the set again.
 */
#include "app/services/peer/peer_connection_set.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// "name (instanceId)" for log lines: never a key.
std::string describePeer(const PeerConnection& connection) {
  // The name from the hello counts once the connection is authenticated; before that a dialled
  // peer shows the name from its record. A freshly accepted connection has neither and reads
  // "unknown (?)".
  const std::string name = connection.authenticated || !connection.logName.empty()
                               ? (connection.authenticated ? connection.name : connection.logName)
                               : std::string("unknown");
  return name + " (" + connection.peerInstanceId.value_or("?") + ")";
}

}  // namespace

// The callbacks given to manifests_ capture `this`, so the set must stay at one address for as
// long as it lives.
PeerConnectionSet::PeerConnectionSet(asio::any_io_executor executor, Clock& clock,
                                     DeviceIdentityService identity, PeerConnectionHost& host)
    : executor_(std::move(executor)),
      clock_(clock),
      identity_(std::move(identity)),
      host_(host),
      manifests_(clock, InboundManifestSessions::Callbacks{
                            [this](std::uint64_t connectionId, json::object message) {
                              // Sessions know their connection by number, not by pointer, so an
                              // answer for a connection that has been removed meanwhile finds no
                              // match here and is dropped.
                              for (const auto& connection : connections_) {
                                if (connection->id == connectionId) {
                                  sendRaw(connection, message);
                                  return;
                                }
                              }
                            },
                            [this](PeerEvent event) { host_.emit(std::move(event)); },
                            [this](const PeerSenderView& sender) { return host_.isTrustedSender(sender); }}) {
}

PeerConnectionSet::~PeerConnectionSet() {
  // This has to come first: coroutines that resume after the sockets are shut test their weak
  // pointer to life_ and leave without touching the destroyed members.
  life_.reset();
  // The readers and writers still running notice that the set is gone and end once their socket is shut.
  for (const auto& connection : connections_) {
    // The timer's callback captures the set itself, so it must not fire after this point.
    connection->helloTimer_.cancel();
    connection->socket->abort();
  }
}

// A socket may still be open although the runtime restarted since. A connection made in generation
// 3 counts as closed once the host is at generation 4, so old connections are not used again while
// they wind down.
bool PeerConnectionSet::isOpenInCurrentRuntime(const PeerConnection& connection) const {
  return !host_.isDisposed() && connection.generation == host_.runtimeGeneration() && connection.isOpen();
}

// True also means "nothing to compare": the connection is not authenticated, there is no record,
// or the record holds no public key. Callers that need a proved peer must test `authenticated` as
// well. The device key is compared only when the record has one.
bool PeerConnectionSet::matchesRecordedKeys(const PeerConnection& connection) const {
  if (!connection.authenticated || !connection.peerInstanceId) return true;
  const auto record = host_.peerRecord(*connection.peerInstanceId);
  if (!record || record->identityPublicKey.empty()) return true;
  if (connection.identityPublicKey != record->identityPublicKey) return false;
  return record->deviceKey.empty() || connection.deviceKey == record->deviceKey;
}

PeerConnectionSet::ConnectionPtr PeerConnectionSet::readyOpenConnectionFor(
    const std::string& instanceId) const {
  auto found = connectionsByPeer_.find(instanceId);
  if (found == connectionsByPeer_.end()) return nullptr;
  // registerConnection appends, so walking backwards tries the newest registration first.
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
    const PeerConnection& connection = **it;
    if (connection.authenticated && isOpenInCurrentRuntime(connection) && matchesRecordedKeys(connection))
      return *it;
  }
  return nullptr;
}

// Gives the earliest authentication time among the usable connections. With two that authenticated
// at 10 s and 25 s the answer is 10 s, and it becomes 25 s once the first one closes.
std::optional<SteadyTime> PeerConnectionSet::openConnectionSince(const std::string& instanceId) const {
  auto found = connectionsByPeer_.find(instanceId);
  if (found == connectionsByPeer_.end()) return std::nullopt;
  std::optional<SteadyTime> since;
  for (const ConnectionPtr& connection : found->second) {
    if (!connection->authenticated || !isOpenInCurrentRuntime(*connection) ||
        !matchesRecordedKeys(*connection))
      continue;
    if (!since || connection->authenticatedAt < *since) since = connection->authenticatedAt;
  }
  return since;
}

// Unlike readyOpenConnectionFor this does not compare the keys with the peer's record, so the
// result may carry keys other than the recorded ones.
PeerConnectionSet::ConnectionPtr PeerConnectionSet::newestAuthenticatedConnectionFor(
    const std::string& instanceId) const {
  auto found = connectionsByPeer_.find(instanceId);
  if (found == connectionsByPeer_.end()) return nullptr;
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
    if ((*it)->authenticated && isOpenInCurrentRuntime(**it)) return *it;
  }
  return nullptr;
}

// Prefers a ready connection and otherwise returns one whose hello is still outstanding. Such a
// connection is in the list because a dial registers it before the peer has answered, so callers
// must not take the result as authenticated.
PeerConnectionSet::ConnectionPtr PeerConnectionSet::openConnectionFor(const std::string& instanceId) const {
  if (auto ready = readyOpenConnectionFor(instanceId)) return ready;
  auto found = connectionsByPeer_.find(instanceId);
  if (found == connectionsByPeer_.end()) return nullptr;
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
    const PeerConnection& connection = **it;
    // An authenticated connection that reached here carries keys other than the peer's: never used.
    if (!connection.authenticated && isOpenInCurrentRuntime(connection)) return *it;
  }
  return nullptr;
}

// A dial in progress decides first, then the key an open connection proved, then the key it was
// dialled with. The string can be empty when the peer was dialled without a known key; nullopt
// means there is neither a dial nor an open connection.
std::optional<std::string> PeerConnectionSet::expectedPublicKeyFor(const std::string& instanceId) const {
  if (auto dial = pendingDials_.find(instanceId); dial != pendingDials_.end())
    return dial->second->expectedPublicKey;
  if (auto connection = openConnectionFor(instanceId)) {
    return connection->identityPublicKey.empty() ? connection->expectedPublicKey
                                                 : connection->identityPublicKey;
  }
  return std::nullopt;
}

void PeerConnectionSet::closeSocket(const std::shared_ptr<PeerSocket>& socket, std::uint16_t code,
                                    std::string reason) {
  // The closure holds the socket, which keeps it alive until the close is done. The caller does
  // not wait, and the connection stays in the lists until its reader sees the end and calls
  // removeConnection.
  auto closing = [socket, code, reason = std::move(reason)]() { return socket->close(code, reason); };
  spawnLogged(executor_, std::move(closing), "Closing a peer socket");
}

// ---------------------------------------------------------------------------------------------------------
// Accepting and dialling

void PeerConnectionSet::acceptIncoming(std::shared_ptr<PeerSocket> socket, std::uint64_t generation) {
  // The generation is the caller's, so a socket accepted for a runtime that has since been
  // replaced is turned away before it gets a connection object.
  if (host_.isDisposed() || generation != host_.runtimeGeneration()) {
    closeSocket(socket, 1001, "peer_restarting");
    return;
  }
  socket->setPingInterval(kPingInterval);
  // The empty expected key marks a connection this device did not dial: its identity is whatever
  // the hello proves. Its peerInstanceId and protocolVersion stay unset until then.
  auto connection = std::make_shared<PeerConnection>(nextConnectionId_++, socket, socket->remoteAddress(),
                                                     generation, std::string());
  logInfo("Peer connected: unknown (?), incoming from " + connection->remoteAddress.value_or("?"));
  attachConnection(connection);
  // Only connections without a hello give way; authenticated peers never do.
  for (std::uint64_t evicted :
       waiting_.admit(connection->id, connection->remoteAddress.value_or(""), clock_.steadyNow())) {
    // Admission hands back numbers only, and one of them may belong to a connection that is no
    // longer listed. Aborting the socket makes its reader finish, and the reader does the removal,
    // so connections_ is not changed here.
    auto found = std::find_if(connections_.begin(), connections_.end(),
                              [evicted](const ConnectionPtr& other) { return other->id == evicted; });
    if (found == connections_.end()) continue;
    logDebug("Too many connections without a hello: closing the one idle longest");
    (*found)->socket->abort();
  }
}

void PeerConnectionSet::startConnectToPeer(const std::string& instanceId, std::string checkedAddress,
                                           int checkedPort) {
  // Counted before the coroutine starts, so that a caller reading the count right afterwards
  // already sees this dial. Done takes it back however the coroutine ends.
  ++backgroundDials_;
  auto dial = [this, instanceId, checkedAddress = std::move(checkedAddress), checkedPort,
               life = std::weak_ptr<int>(life_)]() -> asio::awaitable<void> {
    struct Done {
      PeerConnectionSet* set;
      std::weak_ptr<int> life;
      ~Done() {
        if (!life.expired()) --set->backgroundDials_;
      }
    } done{this, life};
    // The coroutine is only scheduled above, so the set may be gone, or the record may point
    // elsewhere, by the time it runs. A dial is worth making only to the address and port the
    // caller checked.
    if (life.expired()) co_return;
    // connectToPeer reads the record before it first suspends, so nothing can move it after this check.
    if (auto record = host_.peerRecord(instanceId);
        !record || record->address != checkedAddress || record->webSocketPort != checkedPort) {
      logDebug("Dial of " + instanceId + " dropped: its record moved before the dial began");
      co_return;
    }
    auto connecting = connectToPeer(instanceId);
    co_await std::move(connecting);
  };
  spawnLogged(executor_, std::move(dial), "Dialling a peer");
}

// Returns an open connection, joins a dial already running for this peer, or starts one. The
// result may still be waiting for the peer's hello_ack, and it is null when the dial failed. A
// known endpoint allows dialling while the host is offline and without a record.
asio::awaitable<PeerConnectionSet::ConnectionPtr> PeerConnectionSet::connectToPeer(
    std::string instanceId, std::optional<KnownEndpoint> knownEndpoint) {
  if (host_.isDisposed() || (!host_.isOnline() && !knownEndpoint)) co_return nullptr;
  if (auto open = openConnectionFor(instanceId)) co_return open;
  if (auto running = pendingDials_.find(instanceId); running != pendingDials_.end()) {
    // The completer is copied because the pendingDials_ entry can be erased while this caller
    // waits.
    auto shared = running->second->result;
    co_return co_await shared.wait();
  }
  const auto record = host_.peerRecord(instanceId);
  if (!record && !knownEndpoint) co_return nullptr;

  // A known endpoint replaces the record's key, address and port together, so that parts of the
  // two are not mixed. The protocol version still comes from the record when there is one.
  std::string expected = knownEndpoint ? knownEndpoint->identityPublicKey : record->identityPublicKey;
  std::string address = knownEndpoint ? knownEndpoint->address : record->address;
  const int port = knownEndpoint ? knownEndpoint->port : record->webSocketPort;
  const int version = record ? record->protocolVersion : PeerProtocol::kVersion;

  auto dial = std::make_shared<PendingDial>();
  dial->expectedPublicKey = expected;
  // The entry must be stored before anything suspends: later callers join it, and handlePeerHello
  // looks here to settle the dial with a connection the peer opened itself.
  pendingDials_[instanceId] = dial;
  std::weak_ptr<int> life = life_;
  // The attempt runs on its own instead of being awaited, because the result can be completed
  // earlier by the peer's incoming connection. The caller then goes on at once while the attempt
  // finishes in the background.
  auto attempt = [this, life, instanceId, dial, address, expected, port, version]() -> asio::awaitable<void> {
    ConnectionPtr connection;
    try {
      auto opening = openPeerConnection(instanceId, dial, address, expected, port, version);
      connection = co_await std::move(opening);
    } catch (const std::exception& error) {
      logDebug("Dialling a peer failed: " + errorText(error));
    }
    // A failed dial completes with null instead of an error. When an incoming connection has
    // settled the result already, this changes nothing.
    dial->result.tryComplete(connection);
  };
  spawnLogged(executor_, std::move(attempt), "Dialling a peer");

  ConnectionPtr outcome;
  try {
    auto result = dial->result;
    outcome = co_await result.wait();
  } catch (...) {
    // The entry is compared with this call's own dial, as a stop may have emptied the map and a
    // later call may have stored a new dial for the same peer. Erasing that one would let a second
    // dial start beside it.
    if (!life.expired()) {
      if (auto stored = pendingDials_.find(instanceId);
          stored != pendingDials_.end() && stored->second == dial) {
        pendingDials_.erase(stored);
      }
    }
    throw;
  }
  if (life.expired()) co_return nullptr;
  if (auto stored = pendingDials_.find(instanceId); stored != pendingDials_.end() && stored->second == dial) {
    pendingDials_.erase(stored);
  }
  co_return outcome;
}

namespace {

// The socket of one dial attempt, which the dialler may stop waiting for.
struct DialAttempt {
  // Shared by the coroutine that opens the socket and the one that waits for it, since either may
  // finish first.
  Completer<std::shared_ptr<PeerSocket>> socket;
  // Set by the waiter when it gives up; it tells the opener that nobody will take the socket and
  // that it has to close it.
  bool abandoned = false;
};

}  // namespace

// Opens the socket within the time limit, drops it if the runtime changed or the peer connected by
// itself in the meantime, then lists the connection and sends the hello. The connection is
// returned before the peer has answered.
asio::awaitable<PeerConnectionSet::ConnectionPtr> PeerConnectionSet::openPeerConnection(
    std::string instanceId, std::shared_ptr<PendingDial> dial, std::string address,
    std::string expectedPublicKey, int port, int protocolVersion) {
  // Taken before the first wait, so that a restart during the dial shows up as a different
  // generation afterwards.
  const std::uint64_t generation = host_.runtimeGeneration();
  std::weak_ptr<int> life = life_;

  // The socket layer's own limits are long; the dial gives up after its time-out, and a socket that opens
  // later is closed as "connect_timeout".
  auto attempt = std::make_shared<DialAttempt>();
  // Captures the executor and the attempt but not the set, so it can run on after the set is gone.
  auto dialling = [executor = executor_, attempt, address, port]() -> asio::awaitable<void> {
    std::shared_ptr<PeerSocket> socket;
    try {
      auto opening = PeerSocket::dial(executor, address, port);
      socket = co_await std::move(opening);
    } catch (...) {
      attempt->socket.tryCompleteError(std::current_exception());
      co_return;
    }
    // Without this test a socket that opens after the time-out would stay open with no owner, as
    // the result it completes is no longer awaited.
    if (attempt->abandoned) {
      co_await socket->close(1001, "connect_timeout");
      co_return;
    }
    attempt->socket.tryComplete(socket);
  };
  spawnLogged(executor_, std::move(dialling), "Opening a peer socket");

  std::shared_ptr<PeerSocket> socket;
  try {
    auto waiting = attempt->socket.wait(kDialTimeout, clock_);
    socket = co_await std::move(waiting);
  } catch (const TimeoutError&) {
    attempt->abandoned = true;
    logDebug("WebSocket upgrade timed out after 4 s");
    co_return nullptr;
  } catch (const std::exception& error) {
    logDebug("Opening a peer socket failed: " + errorText(error));
    co_return nullptr;
  }
  // closeSocket would use the executor of a set that no longer exists, so the socket is shut
  // directly.
  if (life.expired()) {
    socket->abort();
    co_return nullptr;
  }
  if (host_.isDisposed() || host_.runtimeGeneration() != generation) {
    closeSocket(socket, 1001, "peer_restarting");
    co_return nullptr;
  }
  // The peer's own connection proved the expected key while this socket was opening and has
  // completed the dial's result. Returning null loses nothing, because the first completion
  // stands.
  if (dial->incoming.isCompleted()) {
    closeSocket(socket, 1000, "peer_already_connected");
    co_return nullptr;
  }
  socket->setPingInterval(kPingInterval);
  auto connection = std::make_shared<PeerConnection>(nextConnectionId_++, socket, address, generation,
                                                     std::move(expectedPublicKey));
  // Setting the identifier and version before the hello pins them: handlePeerHello refuses an
  // answer that announces others. registerConnection also needs the identifier.
  connection->peerInstanceId = instanceId;
  connection->protocolVersion = protocolVersion;
  if (auto record = host_.peerRecord(instanceId); record && !record->name.empty())
    connection->logName = record->name;
  logInfo("Peer connected: " + describePeer(*connection) + ", outgoing");
  attachConnection(connection);
  registerConnection(connection);
  sendRaw(connection, host_.identityPayload("hello", protocolVersion));
  co_return connection;
}

void PeerConnectionSet::attachConnection(const ConnectionPtr& connection) {
  connections_.push_back(connection);
  std::weak_ptr<PeerConnection> weak = connection;
  // The timer holds a weak pointer so that it does not keep a finished connection alive. It closes
  // the socket only; the reader then removes the connection.
  connection->helloTimer_ = clock_.startTimer(kHelloTimeout, [this, weak] {
    auto held = weak.lock();
    if (!held || held->authenticated) return;
    closeSocket(held->socket, 4000, "hello_timeout");
  });
  auto reading = [this, connection]() { return readLoop(connection); };
  spawnLogged(executor_, std::move(reading), "Peer connection reader");
}

// A dialled connection passes here twice, once when its socket opens and again when its hello is
// accepted, so the list is searched first and the connection keeps its place. A removed connection
// is turned away: a message still queued after a failed write could otherwise put it back in the
// map.
void PeerConnectionSet::registerConnection(const ConnectionPtr& connection) {
  if (!connection->peerInstanceId || connection->removed_) return;
  auto& list = connectionsByPeer_[*connection->peerInstanceId];
  if (std::find(list.begin(), list.end(), connection) == list.end()) list.push_back(connection);
  notePeerNews(*connection->peerInstanceId);
}

// Wakes callers that wait for an unknown peer, such as the discovery loop in readyConnectionFor,
// so that they look for its record again.
void PeerConnectionSet::peerRecordChanged(const std::string& instanceId) {
  notePeerNews(instanceId);
}

void PeerConnectionSet::notePeerNews(const std::string& instanceId) {
  auto found = peerNews_.find(instanceId);
  if (found == peerNews_.end()) return;
  // The entry leaves the map before it is completed. A waiter that resumes and waits again then
  // creates a fresh entry instead of joining one that is already complete.
  auto news = std::move(found->second.completer);
  peerNews_.erase(found);
  news.tryComplete();
}

// Waiters resume with an error here, which waitForPeerNews also counts as news: they look at the
// state again instead of sitting out their time limit.
void PeerConnectionSet::failPeerWaits(const std::string& instanceId) {
  auto found = peerNews_.find(instanceId);
  if (found == peerNews_.end()) return;
  auto news = std::move(found->second.completer);
  peerNews_.erase(found);
  news.tryCompleteError(std::make_exception_ptr(SocketError("The peer's connection went away")));
}

// Both the reader and the writer can get here for the same connection, and removed_ makes the
// second call do nothing. After takeConnectionsForStop the flag is set already, so readers that
// end later report nothing to the host.
void PeerConnectionSet::removeConnection(const ConnectionPtr& connection) {
  if (connection->removed_) return;
  connection->removed_ = true;
  waiting_.release(connection->id);
  std::erase(connections_, connection);
  connection->helloTimer_.cancel();
  if (connection->peerInstanceId) {
    auto found = connectionsByPeer_.find(*connection->peerInstanceId);
    if (found != connectionsByPeer_.end()) {
      // The host is told only when this removal empties the peer's list. Connections that were
      // dialled but not authenticated are in that list too, so one of them still open holds the
      // report back.
      const bool wasThere = std::erase(found->second, connection) > 0;
      if (wasThere && found->second.empty()) {
        // Copied because erasing the entry destroys the key that `found` points at.
        const std::string peer = found->first;
        connectionsByPeer_.erase(found);
        if (!host_.isDisposed()) host_.lastConnectionRemoved(peer);
      }
    }
    failPeerWaits(*connection->peerInstanceId);
  }
  manifests_.dropConnection(connection->id);
}

// Empties the set's state and hands over the sockets, which are still open, for closeForRestart to
// close. The connection objects live on in their readers and writers, which is why they are marked
// one by one.
std::vector<std::shared_ptr<PeerSocket>> PeerConnectionSet::takeConnectionsForStop() {
  std::vector<std::shared_ptr<PeerSocket>> sockets;
  auto connections = std::move(connections_);
  connections_.clear();
  connectionsByPeer_.clear();
  for (const auto& connection : connections) {
    // The readers and writers see this flag when they resume: the writer discards what it would
    // have sent, and the reader's removeConnection returns at once.
    connection->removed_ = true;
    connection->helloTimer_.cancel();
    connection->outbox_.clear();
    sockets.push_back(connection->socket);
  }
  // Dials under way hold their own PendingDial and run on to their end. The callers waiting for
  // them find their entry gone and erase nothing.
  pendingDials_.clear();
  waiting_ = ConnectionAdmission(kWaitingLimits);
  manifests_.clear();
  // Taken out before the errors go out, so that a waiter that starts a new wait adds to the
  // emptied map and not to the one being walked.
  auto waits = std::move(peerNews_);
  peerNews_.clear();
  for (auto& [peer, news] : waits)
    news.completer.tryCompleteError(std::make_exception_ptr(SocketError("The network runtime stopped")));
  return sockets;
}

asio::awaitable<void> PeerConnectionSet::closeForRestart(std::vector<std::shared_ptr<PeerSocket>> sockets) {
  for (auto& socket : sockets) co_await socket->close(1001, "peer_restarting");
}

// ---------------------------------------------------------------------------------------------------------
// Reading and writing

asio::awaitable<void> PeerConnectionSet::readLoop(ConnectionPtr connection) {
  // Up to the test below, the loop uses only the connection and its socket, which it keeps alive
  // itself, so a read that ends after the set was destroyed can still be logged.
  std::weak_ptr<int> life = life_;
  auto socket = connection->socket;
  while (true) {
    std::optional<PeerSocket::Message> frame;
    try {
      auto reading = socket->read(PeerProtocol::kMaxMessageBytes);
      frame = co_await std::move(reading);
    } catch (const std::exception& error) {
      logDebug("Reading from a peer failed: " + errorText(error));
    }
    if (!frame) {
      const auto closed = socket->peerCloseReason();
      logInfo("Peer connection closed: " + describePeer(*connection) + ", code " +
              (closed ? std::to_string(closed->first) + (closed->second.empty() ? "" : " " + closed->second)
                      : std::string("none")));
    }
    if (life.expired()) co_return;
    if (!frame) break;
    // A peer's messages act in the order they arrived: a message is acted on only after every one before
    // it, and small ones are checked only then (a hello changes what the next messages are checked against).
    auto read = std::make_shared<PeerReadAhead>();
    read->frame = std::move(*frame);
    read->readAt = now();
    // The keys are remembered so that actOnMessage can tell whether a hello acted on in between
    // has changed them, which makes a worker's check void.
    read->keys = connection->keys();
    read->checkedOffLoop =
        connection->authenticated && !read->frame.tooLarge && read->frame.data.size() >= kCheckOffLoopBytes;
    read->ready = !read->checkedOffLoop;
    // Queued before its check is started, so the place in line is the order of arrival and not the
    // order in which checks finish.
    connection->readAhead_.push_back(read);
    if (read->checkedOffLoop) checkOffLoop(connection, std::move(read));
    actOnReadyMessages(connection);
    // Once the queue is full nothing more is read from the socket, which bounds what a fast sender
    // can make this device hold.
    while (connection->readAhead_.size() >= kMessagesReadAhead) {
      // A completer completes once, so each wait needs a new one. Nothing can be missed between
      // the size test and the wait, because the loop does not suspend there.
      connection->readRoom_ = Completer<void>();
      co_await connection->readRoom_.wait();
      if (life.expired()) co_return;
    }
  }
  // Messages that arrived before the close are still acted on, including one whose check is
  // running on a worker. Removing the connection earlier would drop its manifest sessions under
  // the pages still queued.
  while (!connection->readAhead_.empty()) {
    connection->readRoom_ = Completer<void>();
    co_await connection->readRoom_.wait();
    if (life.expired()) co_return;
  }
  removeConnection(connection);
}

void PeerConnectionSet::checkOffLoop(const ConnectionPtr& connection, std::shared_ptr<PeerReadAhead> read) {
  std::weak_ptr<int> life = life_;
  auto checking = [this, life, connection, read]() -> asio::awaitable<void> {
    // The worker only reads the message; the loop fills in the outcome once the worker is done with it.
    std::shared_ptr<const PeerReadAhead> input = read;
    auto work = [input] {
      std::pair<CheckedPeerMessage, std::optional<TransferFileParts>> outcome{
          PeerProtocol::check(input->frame.data, input->frame.binary, input->frame.tooLarge, input->keys,
                              input->readAt),
          std::nullopt};
      // Reading the page's items here saves handlePage from doing it on the loop.
      if (outcome.first.type == "manifest_page") {
        outcome.second = InboundManifestSessions::readPageFiles(outcome.first.message);
      }
      return outcome;
    };
    try {
      auto running = runOnFileIo(std::move(work));
      auto outcome = co_await std::move(running);
      read->checked = std::move(outcome.first);
      read->pageFiles = std::move(outcome.second);
    } catch (...) {
      read->failure = std::current_exception();
    }
    if (life.expired()) co_return;
    // Set after a failure as well: a message that stayed unready would block those queued behind
    // it, and the reader with them. The failure itself is raised in actOnMessage, when the
    // message's turn comes.
    read->ready = true;
    actOnReadyMessages(connection);
  };
  spawnLogged(executor_, std::move(checking), "Checking a peer message");
}

// Acts on messages from the front up to the first one not ready. If a large message A is still
// being checked and a small B came after it, nothing happens; when A's check ends, one call acts
// on A and then B. The acting_ flag is cleared at the end, so this relies on actOnMessage turning
// failures into events instead of throwing.
void PeerConnectionSet::actOnReadyMessages(const ConnectionPtr& connection) {
  if (connection->acting_) return;  // an event handler that reached back here: the outer call goes on
  connection->acting_ = true;
  auto& queue = connection->readAhead_;
  while (!queue.empty() && queue.front()->ready) {
    std::shared_ptr<PeerReadAhead> read = std::move(queue.front());
    queue.pop_front();
    actOnMessage(connection, *read);
    // Completed after the message was acted on, not when it was popped, so the reader cannot
    // remove the connection in the middle of the last message.
    connection->readRoom_.tryComplete();
  }
  connection->acting_ = false;
}

// For callers that keep their message; the copy is queued.
bool PeerConnectionSet::sendRaw(const ConnectionPtr& connection, const json::object& message) {
  return sendRaw(connection, json::object(message));
}

// True means queued, not delivered: a write that fails later shows only as the connection going
// away. An accepted connection has version 0 until its hello, and the current version is used for
// it.
bool PeerConnectionSet::sendRaw(const ConnectionPtr& connection, json::object&& message) {
  if (!connection || connection->removed_ || !isOpenInCurrentRuntime(*connection)) return false;
  const int version = connection->protocolVersion != 0 ? connection->protocolVersion : PeerProtocol::kVersion;
  connection->outbox_.emplace_back(PeerProtocol::envelope(std::move(message), version));
  startWriting(connection);
  return true;
}

// Shares the queue with sendRaw, so signed texts and envelopes go out in the order they were
// handed in. The text is written as it stands and keeps the time it was signed with.
bool PeerConnectionSet::sendSigned(const ConnectionPtr& connection, std::string text) {
  if (!connection || connection->removed_ || !isOpenInCurrentRuntime(*connection)) return false;
  connection->outbox_.emplace_back(std::move(text));
  startWriting(connection);
  return true;
}

// The flag is set before the writer first runs, so several sends in a row start one writer. Two of
// them would overlap their writes on the same socket.
void PeerConnectionSet::startWriting(const ConnectionPtr& connection) {
  if (!connection->writing_) {
    connection->writing_ = true;
    auto writing = [this, connection]() { return writeLoop(connection); };
    spawnLogged(executor_, std::move(writing), "Peer connection writer");
  }
}

asio::awaitable<void> PeerConnectionSet::writeLoop(ConnectionPtr connection) {
  std::weak_ptr<int> life = life_;
  while (!connection->outbox_.empty()) {
    auto next = std::move(connection->outbox_.front());
    connection->outbox_.pop_front();
    if (life.expired()) co_return;
    // Goes on instead of returning, so the rest of the queue is discarded and writing_ is cleared
    // at the end. This is also how the loop ends after a failed write.
    if (connection->removed_ || !isOpenInCurrentRuntime(*connection)) continue;
    try {
      // An envelope is signed when its turn comes, so that its time is the time it goes out.
      std::string text = std::holds_alternative<std::string>(next)
                             ? std::move(std::get<std::string>(next))
                             : jsonSerialize(identity_.authenticate(std::move(std::get<json::object>(next))));
      auto writing = connection->socket->writeText(std::move(text));
      co_await std::move(writing);
    } catch (const std::exception& error) {
      if (life.expired()) co_return;
      logInfo("Sending to a peer failed, dropping the connection: " + errorText(error));
      // Removal comes before the abort: the reader that the abort wakes then finds removed_ set
      // and does nothing more.
      removeConnection(connection);
      connection->socket->abort();
    }
  }
  // No suspension lies between finding the queue empty and clearing the flag, so a message cannot
  // be queued in between and be left without a writer.
  connection->writing_ = false;
}

// ---------------------------------------------------------------------------------------------------------
// Received messages

void PeerConnectionSet::actOnMessage(const ConnectionPtr& connection, PeerReadAhead& read) {
  // A message read before a restart may come up after it and is dropped without an event.
  if (host_.isDisposed() || connection->generation != host_.runtimeGeneration()) return;
  const PeerSocket::Message& frame = read.frame;
  try {
    const DateTime time = read.readAt;
    const PeerConnectionKeys keys = connection->keys();
    // Checked on a worker against the keys the connection held then; checked here when it had none yet or
    // they changed since.
    if (!read.checkedOffLoop || keys.deviceKey != read.keys.deviceKey ||
        keys.identityPublicKey != read.keys.identityPublicKey) {
      // An earlier failure may have come from the old keys alone, and the items belong to the
      // discarded result. handlePage reads them itself when it gets none.
      read.failure = nullptr;
      read.pageFiles.reset();
      read.checked = PeerProtocol::check(frame.data, frame.binary, frame.tooLarge, keys, time);
    }
    // Raised here and not on the worker's return, so that error events keep the order of the
    // messages.
    if (read.failure) std::rethrow_exception(read.failure);
    CheckedPeerMessage& checked = *read.checked;
    // Done on the loop, in message order, because the nonces are shared by the set's connections:
    // a signed message repeated on a second connection is caught too. The time compared is when
    // the message was read, so waiting in the queue does not make it look older.
    if (checked.signature && !nonces_.remember(checked.signature->publicKey, checked.signature->nonce,
                                               checked.signedAtMillis, toEpochMillis(time))) {
      throw PeerMessageError("replayed_signaling_message", "The message was already received");
    }
    const std::string& type = checked.type;
    if (type == "hello" || type == "hello_ack") {
      if (!connection->expectedPublicKey.empty() &&
          connection->expectedPublicKey != checked.claimedPublicKey) {
        // Closing runs in the background and does not stop this call; the throw does, and it also
        // reports the reason as an event.
        closeSocket(connection->socket, 1008, "peer_identity_mismatch");
        throw PeerMessageError("peer_identity_mismatch", "The peer is not the device that was dialled");
      }
      handlePeerHello(connection, checked, type == "hello");
      return;
    }
    // Both are tested because a dialled connection has an identifier from the start, long before
    // its peer has proved anything.
    if (!connection->peerInstanceId || !connection->authenticated) {
      throw PeerMessageError("hello_required", "A message arrived before the hello");
    }
    const std::string& peer = *connection->peerInstanceId;
    host_.markPeerSeen(peer);
    if (type == "ping") {
      // The peer's value is echoed unchanged, or null when it sent none.
      const json::value* sentAt = checked.message.if_contains("sentAt");
      sendRaw(connection, PeerProtocol::pong(sentAt != nullptr ? *sentAt : json::value(nullptr)));
    } else if (type == "transfer_offer") {
      manifests_.handleOffer({connection->id, connection->senderView()}, checked.message);
    } else if (type == "manifest_page") {
      // The message is moved, so nothing may read it afterwards. The size is that of the frame as
      // received, which the session budgets count in bytes.
      manifests_.handlePage({connection->id, connection->senderView()}, std::move(checked.message),
                            frame.data.size(), std::move(read.pageFiles));
    } else if (auto event = PeerProtocol::eventFor(checked, connection->senderView())) {
      host_.emit(std::move(*event));
    }
  } catch (const PeerMessageError& error) {
    // A refused message costs the peer that message only: an event is emitted and the connection
    // stays open, unless the code that threw also closed the socket.
    host_.emit(PeerProtocol::errorEvent(error.code(), error.what()));
  } catch (const std::exception& error) {
    host_.emit(PeerProtocol::errorEvent("invalid_peer_message", errorText(error)));
  }
}

// Checks the whole announcement before it changes the connection, so a refused hello leaves the
// recorded identity as it was. Afterwards it registers the connection, answers a hello, tells the
// host about the peer and settles a dial waiting for it.
void PeerConnectionSet::handlePeerHello(const ConnectionPtr& connection, const CheckedPeerMessage& checked,
                                        bool isHello) {
  const json::object& message = checked.message;
  const json::value* idValue = message.if_contains("instanceId");
  const json::value* portValue = message.if_contains("webSocketPort");
  const json::value* versionValue = message.if_contains("protocolVersion");
  // Missing members, other JSON types and numbers that do not convert to an integer all come out
  // as nullopt, so one test below refuses them alike.
  auto integer = [](const json::value* value) -> std::optional<std::int64_t> {
    if (value == nullptr || !jsonIsNumber(*value)) return std::nullopt;
    try {
      return jsonToInt64(*value, "invalid_number");
    } catch (const FormatError&) {
      return std::nullopt;
    }
  };
  const auto port = integer(portValue);
  const auto version = integer(versionValue);
  // This device's own identifier is refused, which stops it from becoming a peer of itself. Ports
  // 1 and 65535 pass, 0 and 65536 do not.
  if (idValue == nullptr || !idValue->is_string() || idValue->get_string().empty() ||
      idValue->get_string() == host_.instanceId() || !port || *port < 1 || *port > 65535 || !version ||
      *version != PeerProtocol::kVersion) {
    throw PeerMessageError("invalid_peer_identity", "The hello does not identify a peer");
  }
  const std::string instanceId(idValue->get_string());
  // On a dialled connection the identifier is the one that was dialled, so another device
  // answering at that address fails here. On an accepted one it is set by the first hello, and
  // later hellos may not change it.
  if (connection->peerInstanceId && *connection->peerInstanceId != instanceId) {
    throw PeerMessageError("peer_identity_changed", "The peer announced another instance identifier");
  }
  if (connection->protocolVersion != 0 && connection->protocolVersion != *version) {
    throw PeerMessageError("peer_protocol_changed", "The peer announced another protocol version");
  }
  const std::string deviceKey = PeerProtocol::sanitizeDeviceKey(message.if_contains("deviceKey"));
  const std::string publicKey = PeerProtocol::sanitizePublicKey(message.if_contains("identityPublicKey"));

  // An instance identifier stays bound to the keys proved on its open connections: another device that
  // claims it is refused.
  if (auto found = connectionsByPeer_.find(instanceId); found != connectionsByPeer_.end()) {
    for (const auto& other : found->second) {
      // Connections that are closing, unproved or from an earlier runtime do not bind the
      // identifier, so a peer that comes back with new keys is not held up by them.
      if (other == connection || !other->authenticated || !isOpenInCurrentRuntime(*other)) continue;
      if (other->identityPublicKey != publicKey || other->deviceKey != deviceKey) {
        closeSocket(connection->socket, 1008, "peer_identity_mismatch");
        throw PeerMessageError("peer_identity_mismatch",
                               "The instance identifier is bound to another identity");
      }
    }
  }

  // A few connections per peer cover dials crossing and a reconnection racing the old connection's end; more
  // only pile up descriptors.
  if (!connection->authenticated) {
    // This connection is left out of the count, so a peer can hold exactly kMaxConnectionsPerPeer
    // and the next one is closed. A repeated hello on an authenticated connection skips the test.
    std::size_t authenticated = 0;
    if (auto found = connectionsByPeer_.find(instanceId); found != connectionsByPeer_.end()) {
      authenticated = static_cast<std::size_t>(
          std::count_if(found->second.begin(), found->second.end(), [&](const ConnectionPtr& other) {
            return other != connection && other->authenticated && isOpenInCurrentRuntime(*other);
          }));
    }
    if (authenticated >= kMaxConnectionsPerPeer) {
      logDebug("Peer " + instanceId + " already holds " + std::to_string(authenticated) +
               " connections: closing one more");
      waiting_.release(connection->id);
      closeSocket(connection->socket, 1000, "peer_already_connected");
      return;
    }
  }

  // Nothing is refused from here on, so the connection can take over what the peer announced.
  connection->peerInstanceId = instanceId;
  // Ends its wait for a hello, so it can no longer be chosen to give way to a new connection.
  waiting_.release(connection->id);
  connection->name = PeerProtocol::sanitizeName(message.if_contains("name"), "Unnamed device");
  connection->platform = PeerProtocol::sanitizeName(message.if_contains("platform"), "unknown");
  connection->deviceKey = deviceKey;
  connection->identityPublicKey = publicKey;
  connection->protocolVersion = static_cast<int>(*version);
  connection->webSocketPort = static_cast<int>(*port);
  const json::value* capabilities = message.if_contains("capabilities");
  connection->capabilities =
      capabilities != nullptr && capabilities->is_object() ? capabilities->get_object() : json::object();
  connection->helloTimer_.cancel();
  registerConnection(connection);
  // A repeated hello refreshes the name and the other details but keeps the first authentication
  // time, which openConnectionSince reports.
  const bool wasAuthenticated = connection->authenticated;
  connection->authenticated = true;
  if (!wasAuthenticated) {
    connection->authenticatedAt = clock_.steadyNow();
    logInfo("Peer authenticated: " + describePeer(*connection));
  }
  // registerConnection has sent news already, but before `authenticated` was set; this reaches a
  // waiter that looked then and waits again.
  notePeerNews(instanceId);
  host_.cancelPrewarm(instanceId);
  // Only a hello is answered. Answering a hello_ack as well would keep the two sides replying to
  // each other without end.
  if (isHello) sendRaw(connection, host_.identityPayload("hello_ack", connection->protocolVersion));

  // The address is taken from the connection, not from the message, and from the record when the
  // connection has none. With neither there is nothing to dial later, and the host is not told.
  std::optional<std::string> address = connection->remoteAddress;
  if (!address) {
    if (auto record = host_.peerRecord(instanceId)) address = record->address;
  }
  if (address) {
    PeerHelloAnnouncement hello;
    hello.instanceId = instanceId;
    hello.address = *address;
    hello.name = connection->name;
    hello.platform = connection->platform;
    hello.browser = PeerProtocol::sanitizeName(message.if_contains("browser"), "");
    hello.capabilities = connection->capabilities;
    if (auto text = jsonStringIfString(message, "onlineSince")) hello.onlineSince = parseIsoDateTime(*text);
    hello.deviceKey = deviceKey;
    hello.identityPublicKey = publicKey;
    hello.protocolVersion = connection->protocolVersion;
    // The announced port and not the connection's: the remote port of an accepted connection is
    // not the one the peer listens on.
    hello.webSocketPort = *connection->webSocketPort;
    host_.rememberPeerFromHello(hello);
  }

  if (auto dial = pendingDials_.find(instanceId); dial != pendingDials_.end()) {
    auto& pending = *dial->second;
    // The dial settles only for a peer that proved the key it expects. Completing `incoming` makes
    // openPeerConnection close its own socket if that opens later; completing `result` releases
    // the callers of connectToPeer now.
    if (!pending.incoming.isCompleted() && isOpenInCurrentRuntime(*connection) &&
        (pending.expectedPublicKey.empty() || connection->identityPublicKey == pending.expectedPublicKey)) {
      pending.incoming.tryComplete(connection);
      pending.result.tryComplete(connection);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Waiting for a ready connection

asio::awaitable<bool> PeerConnectionSet::waitForPeerNews(std::string instanceId, Duration timeout) {
  // Returns true for news, including a lost connection, and false when the time is up. Callers
  // pass what is left until a deadline, which may be zero or negative, and then get false without
  // suspending.
  if (timeout <= Duration::zero()) co_return false;
  std::weak_ptr<int> life = life_;
  // Waiters for one peer share an entry. The iterator is good only until the suspension, since
  // news erases the entry; the serial is kept to recognise it afterwards.
  auto [entry, created] = peerNews_.try_emplace(instanceId);
  if (created) entry->second.serial = nextNewsSerial_++;
  const std::uint64_t serial = entry->second.serial;
  ++entry->second.waiters;
  // The wait holds no handle of its own: when the set goes away with its entries, the waiter is released.
  bool news = true;
  // Kept instead of rethrown at once, so that the waiter count below is put right first.
  std::exception_ptr cancelled;
  try {
    auto waiting = entry->second.completer.wait(timeout, clock_);
    co_await std::move(waiting);
  } catch (const TimeoutError&) {
    news = false;
  } catch (const boost::system::system_error&) {
    cancelled = std::current_exception();  // the caller is going away
  } catch (const std::exception&) {
    // A connection went away or the runtime stopped: news too.
  }
  if (life.expired()) {
    if (cancelled) std::rethrow_exception(cancelled);
    co_return news;
  }
  // An entry still there is the one this wait joined (a completion removes it); the last waiter to leave
  // without news removes it.
  if (auto found = peerNews_.find(instanceId); found != peerNews_.end() && found->second.serial == serial) {
    // With two waiters, the first to time out lowers the count to 1 and the entry stays; the
    // second brings it to 0 and removes it. An entry with another serial was made by later waiters
    // and is left alone.
    if (--found->second.waiters == 0) peerNews_.erase(found);
  }
  if (cancelled) std::rethrow_exception(cancelled);
  co_return news;
}

asio::awaitable<PeerConnectionSet::ConnectionPtr> PeerConnectionSet::openConnectionWithin(
    std::string instanceId, Duration timeout) {
  std::weak_ptr<int> life = life_;
  const SteadyTime end = clock_.steadyNow() + timeout;
  ConnectionPtr connection = openConnectionFor(instanceId);
  // News says only that something about the peer changed, so the lookup is repeated until it
  // succeeds or the time is up. The result may still lack its hello.
  while (!connection && clock_.steadyNow() < end && !host_.isDisposed()) {
    auto waiting = waitForPeerNews(instanceId, end - clock_.steadyNow());
    co_await std::move(waiting);
    if (life.expired()) co_return nullptr;
    connection = openConnectionFor(instanceId);
  }
  co_return connection;
}

// Goes through stages: an open connection or discovery, a dial, a second chance after a failed
// dial, the wait for authentication, and a last check of the keys. A null result stands for
// failure at whichever stage.
asio::awaitable<PeerConnectionSet::ConnectionPtr> PeerConnectionSet::readyConnectionFor(
    std::string instanceId, std::optional<KnownEndpoint> knownEndpoint) {
  std::weak_ptr<int> life = life_;
  if (host_.isDisposed() || (!host_.isOnline() && !knownEndpoint)) co_return nullptr;
  // Read before the first wait, so the final check is against the key known when the call was
  // made, even if the record changes meanwhile. It stays empty for a peer without a record.
  std::string expected;
  if (knownEndpoint) {
    expected = knownEndpoint->identityPublicKey;
  } else if (auto record = host_.peerRecord(instanceId)) {
    expected = record->identityPublicKey;
  }

  ConnectionPtr connection = openConnectionFor(instanceId);
  if (!connection && !knownEndpoint) {
    // An unknown peer: ask who is there and wait for its record or its own connection.
    host_.requestReceivers();
    const SteadyTime deadline = clock_.steadyNow() + kDiscoveryWait;
    while (!host_.isDisposed()) {
      connection = openConnectionFor(instanceId);
      // A record alone is enough to stop waiting, because connectToPeer can then dial it.
      if (connection || host_.peerRecord(instanceId)) break;
      auto waiting = waitForPeerNews(instanceId, deadline - clock_.steadyNow());
      const bool news = co_await std::move(waiting);
      if (life.expired()) co_return nullptr;
      if (!news) break;
    }
  }
  if (!connection) {
    auto connecting = connectToPeer(instanceId, knownEndpoint);
    connection = co_await std::move(connecting);
    if (life.expired()) co_return nullptr;
  }
  // Without a record the second chance is skipped, which covers a peer that discovery did not
  // find.
  if ((!connection || !isOpenInCurrentRuntime(*connection)) && !host_.isDisposed() &&
      host_.peerRecord(instanceId)) {
    // The dial failed: the peer may be dialling this device at the same moment.
    auto waiting = openConnectionWithin(instanceId, kRedialWait);
    connection = co_await std::move(waiting);
    if (life.expired()) co_return nullptr;
    if (!connection) {
      auto connecting = connectToPeer(instanceId, knownEndpoint);
      connection = co_await std::move(connecting);
      if (life.expired()) co_return nullptr;
    }
  }
  if (!connection || !isOpenInCurrentRuntime(*connection)) co_return nullptr;

  // One deadline covers the whole loop, redials included, so a peer that keeps dropping its
  // connections cannot stretch the wait by starting it afresh.
  const SteadyTime deadline = clock_.steadyNow() + kAuthenticationWait;
  while (!host_.isDisposed()) {
    // Whichever connection of the peer becomes ready first is taken, not necessarily the one
    // obtained above.
    if (auto ready = readyOpenConnectionFor(instanceId)) {
      connection = ready;
      break;
    }
    if (!isOpenInCurrentRuntime(*connection)) {
      // The connection went away: another of the peer's, else a new dial after a pause (so that a peer
      // that keeps refusing this device is not dialled in a tight loop).
      auto pausing =
          openConnectionWithin(instanceId, std::min<Duration>(kRedialWait, deadline - clock_.steadyNow()));
      connection = co_await std::move(pausing);
      if (life.expired()) co_return nullptr;
      if (!connection && clock_.steadyNow() < deadline) {
        auto connecting = connectToPeer(instanceId, knownEndpoint);
        connection = co_await std::move(connecting);
        if (life.expired()) co_return nullptr;
      }
      if (!connection) co_return nullptr;
      if (clock_.steadyNow() >= deadline) break;
      // Back to the top, because the new connection may already be authenticated and a wait for
      // news could then run to the deadline.
      continue;
    }
    auto waiting = waitForPeerNews(instanceId, deadline - clock_.steadyNow());
    const bool news = co_await std::move(waiting);
    if (life.expired()) co_return nullptr;
    if (!news) break;
  }
  // The loop also ends by time-out or shutdown, with a connection that may still be unproved or
  // carry keys other than the recorded ones.
  if (!isOpenInCurrentRuntime(*connection) || !connection->authenticated ||
      !matchesRecordedKeys(*connection)) {
    co_return nullptr;
  }
  if (!expected.empty()) {
    auto verifying = waitForAuthenticatedPeer(connection, expected);
    const bool verified = co_await std::move(verifying);
    if (life.expired() || !verified) co_return nullptr;
  }
  co_return connection;
}

// Decides as soon as the connection has a public key, which a hello sets, and otherwise waits for
// news of the peer. A closed connection, a restart or the time limit give false.
asio::awaitable<bool> PeerConnectionSet::waitForAuthenticatedPeer(ConnectionPtr connection,
                                                                  std::string expectedPublicKey) {
  std::weak_ptr<int> life = life_;
  const SteadyTime deadline = clock_.steadyNow() + kIdentityWait;
  while (!host_.isDisposed() && isOpenInCurrentRuntime(*connection)) {
    if (!connection->identityPublicKey.empty()) {
      // Both keys must fit: the public key has to be the expected one, and the device key the
      // identifier derived from it.
      co_return connection->identityPublicKey == expectedPublicKey &&
          connection->deviceKey == DeviceIdentityService::keyIdForPublicKey(expectedPublicKey);
    }
    // News is filed by instance identifier, so without one there is nothing to wait on.
    if (!connection->peerInstanceId) co_return false;
    auto waiting = waitForPeerNews(*connection->peerInstanceId, deadline - clock_.steadyNow());
    const bool news = co_await std::move(waiting);
    if (life.expired() || !news) co_return false;
  }
  co_return false;
}

}  // namespace marrobel::peer

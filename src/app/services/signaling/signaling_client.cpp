/*
 * Runs the local signaling endpoint: an HTTP server and a discovery socket that start and stop
 * together as one runtime. connect() binds both, hands them the current runtime generation and
 * goes online; a failed start is torn down and retried on a growing delay. Teardown goes through
 * stopRuntimeNow(), which raises the generation so that work begun for an earlier runtime can be
 * told apart. Coroutines here can outlive the client, so they hold a weak reference to life_ and
 * check it after a suspension before touching members.
 */
#include "app/services/signaling/signaling_client.hpp"

#include <algorithm>

#include "app/services/peer/peer_socket.hpp"
#include "app/services/signaling/discovery_socket.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/text.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace asio = boost::asio;

// Members are initialized in declaration order, so identity_ must stay declared before deviceKey_
// and connections_, which read it.
SignalingClient::SignalingClient(asio::any_io_executor executor, Clock& clock, std::string deviceName,
                                 DeviceIdentityService identity, std::string instanceId,
                                 SignalingNetworkOptions network)
    : executor_(executor),
      clock_(clock),
      network_(std::move(network)),
      deviceName_(std::move(deviceName)),
      identity_(std::move(identity)),
      instanceId_(std::move(instanceId)),
      deviceKey_(identity_.keyId()),
      messages_(executor),
      authenticatedPeers_(executor),
      messageQueue_(executor, [this](const PeerEvent& event) { messages_.add(event); }),
      connections_(executor_, clock_, identity_, connectionHost_) {}

// Resetting life_ tells coroutines still suspended that the members are gone; it comes before the
// members themselves are destroyed.
SignalingClient::~SignalingClient() {
  dispose();
  life_.reset();
}

std::optional<int> SignalingClient::discoveryPort() const {
  if (!discoverySocket_) return std::nullopt;
  return discoverySocket_->port();
}

void SignalingClient::setStatus(SignalingStatus status) {
  if (disposed_ || status_ == status) return;
  status_ = status;
  changes_.notifyListeners();
}

// A SocketError on the preferred port leads to a second try with port 0. If that fails too, the
// error reaches connect(), which treats it as a failed start.
std::shared_ptr<LocalHttpServer> SignalingClient::bindHttpServer() {
  try {
    return LocalHttpServer::bind(executor_, clock_, network_.bindAddress, network_.httpPort);
  } catch (const SocketError& error) {
    logInfo(std::string("Preferred local server port unavailable, taking any free port: ") + error.message());
    return LocalHttpServer::bind(executor_, clock_, network_.bindAddress, 0);
  }
}

std::shared_ptr<DiscoverySocket> SignalingClient::bindDiscoverySocket() {
  try {
    return DiscoverySocket::bind(executor_, network_.bindAddress, network_.discoveryPort);
  } catch (const SocketError& error) {
    logInfo(std::string("Preferred discovery port unavailable, taking any free port: ") + error.message());
    return DiscoverySocket::bind(executor_, network_.bindAddress, 0);
  }
}

// Rethrows the stored exception to recover its type. A blank socket message or another kind of
// exception gives the fixed text.
std::string SignalingClient::describeStartupError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SocketError& socketError) {
    std::string message(trimWhiteSpace(socketError.message()));
    if (!message.empty()) return message;
  } catch (...) {
  }
  return "Could not create a local-network listening port";
}

asio::awaitable<void> SignalingClient::connect() {
  // A call made during a start returns at once; it does not wait for that start to finish.
  if (disposed_ || starting_) co_return;
  if (status_ == SignalingStatus::online) {
    requestReceivers();
    co_return;
  }
  std::weak_ptr<int> life = life_;
  starting_ = true;
  restartTimer_.cancel();
  lastError_.reset();
  setStatus(SignalingStatus::connecting);

  std::exception_ptr failure;
  try {
    auto server = bindHttpServer();
    server_ = server;
    httpPort_ = server->port();
    auto socket = bindDiscoverySocket();
    // The new socket is not in discoverySocket_ yet, so stopRuntime() would miss it and it is
    // closed by hand. The server is already in server_ and is closed there.
    if (disposed_) {
      socket->close();
      auto stop = stopRuntime();
      co_await std::move(stop);
      if (!life.expired()) starting_ = false;
      co_return;
    }
    discoverySocket_ = socket;
    onlineSince_ = toDateTime(clock_.systemNow());
    const std::uint64_t generation = runtimeGeneration_;

    server->start(
        [this, life, generation](std::shared_ptr<LocalHttpRequest> request) -> asio::awaitable<void> {
          if (life.expired()) co_return;
          auto handling = handleHttpRequest(std::move(request), generation);
          co_await std::move(handling);
        });
    spawnLogged(executor_, receiveDiscovery(socket, generation), "Discovery receiver");

    // Only a successful start resets the count, so the next failure waits one second again.
    restartAttempts_ = 0;
    setStatus(SignalingStatus::online);
    requestReceivers();
    scheduleDiscoveryBurst();
    startDiscoveryTick();
  } catch (...) {
    // co_await is not allowed inside a catch block, so the exception is kept and the cleanup runs
    // after it.
    failure = std::current_exception();
  }

  if (failure) {
    logWarning("Signaling start failed: " + errorText(failure));
    try {
      // Releases whatever was bound before the failure, such as the server when the discovery
      // socket could not be bound.
      auto stop = stopRuntime();
      co_await std::move(stop);
      if (life.expired()) co_return;
      // Set before the status changes, so a listener told of the offline state can already read
      // the reason.
      lastError_ = describeStartupError(failure);
      setStatus(SignalingStatus::offline);
      scheduleRestart();
    } catch (...) {
      if (!life.expired()) starting_ = false;
      throw;
    }
  }
  if (!life.expired()) starting_ = false;
}

void SignalingClient::scheduleRestart() {
  if (disposed_ || restartTimer_.isActive()) return;
  const int n = std::clamp(restartAttempts_, 0, 4);
  // The delays run 1, 2, 4, 8 and then 15 seconds: from the fifth attempt on n stays 4, and 1 << 4
  // = 16 is cut to 15.
  const int seconds = std::clamp(1 << n, 1, 15);
  ++restartAttempts_;
  restartTimer_ = clock_.startTimer(std::chrono::seconds(seconds),
                                    [this] { spawnLogged(executor_, connect(), "Signaling restart"); });
}

asio::awaitable<void> SignalingClient::restart() {
  if (disposed_) co_return;
  std::weak_ptr<int> life = life_;
  auto stop = stopRuntime();
  co_await std::move(stop);
  if (life.expired() || disposed_) co_return;
  setStatus(SignalingStatus::offline);
  scheduleRestart();
}

// The part of the teardown that needs no waiting, so the destructor can use it through dispose().
// The caller must close the returned sockets: stopRuntime() awaits that, dispose() spawns it.
// status_ is left alone, so a caller that goes on must set it.
std::vector<std::shared_ptr<PeerSocket>> SignalingClient::stopRuntimeNow() {
  ++runtimeGeneration_;
  discoveryTimer_.cancel();
  burstTimers_.clear();
  prewarmTimers_.clear();
  if (auto socket = std::exchange(discoverySocket_, nullptr)) socket->close();
  // The server's and the socket's listeners end with them: both check the generation they were started with.
  // Also forgets the dials and the manifest sessions of the runtime.
  auto sockets = connections_.takeConnectionsForStop();
  peers_.clear();
  receivers_.clear();
  if (auto server = std::exchange(server_, nullptr)) server->close();
  httpPort_.reset();
  return sockets;
}

asio::awaitable<void> SignalingClient::stopRuntime() {
  auto sockets = stopRuntimeNow();
  auto closing = PeerConnectionSet::closeForRestart(std::move(sockets));
  co_await std::move(closing);
}

asio::awaitable<void> SignalingClient::refreshForNetworkChange() {
  if (disposed_ || starting_) co_return;
  // Joins a refresh already under way instead of stopping the runtime twice. The completer is
  // copied because the member may be reset during the wait.
  if (networkRefresh_) {
    auto running = *networkRefresh_;
    co_await running.wait();
    co_return;
  }
  std::weak_ptr<int> life = life_;
  Completer<void> done;
  networkRefresh_ = done;
  const auto id = ++networkRefreshId_;
  std::exception_ptr failure;
  try {
    auto refresh = refreshRuntimeForNetworkChange();
    co_await std::move(refresh);
  } catch (...) {
    failure = std::current_exception();
  }
  // The id makes sure that only the refresh that stored the completer clears it. `done` is a
  // local, so waiters are released even when the client is gone.
  if (!life.expired() && networkRefreshId_ == id) networkRefresh_.reset();
  if (failure) {
    done.completeError(failure);
    std::rethrow_exception(failure);
  }
  done.complete();
}

asio::awaitable<void> SignalingClient::refreshRuntimeForNetworkChange() {
  std::weak_ptr<int> life = life_;
  restartTimer_.cancel();
  auto stop = stopRuntime();
  co_await std::move(stop);
  if (life.expired()) co_return;
  // Needed before connect(), which on an online status would only ask for receivers and bind
  // nothing.
  setStatus(SignalingStatus::offline);
  auto start = connect();
  co_await std::move(start);
}

void SignalingClient::dispose() {
  if (disposed_) return;
  // Set first, so that setStatus(), connect() and scheduleRestart() do nothing from here on.
  disposed_ = true;
  restartTimer_.cancel();
  auto sockets = stopRuntimeNow();
  if (!sockets.empty()) {
    // The sockets are moved into a static coroutine that does not use this client, so closing them
    // may finish after its destruction.
    spawnLogged(executor_, PeerConnectionSet::closeForRestart(std::move(sockets)), "Closing peer sockets");
  }
  changes_.dispose();
}

asio::awaitable<void> SignalingClient::updateConfiguration(std::string deviceName) {
  deviceName_ = std::move(deviceName);
  if (!disposed_) changes_.notifyListeners();
  requestReceivers();
  co_return;
}

BackgroundHttpHandlerId SignalingClient::addBackgroundHttpHandler(BackgroundHttpRequestHandler handler) {
  // Ids come from a counter that only goes up, so removing an old id cannot hit a handler added
  // later; an unknown id removes nothing.
  const auto id = nextHandlerId_++;
  backgroundHttpHandlers_.emplace_back(id, std::move(handler));
  return id;
}

void SignalingClient::removeBackgroundHttpHandler(BackgroundHttpHandlerId id) {
  std::erase_if(backgroundHttpHandlers_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace marrobel::signaling

/*
 * Answers the HTTP requests that reach the signaling client, choosing by path. A health check gets
 * a small JSON status, paths under the background prefix are offered to the registered handlers in
 * turn, and a WebSocket upgrade on /ws is handed to connections_ with the caller's generation.
 * Whatever matches none of these, or is declined by every handler, ends as an empty 404.
 */
#include <boost/json/serialize.hpp>

#include "app/services/peer/peer_socket.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace asio = boost::asio;

namespace {

// The trailing slash counts: "/background-lan/v1/x" goes to the handlers, while
// "/background-lan/v1" falls through to the 404.
constexpr std::string_view kBackgroundPrefix = "/background-lan/v1/";

asio::awaitable<void> answerEmpty(std::shared_ptr<LocalHttpRequest> request, int status) {
  request->setStatus(status);
  co_await request->close();
}

}  // namespace

asio::awaitable<void> SignalingClient::handleHttpRequest(std::shared_ptr<LocalHttpRequest> request,
                                                         std::uint64_t generation) {
  // Held weakly, so a request suspended in a co_await does not keep the token alive and can tell
  // afterwards whether members may still be used.
  std::weak_ptr<int> life = life_;
  const std::string path = request->path();

  if (path == "/health") {
    boost::json::object body;
    body["ok"] = true;
    body["mode"] = "peer";
    body["protocolVersion"] = protocolVersion;
    body["instanceId"] = instanceId_;
    body["knownPeers"] = peers_.size();
    const std::string text = boost::json::serialize(body);
    request->setStatus(200);
    request->setContentType("application/json; charset=utf-8");
    request->setContentLength(text.size());
    co_await request->write(asBytes(text));
    co_await request->close();
    co_return;
  }

  if (path.starts_with(kBackgroundPrefix)) {
    // A copy, so handlers added or removed meanwhile do not disturb the walk.
    auto handlers = backgroundHttpHandlers_;
    for (auto& [id, handler] : handlers) {
      // co_await is not allowed inside a catch block, so the exception is carried out of it before
      // the request is closed.
      std::exception_ptr failure;
      bool handled = false;
      try {
        auto asking = handler(request);
        handled = co_await std::move(asking);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        logWarning("Background HTTP handler failed: " + errorText(failure));
        try {
          request->setStatus(500);
        } catch (const std::exception&) {
          // The headers have gone out already.
        }
        try {
          co_await request->close();
        } catch (const std::exception&) {
        }
        co_return;
      }
      if (handled) co_return;
      if (life.expired()) co_return;
    }
    co_await answerEmpty(request, 404);
    co_return;
  }

  if (path == "/ws" && request->isWebSocketUpgrade()) {
    auto accepting = request->acceptWebSocket();
    auto socket = co_await std::move(accepting);
    // connections_ is a member, so this check must come before it is touched; the socket is closed
    // here instead.
    if (life.expired()) {
      co_await socket->close(1001, "peer_restarting");
      co_return;
    }
    // A socket of a runtime that has stopped meanwhile is refused there.
    connections_.acceptIncoming(std::move(socket), generation);
    co_return;
  }

  co_await answerEmpty(request, 404);
}

}  // namespace marrobel::signaling

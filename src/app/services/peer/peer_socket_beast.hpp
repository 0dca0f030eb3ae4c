#pragma once

// The seam between the local HTTP server and the peer connections: the server reads a "/ws" upgrade request
// and hands the TCP stream and the request here. Only sources that already speak HTTP include this header.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

class PeerSocket;

// Completes the WebSocket handshake of `request` on `stream`. Throws SocketError when it fails.
boost::asio::awaitable<std::shared_ptr<PeerSocket>> acceptPeerSocket(
    boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::empty_body> request,
    std::optional<std::string> remoteAddress);

}  // namespace marrobel::peer

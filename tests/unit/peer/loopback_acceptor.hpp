#pragma once

// A tiny "/ws" server on 127.0.0.1 for the connection tests: it accepts TCP connections, reads the upgrade
// request and completes the WebSocket handshake, optionally only once a gate opens.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/services/peer/peer_socket.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {

class LoopbackAcceptor {
 public:
  using OnSocket = std::function<void(std::shared_ptr<PeerSocket>)>;

  LoopbackAcceptor(boost::asio::io_context& io, OnSocket onSocket);
  ~LoopbackAcceptor();

  std::uint16_t port() const;
  // While closed, upgrade requests are read but not answered; opening answers the waiting ones.
  void setGateOpen(bool open);
  // Upgrade requests read so far.
  int requestsSeen() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace marrobel::testing

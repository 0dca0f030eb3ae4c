#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

// The UDP socket of discovery: bound to one port without address reuse (so a second instance on the same
// machine really gets a port of its own), broadcast enabled.
class DiscoverySocket {
 public:
  struct Datagram {
    std::string data;
    std::string address;
    std::uint16_t port = 0;
  };

  // Throws SocketError (with the operating-system error number).
  static std::shared_ptr<DiscoverySocket> bind(boost::asio::any_io_executor executor,
                                               const std::string& address, std::uint16_t port);
  ~DiscoverySocket();
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  std::uint16_t port() const;
  bool isOpen() const;
  // Sends one datagram without blocking: 0 when it went out, else the operating-system error number (EBADF
  // once closed, EINVAL for an address that is not IPv4 text).
  int send(std::string_view data, const std::string& address, std::uint16_t port);
  // The next datagram. Throws SocketError with the error number; a closed socket throws SocketError with
  // errno ECANCELED.
  boost::asio::awaitable<Datagram> receive();
  void close();

  struct Impl;

 private:
  explicit DiscoverySocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrobel::signaling

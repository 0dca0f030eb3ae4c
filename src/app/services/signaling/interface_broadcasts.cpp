#include "app/services/signaling/interface_broadcasts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/utils/log.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

std::vector<std::string> interfaceBroadcastAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    logDebug(std::string("Could not list the network interfaces: ") + std::strerror(errno));
    return addresses;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0 || (flags & IFF_BROADCAST) == 0) continue;
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto ipv4 = [](const sockaddr* address) {
      in_addr ip{};
      if (address != nullptr && address->sa_family == AF_INET) {
        std::memcpy(&ip, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, sizeof ip);
      }
      return ntohl(ip.s_addr);
    };
    const std::uint32_t own = ipv4(entry->ifa_addr);
    const std::uint32_t mask = ipv4(entry->ifa_netmask);
    // An address configured without a broadcast address is listed with itself in its place, though the
    // kernel still routes its subnet's broadcast; that is then derived from the netmask. Subnets of one or
    // two addresses (/31, /32) have no broadcast address.
    std::uint32_t broadcast = ipv4(entry->ifa_broadaddr);
    if (broadcast == 0 || broadcast == own) {
      if (mask == 0 || (~mask) <= 1) continue;
      broadcast = own | ~mask;
    }
    in_addr ip{};
    ip.s_addr = htonl(broadcast);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &ip, text, sizeof text) == nullptr) continue;
    std::string address(text);
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace marrobel::signaling

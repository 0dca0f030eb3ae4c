/*
 * Turns the system's interface list into network and mask pairs and tests IPv4 text against them.
 * Both sides are converted to host byte order, so the masking in Ipv4Subnet::contains compares
 * like with like. The list is read anew on each call and nothing is kept here, so a caller that
 * stores the result must ask again after a network change.
 */
#include "app/services/signaling/local_subnets.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/utils/log.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace {

std::uint32_t ipv4Of(const sockaddr* address) {
  in_addr ip{};
  if (address != nullptr && address->sa_family == AF_INET) {
    std::memcpy(&ip, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, sizeof ip);
  }
  return ntohl(ip.s_addr);
}

}  // namespace

std::vector<Ipv4Subnet> localInterfaceSubnets() {
  std::vector<Ipv4Subnet> subnets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    logDebug(std::string("Could not list the network interfaces: ") + std::strerror(errno));
    return subnets;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    // An interface can be listed without an address, so the pointer is checked before its family
    // is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t mask = ipv4Of(entry->ifa_netmask);
    const Ipv4Subnet subnet{ipv4Of(entry->ifa_addr) & mask, mask};
    if (std::none_of(subnets.begin(), subnets.end(), [&](const Ipv4Subnet& known) {
          return known.network == subnet.network && known.mask == subnet.mask;
        })) {
      subnets.push_back(subnet);
    }
  }
  freeifaddrs(list);
  return subnets;
}

bool isInsideSubnets(const std::vector<Ipv4Subnet>& subnets, const std::string& address) {
  in_addr ip{};
  if (inet_pton(AF_INET, address.c_str(), &ip) != 1) return false;
  const std::uint32_t host = ntohl(ip.s_addr);
  return std::any_of(subnets.begin(), subnets.end(),
                     [host](const Ipv4Subnet& subnet) { return subnet.contains(host); });
}

}  // namespace marrobel::signaling

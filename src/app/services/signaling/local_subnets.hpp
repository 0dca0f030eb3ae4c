#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

// One IPv4 subnet of a local interface, in host byte order.
struct Ipv4Subnet {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;

  bool contains(std::uint32_t address) const { return (address & mask) == network; }
};

// The subnet of every IPv4 address of an interface that is up, the loopback included, as the system lists
// them now. Empty when the list cannot be read.
std::vector<Ipv4Subnet> localInterfaceSubnets();

// Whether `address` (IPv4 text) lies inside one of `subnets`; false for anything that is not IPv4 text.
bool isInsideSubnets(const std::vector<Ipv4Subnet>& subnets, const std::string& address);

}  // namespace marrobel::signaling

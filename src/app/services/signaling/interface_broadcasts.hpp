#pragma once

#include <string>
#include <vector>

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

// The directed broadcast address ("192.168.1.255") of every IPv4 address of an interface that is up, is not
// the loopback and can broadcast, without repeats, in the order the system lists them: the address's
// configured broadcast address, else its subnet's (none for /31 and /32). Read afresh on every call, so an
// address that came up after start is used at the next announcement. Empty when the list cannot be read.
//
// Discovery sends to these besides the limited broadcast 255.255.255.255: on a network without a default
// route (a direct cable, a switch without a router) the kernel has no route for the limited broadcast and the
// send fails with "Network unreachable", while each connected subnet's own broadcast address still routes.
std::vector<std::string> interfaceBroadcastAddresses();

}  // namespace marrobel::signaling

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/clock.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

// The connections that have not yet shown who they are (an HTTP request whose head has not arrived, a
// WebSocket before its hello), held to a global count and a count per remote address. A newcomer always gets
// in: to make room, the connections that have been idle longest give way, those of the newcomer's address
// first. Only such connections are ever tracked here, so authenticated peers and running transfers are never
// closed for room. Pure bookkeeping: the owner closes what admit() gives.
class ConnectionAdmission {
 public:
  struct Limits {
    std::size_t total = 256;
    std::size_t perAddress = 16;
  };

  explicit ConnectionAdmission(Limits limits) : limits_(limits) {}

  // Tracks connection `id` from `address` (empty when unknown: counted as one address) and gives the tracked
  // connections to close so that the limits hold, which are no longer tracked.
  std::vector<std::uint64_t> admit(std::uint64_t id, const std::string& address, SteadyTime now);
  // Bytes arrived on the connection: it is no longer idle.
  void touch(std::uint64_t id, SteadyTime now);
  // The connection showed who it is, or went away. Unknown ids are ignored.
  void release(std::uint64_t id);
  // The connection idle longest, for when descriptors run out.
  std::optional<std::uint64_t> takeIdlest();

  std::size_t size() const { return entries_.size(); }
  std::size_t countFor(const std::string& address) const;
  bool contains(std::uint64_t id) const { return entries_.contains(id); }
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string address;
    SteadyTime lastActive;
  };
  // The idlest tracked connection, of `address` only when given.
  std::optional<std::uint64_t> idlest(const std::string* address) const;

  Limits limits_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, std::size_t> perAddress_;
};

}  // namespace marrobel::peer

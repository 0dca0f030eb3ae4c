/*
 * Tracks connections by id together with a count per address, and picks the ones to give up when a
 * limit is reached. Entries are added only in admit() and removed only in release(), which keeps
 * the table and the counts in step. The caller must report activity through touch(), or the choice
 * falls back on admission time.
 */
#include "app/services/peer/connection_admission.hpp"

#include <algorithm>

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

std::vector<std::uint64_t> ConnectionAdmission::admit(std::uint64_t id, const std::string& address,
                                                      SteadyTime now) {
  // An id admitted again is dropped first, so it is not counted twice.
  release(id);
  std::vector<std::uint64_t> evicted;
  // A limit of 0 is raised to 1, which leaves a place for the newcomer.
  const std::size_t perAddress = std::max<std::size_t>(limits_.perAddress, 1);
  const std::size_t total = std::max<std::size_t>(limits_.total, 1);
  while (countFor(address) >= perAddress) {
    auto victim = idlest(&address);
    if (!victim) break;
    release(*victim);
    evicted.push_back(*victim);
  }
  // Evictions for the address have already lowered the total, so often nothing more has to go.
  while (entries_.size() >= total) {
    auto victim = idlest(nullptr);
    if (!victim) break;
    release(*victim);
    evicted.push_back(*victim);
  }
  entries_.emplace(id, Entry{address, now});
  ++perAddress_[address];
  return evicted;
}

void ConnectionAdmission::touch(std::uint64_t id, SteadyTime now) {
  if (auto found = entries_.find(id); found != entries_.end()) found->second.lastActive = now;
}

void ConnectionAdmission::release(std::uint64_t id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  if (auto count = perAddress_.find(found->second.address); count != perAddress_.end()) {
    // Addresses without connections are forgotten, so the map does not grow with every address
    // ever seen.
    if (--count->second == 0) perAddress_.erase(count);
  }
  entries_.erase(found);
}

std::optional<std::uint64_t> ConnectionAdmission::takeIdlest() {
  auto victim = idlest(nullptr);
  if (victim) release(*victim);
  return victim;
}

std::size_t ConnectionAdmission::countFor(const std::string& address) const {
  auto found = perAddress_.find(address);
  return found == perAddress_.end() ? 0 : found->second;
}

std::optional<std::uint64_t> ConnectionAdmission::idlest(const std::string* address) const {
  std::optional<std::uint64_t> best;
  SteadyTime bestTime{};
  // Ids grow with admission, so among equally idle connections the oldest gives way.
  for (const auto& [id, entry] : entries_) {
    if (address != nullptr && entry.address != *address) continue;
    if (!best || entry.lastActive < bestTime) {
      best = id;
      bestTime = entry.lastActive;
    }
  }
  return best;
}

}  // namespace marrobel::peer

/*
 * Turns the outcome of each send into at most one log line by comparing it with the error number
 * last stored for that destination, so only a change of state produces text.
 */
#include "app/services/signaling/discovery_send_log.hpp"

#include <system_error>

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

std::optional<DiscoverySendLog::Line> DiscoverySendLog::record(const std::string& destination,
                                                               int errnoValue) {
  auto known = failing_.find(destination);
  if (errnoValue == 0) {
    if (known == failing_.end()) return std::nullopt;
    failing_.erase(known);
    return Line{LogLevel::info, "Discovery datagrams to " + destination + " are sent again"};
  }
  if (known != failing_.end()) {
    if (known->second == errnoValue) return std::nullopt;
    known->second = errnoValue;
  } else {
    // The cap holds back new entries only: with 64 stored, a 65th failing destination gets neither
    // a line nor an entry, so its later success is silent too.
    if (failing_.size() >= maxFailingDestinations) return std::nullopt;
    failing_.emplace(destination, errnoValue);
  }
  return Line{LogLevel::warning, "Discovery datagrams to " + destination +
                                     " cannot be sent: " + std::system_category().message(errnoValue) +
                                     " (errno " + std::to_string(errnoValue) + ")"};
}

}  // namespace marrobel::signaling

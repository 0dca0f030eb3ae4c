#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "app/utils/log.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

// Decides what discovery writes to the log about its sends. Announcements go out every few seconds, so a
// destination that cannot be reached would otherwise fill the log: a failing destination is reported once per
// cause (its error number), again when the cause changes, and once more when sends to it work again.
class DiscoverySendLog {
 public:
  // At most this many failing destinations are remembered (answers go to whatever source a datagram claims);
  // failures of further destinations are not reported until one of them recovers.
  static constexpr std::size_t maxFailingDestinations = 64;

  struct Line {
    LogLevel level;
    std::string text;
  };

  // The result of one send to `destination` ("address:port"): 0 when it went out, else the error number.
  // Gives the line to log, if any.
  std::optional<Line> record(const std::string& destination, int errnoValue);
  // Destinations whose last send failed.
  std::size_t failingDestinations() const { return failing_.size(); }

 private:
  std::map<std::string, int> failing_;
};

}  // namespace marrobel::signaling

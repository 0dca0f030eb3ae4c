#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "app/utils/clock.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

// Bytes per second of a growing byte count over a sliding 3-second window. Owned and updated by one service.
class TransferRateMeter {
 public:
  static constexpr std::chrono::seconds kWindow{3};

  explicit TransferRateMeter(const Clock& clock) : clock_(clock) {}

  // Adds a sample of the cumulative byte count at `at` (now when omitted) and gives the current rate. A count
  // below the last one restarts the meter (a new session reusing it).
  double record(std::int64_t bytes, std::optional<SteadyTime> at = std::nullopt);
  // Forgets all samples; the rate becomes 0.
  void reset();
  double bytesPerSecond() const { return bytesPerSecond_; }

 private:
  const Clock& clock_;
  std::deque<std::pair<SteadyTime, std::int64_t>> samples_;  // oldest first
  double bytesPerSecond_ = 0;
};

}  // namespace marrobel::transport

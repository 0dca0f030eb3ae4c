#include "app/services/transport/transfer_rate_meter.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

double TransferRateMeter::record(std::int64_t bytes, std::optional<SteadyTime> at) {
  SteadyTime now = at.value_or(clock_.steadyNow());
  if (!samples_.empty() && bytes < samples_.back().second) reset();
  samples_.emplace_back(now, bytes);
  // Keep the newest sample older than the window's start as the base, so the rate spans the whole window.
  SteadyTime windowStart = now - kWindow;
  while (samples_.size() >= 3 && samples_[1].first < windowStart) samples_.pop_front();
  if (samples_.size() < 2) return bytesPerSecond_;
  const auto& [oldestTime, oldestBytes] = samples_.front();
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(now - oldestTime).count();
  std::int64_t moved = bytes - oldestBytes;
  if (span >= 100000 && moved >= 0) {
    bytesPerSecond_ = static_cast<double>(moved) * 1000000.0 / static_cast<double>(span);
  }
  return bytesPerSecond_;
}

void TransferRateMeter::reset() {
  samples_.clear();
  bytesPerSecond_ = 0;
}

}  // namespace marrobel::transport

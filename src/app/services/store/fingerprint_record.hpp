#pragma once

#include <cstdint>
#include <string>

#include "app/services/store/imports.hpp"

namespace marrobel::store {

// A cached sample fingerprint of one source. It counts only for the exact size and modification time it was
// computed for.
struct FingerprintRecord {
  std::string source;           // the location (a local path)
  std::int64_t size = 0;        // bytes
  std::int64_t modifiedAt = 0;  // milliseconds since the epoch
  std::string fingerprint;

  bool operator==(const FingerprintRecord&) const = default;
};

// A question to the fingerprint cache: the fingerprint of this source, if it was computed for this size and
// time.
struct FingerprintLookup {
  std::string source;
  std::int64_t size = 0;
  std::int64_t modifiedAt = 0;

  bool operator==(const FingerprintLookup&) const = default;
};

}  // namespace marrobel::store

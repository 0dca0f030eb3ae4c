/*
 * Makes reproducible test bytes and writes them to files, so that a test can work out a file's
 * expected content from its size alone.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/utils/bytes.hpp"
#include "unit/platform/platform_test_support.hpp"

#include "app/services/hashing/imports.hpp"
namespace marrobel {
using namespace marrobel::hashing;
}  // namespace marrobel

namespace marrobel::testing {

// The pattern content of the fingerprint vectors: byte i is (i * 31 + 7) % 251.
inline Bytes patternBytes(std::size_t size, std::size_t seed = 0) {
  Bytes bytes(size);
  // The values start 7, 38, 69 and wrap at i = 8, where 255 % 251 gives 4; a seed of 8 starts
  // there.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(((i + seed) * 31 + 7) % 251);
  return bytes;
}

inline void writeBytes(const std::filesystem::path& path, ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace marrobel::testing

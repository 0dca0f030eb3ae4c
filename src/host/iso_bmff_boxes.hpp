#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/utils/bytes.hpp"

#include "host/imports.hpp"
#include "host/media_bytes.hpp"

namespace marrobel::host {

// One box of an ISO base media file (HEIF, QuickTime): a 32-bit size (1: a 64-bit size follows, 0: up to the
// end of the enclosing box) and a four-character type.
struct IsoBox {
  std::uint32_t type = 0;
  std::uint64_t start = 0;    // the box's first byte
  std::uint64_t payload = 0;  // the first byte after the header
  std::uint64_t end = 0;      // one past the box's last byte, never past the enclosing range
};

constexpr std::uint32_t fourCc(std::string_view code) {
  return (std::uint32_t{static_cast<std::uint8_t>(code[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(code[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(code[2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(code[3])};
}

// The most boxes looked at in one container, so that a file of millions of empty boxes costs little.
inline constexpr int kMaxBoxesPerContainer = 4096;

// Calls `visit` for each box in [begin, end) of `bytes`, in order, until it returns false, a box is malformed
// (its header or declared size does not fit the range) or kMaxBoxesPerContainer boxes were seen.
void forEachIsoBox(MediaBytes& bytes, std::uint64_t begin, std::uint64_t end,
                   const std::function<bool(const IsoBox&)>& visit);

// The first box of `type` in [begin, end), if any.
std::optional<IsoBox> findIsoBox(MediaBytes& bytes, std::uint64_t begin, std::uint64_t end,
                                 std::uint32_t type);

// Big-endian reads from a buffer: the value, or nothing when `offset` + its width passes the end.
std::optional<std::uint64_t> readBigEndian(ByteSpan data, std::size_t offset, std::size_t width);

}  // namespace marrobel::host

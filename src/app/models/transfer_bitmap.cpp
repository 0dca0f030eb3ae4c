/*
 * Keeps one bit per file and converts windows of those bits to and from base64. A window is
 * renumbered so that its first file becomes bit 0, whatever the file's position in the full
 * bitmap. Bits past the file count in the last byte stay zero, because both writers stay below
 * that count; the defaulted equality relies on this, as it compares whole bytes.
 */
#include "app/models/transfer_bitmap.hpp"

#include <algorithm>
#include <bit>

#include "app/utils/errors.hpp"

namespace marrobel::models {

namespace {

// Rounds up to whole bytes: 0 bits need 0 bytes, 8 need 1 and 9 need 2.
std::size_t byteCountFor(std::int64_t bits) {
  return static_cast<std::size_t>((bits + 7) / 8);
}

}  // namespace

TransferBitmap::TransferBitmap(std::int64_t fileCount) : fileCount_(fileCount) {
  // Must come before the allocation, where a negative count cast to an unsigned size would become
  // huge.
  if (fileCount < 0) throw ArgumentError("fileCount", "Must not be negative: " + std::to_string(fileCount));
  bytes_.assign(byteCountFor(fileCount), 0);
}

void TransferBitmap::checkIndex(std::int64_t index) const {
  if (index < 0 || index >= fileCount_) {
    throw ArgumentError("index", "Index out of range: " + std::to_string(index) + " not in 0.." +
                                     std::to_string(fileCount_ - 1));
  }
}

bool TransferBitmap::isSet(std::int64_t index) const {
  checkIndex(index);
  return (bytes_[static_cast<std::size_t>(index / 8)] & (1u << (index % 8))) != 0;
}

void TransferBitmap::set(std::int64_t index) {
  checkIndex(index);
  bytes_[static_cast<std::size_t>(index / 8)] |= static_cast<std::uint8_t>(1u << (index % 8));
}

// A negative `from` starts at 0, and one at or past the end finds nothing, so an iterator may step
// beyond the last file without a check.
std::optional<std::int64_t> TransferBitmap::nextSetIndex(std::int64_t from) const {
  if (from < 0) from = 0;
  if (from >= fileCount_) return std::nullopt;
  std::size_t byte = static_cast<std::size_t>(from / 8);
  // Mask off the bits below `from` in its byte, then scan whole bytes.
  unsigned bits = bytes_[byte] & (0xffu << (from % 8)) & 0xffu;
  while (true) {
    if (bits != 0) {
      const std::int64_t index = static_cast<std::int64_t>(byte) * 8 + std::countr_zero(bits);
      return index < fileCount_ ? std::optional<std::int64_t>(index) : std::nullopt;
    }
    if (++byte >= bytes_.size()) return std::nullopt;
    bits = bytes_[byte];
  }
}

std::string TransferBitmap::toBase64Range(std::int64_t start, std::int64_t end) const {
  if (start < 0 || end < start || end > fileCount_) {
    throw ArgumentError("end", "Invalid range " + std::to_string(start) + ".." + std::to_string(end) +
                                   " of " + std::to_string(fileCount_));
  }
  const std::int64_t width = end - start;
  if (width == 0) return "";
  Bytes window(byteCountFor(width), 0);
  if (start % 8 == 0) {
    // Aligned: whole bytes, then clear the bits beyond the window.
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(start / 8), window.size(), window.begin());
    // For a width of 10 the last byte keeps 10 % 8 = 2 bits, under the mask (1 << 2) - 1 = 3.
    if (width % 8 != 0) window.back() &= static_cast<std::uint8_t>((1u << (width % 8)) - 1);
  } else {
    // Unaligned windows are moved bit by bit: with start 5, file 8 is k = 3, read from bit 0 of
    // byte 1 and written to bit 3 of window byte 0.
    for (std::int64_t k = 0; k < width; ++k) {
      const std::int64_t i = start + k;
      if (bytes_[static_cast<std::size_t>(i / 8)] & (1u << (i % 8))) {
        window[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(1u << (k % 8));
      }
    }
  }
  return base64Encode(window);
}

TransferBitmap TransferBitmap::fromBase64Range(std::int64_t fileCount, std::int64_t start, std::int64_t end,
                                               std::string_view text) {
  if (!(0 <= start && start < end && end <= fileCount)) throw FormatError("invalid_bitmap_range");
  const std::optional<Bytes> decoded = base64Decode(text);
  if (!decoded) throw FormatError("invalid_base64");
  const std::int64_t width = end - start;
  if (decoded->size() != byteCountFor(width)) throw FormatError("invalid_bitmap_length");
  TransferBitmap bitmap(fileCount);
  // Stops at the window's width, so padding bits in the last decoded byte never reach the bitmap.
  for (std::int64_t k = 0; k < width; ++k) {
    if ((*decoded)[static_cast<std::size_t>(k / 8)] & (1u << (k % 8))) {
      const std::int64_t i = start + k;
      bitmap.bytes_[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  }
  return bitmap;
}

}  // namespace marrobel::models

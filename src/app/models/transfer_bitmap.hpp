#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/bytes.hpp"

namespace marrobel::models {

// One bit per file of a task. Bit i lives in byte i / 8 under the mask 1 << (i % 8): the least significant
// bit of byte 0 is file 0. On the wire a bitmap carries only the bits of a window of file indices.
class TransferBitmap {
 public:
  // All bits zero. A negative count raises ArgumentError.
  explicit TransferBitmap(std::int64_t fileCount = 0);

  std::int64_t fileCount() const { return fileCount_; }
  const Bytes& bytes() const { return bytes_; }

  // Test and set; an index below 0 or at least fileCount raises ArgumentError("index").
  bool isSet(std::int64_t index) const;
  void set(std::int64_t index);

  // The first set index at or after `from`, if any.
  std::optional<std::int64_t> nextSetIndex(std::int64_t from) const;

  // The set indices in ascending order, produced lazily: `for (std::int64_t i : bitmap.indices())`.
  class IndexRange {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = std::int64_t;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::int64_t*;
      using reference = std::int64_t;
      iterator() = default;
      iterator(const TransferBitmap* bitmap, std::int64_t index) : bitmap_(bitmap), index_(index) {}
      std::int64_t operator*() const { return index_; }
      iterator& operator++() {
        index_ = bitmap_->nextSetIndex(index_ + 1).value_or(-1);
        return *this;
      }
      iterator operator++(int) {
        iterator copy = *this;
        ++*this;
        return copy;
      }
      bool operator==(const iterator& other) const { return index_ == other.index_; }

     private:
      const TransferBitmap* bitmap_ = nullptr;
      std::int64_t index_ = -1;  // -1: past the end
    };
    explicit IndexRange(const TransferBitmap* bitmap) : bitmap_(bitmap) {}
    iterator begin() const { return iterator(bitmap_, bitmap_->nextSetIndex(0).value_or(-1)); }
    iterator end() const { return iterator(bitmap_, -1); }

   private:
    const TransferBitmap* bitmap_;
  };
  IndexRange indices() const { return IndexRange(this); }

  // The window [start, end) as ceil((end - start) / 8) bytes in standard base64; bit k is file start + k. An
  // empty window gives "". Raises ArgumentError("end") when start < 0, end < start or end > fileCount.
  std::string toBase64Range(std::int64_t start, std::int64_t end) const;

  // A bitmap of fileCount bits holding the window's bits from the text. FormatError "invalid_bitmap_range"
  // unless 0 <= start < end <= fileCount; "invalid_base64" for text that is not strict standard base64;
  // "invalid_bitmap_length" unless it decodes to exactly ceil((end - start) / 8) bytes. Bits beyond the
  // window in the last byte are ignored.
  static TransferBitmap fromBase64Range(std::int64_t fileCount, std::int64_t start, std::int64_t end,
                                        std::string_view text);

  bool operator==(const TransferBitmap&) const = default;

 private:
  void checkIndex(std::int64_t index) const;

  std::int64_t fileCount_ = 0;
  Bytes bytes_;
};

}  // namespace marrobel::models

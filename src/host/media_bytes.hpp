#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/platform/file_io.hpp"
#include "app/utils/bytes.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

// Random-access bytes of one media file, or of a buffer (tests, fuzzing). The media readers treat every byte
// as untrusted: they check each offset and length against size() before they read.
class MediaBytes {
 public:
  virtual ~MediaBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `into.size()` bytes from `offset`: fewer at the end of the data, 0 past it or on a read failure.
  virtual std::size_t readSome(std::uint64_t offset, std::span<std::uint8_t> into) = 0;

  // Exactly `length` bytes from `offset`, or nothing when they are not all there.
  std::optional<Bytes> readExact(std::uint64_t offset, std::uint64_t length);
  // Fills `into` from `offset`; false when the bytes are not all there.
  bool readInto(std::uint64_t offset, std::span<std::uint8_t> into);
  // Whether [offset, offset + length) lies inside the data, without overflow.
  bool contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
};

class MemoryMediaBytes final : public MediaBytes {
 public:
  explicit MemoryMediaBytes(ByteSpan data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::size_t readSome(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  ByteSpan data_;
};

// A regular file opened for reading. Anything else (a FIFO, a device, a folder) is refused without blocking.
class FileMediaBytes final : public MediaBytes {
 public:
  // The file at `path`, or nullptr when it cannot be opened or is not a regular file.
  static std::unique_ptr<FileMediaBytes> open(const std::string& path);

  std::uint64_t size() const override { return size_; }
  std::size_t readSome(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  FileMediaBytes(FileDescriptor file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  FileDescriptor file_;
  std::uint64_t size_;
};

}  // namespace marrobel::host

/*
 * Builds all-or-nothing reads on readSome, which may deliver less than asked: readInto repeats it
 * until the buffer is full, and readExact allocates that buffer first. The file source keeps the
 * size found at opening as its fixed bound.
 */
#include "host/media_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "host/imports.hpp"

namespace marrobel::host {

std::optional<Bytes> MediaBytes::readExact(std::uint64_t offset, std::uint64_t length) {
  // Checked before allocating, so a huge length claimed by a malformed file cannot request more
  // memory than the data has bytes.
  if (!contains(offset, length) || length > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  Bytes out(static_cast<std::size_t>(length));
  if (!readInto(offset, out)) return std::nullopt;
  return out;
}

bool MediaBytes::readInto(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (!contains(offset, into.size())) return false;
  std::size_t done = 0;
  while (done < into.size()) {
    std::size_t count = readSome(offset + done, into.subspan(done));
    // A 0 inside the checked range means a failed read or a file that has shrunk; without this
    // exit the loop would never end.
    if (count == 0) return false;
    done += count;
  }
  return true;
}

std::size_t MemoryMediaBytes::readSome(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset >= data_.size()) return 0;
  std::size_t count = std::min<std::size_t>(into.size(), data_.size() - static_cast<std::size_t>(offset));
  std::memcpy(into.data(), data_.data() + offset, count);
  return count;
}

std::unique_ptr<FileMediaBytes> FileMediaBytes::open(const std::string& path) {
  // Non-blocking open, then fstat: a FIFO under a photo's name must not hang the reading thread.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return nullptr;
  FileDescriptor file(raw);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return nullptr;
  // Non-blocking mode was needed for the open alone, so it is cleared again once the file is known
  // to be regular.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<FileMediaBytes>(
      new FileMediaBytes(std::move(file), static_cast<std::uint64_t>(info.st_size)));
}

std::size_t FileMediaBytes::readSome(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset >= size_ || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  // Bytes appended after opening are not read: with size 100 and offset 90, a request for 64 is
  // cut to 10.
  std::size_t wanted = std::min<std::uint64_t>(into.size(), size_ - offset);
  for (;;) {
    ssize_t count = ::pread(file_.get(), into.data(), wanted, static_cast<off_t>(offset));
    if (count >= 0) return static_cast<std::size_t>(count);
    // An interrupted pread has delivered nothing and is repeated; any other error is reported as
    // 0.
    if (errno != EINTR) return 0;
  }
}

}  // namespace marrobel::host

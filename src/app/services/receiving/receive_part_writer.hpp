#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/platform/file_io.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::hashing {
class Sha256Session;
}  // namespace marrobel::hashing

namespace marrobel::receiving {

// The writer of one part file. One user awaits each call before the next and closes it exactly once.
class ReceivePartWriter {
 public:
  virtual ~ReceivePartWriter() = default;
  // Appends `bytes`, which stay valid until the call completes.
  virtual boost::asio::awaitable<void> writeFrom(ByteSpan bytes) = 0;
  // Makes the bytes written so far durable.
  virtual boost::asio::awaitable<void> flush() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// The writer over a local part file, kept open for all its appends; every call runs on the file I/O workers.
class LocalReceivePartWriter final : public ReceivePartWriter {
 public:
  // Opens `path` for appending, creating it when missing. Never through a link, and only a regular file.
  static boost::asio::awaitable<std::shared_ptr<LocalReceivePartWriter>> open(std::string path);
  LocalReceivePartWriter(FileDescriptor file, std::string path, std::uint64_t length);
  ~LocalReceivePartWriter() override;

  boost::asio::awaitable<void> writeFrom(ByteSpan bytes) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> close() override;

  const std::string& path() const { return path_; }
  std::uint64_t length() const { return length_; }

  // Written data is handed to the disk in runs of this size as it arrives (and the rest at close), so that
  // the sync before publication finds little left to write instead of the whole file.
  static constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;

 private:
  void requireOpen() const;

  std::shared_ptr<FileDescriptor> file_;
  std::string path_;
  std::uint64_t length_ = 0;
  // Where the data not yet handed to the disk begins.
  std::uint64_t writebackFrom_ = 0;
};

// Writes `bytes` through `writer` and, with a session, feeds the same bytes to it; fails when either fails.
boost::asio::awaitable<void> writeReceiveBytesAndHash(ByteSpan bytes, std::shared_ptr<Sha256Session> session,
                                                      ReceivePartWriter& writer);

}  // namespace marrobel::receiving

#include "app/services/receiving/receive_part_writer.hpp"

#include <fcntl.h>

#include <algorithm>

#include "app/services/hashing/sha256_service.hpp"
#include "app/utils/errors.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

// Starts the writeback of [from, to) without waiting for it. Only a hint: the sync before publication is what
// makes the data durable, so a failure here changes nothing.
void startWriteback(int fd, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  ::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<LocalReceivePartWriter>> LocalReceivePartWriter::open(
    std::string path) {
  auto work = [path]() {
    // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it means nothing for a regular
    // file.
    FileDescriptor fd = openFile(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
    FileStat st = statFd(fd.get(), path);
    if (st.type != FileType::file) throw FileSystemError("Not a regular file", path, EINVAL);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::make_shared<LocalReceivePartWriter>(std::move(fd), path, st.size);
  };
  co_return co_await runOnFileIo(std::move(work));
}

LocalReceivePartWriter::LocalReceivePartWriter(FileDescriptor file, std::string path, std::uint64_t length)
    : file_(std::make_shared<FileDescriptor>(std::move(file))),
      path_(std::move(path)),
      length_(length),
      writebackFrom_(length) {}

LocalReceivePartWriter::~LocalReceivePartWriter() = default;

void LocalReceivePartWriter::requireOpen() const {
  if (!file_ || !file_->valid()) throw FileSystemError("File closed", path_);
}

boost::asio::awaitable<void> LocalReceivePartWriter::writeFrom(ByteSpan bytes) {
  requireOpen();
  if (bytes.empty()) co_return;
  auto file = file_;
  std::uint64_t offset = length_;
  std::string path = path_;
  const std::uint64_t end = offset + bytes.size();
  const std::uint64_t writebackFrom = writebackFrom_;
  const bool writeback = end - std::min(writebackFrom, end) >= kWritebackBytes;
  auto work = [file, bytes, offset, path, writeback, writebackFrom, end]() {
    pwriteFull(file->get(), bytes, offset, path);
    if (writeback) startWriteback(file->get(), writebackFrom, end);
  };
  co_await runOnFileIo(std::move(work));
  length_ = end;
  if (writeback) writebackFrom_ = end;
}

boost::asio::awaitable<void> LocalReceivePartWriter::flush() {
  requireOpen();
  auto file = file_;
  std::string path = path_;
  auto work = [file, path]() { fsyncFile(file->get(), path); };
  co_await runOnFileIo(std::move(work));
}

boost::asio::awaitable<void> LocalReceivePartWriter::close() {
  if (!file_) co_return;
  auto file = std::move(file_);
  file_.reset();
  auto work = [file, from = writebackFrom_, to = length_]() {
    if (file->valid()) startWriteback(file->get(), from, to);
    file->reset();
  };
  co_await runOnFileIo(std::move(work));
}

boost::asio::awaitable<void> writeReceiveBytesAndHash(ByteSpan bytes, std::shared_ptr<Sha256Session> session,
                                                      ReceivePartWriter& writer) {
  // The session copies the bytes and hashes them on its own thread, so the write below runs beside it.
  if (session) co_await session->add(bytes);
  co_await writer.writeFrom(bytes);
}

}  // namespace marrobel::receiving

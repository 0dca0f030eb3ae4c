/*
 * Streams a received file through a SHA-256 session, after opening it and checking its type in one
 * job on the file I/O workers. Hashing gets its reader from that same open step, then alternates
 * reads and session updates over one buffer until a read returns 0. Cleanup comes after the loop,
 * and a failure from the loop is rethrown last.
 */
#include "app/services/receiving/receive_file_hash.hpp"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "app/platform/file_io.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

boost::asio::awaitable<std::shared_ptr<SourceReader>> openRegularFileForRead(std::string path) {
  auto work = [path]() -> std::shared_ptr<SourceReader> {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked.
    // The check uses the open descriptor, so it describes the very file that will be read.
    FileDescriptor fd = openFile(path, O_RDONLY | O_NONBLOCK);
    if (statFd(fd.get(), path).type != FileType::file) {
      throw FileSystemError("Not a regular file", path, EINVAL);
    }
    return std::make_shared<RandomAccessSourceReader>(std::move(fd), path);
  };
  co_return co_await runOnFileIo(std::move(work));
}

boost::asio::awaitable<std::string> hashRegularFile(Sha256Service& sha256, std::string path,
                                                    std::optional<std::int64_t> expectedSize) {
  auto reader = co_await openRegularFileForRead(path);
  std::shared_ptr<Sha256Session> session;
  std::exception_ptr failure;
  std::string digest;
  try {
    session = co_await sha256.start();
    Bytes buffer(kReceiveHashReadBytes);
    std::int64_t total = 0;
    for (;;) {
      std::size_t n = co_await reader->readInto(buffer);
      if (n == 0) break;
      total += static_cast<std::int64_t>(n);
      co_await session->add(ByteSpan(buffer.data(), n));
    }
    if (expectedSize && total != *expectedSize) {
      throw FileSystemError("The size of the received file changed", path);
    }
    digest = co_await session->finish();
  } catch (...) {
    // A handler cannot contain co_await, so the failure is kept until the cleanup below has run;
    // errors of that cleanup are dropped in favour of this one.
    failure = std::current_exception();
  }
  if (failure) {
    if (session) {
      try {
        co_await session->dispose();
      } catch (const std::exception&) {
      }
    }
    try {
      co_await reader->close();
    } catch (const std::exception&) {
    }
    std::rethrow_exception(failure);
  }
  co_await reader->close();
  co_return digest;
}

}  // namespace marrobel::receiving

#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/services/receiving/imports.hpp"

namespace marrobel::hashing {
class Sha256Service;
class SourceReader;
}  // namespace marrobel::hashing

namespace marrobel::receiving {

// How much of a file one read gives the SHA-256 session.
inline constexpr std::size_t kReceiveHashReadBytes = 1024 * 1024;

// A reader over the regular file at `path`, opened on the file I/O workers; anything else (a folder, a FIFO,
// a device) is refused with FileSystemError "Not a regular file", so that no read can block a worker.
boost::asio::awaitable<std::shared_ptr<SourceReader>> openRegularFileForRead(std::string path);

// SHA-256 (64 lowercase hex) of the regular file at `path`, streamed through `sha256` in
// kReceiveHashReadBytes reads. With `expectedSize`, FileSystemError "The size of the received file changed"
// when the file holds another number of bytes. The session and the reader are released on every path;
// failures pass on.
boost::asio::awaitable<std::string> hashRegularFile(Sha256Service& sha256, std::string path,
                                                    std::optional<std::int64_t> expectedSize = std::nullopt);

}  // namespace marrobel::receiving

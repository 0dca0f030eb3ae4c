#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/method_channel.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/hashing/imports.hpp"

namespace marrobel::hashing {

// One streaming SHA-256 computation, through the host or in-process. Call order: any number of add() calls,
// each awaited before the next, then finish() or dispose(). Every user ends each session on every path;
// dispose() after finish() does nothing.
class Sha256Session {
 public:
  virtual ~Sha256Session() = default;
  // Feeds `bytes`; completes once they have been copied, so the caller may reuse its buffer at once. The
  // bytes are hashed behind the caller's back, a few additions ahead at most, so a failure of the hashing (of
  // the host's "update" answer) comes from a later add() or from finish(); the session then stays failed. An
  // empty span does nothing. StateError "SHA-256 session is already closed" after finish or dispose.
  virtual boost::asio::awaitable<void> add(ByteSpan bytes) = 0;
  // As add(), for bytes that `owner` keeps alive and that nobody changes any more: an in-process session
  // keeps `owner` until the bytes are hashed instead of copying them on the caller's thread.
  virtual boost::asio::awaitable<void> addShared(std::shared_ptr<const void> owner, ByteSpan bytes) {
    (void)owner;
    return add(bytes);
  }
  // Closes the session and gives the digest as 64 lowercase hex digits.
  virtual boost::asio::awaitable<std::string> finish() = 0;
  // Closes the session without a digest; nothing when already closed.
  virtual boost::asio::awaitable<void> dispose() = 0;
  // The host's session identifier, or none for an in-process session.
  virtual std::optional<std::int64_t> nativeSessionId() const = 0;
};

struct Sha256UsageSnapshot {
  // The label of the backend that produced the last session or file hash.
  std::optional<std::string> backend;
};

// The SHA-256 provider of one core: created by start-up with the host's channel and handed to every service
// that hashes. Sessions and whole-file hashes go to the host on "marrobel/native_sha256" while it answers;
// once "create" finds no host (or the host answers an error), sessions are computed in-process for the rest
// of the service's life, with OpenSSL on the file I/O workers so that the core loop only copies the bytes.
// Lives on the core loop.
class Sha256Service {
 public:
  // The label of in-process sessions.
  static constexpr std::string_view kInProcessBackend = "OpenSSL in-process";
  // The label after the host hashed a whole file.
  static constexpr std::string_view kHostFileBackend = "OpenSSL file";
  // How many bytes of one session may wait for their hash before add() waits: enough to keep the hashing
  // thread busy while the caller reads its next chunk, little enough to bound the memory of a session.
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  // Without a channel the service behaves as if the host served none: in-process sessions, no file hashes.
  explicit Sha256Service(std::optional<MethodChannel> channel = std::nullopt);
  Sha256Service(const Sha256Service&) = delete;
  Sha256Service& operator=(const Sha256Service&) = delete;

  // A new session: the host's while it answers, else in-process. Fails (FormatError
  // "invalid_native_sha256_session") when the host answers "create" without a usable id or backend.
  boost::asio::awaitable<std::shared_ptr<Sha256Session>> start();
  // The host's SHA-256 of the whole local file, or none when the host cannot give it (then stream the file
  // through a session). FormatError "invalid_native_file_sha256_digest" for an answer that is no digest.
  boost::asio::awaitable<std::optional<std::string>> hashLocalFile(std::string path,
                                                                   std::int64_t expectedSize);
  Sha256UsageSnapshot usageSnapshot() const { return {lastBackend_}; }

 private:
  std::optional<MethodChannel> channel_;
  bool nativeSessionsUnavailable_ = false;
  bool nativeFileHashUnavailable_ = false;
  std::optional<std::string> lastBackend_;
};

}  // namespace marrobel::hashing

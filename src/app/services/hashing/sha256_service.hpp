#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/method_channel.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/hashing/imports.hpp"

namespace marrobel::hashing {

// One streaming SHA-256 computation. Call order: any number of add() calls, each awaited before the next,
// then finish() or dispose(). Every user ends each session on every path; dispose() after finish() does
// nothing.
class Sha256Session {
 public:
  virtual ~Sha256Session() = default;
  // Feeds `bytes`; completes once they have been consumed or copied, so the caller may reuse its buffer. An
  // empty span does nothing. StateError "SHA-256 session is already closed" after finish or dispose.
  virtual boost::asio::awaitable<void> add(ByteSpan bytes) = 0;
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

// The process-wide SHA-256 provider. Sessions and whole-file hashes go to the host on
// "marrobel/native_sha256" while it answers; once "create" finds no host (or the host answers an error),
// sessions are computed in-process for the rest of the run, with OpenSSL on the file I/O workers so that the
// core loop only hands the bytes over. Lives on the core loop.
class Sha256Service {
 public:
  // The label of in-process sessions.
  static constexpr std::string_view kInProcessBackend = "OpenSSL in-process";
  // The label after the host hashed a whole file.
  static constexpr std::string_view kHostFileBackend = "OpenSSL file";

  // Without a channel the service behaves as if the host served none: in-process sessions, no file hashes.
  explicit Sha256Service(std::optional<MethodChannel> channel = std::nullopt);
  Sha256Service(const Sha256Service&) = delete;
  Sha256Service& operator=(const Sha256Service&) = delete;

  // The one instance of the process, created at first use without a channel; start-up attaches the host's
  // channel to it before anything hashes.
  static Sha256Service& instance();
  void attachChannel(MethodChannel channel) { channel_ = std::move(channel); }

  // A new session: the host's while it answers, else in-process. Fails (FormatError
  // "invalid_native_sha256_session") when the host answers "create" without a usable id or backend.
  boost::asio::awaitable<std::shared_ptr<Sha256Session>> start();
  // The host's SHA-256 of the whole local file, or none when the host cannot give it (then stream the file
  // through a session). FormatError "invalid_native_file_sha256_digest" for an answer that is no digest.
  boost::asio::awaitable<std::optional<std::string>> hashLocalFile(std::string path,
                                                                   std::int64_t expectedSize);
  Sha256UsageSnapshot usageSnapshot() const { return {lastBackend_}; }

  // A new in-process session, whatever the host does (for short-lived digests that need no host).
  static std::shared_ptr<Sha256Session> startInProcess();

 private:
  std::optional<MethodChannel> channel_;
  bool nativeSessionsUnavailable_ = false;
  bool nativeFileHashUnavailable_ = false;
  std::optional<std::string> lastBackend_;
};

// In-process incremental SHA-256 on the calling thread (OpenSSL), for short digests such as fingerprints.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(ByteSpan bytes);
  // The 32-byte digest; the hasher is then spent.
  Bytes finish();
  std::string finishHex() { return toHex(finish()); }

  static std::string hex(ByteSpan bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace marrobel::hashing

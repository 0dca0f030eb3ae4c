#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/platform/method_channel.hpp"
#include "app/utils/sha256.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

// The host's side of "marrobel/native_sha256": streaming SHA-256 sessions ("create", "update", "finish",
// "dispose") and the SHA-256 of a whole local file that must not change while it is read ("hashFile"), with
// OpenSSL. The bus runs every call of the channel on the channel's own serial worker thread, one after
// another in arrival order, so the hashing of large files never touches the library's core loop.
class NativeSha256Channel {
 public:
  static constexpr const char* kChannelName = "marrobel/native_sha256";
  // The backend label answered by "create".
  static constexpr const char* kBackend = "OpenSSL";
  static constexpr std::size_t kReadChunkBytes = 1048576;

  NativeSha256Channel();
  ~NativeSha256Channel();
  NativeSha256Channel(const NativeSha256Channel&) = delete;
  NativeSha256Channel& operator=(const NativeSha256Channel&) = delete;

  // Serves the channel on `bus` with `channel` (the handler keeps the object alive while calls run).
  static void install(MethodChannelBus& bus, std::shared_ptr<NativeSha256Channel> channel);

  // Answers one call. Argument errors come back as "invalid_arguments", work errors as
  // "native_sha256_failed", an unknown method as not implemented.
  MethodResult handle(const std::string& method, const MethodValue& arguments);

  // The lowercase hex SHA-256 of the regular file at `path`, which must hold exactly `expectedSize` bytes and
  // keep its size and modification time while it is read. Throws FileSystemError otherwise.
  static std::string hashFile(const std::string& path, std::int64_t expectedSize);

 private:
  MethodResult create();
  MethodResult update(std::int64_t id, const Bytes& bytes);
  MethodResult finish(std::int64_t id);
  MethodResult dispose(std::int64_t id);

  // The calls already arrive one at a time; the lock only keeps a direct caller (tests) safe as well.
  std::mutex mutex_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, Sha256> sessions_;
};

}  // namespace marrobel::host

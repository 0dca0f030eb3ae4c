/*
 * Serves SHA-256 over a method channel in two ways: sessions fed piece by piece, and a single call
 * that hashes a whole file. `handle` checks the arguments and dispatches; create gives out an id,
 * update adds bytes under it, and finish or dispose removes the session. The session map and id
 * counter are shared state guarded by mutex_, while hashFile works on its own locals.
 */
#include "host/native_sha256_channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <vector>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

constexpr const char* kInvalidArguments = "invalid_arguments";
constexpr const char* kFailed = "native_sha256_failed";

// A number argument as a signed 64-bit integer (a double is truncated when it fits).
std::optional<std::int64_t> readInteger(const MethodValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* integer = value->getIf<std::int64_t>()) return *integer;
  if (const auto* real = value->getIf<double>()) {
    // 2^63 does not fit a signed 64-bit integer but -2^63 does, hence >= on one side and < on the
    // other; casting a value outside the range would be undefined. 3.9 becomes 3.
    if (!std::isfinite(*real) || *real >= 9223372036854775808.0 || *real < -9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

// The session identifier of "finish" and "dispose": present, a number and above 0.
std::optional<std::int64_t> sessionId(const MethodValue& arguments) {
  auto id = readInteger(arguments.find("id"));
  // Tested after truncation, so 0.5 has become 0 and is refused.
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

// The file at `path` changed, is not what was expected, or is not a regular file.
[[noreturn]] void throwInconsistent(const std::string& path, const std::string& what) {
  throw FileSystemError("The file could not be hashed consistently: " + what, path);
}

struct stat statOrThrow(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Saved at once, because building the exception's strings could change errno.
    int error = errno;
    throw FileSystemError("Cannot read file attributes", path, error);
  }
  return info;
}

bool sameTime(const timespec& a, const timespec& b) {
  // Nanoseconds are compared too, so a rewrite within the same second shows up where the file
  // system records times that finely.
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

NativeSha256Channel::NativeSha256Channel() = default;
NativeSha256Channel::~NativeSha256Channel() = default;

void NativeSha256Channel::install(MethodChannelBus& bus, std::shared_ptr<NativeSha256Channel> channel) {
  // The handler's copy of the shared_ptr keeps the channel and its sessions alive for as long as
  // the handler itself exists.
  bus.setHostHandler(kChannelName, [channel](const std::string& method, const MethodValue& arguments) {
    return channel->handle(method, arguments);
  });
}

MethodResult NativeSha256Channel::handle(const std::string& method, const MethodValue& arguments) {
  if (method == "create") return create();
  if (method == "update") {
    // Just presence and type are checked here; an id without a session is answered by update()
    // with kFailed.
    auto id = readInteger(arguments.find("id"));
    const MethodValue* bytes = arguments.find("bytes");
    if (!id || bytes == nullptr || bytes->getIf<Bytes>() == nullptr) {
      return MethodResult::error(kInvalidArguments, "Missing SHA-256 data");
    }
    return update(*id, *bytes->getIf<Bytes>());
  }
  if (method == "finish" || method == "dispose") {
    auto id = sessionId(arguments);
    if (!id) return MethodResult::error(kInvalidArguments, "Missing SHA-256 session");
    return method == "finish" ? finish(*id) : dispose(*id);
  }
  if (method == "hashFile") {
    const MethodValue* path = arguments.find("path");
    const std::string* pathText = path == nullptr ? nullptr : path->getIf<std::string>();
    auto expectedSize = readInteger(arguments.find("expectedSize"));
    // An expected size of 0 is valid and stands for an empty file.
    if (pathText == nullptr || pathText->empty() || !expectedSize || *expectedSize < 0) {
      return MethodResult::error(kInvalidArguments, "Missing SHA-256 file");
    }
    try {
      return MethodResult::success(hashFile(*pathText, *expectedSize));
    } catch (const std::exception& error) {
      return MethodResult::error(kFailed, "Unable to hash local file: " + errorText(error));
    }
  }
  return MethodResult::notImplemented();
}

MethodResult NativeSha256Channel::create() {
  Sha256 hash;
  std::lock_guard lock(mutex_);
  // The id is taken and the session stored under one lock, so simultaneous calls get different
  // ids.
  std::int64_t id = nextId_++;
  sessions_.emplace(id, std::move(hash));
  return MethodResult::success(MethodMap{{"id", id}, {"backend", kBackend}});
}

MethodResult NativeSha256Channel::update(std::int64_t id, const Bytes& bytes) {
  // Held while hashing as well, so a finish or dispose on another thread cannot remove the session
  // midway; calls for other sessions wait meanwhile.
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return MethodResult::error(kFailed, "Unknown SHA-256 session");
  try {
    it->second.update(bytes);
  } catch (const std::exception& error) {
    return MethodResult::error(kFailed, errorText(error));
  }
  return MethodResult::success();
}

MethodResult NativeSha256Channel::finish(std::int64_t id) {
  std::optional<Sha256> hash;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return MethodResult::error(kFailed, "Unknown SHA-256 session");
    // The hash leaves the map under the lock and is finished outside it. The id is used up even
    // when finishing throws, so a second finish reports an unknown session.
    hash.emplace(std::move(it->second));
    sessions_.erase(it);
  }
  try {
    return MethodResult::success(hash->finish());
  } catch (const std::exception& error) {
    return MethodResult::error(kFailed, errorText(error));
  }
}

MethodResult NativeSha256Channel::dispose(std::int64_t id) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown id does nothing, so disposing twice, or after finish, still succeeds.
  sessions_.erase(id);
  return MethodResult::success();
}

// Looks at the file before, during and after the read: stat by path, fstat on the opened
// descriptor, then stat by path again. The digest is returned only when the byte count and both
// path sizes equal `expectedSize` and the modification time has not moved; every mismatch throws,
// and handle() turns that into an error result.
std::string NativeSha256Channel::hashFile(const std::string& path, std::int64_t expectedSize) {
  struct stat before = statOrThrow(path);
  // Only a regular file can be hashed: opening a FIFO or a device could block this channel's worker forever.
  if (!S_ISREG(before.st_mode)) throwInconsistent(path, "not a regular file");
  if (before.st_size != expectedSize) throwInconsistent(path, "size differs from the expected size");

  // Non-blocking open, so that a FIFO put in the file's place meanwhile cannot hang the open either.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int error = errno;
    throw FileSystemError("Cannot open file", path, error);
  }
  FileDescriptor file(raw);  // closed on every path from here
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) {
    int error = errno;
    throw FileSystemError("Cannot read file attributes", path, error);
  }
  // The path may have come to name something else since the first stat, so the type is checked
  // again on what was really opened.
  if (!S_ISREG(opened.st_mode)) throwInconsistent(path, "not a regular file");
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  Sha256 hash;
  std::vector<std::uint8_t> buffer(kReadChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      throw FileSystemError("Cannot read file", path, error);
    }
    if (count == 0) break;
    // Tested before the chunk is hashed, so a file that keeps growing ends the loop instead of
    // being followed without limit. With 100 bytes expected and 90 read, a chunk of 11 throws.
    if (total + static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(expectedSize)) {
      throwInconsistent(path, "more bytes than expected");
    }
    total += static_cast<std::uint64_t>(count);
    hash.update(ByteSpan(buffer.data(), static_cast<std::size_t>(count)));
  }

  // By path rather than by descriptor, so that another file put in its place is noticed when its
  // size or modification time differs.
  struct stat after = statOrThrow(path);
  if (total != static_cast<std::uint64_t>(expectedSize)) throwInconsistent(path, "fewer bytes than expected");
  if (after.st_size != expectedSize) throwInconsistent(path, "size changed while it was read");
  if (!sameTime(before.st_mtim, after.st_mtim)) throwInconsistent(path, "modified while it was read");
  return hash.finishHex();
}

}  // namespace marrobel::host

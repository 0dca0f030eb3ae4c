#include "app/services/hashing/sha256_service.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"

#include "app/services/hashing/imports.hpp"

namespace marrobel::hashing {
namespace {

constexpr const char* kClosedMessage = "SHA-256 session is already closed";
// Chunks of at least this size are copied and hashed on a worker while the caller reads the next one; smaller
// ones are hashed straight from the caller's buffer before add() completes.
constexpr std::size_t kPipelineThreshold = 64 * 1024;

bool isHostUnavailable(const std::exception& error) {
  if (dynamic_cast<const MissingPluginError*>(&error) != nullptr) return true;
  if (dynamic_cast<const PlatformError*>(&error) != nullptr) return true;
  return std::string(error.what()).find("Binding has not yet been initialized") != std::string::npos;
}

// A number from a host answer as an integer (a double is truncated when it fits).
std::optional<std::int64_t> answeredInteger(const MethodValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* integer = value->getIf<std::int64_t>()) return *integer;
  if (const auto* real = value->getIf<double>()) {
    if (!(*real >= -9223372036854775808.0 && *real < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

// Calls the host. Not a coroutine: the method name's string is made here, outside any co_await expression.
boost::asio::awaitable<MethodValue> invoke(const MethodChannel& channel, const char* method,
                                           MethodValue&& arguments) {
  return channel.invokeMethod(method, std::move(arguments));
}

// ---- the host's sessions ----

class NativeSha256Session final : public Sha256Session {
 public:
  NativeSha256Session(MethodChannel channel, std::int64_t id, std::string backend)
      : channel_(std::move(channel)), id_(id), backend_(std::move(backend)) {}

  boost::asio::awaitable<void> add(ByteSpan bytes) override {
    if (closed_) throw StateError(kClosedMessage);
    if (bytes.empty()) co_return;
    // The core loop only copies the chunk into the call (about 0.1 ms per MiB); a hop to a worker for the
    // copy would cost more than it saves. The map is built in place: an initializer list would copy the chunk
    // again.
    MethodMap map;
    map.emplace("id", MethodValue(id_));
    map.emplace("bytes", MethodValue(Bytes(bytes.begin(), bytes.end())));
    MethodValue arguments(std::move(map));
    co_await invoke(channel_, "update", std::move(arguments));
  }

  boost::asio::awaitable<std::string> finish() override {
    if (closed_) throw StateError(kClosedMessage);
    std::exception_ptr failure;
    std::string digest;
    try {
      MethodValue arguments = MethodMap{{"id", id_}};
      MethodValue answer = co_await invoke(channel_, "finish", std::move(arguments));
      const Bytes* bytes = answer.getIf<Bytes>();
      if (bytes == nullptr || bytes->size() != 32) throw FormatError("invalid_native_sha256_digest");
      digest = toHex(*bytes);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        MethodValue arguments = MethodMap{{"id", id_}};
        co_await invoke(channel_, "dispose", std::move(arguments));
      } catch (...) {
        // The finish failure is what the caller needs to see.
      }
      closed_ = true;
      std::rethrow_exception(failure);
    }
    closed_ = true;
    co_return digest;
  }

  boost::asio::awaitable<void> dispose() override {
    if (closed_) co_return;
    closed_ = true;
    try {
      MethodValue arguments = MethodMap{{"id", id_}};
      co_await invoke(channel_, "dispose", std::move(arguments));
    } catch (const MissingPluginError&) {
    } catch (const PlatformError&) {
    }
  }

  std::optional<std::int64_t> nativeSessionId() const override { return id_; }

 private:
  MethodChannel channel_;
  std::int64_t id_;
  std::string backend_;
  bool closed_ = false;
};

// ---- in-process sessions ----

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

DigestContext newSha256Context() {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw StateError("SHA-256 is unavailable");
  }
  return context;
}

void updateContext(EVP_MD_CTX* context, const std::uint8_t* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(context, data, size) != 1) throw StateError("SHA-256 update failed");
}

Bytes finalContext(EVP_MD_CTX* context) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) throw StateError("SHA-256 final failed");
  digest.resize(length);
  return digest;
}

using WorkerStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// The computation of one in-process session. Only jobs on the session's strand touch it, one at a time.
struct InProcessState {
  DigestContext context;
  Bytes pending;               // a copied chunk waiting for its hash job
  std::exception_ptr failure;  // of a hash job nobody awaited
};

class InProcessSha256Session final : public Sha256Session {
 public:
  InProcessSha256Session()
      : strand_(boost::asio::make_strand(fileIoPool().get_executor())),
        state_(std::make_shared<InProcessState>()) {}

  boost::asio::awaitable<void> add(ByteSpan bytes) override {
    if (closed_) throw StateError(kClosedMessage);
    if (bytes.empty()) co_return;
    auto state = state_;
    if (bytes.size() < kPipelineThreshold) {
      auto job = [state, bytes] {
        ensureStarted(*state);
        updateContext(state->context.get(), bytes.data(), bytes.size());
      };
      co_await runOn(strand_, std::move(job));
      co_return;
    }
    // Copy the chunk on the worker (after the previous chunk's hash, which the strand orders first), hand the
    // caller its buffer back, and hash the copy while the caller gets its next chunk.
    auto copy = [state, bytes] { state->pending.assign(bytes.begin(), bytes.end()); };
    co_await runOn(strand_, std::move(copy));
    boost::asio::post(strand_, [state] {
      try {
        ensureStarted(*state);
        updateContext(state->context.get(), state->pending.data(), state->pending.size());
      } catch (...) {
        if (!state->failure) state->failure = std::current_exception();
      }
    });
  }

  boost::asio::awaitable<std::string> finish() override {
    if (closed_) throw StateError(kClosedMessage);
    closed_ = true;
    auto state = state_;
    auto job = [state]() -> Bytes {
      if (state->failure) std::rethrow_exception(state->failure);
      ensureStarted(*state);
      Bytes digest = finalContext(state->context.get());
      state->context.reset();
      state->pending = Bytes();
      return digest;
    };
    Bytes digest = co_await runOn(strand_, std::move(job));
    if (digest.size() != 32) throw StateError("SHA-256 digest was not produced");
    co_return toHex(digest);
  }

  boost::asio::awaitable<void> dispose() override {
    if (closed_) co_return;
    closed_ = true;
    // Release the computation on the strand, after any hash job still queued.
    boost::asio::post(strand_, [state = state_] {
      state->context.reset();
      state->pending = Bytes();
    });
    co_return;
  }

  std::optional<std::int64_t> nativeSessionId() const override { return std::nullopt; }

 private:
  static void ensureStarted(InProcessState& state) {
    if (!state.context) state.context = newSha256Context();
  }

  WorkerStrand strand_;
  std::shared_ptr<InProcessState> state_;
  bool closed_ = false;
};

}  // namespace

// ---- Sha256Service ----

Sha256Service::Sha256Service(std::optional<MethodChannel> channel) : channel_(std::move(channel)) {}

Sha256Service& Sha256Service::instance() {
  static Sha256Service service;
  return service;
}

std::shared_ptr<Sha256Session> Sha256Service::startInProcess() {
  return std::make_shared<InProcessSha256Session>();
}

boost::asio::awaitable<std::shared_ptr<Sha256Session>> Sha256Service::start() {
  if (!nativeSessionsUnavailable_) {
    if (!channel_) {
      nativeSessionsUnavailable_ = true;
    } else {
      MethodChannel channel = *channel_;
      std::optional<MethodValue> answer;
      try {
        MethodValue noArguments;
        answer = co_await invoke(channel, "create", std::move(noArguments));
      } catch (const std::exception& error) {
        if (!isHostUnavailable(error)) throw;
        nativeSessionsUnavailable_ = true;
      }
      if (answer) {
        auto id = answeredInteger(answer->find("id"));
        const MethodValue* backendValue = answer->find("backend");
        const std::string* backend = backendValue == nullptr ? nullptr : backendValue->getIf<std::string>();
        if (!id || backend == nullptr || backend->empty()) throw FormatError("invalid_native_sha256_session");
        lastBackend_ = *backend;
        co_return std::make_shared<NativeSha256Session>(channel, *id, *backend);
      }
    }
  }
  lastBackend_ = std::string(kInProcessBackend);
  co_return startInProcess();
}

boost::asio::awaitable<std::optional<std::string>> Sha256Service::hashLocalFile(std::string path,
                                                                                std::int64_t expectedSize) {
  if (nativeFileHashUnavailable_) co_return std::nullopt;
  if (!channel_) {
    nativeFileHashUnavailable_ = true;
    co_return std::nullopt;
  }
  MethodChannel channel = *channel_;
  MethodValue answer;
  try {
    MethodValue arguments = MethodMap{{"path", std::move(path)}, {"expectedSize", expectedSize}};
    answer = co_await invoke(channel, "hashFile", std::move(arguments));
  } catch (const MissingPluginError&) {
    nativeFileHashUnavailable_ = true;
    co_return std::nullopt;
  } catch (const PlatformError&) {
    // The file could not be read or did not hold still; the next file asks the host again.
    co_return std::nullopt;
  }
  const std::string* digest = answer.getIf<std::string>();
  if (digest == nullptr || !isLowerHexDigest(*digest)) throw FormatError("invalid_native_file_sha256_digest");
  lastBackend_ = std::string(kHostFileBackend);
  co_return *digest;
}

// ---- Sha256Hasher ----

struct Sha256Hasher::Context {
  DigestContext context = newSha256Context();
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {}
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(ByteSpan bytes) {
  if (!context_) throw StateError("SHA-256 hasher is already finished");
  updateContext(context_->context.get(), bytes.data(), bytes.size());
}

Bytes Sha256Hasher::finish() {
  if (!context_) throw StateError("SHA-256 hasher is already finished");
  Bytes digest = finalContext(context_->context.get());
  context_.reset();
  return digest;
}

std::string Sha256Hasher::hex(ByteSpan bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finishHex();
}

}  // namespace marrobel::hashing

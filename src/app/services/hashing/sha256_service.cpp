#include "app/services/hashing/sha256_service.hpp"

#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/platform/file_io.hpp"
#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"

#include "app/services/hashing/imports.hpp"

namespace marrobel::hashing {
namespace {

constexpr const char* kClosedMessage = "SHA-256 session is already closed";
// An in-process addition below this size, with nothing queued before it, is hashed at once on the core loop:
// cheaper than a hop to a worker and back.
constexpr std::size_t kInPlaceBytes = 64 * 1024;
// Spent copy buffers a session keeps for its next additions.
constexpr std::size_t kSpareBuffers = 4;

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

// The additions of one session that were handed on and are not hashed yet. Core loop only; shared with the
// completions of those additions, which may arrive after the session is gone.
struct AdditionQueue {
  std::size_t bytes = 0;
  std::size_t count = 0;
  std::exception_ptr failure;  // the first failed addition; the session stays failed
  std::optional<Completer<void>> changed;
  std::vector<Bytes> spare;

  void started(std::size_t size) {
    bytes += size;
    ++count;
  }
  void ended(std::size_t size, std::exception_ptr error) {
    bytes -= size;
    --count;
    if (error && !failure) failure = std::move(error);
    if (changed) std::exchange(changed, std::nullopt)->tryComplete();
  }
  void throwIfFailed() const {
    if (failure) std::rethrow_exception(failure);
  }
  // Waits until `size` more bytes fit (one addition always does when nothing is queued).
  static boost::asio::awaitable<void> waitForRoom(std::shared_ptr<AdditionQueue> queue, std::size_t size) {
    while (queue->count > 0 && queue->bytes + size > Sha256Service::kMaxQueuedBytes) {
      co_await queue->nextChange();
    }
  }
  static boost::asio::awaitable<void> drain(std::shared_ptr<AdditionQueue> queue) {
    while (queue->count > 0) co_await queue->nextChange();
  }
  boost::asio::awaitable<void> nextChange() {
    if (!changed) changed.emplace();
    Completer<void> change = *changed;
    return change.wait();
  }
  Bytes takeBuffer() {
    if (spare.empty()) return Bytes();
    Bytes buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  void giveBack(Bytes buffer) {
    if (spare.size() < kSpareBuffers && buffer.capacity() <= Sha256Service::kMaxQueuedBytes) {
      spare.push_back(std::move(buffer));
    }
  }
};

// Sends one "update" whose chunk buffer comes back to `queue` for the next addition once the host has read
// it.
boost::asio::awaitable<void> sendUpdate(MethodChannel channel, std::shared_ptr<MethodValue> arguments,
                                        std::shared_ptr<AdditionQueue> queue) {
  co_await channel.invokeMethodBorrowing("update", arguments);
  if (arguments.use_count() != 1) co_return;
  if (auto* map = std::get_if<MethodMap>(&arguments->value)) {
    auto bytes = map->find("bytes");
    if (bytes != map->end()) {
      if (auto* buffer = std::get_if<Bytes>(&bytes->second.value)) queue->giveBack(std::move(*buffer));
    }
  }
}

// The core loop's executor, counted busy while an addition is on its way back to it.
boost::asio::awaitable<boost::asio::any_io_executor> trackedHome() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
}

// ---- the host's sessions ----

class NativeSha256Session final : public Sha256Session {
 public:
  NativeSha256Session(MethodChannel channel, std::int64_t id, std::string backend)
      : channel_(std::move(channel)), id_(id), backend_(std::move(backend)) {}

  boost::asio::awaitable<void> add(ByteSpan bytes) override {
    if (closed_) throw StateError(kClosedMessage);
    queue_->throwIfFailed();
    if (bytes.empty()) co_return;
    co_await AdditionQueue::waitForRoom(queue_, bytes.size());
    if (closed_) throw StateError(kClosedMessage);
    queue_->throwIfFailed();
    // The "update" goes out now and the caller goes on reading: the channel's worker answers the calls in
    // arrival order, so the host hashes the chunks in order while the next ones are on their way. The copy
    // goes into a buffer of an earlier update (fresh memory costs a page fault per 4 KiB, more than the
    // copy); the map is built in place: an initializer list would copy the chunk again.
    Bytes copy = queue_->takeBuffer();
    copy.assign(bytes.begin(), bytes.end());
    MethodMap map;
    map.emplace("id", MethodValue(id_));
    map.emplace("bytes", MethodValue(std::move(copy)));
    auto arguments = std::make_shared<MethodValue>(std::move(map));
    const std::size_t size = bytes.size();
    queue_->started(size);
    auto home = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(home, sendUpdate(channel_, std::move(arguments), queue_),
                          [queue = queue_, size](std::exception_ptr error) { queue->ended(size, error); });
  }

  boost::asio::awaitable<std::string> finish() override {
    if (closed_) throw StateError(kClosedMessage);
    std::exception_ptr failure;
    std::string digest;
    try {
      co_await AdditionQueue::drain(queue_);
      queue_->throwIfFailed();
      MethodValue arguments = MethodMap{{"id", id_}};
      MethodValue answer = co_await channel_.invokeMethod("finish", std::move(arguments));
      const Bytes* bytes = answer.getIf<Bytes>();
      if (bytes == nullptr || bytes->size() != Sha256::kDigestBytes) {
        throw FormatError("invalid_native_sha256_digest");
      }
      digest = toHex(*bytes);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        MethodValue arguments = MethodMap{{"id", id_}};
        co_await channel_.invokeMethod("dispose", std::move(arguments));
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
    // Arrives after every "update" still on its way: the channel answers in order.
    try {
      MethodValue arguments = MethodMap{{"id", id_}};
      co_await channel_.invokeMethod("dispose", std::move(arguments));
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
  std::shared_ptr<AdditionQueue> queue_ = std::make_shared<AdditionQueue>();
};

// ---- in-process sessions ----

// The computation of one in-process session: touched by the jobs on the session's strand, one at a time, and
// by the core loop only while no job is queued.
struct InProcessHash {
  Sha256 hash;
};

class InProcessSha256Session final : public Sha256Session {
 public:
  InProcessSha256Session()
      : strand_(boost::asio::make_strand(fileIoPool().get_executor())),
        state_(std::make_shared<InProcessHash>()) {}

  boost::asio::awaitable<void> add(ByteSpan bytes) override {
    const bool queued = co_await admit(bytes);
    if (!queued) co_return;
    // The copy is made here (a fraction of a millisecond per MiB) so the caller has its buffer back at once;
    // the strand hashes the copies in order while the caller reads on.
    Bytes copy = queue_->takeBuffer();
    copy.assign(bytes.begin(), bytes.end());
    const ByteSpan view(copy);  // a moved vector keeps its storage
    co_await hashBehind(std::move(copy), view);
  }

  boost::asio::awaitable<void> addShared(std::shared_ptr<const void> owner, ByteSpan bytes) override {
    const bool queued = co_await admit(bytes);
    if (!queued) co_return;
    co_await hashBehind(std::move(owner), bytes);
  }

  boost::asio::awaitable<std::string> finish() override {
    if (closed_) throw StateError(kClosedMessage);
    closed_ = true;
    auto state = std::exchange(state_, nullptr);
    Bytes digest;
    if (queue_->count == 0) {
      queue_->throwIfFailed();
      digest = state->hash.finish();
    } else {
      // After every queued addition: the strand runs its jobs in order.
      auto job = [state] { return state->hash.finish(); };
      digest = co_await runOn(strand_, std::move(job));
      co_await AdditionQueue::drain(queue_);
      queue_->throwIfFailed();
    }
    if (digest.size() != Sha256::kDigestBytes) throw StateError("SHA-256 digest was not produced");
    co_return toHex(digest);
  }

  boost::asio::awaitable<void> dispose() override {
    if (closed_) co_return;
    closed_ = true;
    // The computation goes with the last queued job that holds it.
    state_.reset();
    co_return;
  }

  std::optional<std::int64_t> nativeSessionId() const override { return std::nullopt; }

 private:
  // Whether `bytes` are still to be queued: not when empty, nor when hashed at once (a few bytes with
  // nothing queued before them). Waits while the queue is full.
  boost::asio::awaitable<bool> admit(ByteSpan bytes) {
    if (closed_) throw StateError(kClosedMessage);
    queue_->throwIfFailed();
    if (bytes.empty()) co_return false;
    if (queue_->count == 0 && bytes.size() < kInPlaceBytes) {
      state_->hash.update(bytes);
      co_return false;
    }
    co_await AdditionQueue::waitForRoom(queue_, bytes.size());
    if (closed_) throw StateError(kClosedMessage);
    queue_->throwIfFailed();
    co_return true;
  }

  // Hashes `view` on the strand, after the additions queued before it, while `keep` holds its bytes; a
  // copy of the session's own (Bytes) goes back to its spare buffers afterwards.
  template <typename Keep>
  boost::asio::awaitable<void> hashBehind(Keep keep, ByteSpan view) {
    queue_->started(view.size());
    auto home = co_await trackedHome();
    boost::asio::post(
        strand_, [state = state_, queue = queue_, home, keep = std::move(keep), view]() mutable {
          std::exception_ptr failure;
          try {
            state->hash.update(view);
          } catch (...) {
            failure = std::current_exception();
          }
          // The tracked executor goes back inside the result: once it is posted, this worker never touches
          // the core loop again, which may be done and destroyed before the worker's lambda is.
          auto target = boost::asio::prefer(home, boost::asio::execution::outstanding_work.untracked);
          boost::asio::post(target, [queue = std::move(queue), failure, home = std::move(home),
                                     keep = std::move(keep), size = view.size()]() mutable {
            if constexpr (std::is_same_v<Keep, Bytes>) queue->giveBack(std::move(keep));
            queue->ended(size, failure);
          });
        });
  }

  boost::asio::strand<platform::WorkerPool::executor_type> strand_;
  std::shared_ptr<InProcessHash> state_;
  std::shared_ptr<AdditionQueue> queue_ = std::make_shared<AdditionQueue>();
  bool closed_ = false;
};

}  // namespace

// ---- Sha256Service ----

Sha256Service::Sha256Service(std::optional<MethodChannel> channel) : channel_(std::move(channel)) {}

boost::asio::awaitable<std::shared_ptr<Sha256Session>> Sha256Service::start() {
  if (!nativeSessionsUnavailable_) {
    if (!channel_) {
      nativeSessionsUnavailable_ = true;
    } else {
      MethodChannel channel = *channel_;
      std::optional<MethodValue> answer;
      try {
        MethodValue noArguments;
        answer = co_await channel.invokeMethod("create", std::move(noArguments));
      } catch (const MissingPluginError&) {
        nativeSessionsUnavailable_ = true;
      } catch (const PlatformError&) {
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
  co_return std::make_shared<InProcessSha256Session>();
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
    answer = co_await channel.invokeMethod("hashFile", std::move(arguments));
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

}  // namespace marrobel::hashing

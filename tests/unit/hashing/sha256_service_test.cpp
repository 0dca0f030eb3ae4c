/*
 * Checks that SHA-256 sessions and whole-file hashing give the same digests through the host
 * channel as in process, and pins down when the service falls back, fails or asks the host again.
 * The fixture ties one io_context, one bus and one service together, and a test puts either the
 * real host channel or a scripted host on the bus before the first call. That order matters,
 * because the answer to the first "create" can settle the backend for the rest of the service's
 * life. Sessions then go through start, add, finish and dispose, and the recorded host calls show
 * which of these steps reached the host.
 */
#include "app/services/hashing/sha256_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "host/native_sha256_channel.hpp"
#include "unit/hashing/hashing_test_support.hpp"

#include "app/services/hashing/imports.hpp"
#include "host/imports.hpp"
namespace marrobel {
using namespace marrobel::hashing;
using namespace marrobel::host;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::runOnCore;

constexpr const char* kChannel = "marrobel/native_sha256";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A scripted host: records every call and answers through `answer`.
struct FakeHost {
  // Guards calls and arguments, since the handler may run on another thread than the test body.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<MethodValue> arguments;
  // Has to be set before the first call arrives: calling an empty std::function throws
  // std::bad_function_call.
  std::function<MethodResult(const std::string&, const MethodValue&)> answer;

  // The handler keeps a plain pointer to this object, so the FakeHost must outlive every call made
  // through the bus.
  void install(MethodChannelBus& bus) {
    bus.setHostHandler(kChannel, [this](const std::string& method, const MethodValue& args) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(method);
        arguments.push_back(args);
      }
      // Runs after the lock is released, so an answer that takes its time, or calls callList()
      // itself, does not block on the mutex.
      return answer(method, args);
    });
  }
  std::vector<std::string> callList() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class Sha256ServiceTest : public ::testing::Test {
 protected:
  // The order of these members counts: the bus is built from the executor of io and the service
  // from the bus, and destruction runs the other way round.
  boost::asio::io_context io;
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(io.get_executor());
  Sha256Service service{MethodChannel(bus, kChannel)};

  // Hashes `data` in chunks of `chunk` bytes (0: one add) through a new session of `service`. Shared: each
  // chunk goes in a buffer of its own that only the session holds after addShared, and every one of them
  // must be let go once the digest is there.
  std::string digestOf(Sha256Service& hashing, const Bytes& data, std::size_t chunk, bool shared = false) {
    // Weak pointers watch the chunks without keeping them alive, so expired() tells whether the
    // session has let go of its own reference.
    std::vector<std::weak_ptr<const void>> owners;
    // The coroutine reaches its captures through this lambda object, so the lambda needs a name
    // and must live until runOnCore returns.
    auto run = [&]() -> boost::asio::awaitable<std::string> {
      auto session = co_await hashing.start();
      // With 10 bytes, a chunk of 4 gives adds of 4, 4 and 2 bytes, and a chunk of 0 gives one add
      // of 10. Empty data skips the loop, so finish follows start directly; the lower bound of 1
      // keeps the step from being zero.
      std::size_t step = chunk == 0 ? std::max<std::size_t>(data.size(), 1) : chunk;
      for (std::size_t at = 0; at < data.size(); at += step) {
        const ByteSpan bytes = ByteSpan(data).subspan(at, std::min(step, data.size() - at));
        if (!shared) {
          co_await session->add(bytes);
          continue;
        }
        auto owner = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
        owners.emplace_back(owner);
        // The view is taken before owner is moved from. Moving the shared_ptr leaves the bytes
        // where they are, so the view stays valid for as long as the session holds the owner.
        const ByteSpan view(*owner);
        co_await session->addShared(std::move(owner), view);
      }
      co_return co_await session->finish();
    };
    std::string digest = runOnCore(io, run());
    for (const auto& owner : owners) EXPECT_TRUE(owner.expired()) << "a chunk was kept after the digest";
    return digest;
  }
};

TEST_F(Sha256ServiceTest, DigestsAreEqualAcrossBackendsAndChunkSplits) {
  Sha256Service inProcess;  // no host at all
  Sha256Service hosted{MethodChannel(bus, kChannel)};
  // Installed after the hosted service is built but before its first session, which is early
  // enough because the host is first asked when a session starts.
  NativeSha256Channel::install(*bus, std::make_shared<NativeSha256Channel>());

  Sha256 reference;
  // 3158073 bytes, a multiple of none of the chunk sizes below, so each split ends in a short
  // chunk: 65536 gives 48 full chunks and a last one of 12345 bytes.
  Bytes data = testing::patternBytes(3 * 1048576 + 12345);
  reference.update(data);
  std::string expected = reference.finishHex();

  EXPECT_EQ(digestOf(inProcess, {}, 0), kEmptyDigest);
  EXPECT_EQ(digestOf(hosted, {}, 0), kEmptyDigest);
  // A known SHA-256 test vector, fed as three adds of one byte. It ties the results to the
  // standard, where the later checks compare them with the library's own Sha256.
  EXPECT_EQ(digestOf(inProcess, toBytes("abc"), 1),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Small adds are hashed in place, large ones copied and hashed while the next is read: mix both.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1048576}, std::size_t{65536}, std::size_t{65535},
                            std::size_t{262144 + 7}, std::size_t{4099}}) {
    SCOPED_TRACE(chunk);
    for (bool shared : {false, true}) {
      EXPECT_EQ(digestOf(inProcess, data, chunk, shared), expected);
      EXPECT_EQ(digestOf(hosted, data, chunk, shared), expected);
    }
  }
  Bytes small = testing::patternBytes(1000);
  Sha256 smallReference;
  smallReference.update(small);
  std::string smallExpected = smallReference.finishHex();
  // A thousand adds of one byte each: many tiny additions must give the same digest as one update.
  EXPECT_EQ(digestOf(inProcess, small, 1), smallExpected);
  EXPECT_EQ(digestOf(hosted, small, 1), smallExpected);
  // Equal digests alone would also pass if the hosted service had quietly fallen back, so the
  // backend names prove that two different implementations were compared.
  EXPECT_EQ(hosted.usageSnapshot().backend, "OpenSSL");
  EXPECT_EQ(inProcess.usageSnapshot().backend, std::string(Sha256Service::kInProcessBackend));
}

TEST_F(Sha256ServiceTest, WithoutAHostTheFirstStartAsksOnceAndTheRestStayInProcess) {
  FakeHost host;
  host.answer = [](const std::string&, const MethodValue&) { return MethodResult::notImplemented(); };
  host.install(*bus);
  for (int i = 0; i < 3; ++i) {
    auto session = runOnCore(io, service.start());
    // An empty id marks a session that lives in this process, which is also why its dispose adds
    // nothing to the host's call list.
    EXPECT_FALSE(session->nativeSessionId());
    runOnCore(io, session->dispose());
  }
  EXPECT_EQ(host.callList(), (std::vector<std::string>{"create"}));
  EXPECT_EQ(service.usageSnapshot().backend, std::string(Sha256Service::kInProcessBackend));
}

TEST_F(Sha256ServiceTest, AHostErrorOnCreateAlsoSwitchesToInProcessForGood) {
  FakeHost host;
  host.answer = [](const std::string&, const MethodValue&) {
    return MethodResult::error("native_sha256_failed");
  };
  host.install(*bus);
  runOnCore(io, service.start());
  runOnCore(io, service.start());
  // Two starts but one recorded call: an error answer to "create" counts like a channel that is
  // not served, and the second start no longer asks.
  EXPECT_EQ(host.callList().size(), 1u);
}

TEST_F(Sha256ServiceTest, UnusableCreateAnswerFailsAndTheNextStartAsksAgain) {
  FakeHost host;
  int creates = 0;
  host.answer = [&creates](const std::string&, const MethodValue&) {
    ++creates;
    // The id is usable but the backend name is empty, and that alone makes the whole answer
    // invalid. Unlike an error or a missing handler, such an answer is reported to the caller and
    // leaves the host in use.
    if (creates == 1) return MethodResult::success(MethodMap{{"id", 3}, {"backend", ""}});
    return MethodResult::success(MethodMap{{"id", 4}, {"backend", "OpenSSL"}});
  };
  host.install(*bus);
  try {
    runOnCore(io, service.start());
    // FAIL() returns from the test and throws nothing, so the catch below cannot mistake it for
    // the expected error.
    FAIL() << "no FormatError";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.code(), "invalid_native_sha256_session");
  }
  auto session = runOnCore(io, service.start());
  EXPECT_EQ(session->nativeSessionId(), 4);
  EXPECT_EQ(service.usageSnapshot().backend, "OpenSSL");
}

TEST_F(Sha256ServiceTest, NativeSessionSendsNoEmptyUpdateAndDisposesAfterABadFinish) {
  FakeHost host;
  host.answer = [](const std::string& method, const MethodValue&) {
    if (method == "create") return MethodResult::success(MethodMap{{"id", 9}, {"backend", "OpenSSL"}});
    // One byte short of the 32 that a SHA-256 digest has.
    if (method == "finish") return MethodResult::success(Bytes(31, 0));
    return MethodResult::success();
  };
  host.install(*bus);
  auto session = runOnCore(io, service.start());
  // An empty span is accepted but must not reach the host, as the missing "update" in the call
  // list below shows.
  runOnCore(io, session->add(ByteSpan()));
  try {
    runOnCore(io, session->finish());
    FAIL() << "no FormatError";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.code(), "invalid_native_sha256_digest");
  }
  runOnCore(io, session->dispose());
  EXPECT_EQ(host.callList(), (std::vector<std::string>{"create", "finish", "dispose"}));
  // Entry 2 belongs to "dispose", the third call, and carries nothing but the session id. The list
  // holds a single "dispose", so finish and the explicit dispose together release the host session
  // once.
  EXPECT_EQ(host.arguments[2], MethodValue(MethodMap{{"id", 9}}));
  Bytes one{1};
  EXPECT_THROW(runOnCore(io, session->add(one)), StateError);
}

// An addition completes once its bytes are handed over, so a failed "update" surfaces from the next call;
// the session stays failed, and finish asks the host to drop it.
TEST_F(Sha256ServiceTest, AFailedUpdateFailsTheNextCallAndFinishDisposes) {
  FakeHost host;
  host.answer = [](const std::string& method, const MethodValue&) {
    if (method == "create") return MethodResult::success(MethodMap{{"id", 5}, {"backend", "OpenSSL"}});
    if (method == "update") return MethodResult::error("native_sha256_failed", "Unknown SHA-256 session");
    // A well-formed digest on purpose: if finish did ask the host after the failed update, it
    // would succeed and the check for PlatformError would catch that.
    if (method == "finish") return MethodResult::success(Bytes(32, 0));
    return MethodResult::success();
  };
  host.install(*bus);
  auto session = runOnCore(io, service.start());
  Bytes chunk(100, 7);
  runOnCore(io, session->add(chunk));  // handed over; the host's answer arrives later
  // Two rounds show that the error is kept and not used up by the first call that reports it.
  for (int i = 0; i < 2; ++i) {
    try {
      runOnCore(io, session->add(chunk));
      FAIL() << "the failed update went unnoticed";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), "native_sha256_failed");
    }
  }
  EXPECT_THROW(runOnCore(io, session->finish()), PlatformError);
  runOnCore(io, session->dispose());  // closed already: nothing
  // One "update" for three adds: once the failure is known, later chunks are not sent, and finish
  // goes straight to "dispose" without asking for a digest.
  EXPECT_EQ(host.callList(), (std::vector<std::string>{"create", "update", "dispose"}));
  EXPECT_EQ(host.arguments[2], MethodValue(MethodMap{{"id", 5}}));
}

// While the host is busy, a session queues at most kMaxQueuedBytes before add() waits, and the digest still
// covers every chunk in order.
TEST_F(Sha256ServiceTest, AddWaitsOnceTheQueueIsFullAndKeepsTheOrder) {
  auto real = std::make_shared<NativeSha256Channel>();
  std::mutex gate;
  // The test thread holds this gate while it also runs io, so the handler has to run on another
  // thread; on this one it would wait for itself.
  std::unique_lock closed(gate);  // the host's first "update" waits here
  bus->setHostHandler(kChannel, [real, &gate](const std::string& method, const MethodValue& arguments) {
    // The guard lives only for this statement, so the gate is passed and released before the real
    // channel hashes the chunk.
    if (method == "update") std::lock_guard wait(gate);
    return real->handle(method, arguments);
  });
  constexpr std::size_t kChunk = 1048576;
  // Two chunks more than the queue may hold, so that add has to wait: a limit of 8 MiB, for
  // example, would give 10 chunks.
  constexpr std::size_t kChunks = Sha256Service::kMaxQueuedBytes / kChunk + 2;
  Bytes data = testing::patternBytes(kChunks * kChunk);
  std::size_t added = 0;
  std::optional<std::string> digest;
  auto feed = [&]() -> boost::asio::awaitable<void> {
    auto session = co_await service.start();
    // One buffer serves all chunks and is overwritten after each add, so the digest comes out
    // right only if add has taken its own copy.
    Bytes buffer(kChunk);
    for (std::size_t k = 0; k < kChunks; ++k) {
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(k * kChunk), kChunk, buffer.begin());
      co_await session->add(buffer);  // the buffer is reused at once
      ++added;
    }
    digest = co_await session->finish();
  };
  // Rethrowing in the completion handler carries a failure inside feed out of the io call that
  // runs it, and so into the test.
  boost::asio::co_spawn(io, feed(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  // run_one waits for the next piece of work, so the loop stops as soon as the queue is full; the
  // turn limit ends it if adds stop completing while other work goes on.
  for (int turn = 0; turn < 2000 && added < Sha256Service::kMaxQueuedBytes / kChunk; ++turn) io.run_one();
  // poll does not block. These extra turns give an add beyond the limit every chance to complete,
  // which the exact count below would reveal.
  for (int turn = 0; turn < 100; ++turn) io.poll();
  EXPECT_EQ(added, Sha256Service::kMaxQueuedBytes / kChunk);
  // Has to come before io.run(), which could not finish while the host is held at the gate.
  closed.unlock();
  io.run();
  EXPECT_EQ(added, kChunks);
  EXPECT_EQ(digest, Sha256::hex(data));
}

TEST_F(Sha256ServiceTest, ClosedSessionsRefuseWorkInBothBackends) {
  // The fixture's service has not started a session yet, so it still finds this host, while
  // inProcess has no channel. The loop then holds both to the same error type and message.
  NativeSha256Channel::install(*bus, std::make_shared<NativeSha256Channel>());
  Sha256Service inProcess;
  for (Sha256Service* hashing : {&service, &inProcess}) {
    auto session = runOnCore(io, hashing->start());
    EXPECT_EQ(runOnCore(io, session->finish()), kEmptyDigest);
    try {
      runOnCore(io, session->finish());
      FAIL() << "second finish succeeded";
    } catch (const StateError& error) {
      EXPECT_EQ(error.message(), "SHA-256 session is already closed");
    }
    runOnCore(io, session->dispose());  // nothing
    Bytes one{1};
    EXPECT_THROW(runOnCore(io, session->add(one)), StateError);
  }
}

TEST_F(Sha256ServiceTest, NativeDisposeIgnoresAHostError) {
  FakeHost host;
  host.answer = [](const std::string& method, const MethodValue&) {
    if (method == "create") return MethodResult::success(MethodMap{{"id", 1}, {"backend", "OpenSSL"}});
    return MethodResult::error("native_sha256_failed", "gone");
  };
  host.install(*bus);
  auto session = runOnCore(io, service.start());
  EXPECT_NO_THROW(runOnCore(io, session->dispose()));
  runOnCore(io, session->dispose());
  // The failed dispose still closes the session, so the second one sends nothing.
  EXPECT_EQ(host.callList(), (std::vector<std::string>{"create", "dispose"}));
}

TEST_F(Sha256ServiceTest, HashLocalFileFallBackRules) {
  FakeHost host;
  // One answer for each call that should reach the host, used in this order. The first has the
  // right length and hex digits but in upper case, which is refused.
  std::vector<MethodResult> answers = {
      MethodResult::success(std::string(64, 'A')),
      MethodResult::error("native_sha256_failed", "Unable to hash local file: changed"),
      MethodResult::success(std::string(kEmptyDigest)),
      MethodResult::notImplemented(),
  };
  std::size_t next = 0;
  // at() throws once the answers run out, so a fifth call to the host could not pass as a normal
  // answer.
  host.answer = [&](const std::string&, const MethodValue&) { return answers.at(next++); };
  host.install(*bus);
  auto hash = [&] { return runOnCore(io, service.hashLocalFile("/data/a", 0)); };
  try {
    hash();
    FAIL() << "uppercase digest accepted";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.code(), "invalid_native_file_sha256_digest");
  }
  EXPECT_EQ(hash(), std::nullopt);  // host error: none, and the next call asks again
  EXPECT_EQ(hash(), kEmptyDigest);
  // A file hashed by the host is reported under a backend name of its own.
  EXPECT_EQ(service.usageSnapshot().backend, std::string(Sha256Service::kHostFileBackend));
  EXPECT_EQ(hash(), std::nullopt);  // not served: none, and never asked again
  EXPECT_EQ(hash(), std::nullopt);
  // Five hashes but four host calls: the last was answered from the remembered "not implemented".
  EXPECT_EQ(host.callList().size(), 4u);
  EXPECT_EQ(host.arguments[0], MethodValue(MethodMap{{"path", "/data/a"}, {"expectedSize", 0}}));
}

TEST_F(Sha256ServiceTest, HostHashesAWholeFileWithItsSizeCheck) {
  NativeSha256Channel::install(*bus, std::make_shared<NativeSha256Channel>());
  testing::TempDir dir;
  Bytes data = testing::patternBytes(2 * 1048576 + 3);
  testing::writeBytes(dir / "file", data);
  Sha256 reference;
  reference.update(data);
  std::string expected = reference.finishHex();
  auto path = (dir / "file").string();
  EXPECT_EQ(runOnCore(io, service.hashLocalFile(path, static_cast<std::int64_t>(data.size()))), expected);
  // The file has 2097155 bytes and 2097156 are expected. The mismatch gives no digest, so a file
  // that changed size is not hashed as if it were the one asked for.
  EXPECT_EQ(runOnCore(io, service.hashLocalFile(path, static_cast<std::int64_t>(data.size()) + 1)),
            std::nullopt);
}

}  // namespace
}  // namespace marrobel

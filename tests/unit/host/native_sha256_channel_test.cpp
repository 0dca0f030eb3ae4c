/*
 * Feeds known bytes to a SHA-256 channel and compares the digests and errors it answers with. Most
 * tests call handle() directly with a method name and a value map; the last goes through the bus
 * instead, and one calls the static hashFile. Streamed hashing follows a fixed order: create hands
 * out an id, update adds bytes under that id, and finish returns the digest and ends the session.
 * Hashing a file needs no session, only a path and the size the file must have.
 */
#include "host/native_sha256_channel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/utils/bytes.hpp"
#include "unit/platform/platform_test_support.hpp"

#include "host/imports.hpp"
namespace marrobel {
using namespace marrobel::host;
}  // namespace marrobel

namespace marrobel {
namespace {

// SHA-256 of zero bytes in lowercase hex, expected both for a session without updates and for an
// empty file.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The parameter is a MethodValue, so callers can pass an int literal as well as a stored 64-bit
// id.
MethodValue idArgs(MethodValue id) {
  return MethodMap{{"id", std::move(id)}};
}

// A wrong kind ends this helper but not the calling test, so a loop over many cases still reports
// its later ones. An absent message compares as an empty string.
void expectError(const MethodResult& result, const std::string& code, const std::string& message) {
  ASSERT_EQ(result.kind, MethodResult::Kind::error) << message;
  EXPECT_EQ(result.code, code);
  EXPECT_EQ(result.message.value_or(""), message);
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. The dereferences
// rely on a successful answer holding both "backend" and a 64-bit "id".
std::int64_t createSession(NativeSha256Channel& channel) {
  MethodResult result = channel.handle("create", {});
  EXPECT_EQ(result.kind, MethodResult::Kind::success);
  EXPECT_EQ(*result.value.find("backend"), MethodValue("OpenSSL"));
  return *result.value.find("id")->getIf<std::int64_t>();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before a caller hashes it.
void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(NativeSha256Channel, SessionIdentifiersCountUpAndAreNeverReused) {
  NativeSha256Channel channel;
  EXPECT_EQ(createSession(channel), 1);
  EXPECT_EQ(createSession(channel), 2);
  // Disposing of 1 doesn't free its number: the next session is 3, so a late call that still holds
  // 1 can't reach a newer session.
  EXPECT_EQ(channel.handle("dispose", idArgs(1)).kind, MethodResult::Kind::success);
  EXPECT_EQ(createSession(channel), 3);
}

TEST(NativeSha256Channel, FinishGivesTheDigestOfAllUpdatesAndForgetsTheSession) {
  NativeSha256Channel channel;
  std::int64_t empty = createSession(channel);
  MethodResult emptyDigest = channel.handle("finish", idArgs(empty));
  ASSERT_EQ(emptyDigest.kind, MethodResult::Kind::success);
  EXPECT_EQ(toHex(*emptyDigest.value.getIf<Bytes>()), kEmptyDigest);

  std::int64_t id = createSession(channel);
  // The three parts add up to "abc". The empty one in the middle must be accepted and leave the
  // digest as it is.
  for (const char* part : {"a", "", "bc"}) {
    MethodValue args = MethodMap{{"id", id}, {"bytes", toBytes(part)}};
    EXPECT_EQ(channel.handle("update", args).kind, MethodResult::Kind::success);
  }
  MethodResult digest = channel.handle("finish", idArgs(id));
  ASSERT_EQ(digest.kind, MethodResult::Kind::success);
  EXPECT_EQ(toHex(*digest.value.getIf<Bytes>()), kAbcDigest);

  // The id is still well formed, so the failure comes from the session lookup and not from the
  // argument check.
  expectError(channel.handle("finish", idArgs(id)), "native_sha256_failed", "Unknown SHA-256 session");
  MethodValue late = MethodMap{{"id", id}, {"bytes", toBytes("x")}};
  expectError(channel.handle("update", late), "native_sha256_failed", "Unknown SHA-256 session");
}

TEST(NativeSha256Channel, AnswersTheErrorTable) {
  NativeSha256Channel channel;
  struct Case {
    std::string method;
    MethodValue arguments;
    std::string code;
    std::string message;
  };
  // Argument checks come before the session lookup, and they differ by method: id 0 with bytes
  // passes the check in update and fails as an unknown session, while finish and dispose refuse 0
  // as a missing one.
  const Case cases[] = {
      {"update", {}, "invalid_arguments", "Missing SHA-256 data"},
      {"update", MethodMap{{"id", 1}}, "invalid_arguments", "Missing SHA-256 data"},
      {"update", MethodMap{{"bytes", Bytes{1}}}, "invalid_arguments", "Missing SHA-256 data"},
      {"update", MethodMap{{"id", "1"}, {"bytes", Bytes{1}}}, "invalid_arguments", "Missing SHA-256 data"},
      {"update", MethodMap{{"id", 1}, {"bytes", "text"}}, "invalid_arguments", "Missing SHA-256 data"},
      {"update", MethodMap{{"id", 0}, {"bytes", Bytes{1}}}, "native_sha256_failed",
       "Unknown SHA-256 session"},
      {"finish", MethodMap{{"id", 0}}, "invalid_arguments", "Missing SHA-256 session"},
      {"finish", MethodMap{{"id", -4}}, "invalid_arguments", "Missing SHA-256 session"},
      {"finish", {}, "invalid_arguments", "Missing SHA-256 session"},
      {"finish", MethodMap{{"id", 77}}, "native_sha256_failed", "Unknown SHA-256 session"},
      {"dispose", MethodMap{{"id", 0}}, "invalid_arguments", "Missing SHA-256 session"},
      {"hashFile", MethodMap{{"path", ""}, {"expectedSize", 0}}, "invalid_arguments", "Missing SHA-256 file"},
      {"hashFile", MethodMap{{"path", "/tmp/x"}}, "invalid_arguments", "Missing SHA-256 file"},
      {"hashFile", MethodMap{{"path", "/tmp/x"}, {"expectedSize", -1}}, "invalid_arguments",
       "Missing SHA-256 file"},
      {"hashFile", MethodMap{{"path", 5}, {"expectedSize", 1}}, "invalid_arguments", "Missing SHA-256 file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.message);
    expectError(channel.handle(c.method, c.arguments), c.code, c.message);
  }
  // Disposing of an id that was never handed out still succeeds, unlike finish and update, so
  // cleanup may be repeated.
  EXPECT_EQ(channel.handle("dispose", idArgs(12345)).kind, MethodResult::Kind::success);
  EXPECT_EQ(channel.handle("hashDirectory", {}).kind, MethodResult::Kind::notImplemented);
}

TEST(NativeSha256Channel, HashFileChecksTheExpectedSize) {
  testing::TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "abc", "abc");
  NativeSha256Channel channel;
  auto hash = [&](const std::filesystem::path& path, std::int64_t size) {
    return channel.handle("hashFile", MethodMap{{"path", path.string()}, {"expectedSize", size}});
  };
  EXPECT_EQ(hash(dir / "empty", 0).value, MethodValue(kEmptyDigest));
  EXPECT_EQ(hash(dir / "abc", 3).value, MethodValue(kAbcDigest));
  // The file holds 3 bytes, so 2 and 4 test a file that is longer and one that is shorter than
  // expected.
  for (std::int64_t wrong : {2, 4}) {
    MethodResult result = hash(dir / "abc", wrong);
    ASSERT_EQ(result.kind, MethodResult::Kind::error);
    EXPECT_EQ(result.code, "native_sha256_failed");
    EXPECT_TRUE(result.message->starts_with("Unable to hash local file: ")) << *result.message;
  }
  // Size 0 must not let a missing file or a folder pass as an empty file.
  EXPECT_EQ(hash(dir / "missing", 0).code, "native_sha256_failed");
  EXPECT_EQ(hash(dir.path(), 0).code, "native_sha256_failed");
}

// A plain open of a FIFO for reading waits for a writer. None ever comes here, so a blocking open
// would hang the test.
TEST(NativeSha256Channel, HashFileRefusesAFifoWithoutBlocking) {
  testing::TempDir dir;
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  NativeSha256Channel channel;
  MethodResult result = channel.handle("hashFile", MethodMap{{"path", fifo.string()}, {"expectedSize", 0}});
  EXPECT_EQ(result.code, "native_sha256_failed");
}

TEST(NativeSha256Channel, HashFileFailsWhenTheModificationTimeChangesDuringTheRead) {
  testing::TempDir dir;
  auto path = dir / "moving";
  // Sixteen chunks make the hash take many reads, which gives the other thread time to change the
  // file in between.
  std::string content(16 * NativeSha256Channel::kReadChunkBytes, 'y');
  writeFile(path, content);
  std::atomic<bool> stop{false};
  std::atomic<int> touches{0};
  // Sets a new modification time again and again (the size stays) while the file is hashed.
  std::thread toucher([&] {
    // Each pass moves the time on by one second, so no two calls set the same value.
    for (long second = 1000000000; !stop; ++second) {
      timeval times[2] = {{second, 0}, {second, 0}};
      ::utimes(path.c_str(), times);
      // Counted after utimes, so once the count reaches 1 the thread is known to be running and
      // hashing can begin.
      ++touches;
    }
  });
  while (touches < 1) std::this_thread::yield();
  // EXPECT lets the test go on after a failure. Returning early would destroy a thread that is
  // still joinable, which ends the process.
  EXPECT_THROW(NativeSha256Channel::hashFile(path.string(), static_cast<std::int64_t>(content.size())),
               std::exception);
  // Must come before join(), since the loop in the thread ends only on this flag.
  stop = true;
  toucher.join();
}

TEST(NativeSha256Channel, ServesTheChannelOnTheBusOffTheCallersThread) {
  boost::asio::io_context io;
  auto bus = std::make_shared<MethodChannelBus>(io.get_executor());
  NativeSha256Channel::install(*bus, std::make_shared<NativeSha256Channel>());
  // The coroutine reads bus through the lambda's captures, so the lambda has to outlive it; a
  // named variable ensures that. Each call is awaited before the next, which keeps create, update
  // and finish in order.
  auto call = [&]() -> boost::asio::awaitable<std::string> {
    MethodValue created = co_await bus->invokeMethod("marrobel/native_sha256", "create");
    std::int64_t id = *created.find("id")->getIf<std::int64_t>();
    MethodValue update = MethodMap{{"id", id}, {"bytes", toBytes("abc")}};
    co_await bus->invokeMethod("marrobel/native_sha256", "update", std::move(update));
    MethodValue finish = MethodMap{{"id", id}};
    MethodValue digest = co_await bus->invokeMethod("marrobel/native_sha256", "finish", std::move(finish));
    co_return toHex(*digest.getIf<Bytes>());
  };
  EXPECT_EQ(testing::runToEnd(io, call()), kAbcDigest);
}

}  // namespace
}  // namespace marrobel

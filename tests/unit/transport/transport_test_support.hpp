#pragma once

// Shared pieces of the direct-TCP loopback tests: an io_context driven by hand with a manual clock, a fake
// receiver behind the server's callbacks, in-memory sources for the client, and a raw peer that speaks the
// wire format byte by byte.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/services/transport/large_file_tcp_client.hpp"
#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "core_runner.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel::test {

using boost::asio::awaitable;
using namespace std::chrono_literals;

inline std::string sha256Hex(ByteSpan bytes) {
  std::uint8_t digest[32];
  SHA256(bytes.data(), bytes.size(), digest);
  return toHex(ByteSpan(digest, 32));
}

inline Bytes patternBytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

using testing::Outcome;

// The text of an exception, and of the cause when it is a LargeFileTcpSendException.
inline std::string causeText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const LargeFileTcpSendException& e) {
    return errorText(e.cause());
  } catch (const std::exception& e) {
    return e.what();
  }
}

class LoopbackTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ManualClock clock{io};
  hashing::Sha256Service sha256;  // in-process

  template <typename T>
  std::shared_ptr<Outcome<T>> start(awaitable<T> operation) {
    return testing::start(io, std::move(operation));
  }

  // Runs the loop (real sockets, clock standing still) until `predicate` holds; fails the test after 20 s.
  [[nodiscard]] bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 20s,
                              std::source_location where = std::source_location::current()) {
    return testing::runUntil(io, predicate, {.limit = limit}, where);
  }

  template <typename T>
  T await(awaitable<T> operation, std::source_location where = std::source_location::current()) {
    return testing::await(io, std::move(operation), {}, where);
  }
};

// The receiving pipeline's side, in memory: records every callback, keeps each file's bytes, and can hold or
// refuse steps.
struct FakeReceiver {
  std::vector<std::string> events;
  std::map<std::int64_t, Bytes> files;  // whole contents; resumed files are seeded with their prefix
  std::vector<Bytes> packs;
  std::int64_t networkBytes = 0;
  std::vector<std::exception_ptr> sessionErrors;
  bool ended = false;

  std::optional<Completer<void>> startGate;   // each start waits for it while set
  std::optional<Completer<void>> dataGate;    // each data step waits for it while set
  std::optional<Completer<void>> finishGate;  // each finish waits for it while set
  std::function<void(std::int64_t)> refuseStart;
  std::function<std::string(std::int64_t, const std::string&)> digestOverride;
  bool refusePack = false;

  LargeFileTcpServerCallbacks callbacks() {
    LargeFileTcpServerCallbacks c;
    c.onFileStart = [this](std::int64_t index, std::int64_t offset, std::int64_t size) -> awaitable<void> {
      events.push_back("start " + std::to_string(index) + " " + std::to_string(offset) + " " +
                       std::to_string(size));
      if (startGate) co_await Completer<void>(*startGate).wait();
      if (refuseStart) refuseStart(index);
      auto& data = files[index];
      data.resize(static_cast<std::size_t>(offset));
    };
    c.onFileData = [this](std::int64_t index, std::int64_t offset, ByteSpan bytes) -> awaitable<void> {
      if (dataGate) co_await Completer<void>(*dataGate).wait();
      auto& data = files[index];
      EXPECT_EQ(static_cast<std::int64_t>(data.size()), offset);
      data.insert(data.end(), bytes.begin(), bytes.end());
    };
    c.onFileFinish = [this](std::int64_t index, std::string senderSha256) -> awaitable<std::string> {
      if (finishGate) co_await Completer<void>(*finishGate).wait();
      events.push_back("finish " + std::to_string(index));
      if (digestOverride) co_return digestOverride(index, senderSha256);
      co_return sha256Hex(files[index]);
    };
    c.onPack = [this](ByteSpan frame) -> awaitable<void> {
      events.push_back("pack " + std::to_string(frame.size()));
      if (refusePack) throw StateError("pack refused");
      packs.emplace_back(frame.begin(), frame.end());
      co_return;
    };
    c.onNetworkBytes = [this](std::int64_t bytes) { networkBytes += bytes; };
    c.onSessionEnd = [this]() -> awaitable<void> {
      events.push_back("end");
      ended = true;
      co_return;
    };
    c.onSessionError = [this](std::exception_ptr error) { sessionErrors.push_back(error); };
    return c;
  }
};

// A source over bytes in memory, positioned at `offset`.
inline LargeFileTcpFileSource memorySource(std::int64_t index, std::shared_ptr<const Bytes> data,
                                           std::int64_t offset = 0) {
  LargeFileTcpFileSource source;
  source.fileIndex = index;
  source.size = static_cast<std::int64_t>(data->size());
  source.offset = offset;
  auto position = std::make_shared<std::size_t>(static_cast<std::size_t>(offset));
  source.read = [data, position](std::span<std::uint8_t> out) -> awaitable<std::size_t> {
    const std::size_t n = std::min(out.size(), data->size() - *position);
    std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(*position), n, out.begin());
    *position += n;
    co_return n;
  };
  if (offset > 0) {
    source.resumeHashProvider = [data](ResumeHashCheckpoint checkpoint) -> awaitable<std::string> {
      co_await checkpoint();
      co_return sha256Hex(*data);
    };
  }
  return source;
}

// A peer that writes and reads raw bytes: a client that speaks to a real server, or one accepted connection
// for a real client.
struct RawPeer {
  explicit RawPeer(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::tcp::socket socket;
  std::uint64_t sequence = 0;
  std::uint64_t readSequence = 0;

  awaitable<void> send(Bytes bytes) {
    co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), boost::asio::use_awaitable);
  }
  awaitable<void> sendRecord(Bytes payload) {
    Bytes record(12);
    encodeLargeFileTcpRecordHeader(record.data(), static_cast<std::uint32_t>(payload.size()), sequence++);
    record.insert(record.end(), payload.begin(), payload.end());
    co_await send(std::move(record));
  }
  awaitable<Bytes> readExact(std::size_t n) {
    Bytes out(n);
    co_await boost::asio::async_read(socket, boost::asio::buffer(out), boost::asio::use_awaitable);
    co_return out;
  }
  awaitable<Bytes> readRecord() {
    const Bytes header = co_await readExact(12);
    const auto parsed = parseLargeFileTcpRecordHeader(header, readSequence++);
    co_return co_await readExact(parsed.length);
  }
  // Whether the other end closed: reads until EOF or an error (any bytes before are dropped).
  awaitable<bool> closedByPeer() {
    std::uint8_t byte;
    auto [error, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(&byte, 1),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return error&& n == 0;
  }
};

}  // namespace marrobel::test

// The request head of the local HTTP server is held to 8 KiB as a whole, however its bytes are split as they
// arrive.

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/services/signaling/local_http_request_head.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A request head of exactly `total` bytes: a request line of `line` - 1 bytes, then fields of `line` bytes
// but for the last, which takes up the rest. Split every `line` bytes (or a multiple), each piece ends one
// byte into a line: it completes a line and the parser can take it, which a parser that counts only the bytes
// of one call lets go on for ever.
std::string headOf(std::size_t total, std::size_t line = 32) {
  std::string head = "GET /" + std::string(line - 17, 'a') + " HTTP/1.1\r\n";
  auto field = [](std::size_t length) { return "x-f: " + std::string(length - 7, 'v') + "\r\n"; };
  while (total - head.size() - 2 >= 2 * line) head += field(line);
  head += field(total - head.size() - 2);
  head += "\r\n";
  EXPECT_EQ(head.size(), total);
  return head;
}

// The bytes split after each line, as a sender that writes one line at a time may deliver them.
std::vector<std::string> lines(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find("\r\n", at) + 2;
    pieces.push_back(bytes.substr(at, end - at));
    at = end;
  }
  return pieces;
}

std::vector<std::string> every(const std::string& bytes, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

struct Fed {
  boost::beast::error_code result;
  std::size_t offered = 0;    // bytes given to the reader before it decided
  std::size_t headBytes = 0;  // bytes of the head the parser took
  std::size_t left = 0;       // bytes still buffered afterwards
};

// Feeds the pieces one after another, as the server does with each read, until the reader decides.
Fed feed(const std::vector<std::string>& pieces) {
  RequestHeadParser parser;
  RequestHeadReader reader(parser);
  boost::beast::flat_buffer buffer;
  Fed fed;
  for (const auto& piece : pieces) {
    auto space = buffer.prepare(piece.size());
    std::memcpy(space.data(), piece.data(), piece.size());
    buffer.commit(piece.size());
    fed.offered += piece.size();
    fed.result = reader.put(buffer);
    if (fed.result != http::error::need_more) break;
  }
  fed.headBytes = reader.headBytes();
  fed.left = buffer.size();
  return fed;
}

TEST(RequestHeadReaderTest, AHeadIsTakenUpTo8KiBHoweverItsBytesAreSplit) {
  const std::string body = "body bytes";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool accepted;
  };
  const std::string fits = headOf(kMaxRequestHeadBytes);
  const std::string over = headOf(kMaxRequestHeadBytes + 1);
  const std::string huge = headOf(64 * 1024);
  // The parser counts the request line and the fields apart: each is below 8 KiB here, the head is not.
  const std::string longLine = "GET /" + std::string(6000, 'p') + " HTTP/1.1\r\n";
  const std::string twoHalves = longLine + headOf(4000).substr(31);
  const std::vector<Case> cases{
      {"8 KiB with body bytes, at once", {fits + body}, true},
      {"8 KiB, a line at a time", lines(fits), true},
      {"8 KiB, each piece one byte into a line", every(fits, 32), true},
      {"8 KiB, a byte at a time", every(fits, 1), true},
      {"8 KiB and one byte, at once", {over}, false},
      {"8 KiB and one byte, a line at a time", lines(over), false},
      {"8 KiB and one byte, each piece one byte into a line", every(over, 32), false},
      {"8 KiB and one byte, 100 bytes at a time", every(over, 100), false},
      {"64 KiB, a line at a time", lines(huge), false},
      {"64 KiB, each piece one byte into a line", every(huge, 32), false},
      {"64 KiB, 512 bytes at a time, each one byte into a line", every(huge, 512), false},
      {"a long request line and fields in one piece", {twoHalves}, false},
      {"a long request line, then the fields", {longLine, twoHalves.substr(longLine.size())}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = feed(c.pieces);
    if (c.accepted) {
      EXPECT_FALSE(fed.result) << fed.result.message();
      EXPECT_EQ(fed.headBytes, kMaxRequestHeadBytes);
      EXPECT_EQ(fed.left, fed.offered - kMaxRequestHeadBytes);  // what follows the head stays for the body
    } else {
      EXPECT_EQ(fed.result, http::error::header_limit) << fed.result.message();
      // Refused as soon as the head is known to be too long, not after reading all of it.
      EXPECT_LT(fed.offered, kMaxRequestHeadBytes + 6001);
    }
  }
}

TEST(RequestHeadReaderTest, AFaultyHeadIsRefusedWithTheParsersOwnError) {
  const Fed fed = feed({"GET / HTTP/1.1\r\nbad header line\r\n\r\n"});
  EXPECT_TRUE(fed.result);
  EXPECT_NE(fed.result, http::error::need_more);
  EXPECT_NE(fed.result, http::error::header_limit);
}

// Through the server: a client that writes its head 512 bytes at a time, so that each read of the server
// ends one byte into a line.
TEST(LocalHttpServerHeadTest, AHeadLongerThan8KiBIsRefusedWithoutReachingTheHandler) {
  struct Case {
    std::size_t headBytes;
    bool handled;
  };
  for (const Case c : {Case{kMaxRequestHeadBytes, true}, Case{64 * 1024, false}}) {
    SCOPED_TRACE(c.headBytes);
    signaling::test::Loop loop;
    auto server = LocalHttpServer::bind(loop.io.get_executor(), loop.clock, "127.0.0.1", 0);
    int handled = 0;
    std::size_t fields = 0;
    server->start([&](std::shared_ptr<LocalHttpRequest> request) -> boost::asio::awaitable<void> {
      ++handled;
      fields = request->header("x-f").has_value() ? 1 : 0;
      request->setStatus(204);
      co_await request->close();
    });

    boost::asio::ip::tcp::socket client(loop.io);
    client.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server->port()});
    std::string received;
    bool ended = false;
    std::array<char, 1024> incoming{};
    std::function<void(boost::system::error_code, std::size_t)> onRead = [&](boost::system::error_code error,
                                                                             std::size_t n) {
      received.append(incoming.data(), n);
      if (error) {
        ended = true;
        return;
      }
      client.async_read_some(boost::asio::buffer(incoming), onRead);
    };
    client.async_read_some(boost::asio::buffer(incoming), onRead);

    // 16 lines' worth per write, each handled by the loop before the next is written.
    for (const auto& piece : every(headOf(c.headBytes), 512)) {
      if (ended) break;
      boost::system::error_code ignored;
      boost::asio::write(client, boost::asio::buffer(piece), ignored);
      for (int turn = 0; turn < 4; ++turn) {
        loop.io.restart();
        loop.io.poll();
      }
    }
    ASSERT_TRUE(loop.runUntil([&] { return ended; }));
    EXPECT_EQ(handled, c.handled ? 1 : 0);
    if (c.handled) {
      EXPECT_EQ(fields, 1u);
      EXPECT_EQ(received.rfind("HTTP/1.1 204", 0), 0u) << received;
    } else {
      EXPECT_EQ(received, "");  // closed without an answer
    }
    server->close();
  }
}

}  // namespace
}  // namespace marrobel

// The request head the local HTTP server reads from any device on the network, through the server's own
// reader (RequestHeadReader over its parser: no body limit, the head held to 8 KiB as a whole). The bytes
// arrive in pieces as a socket would deliver them; afterwards the server's request reads the method, target,
// headers, content length and whether it is a WebSocket upgrade.
//
// Input: one byte that sets the piece size (1 + byte), then the bytes of the connection.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/services/signaling/local_http_request_head.hpp"
#include "fuzz_support.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
using namespace marrobel;
using marrobel::signaling::kMaxRequestHeadBytes;
using marrobel::signaling::RequestHeadParser;
using marrobel::signaling::RequestHeadReader;

namespace {

// Whether the bytes hold a whole head within the limit, given to a parser at once.
bool completeWithinLimit(std::string_view bytes) {
  RequestHeadParser parser;
  RequestHeadReader reader(parser);
  beast::flat_buffer buffer;
  const std::size_t n = std::min(bytes.size(), kMaxRequestHeadBytes);
  auto target = buffer.prepare(n);
  std::memcpy(target.data(), bytes.data(), n);
  buffer.commit(n);
  return !reader.put(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzReader in(data, size);
  const std::size_t piece = 1 + in.byte();
  const std::string_view bytes = in.rest();

  RequestHeadParser parser;
  RequestHeadReader reader(parser);
  beast::flat_buffer buffer;
  std::size_t offered = 0;
  beast::error_code error;
  while ((error = reader.put(buffer)) == http::error::need_more) {
    if (offered == bytes.size()) return 0;  // the connection ended before the head did
    const std::size_t n = std::min(piece, bytes.size() - offered);
    auto target = buffer.prepare(n);
    std::memcpy(target.data(), bytes.data() + offered, n);
    buffer.commit(n);
    offered += n;
  }
  const std::size_t consumed = offered - buffer.size();
  FUZZ_CHECK(reader.headBytes() == consumed);
  if (error) {
    // Refused (the server closes the connection). The length is never the reason for a head that fits,
    // however it was split.
    if (error == http::error::header_limit) FUZZ_CHECK(!completeWithinLimit(bytes));
    return 0;
  }

  // A head the reader accepted is within its limit and reads consistently.
  FUZZ_CHECK(parser.is_header_done());
  FUZZ_CHECK(consumed <= kMaxRequestHeadBytes);
  const auto& request = parser.get();
  const std::string method(request.method_string());
  const std::string target(request.target());
  FUZZ_CHECK(!method.empty() && !target.empty());
  for (const auto& field : request) {
    FUZZ_CHECK(request.find(field.name_string()) != request.end());
  }
  (void)parser.content_length();
  (void)beast::websocket::is_upgrade(request);
  (void)request.find("authorization");
  return 0;
}

// The request head the local HTTP server reads from any device on the network, through the same parser with
// the same limits: `http::request_parser<http::buffer_body>`, no body limit (bodies are read by their
// handlers with their own limits), Beast's default 8 KiB header limit. The bytes arrive in pieces as a
// socket would deliver them; afterwards the server's request reads the method, target, headers, content
// length and whether it is a WebSocket upgrade.
//
// Input: one byte that sets the piece size (1 + byte), then the bytes of the connection.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
using namespace marrobel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzReader in(data, size);
  const std::size_t piece = 1 + in.byte();
  const std::string_view bytes = in.rest();

  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.eager(false);  // as http::read_header: stop at the end of the head

  beast::flat_buffer buffer;
  std::size_t offered = 0;
  beast::error_code error;
  while (!parser.is_header_done()) {
    if (buffer.size() == 0 || error == http::error::need_more) {
      if (offered == bytes.size()) return 0;  // the connection ended before the head did
      const std::size_t n = std::min(piece, bytes.size() - offered);
      auto target = buffer.prepare(n);
      std::memcpy(target.data(), bytes.data() + offered, n);
      buffer.commit(n);
      offered += n;
    }
    error = {};
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == http::error::need_more) continue;
    if (error) return 0;  // refused: the server closes the connection
  }

  // A head the parser accepted is within its limit and reads consistently.
  FUZZ_CHECK(offered - buffer.size() <= 8192);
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

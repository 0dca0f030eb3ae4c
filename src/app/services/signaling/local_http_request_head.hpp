#pragma once

// The request head of the local HTTP server, read as its bytes arrive. Only the server's source files, their
// tests and the fuzz target include this header: it is the one place outside them that names Beast types.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

// The most a request head may take: the request line, the header fields and the blank line that ends them.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;

// The parser of one request: no body limit (handlers read bodies with limits of their own), and it stops at
// the end of the head.
using RequestHeadParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Feeds a request's bytes to its parser as they arrive and holds the head as a whole to
// kMaxRequestHeadBytes. The parser's own header limit is no such bound: it applies to the bytes of one call
// (request line and fields apart), and the lines the parser has taken no longer count, so a head that
// arrives in pieces each ending just past a line end could grow without end.
class RequestHeadReader {
 public:
  // Sets up `parser` (no body limit, stop at the end of the head) before any byte reaches it.
  explicit RequestHeadReader(RequestHeadParser& parser);
  RequestHeadReader(const RequestHeadReader&) = delete;
  RequestHeadReader& operator=(const RequestHeadReader&) = delete;

  // Gives the parser what `buffer` holds and consumes what it used (bytes after the head stay for the body).
  // Returns no error once the head is complete, http::error::need_more while it needs more bytes, else the
  // error that refuses the request: http::error::header_limit for a head longer than kMaxRequestHeadBytes,
  // or the parser's own.
  boost::beast::error_code put(boost::beast::flat_buffer& buffer);
  // The bytes of the head the parser has taken so far.
  std::size_t headBytes() const { return used_; }

 private:
  RequestHeadParser& parser_;
  std::size_t used_ = 0;
};

}  // namespace marrobel::signaling

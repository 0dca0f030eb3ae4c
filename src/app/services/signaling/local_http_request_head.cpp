#include "app/services/signaling/local_http_request_head.hpp"

#include <boost/beast/http/error.hpp>

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace beast = boost::beast;
namespace http = beast::http;

RequestHeadReader::RequestHeadReader(RequestHeadParser& parser) : parser_(parser) {
  parser_.body_limit(boost::none);
  parser_.eager(false);
}

beast::error_code RequestHeadReader::put(beast::flat_buffer& buffer) {
  if (parser_.is_header_done()) return {};
  beast::error_code error;
  const std::size_t used = parser_.put(buffer.data(), error);
  buffer.consume(used);
  used_ += used;
  if (error && error != http::error::need_more) return error;
  if (parser_.is_header_done()) {
    // One call can take a request line and fields that are each within the parser's limit.
    if (used_ > kMaxRequestHeadBytes) return http::error::header_limit;
    return {};
  }
  // Everything still buffered belongs to the head, which needs at least one byte more.
  if (used_ + buffer.size() >= kMaxRequestHeadBytes) return http::error::header_limit;
  return http::error::need_more;
}

}  // namespace marrobel::signaling

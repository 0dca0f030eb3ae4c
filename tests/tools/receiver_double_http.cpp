// The receiver double's background downloads: a small HTTP client (Beast, on the double's loop) that fetches
// the files of its accepted task from the sender's host and reports them as the receiving side does.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/services/transport/background_http_protocol.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"
#include "tools/receiver_double.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tools/harness_imports.hpp"

namespace marrobel::harness {

namespace {

namespace http = boost::beast::http;

// Downloads the files of an accepted task over plain HTTP once the sender offers it, then reports
// them back through signaling. The subscription starts one run per suitable offer; the run walks
// the file list in order, asking for packs of files or single ones, and checks single files
// against their digest. Progress goes out after each request and a receipt after the last.
// Everything is kept in memory in files_, and a failed run leaves the way open for another offer.
struct HttpAnswer {
  int status = 0;
  http::fields headers;
  Bytes body;
};

// One GET on a connection of its own, as the host serves one request per connection.
boost::asio::awaitable<HttpAnswer> httpGet(std::string host, int port, std::string target,
                                           std::vector<std::pair<std::string, std::string>> headers) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::beast::tcp_stream stream(executor);
  // Takes a numeric address only: make_address throws on a host name, as nothing is resolved here.
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host),
                                                static_cast<std::uint16_t>(port));
  co_await stream.async_connect(endpoint, boost::asio::use_awaitable);
  // 11 stands for HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, host);
  for (const auto& [name, value] : headers) request.set(name, value);
  co_await http::async_write(stream, request, boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // Beast's default limit for a response body is 8 MiB, which a larger file would exceed. The
  // limit here is 2 GiB, and the body is held in memory whole.
  parser.body_limit(std::uint64_t{1} << 31);
  co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
  auto response = parser.release();
  // The answer is complete by now, so an error while shutting down, such as a peer that has
  // already closed, doesn't matter.
  boost::beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  co_return HttpAnswer{static_cast<int>(response.result_int()), response.base(), std::move(response.body())};
}

// An absent header reads as empty, which then fails the caller's comparison with an expected
// value.
std::string headerOf(const HttpAnswer& answer, std::string_view name) {
  auto found = answer.headers.find(name);
  return found == answer.headers.end() ? std::string() : std::string(found->value());
}

}  // namespace

BackgroundDownloader::BackgroundDownloader(boost::asio::any_io_executor executor, SignalingClient& client,
                                           const ReceiverDouble& receiver, std::string hostAddress)
    : executor_(std::move(executor)),
      client_(client),
      receiver_(receiver),
      hostAddress_(std::move(hostAddress)) {
  // Offers are counted even when they are not taken. A run starts only for the receiver's active
  // task, with none under way and no receipt sent yet.
  subscription_ = client_.messages().subscribe([this](const PeerEvent& event) {
    const auto* offer = std::get_if<BackgroundHttpOfferReceived>(&event);
    if (!offer) return;
    ++offersSeen_;
    const auto& task = receiver_.activeTask();
    if (running_ || receiptSent_ || !task || task->taskId != offer->taskId || !offer->offer.is_object())
      return;
    // Set before the coroutine is spawned, so a second offer can't start a parallel run.
    running_ = true;
    spawnLogged(executor_, run(offer->fromClientId, offer->taskId, offer->offer.get_object()),
                "Receiver double background download");
  });
}

BackgroundDownloader::~BackgroundDownloader() = default;

// Takes its arguments by value, since it runs on after the event that carried them is gone.
boost::asio::awaitable<void> BackgroundDownloader::run(std::string sender, std::string taskId,
                                                       boost::json::object offer) {
  // Checked after waits before members are used, as the downloader may be destroyed while a
  // request is under way.
  std::weak_ptr<int> life = life_;
  // A copy, so the file list and digest stay the same across the waits even if the receiver's
  // active task changes.
  const TransferTask task = *receiver_.activeTask();
  const TransferFiles& files = task.fileList();
  const auto count = static_cast<std::int64_t>(files.size());
  const int port = static_cast<int>(offer.at("port").as_int64());
  const std::string token(offer.at("token").as_string());
  // Only the key's presence counts, not its value.
  const bool streaming = offer.contains("streamingDownloads");
  const std::string base = "/background-lan/v1/" + taskId + "/";
  std::string failure;
  try {
    // The step is in the body, because a pack moves the index on by several files.
    for (std::int64_t index = 0; index < count;) {
      // Empty without streaming, or when no pack is formed at this index; the file is then fetched
      // alone.
      const std::vector<std::int64_t> pack = streaming
                                                 ? transport::backgroundPackIndices(files, index, count, true)
                                                 : std::vector<std::int64_t>{};
      std::vector<std::int64_t> done;
      if (!pack.empty()) {
        std::string list;
        // Members 3, 4 and 5 give "3,4,5", and the request goes to 3?pack=3,4,5&stream=1.
        for (std::int64_t member : pack) list += (list.empty() ? "" : ",") + std::to_string(member);
        auto getting =
            httpGet(hostAddress_, port, base + std::to_string(index) + "?pack=" + list + "&stream=1",
                    {{"authorization", "Bearer " + token}, {"x-marrobel-pack", "1"}});
        HttpAnswer answer = co_await std::move(getting);
        if (life.expired()) co_return;
        ++requestsMade_;
        if (answer.status != 200)
          throw StateError("pack " + std::to_string(index) + ": " + std::to_string(answer.status));
        const auto entries = transport::decodeBackgroundPack(answer.body, files, index, true, pack);
        for (const auto& entry : entries) {
          files_[entry.fileIndex] = Bytes(entry.bytes.begin(), entry.bytes.end());
          done.push_back(entry.fileIndex);
        }
        // After a pack of 3, 4 and 5 the next request starts at 6.
        index = pack.back() + 1;
      } else {
        // With streaming the digest follows the content in the body; otherwise it comes in a
        // header.
        const std::string query = streaming ? "?digest=trailer" : "";
        auto getting = httpGet(hostAddress_, port, base + std::to_string(index) + query,
                               {{"authorization", "Bearer " + token}});
        HttpAnswer answer = co_await std::move(getting);
        if (life.expired()) co_return;
        ++requestsMade_;
        if (answer.status != 200)
          throw StateError("file " + std::to_string(index) + ": " + std::to_string(answer.status));
        Bytes bytes = std::move(answer.body);
        std::string digest;
        if (streaming) {
          // The trailer is a raw SHA-256, 32 bytes. The size is checked before the subtraction
          // below, which would wrap around on a shorter body.
          if (headerOf(answer, "x-marrobel-file-digest") != "sha256-trailer" || bytes.size() < 32) {
            throw StateError("file " + std::to_string(index) + ": no trailer");
          }
          // Read before the resize cuts it off: a body of 1032 bytes leaves 1000 bytes of content,
          // and only those are hashed.
          digest = toHex(ByteSpan(bytes).subspan(bytes.size() - 32));
          bytes.resize(bytes.size() - 32);
        } else {
          digest = headerOf(answer, "x-marrobel-sha256");
        }
        if (Sha256::hex(bytes) != digest)
          throw StateError("file " + std::to_string(index) + ": digest differs");
        files_[index] = std::move(bytes);
        done.push_back(index);
        ++index;
      }
      // Lists just the files of this request, not those of earlier ones, together with the
      // manifest digest of the task.
      boost::json::object progress{{"type", "background_http_progress"},
                                   {"received", boost::json::array(done.begin(), done.end())},
                                   {"manifestDigest", task.manifestDigest}};
      auto reporting = client_.sendTransferControl(std::move(progress), sender, taskId);
      co_await std::move(reporting);
      if (life.expired()) co_return;
    }
    // Reached only when every file has been stored, as a failure leaves the loop by exception.
    // Once the receipt is reported as sent, later offers are declined.
    auto receipt = client_.sendBackgroundHttpReceipt(task.manifestDigest, sender, taskId);
    receiptSent_ = co_await std::move(receipt);
  } catch (const std::exception& error) {
    // The text is kept in a local until the life check below, because the members may be gone.
    failure = error.what();
  }
  if (life.expired()) co_return;
  // Cleared after success and failure alike. After a failure receiptSent_ is still false, so a new
  // offer starts again from file 0.
  running_ = false;
  if (!failure.empty()) {
    logWarning("The receiver double's background download failed: " + failure);
    // Keeps the first failure; later ones are only logged.
    if (!failure_) failure_ = failure;
  }
}

}  // namespace marrobel::harness

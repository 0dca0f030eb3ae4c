#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/bytes.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

// The shared rules of background HTTP: one device fetches (GET) or uploads (PUT) a task's files, one request
// per file or per pack of small files, at "/background-lan/v1/<task>/<index>" on the other device's local
// server.

inline constexpr std::string_view kBackgroundHttpPathPrefix = "/background-lan/v1/";
inline constexpr std::uint64_t kBackgroundPackMaxBodyBytes = 33554432;
inline constexpr std::size_t kBackgroundPackMaxIndices = 128;

// One host endpoint for one task. The token is a bearer secret: never logged.
struct BackgroundHttpOffer {
  int port = 0;
  std::string token;
  bool streamingDownloads = false;
  bool mixedUploadPacks = false;

  // "port", "token", then each flag only when it is set (never written as false).
  boost::json::object toJson() const;
};

// 32 secure random bytes as unpadded base64url (43 characters).
std::string newBackgroundHttpToken();

// What the matching looks at in one HTTP request.
struct BackgroundHttpRequestInfo {
  std::string_view target;                        // the request target as received (path and query)
  std::string_view remoteAddress;                 // numeric text of the connection's remote address
  std::optional<std::string_view> authorization;  // the "authorization" header, when present
};

// The percent-decoded path segments of a request target; nullopt when the target cannot be parsed.
std::optional<std::vector<std::string>> backgroundHttpPathSegments(std::string_view target);

// True only when the path is exactly "background-lan", "v1", the task identifier and the decimal file index,
// the remote address is the expected one and the authorization is "Bearer <token>" (compared in constant
// time).
bool backgroundHttpRequestMatches(std::string_view expectedPeerAddress, std::int64_t fileIndex,
                                  const BackgroundHttpRequestInfo& request, std::string_view taskId,
                                  std::string_view token);

// 12 + sum of (40 + stored size) over the indices. Raises ArgumentError("indices") for an index outside the
// list.
std::int64_t backgroundPackLength(const TransferFiles& files, const std::vector<std::int64_t>& indices);

struct BackgroundPackOptions {
  bool firstRequest = false;
  std::optional<std::int64_t> remainingLocalStagingBytes;
  bool requirePending = true;
  std::optional<std::int64_t> targetBytes;
};

// The indices that may travel in one pack from `start` (at least two), or an empty list. Never fails.
std::vector<std::int64_t> backgroundPackIndices(const TransferFiles& files, std::int64_t start,
                                                std::int64_t end, bool mixed,
                                                const BackgroundPackOptions& options = {});

// Whether the requested indices name an allowed pack. Never fails.
bool isBackgroundPackRange(const TransferFiles& files, const std::vector<std::int64_t>& requested,
                           bool mixed);

// The checked entries of a background pack body (2 to 128 entries, each the right size and digest). Raises
// FormatError with a background pack code or a frame code. Entries are views into `body`.
std::vector<SmallFilePackEntry> decodeBackgroundPack(
    ByteSpan body, const TransferFiles& files, std::int64_t expectedStart, bool mixed,
    const std::optional<std::vector<std::int64_t>>& expectedIndices = std::nullopt);

// The same for a plain vector of files (copied into a list first).
inline std::int64_t backgroundPackLength(const std::vector<TransferFile>& files,
                                         const std::vector<std::int64_t>& indices) {
  return backgroundPackLength(TransferFiles(files), indices);
}
inline std::vector<std::int64_t> backgroundPackIndices(const std::vector<TransferFile>& files,
                                                       std::int64_t start, std::int64_t end, bool mixed,
                                                       const BackgroundPackOptions& options = {}) {
  return backgroundPackIndices(TransferFiles(files), start, end, mixed, options);
}
inline bool isBackgroundPackRange(const std::vector<TransferFile>& files,
                                  const std::vector<std::int64_t>& requested, bool mixed) {
  return isBackgroundPackRange(TransferFiles(files), requested, mixed);
}
inline std::vector<SmallFilePackEntry> decodeBackgroundPack(
    ByteSpan body, const std::vector<TransferFile>& files, std::int64_t expectedStart, bool mixed,
    const std::optional<std::vector<std::int64_t>>& expectedIndices = std::nullopt) {
  return decodeBackgroundPack(body, TransferFiles(files), expectedStart, mixed, expectedIndices);
}

}  // namespace marrobel::transport

// Background HTTP as the other device's requests reach it: request matching (target, remote address and
// authorization), the pack ranges a request may name, and the pack bodies it uploads.
//
// Input: one selector byte, then:
//   0: the request target, a newline, the authorization header (both as received);
//   1: pack indices, one byte each, then the `mixed` flag as the first byte;
//   2: the `mixed` flag and the expected start as two bytes, then the pack body.
// The task is a fixed list of eight small files whose contents are (size) times the byte 'a' + index, with
// their digests recorded, and one live-photo pair.

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_task.hpp"
#include "app/services/transport/background_http_protocol.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "fuzz_support.hpp"

#include "app/services/transport/imports.hpp"

using namespace marrobel;
using namespace marrobel::transport;

namespace {

constexpr std::string_view kTask = "task-1";
constexpr std::string_view kToken = "tok3n";
constexpr std::string_view kPeer = "192.0.2.7";

const std::vector<TransferFile>& files() {
  static const std::vector<TransferFile> list = [] {
    std::vector<TransferFile> out;
    for (int i = 0; i < 10; ++i) {
      TransferFile f;
      f.id = "f" + std::to_string(i);
      f.name = "file" + std::to_string(i) + (i >= 8 ? (i == 8 ? ".heic" : ".mov") : ".bin");
      f.size = (i % 5) * 7 + 1;
      const Bytes content(static_cast<std::size_t>(f.size), static_cast<std::uint8_t>('a' + i));
      std::uint8_t digest[32];
      SHA256(content.data(), content.size(), digest);
      f.sha256 = toHex(ByteSpan(digest, 32));
      if (i >= 8) {
        f.resourceGroupId = "live";
        f.resourceRole = i == 8 ? "photo" : "video";
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return list;
}

void requestMatching(fuzz::FuzzReader& in) {
  const std::string target(in.line());
  const std::string authorization(in.rest());
  const auto segments = backgroundHttpPathSegments(target);
  for (std::int64_t index : {std::int64_t{0}, std::int64_t{3}}) {
    const BackgroundHttpRequestInfo request{target, kPeer, std::string_view(authorization)};
    const bool matches = backgroundHttpRequestMatches(kPeer, index, request, kTask, kToken);
    if (matches) {
      // Only the exact path, the expected peer and the bearer token pass.
      FUZZ_CHECK(segments && segments->size() == 4 && (*segments)[0] == "background-lan" &&
                 (*segments)[1] == "v1" && (*segments)[2] == kTask &&
                 (*segments)[3] == std::to_string(index));
      FUZZ_CHECK(authorization == "Bearer " + std::string(kToken));
    }
    const BackgroundHttpRequestInfo other{target, "192.0.2.8", std::string_view(authorization)};
    FUZZ_CHECK(!backgroundHttpRequestMatches(kPeer, index, other, kTask, kToken));
    const BackgroundHttpRequestInfo anonymous{target, kPeer, std::nullopt};
    FUZZ_CHECK(!backgroundHttpRequestMatches(kPeer, index, anonymous, kTask, kToken));
  }
}

void packRange(fuzz::FuzzReader& in) {
  const bool mixed = (in.byte() & 1) != 0;
  std::vector<std::int64_t> indices;
  for (std::uint8_t b : in.restBytes()) indices.push_back(static_cast<std::int8_t>(b));
  const bool allowed = isBackgroundPackRange(files(), indices, mixed);
  if (allowed) {
    FUZZ_CHECK(indices.size() >= 2 && indices.size() <= kBackgroundPackMaxIndices);
    FUZZ_CHECK(backgroundPackLength(files(), indices) > 0);
  }
  if (!indices.empty()) {
    BackgroundPackOptions options;
    options.requirePending = false;
    const auto chosen =
        backgroundPackIndices(files(), indices.front(), indices.size() > 1 ? indices[1] : 10, mixed, options);
    // What the sender chooses is always a range the receiver allows.
    FUZZ_CHECK(chosen.empty() || isBackgroundPackRange(files(), chosen, mixed));
  }
}

void packBody(fuzz::FuzzReader& in) {
  const std::uint8_t flags = in.byte();
  const std::int64_t start = static_cast<std::int8_t>(in.byte());
  const ByteSpan body = in.restBytes();
  try {
    const auto entries = decodeBackgroundPack(body, files(), start, (flags & 1) != 0);
    FUZZ_CHECK(entries.size() >= 2 && entries.front().fileIndex == start);
    std::vector<std::int64_t> indices;
    for (const auto& entry : entries) {
      const TransferFile& file = files()[static_cast<std::size_t>(entry.fileIndex)];
      FUZZ_CHECK(static_cast<std::int64_t>(entry.bytes.size()) == file.size && entry.sha256 == file.sha256);
      indices.push_back(entry.fileIndex);
    }
    FUZZ_CHECK(isBackgroundPackRange(files(), indices, (flags & 1) != 0));
    FUZZ_CHECK(static_cast<std::int64_t>(body.size()) == backgroundPackLength(files(), indices));
    FUZZ_CHECK(models::encodeSmallFilePackFrame(entries) == Bytes(body.begin(), body.end()));
  } catch (const FormatError& error) {
    FUZZ_CHECK(!error.code().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzReader in(data, size);
  switch (in.byte() % 3) {
    case 0:
      requestMatching(in);
      break;
    case 1:
      packRange(in);
      break;
    default:
      packBody(in);
      break;
  }
  return 0;
}

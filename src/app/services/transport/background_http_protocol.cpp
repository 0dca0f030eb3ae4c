/*
 * Matches background HTTP requests against one expected file of a task and decides which files may
 * share a pack. The packing rules live in backgroundPackIndices, which grows a run of consecutive
 * files until a limit or an unsuitable file stops it. isBackgroundPackRange accepts a request only
 * as a leading part of such a run, and decodeBackgroundPack applies that check before it compares
 * the received entries with their files. No state is kept between calls.
 */
#include "app/services/transport/background_http_protocol.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app/utils/errors.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {
namespace {

// Pack limits in bytes: one file may hold 256 KiB or 16 MiB and a whole pack 256 KiB, 1 MiB or 32
// MiB, depending on the mode chosen in backgroundPackIndices.
constexpr std::int64_t k256KiB = 262144;
constexpr std::int64_t k16MiB = 16777216;
constexpr std::int64_t k1MiB = 1048576;
constexpr std::int64_t k32MiB = 33554432;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isLivePhotoResource(const TransferFile& file) {
  return file.resourceGroupId && !file.resourceGroupId->empty() && file.resourceRole &&
         (*file.resourceRole == "photo" || *file.resourceRole == "pairedVideo");
}

bool isLivePhotoPhoto(const TransferFile& file) {
  return isLivePhotoResource(file) && *file.resourceRole == "photo";
}

// The name is lowercased so that extensions match in either case; a .dng file is refused even when
// its MIME type starts with "image/".
bool isPackablePhoto(const TransferFile& file) {
  if (isLivePhotoResource(file)) return false;
  std::string name = file.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (endsWith(name, ".dng")) return false;
  if (file.mimeType.starts_with("image/")) return true;
  return endsWith(name, ".heic") || endsWith(name, ".heif") || endsWith(name, ".jpg") ||
         endsWith(name, ".jpeg");
}

bool sourceUnavailable(const TransferFile& file) {
  return file.disposition == TransferFileDisposition::sourceDeleted ||
         file.disposition == TransferFileDisposition::sourceChanged;
}

// A pack carries whole files, so a file with even one acknowledged byte no longer counts as
// pending.
bool isPending(const TransferFile& file) {
  return file.acknowledgedBytes == 0 && file.disposition != TransferFileDisposition::received &&
         file.disposition != TransferFileDisposition::completed &&
         file.disposition != TransferFileDisposition::deduplicated;
}

bool isLocalPath(const TransferFile& file) {
  return file.localPath.find("://") == std::string::npos;
}

std::string sha256Hex(ByteSpan bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return toHex(ByteSpan(digest, sizeof digest));
}

}  // namespace

boost::json::object BackgroundHttpOffer::toJson() const {
  boost::json::object json;
  json["port"] = port;
  json["token"] = token;
  if (streamingDownloads) json["streamingDownloads"] = true;
  if (mixedUploadPacks) json["mixedUploadPacks"] = true;
  return json;
}

std::string newBackgroundHttpToken() {
  return base64UrlEncode(secureRandomBytes(32));
}

std::optional<std::vector<std::string>> backgroundHttpPathSegments(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  std::vector<std::string> segments;
  // Each segment is decoded after the split, so an encoded slash stays inside its segment and
  // cannot change the count that backgroundHttpRequestMatches checks.
  for (auto segment : parsed->segments()) segments.push_back(std::string(segment));
  return segments;
}

bool backgroundHttpRequestMatches(std::string_view expectedPeerAddress, std::int64_t fileIndex,
                                  const BackgroundHttpRequestInfo& request, std::string_view taskId,
                                  std::string_view token) {
  const auto segments = backgroundHttpPathSegments(request.target);
  if (!segments || segments->size() != 4) return false;
  // The index is compared as text, so for file 7 the segment "07" does not match.
  if ((*segments)[0] != "background-lan" || (*segments)[1] != "v1" || (*segments)[2] != taskId ||
      (*segments)[3] != std::to_string(fileIndex)) {
    return false;
  }
  if (request.remoteAddress != expectedPeerAddress) return false;
  if (!request.authorization) return false;
  const std::string expected = "Bearer " + std::string(token);
  return constantTimeEquals(asBytes(expected), asBytes(*request.authorization));
}

// Files of 100 and 200 bytes give 12 + 140 + 240 = 392.
std::int64_t backgroundPackLength(const TransferFiles& files, const std::vector<std::int64_t>& indices) {
  std::int64_t total = 12;
  for (const auto index : indices) {
    if (index < 0 || index >= static_cast<std::int64_t>(files.size())) {
      throw ArgumentError("indices", "Value not in range");
    }
    total += files[static_cast<std::size_t>(index)].size + 40;
  }
  return total;
}

std::vector<std::int64_t> backgroundPackIndices(const TransferFiles& files, std::int64_t start,
                                                std::int64_t end, bool mixed,
                                                const BackgroundPackOptions& options) {
  const auto count = static_cast<std::int64_t>(files.size());
  if (start < 0 || start >= count) return {};
  const TransferFile& lead = files[static_cast<std::size_t>(start)];
  const bool leadIsLivePhoto = isLivePhotoPhoto(lead);

  // A first request stays small: two entries for a live photo and its video, otherwise at most 16
  // files within 256 KiB.
  const std::size_t fileCap = options.firstRequest ? (leadIsLivePhoto ? 2 : 16) : kBackgroundPackMaxIndices;
  const std::int64_t firstRequestCap = (options.firstRequest && !leadIsLivePhoto) ? k256KiB : k32MiB;
  // Photo mode needs a large lead. Outside a first request, a 300 KiB JPEG opens a pack of up to
  // 32 MiB, while a 200 KiB one falls under the small-file limits of 256 KiB per file and 1 MiB in
  // total.
  const bool photoMode = !mixed && (leadIsLivePhoto || (lead.size > k256KiB && isPackablePhoto(lead)));
  const std::int64_t totalCap = (mixed || photoMode) ? k32MiB : k1MiB;
  const std::int64_t byteLimit = std::min(totalCap, firstRequestCap);
  const std::int64_t perFileCap = (mixed || photoMode) ? k16MiB : k256KiB;
  const std::int64_t stop = std::min(end, count);

  auto usable = [&](const TransferFile& file) {
    return file.size >= 0 && file.size <= perFileCap && !file.skipped && !sourceUnavailable(file) &&
           (!options.requirePending || isPending(file));
  };

  std::vector<std::int64_t> taken;
  std::int64_t packLength = 12;
  std::int64_t stagingBytes = 0;
  std::int64_t index = start;
  // An unsuitable file ends the run instead of being skipped, so the taken indices are
  // consecutive.
  while (index < stop && taken.size() < fileCap) {
    const TransferFile& file = files[static_cast<std::size_t>(index)];
    if (file.size < 0 || file.size > perFileCap) break;
    if (photoMode && !isPackablePhoto(file) && !isLivePhotoPhoto(file)) break;
    if (file.skipped || sourceUnavailable(file)) break;
    // A paired video is taken only together with its photo, so one met here on its own ends the
    // run.
    if (isLivePhotoResource(file) && (*file.resourceRole != "photo" || !(photoMode || mixed))) break;
    if (options.requirePending && !isPending(file)) break;

    std::int64_t stepBytes = 40 + file.size;
    std::int64_t stepLocal = isLocalPath(file) ? file.size : 0;
    bool pair = false;
    if (isLivePhotoPhoto(file)) {
      // Photo and video enter together or not at all; both must lie below the stop index and fit
      // the file cap.
      if (index + 1 >= stop || taken.size() + 2 > fileCap) break;
      const TransferFile& video = files[static_cast<std::size_t>(index + 1)];
      if (!isLivePhotoResource(video) || *video.resourceRole != "pairedVideo" ||
          *video.resourceGroupId != *file.resourceGroupId || !usable(video)) {
        break;
      }
      stepBytes += 40 + video.size;
      stepLocal += isLocalPath(video) ? video.size : 0;
      pair = true;
    }
    // Sizes are at most 16 MiB each here, so these sums cannot overflow.
    if (packLength + stepBytes > byteLimit) break;
    // The target does not block the first step, so a live pair larger than the target can still
    // travel.
    if (options.targetBytes && !taken.empty() && packLength + stepBytes > *options.targetBytes) break;
    if (options.remainingLocalStagingBytes && stagingBytes + stepLocal > *options.remainingLocalStagingBytes)
      break;

    taken.push_back(index);
    if (pair) taken.push_back(index + 1);
    packLength += stepBytes;
    stagingBytes += stepLocal;
    index += pair ? 2 : 1;
  }
  if (taken.size() < 2) return {};
  return taken;
}

bool isBackgroundPackRange(const TransferFiles& files, const std::vector<std::int64_t>& requested,
                           bool mixed) {
  // The size check also keeps front() and back() from being called on an empty list.
  if (requested.size() < 2 || requested.size() > kBackgroundPackMaxIndices) return false;
  BackgroundPackOptions options;
  // With this off, progress already acknowledged on a file does not make the range invalid.
  options.requirePending = false;
  // If the longest run is 3, 4, 5, 6, then 3, 4, 5 passes and 3, 5 fails, because only a prefix
  // matches.
  const auto allowed = backgroundPackIndices(files, requested.front(),
                                             static_cast<std::int64_t>(files.size()), mixed, options);
  if (requested.size() > allowed.size() || !std::equal(requested.begin(), requested.end(), allowed.begin())) {
    return false;
  }
  // A prefix can cut a live pair right after its photo; such a range is refused.
  return !isLivePhotoPhoto(files[static_cast<std::size_t>(requested.back())]);
}

std::vector<SmallFilePackEntry> decodeBackgroundPack(
    ByteSpan body, const TransferFiles& files, std::int64_t expectedStart, bool mixed,
    const std::optional<std::vector<std::int64_t>>& expectedIndices) {
  if (body.size() > kBackgroundPackMaxBodyBytes) throw FormatError("background_pack_too_large");
  if (expectedStart < 0 || expectedStart >= static_cast<std::int64_t>(files.size())) {
    throw FormatError("invalid_background_pack_start");
  }
  SmallFileBatchFrame frame = decodeSmallFileBatchFrame(body);
  if (frame.kind != SmallFileBatchFrameKind::pack || frame.entries.size() < 2 ||
      frame.entries.size() > kBackgroundPackMaxIndices ||
      (expectedIndices && expectedIndices->size() != frame.entries.size())) {
    throw FormatError("invalid_background_pack");
  }
  std::vector<std::int64_t> indices;
  indices.reserve(frame.entries.size());
  for (const auto& entry : frame.entries) indices.push_back(entry.fileIndex);
  if (indices.front() != expectedStart || !isBackgroundPackRange(files, indices, mixed)) {
    throw FormatError("invalid_background_pack_range");
  }
  for (std::size_t i = 0; i < frame.entries.size(); ++i) {
    const auto& entry = frame.entries[i];
    // The range check above guarantees the index names a file of the task.
    const TransferFile& file = files[static_cast<std::size_t>(entry.fileIndex)];
    // The digest is computed from the received bytes. An empty stored digest only skips the
    // comparison with the task's record; the entry's own digest must still match.
    const bool ok = (!expectedIndices || (*expectedIndices)[i] == entry.fileIndex) &&
                    static_cast<std::int64_t>(entry.bytes.size()) == file.size &&
                    (file.sha256.empty() || file.sha256 == entry.sha256) &&
                    sha256Hex(entry.bytes) == entry.sha256;
    if (!ok) throw FormatError("invalid_background_pack_entry");
  }
  return std::move(frame.entries);
}

}  // namespace marrobel::transport

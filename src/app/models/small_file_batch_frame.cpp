/*
 * Converts between small-file batch messages and their big-endian binary frames. Decoding checks
 * the magic and the 12-byte header first, then branches on the kind code, with packs walked entry
 * by entry. Pack encoding validates the whole entry list before it sizes a buffer, then either
 * joins everything into one frame or returns header and payload chunks that avoid copying file
 * bytes. Both pack encoders write entry headers through the same helper, so their output agrees
 * byte for byte.
 */
#include "app/models/small_file_batch_frame.hpp"

#include <cstring>

#include "app/utils/errors.hpp"

namespace marrobel::models {
namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'V', 'B', 'Q'};
constexpr std::uint32_t kMaxFileIndex = 4294967295u;

// Wire codes: the kind's position plus one.
constexpr std::uint32_t kEnableCode = 1;
constexpr std::uint32_t kFileCompleteCode = 2;
constexpr std::uint32_t kFlushCode = 3;
constexpr std::uint32_t kPackCode = 4;

void writeHeader(std::uint8_t* out, std::uint32_t kindCode, std::uint32_t third) {
  std::memcpy(out, kMagic, 4);
  putU32(out + 4, kindCode);
  putU32(out + 8, third);
}

Bytes encodeFrame(std::uint32_t kindCode, std::uint32_t third = 0, std::size_t payload = 0) {
  Bytes out(kSmallFileBatchHeaderBytes + payload);
  writeHeader(out.data(), kindCode, third);
  return out;
}

void validateFileIndex(std::int64_t fileIndex) {
  if (fileIndex < 0 || fileIndex > static_cast<std::int64_t>(kMaxFileIndex)) {
    throw ArgumentError("fileIndex", "Value not in range");
  }
}

void validateSha256(const std::string& sha256) {
  if (!isLowerHexDigest(sha256)) throw ArgumentError("sha256", "must be lowercase SHA-256");
}

// Checks the digest again because encodeSmallFilePackEntryHeader gets here without validateSha256;
// the copy needs exactly 32 decoded bytes.
void writeSha256(std::uint8_t* out, const std::string& sha256) {
  auto raw = fromHex(sha256);
  if (!raw || raw->size() != 32) throw ArgumentError("sha256", "must be lowercase SHA-256");
  std::memcpy(out, raw->data(), 32);
}

// Layout: index in bytes 0 to 3, length in 4 to 7, raw digest in 8 to 39. Both integers are
// narrowed to 32 bits, so the caller must have checked their ranges.
void writePackEntryHeader(std::uint8_t* out, const SmallFilePackEntry& entry) {
  putU32(out, static_cast<std::uint32_t>(entry.fileIndex));
  putU32(out + 4, static_cast<std::uint32_t>(entry.bytes.size()));
  writeSha256(out + 8, entry.sha256);
}

// Returns the payload size after the 12-byte frame header, counting 40 header bytes per entry:
// files of 10 and 0 bytes give 50 + 40 = 90.
std::uint64_t validatedPackPayloadBytes(const std::vector<SmallFilePackEntry>& entries) {
  if (entries.empty() || entries.size() > kSmallFilePackMaxEntries) {
    throw ArgumentError("entries", std::to_string(entries.size()));
  }
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    validateFileIndex(entry.fileIndex);
    validateSha256(entry.sha256);
    // Each entry is bounded by the payload limit before it is added, so the sum cannot overflow.
    const std::uint64_t entryBytes =
        kSmallFilePackEntryHeaderBytes + static_cast<std::uint64_t>(entry.bytes.size());
    // Since the entry header counts towards the limit, the largest file that fits, alone in its
    // pack, has 33554432 - 40 = 33554392 bytes.
    if (entry.bytes.size() > kSmallFilePackMaxPayloadBytes ||
        total + entryBytes > kSmallFilePackMaxPayloadBytes) {
      throw ArgumentError("pack payload", std::to_string(total + entryBytes));
    }
    total += entryBytes;
  }
  return total;
}

// The caller must have checked that the frame holds the 12-byte header, or the unsigned
// subtraction below would wrap. The returned entries view the frame's memory and stay usable only
// while that memory lives.
SmallFileBatchFrame decodePack(ByteSpan frame, std::uint32_t count,
                               const std::shared_ptr<const void>& owner) {
  if (count < 1 || count > kSmallFilePackMaxEntries ||
      frame.size() - kSmallFileBatchHeaderBytes > kSmallFilePackMaxPayloadBytes) {
    throw FormatError("invalid_small_file_pack_count");
  }
  SmallFileBatchFrame result;
  result.kind = SmallFileBatchFrameKind::pack;
  result.entries.reserve(count);
  std::size_t offset = kSmallFileBatchHeaderBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `offset` never passes the frame's end, because each length is checked before it is added, so
    // this subtraction cannot wrap.
    if (frame.size() - offset < kSmallFilePackEntryHeaderBytes)
      throw FormatError("truncated_small_file_pack");
    const std::uint8_t* at = frame.data() + offset;
    const std::uint64_t length = getU32(at + 4);
    // The length is checked against the limit before any offset arithmetic.
    if (length > kSmallFilePackMaxPayloadBytes ||
        length > frame.size() - offset - kSmallFilePackEntryHeaderBytes) {
      throw FormatError("invalid_small_file_pack_length");
    }
    SmallFilePackEntry entry;
    entry.fileIndex = getU32(at);
    entry.sha256 = toHex(ByteSpan(at + 8, 32));
    entry.bytes = frame.subspan(offset + kSmallFilePackEntryHeaderBytes, static_cast<std::size_t>(length));
    entry.owner = owner;
    result.entries.push_back(std::move(entry));
    offset += kSmallFilePackEntryHeaderBytes + static_cast<std::size_t>(length);
  }
  // The entries must use up the frame exactly; bytes left after the last one reject the whole
  // pack.
  if (offset != frame.size()) throw FormatError("trailing_small_file_pack_bytes");
  return result;
}

}  // namespace

// For a pack of two files of 10 and 0 bytes this is 12 + 40 + 10 + 40 + 0 = 102.
std::size_t SmallFilePackChunks::totalBytes() const {
  std::size_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  return total;
}

// The size test comes first so that a short span is never read past its end.
bool hasSmallFileBatchFrameMagic(ByteSpan bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0;
}

SmallFileBatchFrame decodeSmallFileBatchFrame(ByteSpan frame, std::shared_ptr<const void> owner) {
  if (!hasSmallFileBatchFrameMagic(frame) || frame.size() < kSmallFileBatchHeaderBytes) {
    throw FormatError("invalid_small_file_batch_frame");
  }
  const std::uint32_t kind = getU32(frame.data() + 4);
  const std::uint32_t third = getU32(frame.data() + 8);
  SmallFileBatchFrame result;
  switch (kind) {
    case kEnableCode:
      if (frame.size() != kSmallFileBatchHeaderBytes || third != 0)
        throw FormatError("invalid_small_file_batch_enable");
      result.kind = SmallFileBatchFrameKind::enable;
      return result;
    case kFlushCode:
      if (frame.size() != kSmallFileBatchHeaderBytes || third != 0)
        throw FormatError("invalid_small_file_batch_flush");
      result.kind = SmallFileBatchFrameKind::flush;
      return result;
    // For a pack the third header field is the entry count, which decodePack checks.
    case kPackCode:
      return decodePack(frame, third, owner);
    // A complete frame is exactly 12 + 32 = 44 bytes, with the file index in the third field. Any
    // other size falls through to the final throw, which unknown kind codes share.
    case kFileCompleteCode:
      if (frame.size() == kSmallFileCompleteFrameBytes) {
        result.kind = SmallFileBatchFrameKind::fileComplete;
        result.fileIndex = third;
        result.sha256 = toHex(frame.subspan(kSmallFileBatchHeaderBytes, 32));
        return result;
      }
      break;
    default:
      break;
  }
  throw FormatError("invalid_small_file_batch_complete");
}

SmallFileBatchFrame decodeSmallFileBatchFrame(std::shared_ptr<const Bytes> frame) {
  if (!frame) throw ArgumentError("frame", "Must not be null");
  // The view points at the buffer, not at the shared pointer, so it stays valid when the pointer
  // is moved on to become the entries' owner.
  ByteSpan view(*frame);
  return decodeSmallFileBatchFrame(view, std::move(frame));
}

Bytes encodeSmallFileBatchFlushFrame() {
  return encodeFrame(kFlushCode);
}

// Validation precedes the cast to 32 bits, which would otherwise silently wrap an index outside
// the range.
Bytes encodeSmallFileCompleteFrame(std::int64_t fileIndex, const std::string& sha256) {
  validateFileIndex(fileIndex);
  validateSha256(sha256);
  Bytes out = encodeFrame(kFileCompleteCode, static_cast<std::uint32_t>(fileIndex), 32);
  writeSha256(out.data() + kSmallFileBatchHeaderBytes, sha256);
  return out;
}

Bytes encodeSmallFilePackFrame(const std::vector<SmallFilePackEntry>& entries) {
  const std::uint64_t payload = validatedPackPayloadBytes(entries);
  Bytes out =
      encodeFrame(kPackCode, static_cast<std::uint32_t>(entries.size()), static_cast<std::size_t>(payload));
  std::size_t offset = kSmallFileBatchHeaderBytes;
  for (const auto& entry : entries) {
    writePackEntryHeader(out.data() + offset, entry);
    offset += kSmallFilePackEntryHeaderBytes;
    // An empty span may have a null data pointer, which memcpy does not allow even for zero bytes.
    if (!entry.bytes.empty()) std::memcpy(out.data() + offset, entry.bytes.data(), entry.bytes.size());
    offset += entry.bytes.size();
  }
  return out;
}

SmallFilePackChunks encodeSmallFilePackChunks(const std::vector<SmallFilePackEntry>& entries) {
  // Called for its checks alone; the total is not needed because the payloads are not copied.
  validatedPackPayloadBytes(entries);
  SmallFilePackChunks result;
  // Sized in full before the first chunk is made: growing `headers` later could move its storage
  // and leave the chunks dangling.
  result.headers.resize(kSmallFileBatchHeaderBytes + kSmallFilePackEntryHeaderBytes * entries.size());
  writeHeader(result.headers.data(), kPackCode, static_cast<std::uint32_t>(entries.size()));
  result.chunks.reserve(1 + 2 * entries.size());
  result.chunks.emplace_back(result.headers.data(), kSmallFileBatchHeaderBytes);
  std::size_t offset = kSmallFileBatchHeaderBytes;
  for (const auto& entry : entries) {
    writePackEntryHeader(result.headers.data() + offset, entry);
    result.chunks.emplace_back(result.headers.data() + offset, kSmallFilePackEntryHeaderBytes);
    // This chunk refers to the caller's buffer, which must outlive the result. An empty file still
    // adds an empty chunk, so there are always 1 + 2 * entries chunks.
    result.chunks.push_back(entry.bytes);
    offset += kSmallFilePackEntryHeaderBytes;
  }
  return result;
}

// For a pack written piece by piece: the count is fixed up front, and exactly that many entries,
// each a header and its bytes, must follow.
Bytes encodeSmallFilePackHeader(std::size_t count) {
  if (count < 1 || count > kSmallFilePackMaxEntries) throw ArgumentError("entries", std::to_string(count));
  return encodeFrame(kPackCode, static_cast<std::uint32_t>(count));
}

Bytes encodeSmallFilePackEntryHeader(const SmallFilePackEntry& entry) {
  Bytes out(kSmallFilePackEntryHeaderBytes);
  writePackEntryHeader(out.data(), entry);
  return out;
}

}  // namespace marrobel::models

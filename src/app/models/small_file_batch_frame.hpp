#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/bytes.hpp"

namespace marrobel::models {

// Small files travel many at a time in one binary frame: a 12-byte header ("KVBQ", kind code, third field)
// and, for a pack, entries of (file index, byte length, raw SHA-256, bytes). All integers are big-endian.
enum class SmallFileBatchFrameKind { enable, fileComplete, flush, pack };

inline constexpr std::size_t kSmallFileBatchHeaderBytes = 12;
inline constexpr std::size_t kSmallFilePackEntryHeaderBytes = 40;
inline constexpr std::size_t kSmallFileCompleteFrameBytes = 44;
inline constexpr std::size_t kSmallFilePackMaxEntries = 128;
// Largest pack payload (entries with their headers), and largest single entry.
inline constexpr std::uint64_t kSmallFilePackMaxPayloadBytes = 33554432;

// One whole file inside a pack. `bytes` is a view: for decoded entries it points into the frame, which
// `owner` (when set) keeps alive; for entries built by a sender it points at the caller's buffer.
struct SmallFilePackEntry {
  std::int64_t fileIndex = 0;
  std::string sha256;  // 64 lowercase hex digits
  ByteSpan bytes;
  std::shared_ptr<const void> owner;
};

// A decoded frame. fileIndex and sha256 are set for fileComplete only; entries for pack only.
struct SmallFileBatchFrame {
  SmallFileBatchFrameKind kind = SmallFileBatchFrameKind::flush;
  std::optional<std::int64_t> fileIndex;
  std::optional<std::string> sha256;
  std::vector<SmallFilePackEntry> entries;
};

// A pack as separate chunks: the headers live in `headers`, the entries' bytes are not copied. Joining
// `chunks` in order gives the same bytes as encodeSmallFilePackFrame. Move-only: the chunks point into
// `headers`.
struct SmallFilePackChunks {
  Bytes headers;
  std::vector<ByteSpan> chunks;

  SmallFilePackChunks() = default;
  SmallFilePackChunks(SmallFilePackChunks&&) = default;
  SmallFilePackChunks& operator=(SmallFilePackChunks&&) = default;
  SmallFilePackChunks(const SmallFilePackChunks&) = delete;
  SmallFilePackChunks& operator=(const SmallFilePackChunks&) = delete;

  std::size_t totalBytes() const;
};

// At least 4 bytes, beginning with "KVBQ".
bool hasSmallFileBatchFrameMagic(ByteSpan bytes);

// Decodes one whole frame; raises FormatError with one of the frame codes. Pack entries are views into
// `frame`; `owner`, when given, is stored in each entry to keep the frame alive.
SmallFileBatchFrame decodeSmallFileBatchFrame(ByteSpan frame, std::shared_ptr<const void> owner = nullptr);
// The same for a frame held by a shared buffer, which every entry keeps alive.
SmallFileBatchFrame decodeSmallFileBatchFrame(std::shared_ptr<const Bytes> frame);

Bytes encodeSmallFileBatchFlushFrame();
// Raises ArgumentError("fileIndex") outside 0..4294967295 and ArgumentError("sha256") unless 64 lowercase
// hex.
Bytes encodeSmallFileCompleteFrame(std::int64_t fileIndex, const std::string& sha256);
// 1 to 128 entries with valid indices and digests and a payload of at most 32 MiB, else ArgumentError.
Bytes encodeSmallFilePackFrame(const std::vector<SmallFilePackEntry>& entries);
SmallFilePackChunks encodeSmallFilePackChunks(const std::vector<SmallFilePackEntry>& entries);
// The 12-byte pack header alone; count 1 to 128, else ArgumentError("entries").
Bytes encodeSmallFilePackHeader(std::size_t count);
// The 40-byte entry header alone (index, byte length, digest); the caller's entry must already be valid.
Bytes encodeSmallFilePackEntryHeader(const SmallFilePackEntry& entry);

}  // namespace marrobel::models

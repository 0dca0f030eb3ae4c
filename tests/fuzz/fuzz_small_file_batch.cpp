// Small-file batch frames as they arrive in a binary message: the decoder, and the encoders read back.
//
// Input: the frame. A decoded frame re-encodes to the same bytes (the format has one encoding per value).

#include <cstdint>
#include <memory>

#include "app/models/small_file_batch_frame.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "fuzz_support.hpp"

using namespace marrobel;
using namespace marrobel::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frameBytes = std::make_shared<const Bytes>(data, data + size);
  SmallFileBatchFrame frame;
  try {
    frame = decodeSmallFileBatchFrame(frameBytes);
  } catch (const FormatError& error) {
    FUZZ_CHECK(!error.code().empty());
    return 0;
  }
  FUZZ_CHECK(hasSmallFileBatchFrameMagic(*frameBytes));
  Bytes reencoded;
  switch (frame.kind) {
    case SmallFileBatchFrameKind::flush:
      reencoded = encodeSmallFileBatchFlushFrame();
      break;
    case SmallFileBatchFrameKind::fileComplete:
      FUZZ_CHECK(frame.fileIndex && frame.sha256);
      reencoded = encodeSmallFileCompleteFrame(*frame.fileIndex, *frame.sha256);
      break;
    case SmallFileBatchFrameKind::pack: {
      FUZZ_CHECK(!frame.entries.empty() && frame.entries.size() <= kSmallFilePackMaxEntries);
      for (const auto& entry : frame.entries) {
        // Entries are views into the frame, kept alive by it.
        FUZZ_CHECK(entry.owner != nullptr && isLowerHexDigest(entry.sha256));
        FUZZ_CHECK(entry.bytes.empty() ||
                   (entry.bytes.data() >= frameBytes->data() &&
                    entry.bytes.data() + entry.bytes.size() <= frameBytes->data() + frameBytes->size()));
      }
      reencoded = encodeSmallFilePackFrame(frame.entries);
      // The chunked form joins to the same bytes.
      const SmallFilePackChunks chunks = encodeSmallFilePackChunks(frame.entries);
      Bytes joined;
      for (ByteSpan chunk : chunks.chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
      FUZZ_CHECK(joined == reencoded && chunks.totalBytes() == joined.size());
      break;
    }
    case SmallFileBatchFrameKind::enable:
      return 0;  // carries nothing to re-encode
  }
  FUZZ_CHECK(reencoded == *frameBytes);
  return 0;
}

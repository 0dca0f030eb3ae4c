// The QuickTime reader of the live-photo pairing: the still-image-time scan and `moov`/`meta` with `keys`
// and `ilst` to the content identifier.
//
// Input: a file's bytes. Properties: reading never throws or reads outside the input, the values found are
// few and each within the input, and an identifier that comes out obeys the identifier rule.

#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "host/live_photo_metadata_reader.hpp"
#include "host/quicktime_metadata_reader.hpp"

using namespace marrobel;
using namespace marrobel::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryMediaBytes bytes(ByteSpan(data, size));
  auto texts = quickTimeMetadataTexts(bytes, LivePhotoMetadataReader::contentIdentifierKey);
  FUZZ_CHECK(texts.size() <= 64);
  for (const std::string& text : texts) FUZZ_CHECK(text.size() <= size);
  bool marker = std::string_view(reinterpret_cast<const char*>(data), size)
                    .find(LivePhotoMetadataReader::stillImageTimeMarker) != std::string_view::npos;
  FUZZ_CHECK(LivePhotoMetadataReader::hasStillImageTimeMetadata(bytes) == marker);
  if (auto identifier = LivePhotoMetadataReader::videoContentIdentifier(bytes)) {
    FUZZ_CHECK(marker);
    FUZZ_CHECK(LivePhotoMetadataReader::acceptedIdentifier(*identifier) == identifier);
  }
  return 0;
}

// The HEIF reader of the live-photo pairing: top-level boxes, `meta` with `iinf` and `iloc` to the Exif
// item, then the same TIFF walk as for a JPEG.
//
// Input: a file's bytes. Properties: reading never throws or reads outside the input, the Exif block found
// stays within the cap and the input, and an identifier that comes out obeys the identifier rule.

#include <cstdint>

#include "fuzz_support.hpp"
#include "host/exif_maker_note_reader.hpp"
#include "host/heif_exif_reader.hpp"
#include "host/live_photo_metadata_reader.hpp"

using namespace marrobel;
using namespace marrobel::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryMediaBytes bytes(ByteSpan(data, size));
  if (auto tiff = heifExifTiff(bytes)) {
    FUZZ_CHECK(tiff->size() <= kMaxExifBytes && tiff->size() <= size);
    exifMakerNoteContentTexts(*tiff);
  }
  if (auto identifier = LivePhotoMetadataReader::imageContentIdentifier(bytes)) {
    FUZZ_CHECK(LivePhotoMetadataReader::acceptedIdentifier(*identifier) == identifier);
  }
  return 0;
}

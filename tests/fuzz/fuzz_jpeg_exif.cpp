// The JPEG reader of the live-photo pairing: APP1 Exif segment, TIFF walk, maker note, tag 17.
//
// Input: a file's bytes. Properties: reading never throws or reads outside the input, the Exif block found
// fits one segment, and an identifier that comes out obeys the identifier rule.

#include <cstdint>

#include "fuzz_support.hpp"
#include "host/exif_maker_note_reader.hpp"
#include "host/jpeg_exif_reader.hpp"
#include "host/live_photo_metadata_reader.hpp"

using namespace marrobel;
using namespace marrobel::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryMediaBytes bytes(ByteSpan(data, size));
  if (auto tiff = jpegExifTiff(bytes)) {
    FUZZ_CHECK(tiff->size() <= 65535);
    for (const std::string& text : exifMakerNoteContentTexts(*tiff)) FUZZ_CHECK(text.size() <= tiff->size());
  }
  if (auto identifier = LivePhotoMetadataReader::imageContentIdentifier(bytes)) {
    FUZZ_CHECK(LivePhotoMetadataReader::acceptedIdentifier(*identifier) == identifier);
  }
  return 0;
}

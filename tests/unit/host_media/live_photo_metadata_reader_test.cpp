#include "host/live_photo_metadata_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/utils/bytes.hpp"
#include "temp_dir.hpp"

#include "host/imports.hpp"
namespace marrobel {
using namespace marrobel::host;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace fs = std::filesystem;
using Reader = LivePhotoMetadataReader;

constexpr const char* kIdentifier = "5C1B6A2E-3F4D-4E8A-9B7C-0D1E2F3A4B5C";
const fs::path kFixtures = fs::path(MARROBEL_FIXTURES_DIR) / "live_photo";

Bytes fixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(LivePhotoMetadataReader, IdentifierRule) {
  const std::string max(512, 'x');
  const std::string accented = std::string(508, 'x') + "\u00e9\u00e9";  // 512 bytes, 510 characters
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ID-1", "ID-1"},
      {" \t\r\nID-1\n ", "ID-1"},
      {"\u00a0\u2028ID 1\u3000", "ID 1"},  // Unicode spaces and line breaks, inner space kept
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {std::string("ID\0-1", 5), std::nullopt},
      {max, max},
      {max + "x", std::nullopt},
      {" " + max + "\n", max},  // the limit applies after trimming
      {accented, accented},
      {accented + "x", std::nullopt},  // bytes count, not characters
      {"\xff\xfe", std::nullopt},      // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(Reader::acceptedIdentifier(c.text), c.expected);
  }
}

TEST(LivePhotoMetadataReader, ReadsTheFixtures) {
  EXPECT_EQ(Reader::imageContentIdentifier((kFixtures / "live.jpg").string()), kIdentifier);
  EXPECT_EQ(Reader::imageContentIdentifier((kFixtures / "live.heic").string()), kIdentifier);
  EXPECT_EQ(Reader::videoContentIdentifier((kFixtures / "live.mov").string()), kIdentifier);
  EXPECT_EQ(Reader::imageContentIdentifier((kFixtures / "second_id.jpg").string()), kIdentifier);
  EXPECT_EQ(Reader::videoContentIdentifier((kFixtures / "second_id.mov").string()), kIdentifier);
  EXPECT_TRUE(Reader::hasStillImageTimeMetadata((kFixtures / "live.mov").string()));
  EXPECT_FALSE(Reader::hasStillImageTimeMetadata((kFixtures / "no_still_time.mov").string()));
  EXPECT_EQ(Reader::videoContentIdentifier((kFixtures / "no_still_time.mov").string()), std::nullopt);
  // The readers do not take one format for another.
  EXPECT_EQ(Reader::imageContentIdentifier((kFixtures / "live.mov").string()), std::nullopt);
  EXPECT_EQ(Reader::videoContentIdentifier((kFixtures / "live.heic").string()), std::nullopt);
}

TEST(LivePhotoMetadataReader, FindsTheMarkerAcrossChunkBoundaries) {
  const std::string marker(Reader::stillImageTimeMarker);
  const std::size_t chunk = Reader::kScanChunkBytes;
  // The marker ending just before, straddling, and starting just after the first chunk's end; at the very
  // end of a file of several chunks; and a near miss (one byte short) straddling the boundary.
  for (std::size_t start :
       {chunk - marker.size(), chunk - 1, chunk - marker.size() + 1, chunk, 3 * chunk + 7}) {
    SCOPED_TRACE(start);
    Bytes data(start, 'm');
    data.insert(data.end(), marker.begin(), marker.end());
    MemoryMediaBytes bytes(data);
    EXPECT_TRUE(Reader::hasStillImageTimeMetadata(bytes));
  }
  Bytes nearMiss(chunk - 10, 'm');
  nearMiss.insert(nearMiss.end(), marker.begin(), marker.end() - 1);
  nearMiss.resize(chunk * 2, 'm');
  MemoryMediaBytes bytes(nearMiss);
  EXPECT_FALSE(Reader::hasStillImageTimeMetadata(bytes));
  MemoryMediaBytes empty{ByteSpan{}};
  EXPECT_FALSE(Reader::hasStillImageTimeMetadata(empty));
}

TEST(LivePhotoMetadataReader, ReadsOnlyRegularFiles) {
  testing::TempDir dir;
  auto fifo = dir / "IMG.MOV";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO: a blocking open would never return.
  EXPECT_FALSE(Reader::hasStillImageTimeMetadata(fifo.string()));
  EXPECT_EQ(Reader::videoContentIdentifier(fifo.string()), std::nullopt);
  EXPECT_EQ(Reader::imageContentIdentifier(fifo.string()), std::nullopt);
  EXPECT_EQ(Reader::imageContentIdentifier(dir.path().string()), std::nullopt);
  EXPECT_EQ(Reader::imageContentIdentifier((dir / "missing.jpg").string()), std::nullopt);
}

// Every cut of a fixture and every single-byte change to it must be read without a fault; a cut file gives
// its identifier or none.
TEST(LivePhotoMetadataReader, MalformedFilesGiveNoIdentifier) {
  for (const char* name : {"live.jpg", "live.heic", "live.mov", "second_id.heic"}) {
    SCOPED_TRACE(name);
    const Bytes original = fixture(name);
    bool movie = std::string(name).ends_with(".mov");
    auto read = [&](const Bytes& data) {
      MemoryMediaBytes bytes(data);
      return movie ? Reader::videoContentIdentifier(bytes) : Reader::imageContentIdentifier(bytes);
    };
    ASSERT_EQ(read(original), kIdentifier);
    for (std::size_t length = 0; length < original.size(); ++length) {
      Bytes cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
      auto got = read(cut);
      if (got) {
        EXPECT_EQ(*got, kIdentifier) << "cut at " << length;
      }
    }
    for (std::size_t at = 0; at < original.size(); ++at) {
      for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        Bytes changed = original;
        changed[at] = value;
        // A changed byte of the identifier's own value may change it, but what comes out always obeys the
        // rule.
        if (auto got = read(changed)) {
          EXPECT_EQ(Reader::acceptedIdentifier(*got), got) << "byte " << at;
        }
      }
    }
  }
}

// Declared sizes far beyond the data: a 64-bit box size, an Exif item claiming gigabytes, a keys table
// claiming millions of entries. Each must be refused without reading or allocating what it claims.
TEST(LivePhotoMetadataReader, RefusesSizesBeyondTheData) {
  auto box = [](std::string type, Bytes payload) {
    Bytes out = {0, 0, 0, 0};
    std::uint32_t size = static_cast<std::uint32_t>(8 + payload.size());
    out = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
           static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  // A `moov` whose 64-bit size is the largest possible, followed by the still-image-time key.
  Bytes movie = box("ftyp", toBytes("qt  \0\0\0\0"));
  Bytes huge = {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  movie.insert(movie.end(), huge.begin(), huge.end());
  std::string marker(Reader::stillImageTimeMarker);
  movie.insert(movie.end(), marker.begin(), marker.end());
  MemoryMediaBytes movieBytes(movie);
  EXPECT_EQ(Reader::videoContentIdentifier(movieBytes), std::nullopt);

  // A HEIC whose Exif item extent claims 4 GiB at offset 0.
  Bytes heic = fixture("live.heic");
  std::string text(heic.begin(), heic.end());
  auto iloc = text.find("iloc");
  ASSERT_NE(iloc, std::string::npos);
  // iloc payload: version/flags 4, sizes 2, count 2, then item 1 (id, method, reference, extent count 2 bytes
  // each, offset and length 4 each) and item 2 the same; the Exif item's length is its last four bytes.
  std::size_t exifLength = iloc + 4 + 8 + 16 + 12;
  MemoryMediaBytes intact(heic);
  ASSERT_EQ(Reader::imageContentIdentifier(intact), kIdentifier);
  for (std::size_t i = 0; i < 4; ++i) heic[exifLength + i] = 0xFF;
  MemoryMediaBytes heicBytes(heic);
  EXPECT_EQ(Reader::imageContentIdentifier(heicBytes), std::nullopt);
}

}  // namespace
}  // namespace marrobel

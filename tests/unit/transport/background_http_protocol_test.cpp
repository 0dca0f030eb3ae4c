/*
 * Checks the background HTTP pack rules on in-memory data, with no socket or disk: the form of an
 * offer and token, when a request matches a task, which consecutive files go into one pack, and
 * how a received pack is decoded. Small builders make the files and options. Positions in the file
 * vector are the indices that the picker returns, the range check accepts and the decoder
 * compares. Decoder failures are compared by error code, which also pins which check answers
 * first.
 */
#include "app/services/transport/background_http_protocol.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <boost/json/serialize.hpp>

#include "app/utils/errors.hpp"
#include "unit/utils/format_error_code.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

using testing::formatErrorCode;

std::string sha256Hex(ByteSpan bytes) {
  std::uint8_t digest[32];
  SHA256(bytes.data(), bytes.size(), digest);
  return toHex(ByteSpan(digest, 32));
}

TransferFile file(std::int64_t size, std::string name = "a.bin",
                  std::string mime = "application/octet-stream") {
  TransferFile f;
  // The id is copied before name is moved from; the path below therefore reads f.name, not the
  // emptied parameter.
  f.id = name;
  f.name = std::move(name);
  f.localPath = "/tmp/" + f.name;
  f.size = size;
  f.mimeType = std::move(mime);
  return f;
}

// One half of a live photo: two parts pair up through a shared group id and the roles photo and
// pairedVideo. A role other than photo gets the video name and type.
TransferFile livePart(std::int64_t size, std::string group, std::string role) {
  TransferFile f = file(size, role == "photo" ? "IMG.HEIC" : "IMG.MOV",
                        role == "photo" ? "image/heic" : "video/quicktime");
  f.resourceGroupId = std::move(group);
  f.resourceRole = std::move(role);
  return f;
}

using Indices = std::vector<std::int64_t>;

BackgroundPackOptions firstRequest() {
  BackgroundPackOptions o;
  o.firstRequest = true;
  return o;
}
BackgroundPackOptions notPending() {
  BackgroundPackOptions o;
  o.requirePending = false;
  return o;
}
BackgroundPackOptions target(std::int64_t bytes) {
  BackgroundPackOptions o;
  o.targetBytes = bytes;
  return o;
}
BackgroundPackOptions staging(std::int64_t bytes) {
  BackgroundPackOptions o;
  o.remainingLocalStagingBytes = bytes;
  return o;
}

TEST(BackgroundHttpProtocol, OfferJsonAndToken) {
  // A flag that is false is left out of the JSON rather than written as false. The comparison is
  // on text, so key order is pinned too.
  BackgroundHttpOffer offer{8080, "tok"};
  EXPECT_EQ(boost::json::serialize(offer.toJson()), R"({"port":8080,"token":"tok"})");
  offer.streamingDownloads = true;
  EXPECT_EQ(boost::json::serialize(offer.toJson()),
            R"({"port":8080,"token":"tok","streamingDownloads":true})");
  offer.mixedUploadPacks = true;
  EXPECT_EQ(boost::json::serialize(offer.toJson()),
            R"({"port":8080,"token":"tok","streamingDownloads":true,"mixedUploadPacks":true})");

  const std::string token = newBackgroundHttpToken();
  // 43 characters is the unpadded base64url length of 32 bytes: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, newBackgroundHttpToken());
}

TEST(BackgroundHttpProtocol, RequestMatching) {
  const std::string token = "AbCdEf";
  auto matches = [&](std::string_view target, std::string_view address,
                     std::optional<std::string_view> auth) {
    return backgroundHttpRequestMatches("192.168.1.5", 3, {target, address, auth}, "task-1", token);
  };
  EXPECT_TRUE(matches("/background-lan/v1/task-1/3", "192.168.1.5", "Bearer AbCdEf"));
  // The escaped hyphen is decoded before the task id is compared, and the query takes no part in
  // the match.
  EXPECT_TRUE(matches("/background-lan/v1/task%2D1/3?pack=3,4&stream=1", "192.168.1.5", "Bearer AbCdEf"));
  EXPECT_FALSE(matches("/background-lan/v1/task-1/3/extra", "192.168.1.5", "Bearer AbCdEf"));
  EXPECT_FALSE(matches("/background-lan/v1/task-1/3/", "192.168.1.5", "Bearer AbCdEf"));
  // Numerically 03 is 3, but the index segment has to be written exactly as the number prints.
  EXPECT_FALSE(matches("/background-lan/v1/task-1/03", "192.168.1.5", "Bearer AbCdEf"));
  EXPECT_FALSE(matches("/background-lan/v1/task-2/3", "192.168.1.5", "Bearer AbCdEf"));
  EXPECT_FALSE(matches("/background-lan/v1/task-1/3", "192.168.1.5", "Bearer abcdef"));
  EXPECT_FALSE(matches("/background-lan/v1/task-1/3", "192.168.1.5", "bearer AbCdEf"));
  EXPECT_FALSE(matches("/background-lan/v1/task-1/3", "192.168.1.5", std::nullopt));
  EXPECT_FALSE(matches("/background-lan/v1/task-1/3", "192.168.1.6", "Bearer AbCdEf"));
  EXPECT_FALSE(matches("not a target", "192.168.1.5", "Bearer AbCdEf"));
}

// The walk goes forward from start and stops at the first file it cannot take, without looking for
// a later one. A live photo and its video are taken as a unit: on a first request 20 MiB plus 1
// byte is refused whole, while 10 MiB plus 1 MiB gives {0, 1}. A leading photo above 262144 bytes
// switches to photo mode, where a file that is no photo ends the pack.
TEST(BackgroundHttpProtocol, PackIndicesWalk) {
  // expected holds positions in files, and an empty list means no pack. A walk that gathers fewer
  // than two files gives none, so several cases stop after one file and expect nothing.
  struct Case {
    const char* name;
    std::vector<TransferFile> files;
    std::int64_t start;
    bool mixed;
    BackgroundPackOptions options;
    Indices expected;
  };
  TransferFile acknowledged = file(10);
  acknowledged.acknowledgedBytes = 1;
  TransferFile skipped = file(10);
  skipped.skipped = true;
  TransferFile deleted = file(10);
  deleted.disposition = TransferFileDisposition::sourceDeleted;
  TransferFile remote = file(300 * KiB);
  remote.localPath = "content://x";
  // Limits in numbers: five files of 200 KiB make 1000 KiB and fit 1 MiB, a sixth would make 1200.
  // In mixed mode three files of 10 MiB fit and a fourth does not. The target 12 + 280 is the
  // frame length of two 100-byte files, 12 + 2 * (40 + 100), so the third stays out. Staging of
  // 400 covers two local files of 200; the remote one is not summed.
  const std::vector<Case> cases = {
      {"per-file cap stops at 300 KiB",
       {file(100 * KiB), file(100 * KiB), file(300 * KiB)},
       0,
       false,
       {},
       {0, 1}},
      {"single eligible file gives nothing", {file(10), file(300 * KiB)}, 0, false, {}, {}},
      {"start at the end", {file(10), file(10)}, 2, false, {}, {}},
      {"1 MiB total cap", std::vector<TransferFile>(8, file(200 * KiB)), 0, false, {}, {0, 1, 2, 3, 4}},
      {"mixed lifts caps",
       {file(10 * MiB), file(10 * MiB), file(10 * MiB), file(10 * MiB)},
       0,
       true,
       {},
       {0, 1, 2}},
      {"first request caps bytes",
       std::vector<TransferFile>(4, file(100 * KiB)),
       0,
       false,
       firstRequest(),
       {0, 1}},
      {"first request caps files",
       std::vector<TransferFile>(40, file(1)),
       0,
       false,
       firstRequest(),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"acknowledged file stops", {file(1), acknowledged, file(1)}, 0, false, {}, {}},
      {"acknowledged allowed without requirePending",
       {file(1), acknowledged},
       0,
       false,
       notPending(),
       {0, 1}},
      {"skipped stops", {file(1), file(1), skipped}, 0, false, {}, {0, 1}},
      {"unavailable stops", {file(1), file(1), deleted, file(1)}, 0, false, {}, {0, 1}},
      {"target bytes after the first", {file(100), file(100), file(100)}, 0, false, target(12 + 280), {0, 1}},
      {"staging counts local paths only",
       {file(200), remote, file(200), file(200)},
       0,
       true,
       staging(400),
       {0, 1, 2}},
      {"live pair in photo mode",
       {livePart(5 * MiB, "g", "photo"), livePart(9 * MiB, "g", "pairedVideo"),
        file(5 * MiB, "b.jpg", "image/jpeg"), file(1 * MiB, "c.txt")},
       0,
       false,
       {},
       {0, 1, 2}},
      {"live photo with another group's video",
       {file(1), livePart(1, "g", "photo"), livePart(1, "h", "pairedVideo")},
       0,
       true,
       {},
       {}},
      {"grouped files need photo or mixed mode",
       {file(1), livePart(1, "g", "photo"), livePart(1, "g", "pairedVideo")},
       0,
       false,
       {},
       {}},
      {"grouped files in mixed mode",
       {file(1), livePart(1, "g", "photo"), livePart(1, "g", "pairedVideo")},
       0,
       true,
       {},
       {0, 1, 2}},
      {"first request with live lead takes the pair",
       {livePart(20 * MiB, "g", "photo"), livePart(1, "g", "pairedVideo"), livePart(1, "k", "photo"),
        livePart(1, "k", "pairedVideo")},
       0,
       false,
       firstRequest(),
       {}},
      {"first request live pair within caps",
       {livePart(10 * MiB, "g", "photo"), livePart(1 * MiB, "g", "pairedVideo"), livePart(1, "k", "photo"),
        livePart(1, "k", "pairedVideo")},
       0,
       false,
       firstRequest(),
       {0, 1}},
      {"photo of 262144 bytes does not switch photo mode",
       {file(262144, "a.jpg", "image/jpeg"), file(262144, "b.jpg", "image/jpeg"), file(262144, "c.jpg")},
       0,
       false,
       {},
       {0, 1, 2}},
      {"photo of 262145 bytes switches photo mode",
       {file(262145, "a.JPG"), file(262144, "b.jpg", "image/jpeg"), file(1, "c.txt")},
       0,
       false,
       {},
       {0, 1}},
      {"dng is not a packable photo",
       {file(262145, "a.dng", "image/x-adobe-dng"), file(1)},
       0,
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backgroundPackIndices(c.files, c.start, static_cast<std::int64_t>(c.files.size()), c.mixed,
                                    c.options),
              c.expected)
        << c.name;
  }
  // The end bound is respected.
  EXPECT_EQ(backgroundPackIndices(std::vector<TransferFile>(6, file(1)), 1, 4, false), (Indices{1, 2, 3}));
}

TEST(BackgroundHttpProtocol, PackRanges) {
  const std::vector<TransferFile> files = {file(1), livePart(1, "g", "photo"),
                                           livePart(1, "g", "pairedVideo"), file(1), file(1)};
  EXPECT_TRUE(isBackgroundPackRange(files, {0, 1, 2}, true));
  EXPECT_TRUE(isBackgroundPackRange(files, {0, 1, 2, 3, 4}, true));
  EXPECT_FALSE(isBackgroundPackRange(files, {0, 1}, true));  // ends on a photo without its video
  EXPECT_FALSE(isBackgroundPackRange(files, {0}, true));
  EXPECT_FALSE(isBackgroundPackRange(files, {0, 2}, true));
  // The same range passes in mixed mode above: grouped files behind a plain lead need it.
  // Positions 3 and 4 carry no group, so they pass without.
  EXPECT_FALSE(isBackgroundPackRange(files, {0, 1, 2}, false));
  EXPECT_TRUE(isBackgroundPackRange(files, {3, 4}, false));
  std::vector<TransferFile> acknowledged = {file(1), file(1)};
  acknowledged[1].disposition = TransferFileDisposition::completed;
  EXPECT_TRUE(isBackgroundPackRange(acknowledged, {0, 1}, false));  // pending is not required for a request
  // 12 bytes for the frame, then for each entry 40 bytes and the file's own data, here 1 byte: 135
  // in all.
  EXPECT_EQ(backgroundPackLength(files, {0, 1, 2}), 12 + 3 * 41);
}

TEST(BackgroundHttpProtocol, DecodePack) {
  const Bytes a = toBytes("alpha"), b = toBytes("bravo!"), c = toBytes("c");
  std::vector<TransferFile> files = {file(5), file(6), file(1)};
  // File 0 alone has a stored digest, so file 1 shows that an entry is accepted when there is none
  // to compare.
  files[0].sha256 = sha256Hex(a);
  const std::vector<SmallFilePackEntry> entries = {{0, sha256Hex(a), a, nullptr},
                                                   {1, sha256Hex(b), b, nullptr}};
  const Bytes body = encodeSmallFilePackFrame(entries);
  const auto decoded = decodeBackgroundPack(body, files, 0, false, Indices{0, 1});
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(asText(decoded[1].bytes), "bravo!");

  const std::string wrongDigest = sha256Hex(c);
  std::vector<TransferFile> storedMismatch = files;
  storedMismatch[0].sha256 = wrongDigest;
  const Bytes single = encodeSmallFilePackFrame({entries[0]});
  const Bytes badSecond = encodeSmallFilePackFrame({entries[0], {1, wrongDigest, b, nullptr}});
  // Digest and bytes agree here, so what is left to reject is the length: 1 byte where file 1 has
  // 6.
  const Bytes wrongSize = encodeSmallFilePackFrame({entries[0], {1, sha256Hex(c), c, nullptr}});
  const Bytes gap = encodeSmallFilePackFrame({entries[0], {2, sha256Hex(c), c, nullptr}});
  // One byte over 32 MiB (33554432). The expected code shows that the length is judged before the
  // content.
  const Bytes tooLarge(33554433, 0);
  // Without expected indices the body is checked against start and the task files alone. With
  // them, {0, 1, 2} fails on the count, while {0, 2} has the right count and fails later, at the
  // entry.
  const std::vector<std::tuple<std::string, Bytes, std::vector<TransferFile>, std::int64_t,
                               std::optional<Indices>, std::string>>
      cases = {
          {"too large", tooLarge, files, 0, std::nullopt, "background_pack_too_large"},
          {"start out of range", body, files, 3, std::nullopt, "invalid_background_pack_start"},
          {"frame error passes through", toBytes("nope"), files, 0, std::nullopt,
           "invalid_small_file_batch_frame"},
          {"not a pack", encodeSmallFileBatchFlushFrame(), files, 0, std::nullopt, "invalid_background_pack"},
          {"one entry", single, files, 0, std::nullopt, "invalid_background_pack"},
          {"count differs", body, files, 0, Indices{0, 1, 2}, "invalid_background_pack"},
          {"other start", body, files, 1, std::nullopt, "invalid_background_pack_range"},
          {"not consecutive", gap, files, 0, std::nullopt, "invalid_background_pack_range"},
          {"expected index differs", body, files, 0, Indices{0, 2}, "invalid_background_pack_entry"},
          {"bytes do not hash", badSecond, files, 0, std::nullopt, "invalid_background_pack_entry"},
          {"size differs", wrongSize, files, 0, std::nullopt, "invalid_background_pack_entry"},
          {"stored digest differs", body, storedMismatch, 0, std::nullopt, "invalid_background_pack_entry"},
      };
  for (const auto& [name, bytes, taskFiles, start, expected, code] : cases) {
    EXPECT_EQ(formatErrorCode([&] { decodeBackgroundPack(bytes, taskFiles, start, false, expected); }), code)
        << name;
  }
}

}  // namespace
}  // namespace marrobel

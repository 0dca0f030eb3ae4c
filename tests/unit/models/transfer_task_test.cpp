/*
 * Exercises transfer tasks and their file lists through parsing, writing, copying, editing and
 * labelling, comparing whole objects by value where it can. Small builders supply files and tasks
 * with fixed contents, and tables of cases push them through the code. Two JSON forms run through
 * the tests: the stored form, which must come back equal, and the manifest form, which drops what
 * belongs to one device. The list tests also compare addresses, because task copies share their
 * lists and an edit may replace only the chunks it touches. The builders share a constant start
 * time, so time stamps can be compared exactly.
 */
#include "app/models/transfer_task.hpp"

#include "app/models/file_chunk_cache.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/utils/errors.hpp"
#include "unit/utils/format_error_code.hpp"

namespace marrobel::models {}
namespace marrobel {
using namespace marrobel::models;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;
using std::chrono::microseconds;
using std::chrono::seconds;

// Malformed text makes json::parse throw, and as_object throws when the root is another kind of
// value, so a bad literal fails the test that uses it. The object is returned by value because the
// parsed document is a temporary that dies with the return statement.
json::object parseObject(std::string_view text) {
  return json::parse(text).as_object();
}

using testing::formatErrorCode;

// The fraction goes down to single microseconds on purpose: the stored round trip compares whole
// tasks, so a writer that kept only milliseconds would lose 456 microseconds and fail.
const DateTime kT0 = DateTime{seconds{1781600703}} + microseconds{123456};

// The defaults give a file that has not started. The disposition is set independently of the byte
// counts, so callers can build combinations such as a pending file with all bytes acknowledged.
TransferFile makeFile(std::string id, std::int64_t size, std::int64_t acknowledged = 0,
                      TransferFileDisposition disposition = TransferFileDisposition::pending) {
  TransferFile f;
  f.id = std::move(id);
  // Built from f.id, since the id parameter has just been moved from and no longer holds a usable
  // value.
  f.name = f.id + ".bin";
  f.localPath = "/src/" + f.name;
  f.size = size;
  f.acknowledgedBytes = acknowledged;
  f.disposition = disposition;
  return f;
}

// Direction, delivery mode and error message stay at their defaults. The label and JSON tests
// depend on those being outgoing, immediate and none, and on the waitingReceiver status set here.
TransferTask makeTask(std::vector<TransferFile> files = {}) {
  TransferTask t;
  t.taskId = "task-1";
  t.createdAt = kT0;
  t.updatedAt = kT0;
  t.destinationInstanceId = "inst-b";
  t.destinationName = "Laptop";
  t.status = TransferTaskStatus::waitingReceiver;
  t.files = makeTransferFileList(std::move(files));
  return t;
}

TEST(TransferEnums, WireNamesRoundTripAndUnknownNamesFallBack) {
  // The loop casts 0 up to the value of failed, so it covers the enum only while failed is the
  // last enumerator and the values are contiguous. A status added after it would escape this check
  // and the other loops written the same way.
  for (int i = 0; i <= static_cast<int>(TransferTaskStatus::failed); ++i) {
    const auto s = static_cast<TransferTaskStatus>(i);
    EXPECT_EQ(TransferTaskStatusValue::parse(TransferTaskStatusValue::value(s)), s);
    EXPECT_EQ(TransferTaskStatusValue::index(s), i);
  }
  for (int i = 0; i <= static_cast<int>(TransferFileDisposition::failed); ++i) {
    const auto d = static_cast<TransferFileDisposition>(i);
    EXPECT_EQ(TransferFileDispositionValue::parse(TransferFileDispositionValue::value(d)), d);
  }
  // One text goes to all four parsers, so each row also shows that a name known to one enum falls
  // back in the others: "completed" is a status and a disposition, but leaves direction at
  // outgoing and mode at immediate.
  struct Case {
    std::optional<std::string_view> text;
    TransferTaskStatus status;
    TransferDirection direction;
    TransferDeliveryMode mode;
    TransferFileDisposition disposition;
  };
  using S = TransferTaskStatus;
  using D = TransferDirection;
  using M = TransferDeliveryMode;
  using F = TransferFileDisposition;
  // Matching is exact. Capitals, camel case and a trailing space all give the fallback, and so do
  // an absent value and an empty string. "available" is a word of the manifest form, not a
  // disposition name, so it too ends as pending.
  const Case cases[] = {
      {std::nullopt, S::incomplete, D::outgoing, M::immediate, F::pending},
      {"", S::incomplete, D::outgoing, M::immediate, F::pending},
      {"INCOMING", S::incomplete, D::outgoing, M::immediate, F::pending},
      {"incoming", S::incomplete, D::incoming, M::immediate, F::pending},
      {"when_available", S::incomplete, D::outgoing, M::whenAvailable, F::pending},
      {"whenAvailable", S::incomplete, D::outgoing, M::immediate, F::pending},
      {"waitingConnection", S::incomplete, D::outgoing, M::immediate, F::pending},
      {"waiting_connection", S::waitingConnection, D::outgoing, M::immediate, F::pending},
      {"completed", S::completed, D::outgoing, M::immediate, F::completed},
      {"source_changed", S::incomplete, D::outgoing, M::immediate, F::sourceChanged},
      {"available", S::incomplete, D::outgoing, M::immediate, F::pending},
      {"failed ", S::incomplete, D::outgoing, M::immediate, F::pending},
  };
  for (const Case& c : cases) {
    const std::string label(c.text.value_or("<none>"));
    EXPECT_EQ(TransferTaskStatusValue::parse(c.text), c.status) << label;
    EXPECT_EQ(TransferDirectionValue::parse(c.text), c.direction) << label;
    EXPECT_EQ(TransferDeliveryModeValue::parse(c.text), c.mode) << label;
    EXPECT_EQ(TransferFileDispositionValue::parse(c.text), c.disposition) << label;
  }
  // toString gives the enum's own spelling with the type in front, unlike the snake case names
  // that value writes and parse accepts.
  EXPECT_EQ(TransferTaskStatusValue::toString(S::waitingConnection), "TransferTaskStatus.waitingConnection");
  EXPECT_EQ(TransferFileDispositionValue::toString(F::sourceDeleted),
            "TransferFileDisposition.sourceDeleted");
  EXPECT_EQ(TransferDeliveryModeValue::toString(M::whenAvailable), "TransferDeliveryMode.whenAvailable");
  EXPECT_EQ(TransferDirectionValue::toString(D::incoming), "TransferDirection.incoming");
}

TEST(TransferEnums, LiveSessionStatuses) {
  int live = 0;
  for (int i = 0; i <= static_cast<int>(TransferTaskStatus::failed); ++i) {
    live += TransferTaskStatusValue::requiresLiveSession(static_cast<TransferTaskStatus>(i)) ? 1 : 0;
  }
  // The total guards statuses not named below: making one more status count as live, or one fewer,
  // changes the 7 even though the three named checks still pass.
  EXPECT_EQ(live, 7);
  EXPECT_TRUE(TransferTaskStatusValue::requiresLiveSession(TransferTaskStatus::saving));
  EXPECT_FALSE(TransferTaskStatusValue::requiresLiveSession(TransferTaskStatus::waitingConnection));
  EXPECT_FALSE(TransferTaskStatusValue::requiresLiveSession(TransferTaskStatus::paused));
}

TEST(TransferStatusHelpers, CompletionAndPause) {
  using Files = std::vector<TransferFile>;
  // With no files there is nothing left undone, so an empty list counts as completed.
  EXPECT_EQ(statusAfterTransferCompletion(Files{}), TransferTaskStatus::completed);
  // A failed file does not hold the task open: together with a completed one it still gives
  // completed.
  EXPECT_EQ(statusAfterTransferCompletion(Files{makeFile("a", 1, 1, TransferFileDisposition::completed),
                                                makeFile("b", 1, 0, TransferFileDisposition::failed)}),
            TransferTaskStatus::completed);
  const Files incomplete = {makeFile("a", 1, 1), makeFile("b", 1, 0, TransferFileDisposition::sourceDeleted)};
  EXPECT_EQ(statusAfterTransferCompletion(incomplete), TransferTaskStatus::incomplete);
  // The same question asked of the chunked list must agree with the answer for a plain vector.
  EXPECT_EQ(statusAfterTransferCompletion(TransferFiles(incomplete)), TransferTaskStatus::incomplete);
  // Either flag alone is enough to keep the task paused; transferring comes back when both are
  // clear.
  EXPECT_EQ(statusAfterPauseChange(false, false), TransferTaskStatus::transferring);
  EXPECT_EQ(statusAfterPauseChange(true, false), TransferTaskStatus::paused);
  EXPECT_EQ(statusAfterPauseChange(false, true), TransferTaskStatus::paused);
}

// Stored files may lack a disposition, and then it is worked out from the other fields. skipped
// wins first. Otherwise a positive size that is reached or passed gives completed, some
// acknowledged bytes give partial, and none give pending. With size 0 the completed rule does not
// apply, so 0 of 0 is pending and 3 of 0 is partial.
TEST(TransferFileJson, LegacyDispositionIsDerived) {
  struct Case {
    const char* extra;
    TransferFileDisposition expected;
  };
  using F = TransferFileDisposition;
  // A null disposition counts as absent, so skipped decides and the result is deduplicated. An
  // unknown name such as "exploded" counts as present: it takes the parser's fallback, pending,
  // and skipped is not consulted.
  const Case cases[] = {
      {R"("size": 10, "skipped": true)", F::deduplicated},
      {R"("size": 10, "acknowledgedBytes": 10)", F::completed},
      {R"("size": 10, "acknowledgedBytes": 12)", F::completed},
      {R"("size": 0, "acknowledgedBytes": 0)", F::pending},
      {R"("size": 0, "acknowledgedBytes": 3)", F::partial},
      {R"("size": 10, "acknowledgedBytes": 4)", F::partial},
      {R"("size": 10, "acknowledgedBytes": 0.9)", F::pending},  // truncated to 0
      {R"("size": 10, "skipped": "true")", F::pending},         // only the literal true counts
      {R"("size": 10, "disposition": null, "skipped": true)", F::deduplicated},
      {R"("size": 10, "disposition": "exploded", "skipped": true)", F::pending},
      {R"("size": 10, "disposition": "source_deleted")", F::sourceDeleted},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"id": "x", "name": "n", "localPath": "", )") + c.extra + "}";
    EXPECT_EQ(TransferFile::fromJson(parseObject(text)).disposition, c.expected) << c.extra;
  }
}

TEST(TransferFileJson, DefaultsTruncationAndErrors) {
  const TransferFile f = TransferFile::fromJson(
      parseObject(R"({"id": "x", "name": "n", "localPath": "/p", "size": 10.99, "modifiedAt": -1.5})"));
  // Fractions are cut toward zero, not rounded or floored: 10.99 becomes 10 and -1.5 becomes -1.
  EXPECT_EQ(f.size, 10);
  EXPECT_EQ(f.modifiedAt, -1);
  EXPECT_EQ(f.mimeType, "application/octet-stream");
  EXPECT_EQ(f.sha256, "");
  EXPECT_FALSE(f.skipped);
  EXPECT_EQ(f.outputName, std::nullopt);

  struct Case {
    const char* text;
    const char* code;
  };
  // Absent keys give missing_ codes and unusable values give invalid_ codes, with the key turned
  // to snake case, as localPath becomes local_path. 1e19 is a valid JSON number but exceeds the
  // largest 64-bit signed value, about 9.22e18, so it is refused rather than converted; -1e300
  // fails at the other end.
  const Case cases[] = {
      {R"({"name": "n", "localPath": "", "size": 1})", "missing_id"},
      {R"({"id": 1, "name": "n", "localPath": "", "size": 1})", "invalid_id"},
      {R"({"id": "x", "name": "n", "size": 1})", "missing_local_path"},
      {R"({"id": "x", "name": "n", "localPath": ""})", "missing_size"},
      {R"({"id": "x", "name": "n", "localPath": "", "size": "1"})", "invalid_size"},
      {R"({"id": "x", "name": "n", "localPath": "", "size": 1e19})", "invalid_size"},
      {R"({"id": "x", "name": "n", "localPath": "", "size": 1, "mimeType": 3})", "invalid_mime_type"},
      {R"({"id": "x", "name": "n", "localPath": "", "size": 1, "acknowledgedBytes": -1e300})",
       "invalid_acknowledged_bytes"},
      {R"({"id": "x", "name": "n", "localPath": "", "size": 1, "disposition": 2})", "invalid_disposition"},
  };
  // parseObject runs inside the callable too, but its literals are well formed, so the code comes
  // from fromJson.
  for (const Case& c : cases)
    EXPECT_EQ(formatErrorCode([&] { TransferFile::fromJson(parseObject(c.text)); }), c.code) << c.text;
}

TEST(TransferFileJson, StoredFormRoundTripsWithKeysInOrder) {
  TransferFile f = makeFile("task-1-0", 1234, 1000, TransferFileDisposition::partial);
  f.sha256 = std::string(64, 'a');
  f.fingerprint = "sample-sha256-v3:" + std::string(64, 'b');
  f.modifiedAt = 1781600703123;
  f.outputName = "out.bin";
  f.relativePath = "Folder/out.bin";
  f.resourceGroupId = "g";
  f.resourceRole = "photo";
  const json::object j = f.toJson();
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so this captures the order in which toJson adds
  // its keys.
  for (const auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "localPath", "size", "mimeType", "sha256",
                                            "fingerprint", "modifiedAt", "acknowledgedBytes", "skipped",
                                            "disposition", "outputName", "storageLabel", "relativePath",
                                            "resourceGroupId", "resourceRole"}));
  // An unset optional is written as null rather than left out, which keeps the set of keys the
  // same for each file.
  EXPECT_TRUE(j.at("storageLabel").is_null());
  EXPECT_EQ(j.at("disposition"), "partial");
  EXPECT_EQ(TransferFile::fromJson(j), f);
  // The first comparison reads the object as built; this one goes through text as well, where
  // numbers and strings are parsed afresh.
  EXPECT_EQ(TransferFile::fromJson(parseObject(json::serialize(j))), f);
}

TEST(TransferFileManifest, ItemFormAndSourceDisposition) {
  using F = TransferFileDisposition;
  struct Case {
    F disposition;
    const char* written;
  };
  // The manifest reports the state of the source, not the progress of the transfer. Even a failed
  // file is "available" as long as its source was neither deleted nor changed.
  const Case cases[] = {{F::pending, "available"},
                        {F::partial, "available"},
                        {F::received, "available"},
                        {F::completed, "available"},
                        {F::deduplicated, "available"},
                        {F::failed, "available"},
                        {F::sourceDeleted, "source_deleted"},
                        {F::sourceChanged, "source_changed"}};
  for (const Case& c : cases) {
    TransferFile f = makeFile("a", 5, 5, c.disposition);
    EXPECT_EQ(f.toManifestJson().at("sourceDisposition"), c.written);
  }
  // Storage label, output name and acknowledged bytes are given values here so that their absence
  // from the item form below means something.
  TransferFile f = makeFile("a", 5, 3);
  f.storageLabel = "Downloads";
  f.outputName = "o";
  const json::object item = f.toManifestJson();
  std::vector<std::string> keys;
  for (const auto& kv : item) keys.emplace_back(kv.key());
  // localPath, acknowledgedBytes, skipped, outputName and storageLabel are missing from this list:
  // they describe one device's copy and must not reach the peer.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "size", "mimeType", "sha256", "fingerprint",
                                            "modifiedAt", "sourceDisposition", "relativePath",
                                            "resourceGroupId", "resourceRole"}));

  const TransferFile changed = TransferFile::fromManifestJson(
      parseObject(R"({"id": "i", "name": "n.txt", "size": 7, "sourceDisposition": "source_changed"})"));
  // An unavailable source arrives already marked as skipped, as well as carrying its disposition.
  EXPECT_TRUE(changed.skipped);
  EXPECT_EQ(changed.disposition, F::sourceChanged);
  const TransferFile available = TransferFile::fromManifestJson(parseObject(
      R"({"id": "i", "name": "n.txt", "size": 7, "sourceDisposition": "available", "relativePath": "D/n.txt"})"));
  EXPECT_FALSE(available.skipped);
  EXPECT_EQ(available.disposition, F::pending);
  // The receiver starts with the sender's file name as output name. The relative path stays
  // separate, so "D/n.txt" does not leak into the name.
  EXPECT_EQ(available.outputName, "n.txt");
  EXPECT_EQ(available.localPath, "");
  EXPECT_EQ(available.acknowledgedBytes, 0);
  EXPECT_EQ(available.storageLabel, std::nullopt);
  EXPECT_EQ(available.relativePath, "D/n.txt");
  // Round trip through the item form keeps what travels.
  const TransferFile back = TransferFile::fromManifestJson(item);
  EXPECT_EQ(back.id, f.id);
  EXPECT_EQ(back.size, 5);
  // The file went out with 3 acknowledged bytes and comes back with 0, since progress is not part
  // of the item.
  EXPECT_EQ(back.acknowledgedBytes, 0);
  EXPECT_EQ(back.storageLabel, std::nullopt);
}

TEST(TransferFileCopy, StorageLabelAndChanges) {
  TransferFile f = makeFile("a", 10);
  f.storageLabel = "Downloads";
  // An empty set of changes must give an equal file; fields that are not named keep their values.
  EXPECT_EQ(f.copyWith({}), f);
  EXPECT_EQ(f.copyWith({.acknowledgedBytes = 4}).storageLabel, "Downloads");
  EXPECT_EQ(f.copyWith({.clearStorageLabel = true}).storageLabel, std::nullopt);
  // Leaving storageLabel out means "keep it", so removing a label needs its own flag. The flag
  // wins when both are given, and "X" is ignored.
  EXPECT_EQ(f.copyWith({.clearStorageLabel = true, .storageLabel = "X"}).storageLabel, std::nullopt);
  // C++ requires designated initializers in the order the fields are declared, so these lines
  // cannot be reordered freely.
  const TransferFile g = f.copyWith({.acknowledgedBytes = 10,
                                     .disposition = TransferFileDisposition::completed,
                                     .fingerprint = "fp",
                                     .localPath = "/r/a",
                                     .outputName = "a (1).bin",
                                     .sha256 = "s",
                                     .skipped = true,
                                     .storageLabel = "Desktop"});
  EXPECT_EQ(g.acknowledgedBytes, 10);
  EXPECT_EQ(g.disposition, TransferFileDisposition::completed);
  EXPECT_EQ(g.fingerprint, "fp");
  EXPECT_EQ(g.localPath, "/r/a");
  EXPECT_EQ(g.outputName, "a (1).bin");
  EXPECT_EQ(g.sha256, "s");
  EXPECT_TRUE(g.skipped);
  EXPECT_EQ(g.storageLabel, "Desktop");
  EXPECT_EQ(g.id, f.id);
  EXPECT_EQ(g.size, f.size);
}

TEST(TransferFile, LivePhotoResource) {
  struct Case {
    std::optional<std::string> group;
    std::optional<std::string> role;
    bool expected;
  };
  // Both parts are needed: a group that is present and not empty, and a role that is exactly
  // "photo" or "pairedVideo". The near miss "video" does not qualify.
  const Case cases[] = {{"g", "photo", true},  {"g", "pairedVideo", true},
                        {"", "photo", false},  {std::nullopt, "photo", false},
                        {"g", "video", false}, {"g", std::nullopt, false}};
  for (const Case& c : cases) {
    TransferFile f = makeFile("a", 1);
    f.resourceGroupId = c.group;
    f.resourceRole = c.role;
    EXPECT_EQ(f.isLivePhotoResource(), c.expected);
  }
}

TEST(TransferTaskCopy, StampsTimeAndSharesTheFileList) {
  // The copy is stamped kT0 again so that the later stamps can be told apart, and it carries an
  // error so that keeping, replacing and clearing it can be checked.
  const TransferTask t = makeTask({makeFile("a", 10)}).copyWith({.errorMessage = "boom"}, kT0);
  const DateTime later = kT0 + seconds{5};
  const TransferTask same = t.copyWith({}, later);
  EXPECT_EQ(same.updatedAt, later);
  EXPECT_EQ(same.files.get(), t.files.get());  // the very same list
  // Equality covers updatedAt, so the expected task needs the later stamp too. The check after it
  // confirms that the stamp alone makes two tasks differ.
  TransferTask expected = t;
  expected.updatedAt = later;
  EXPECT_EQ(same, expected);
  EXPECT_NE(same, t);

  // clearError wins over a message passed in the same call, the same rule as for a file's storage
  // label.
  EXPECT_EQ(t.copyWith({.clearError = true, .errorMessage = "ignored"}, later).errorMessage, std::nullopt);
  EXPECT_EQ(t.copyWith({.errorMessage = "other"}, later).errorMessage, "other");
  EXPECT_EQ(t.copyWith({.saveDirectory = "/tmp"}, later).errorMessage, "boom");

  const TransferFileList newList = makeTransferFileList({makeFile("a", 10, 10)});
  const TransferTask changed = t.copyWith({.files = newList,
                                           .manifestDigest = std::string(64, 'c'),
                                           .saveDirectory = "/recv",
                                           .status = TransferTaskStatus::transferring},
                                          later);
  // The list is taken over by pointer, not rebuilt from its files.
  EXPECT_EQ(changed.files.get(), newList.get());
  EXPECT_EQ(changed.manifestDigest, std::string(64, 'c'));
  EXPECT_EQ(changed.saveDirectory, "/recv");
  EXPECT_EQ(changed.status, TransferTaskStatus::transferring);
  EXPECT_EQ(changed.createdAt, t.createdAt);
  EXPECT_EQ(t.fileList()[0].acknowledgedBytes, 0);  // the original is untouched

  const TransferTask now = t.copyWith();
  EXPECT_GT(now.updatedAt, t.updatedAt);
}

// Ids and sizes both follow the position (file 3 is "f3" with size 103), so a list that mixes up
// two places compares unequal.
std::vector<TransferFile> numberedFiles(std::size_t count) {
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back(makeFile("f" + std::to_string(i), 100 + i));
  return files;
}

TEST(TransferFileList, ReadsLikeTheVectorItWasMadeFrom) {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  // Sizes around the chunk boundaries, where an off-by-one in the chunked indexing would show.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 7}) {
    SCOPED_TRACE(count);
    const std::vector<TransferFile> files = numberedFiles(count);
    // With chunks of 64 files the counts are 0, 1, 63, 64, 65 and 199: no chunk, a chunk short by
    // one, exactly full, one file over, and three full chunks with a short tail.
    const TransferFileList list = makeTransferFileList(files);
    ASSERT_EQ(list->size(), count);
    EXPECT_EQ(list->empty(), count == 0);
    EXPECT_EQ(list->toVector(), files);
    EXPECT_TRUE(*list == files);
    // Asserting rather than expecting stops at the first wrong index instead of reporting each
    // later one as well.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ((*list)[i].id, files[i].id);
    EXPECT_EQ(static_cast<std::size_t>(list->end() - list->begin()), count);
    EXPECT_TRUE(std::equal(list->begin(), list->end(), files.begin(), files.end()));
    // The index equal to the size is the first invalid one. This also runs for the empty list,
    // where at(0) must throw.
    EXPECT_THROW(list->at(count), std::out_of_range);
    // An empty list has no first or last file, and stepping back from its end would be undefined.
    if (count > 0) {
      EXPECT_EQ(list->front().id, files.front().id);
      EXPECT_EQ(list->back().id, files.back().id);
      EXPECT_EQ((list->end() - 1)->id, files.back().id);
      EXPECT_EQ(list->begin()[static_cast<std::ptrdiff_t>(count - 1)].id, files.back().id);
    }
  }
  EXPECT_TRUE(emptyTransferFileList()->empty());
}

TEST(TransferFileList, PartsAreJoinedInOrderAndAPartThatBeginsAChunkIsTakenAsIt) {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  // Manifest pages of 250 cut at the chunks (6, 64, 64, 64, 52 for the second page), a short part completed
  // by the next, parts longer than a chunk or off its start (moved file by file), empty parts.
  const std::vector<std::vector<std::size_t>> cuts = {{58, 64, 64, 64, 6, 64, 64, 64, 52, 12},
                                                      {10, 54, 64, 3},
                                                      {100, 28, 5},
                                                      {0, 64, 0, 3, 0},
                                                      {63, 2, 63},
                                                      {}};
  for (const auto& sizes : cuts) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    std::vector<TransferFile> files;
    TransferFileParts parts;
    std::vector<std::pair<std::size_t, const TransferFile*>> taken;  // where a part should stay as it is
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      // Numbering from zero and keeping the tail lets ids run on across parts: after a part of 10,
      // the next begins at "f10".
      std::vector<TransferFile> numbered = numberedFiles(at + size);
      std::vector<TransferFile> part;
      // The reserve must come before the assign. In the cut {10, 54, 64, 3} the first part has
      // room for the following 54 files, so they can be appended without reallocating and its 10
      // files keep their address.
      part.reserve(std::max(size, kChunk));  // as offered items are read: room for the rest of the chunk
      part.assign(numbered.begin() + static_cast<std::ptrdiff_t>(at), numbered.end());
      files.insert(files.end(), part.begin(), part.end());
      // A part can be adopted when it starts on a chunk boundary, holds something and fits in one
      // chunk. For {100, 28, 5} that leaves just the 5 at index 128; for {63, 2, 63} just the
      // first 63. The address is noted before the move below, which hands over the vector's buffer
      // without changing it.
      if (at % kChunk == 0 && size > 0 && size <= kChunk) taken.emplace_back(at, part.data());
      parts.push_back(std::move(part));
      at += size;
    }
    const TransferFiles list(std::move(parts));
    ASSERT_EQ(list.size(), files.size());
    EXPECT_TRUE(list == files);
    // Equal addresses show that the files were neither copied nor moved, which comparing content
    // could not tell.
    for (const auto& [index, data] : taken) EXPECT_EQ(&list[index], data) << index;
  }
}

TEST(TransferFileList, BuilderFillsTheChunksInPlace) {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  // The pairs are files added and files announced. The announced number is a hint about room, not
  // a limit: 197 files with 10 announced and 70 with 500 must both give the right list.
  for (const auto& [count, expected] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {1, 1}, {kChunk, kChunk}, {kChunk + 1, kChunk + 1}, {3 * kChunk + 5, 10}, {70, 500}}) {
    SCOPED_TRACE(::testing::Message() << count << " of " << expected << " expected");
    const std::vector<TransferFile> files = numberedFiles(count);
    TransferFileListBuilder builder(expected);
    std::vector<const TransferFile*> placed;
    for (const TransferFile& file : files) {
      // add puts a new file at the end and returns a reference for filling it in place. It is
      // filled at once, because a later add may move the file when too little room was announced.
      TransferFile& added = builder.add();
      added = file;
      placed.push_back(&added);
    }
    EXPECT_EQ(builder.size(), count);
    // The builder is given up here and must not be used again, which is why its size is checked
    // beforehand.
    const TransferFileList list = std::move(builder).finish();
    EXPECT_TRUE(*list == files);
    if (count > expected) continue;  // a chunk given too little room grew, moving its files
    // With enough room announced, the addresses handed out by add are still those of the finished
    // list, so finish moves no files.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(&(*list)[i], placed[i]) << i;
  }
}

TEST(TransferFileList, OfferedItemsArePartedWhereTheListsChunksBegin) {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  json::array items;
  for (const TransferFile& file : numberedFiles(250)) items.push_back(file.toManifestJson());
  // The number is the place of the first item in the whole list. At 250, the last chunk already
  // holds 250 - 192 = 58 files, so a part of 6 completes it, three full chunks follow and 52
  // remain. At 63 a single file completes the chunk. Parts cut this way can be taken over by the
  // list without moving files.
  for (const auto& [first, sizes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {0, {64, 64, 64, 58}}, {250, {6, 64, 64, 64, 52}}, {kChunk - 1, {1, 64, 64, 64, 57}}}) {
    SCOPED_TRACE(first);
    const TransferFileParts parts = TransferTask::offeredFiles(items, first);
    std::vector<std::size_t> got;
    std::vector<std::string> ids;
    for (const auto& part : parts) {
      got.push_back(part.size());
      for (const TransferFile& file : part) ids.push_back(file.id);
    }
    EXPECT_EQ(got, sizes);
    ASSERT_EQ(ids.size(), 250u);
    // The ids show that cutting keeps the items in order and loses none at the seams.
    EXPECT_EQ(ids.front(), "f0");
    EXPECT_EQ(ids.back(), "f249");
  }
  // One item that is not an object makes the whole call fail; the 250 good items before it do not
  // give a partial result.
  items.push_back(json::value(3));
  EXPECT_EQ(formatErrorCode([&] { TransferTask::offeredFiles(items); }), "invalid_files");
}

TEST(TransferFileList, EditChangesOnlyTheNamedFilesAndSharesTheRest) {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  // With chunks of 64 this is 259 files in five chunks, the last holding three.
  const std::vector<TransferFile> files = numberedFiles(4 * kChunk + 3);
  const TransferFileList base = makeTransferFileList(files);

  // Nothing taken for a change: the very same list comes back.
  TransferFileEdit untouched(base);
  EXPECT_FALSE(untouched.changed());
  EXPECT_EQ(untouched.finish().get(), base.get());

  TransferFileEdit edit(base);
  // change returns a reference into the edit's own version of the chunk, leaving the base list's
  // chunk alone. Index 69 lies in chunk 1, as does index 70 below, so both changes must land in
  // the same replaced chunk.
  edit.change(kChunk + 5).acknowledgedBytes = 7;
  edit.change(kChunk + 6).disposition = TransferFileDisposition::completed;  // same chunk again
  edit.change(4 * kChunk + 2).sha256 = "ab";                                 // the short last chunk
  EXPECT_TRUE(edit.changed());
  // Reading through the edit must prefer its changed chunks, or a caller that reads and updates a
  // count twice would lose the first update.
  EXPECT_EQ(edit[kChunk + 5].acknowledgedBytes, 7);  // the edit reads its own changes
  const TransferFileList changed = edit.finish();

  std::vector<TransferFile> expected = files;
  expected[kChunk + 5].acknowledgedBytes = 7;
  expected[kChunk + 6].disposition = TransferFileDisposition::completed;
  expected[4 * kChunk + 2].sha256 = "ab";
  EXPECT_EQ(changed->toVector(), expected);
  EXPECT_EQ(base->toVector(), files);  // the base list never changes
  EXPECT_FALSE(*changed == *base);
  // Chunks 1 and 4 were changed and are no longer shared; 0, 2 and 3 must be the base list's own
  // chunks. This keeps the cost of a small change tied to the chunks it touches.
  for (std::size_t chunk = 0; chunk <= 4; ++chunk) {
    EXPECT_EQ(changed->sharesChunk(*base, chunk), chunk != 1 && chunk != 4) << chunk;
  }

  // A later change starts from the finished list; the finished list stays as it was.
  edit.change(0).name = "renamed";
  const TransferFileList again = edit.finish();
  EXPECT_EQ((*again)[0].name, "renamed");
  EXPECT_EQ((*again)[kChunk + 5].acknowledgedBytes, 7);
  // finish leaves the edit usable, but the chunks it handed out now belong to a published list.
  // Renaming file 0 has to work on a fresh chunk or it would show up here.
  EXPECT_EQ((*changed)[0].name, files[0].name);

  // Equal content in different chunks compares equal; a change back makes the lists equal again.
  TransferFileEdit undo(changed);
  undo.change(kChunk + 5) = files[kChunk + 5];
  undo.change(kChunk + 6) = files[kChunk + 6];
  undo.change(4 * kChunk + 2) = files[4 * kChunk + 2];
  EXPECT_TRUE(*undo.finish() == *base);

  // The size itself is one past the last file, and change checks its bounds before handing out a
  // reference.
  TransferFileEdit outside(base);
  EXPECT_THROW(outside.change(files.size()), std::out_of_range);
}

// A sum kept by chunk: each refresh derives exactly the chunks the list replaced or whose stamp moved.
TEST(TransferFileList, AChunkCacheDerivesOnlyTheChunksThatChanged) {
  constexpr std::size_t kChunk = TransferFiles::kChunkFiles;
  // 193 files make four chunks, the last with a single file.
  TransferFileList files = makeTransferFileList(numberedFiles(3 * kChunk + 1));
  FileChunkStamps stamps;
  FileChunkCache<std::int64_t> cache;
  std::vector<std::size_t> derived;
  // Runs the cache over the current list, noting the chunks it asks for in order, and returns the
  // total over the kept sums. It captures files by reference, so replacing the list below affects
  // the next call. begin and end are file indexes with end excluded.
  const auto refresh = [&] {
    derived.clear();
    cache.refresh(files, &stamps, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
      derived.push_back(chunk);
      std::int64_t sum = 0;
      for (std::size_t i = begin; i < end; ++i) sum += (*files)[i].acknowledgedBytes;
      return sum;
    });
    std::int64_t total = 0;
    for (const std::int64_t sum : cache.values()) total += sum;
    return total;
  };
  using Chunks = std::vector<std::size_t>;
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(derived, (Chunks{0, 1, 2, 3}));
  // Neither the list nor the stamps have moved, so the kept sums are reused and nothing is
  // derived.
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(derived, Chunks{});

  TransferFileEdit edit(files);
  edit.change(kChunk + 1).acknowledgedBytes = 5;
  edit.change(3 * kChunk).acknowledgedBytes = 7;
  files = edit.finish();
  // Files 65 and 192 lie in chunks 1 and 3. Their new sums 5 and 7 join the kept zeros of chunks 0
  // and 2 to give 12.
  EXPECT_EQ(refresh(), 12);
  EXPECT_EQ(derived, (Chunks{1, 3}));

  // mark takes a file index, not a chunk: 131 falls in chunk 2. The list is unchanged, so the
  // stamp alone causes the derivation; this serves values that depend on something outside the
  // list.
  stamps.mark(2 * kChunk + 3);
  // A refresh is needed between marks: it brings the cache up to date, so the next check sees just
  // the effect of the next mark.
  refresh();
  EXPECT_EQ(derived, Chunks{2});
  stamps.markAll();
  refresh();
  EXPECT_EQ(derived, (Chunks{0, 1, 2, 3}));
  stamps.mark(5);  // a stamp after markAll still moves only its chunk
  refresh();
  EXPECT_EQ(derived, Chunks{0});
  // Clearing forgets the sums, not the files, so the next refresh derives all four chunks and
  // reaches 12 again.
  cache.clear();
  EXPECT_EQ(refresh(), 12);
  EXPECT_EQ(derived, (Chunks{0, 1, 2, 3}));
  // A list of another length, even one sharing its first chunks, is derived whole.
  files = makeTransferFileList(numberedFiles(kChunk + 2));
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(derived, (Chunks{0, 1}));
}

TEST(TransferFileList, TasksWithEditedListsCompareByContent) {
  const TransferTask t = makeTask(numberedFiles(TransferFiles::kChunkFiles + 1));
  TransferFileEdit edit(t.files);
  edit.change(3).acknowledgedBytes = 50;
  // Passing the old updatedAt leaves the files as the one difference, so the inequality below
  // cannot come from the time stamp.
  const TransferTask changed = t.copyWith({.files = edit.finish()}, t.updatedAt);
  EXPECT_NE(changed, t);
  EXPECT_EQ(changed.acknowledgedBytes(), 50);
  EXPECT_EQ(t.acknowledgedBytes(), 0);
  TransferTask rebuilt = changed;
  // Copying the files out and building a new list gives separate chunks with equal content. The
  // tasks must still be equal, so comparison may not stop at differing pointers.
  rebuilt.files = makeTransferFileList(changed.fileList().toVector());
  EXPECT_EQ(rebuilt, changed);
}

TEST(TransferTaskFigures, DerivedByteCounts) {
  using F = TransferFileDisposition;
  // Two of the five files have an unavailable source, c (30) and d (20), which gives 50
  // unavailable bytes and leaves 240 - 50 = 190 transferable.
  const TransferTask t =
      makeTask({makeFile("a", 100, 100, F::completed), makeFile("b", 50, 10, F::partial),
                makeFile("c", 30, 0, F::sourceDeleted), makeFile("d", 20, 5, F::sourceChanged),
                makeFile("e", 40, 40, F::deduplicated)});
  EXPECT_EQ(t.totalBytes(), 240);
  EXPECT_EQ(t.unavailableBytes(), 50);
  EXPECT_EQ(t.unavailableCount(), 2);
  EXPECT_EQ(t.transferableBytes(), 190);
  EXPECT_EQ(t.acknowledgedBytes(), 155);
  // File d had 5 bytes acknowledged before its source changed. They count among the 155
  // acknowledged bytes but not here: 155 - 5 = 150.
  EXPECT_EQ(t.transferableAcknowledgedBytes(), 150);
  // The 40 bytes come from the deduplicated file. The unavailable files are not counted as skipped
  // bytes.
  EXPECT_EQ(t.skippedBytes(), 40);
  // Progress is measured against all bytes, unavailable ones included, so it does not divide by
  // 190.
  EXPECT_DOUBLE_EQ(t.progress(), 155.0 / 240.0);
  // A total of zero would mean dividing by zero; such a task counts as done, whether it has no
  // files or just empty ones.
  EXPECT_DOUBLE_EQ(makeTask().progress(), 1.0);
  EXPECT_DOUBLE_EQ(makeTask({makeFile("a", 0), makeFile("b", 0)}).progress(), 1.0);
  // Sums saturate instead of overflowing.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(makeTask({makeFile("a", max), makeFile("b", max)}).totalBytes(), max);
}

TEST(TransferTaskLabels, StatusLabelTable) {
  using S = TransferTaskStatus;
  struct Case {
    S status;
    const char* outgoing;
    const char* incoming;
  };
  const Case cases[] = {
      {S::preparing, "Preparing files", "Preparing to receive"},
      {S::waitingConnection, "Waiting for device", "Waiting for device"},
      {S::waitingReceiver, "Waiting for confirmation", "Waiting for your confirmation"},
      {S::deduplicating, "Checking for identical files", "Checking for identical files"},
      {S::connecting, "Connecting over local network", "Connecting over local network"},
      {S::transferring, "Sending", "Receiving"},
      {S::paused, "Paused", "Paused"},
      {S::incomplete, "Incomplete", "Incomplete"},
      {S::verifying, "Verifying", "Verifying"},
      {S::saving, "Saving", "Saving"},
      {S::completed, "Completed", "Completed"},
      {S::canceled, "Canceled", "Canceled"},
      {S::failed, "Send failed", "Receive failed"},
  };
  // The same task is asked twice, with the direction changed in between: the label is derived on
  // each call, not stored. Preparing, waitingReceiver, transferring and failed read differently
  // for the two sides.
  for (const Case& c : cases) {
    TransferTask t = makeTask();
    t.status = c.status;
    EXPECT_EQ(t.statusLabel(), c.outgoing);
    t.direction = TransferDirection::incoming;
    EXPECT_EQ(t.statusLabel(), c.incoming);
  }
}

TEST(TransferTaskLabels, SpecialCasesAndTitles) {
  TransferTask t = makeTask();
  // Delivery when available changes the waiting label for the sender alone; the receiver still has
  // to confirm and keeps the usual text.
  t.deliveryMode = TransferDeliveryMode::whenAvailable;
  EXPECT_EQ(t.statusLabel(), "Waiting for receiving device");
  t.direction = TransferDirection::incoming;
  EXPECT_EQ(t.statusLabel(), "Waiting for your confirmation");
  EXPECT_EQ(t.displayTitle(), "From Laptop");

  TransferTask busy = makeTask();
  busy.status = TransferTaskStatus::waitingConnection;
  busy.errorMessage = "Receiver busy";
  EXPECT_TRUE(busy.waitingForBusyReceiver());
  EXPECT_EQ(busy.statusLabel(), "Receiver busy");
  EXPECT_EQ(busy.displayTitle(), "Send to Laptop");
  // The busy state is recognized by the exact message. One added full stop turns it off, and the
  // label falls back to the general one for waitingConnection.
  busy.errorMessage = "Receiver busy.";
  EXPECT_FALSE(busy.waitingForBusyReceiver());
  EXPECT_EQ(busy.statusLabel(), "Waiting for device");
  busy.errorMessage = "Receiver busy";
  // With the right message restored, the direction alone now rules it out: only a sender can be
  // waiting for a busy receiver.
  busy.direction = TransferDirection::incoming;
  EXPECT_FALSE(busy.waitingForBusyReceiver());
}

TEST(TransferTaskLabels, CanContinue) {
  using S = TransferTaskStatus;
  for (int i = 0; i <= static_cast<int>(S::failed); ++i) {
    TransferTask t = makeTask();
    t.status = static_cast<S>(i);
    const bool expected = t.status == S::paused || t.status == S::waitingConnection ||
                          t.status == S::waitingReceiver || t.status == S::incomplete ||
                          t.status == S::failed;
    EXPECT_EQ(t.canContinue(), expected) << i;
    // Continuing is up to the sender, so an incoming task refuses in each status, including those
    // allowed above.
    t.direction = TransferDirection::incoming;
    EXPECT_FALSE(t.canContinue());
  }
}

TEST(TransferTaskJson, StoredFormRoundTrip) {
  TransferTask t = makeTask({makeFile("task-1-0", 10, 4, TransferFileDisposition::partial)});
  // Fields that default to empty or unset get values here, so that one left out of the JSON would
  // make the round trip unequal.
  t.destinationDeviceKey = "dk";
  t.errorMessage = "Connection interrupted. Waiting for the device to reconnect.";
  t.deliveryMode = TransferDeliveryMode::whenAvailable;
  t.destinationFolderId = "folder-1";
  t.destinationFolderName = "Inbox";
  t.status = TransferTaskStatus::paused;
  const json::object j = t.toJson();
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "createdAt", "updatedAt", "destinationInstanceId",
                                            "destinationName", "destinationDeviceKey",
                                            "destinationIdentityPublicKey", "status", "files", "direction",
                                            "saveDirectory", "errorMessage", "manifestDigest", "deliveryMode",
                                            "destinationFolderId", "destinationFolderName"}));
  // saveDirectory was not set and is stored as null, like the unset optionals of a file.
  EXPECT_TRUE(j.at("saveDirectory").is_null());
  EXPECT_EQ(j.at("status"), "paused");
  EXPECT_EQ(j.at("deliveryMode"), "when_available");
  EXPECT_EQ(TransferTask::fromJson(parseObject(json::serialize(j))), t);
}

TEST(TransferTaskJson, MissingOptionalKeysAndFailures) {
  // These are the keys a stored task must have. The times carry no zone suffix and differ in
  // precision, and both are accepted.
  const char* minimal =
      R"({"taskId": "t", "createdAt": "2026-12-16T10:05:03.123", "updatedAt": "2026-12-16T10:05:04",
    "destinationInstanceId": "i", "destinationName": "n", "files": []})";
  const TransferTask t = TransferTask::fromJson(parseObject(minimal));
  EXPECT_EQ(t.status, TransferTaskStatus::incomplete);
  EXPECT_EQ(t.direction, TransferDirection::outgoing);
  EXPECT_EQ(t.deliveryMode, TransferDeliveryMode::immediate);
  EXPECT_EQ(t.manifestDigest, "");
  EXPECT_EQ(t.destinationDeviceKey, "");
  EXPECT_EQ(t.errorMessage, std::nullopt);
  EXPECT_TRUE(t.fileList().empty());

  json::object capitals = parseObject(minimal);
  // An unknown direction name is read leniently as outgoing, whereas a value of the wrong type,
  // such as the status true below, is an error.
  capitals["direction"] = "INCOMING";
  EXPECT_EQ(TransferTask::fromJson(capitals).direction, TransferDirection::outgoing);

  struct Case {
    const char* key;
    json::value value;  // null removes the key
    const char* code;
  };
  // A date without a time is refused, as is plain text. Failures inside a file come through with
  // the file's own code, such as missing_name. The two sizes are valid one by one, but the largest
  // 64-bit value plus 1 overflows, so loading refuses a total that totalBytes would merely cap.
  const Case cases[] = {
      {"taskId", nullptr, "missing_task_id"},
      {"createdAt", nullptr, "missing_created_at"},
      {"createdAt", "yesterday", "invalid_created_at"},
      {"updatedAt", "2026-12-16", "invalid_updated_at"},
      {"destinationName", 5, "invalid_destination_name"},
      {"files", nullptr, "missing_files"},
      {"files", json::parse(R"({"a": 1})"), "invalid_files"},
      {"files", json::parse(R"([1])"), "invalid_files"},
      {"files", json::parse(R"([{"id": "x"}])"), "missing_name"},
      {"files", json::parse(R"([{"id": "a", "name": "a", "localPath": "", "size": 9223372036854775807},
                               {"id": "b", "name": "b", "localPath": "", "size": 1}])"),
       "invalid_total_size"},
      {"status", true, "invalid_status"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the minimal task, so one change cannot hide or cause
    // the failure of the next.
    json::object o = parseObject(minimal);
    if (c.value.is_null()) {
      o.erase(c.key);
    } else {
      o[c.key] = c.value;
    }
    EXPECT_EQ(formatErrorCode([&] { TransferTask::fromJson(o); }), c.code) << c.key;
  }
}

TEST(TransferTaskIncoming, FromManifestHeader) {
  // Later than kT0 and unlike the header's creation time, so the checks can tell which time ended
  // up in which field.
  const DateTime now = kT0 + seconds{60};
  // The first item spells out its optional keys, partly as null, and carries an index that the
  // file reader does not need; the second leaves them out. Both styles must be read.
  const json::object header = parseObject(R"({
    "taskId": "task-9", "createdAt": "2026-12-16T10:05:03Z", "manifestDigest": "abc",
    "deliveryMode": "when_available", "destinationFolderId": "f1", "destinationFolderName": "Inbox",
    "files": [{"index": 0, "id": "task-9-0", "name": "a.txt", "size": 3, "mimeType": "text/plain",
               "sha256": "", "fingerprint": "", "modifiedAt": 5, "sourceDisposition": "available",
               "relativePath": null, "resourceGroupId": null, "resourceRole": null},
              {"index": 1, "id": "task-9-1", "name": "b.txt", "size": 4, "sourceDisposition": "source_deleted"}]})");
  const TransferTask t = TransferTask::fromIncomingManifest(header, "inst-a", "Desk", now, "dk", "pk");
  EXPECT_EQ(t.taskId, "task-9");
  EXPECT_EQ(t.createdAt, *parseIsoDateTime("2026-12-16T10:05:03Z"));
  // The creation time comes from the sender, while the update time is the moment of arrival on
  // this side.
  EXPECT_EQ(t.updatedAt, now);
  // For an incoming task the destination fields hold the peer that sent it, which is why the title
  // reads "From".
  EXPECT_EQ(t.destinationInstanceId, "inst-a");
  EXPECT_EQ(t.destinationName, "Desk");
  EXPECT_EQ(t.destinationDeviceKey, "dk");
  EXPECT_EQ(t.destinationIdentityPublicKey, "pk");
  EXPECT_EQ(t.status, TransferTaskStatus::waitingReceiver);
  EXPECT_EQ(t.direction, TransferDirection::incoming);
  EXPECT_EQ(t.deliveryMode, TransferDeliveryMode::whenAvailable);
  EXPECT_EQ(t.destinationFolderId, "f1");
  EXPECT_EQ(t.destinationFolderName, "Inbox");
  EXPECT_EQ(t.manifestDigest, "abc");
  ASSERT_EQ(t.fileList().size(), 2u);
  EXPECT_EQ(t.fileList()[0].mimeType, "text/plain");
  EXPECT_EQ(t.fileList()[1].disposition, TransferFileDisposition::sourceDeleted);
  EXPECT_TRUE(t.fileList()[1].skipped);
  // b.txt, whose source was deleted, contributes its 4 bytes; the 3 bytes of a.txt remain
  // transferable.
  EXPECT_EQ(t.unavailableBytes(), 4);
  EXPECT_EQ(t.fileList()[0].outputName, "a.txt");

  // As an offer not yet planned: the same task, with no output name settled.
  const TransferTask offer = TransferTask::fromIncomingOffer(header, "inst-a", "Desk", now, "dk", "pk");
  TransferFileEdit named(offer.files);
  // Filling in the names by hand must make the offer equal to the manifest's task, which shows
  // that output names are the sole difference. The deleted file gets one too. Using the same now
  // keeps updatedAt equal.
  for (std::size_t i = 0; i < named.size(); ++i) named.change(i).outputName = t.fileList()[i].name;
  EXPECT_EQ(offer.copyWith({.files = named.finish()}, now), t);
  EXPECT_FALSE(offer.fileList()[0].outputName);

  // A missing or unparsable creation time gives now; missing files give none; keys default to empty.
  const TransferTask bare = TransferTask::fromIncomingManifest(
      parseObject(R"({"taskId": "t", "createdAt": "soon"})"), "i", "n", now);
  // "soon" is tolerated here, whereas a stored task with an unreadable creation time is refused
  // with invalid_created_at.
  EXPECT_EQ(bare.createdAt, now);
  EXPECT_TRUE(bare.fileList().empty());
  EXPECT_EQ(bare.destinationDeviceKey, "");
  EXPECT_EQ(bare.deliveryMode, TransferDeliveryMode::immediate);
  // The task id has no fallback: without it the header is refused, however lenient the other keys
  // are.
  EXPECT_EQ(formatErrorCode(
                [&] { TransferTask::fromIncomingManifest(parseObject(R"({"files": []})"), "i", "n", now); }),
            "missing_task_id");
}

}  // namespace
}  // namespace marrobel

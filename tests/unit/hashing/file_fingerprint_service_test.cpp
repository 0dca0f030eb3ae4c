/*
 * Checks the service that computes sample and probe fingerprints of files, and the caches around
 * it. A source is looked up in memory, then in the task repository, and only then read from its
 * file; new records wait in memory as unsaved until a flush or a persisting call stores them.
 * Tests write pattern files into a temporary directory and run each coroutine to its end on the
 * fixture's io_context. Several plant a made-up fingerprint: getting it back proves that a cache
 * answered. The last test covers hashing a source again on resume.
 */
#include "app/services/hashing/file_fingerprint_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>

#include "app/platform/preference_store.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "unit/hashing/hashing_test_support.hpp"

#include "app/services/hashing/imports.hpp"
namespace marrobel {
using namespace marrobel::hashing;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::runToEnd;

// Computed by fingerprint_vectors.py (beside this file) from the format alone, over patternBytes content.
struct Vector {
  // Length of the content and the size given to the service. The table sits on and beside 65536
  // and 131072. Up to 4096 bytes both kinds have the same digest and differ only in the prefix;
  // from 5000 on the digests differ as well.
  std::size_t size;
  const char* sample;
  const char* probe;
};
const Vector kVectors[] = {
    {0, "sample-sha256-v3:9d908ecfb6b256def8b49a7c504e6c889c4b0e41fe6ce3e01863dd7b61a20aa0",
     "probe-sha256-v1:9d908ecfb6b256def8b49a7c504e6c889c4b0e41fe6ce3e01863dd7b61a20aa0"},
    {1, "sample-sha256-v3:d9f0cec92ab4a6bb7248f8c39a64034c13a383c6485ed6a67c485eed6ddc7040",
     "probe-sha256-v1:d9f0cec92ab4a6bb7248f8c39a64034c13a383c6485ed6a67c485eed6ddc7040"},
    {100, "sample-sha256-v3:44244bc12289e539ca504be7e4e9c07772f2d11125a9fdd7f80e5633e9ef8b33",
     "probe-sha256-v1:44244bc12289e539ca504be7e4e9c07772f2d11125a9fdd7f80e5633e9ef8b33"},
    {4096, "sample-sha256-v3:60ad75979bb5967f29194f2d98bf753e73db5d29a54d4f696b5babf6d1d9450b",
     "probe-sha256-v1:60ad75979bb5967f29194f2d98bf753e73db5d29a54d4f696b5babf6d1d9450b"},
    {5000, "sample-sha256-v3:822c31ab31e3269c90529a8c5f0e891f4ae1e19aa230d95ca0a70e4598abc24f",
     "probe-sha256-v1:150c0b301ee012c84fbede12b079a4f2a315b5b33142a5fcef149ed5a3a6f1f6"},
    {65535, "sample-sha256-v3:56437cb3adc89951f1ca98c1648d68649f6c1428fb681cd54829b03ee6fbb816",
     "probe-sha256-v1:c336802efe7a275825e26c55e82fd56ea0361b5802b56089c03f8d1af8cf5249"},
    {65536, "sample-sha256-v3:75b7bd479931d9566b8b18c123f0b6a92fd7c56cd47f2e0b1e7fa7b870f84d15",
     "probe-sha256-v1:a3d24e6f0f91de12898bc57d46ef056d44badc6c125576f722112f209d54edc0"},
    {65537, "sample-sha256-v3:534647d79eb7abb7b64dc5806946c20aa32d1e12793da8f560735e4970d1fd59",
     "probe-sha256-v1:a9f8828b7538dc4ff158b4ae2805b4f17f2403f091cf2524c343639d98783e50"},
    {131071, "sample-sha256-v3:eaabfa61110dc20027f72b78fb0d563471e5bf7c22a8dee4b18bb666f6686217",
     "probe-sha256-v1:66d374ed68daf59b97d3f1dad8a5c52f1bec3771b631e3aa9a62ac12129916e8"},
    {131072, "sample-sha256-v3:1415b2f2c71ca596168127cdb70d14109e6bfe64810858413ee25903924ced19",
     "probe-sha256-v1:8adff1b24964f84ee361ed189d25f0463cccbcac437ed59677f2f3943dcf99ea"},
    {131073, "sample-sha256-v3:85a28e52dda1dd45e350a7702584b01edd8d08b776a226952381d3228a0f69bb",
     "probe-sha256-v1:223c3cd3a9cdaef27bc8822170babc811d1da35db93d5a0058d605a8f42c2eb1"},
    {200000, "sample-sha256-v3:1e3b9882301f2a073dcfee95fe9588951fd29e8b74a41b7f0bbb417abe6287b2",
     "probe-sha256-v1:3235f1737f6014019305e4af50cacf47e83e970e5fe0e00be5b54195e427d77f"},
};

// Well formed but made up, so it can only come back from a cache and not from reading a file.
const std::string kFakeSample = "sample-sha256-v3:" + std::string(64, 'a');

// A reader that counts closes and can be told to fail its reads.
class CountingReader final : public SourceReader {
 public:
  explicit CountingReader(std::shared_ptr<SourceReader> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Bytes> read(std::size_t count) override { return inner_->read(count); }
  boost::asio::awaitable<std::size_t> readInto(std::span<std::uint8_t> buffer) override {
    return inner_->readInto(buffer);
  }
  boost::asio::awaitable<void> setPosition(std::int64_t position) override {
    return inner_->setPosition(position);
  }
  boost::asio::awaitable<int> readByte() override { return inner_->readByte(); }
  boost::asio::awaitable<void> close() override {
    // This method is no coroutine itself: the count goes up when close() is called, even before
    // the result is awaited.
    ++closes;
    return inner_->close();
  }
  int closes = 0;

 private:
  std::shared_ptr<SourceReader> inner_;
};

class FingerprintServiceTest : public ::testing::Test {
 protected:
  // The repository has to be loaded before use; a flush into one that was not loaded throws, as a
  // test below shows.
  FingerprintServiceTest() { runToEnd(io, store->load()); }
  ~FingerprintServiceTest() override {
    // Runs what dispose() may still have queued while all members exist. restart() comes first
    // because a context that has run out of work stays stopped, and run() would return at once.
    store->dispose();
    io.restart();
    io.run();
  }

  // The same size and seed give the same bytes, so a test can build the expected content again
  // without reading the file.
  std::string file(const std::string& name, std::size_t size, std::size_t seed = 0) {
    auto path = dir / name;
    testing::writeBytes(path, testing::patternBytes(size, seed));
    return path.string();
  }
  std::vector<std::optional<std::string>> compute(std::vector<SourceFingerprintInput> inputs,
                                                  FileFingerprintService::Progress progress = {},
                                                  bool persist = true, bool verify = true) {
    return runToEnd(io, service.computeSources(std::move(inputs), 4, std::move(progress), persist, verify));
  }
  // Asks the repository directly, past the service's memory, for an exact match of path, size and
  // time. The map is keyed by path and empty when nothing matches.
  std::unordered_map<std::string, std::string> stored(const std::string& path, std::int64_t size,
                                                      std::int64_t modifiedAt) {
    return runToEnd(io, store->findFingerprints({FingerprintLookup{path, size, modifiedAt}}));
  }
  std::shared_ptr<CountingReader> openCounting(const std::string& path) {
    auto inner = runToEnd(io, sources.open(path));
    return std::make_shared<CountingReader>(inner);
  }

  boost::asio::io_context io;
  ManualClock clock{io};
  testing::TempDir dir;
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(io.get_executor());
  SourceFileService sources{MethodChannel(bus, "marrobel/source_documents")};
  Sha256Service sha256;  // in-process
  std::unique_ptr<TaskRepository> store = std::make_unique<TaskRepository>(
      PreferenceStore::open(dir / "preferences.json"), dir / "support" / "marrobel.sqlite", clock);
  // Comes last because it is built from the store, sources and hasher above and is destroyed
  // before them.
  FileFingerprintService service{*store, sources, sha256};
};

TEST_F(FingerprintServiceTest, MatchesIndependentVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.size);
    std::string path = file("v" + std::to_string(v.size), v.size);
    // Time 0 means unknown, which keeps the input out of both caches: every computation below
    // really reads the file.
    SourceFingerprintInput input{path, static_cast<std::int64_t>(v.size), 0};
    EXPECT_EQ(compute({input}), std::vector<std::optional<std::string>>{v.sample});
    EXPECT_EQ(runToEnd(io, service.computeProbeSources({input}, 2)),
              std::vector<std::optional<std::string>>{v.probe});
    auto reader = openCounting(path);
    EXPECT_EQ(runToEnd(io, FileFingerprintService::fingerprintOpenedSource(*reader, input.size)), v.sample);
    // The test opened this reader itself and therefore closes it.
    runToEnd(io, reader->close());
    Bytes content = testing::patternBytes(v.size);
    // Only contents of 1 to 65536 bytes can be fingerprinted from memory. An empty file and
    // anything larger give none, although the service has a fingerprint for them.
    if (v.size >= 1 && v.size <= 65536) {
      EXPECT_EQ(FileFingerprintService::fingerprintFromWholeSmallFile(content), v.sample);
    } else {
      EXPECT_EQ(FileFingerprintService::fingerprintFromWholeSmallFile(content), std::nullopt);
    }
    EXPECT_TRUE(FileFingerprintService::isSampleFingerprint(v.sample));
    EXPECT_TRUE(FileFingerprintService::isProbeFingerprint(v.probe));
    EXPECT_FALSE(FileFingerprintService::isSampleFingerprint(v.probe));
  }
  // Hex digits must be lower case and exactly 64; the next check adds one digit too many.
  std::string upper = "sample-sha256-v3:" + std::string(64, 'A');
  EXPECT_FALSE(FileFingerprintService::isSampleFingerprint(upper));
  EXPECT_FALSE(FileFingerprintService::isSampleFingerprint(kFakeSample + "0"));
}

TEST_F(FingerprintServiceTest, IdenticalInputsAreComputedOnceAndProgressCounts) {
  std::string path = file("dup", 1000);
  SourceFingerprintInput input{path, 1000, 0};
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  auto results = compute({input, input},
                         [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]);
  // The second input receives the result computed for the first.
  EXPECT_EQ(results[0], results[1]);
  // One input was pending after the cache passes; one computation then brought it to 2 of 2.
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
}

TEST_F(FingerprintServiceTest, ProbesAndScansKeepInputOrderAndGiveNoneForUnreadableSources) {
  std::string a = file("a", 5000);
  std::string b = file("b", 4096, 3);
  std::string missing = (dir / "missing").string();
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  // The unreadable source stands in the middle, so the test shows that it leaves a gap at its own
  // index and neither shifts nor fails the others.
  auto probes = runToEnd(io, service.computeProbeSources({{a, 5000, 0}, {missing, 10, 0}, {b, 4096, 0}}, 2,
                                                         [&](std::size_t done, std::size_t total) {
                                                           progress.emplace_back(done, total);
                                                         }));
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0], kVectors[4].probe);
  EXPECT_EQ(probes[1], std::nullopt);
  EXPECT_TRUE(probes[2] && FileFingerprintService::isProbeFingerprint(*probes[2]));
  // Progress counts the unreadable source as done too, otherwise it would stop at 2 of 3.
  EXPECT_EQ(progress.back(), (std::pair<std::size_t, std::size_t>{3, 3}));

  // A folder scan takes size and time from the status, caches in memory and leaves the store alone.
  FileStat status = statPath(a);
  auto scanned = runToEnd(io, service.computeMany({FingerprintInput{a, status}}));
  EXPECT_EQ(scanned, std::vector<std::optional<std::string>>{kVectors[4].sample});
  EXPECT_EQ(service.memoryRecord(a), (FingerprintRecord{a, 5000, status.modifiedMs, kVectors[4].sample}));
  // The scan's record still waits for a flush, which is why the store has nothing for it yet.
  EXPECT_EQ(service.unsavedCount(), 1u);
  EXPECT_TRUE(stored(a, 5000, status.modifiedMs).empty());
}

TEST_F(FingerprintServiceTest, UnknownTimeIsNeverCached) {
  std::string path = file("untimed", 500);
  // Zero and negative times both count as unknown: without a usable time a later change of the
  // file could not be noticed.
  for (std::int64_t modifiedAt : {0, -5}) {
    compute({{path, 500, modifiedAt}});
    EXPECT_FALSE(service.memoryRecord(path));
    EXPECT_EQ(service.unsavedCount(), 0u);
    EXPECT_TRUE(stored(path, 500, modifiedAt).empty());
  }
  service.rememberSource(path, 500, 0, kFakeSample);
  // Here the time is fine, but an empty fingerprint is not worth remembering either.
  service.rememberSource(path, 500, 9, "");
  EXPECT_FALSE(service.memoryRecord(path));
  EXPECT_EQ(service.unsavedCount(), 0u);
}

TEST_F(FingerprintServiceTest, MemoryCacheCountsOnlyForTheExactSizeAndTime) {
  std::string path = file("cached", 700);
  service.rememberSource(path, 700, 5, kFakeSample);
  // A hit needs only the input's size and time to equal the record's. The file is not consulted,
  // or its real fingerprint would come back.
  EXPECT_EQ(compute({{path, 700, 5}}, {}, false), std::vector<std::optional<std::string>>{kFakeSample});
  // One step in time is enough to make the record useless, so the file is read.
  auto fresh = compute({{path, 700, 6}}, {}, false, false);
  ASSERT_TRUE(fresh[0]);
  EXPECT_NE(*fresh[0], kFakeSample);
  // Memory holds one record per path; the new one has taken the place of the record for time 5.
  EXPECT_EQ(service.memoryRecord(path), (FingerprintRecord{path, 700, 6, *fresh[0]}));
}

TEST_F(FingerprintServiceTest, PersistentCacheIsReadForExactMatchesAndWrittenOnPersist) {
  std::string path = file("persisted", 900);
  std::string probe = "probe-sha256-v1:" + std::string(64, 'b');
  std::string other = (dir / "other").string();
  // The first row is of the sample kind and the second a probe, which a sample computation must
  // not return.
  runToEnd(io, store->upsertFingerprints(
                   {FingerprintRecord{path, 900, 7, kFakeSample}, FingerprintRecord{other, 900, 7, probe}}));
  // Memory is still empty, so this is answered by the store and then copied into memory.
  EXPECT_EQ(compute({{path, 900, 7}}), std::vector<std::optional<std::string>>{kFakeSample});
  EXPECT_EQ(service.memoryRecord(path), (FingerprintRecord{path, 900, 7, kFakeSample}));
  EXPECT_EQ(service.unsavedCount(), 0u);  // read from the store, not written back

  // Another time: read from the file and stored, replacing the old row.
  auto fresh = compute({{path, 900, 8}}, {}, true, false);
  ASSERT_TRUE(fresh[0]);
  EXPECT_EQ(stored(path, 900, 8).at(path), *fresh[0]);
  // The store also keeps one row per path, so the old time no longer matches anything.
  EXPECT_TRUE(stored(path, 900, 7).empty());
  // The persisting call has already written the record; nothing is left for a flush.
  EXPECT_EQ(service.unsavedCount(), 0u);

  // A stored fingerprint of another kind is not taken; the missing file gives none.
  EXPECT_EQ(compute({{other, 900, 7}}), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST_F(FingerprintServiceTest, VerifyAfterReadNoticesASizeThatDiffersFromTheInput) {
  std::string path = file("grown", 150);
  std::string missing = (dir / "missing").string();
  Bytes first100 = testing::patternBytes(100);
  // The file holds 150 bytes but the input says 100. The check after reading sees the difference
  // and gives no fingerprint instead of one for part of the file.
  auto verified = compute({{path, 100, 0}, {missing, 1, 0}});
  EXPECT_EQ(verified, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  // Without that check just the stated 100 bytes are read, and the result is the fingerprint of
  // that beginning.
  auto unverified = compute({{path, 100, 0}}, {}, false, false);
  EXPECT_EQ(unverified[0], FileFingerprintService::fingerprintFromWholeSmallFile(first100));
}

TEST_F(FingerprintServiceTest, FlushKeepsARecordThatReplacedAWrittenOne) {
  // No such file is needed, as remembering and flushing work on the record alone.
  std::string path = "/data/a";
  service.rememberSource(path, 10, 1, kFakeSample);
  std::string newer = "sample-sha256-v3:" + std::string(64, 'c');
  bool flushed = false;
  // Spawned instead of run to its end, so that the test can step in while the write is under way.
  boost::asio::co_spawn(io, service.flush(), [&](std::exception_ptr e) { flushed = !e; });
  io.restart();
  // poll() runs what is ready and returns without waiting for the worker's result.
  io.poll();  // the write is on the database worker now
  if (flushed) GTEST_SKIP() << "the write ended before the record could be replaced";
  // Replaces the record that is being written. When the flush ends it may clear only what it
  // wrote; clearing by path alone would lose this newer record.
  service.rememberSource(path, 10, 2, newer);
  io.restart();
  io.run();
  ASSERT_TRUE(flushed);
  // The first flush stored the record as it was when the flush began.
  EXPECT_EQ(stored(path, 10, 1).at(path), kFakeSample);
  EXPECT_EQ(service.unsavedCount(), 1u);
  runToEnd(io, service.flush());
  EXPECT_EQ(stored(path, 10, 2).at(path), newer);
  EXPECT_EQ(service.unsavedCount(), 0u);
}

TEST_F(FingerprintServiceTest, FailedFlushKeepsEveryUnsavedRecord) {
  // Never loaded, so every write to it fails with a StateError.
  TaskRepository unloaded(PreferenceStore::open(dir / "p2.json"), dir / "other" / "marrobel.sqlite", clock);
  FileFingerprintService detached(unloaded, sources, sha256);
  detached.rememberSource("/data/b", 3, 4, kFakeSample);
  EXPECT_THROW(runToEnd(io, detached.flush()), StateError);
  // The record must survive the failure, so that a later flush can still store it.
  EXPECT_EQ(detached.unsavedCount(), 1u);
}

TEST_F(FingerprintServiceTest, ResumedSourceMustHoldExactlyTheExpectedSize) {
  std::string eleven = file("eleven", 11);
  std::string nine = file("nine", 9);
  std::string empty = file("empty", 0);
  std::string big = file("big", 600000);
  // Hashes a file through a counting reader. opened hands that reader back, so that the caller can
  // check the closes even after a failure.
  auto hash = [&](const std::string& path, std::int64_t size,
                  std::shared_ptr<CountingReader>* opened = nullptr,
                  FileFingerprintService::ReadCheckpoint checkpoint = {}) {
    auto reader = openCounting(path);
    if (opened != nullptr) *opened = reader;
    // The coroutine reads reader through the lambda, which open keeps alive until runToEnd
    // returns.
    FileFingerprintService::OpenSource open =
        [reader]() -> boost::asio::awaitable<std::shared_ptr<SourceReader>> { co_return reader; };
    // An empty function cannot be called, so a checkpoint that does nothing takes its place.
    if (!checkpoint) checkpoint = []() -> boost::asio::awaitable<void> { co_return; };
    return runToEnd(io, service.hashResumedSource(open, checkpoint, size));
  };
  // One byte too many and one too few against the expected 10: the hash must notice data after the
  // expected end as well as an early end.
  for (const auto& path : {eleven, nine}) {
    std::shared_ptr<CountingReader> reader;
    try {
      hash(path, 10, &reader);
      FAIL() << path;
    } catch (const FileSystemError& error) {
      EXPECT_EQ(error.message(), "The source file size changed during resume verification");
    }
    // Closed once, also when the hash fails.
    EXPECT_EQ(reader->closes, 1);
  }
  // The SHA-256 of no bytes: an empty source with an expected size of 0 is valid.
  EXPECT_EQ(hash(empty, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash(big, 600000), Sha256::hex(testing::patternBytes(600000)));
  EXPECT_THROW(hash(big, -1), ArgumentError);

  // A checkpoint that fails mid-way ends the hash with its failure and closes the reader.
  int checkpoints = 0;
  FileFingerprintService::ReadCheckpoint stopping = [&checkpoints]() -> boost::asio::awaitable<void> {
    // Lets two checkpoints pass and fails at the third, so the file must be large enough to be
    // read in several pieces.
    if (++checkpoints == 3) throw StateError("transfer ended");
    co_return;
  };
  std::shared_ptr<CountingReader> reader;
  EXPECT_THROW(hash(big, 600000, &reader, stopping), StateError);
  EXPECT_EQ(reader->closes, 1);
}

}  // namespace
}  // namespace marrobel

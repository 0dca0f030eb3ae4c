#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/receiving/receive_file_hash.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

namespace marrobel::receiving {

class TransferReceiverDedupeAccess {
 public:
  using CandidateIndex = TransferReceiver::CandidateIndex;
  static std::string dedupeKey(std::int64_t size, std::string_view value) {
    return TransferReceiver::dedupeKey(size, value);
  }
  static boost::asio::awaitable<std::set<std::string>> indexFingerprintCandidates(
      TransferReceiver& receiver, std::vector<ReceiveDirectoryCandidate> candidates,
      TransferReceiver::CandidateIndex& index, std::set<std::string> wanted) {
    return receiver.indexFingerprintCandidates(std::move(candidates), index, std::move(wanted));
  }
  static boost::asio::awaitable<void> indexDigestCandidates(
      TransferReceiver& receiver, std::vector<ReceiveDirectoryCandidate> candidates,
      std::map<std::int64_t, std::set<std::string>> wanted, TransferReceiver::CandidateIndex& index) {
    return receiver.indexDigestCandidates(std::move(candidates), std::move(wanted), index);
  }
};

namespace {

using testing::makeFile;
using testing::makeTask;
using testing::readText;
using testing::ReceiverFixture;
using testing::writeText;
using Access = TransferReceiverTestAccess;
using Disposition = TransferFileDisposition;

// `size` bytes of a repeating pattern, with `changedAt` (when given) flipped.
std::string content(std::size_t size, char seed, std::optional<std::size_t> changedAt = std::nullopt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  if (changedAt) bytes[*changedAt] = static_cast<char>(bytes[*changedAt] ^ 0x5a);
  return bytes;
}

class DedupeFixture : public ReceiverFixture {
 public:
  DedupeFixture() {
    std::filesystem::create_directories(inbox);
    std::filesystem::create_directories(outside);
  }

  std::string fingerprintOf(const std::filesystem::path& path) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    auto values = call(fingerprints.computeSources({{path.string(), size, 0}}, 1, {}, false));
    return values.at(0).value();
  }
  std::string sha256Of(const std::filesystem::path& path) {
    return call(hashRegularFile(fingerprints.sha256(), path.string()));
  }
  // An offered file with the content of `source` (outside the folder), known by fingerprint or by SHA-256.
  TransferFile offered(std::string id, std::string name, const std::filesystem::path& source, bool bySha256) {
    TransferFile file = makeFile(std::move(id), std::move(name),
                                 static_cast<std::int64_t>(std::filesystem::file_size(source)));
    return bySha256 ? file.copyWith({.sha256 = sha256Of(source)})
                    : file.copyWith({.fingerprint = fingerprintOf(source)});
  }
  Access::ReceivePlan plan(std::vector<TransferFile> files) {
    TransferTask task = makeTask("t1", TransferTaskStatus::deduplicating, std::move(files), inbox.string());
    const auto count = static_cast<std::int64_t>(task.fileList().size());
    return call(Access::prepareDestination(*receiver, std::move(task), count, std::nullopt));
  }

  std::filesystem::path inbox = dir / "inbox";
  std::filesystem::path outside = dir / "outside";
};

TEST(TransferReceiverDedupe, FilesAlreadyInTheFolderAreMatchedOnlyByWholeContent) {
  DedupeFixture f;
  const std::size_t kSmall = 5000;
  const std::size_t kLarge = 1024 * 1024;
  struct Case {
    std::string what;
    std::string offeredName;
    std::string folderName;  // empty: nothing of that size placed in the folder
    std::string offeredContent;
    std::string folderContent;
    bool bySha256;
    bool symlink;
    std::optional<std::string> relativePath;
    bool deduplicated;
  };
  const std::vector<Case> cases = {
      {"same name, same content", "same.bin", "same.bin", content(kSmall, 'a'), content(kSmall, 'a'), false,
       false, std::nullopt, true},
      {"other name, same content", "renamed.bin", "photo-copy.bin", content(kSmall + 1, 'b'),
       content(kSmall + 1, 'b'), false, false, std::nullopt, true},
      {"same size, other content", "other.bin", "other.bin", content(kSmall + 2, 'c'),
       content(kSmall + 2, 'c', 17), false, false, std::nullopt, false},
      // The samples agree, the bytes between them do not: a fingerprint alone never matches a large file.
      {"large, differs outside the samples", "big.bin", "big.bin", content(kLarge, 'd'),
       content(kLarge, 'd', 200000), false, false, std::nullopt, false},
      {"large, same SHA-256", "big2.bin", "stored-big.bin", content(kLarge + 1, 'e'),
       content(kLarge + 1, 'e'), true, false, std::nullopt, true},
      {"large, other SHA-256", "big3.bin", "big3.bin", content(kLarge + 2, 'f'),
       content(kLarge + 2, 'f', 200000), true, false, std::nullopt, false},
      {"a link to the content outside the folder", "linked.bin", "linked.bin", content(kSmall + 3, 'g'),
       content(kSmall + 3, 'g'), false, true, std::nullopt, false},
      {"a link, by SHA-256", "linked2.bin", "other-link.bin", content(kSmall + 4, 'h'),
       content(kSmall + 4, 'h'), true, true, std::nullopt, false},
      {"member of a folder tree", "tree.bin", "tree.bin", content(kSmall + 5, 'i'), content(kSmall + 5, 'i'),
       true, false, std::string("dir/tree.bin"), false},
  };
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::filesystem::path source = f.outside / ("source-" + std::to_string(i));
    writeText(source, c.offeredContent);
    if (c.symlink) {
      const std::filesystem::path target = f.outside / ("target-" + std::to_string(i));
      writeText(target, c.folderContent);
      std::filesystem::create_symlink(target, f.inbox / c.folderName);
    } else {
      writeText(f.inbox / c.folderName, c.folderContent);
    }
    TransferFile file = f.offered("f" + std::to_string(i), c.offeredName, source, c.bySha256);
    if (c.relativePath) file.relativePath = c.relativePath;
    files.push_back(std::move(file));
  }
  const Access::ReceivePlan planned = f.plan(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const TransferFile& out = planned.task.fileList()[i];
    EXPECT_EQ(planned.plan.deduplicatedBitmap.isSet(static_cast<std::int64_t>(i)), c.deduplicated);
    if (c.deduplicated) {
      EXPECT_EQ(out.disposition, Disposition::deduplicated);
      EXPECT_TRUE(out.skipped);
      EXPECT_EQ(out.acknowledgedBytes, out.size);
      EXPECT_EQ(out.localPath, normalizedAbsolutePath((f.inbox / c.folderName).string()));
      EXPECT_EQ(out.outputName, c.folderName);
    } else {
      EXPECT_EQ(out.disposition, Disposition::pending);
      EXPECT_FALSE(out.skipped);
      if (!c.relativePath) {
        EXPECT_NE(out.outputName, c.folderName);
      }
    }
    // The folder's files are never touched.
    if (!c.symlink) {
      EXPECT_EQ(readText(f.inbox / c.folderName), c.folderContent);
    }
  }
}

TEST(TransferReceiverDedupe, FinishedFilesOfTheTaskStandInForFilesOfTheSameContent) {
  DedupeFixture f;
  writeText(f.inbox / "first.txt", "12345");
  const std::string digest = f.sha256Of(f.inbox / "first.txt");
  const std::vector<TransferFile> files = {
      makeFile("f0", "first.txt", 5)
          .copyWith({.acknowledgedBytes = 5,
                     .disposition = Disposition::completed,
                     .localPath = (f.inbox / "first.txt").string(),
                     .outputName = "first.txt",
                     .sha256 = digest,
                     .storageLabel = "Inbox"}),
      makeFile("f1", "again.txt", 5).copyWith({.sha256 = digest}),
  };
  const Access::ReceivePlan planned = f.plan(files);
  const TransferFile& again = planned.task.fileList()[1];
  EXPECT_TRUE(planned.plan.deduplicatedBitmap.isSet(1));
  EXPECT_EQ(again.localPath, (f.inbox / "first.txt").string());
  EXPECT_EQ(again.outputName, "first.txt");
  EXPECT_EQ(again.storageLabel, "Inbox");
}

TEST(TransferReceiverDedupe, ACandidateChangedAfterTheScanIsNotIndexed) {
  DedupeFixture f;
  writeText(f.inbox / "a.txt", "hello");
  const FileStat seen = statPath(f.inbox / "a.txt");
  const std::string digest = f.sha256Of(f.inbox / "a.txt");
  const std::string fingerprint = f.fingerprintOf(f.inbox / "a.txt");
  // Same bytes written again later: its times no longer match the scan.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeText(f.inbox / "a.txt", "hello");
  FileStat stale = seen;
  TransferReceiverDedupeAccess::CandidateIndex byFingerprint;
  TransferReceiverDedupeAccess::CandidateIndex byDigest;
  const std::vector<ReceiveDirectoryCandidate> candidates = {
      {normalizedAbsolutePath((f.inbox / "a.txt").string()), stale}};
  const std::string fingerprintKey = TransferReceiverDedupeAccess::dedupeKey(5, fingerprint);
  EXPECT_EQ(fingerprintKey, "5|" + fingerprint);
  const std::set<std::string> indexed = f.call(TransferReceiverDedupeAccess::indexFingerprintCandidates(
      *f.receiver, candidates, byFingerprint, {fingerprintKey}));
  EXPECT_TRUE(indexed.empty());
  EXPECT_TRUE(byFingerprint.empty());
  f.call(TransferReceiverDedupeAccess::indexDigestCandidates(*f.receiver, candidates, {{5, {digest}}},
                                                             byDigest));
  EXPECT_TRUE(byDigest.empty());
  // With the current status both index it.
  const std::vector<ReceiveDirectoryCandidate> current = {
      {normalizedAbsolutePath((f.inbox / "a.txt").string()), statPath(f.inbox / "a.txt")}};
  EXPECT_EQ(f.call(TransferReceiverDedupeAccess::indexFingerprintCandidates(*f.receiver, current,
                                                                            byFingerprint, {fingerprintKey}))
                .size(),
            1u);
  EXPECT_EQ(byFingerprint.at(fingerprintKey).size(), 1u);
  f.call(
      TransferReceiverDedupeAccess::indexDigestCandidates(*f.receiver, current, {{5, {digest}}}, byDigest));
  EXPECT_EQ(byDigest.at("5|" + digest).front().name, "a.txt");
}

}  // namespace
}  // namespace marrobel::receiving

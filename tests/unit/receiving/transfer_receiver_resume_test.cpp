/*
 * Builds the leftovers of an interrupted receive, files on disk plus the task records describing
 * them, and checks what the receiver makes of them when the task is taken up again. The first two
 * tests call the resume preparation directly through ResumeFixture and compare the returned task
 * and plan with a table of Verdict rows, matched to the files by position. In the first of them
 * the records are made before the files are altered, so that a record can disagree with its file.
 * The third test goes the whole way: it replaces the receiver, edits the stored task and sends the
 * offer again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/receiving/receive_names.hpp"
#include "app/utils/sha256.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

namespace marrobel::receiving {
namespace {

using testing::hexDigest;
using testing::makeFile;
using testing::makeTask;
using testing::pathExists;
using testing::ReceiverFixture;
using testing::writeText;
using Access = TransferReceiverTestAccess;
using Disposition = TransferFileDisposition;

std::string digestOf(const std::string& text) {
  return Sha256::hex(asBytes(text));
}

class ResumeFixture : public ReceiverFixture {
 public:
  // The folder has to exist before a test writes into it. The member inbox is already set here,
  // because members are initialized before the constructor body runs.
  ResumeFixture() { std::filesystem::create_directories(inbox); }

  // The result is compared as a string with localPath, hence the normalized form. The task id is
  // fixed to t1, the id resume() gives its task; with another id the expected part names would not
  // match.
  std::string part(const std::string& fileId) const {
    return normalizedAbsolutePath((inbox / receivePartFileName(fileId, "t1")).string());
  }
  std::string published(const std::string& name) const {
    return normalizedAbsolutePath((inbox / name).string());
  }
  // A finished file published as `name` holding `content`, recorded with the given checks.
  TransferFile finished(std::string id, const std::string& name, const std::string& content,
                        Disposition disposition, bool withFingerprint, bool withDigest) {
    writeText(inbox / name, content);
    TransferFile file = makeFile(std::move(id), name, static_cast<std::int64_t>(content.size()));
    // Both checks are computed from content and not read back from disk, so a test can overwrite
    // the file afterwards and leave the record stale.
    if (withFingerprint) {
      file.fingerprint = *FileFingerprintService::fingerprintFromWholeSmallFile(asBytes(content));
    }
    if (withDigest) file.sha256 = digestOf(content);
    // A finished file claims all its bytes: "hello" is recorded with size 5 and acknowledgedBytes
    // 5. A rejected file must lose this claim, so the tests look for 0 there.
    return file.copyWith({.acknowledgedBytes = file.size,
                          .disposition = disposition,
                          .localPath = published(name),
                          .outputName = name,
                          .skipped = disposition == Disposition::deduplicated,
                          .storageLabel = "Inbox"});
  }
  // Prepares the files from start up to, but not including, end: an end of 8 covers indexes 0 to
  // 7. The task's save directory is inbox, the folder that part() and published() build their
  // paths from. The files are taken by value, so a caller can pass a copy and compare the outcome
  // with its own records.
  Access::ReceivePlan resume(std::vector<TransferFile> files, std::int64_t end, std::int64_t start = 0) {
    TransferTask task = makeTask("t1", TransferTaskStatus::deduplicating, std::move(files), inbox.string());
    return call(Access::prepareResumeDestination(*receiver, std::move(task), end, start));
  }

  std::filesystem::path inbox = dir / "inbox";
};

// What became of one file of a resumed window.
struct Verdict {
  const char* what;
  Disposition disposition;
  std::int64_t acknowledged;
  // Names the one bitmap in which the file's bit is expected; the other bitmaps a test looks at
  // must have it clear.
  char bit;  // 'c'ompleted, 'd'eduplicated, 'r'eceived, '-' none
  // Offset expected for the file in the plan's partialFiles; nullopt means the plan must not list
  // it.
  std::optional<std::int64_t> partial;
};

// The strongest evidence recorded decides: content checks catch an edit of equal length, while a
// record holding only a size can catch no more than a change of length. A file that fails is
// expected to start again from zero.
TEST(TransferReceiverResume, FinishedFilesAreCheckedByFingerprintDigestOrSize) {
  ResumeFixture f;
  std::vector<TransferFile> files = {
      f.finished("f0", "same.txt", "hello", Disposition::completed, true, false),
      f.finished("f1", "edited-fp.txt", "hello", Disposition::completed, true, false),
      f.finished("f2", "edited-sha.txt", "hello", Disposition::completed, false, true),
      f.finished("f3", "plain.txt", "hello", Disposition::completed, false, false),
      f.finished("f4", "dup.txt", "hello", Disposition::deduplicated, true, false),
      f.finished("f5", "by-sha.txt", "hello", Disposition::completed, false, true),
      f.finished("f6", "resized.txt", "hello", Disposition::completed, false, false),
      f.finished("f7", "photo.jpg", "hello", Disposition::completed, false, false),
  };
  // Edited in place with the same size, or changed in size; one copy deleted; one in the photo library.
  writeText(f.inbox / "edited-fp.txt", "HELLO");
  // "HELLO" has the same 5 bytes of length as "hello", so only a fingerprint or digest can tell
  // them apart. "hello!" has 6 bytes against the recorded 5, which the size check alone finds.
  writeText(f.inbox / "edited-sha.txt", "HELLO");
  writeText(f.inbox / "resized.txt", "hello!");
  std::filesystem::remove(f.inbox / "dup.txt");
  // Only the record is redirected. The photo.jpg written by finished() still lies in inbox, yet it
  // must not be taken for the file the record means.
  files[7] = files[7].copyWith({.localPath = "ph://asset-1"});

  const Verdict expected[] = {
      {"unchanged stays completed", Disposition::completed, 5, 'c', std::nullopt},
      {"edited, found by fingerprint", Disposition::pending, 0, '-', std::nullopt},
      {"edited, found by SHA-256", Disposition::pending, 0, '-', std::nullopt},
      {"nothing recorded but the size", Disposition::completed, 5, 'c', std::nullopt},
      {"deduplicated copy deleted", Disposition::pending, 0, '-', std::nullopt},
      {"validated by SHA-256", Disposition::completed, 5, 'c', std::nullopt},
      {"size changed", Disposition::pending, 0, '-', std::nullopt},
      {"photo library: not on this platform", Disposition::pending, 0, '-', std::nullopt},
  };
  // A copy of files is passed, so the loop can still compare the outcome with the records as they
  // were.
  const Access::ReceivePlan planned = f.resume(files, 8);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    const TransferFile& file = planned.task.fileList()[i];
    const auto index = static_cast<std::int64_t>(i);
    EXPECT_EQ(file.disposition, expected[i].disposition);
    EXPECT_EQ(file.acknowledgedBytes, expected[i].acknowledged);
    // Each bitmap is compared in both directions, so a stray bit fails the test just as a missing
    // one does.
    EXPECT_EQ(planned.plan.completedBitmap.isSet(index), expected[i].bit == 'c');
    EXPECT_EQ(planned.plan.deduplicatedBitmap.isSet(index), expected[i].bit == 'd');
    EXPECT_EQ(planned.plan.receivedBitmap->isSet(index), expected[i].bit == 'r');
    // Names stay as recorded in the earlier folder.
    EXPECT_EQ(file.outputName, files[i].outputName);
    if (file.disposition == Disposition::pending) {
      // Received again into a new empty part, never over the published copy.
      EXPECT_FALSE(file.skipped);
      EXPECT_FALSE(file.storageLabel.has_value());
      // A rejected finished file has its empty part on disk as soon as the preparation returns,
      // unlike a fresh file, which the next test expects to have neither a path nor a part.
      EXPECT_EQ(file.localPath, f.part(file.id));
      EXPECT_EQ(std::filesystem::file_size(file.localPath), 0u);
    }
  }
  EXPECT_EQ(testing::readText(f.inbox / "edited-sha.txt"), "HELLO");
  // The file validated by its digest gains the fingerprint, so the next check reads samples only.
  EXPECT_EQ(planned.task.fileList()[5].fingerprint,
            *FileFingerprintService::fingerprintFromWholeSmallFile(asBytes(std::string("hello"))));
  // This file had neither fingerprint nor digest, so nothing vouched for its content. It must not
  // gain a fingerprint, which would turn unverified bytes into a reference for later checks.
  EXPECT_TRUE(planned.task.fileList()[3].fingerprint.empty());
}

// Covers files that were not yet published: parts cut back to an offset that can be relied on,
// parts already verified, parts at an unexpected path, and files without a part.
TEST(TransferReceiverResume, PartsContinueFromASafeOffsetAndVerifiedPartsAreRehashed) {
  ResumeFixture f;
  auto withPart = [&](std::string id, std::int64_t size, std::int64_t acknowledged, std::int64_t partLength,
                      Disposition disposition, std::string partPath = "") {
    // The default path has to be derived before id is moved into makeFile below.
    if (partPath.empty()) partPath = f.part(id);
    writeText(partPath, "");
    // Growing the empty file fills it with zeros, so parts of up to 40 MiB need no content built
    // in memory. Their bytes do not matter here, only their length.
    std::filesystem::resize_file(partPath, static_cast<std::uintmax_t>(partLength));
    return makeFile(std::move(id), "file.bin", size)
        .copyWith({.acknowledgedBytes = acknowledged,
                   .disposition = disposition,
                   .localPath = partPath,
                   .outputName = "out.bin"});
  };
  // f0 holds 12 MiB with 10 MiB acknowledged, so the last 2 MiB are dropped. f1 has nothing
  // acknowledged but holds 40 MiB, which contains one whole run of 32 MiB, so 33554432 bytes
  // remain and 8 MiB go.
  std::vector<TransferFile> files = {
      withPart("f0", 20000000, 10485760, 12582912, Disposition::partial),
      withPart("f1", 50000000, 0, 41943040, Disposition::partial),
  };
  // Verified parts: one whole with its digest, one short, one with another digest.
  const std::string content = "verified content";
  writeText(f.part("f2"), content);
  files.push_back(makeFile("f2", "ok.txt", 16)
                      .copyWith({.acknowledgedBytes = 16,
                                 .disposition = Disposition::received,
                                 .localPath = f.part("f2"),
                                 .sha256 = digestOf(content)}));
  // Ten of the recorded 16 bytes: the length alone already disproves the record.
  writeText(f.part("f3"), content.substr(0, 10));
  files.push_back(makeFile("f3", "short.txt", 16)
                      .copyWith({.acknowledgedBytes = 16,
                                 .disposition = Disposition::received,
                                 .localPath = f.part("f3"),
                                 .outputName = "short.txt",
                                 .sha256 = digestOf(content)}));
  // This text is also 16 bytes long, so the size matches and only hashing the part again reveals
  // the difference.
  writeText(f.part("f4"), "another content!");
  files.push_back(makeFile("f4", "other.txt", 16)
                      .copyWith({.acknowledgedBytes = 16,
                                 .disposition = Disposition::received,
                                 .localPath = f.part("f4"),
                                 .sha256 = digestOf(content)}));
  // A recorded part in another folder, or under a foreign name, starts over in the standard part.
  std::filesystem::create_directories(f.dir / "elsewhere");
  // The file name is the standard one and only the folder differs. The 500 acknowledged bytes are
  // given up with the old path.
  files.push_back(
      withPart("f5", 1000, 500, 800, Disposition::partial,
               normalizedAbsolutePath((f.dir / "elsewhere" / receivePartFileName("f5", "t1")).string())));
  files.push_back(withPart("f6", 1000, 500, 800, Disposition::partial,
                           normalizedAbsolutePath((f.inbox / "mine.bin").string())));
  // Fresh, and with its source gone.
  files.push_back(makeFile("f7", "fresh.txt", 100));
  files.push_back(makeFile("f8", "lost.txt", 100).copyWith({.disposition = Disposition::sourceDeleted}));

  const Verdict expected[] = {
      {"acknowledged bytes are kept", Disposition::partial, 10485760, '-', 10485760},
      {"without them whole 32 MiB runs are kept", Disposition::partial, 33554432, '-', 33554432},
      {"a whole verified part stays received", Disposition::received, 16, 'r', std::nullopt},
      {"a short verified part restarts", Disposition::pending, 0, '-', std::nullopt},
      {"a verified part with another digest restarts", Disposition::pending, 0, '-', std::nullopt},
      {"a part in another folder", Disposition::pending, 0, '-', std::nullopt},
      {"a part with a foreign name", Disposition::pending, 0, '-', std::nullopt},
      {"a fresh file", Disposition::pending, 0, '-', std::nullopt},
      {"a file whose source is gone", Disposition::sourceDeleted, 0, '-', std::nullopt},
  };
  const Access::ReceivePlan planned = f.resume(files, 9);
  // Collected from the table in index order and compared as a whole later, so an extra, missing or
  // misplaced entry in the plan fails too.
  std::vector<PartialTransferFile> partials;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    const TransferFile& file = planned.task.fileList()[i];
    const auto index = static_cast<std::int64_t>(i);
    EXPECT_EQ(file.disposition, expected[i].disposition);
    EXPECT_EQ(file.acknowledgedBytes, expected[i].acknowledged);
    EXPECT_EQ(planned.plan.receivedBitmap->isSet(index), expected[i].bit == 'r');
    EXPECT_FALSE(planned.plan.completedBitmap.isSet(index));
    if (expected[i].partial) partials.push_back({index, file.id, *expected[i].partial});
    if (file.disposition == Disposition::partial) {
      // The part's length, the acknowledged bytes and the receiver's write offset must agree, or
      // the next bytes would land behind a gap or behind bytes that were meant to be dropped.
      EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(file.localPath)),
                file.acknowledgedBytes);
      EXPECT_EQ(Access::writtenOffset(*f.receiver, file.id), file.acknowledgedBytes);
    }
  }
  EXPECT_EQ(planned.plan.partialFiles, partials);
  EXPECT_EQ(planned.plan.rangeStart, 0);
  EXPECT_EQ(planned.plan.preparedThrough, 9);

  const TransferFiles& out = planned.task.fileList();
  EXPECT_EQ(out[2].localPath, f.part("f2"));
  // The record had no output name, so the file's own name is filled in.
  EXPECT_EQ(out[2].outputName, "ok.txt");
  // A verified part counts as fully written although it is not listed among the partial files.
  EXPECT_EQ(Access::writtenOffset(*f.receiver, "f2"), 16);
  // A verified part that fails its check is removed together with its path and digest, so nothing
  // of the disproved content can be continued. A recorded output name survives, as f3 shows.
  for (std::size_t i : {3u, 4u}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(out[i].localPath.empty());
    EXPECT_TRUE(out[i].sha256.empty());
    EXPECT_FALSE(pathExists(f.part(out[i].id)));
    EXPECT_EQ(Access::writtenOffset(*f.receiver, out[i].id), 0);
  }
  EXPECT_EQ(out[3].outputName, "short.txt");
  // Here the recorded path was refused, not the content, and the file is given an empty standard
  // part at once.
  for (std::size_t i : {5u, 6u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].localPath, f.part(out[i].id));
    EXPECT_EQ(std::filesystem::file_size(out[i].localPath), 0u);
  }
  // A file that is not ours is left as it was.
  EXPECT_EQ(std::filesystem::file_size(f.inbox / "mine.bin"), 800u);
  EXPECT_TRUE(out[7].localPath.empty());
  EXPECT_FALSE(pathExists(f.part("f7")));
  // The whole record is compared: a file whose source is gone passes through without any change.
  EXPECT_EQ(out[8], files[8]);
}

// With 70 files and windows of 64, index 1 falls into the first window and index 65 into the
// second, so the test covers the plan in the answer and the later plan update.
TEST(TransferReceiverResume, AStoredTaskOfferedAgainIntoItsFolderContinuesItsParts) {
  ResumeFixture f;
  const testing::TestPeer sender = testing::TestPeer::make("peer-a", 1);
  f.offerAndAccept(sender, "t1", 70);
  const std::string folder = *f.receiver->activeTask->saveDirectory;
  // The receiver stops (the program ends) with file 1 held in part and file 65 (a later window) too.
  f.receiver->dispose();
  f.settle();
  // The new receiver is constructed before the assignment destroys the old one, so the old one
  // must be disposed and settled first. Both use the same store, which is how the task survives
  // the change.
  f.receiver = std::make_unique<TransferReceiver>(f.io.get_executor(), f.clock, f.background, f.fingerprints,
                                                  *f.preferences, *f.store, f.messenger, f.sources, f.storage,
                                                  f.trusted);
  TransferTask stored = *f.stored("t1");
  std::vector<TransferFile> files = stored.fileList().toVector();
  for (std::size_t i : {1u, 65u}) {
    const std::string partPath = normalizedAbsolutePath(
        (std::filesystem::path(folder) / receivePartFileName(files[i].id, "t1")).string());
    // Eight bytes lie on disk but only 4 are acknowledged, so a plan offering 8 would show that
    // the part's length had been trusted over the record.
    writeText(partPath, "12345678");
    files[i] = files[i].copyWith(
        {.acknowledgedBytes = 4, .disposition = Disposition::partial, .localPath = partPath});
  }
  // The edited records must be in the store before the offer arrives, since the new receiver was
  // not given them in any other way.
  f.call(f.store->upsert(
      stored.copyWith({.files = makeTransferFileList(files), .status = TransferTaskStatus::incomplete})));
  f.emit(testing::transferRequest(sender, testing::manifestHeader("t1", hexDigest('a'), 70)));
  // An interrupted task whose folder is still writable is taken again without asking.
  if (f.receiver->pendingRequest) f.call(f.receiver->acceptPending(folder));
  ASSERT_TRUE(f.receiver->activeTask.has_value());
  EXPECT_EQ(f.receiver->activeTask->saveDirectory, folder);
  const ReceiverTransferPlan first =
      ReceiverTransferPlan::fromJson(f.responses().back().at("plan").as_object());
  EXPECT_EQ(first.partialFiles, (std::vector<PartialTransferFile>{{1, "f1", 4}}));
  const ReceiverTransferPlan later = ReceiverTransferPlan::fromJson(
      f.messenger.sentOf("transfer_plan_update").back().message.at("plan").as_object());
  EXPECT_EQ(later.rangeStart, 64);
  EXPECT_EQ(later.partialFiles, (std::vector<PartialTransferFile>{{65, "f65", 4}}));
  // The offset of the later window must also reach the store, not just the message to the sender.
  EXPECT_EQ(f.stored("t1")->fileList()[65].acknowledgedBytes, 4);
}

}  // namespace
}  // namespace marrobel::receiving

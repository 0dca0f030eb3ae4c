/*
 * Checks receiving storage against real files below the fixture's folder: how parts are opened,
 * appended, hashed, measured, prepared for resuming and deleted, and how save folders are probed
 * and created. The tests lay out files, links or folders, run the coroutines to their end through
 * the fixture, and compare returned values and errors with what is left on disk. Names made by
 * receivePartFileName tie a part to its file and task, and reuse and deletion rest on those names
 * together with the folder. Links planted in the save folder check that data outside it stays
 * untouched.
 */
#include "app/services/receiving/receive_storage_service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/services/hashing/sha256_service.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_part_writer.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "unit/receiving/receiving_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

using namespace marrobel::receiving::testing;
namespace fs = std::filesystem;

class ReceiveStorageTest : public ::testing::Test, public ReceivingFixture {
 protected:
  // Creates the folder on demand and may be called repeatedly, since create_directories accepts
  // one that exists. A test that never calls it has no save folder.
  fs::path save() {
    fs::create_directories(dir / "save");
    return dir / "save";
  }
};

TEST_F(ReceiveStorageTest, WritesHashesAndMeasuresAPart) {
  auto part = (save() / receivePartFileName("t-0", "t")).string();
  auto writer = run(storage.openPartForAppend(part));
  auto session = run(sha256.start());
  Bytes first = toBytes("hello ");
  Bytes second = toBytes("world");
  run(writeReceiveBytesAndHash(first, session, *writer));
  run(writeReceiveBytesAndHash(second, session, *writer));
  run(writer->flush());
  run(writer->close());
  // Reopening appends after what is there.
  auto again = run(storage.openPartForAppend(part));
  Bytes third = toBytes("!");
  // A null session writes without hashing, so the session's digest covers the 11 bytes of "hello
  // world" while the part holds 12.
  run(writeReceiveBytesAndHash(third, nullptr, *again));
  run(again->close());

  EXPECT_EQ(readText(part), "hello world!");
  EXPECT_EQ(run(session->finish()), Sha256::hex(asBytes("hello world")));
  EXPECT_EQ(run(storage.hashPart(part)), Sha256::hex(asBytes("hello world!")));
  EXPECT_EQ(run(storage.partLength(part)), 12);
  // A missing part gives no length rather than 0, which keeps it apart from an empty part.
  EXPECT_EQ(run(storage.partLength((save() / "missing.part").string())), std::nullopt);
}

// A part written past the size at which its data is handed to the disk early, in pieces that straddle that
// size and across a reopening, holds every byte in order.
TEST_F(ReceiveStorageTest, LargePartKeepsEveryByteAcrossEarlyWriteback) {
  auto part = (save() / receivePartFileName("t-0", "t")).string();
  // The first run ends 4097 bytes past the write-back size. The rest is kWritebackBytes + 8248
  // bytes (12345 - 4097), so the reopened writer passes that size too.
  const std::uint64_t run1 = LocalReceivePartWriter::kWritebackBytes + 4097;
  Bytes content(2 * LocalReceivePartWriter::kWritebackBytes + 12345);
  // Multiplying by 131 alone would repeat every 256 bytes, so i / 4099 shifts the pattern as it
  // goes on. Bytes 0 and 256 are both 0, but byte 4352 is 1, which helps misplaced data to change
  // the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
  auto writer = run(storage.openPartForAppend(part));
  for (std::uint64_t at = 0; at < run1;) {
    const std::uint64_t piece = std::min<std::uint64_t>(run1 - at, 3 * 1024 * 1024 + 7);
    run(writeReceiveBytesAndHash(ByteSpan(content.data() + at, piece), nullptr, *writer));
    at += piece;
  }
  run(writer->close());
  auto again = run(storage.openPartForAppend(part));
  run(writeReceiveBytesAndHash(ByteSpan(content.data() + run1, content.size() - run1), nullptr, *again));
  run(again->close());
  EXPECT_EQ(run(storage.partLength(part)), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(run(storage.hashPart(part)), Sha256::hex(content));
}

// A link planted at a part's name is never written, read or measured through; preparing the part replaces
// the link (not its target) with an empty part of our own.
TEST_F(ReceiveStorageTest, LinkPlantedAtPartPath) {
  writeText(dir / "victim.txt", "keep me");
  auto part = save() / receivePartFileName("t-0", "t");
  fs::create_symlink(dir / "victim.txt", part);

  // Opening and hashing throw, while measuring and deleting answer as if no part were there. The
  // link itself survives all four.
  EXPECT_THROW(run(storage.openPartForAppend(part.string())), FileSystemError);
  EXPECT_THROW(run(storage.hashPart(part.string())), FileSystemError);
  EXPECT_EQ(run(storage.partLength(part.string())), std::nullopt);
  EXPECT_FALSE(run(storage.deletePart(part.string())));
  EXPECT_TRUE(fs::is_symlink(part));

  // victim.txt holds 7 bytes, so measuring through the link would allow resuming at the 5
  // acknowledged bytes. Offset 0 shows that the link counted for nothing.
  EXPECT_EQ(run(prepareReceivePartFile(5, true, part.string())), 0);
  EXPECT_FALSE(fs::is_symlink(part));
  EXPECT_EQ(fs::file_size(part), 0u);
  EXPECT_EQ(readText(dir / "victim.txt"), "keep me");

  // The background-upload preparation recovers the same way.
  fs::remove(part);
  fs::create_symlink(dir / "victim.txt", part);
  auto prepared =
      run(storage.preparePart("out.txt", makeFile("t-0", "a.txt", 3), part.string(), save().string(), "t"));
  EXPECT_EQ(prepared.path, part.string());
  EXPECT_FALSE(fs::is_symlink(part));
  EXPECT_EQ(readText(dir / "victim.txt"), "keep me");
}

// The offset is where the transfer resumes: the smaller of the acknowledged count and the part's
// length or, with nothing acknowledged, the length rounded down to a 32 MiB step. For 100000000
// bytes that is 2 steps of 33554432, or 67108864. A part that is not reusable starts over at 0.
TEST_F(ReceiveStorageTest, PreparesPartOffsets) {
  struct Case {
    const char* what;
    std::int64_t existing;  // -1: no part
    std::int64_t acknowledged;
    bool reusable;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"acknowledged bytes within the part", 50000, 10000, true, 10000},
      {"acknowledged bytes beyond the part", 500, 10000, true, 500},
      {"no acknowledged bytes: whole 32 MiB steps", 100000000, 0, true, 67108864},
      {"not reusable", 50000, 10000, false, 0},
      {"missing part", -1, 10000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto part = save() / "sub" / receivePartFileName("t-0", "t");
    // Each case starts without the folder, so the missing-part case also needs the preparation to
    // create sub before the part.
    fs::remove_all(save() / "sub");
    if (c.existing >= 0) {
      fs::create_directories(part.parent_path());
      writeText(part, "");
      fs::resize_file(part, static_cast<std::uintmax_t>(c.existing));
    }
    EXPECT_EQ(run(prepareReceivePartFile(c.acknowledged, c.reusable, part.string())), c.offset);
    // The file is cut to the offset as well, because later bytes are appended: a part left at
    // 50000 bytes with offset 10000 would continue in the wrong place.
    EXPECT_EQ(fs::file_size(part), static_cast<std::uintmax_t>(c.offset));
  }
  // A broken file of another name is never replaced: its error passes on.
  fs::create_directories(save() / "report.pdf");
  EXPECT_THROW(run(prepareReceivePartFile(0, false, (save() / "report.pdf").string())), FileSystemError);
  EXPECT_TRUE(fs::is_directory(save() / "report.pdf"));
}

TEST_F(ReceiveStorageTest, ReusesAndDeletesPartsOnlyByTheirNames) {
  auto s = save().string();
  auto part = (save() / receivePartFileName("t-0", "t")).string();
  // Reuse needs both folders to be the same, a trailing slash aside, and the part to lie directly
  // in that folder under a part name. Each refusal below breaks one of these conditions.
  EXPECT_TRUE(canReuseReceivePart(part, s, s + "/"));
  EXPECT_FALSE(canReuseReceivePart(part, std::nullopt, s));
  EXPECT_FALSE(canReuseReceivePart(part, (dir / "other").string(), s));
  EXPECT_FALSE(canReuseReceivePart((save() / "report.pdf").string(), s, s));
  EXPECT_FALSE(canReuseReceivePart((save() / "sub" / receivePartFileName("t-0", "t")).string(), s, s));

  writeText(save() / "report.pdf", "x");
  writeText(part, "x");
  EXPECT_FALSE(run(storage.deletePart((save() / "report.pdf").string())));
  EXPECT_TRUE(pathExists(save() / "report.pdf"));
  EXPECT_TRUE(run(storage.deletePart(part)));
  EXPECT_FALSE(pathExists(part));
  EXPECT_FALSE(run(storage.deletePart(part)));

  // Moving to another folder deletes this file's part in the earlier one, and only that.
  fs::create_directories(dir / "new");
  auto legacy = (save() / ".quillamoravex-t-t-0.part").string();
  writeText(legacy, "x");
  writeText(save() / receivePartFileName("t-1", "t"), "x");
  // This call is refused because the folder has not changed, the next because the part belongs to
  // t-1 and not t-0. The third has both a new folder and this file's own part, here under the
  // other accepted prefix.
  EXPECT_FALSE(run(deletePreviousReceivePart("t-0", legacy, s, s, "t")));
  EXPECT_FALSE(run(deletePreviousReceivePart("t-0", (save() / receivePartFileName("t-1", "t")).string(), s,
                                             (dir / "new").string(), "t")));
  EXPECT_TRUE(run(deletePreviousReceivePart("t-0", legacy, s, (dir / "new").string(), "t")));
  EXPECT_FALSE(pathExists(legacy));
  EXPECT_TRUE(pathExists(save() / receivePartFileName("t-1", "t")));
}

// Deleting one task's parts spares every file this or another task still needs, and never touches anything
// but regular files.
TEST_F(ReceiveStorageTest, DeletesOnlyTheTasksOwnParts) {
  auto s = save();
  writeText(dir / "outside.txt", "outside");
  auto a0 = s / receivePartFileName("a-0", "a");
  auto a1legacy = s / ".quillamoravex-a-a-1.part";
  auto a2 = s / receivePartFileName("a-2", "a");
  writeText(a0, "part");
  writeText(a1legacy, "part");
  fs::create_symlink(dir / "outside.txt", a2);  // a link at a part name is left alone
  writeText(s / "existing.txt", "same");        // a file of task a was deduplicated against it
  auto b0 = s / receivePartFileName("b-0", "b");
  writeText(b0, "other task");
  writeText(s / "b-published.txt", "published");

  auto deduplicated = makeFile("a-3", "existing.txt", 4);
  deduplicated.localPath = (s / "existing.txt").string();
  deduplicated.disposition = TransferFileDisposition::deduplicated;
  auto a = makeTask("a", TransferTaskStatus::incomplete,
                    {makeFile("a-0", "x", 4), makeFile("a-1", "y", 4), makeFile("a-2", "z", 4), deduplicated},
                    s.string());
  auto published = makeFile("b-1", "b-published.txt", 9);
  published.localPath = (s / "b-published.txt").string();
  published.disposition = TransferFileDisposition::completed;
  auto b = makeTask("b", TransferTaskStatus::paused, {makeFile("b-0", "w", 4), published}, s.string());

  // Two deletions are counted: a-0 under the current prefix and a-1 under the other. The link at
  // a-2 is neither removed nor counted, and the list of tasks may include a itself.
  EXPECT_EQ(run(storage.deleteTaskParts(a, {a, b})), 2u);
  EXPECT_FALSE(pathExists(a0));
  EXPECT_FALSE(pathExists(a1legacy));
  EXPECT_TRUE(fs::is_symlink(a2));
  EXPECT_EQ(readText(dir / "outside.txt"), "outside");
  EXPECT_EQ(readText(s / "existing.txt"), "same");
  EXPECT_EQ(readText(b0), "other task");
  EXPECT_EQ(readText(s / "b-published.txt"), "published");

  // A completed or outgoing task has no parts to delete.
  writeText(b0, "other task");
  // The part on disk bears the name of b-0 in both tasks below, so the completed status and the
  // outgoing direction are what make the result 0.
  auto done = makeTask("b", TransferTaskStatus::completed, {makeFile("b-0", "w", 4)}, s.string());
  EXPECT_EQ(run(storage.deleteTaskParts(done, {})), 0u);
  auto outgoing = makeTask("b", TransferTaskStatus::canceled, {makeFile("b-0", "w", 4)}, s.string(),
                           TransferDirection::outgoing);
  EXPECT_EQ(run(storage.deleteTaskParts(outgoing, {})), 0u);
  EXPECT_TRUE(pathExists(b0));
}

// A missing save folder is an error and not a count of 0, so the caller can tell unreachable parts
// from none.
TEST_F(ReceiveStorageTest, DeletingWithoutItsSaveFolderFails) {
  auto gone = makeTask("a", TransferTaskStatus::canceled, {makeFile("a-0", "x", 4)}, (dir / "gone").string());
  try {
    run(storage.deleteTaskParts(gone, {}));
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.message(), "The original save location is unavailable");
    EXPECT_EQ(error.path(), (dir / "gone").string());
  }
  // run would pass an exception on and fail the test, so returning at all is the check.
  run(storage.cleanupCanceledTask(gone, {}));  // swallowed
}

// The start-up clean-up removes the part files of canceled incoming tasks and nothing else.
TEST_F(ReceiveStorageTest, CleanupFinishedStagingRemovesCanceledPartsOnly) {
  auto s = save();
  auto canceledPart = s / receivePartFileName("c-0", "c");
  auto pausedPart = s / receivePartFileName("p-0", "p");
  auto outgoingLike = s / receivePartFileName("o-0", "o");
  for (const auto& path : {canceledPart, pausedPart, outgoingLike}) writeText(path, "part");
  writeText(s / "kept.txt", "published by the canceled task");
  writeText(s / "unrelated.txt", "the user's");
  auto kept = makeFile("c-1", "kept.txt", 30);
  kept.localPath = (s / "kept.txt").string();
  kept.disposition = TransferFileDisposition::completed;

  auto canceled = makeTask("c", TransferTaskStatus::canceled, {makeFile("c-0", "x", 4), kept}, s.string());
  auto paused = makeTask("p", TransferTaskStatus::paused, {makeFile("p-0", "x", 4)}, s.string());
  // The part of o-0 bears a valid name of a canceled task, so the direction is what protects it.
  auto outgoing = makeTask("o", TransferTaskStatus::canceled, {makeFile("o-0", "x", 4)}, s.string(),
                           TransferDirection::outgoing);

  // Without a canceled incoming task nothing is touched.
  run(storage.cleanupFinishedStaging({paused, outgoing}));
  EXPECT_TRUE(pathExists(canceledPart));

  run(storage.cleanupFinishedStaging({canceled, paused, outgoing}));
  EXPECT_FALSE(pathExists(canceledPart));
  EXPECT_TRUE(pathExists(pausedPart));
  EXPECT_TRUE(pathExists(outgoingLike));
  EXPECT_EQ(readText(s / "kept.txt"), "published by the canceled task");
  EXPECT_EQ(readText(s / "unrelated.txt"), "the user's");
}

TEST_F(ReceiveStorageTest, WriteProbe) {
  auto s = save();
  // The tag goes into the probe's file name, with / and : turned into _ so that it stays a single
  // name in this folder. A successful probe removes its file.
  run(verifyReceiveDirectoryWritable(s.string(), "a/b:c"));
  EXPECT_FALSE(pathExists(s / ".marrobel-write-probe-a_b_c.tmp"));

  // A probe file left behind makes one probe fail and is removed by it.
  writeText(s / ".marrobel-write-probe-t.tmp", "");
  EXPECT_THROW(run(verifyReceiveDirectoryWritable(s.string(), "t")), FileSystemError);
  EXPECT_FALSE(pathExists(s / ".marrobel-write-probe-t.tmp"));
  run(verifyReceiveDirectoryWritable(s.string(), "t"));

  // Surrounding spaces are trimmed before the path is checked. It comes back only for a writable
  // folder, and every unusable path below gives no value instead of an error.
  EXPECT_EQ(run(reusableReceiveDirectoryPath("  " + s.string() + " ", "t")), s.string());
  EXPECT_EQ(run(reusableReceiveDirectoryPath(std::nullopt, "t")), std::nullopt);
  EXPECT_EQ(run(reusableReceiveDirectoryPath("  ", "t")), std::nullopt);
  EXPECT_EQ(run(reusableReceiveDirectoryPath((dir / "missing").string(), "t")), std::nullopt);
  writeText(dir / "file", "");
  EXPECT_EQ(run(reusableReceiveDirectoryPath((dir / "file").string(), "t")), std::nullopt);
  if (::geteuid() != 0) {  // root writes into read-only folders
    fs::permissions(s, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(run(reusableReceiveDirectoryPath(s.string(), "t")), std::nullopt);
    // Entries in the folder can be removed again only with write permission, so it is given back
    // before the test ends.
    fs::permissions(s, fs::perms::owner_all);
  }
}

// Output folders are made one component at a time and each must be a real folder: a link planted in the tree
// is never followed.
TEST_F(ReceiveStorageTest, OutputFoldersNeverFollowLinks) {
  auto s = save();
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", s / "a");
  // Creating a/b through the link would put b into outside, so the component a has to be refused
  // before anything is made.
  EXPECT_THROW(run(ensureReceiveDirectory(s.string(), (s / "a" / "b").string())), FileSystemError);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  writeText(s / "file", "");
  EXPECT_THROW(run(ensureReceiveDirectory(s.string(), (s / "file" / "b").string())), FileSystemError);
  // A target that is not below the save folder gives a FormatError, unlike the file system errors
  // for a blocked component above.
  EXPECT_THROW(run(ensureReceiveDirectory(s.string(), (dir / "elsewhere").string())), FormatError);

  run(ensureReceiveDirectory(s.string(), (s / "x" / "y").string()));
  EXPECT_TRUE(fs::is_directory(s / "x" / "y"));
  run(ensureReceiveDirectory((dir / "new-save").string(), (dir / "new-save").string()));
  EXPECT_TRUE(fs::is_directory(dir / "new-save"));
}

TEST_F(ReceiveStorageTest, PublishedAvailability) {
  auto s = save();
  writeText(s / "a.txt", "abc");
  fs::create_symlink(s / "a.txt", s / "link.txt");
  EXPECT_TRUE(run(storage.isPublishedAvailable((s / "a.txt").string(), 3)));
  writeText(s / "a.txt", "abcd");
  EXPECT_FALSE(run(storage.isPublishedAvailable((s / "a.txt").string(), 3)));
  // The link's target now has 4 bytes, so the refusal comes from the link and not from the length.
  EXPECT_FALSE(run(storage.isPublishedAvailable((s / "link.txt").string(), 4)));
  // An expected size of 0 does not make a missing file pass for an empty one.
  EXPECT_FALSE(run(storage.isPublishedAvailable((s / "missing").string(), 0)));
  // Phone locations go to a channel this platform does not serve.
  EXPECT_FALSE(run(storage.isPublishedAvailable("content://x/1", 3)));
  EXPECT_FALSE(run(storage.isPublishedAvailable("ph://asset", 3, true)));
}

}  // namespace
}  // namespace marrobel::receiving

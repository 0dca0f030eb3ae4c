/*
 * Checks how the receiver plans where the files of a transfer go: in which windows, under which
 * output names, and from which byte each file continues. Some tests send a whole offer through the
 * fixture and read the plans from the recorded messages; others call the planning step directly on
 * a task they built, to set up states on disk. A window is the half-open range from its start to
 * its end, so 0 to 64 covers files 0 through 63. Planning works on both the task's file list and
 * the folder on disk, and the tests compare the two with the plan sent to the peer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/receiving/receive_names.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

namespace marrobel::receiving {
namespace {

using testing::hexDigest;
using testing::makeFile;
using testing::makeTask;
using testing::manifestHeader;
using testing::pathExists;
using testing::ReceiverFixture;
using testing::TestPeer;
using testing::transferRequest;
using testing::writeText;
using Access = TransferReceiverTestAccess;
using Disposition = TransferFileDisposition;

const TestPeer kSender = TestPeer::make("peer-a", 1);
const TestPeer kOther = TestPeer::make("peer-c", 3);

// Adds direct access to the planning of a single window. The task id is fixed to t1 throughout, so
// part names built here match the ones the receiver derives from the task.
class PlanFixture : public ReceiverFixture {
 public:
  // The folder has to exist before the tests put files into it.
  PlanFixture() { std::filesystem::create_directories(inbox); }

  // An empty folder argument means the inbox.
  TransferTask task(std::vector<TransferFile> files, std::string folder = "") const {
    return makeTask("t1", TransferTaskStatus::deduplicating, std::move(files),
                    folder.empty() ? inbox.string() : folder);
  }
  // Plans files start to end of the task. The previous argument is the folder the task used
  // before, or nothing for a first plan; a value that differs from the task's folder makes the
  // call a move.
  Access::ReceivePlan plan(TransferTask task, std::int64_t end, std::optional<std::string> previous,
                           std::int64_t start = 0) {
    return call(Access::prepareDestination(*receiver, std::move(task), end, std::move(previous), start));
  }
  // Normalised, because the tests compare this string directly with the path stored on the file.
  std::string part(const std::string& fileId, const std::filesystem::path& folder) const {
    return normalizedAbsolutePath((folder / receivePartFileName(fileId, "t1")).string());
  }

  std::filesystem::path inbox = dir / "inbox";
};

// The first window travels inside the response to the offer and later ones as separate updates, so
// both sources are joined in the order sent.
std::vector<std::pair<std::int64_t, std::int64_t>> sentWindows(PlanFixture& f) {
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  const ReceiverTransferPlan first =
      ReceiverTransferPlan::fromJson(f.responses().at(0).at("plan").as_object());
  windows.emplace_back(first.rangeStart, first.preparedThrough);
  for (const auto& sent : f.messenger.sentOf("transfer_plan_update")) {
    const ReceiverTransferPlan plan = ReceiverTransferPlan::fromJson(sent.message.at("plan").as_object());
    windows.emplace_back(plan.rangeStart, plan.preparedThrough);
  }
  return windows;
}

TEST(TransferReceiverPlan, WindowsAreTheFirst64ThenRunsOf512) {
  using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // For 1000 files the first window ends at 64, the second at 64 + 512 = 576, and the third takes
  // the 424 that are left. With exactly 64 files no empty second window may follow.
  const std::pair<int, Windows> cases[] = {
      {1, {{0, 1}}},
      {64, {{0, 64}}},
      {65, {{0, 64}, {64, 65}}},
      {1000, {{0, 64}, {64, 576}, {576, 1000}}},
  };
  for (const auto& [count, expected] : cases) {
    SCOPED_TRACE(count);
    // A fresh fixture per count, so messages of one case cannot be counted in the next.
    PlanFixture f;
    f.offerAndAccept(kSender, "t1", count);
    EXPECT_EQ(sentWindows(f), expected);
    EXPECT_EQ(Access::preparedThrough(*f.receiver), count);
    EXPECT_EQ(Access::windowPlans(*f.receiver).size(), expected.size());
    // Every file of every window is stored with its unique name and no part file yet.
    const std::optional<TransferTask> stored = f.stored("t1");
    ASSERT_TRUE(stored.has_value());
    // Duplicates collapse in the set, so its size equals the file count only if every name is
    // different.
    std::set<std::string> names;
    for (const TransferFile& file : stored->fileList()) {
      ASSERT_TRUE(file.outputName.has_value());
      names.insert(*file.outputName);
      EXPECT_TRUE(file.localPath.empty());
      EXPECT_EQ(file.disposition, Disposition::pending);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
  }
}

// A large offer is accepted in the time of its first window: the offer is stored without names (none is
// settled yet), the acceptance does not rewrite it, each planned file's row is written once, and a window's
// task shares with the task before it every file outside the window.
TEST(TransferReceiverPlan, EachWindowWritesAndCopiesOnlyItsOwnFiles) {
  PlanFixture f;
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1000)));
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  for (const TransferFile& file : f.stored("t1")->fileList()) ASSERT_FALSE(file.outputName) << file.id;

  std::atomic<int> fileRowWrites = 0;
  // The observer goes in after the offer was stored, so the rows written for the offer itself are
  // not counted.
  f.call(f.store->database().run([&fileRowWrites](store::SqlConnection& c) {
    c.setStatementObserver([&fileRowWrites](std::string_view sql) {
      // Counts each statement that names the table, whatever it does, so a total of 1000 leaves
      // room for one statement per file and no rewrite on acceptance.
      if (sql.find("task_files") != std::string_view::npos) ++fileRowWrites;
    });
  }));
  f.call(f.receiver->acceptPending(f.inbox.string()));
  // Removed before the checks go on, because the observer refers to a local counter.
  f.call(f.store->database().run([](store::SqlConnection& c) { c.setStatementObserver(nullptr); }));
  ASSERT_EQ(Access::preparedThrough(*f.receiver), 1000);
  EXPECT_EQ(fileRowWrites.load(), 1000);

  std::vector<TransferFile> files;
  for (int i = 0; i < 1000; ++i)
    files.push_back(makeFile("f" + std::to_string(i), "f" + std::to_string(i), 1));
  const TransferTask before = f.task(std::move(files));
  // Plans only files 64 to 575 of a task whose files have no names yet, as if the first window had
  // been left out.
  const TransferTask after = f.plan(before, 576, std::nullopt, 64).task;
  const std::size_t chunk = TransferFiles::kChunkFiles;
  for (std::size_t c = 0; c * chunk < 1000; ++c) {
    // A chunk lies outside if it ends at or before file 64 or begins at or after file 576. If a
    // chunk held 256 files, chunk 2 (512 to 767) would overlap the window and be copied, while
    // chunk 3, starting at 768, would be shared.
    const bool outside = (c + 1) * chunk <= 64 || c * chunk >= 576;
    EXPECT_EQ(after.files->sharesChunk(*before.files, c), outside) << "chunk " << c;
  }
  // The two files on either side of the window's start show that the range begins exactly at 64.
  EXPECT_EQ(after.fileList()[64].outputName, "f64");
  EXPECT_EQ(after.fileList()[63].outputName, std::nullopt);
}

TEST(TransferReceiverPlan, PlanRequestsAreAnsweredOnlyForAPlannedWindowOfTheActiveSender) {
  PlanFixture f;
  // 600 files give windows starting at 0, 64 and 576. A start of 65 therefore falls inside a
  // window, and 600 is one past the last file.
  f.offerAndAccept(kSender, "t1", 600);
  // Accepting the offer already sent updates for the later windows, so the count starts from
  // there.
  const std::size_t before = f.messenger.sentOf("transfer_plan_update").size();
  struct Case {
    const char* what;
    const TestPeer* peer;
    std::string taskId;
    std::optional<std::int64_t> rangeStart;
    bool answered;
  };
  const Case cases[] = {
      {"the first window", &kSender, "t1", 0, true},  {"a later window", &kSender, "t1", 64, true},
      {"inside a window", &kSender, "t1", 65, false}, {"past the files", &kSender, "t1", 600, false},
      {"negative", &kSender, "t1", -1, false},        {"no start", &kSender, "t1", std::nullopt, false},
      {"another task", &kSender, "t2", 0, false},     {"another peer", &kOther, "t1", 0, false},
  };
  std::size_t expected = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferPlanRequest request;
    request.taskId = c.taskId;
    request.rangeStart = c.rangeStart;
    f.emit(testing::fromPeer(*c.peer, request));
    if (c.answered) ++expected;
    const auto sent = f.messenger.sentOf("transfer_plan_update");
    // Checked for refused requests too: the unchanged count is what shows that nothing was sent.
    ASSERT_EQ(sent.size(), expected);
    if (c.answered) {
      // The answer repeats the plan kept for that window, which is looked up by its start.
      EXPECT_EQ(sent.back().message.at("plan"), Access::windowPlans(*f.receiver).at(*c.rangeStart).toJson());
    }
  }

  // While background uploads run, the answer is built from the files' current state.
  std::vector<TransferFile> files = f.receiver->activeTask->fileList().toVector();
  // Three files get three different states, so each bitmap below can be checked by its own index.
  // The plans kept from the acceptance know nothing of these changes.
  files[1] = files[1].copyWith({.disposition = Disposition::completed});
  files[2] = files[2].copyWith({.disposition = Disposition::received});
  files[3] = files[3].copyWith({.disposition = Disposition::deduplicated});
  f.receiver->activeTask = f.receiver->activeTask->copyWith({.files = makeTransferFileList(files)});
  // With this flag set, the same request for window 0 must reflect the states above and not the
  // kept plan.
  Access::setBackgroundOffer(*f.receiver, true);
  TransferPlanRequest request;
  request.taskId = "t1";
  request.rangeStart = 0;
  f.emit(testing::fromPeer(kSender, request));
  const ReceiverTransferPlan current = ReceiverTransferPlan::fromJson(
      f.messenger.sentOf("transfer_plan_update").back().message.at("plan").as_object());
  EXPECT_TRUE(current.completedBitmap.isSet(1));
  // The received bitmap is optional and is expected here while background uploads run; the direct
  // plan of finished files further down has none.
  EXPECT_TRUE(current.receivedBitmap->isSet(2));
  EXPECT_TRUE(current.deduplicatedBitmap.isSet(3));
  EXPECT_EQ(current.rangeStart, 0);
  EXPECT_EQ(current.preparedThrough, 64);
  EXPECT_TRUE(current.partialFiles.empty());
}

TEST(TransferReceiverPlan, OutputNamesAreUniquePerFolderAcrossWindows) {
  PlanFixture f;
  // A file already on disk takes its name just as a planned file does: f2 becomes "taken (1).txt",
  // and f3, differing only in case, becomes "TAKEN (2).TXT".
  writeText(f.inbox / "taken.txt", "x");
  // With a relative path set, that path supplies both folder and name, and the file's own name
  // plays no part.
  auto withPath = [](TransferFile file, std::string relativePath) {
    file.relativePath = std::move(relativePath);
    return file;
  };
  // name (relative path) -> output name
  struct Case {
    TransferFile file;
    std::string expected;
  };
  // Names are compared without regard to case and counted per folder. In the top folder f0 takes
  // "a.txt", f1 gets (1), f7 is reduced to its last segment and gets (2), and f8 gets (3). Folder
  // d counts separately, so f4 keeps "a.txt", f5 gets (1) and f9 gets (2). The name con is a
  // reserved device name on Windows, hence the underscore.
  const std::vector<Case> cases = {
      {makeFile("f0", "a.txt", 5), "a.txt"},
      {makeFile("f1", "A.TXT", 5), "A (1).TXT"},
      {makeFile("f2", "taken.txt", 5), "taken (1).txt"},
      {makeFile("f3", "TAKEN.TXT", 1), "TAKEN (2).TXT"},
      {withPath(makeFile("f4", "ignored", 5), "d/a.txt"), "a.txt"},
      {withPath(makeFile("f5", "ignored", 5), "d/A.txt"), "A (1).txt"},
      {withPath(makeFile("f6", "ignored", 5), "d/con.txt"), "_con.txt"},
      {makeFile("f7", "dir/../a.txt", 5), "a (2).txt"},
      // The second window: names of the first stay taken.
      {makeFile("f8", "a.txt", 5), "a (3).txt"},
      {withPath(makeFile("f9", "ignored", 5), "d/a.txt"), "a (2).txt"},
  };
  std::vector<TransferFile> files;
  for (const Case& c : cases) files.push_back(c.file);
  TransferTask planned = f.plan(f.task(files), 8, std::nullopt).task;
  // The second window starts from the task the first one returned, which carries the names already
  // given out.
  planned = f.plan(planned, 10, std::nullopt, 8).task;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(planned.fileList()[i].outputName, cases[i].expected);
  }
}

TEST(TransferReceiverPlan, InvalidRelativePathsFailThePlanning) {
  // In order: an absolute path, an empty segment, a parent segment, a drive prefix, a backslash
  // and an empty path. Unlike a plain name such as "dir/../a.txt", which is cut down to its last
  // segment, a bad relative path is refused outright.
  const char* paths[] = {"/a", "a//b", "a/../b", "C:x", "a\\b", ""};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    PlanFixture f;
    TransferFile file = makeFile("f0", "x", 5);
    file.relativePath = path;
    EXPECT_THROW(f.plan(f.task({file}), 1, std::nullopt), FormatError);
  }
}

TEST(TransferReceiverPlan, PartFilesContinueOnlyInTheSameFolderUnderTheirOwnName) {
  struct Case {
    const char* what;
    std::int64_t acknowledged;
    std::int64_t partLength;
    bool otherFolder;
    bool foreignName;
    std::int64_t offset;
  };
  // Acknowledged bytes win when there are any: a 50000-byte part is cut to 10000. Without them the
  // part is rounded down to whole runs of 33554432 bytes, so 100000000 bytes hold two runs and
  // 67108864 are kept.
  const Case cases[] = {
      {"acknowledged bytes cut the part", 10000, 50000, false, false, 10000},
      {"without acknowledged bytes whole 32 MiB runs stay", 0, 100000000, false, false, 67108864},
      {"a part in another folder", 10000, 50000, true, false, 0},
      {"a part with a foreign name", 10000, 50000, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanFixture f;
    const std::filesystem::path folder = c.otherFolder ? f.dir / "elsewhere" : f.inbox;
    std::filesystem::create_directories(folder);
    const std::string recorded =
        c.foreignName ? normalizedAbsolutePath((folder / "mine.bin").string()) : f.part("f0", folder);
    // The file is created empty first, since resizing needs an existing file; growing it then sets
    // the length without writing the data.
    writeText(recorded, "");
    std::filesystem::resize_file(recorded, static_cast<std::uintmax_t>(c.partLength));
    // Larger than each part in the table, so no case counts as a complete file.
    TransferFile file = makeFile("f0", "big.bin", 200000000);
    file = file.copyWith(
        {.acknowledgedBytes = c.acknowledged, .disposition = Disposition::partial, .localPath = recorded});
    // The previous folder is the inbox in every case, so a part found elsewhere is refused because
    // of the path recorded on the file.
    const Access::ReceivePlan planned = f.plan(f.task({file}), 1, f.inbox.string());
    const TransferFile& result = planned.task.fileList()[0];
    // A refused part is replaced by a new one in the inbox under the task's own name.
    const std::string expectedPath = (c.otherFolder || c.foreignName) ? f.part("f0", f.inbox) : recorded;
    EXPECT_EQ(result.localPath, expectedPath);
    EXPECT_EQ(result.acknowledgedBytes, c.offset);
    EXPECT_EQ(result.disposition, c.offset > 0 ? Disposition::partial : Disposition::pending);
    // The part on disk, the offset kept by the receiver and the offset told to the sender must all
    // agree; otherwise the sender would continue at a byte the part does not end at.
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(expectedPath)), c.offset);
    EXPECT_EQ(Access::writtenOffset(*f.receiver, "f0"), c.offset);
    if (c.offset > 0) {
      // Holds the file's index in the task, its id and the byte to continue from.
      EXPECT_EQ(planned.plan.partialFiles, (std::vector<PartialTransferFile>{{0, "f0", c.offset}}));
    } else {
      EXPECT_TRUE(planned.plan.partialFiles.empty());
    }
    // A file that is not ours is never deleted or cut.
    if (c.foreignName) {
      EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(recorded)), c.partLength);
    }
  }
}

TEST(TransferReceiverPlan, MovingToAnotherFolderDeletesOnlyTheTasksOwnParts) {
  PlanFixture f;
  const std::filesystem::path old = f.dir / "old";
  std::filesystem::create_directories(old);
  const std::string ownPart = f.part("f0", old);
  // Lies in the same folder as the task's part, but its name was made for another task id, so only
  // the name tells them apart.
  const std::string otherPart = normalizedAbsolutePath((old / receivePartFileName("f1", "other")).string());
  writeText(ownPart, std::string(100, 'x'));
  writeText(otherPart, std::string(100, 'x'));
  TransferFile mine =
      makeFile("f0", "a.bin", 1000)
          .copyWith({.acknowledgedBytes = 100, .disposition = Disposition::partial, .localPath = ownPart});
  TransferFile foreign =
      makeFile("f1", "b.bin", 1000)
          .copyWith({.acknowledgedBytes = 100, .disposition = Disposition::partial, .localPath = otherPart});
  // The task points at the inbox while the previous folder is the old one, which makes this plan a
  // move.
  const Access::ReceivePlan planned = f.plan(f.task({mine, foreign}), 2, old.string());
  EXPECT_FALSE(pathExists(ownPart));
  EXPECT_TRUE(pathExists(otherPart));
  for (const TransferFile& file : planned.task.fileList()) {
    // Bytes are not carried over to the new folder, so both files start again from zero, including
    // the one whose old part survives.
    EXPECT_EQ(file.acknowledgedBytes, 0);
    EXPECT_EQ(std::filesystem::path(file.localPath).parent_path(), normalizedAbsolutePath(f.inbox.string()));
  }
  EXPECT_TRUE(planned.plan.partialFiles.empty());
}

TEST(TransferReceiverPlan, FinishedFilesStayOnlyWhileTheirCopyIsThere) {
  PlanFixture f;
  // The finished files all claim 5 bytes. The copy of f0 and the duplicate f3 match that, f1 finds
  // 7 bytes, and f2 finds no file at all.
  writeText(f.inbox / "kept.txt", "12345");
  writeText(f.inbox / "resized.txt", "1234567");
  writeText(f.inbox / "dup.txt", "12345");
  // Holds three bytes although its file is declared empty, so planning must also drop the surplus
  // before publishing it.
  writeText(f.inbox / ".marrobel-t1-f5.part", "abc");
  auto finished = [&](std::string id, std::string name, Disposition disposition) {
    return makeFile(std::move(id), name, 5)
        .copyWith({.acknowledgedBytes = 5,
                   .disposition = disposition,
                   .localPath = (f.inbox / name).string(),
                   .outputName = name,
                   .skipped = disposition == Disposition::deduplicated,
                   .storageLabel = "Inbox"});
  };
  const std::vector<TransferFile> files = {
      finished("f0", "kept.txt", Disposition::completed),
      finished("f1", "resized.txt", Disposition::completed),
      finished("f2", "gone.txt", Disposition::completed),
      finished("f3", "dup.txt", Disposition::deduplicated),
      // A zero-byte file that had a part file is published at once; a fresh one waits.
      makeFile("f4", "empty-fresh.txt", 0),
      makeFile("f5", "empty-started.txt", 0)
          .copyWith({.disposition = Disposition::partial,
                     .localPath = (f.inbox / ".marrobel-t1-f5.part").string()}),
      // A file whose source is gone loses its part and is skipped.
      makeFile("f6", "lost.txt", 5)
          .copyWith({.acknowledgedBytes = 3,
                     .disposition = Disposition::sourceDeleted,
                     .localPath = (f.inbox / ".marrobel-t1-f6.part").string()}),
  };
  // Has to be on disk before planning, so that its absence afterwards shows it was deleted.
  writeText(f.inbox / ".marrobel-t1-f6.part", "abc");
  const Access::ReceivePlan planned = f.plan(f.task(files), 7, f.inbox.string());
  const TransferFiles& out = planned.task.fileList();
  // Compares the whole file record: a copy that is still in place leaves name, path, label and
  // byte count untouched.
  EXPECT_EQ(out[0], files[0]);
  EXPECT_TRUE(planned.plan.completedBitmap.isSet(0));
  EXPECT_EQ(out[3], files[3]);
  EXPECT_TRUE(planned.plan.deduplicatedBitmap.isSet(3));
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    // Without a matching copy the file goes back to the start and loses its storage label, so the
    // sender sees it as still to be sent.
    EXPECT_EQ(out[i].disposition, Disposition::pending);
    EXPECT_EQ(out[i].acknowledgedBytes, 0);
    EXPECT_FALSE(out[i].storageLabel.has_value());
    EXPECT_FALSE(planned.plan.completedBitmap.isSet(static_cast<std::int64_t>(i)));
  }
  // Gone: its name is free again and stays; changed: the file there is no longer ours.
  EXPECT_EQ(out[2].outputName, "gone.txt");
  EXPECT_EQ(out[1].outputName, "resized (1).txt");
  EXPECT_EQ(testing::readText(f.inbox / "resized.txt"), "1234567");
  EXPECT_EQ(out[4].disposition, Disposition::pending);
  EXPECT_TRUE(out[4].localPath.empty());
  EXPECT_FALSE(planned.plan.completedBitmap.isSet(4));
  EXPECT_EQ(out[5].disposition, Disposition::completed);
  EXPECT_TRUE(planned.plan.completedBitmap.isSet(5));
  EXPECT_EQ(testing::readText(out[5].localPath), "");
  // Publishing moves the content to the output name, so the part's hidden name is gone afterwards.
  EXPECT_EQ(std::filesystem::path(out[5].localPath).filename(), "empty-started.txt");
  EXPECT_FALSE(pathExists(f.inbox / ".marrobel-t1-f5.part"));
  // The file keeps its source-deleted state and is marked skipped, with no bytes counted for the
  // part that was removed.
  EXPECT_TRUE(out[6].skipped);
  EXPECT_EQ(out[6].acknowledgedBytes, 0);
  EXPECT_EQ(out[6].disposition, Disposition::sourceDeleted);
  EXPECT_FALSE(pathExists(f.inbox / ".marrobel-t1-f6.part"));
  EXPECT_FALSE(planned.plan.receivedBitmap.has_value());
}

TEST(TransferReceiverPlan, TheFirstFileGetsAtMostASecondBeforeFurtherPlanning) {
  PlanFixture f;
  f.offerAndAccept(kSender, "t1", 3);
  // The wait looks at files below this mark, so all three files count as planned and the first is
  // still unfinished.
  Access::setPreparedThrough(*f.receiver, 3);
  auto waiting = marrobel::testing::start(f.io, Access::giveFirstReceivePriority(*f.receiver, "t1"));
  f.settle();
  EXPECT_FALSE(waiting->done);
  // 999 ms and then 1 more check both sides of the one-second limit.
  f.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(waiting->done);
  f.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(waiting->done);

  // The first file finishing in the store ends the wait at once.
  auto again = marrobel::testing::start(f.io, Access::giveFirstReceivePriority(*f.receiver, "t1"));
  f.settle();
  EXPECT_FALSE(again->done);
  TransferTask done = *f.stored("t1");
  std::vector<TransferFile> files = done.fileList().toVector();
  files[0] = files[0].copyWith({.disposition = Disposition::completed});
  // The change goes through the store, as a finished download would, and the clock is not advanced
  // before the check, so only this update can have ended the wait.
  f.call(f.store->persistFileUpdates(done.copyWith({.files = makeTransferFileList(files)}), {0}));
  EXPECT_TRUE(again->done);

  // No file below the planned windows: no wait.
  Access::setPreparedThrough(*f.receiver, 0);
  auto none = marrobel::testing::start(f.io, Access::giveFirstReceivePriority(*f.receiver, "t1"));
  f.settle();
  EXPECT_TRUE(none->done);
}

}  // namespace
}  // namespace marrobel::receiving

#include "app/services/receiving/receive_publisher.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/platform/file_io.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "unit/receiving/receiving_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

using namespace marrobel::receiving::testing;
namespace fs = std::filesystem;

class ReceivePublisherTest : public ::testing::Test, public ReceivingFixture {
 protected:
  ReceivePublisherTest() { fs::create_directories(save); }

  // A verified part of `content` for file `index` of task "t".
  std::pair<TransferFile, std::string> part(int index, const std::string& name, const std::string& content) {
    auto file = makeFile("t-" + std::to_string(index), name, static_cast<std::int64_t>(content.size()));
    file.sha256 = Sha256::hex(asBytes(content));
    auto path = save / receivePartFileName(file.id, "t");
    writeText(path, content);
    return {file, path.string()};
  }

  PublishedReceiveFile publish(const TransferFile& file, const std::string& partPath,
                               std::optional<std::string> outputName = std::nullopt) {
    return run(
        publisher.publishVerifiedFile(file.sha256, file, outputName.value_or(file.name), partPath, task()));
  }

  TransferTask task() { return makeTask("t", TransferTaskStatus::transferring, {}, save.string()); }

  fs::path save = dir / "save";
};

// Whatever name a peer sends, the file lands inside the save folder under a name that is not one of ours.
TEST_F(ReceivePublisherTest, HostileNamesLandInsideTheSaveFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "x"},
      {"../../etc/passwd", "passwd"},
      {".marrobel-t-t-0.part", "_.marrobel-t-t-0.part"},
      {".quillamoravex-t-t-1.part", "_.quillamoravex-t-t-1.part"},
      {"a/.quillamoravex-x", "_.quillamoravex-x"},
      {"a/b", "b"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"", "Untitled file"},
      {".", "Untitled file (1)"},
      {"..", "Untitled file (2)"},
  };
  int index = 0;
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    std::string content = "content " + std::to_string(index);
    auto [file, partPath] = part(index++, "ignored", content);
    auto published = publish(file, partPath, name);
    EXPECT_EQ(published.displayName, expected);
    EXPECT_EQ(published.storageLabel, save.string());
    EXPECT_EQ(published.source, (save / expected).string());
    EXPECT_EQ(readText(published.source), content);
    EXPECT_FALSE(pathExists(partPath));
  }
  // Nothing was written beside or above the save folder.
  EXPECT_FALSE(pathExists(dir / "x"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string entryName = entry.path().filename().string();
    EXPECT_TRUE(entryName == "save" || entryName == "support" || entryName == "preferences.json")
        << entryName;
  }
}

TEST_F(ReceivePublisherTest, RelativePathsNeverFollowALinkedFolder) {
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", save / "a");
  auto [file, partPath] = part(0, "x.txt", "data");
  file.relativePath = "a/x.txt";
  EXPECT_THROW(publish(file, partPath), FileSystemError);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(readText(partPath), "data");  // still there for a later attempt

  file.relativePath = "b/c/x.txt";
  auto published = publish(file, partPath);
  EXPECT_EQ(published.source, (save / "b" / "c" / "x.txt").string());
  EXPECT_EQ(published.storageLabel, (save / "b" / "c").string());
}

// An existing file is never replaced: a different one makes the next " (n)" name, an identical regular file
// is reused untouched, a link never counts as identical.
TEST_F(ReceivePublisherTest, ExistingFilesAreNeverReplaced) {
  writeText(save / "photo.jpg", "other");
  writeText(save / "photo (1).jpg", "another");
  auto [file, partPath] = part(0, "photo.jpg", "new photo");
  auto published = publish(file, partPath);
  EXPECT_EQ(published.displayName, "photo (2).jpg");
  EXPECT_EQ(readText(save / "photo.jpg"), "other");
  EXPECT_EQ(readText(save / "photo (1).jpg"), "another");
  EXPECT_EQ(readText(save / "photo (2).jpg"), "new photo");
  EXPECT_FALSE(published.partKept);
  EXPECT_FALSE(pathExists(partPath));

  // Same size and digest: the existing file is the result; the part stays for the caller to delete, and the
  // existing file keeps its time.
  writeText(save / "same.txt", "identical");
  setModifiedTime(save / "same.txt", 1000000);
  auto [same, samePart] = part(1, "same.txt", "identical");
  same.modifiedAt = 1700000000000;
  auto reused = publish(same, samePart);
  EXPECT_EQ(reused.source, (save / "same.txt").string());
  EXPECT_TRUE(reused.partKept);
  EXPECT_TRUE(pathExists(samePart));
  EXPECT_EQ(statPath(save / "same.txt").modifiedMs, 1000000);

  // Same size, other content.
  writeText(save / "size.txt", "AAAA");
  auto [sized, sizedPart] = part(2, "size.txt", "BBBB");
  EXPECT_EQ(publish(sized, sizedPart).displayName, "size (1).txt");
  EXPECT_EQ(readText(save / "size.txt"), "AAAA");

  // A link to an identical file is not the same content, and is left as it is.
  writeText(dir / "target.txt", "linked");
  fs::create_symlink(dir / "target.txt", save / "link.txt");
  auto [linked, linkedPart] = part(3, "link.txt", "linked");
  EXPECT_EQ(publish(linked, linkedPart).displayName, "link (1).txt");
  EXPECT_TRUE(fs::is_symlink(save / "link.txt"));
  EXPECT_EQ(readText(dir / "target.txt"), "linked");
}

// A file that appears at the chosen name between the check and the move is kept; the received file takes the
// next free name.
TEST_F(ReceivePublisherTest, FileAppearingBeforeTheMoveIsKept) {
  int planted = 0;
  publisher.beforeMove = [&planted](const std::string& target) {
    if (planted++ < 2) writeText(target, "planted " + std::to_string(planted));
  };
  auto [file, partPath] = part(0, "report.pdf", "received");
  auto published = publish(file, partPath);
  EXPECT_EQ(published.displayName, "report (2).pdf");
  EXPECT_EQ(readText(save / "report.pdf"), "planted 1");
  EXPECT_EQ(readText(save / "report (1).pdf"), "planted 2");
  EXPECT_EQ(readText(save / "report (2).pdf"), "received");
}

TEST_F(ReceivePublisherTest, SetsTheModificationTime) {
  auto [file, partPath] = part(0, "a.txt", "a");
  file.modifiedAt = 1600000000123;
  auto published = publish(file, partPath);
  EXPECT_EQ(statPath(published.source).modifiedMs, 1600000000123);
}

TEST_F(ReceivePublisherTest, BatchPublishesEachFileAndReportsEachFailure) {
  std::vector<ReceivePublication> batch;
  for (int i = 0; i < 3; ++i) {
    auto [file, partPath] = part(i, "f" + std::to_string(i) + ".txt", "data " + std::to_string(i));
    batch.push_back({file.sha256, file, file.name, partPath});
  }
  fs::remove(batch[1].partPath);
  auto outcomes = run(publisher.publishVerifiedFiles(batch, task()));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].published && !outcomes[0].error);
  EXPECT_TRUE(!outcomes[1].published && outcomes[1].error);
  EXPECT_TRUE(outcomes[2].published && !outcomes[2].error);
  EXPECT_EQ(readText(save / "f0.txt"), "data 0");
  EXPECT_EQ(readText(save / "f2.txt"), "data 2");
  EXPECT_FALSE(pathExists(save / "f1.txt"));
}

// A batch hands out names in its own order, also around names that are taken: an existing file of other
// content, two files of one name in the batch, a file planted just before a move, and a file in a folder.
TEST_F(ReceivePublisherTest, BatchNamesFollowTheBatchOrder) {
  writeText(save / "a.txt", "other");
  writeText(save / "same.txt", "same");
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.txt", "new a"},   {"a (1).txt", "named a (1)"}, {"c.txt", "first c"}, {"c.txt", "second c"},
      {"same.txt", "same"}, {"planted.txt", "received"},  {"d.txt", "d"}};
  std::vector<ReceivePublication> batch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto [file, partPath] = part(static_cast<int>(i), files[i].first, files[i].second);
    if (i == 6) file.relativePath = "album/sub/d.txt";
    batch.push_back({file.sha256, file, file.name, partPath});
  }
  publisher.beforeMove = [planted = false](const std::string& target) mutable {
    if (!planted && fs::path(target).filename() == "planted.txt") {
      planted = true;
      writeText(target, "planted");
    }
  };
  auto outcomes = run(publisher.publishVerifiedFiles(batch, task()));
  ASSERT_EQ(outcomes.size(), files.size());
  std::vector<std::string> names;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.published && !outcome.error);
    names.push_back(outcome.published->displayName);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a (1).txt", "a (1) (1).txt", "c.txt", "c (1).txt", "same.txt",
                                             "planted (1).txt", "d.txt"}));
  EXPECT_EQ(readText(save / "a.txt"), "other");
  EXPECT_EQ(readText(save / "a (1).txt"), "new a");
  EXPECT_EQ(readText(save / "a (1) (1).txt"), "named a (1)");
  EXPECT_EQ(readText(save / "c.txt"), "first c");
  EXPECT_EQ(readText(save / "c (1).txt"), "second c");
  EXPECT_EQ(readText(save / "planted.txt"), "planted");
  EXPECT_EQ(readText(save / "planted (1).txt"), "received");
  EXPECT_EQ(readText(save / "album" / "sub" / "d.txt"), "d");
  // The identical file is reused and its part is left for the caller.
  EXPECT_EQ(outcomes[4].published->source, (save / "same.txt").string());
  EXPECT_TRUE(pathExists(batch[4].partPath));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].published->partKept, i == 4) << i;
    EXPECT_EQ(pathExists(batch[i].partPath), i == 4) << i;
  }
}

TEST_F(ReceivePublisherTest, MatchingAnExistingFile) {
  writeText(save / "a.txt", "abc");
  auto file = makeFile("t-0", "a.txt", 3);
  auto path = (save / "a.txt").string();
  EXPECT_TRUE(run(publisher.publishedFileMatches(Sha256::hex(asBytes("abc")), file, path)));
  EXPECT_FALSE(run(publisher.publishedFileMatches(Sha256::hex(asBytes("abd")), file, path)));
  EXPECT_FALSE(run(publisher.publishedFileMatches({}, file, path)));  // neither digest nor fingerprint

  // With only a fingerprint, the existing file's fingerprint decides.
  std::vector<SourceFingerprintInput> inputs{{path, 3, statPath(path).modifiedMs}};
  auto fingerprint = run(fingerprints.computeSources(inputs, 1, {}, false));
  ASSERT_TRUE(fingerprint.front());
  file.fingerprint = *fingerprint.front();
  EXPECT_TRUE(run(publisher.publishedFileMatches({}, file, path)));
  file.fingerprint = "sample-sha256-v3:" + std::string(64, '0');
  EXPECT_FALSE(run(publisher.publishedFileMatches({}, file, path)));

  writeText(save / "empty", "");
  EXPECT_TRUE(
      run(publisher.publishedFileMatches({}, makeFile("t-1", "empty", 0), (save / "empty").string())));
  EXPECT_FALSE(
      run(publisher.publishedFileMatches({}, makeFile("t-1", "empty", 1), (save / "empty").string())));

  try {
    run(publisher.hashPublishedSource(path, 4));
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.message(), "The size of the received file changed");
  }
}

TEST_F(ReceivePublisherTest, AvailableNames) {
  writeText(save / "report.pdf", "");
  writeText(save / "report (1).pdf", "");
  writeText(save / ".profile", "");
  fs::create_symlink(dir / "nowhere", save / "dangling.txt");
  EXPECT_EQ(run(availableReceiveOutputName("new.pdf", save.string())), "new.pdf");
  EXPECT_EQ(run(availableReceiveOutputName("report.pdf", save.string())), "report (2).pdf");
  EXPECT_EQ(run(availableReceiveOutputName(".profile", save.string())), ".profile (1)");
  EXPECT_EQ(run(availableReceiveOutputName("dangling.txt", save.string())), "dangling (1).txt");
  EXPECT_EQ(run(availableReceiveOutputName("a/.marrobel-x", save.string())), "_.marrobel-x");
}

}  // namespace
}  // namespace marrobel::receiving

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_publisher.hpp"
#include "app/utils/sha256.hpp"
#include "unit/receiving/receiving_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

using namespace marrobel::receiving::testing;
namespace fs = std::filesystem;

constexpr int kFiles = 300;
constexpr const char* kChildFolderVariable = "MARROBEL_TEST_PUBLISH_FOLDER";
constexpr const char* kCancelFolderVariable = "MARROBEL_TEST_CANCEL_FOLDER";

std::string oldContent(int i) {
  return "existing file " + std::to_string(i);
}
std::string newContent(int i) {
  return "received file " + std::to_string(i) + " of the task";
}
std::string name(int i) {
  return "f" + std::to_string(i) + ".txt";
}
fs::path partOf(const fs::path& save, int i) {
  return save / receivePartFileName("t-" + std::to_string(i), "t");
}

// Starts this test program again as a child running only `test`, with `variable` naming `folder`; the
// child's temporary files lie inside `tmp`, so they go with the parent's although it never cleans up.
pid_t startChild(const char* test, const char* variable, const fs::path& folder, const fs::path& tmp) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv(variable, folder.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string filter = std::string("--gtest_filter=") + test;
    ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// The child's role: publish every part into the folder the parent prepared, until killed.
TEST(ReceivePublicationCrashTest, ChildPublishes) {
  const char* folder = ::getenv(kChildFolderVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of KillDuringPublicationLosesNothing";
  ReceivingFixture fixture;
  auto task = makeTask("t", TransferTaskStatus::transferring, {}, std::string(folder));
  for (int i = 0; i < kFiles; ++i) {
    auto file = makeFile("t-" + std::to_string(i), name(i), static_cast<std::int64_t>(newContent(i).size()));
    file.sha256 = Sha256::hex(asBytes(newContent(i)));
    fixture.run(fixture.publisher.publishVerifiedFile(file.sha256, file, file.name,
                                                      partOf(folder, i).string(), task));
  }
}

// A publishing process killed at any moment leaves every existing file as it was and every received file
// either still in its part or complete under a new name.
TEST(ReceivePublicationCrashTest, KillDuringPublicationLosesNothing) {
  TempDir dir;
  auto save = dir / "save";
  auto tmp = dir / "child-tmp";
  fs::create_directories(save);
  fs::create_directories(tmp);
  for (int i = 0; i < kFiles; ++i) {
    writeText(save / name(i), oldContent(i));
    writeText(partOf(save, i), newContent(i));
  }

  pid_t child = startChild("ReceivePublicationCrashTest.ChildPublishes", kChildFolderVariable, save, tmp);
  ASSERT_GE(child, 0);
  // Kill it once a few files are out, somewhere in the middle of its work.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int published = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    published = 0;
    for (int i = 0; i < kFiles; ++i) published += pathExists(partOf(save, i)) ? 0 : 1;
    if (published >= kFiles / 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_GE(published, kFiles / 10) << "the child published too little before the deadline";

  int moved = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readText(save / name(i)), oldContent(i));
    auto copy = save / ("f" + std::to_string(i) + " (1).txt");
    if (pathExists(partOf(save, i))) {
      EXPECT_EQ(readText(partOf(save, i)), newContent(i));
      // A move interrupted before it happened leaves no half-made copy.
      if (pathExists(copy)) {
        EXPECT_EQ(readText(copy), newContent(i));
      }
    } else {
      ++moved;
      EXPECT_EQ(readText(copy), newContent(i));
    }
  }
  EXPECT_GT(moved, 0);
  if (WIFSIGNALED(status)) {
    EXPECT_LT(moved, kFiles) << "killed after it had finished";
  }
}

// A canceled task and a live one share a folder with the user's files; the canceled task's parts are being
// removed when its process dies.
TransferTask canceledTask(const fs::path& save) {
  std::vector<TransferFile> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(makeFile("c-" + std::to_string(i), name(i), 10));
  return makeTask("c", TransferTaskStatus::canceled, std::move(files), save.string());
}
TransferTask liveTask(const fs::path& save) {
  std::vector<TransferFile> files;
  for (int i = 0; i < 20; ++i)
    files.push_back(makeFile("l-" + std::to_string(i), "live" + std::to_string(i), 10));
  return makeTask("l", TransferTaskStatus::paused, std::move(files), save.string());
}

// The child's role: remove the canceled task's parts, until killed.
TEST(ReceivePublicationCrashTest, ChildCancels) {
  const char* folder = ::getenv(kCancelFolderVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of KillDuringCancellationLosesNothing";
  ReceivingFixture fixture;
  const TransferTask canceled = canceledTask(folder);
  fixture.run(fixture.storage.cleanupCanceledTask(canceled, {canceled, liveTask(folder)}));
}

// A process killed while it removes a canceled task's parts leaves every other file as it was, and the next
// start's clean-up removes the rest of those parts and nothing else.
TEST(ReceivePublicationCrashTest, KillDuringCancellationLosesNothing) {
  TempDir dir;
  auto save = dir / "save";
  auto tmp = dir / "child-tmp";
  fs::create_directories(save);
  fs::create_directories(tmp);
  const auto canceledPart = [&](int i) { return save / receivePartFileName("c-" + std::to_string(i), "c"); };
  const auto livePart = [&](int i) { return save / receivePartFileName("l-" + std::to_string(i), "l"); };
  for (int i = 0; i < kFiles; ++i) {
    writeText(save / name(i), oldContent(i));
    writeText(canceledPart(i), newContent(i));
  }
  for (int i = 0; i < 20; ++i) writeText(livePart(i), "live part " + std::to_string(i));

  pid_t child = startChild("ReceivePublicationCrashTest.ChildCancels", kCancelFolderVariable, save, tmp);
  ASSERT_GE(child, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int removed = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    removed = 0;
    for (int i = 0; i < kFiles; ++i) removed += pathExists(canceledPart(i)) ? 0 : 1;
    if (removed >= kFiles / 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_GE(removed, kFiles / 10) << "the child removed too little before the deadline";
  int left = 0;
  for (int i = 0; i < kFiles; ++i) left += pathExists(canceledPart(i)) ? 1 : 0;
  if (WIFSIGNALED(status)) {
    EXPECT_GT(left, 0) << "killed after it had finished";
  }

  // The next start: the task store still says canceled, so the clean-up finishes the work.
  ReceivingFixture fixture;
  fixture.run(fixture.storage.cleanupFinishedStaging({canceledTask(save), liveTask(save)}));
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(pathExists(canceledPart(i)));
    EXPECT_EQ(readText(save / name(i)), oldContent(i));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(readText(livePart(i)), "live part " + std::to_string(i));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(save)) ++entries;
  EXPECT_EQ(entries, static_cast<std::size_t>(kFiles + 20));
}

}  // namespace
}  // namespace marrobel::receiving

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

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kChildFolderVariable, save.c_str(), 1);
    // The child's own temporary files lie inside ours, so they go with ours although it never cleans up.
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ReceivePublicationCrashTest.ChildPublishes",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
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

}  // namespace
}  // namespace marrobel::receiving

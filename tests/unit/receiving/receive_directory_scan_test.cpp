/*
 * Scans an inbox prepared with look-alike entries and checks which files are offered as candidates
 * and which names are reported. A scan yields candidates filtered by size and excluded path, a
 * lower-case set of names that the filters do not affect, and the folder's modification time. That
 * time lets a later check tell whether the result still describes the folder. A result that is
 * still good can be narrowed in memory for another request, so a scan made with wide sizes can
 * serve narrower ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/services/receiving/receive_directory_scan.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "unit/receiving/receiving_test_support.hpp"

namespace marrobel::receiving {
namespace {

using testing::ReceivingFixture;
using testing::writeText;

// The constructor fills the inbox anew for each test, so a test may delete files freely.
class ReceiveDirectoryScanTest : public ReceivingFixture, public ::testing::Test {
 protected:
  ReceiveDirectoryScanTest() {
    std::filesystem::create_directories(inbox);
    writeText(inbox / "Photo.JPG", std::string(1000, 'p'));
    writeText(inbox / "b.txt", std::string(10, 'b'));
    writeText(inbox / "c.txt", std::string(1000, 'c'));
    // Both part files have the wanted size of 1000, so a size filter alone would let them through;
    // their names must rule them out.
    writeText(inbox / ".marrobel-t-t-0.part", std::string(1000, 'x'));
    writeText(inbox / ".quillamoravex-t-t-1.part", std::string(1000, 'x'));
    std::filesystem::create_directories(inbox / "Sub");
    // Its target is also 1000 bytes, so following the link would produce an extra candidate.
    std::filesystem::create_symlink(inbox / "c.txt", inbox / "Link.txt");
  }

  static std::vector<std::string> names(const ReceiveDirectoryScanResult& result) {
    std::vector<std::string> out;
    for (const auto& candidate : result.candidates) {
      out.push_back(std::filesystem::path(candidate.file).filename().string());
    }
    return out;
  }

  // Builds the path in the form candidates carry, which excluded paths must share in order to
  // match.
  std::string path(const std::string& name) const { return normalizedAbsolutePath((inbox / name).string()); }

  // Initialised from a base class member, and before the constructor body runs, although it is
  // declared below it.
  std::filesystem::path inbox = dir / "inbox";
};

TEST_F(ReceiveDirectoryScanTest, ListsPlainFilesOfWantedSizesAndEveryName) {
  ReceiveDirectoryScanResult result = run(scanReceiveDirectory(inbox.string(), {}, {1000}));
  // Plain files only (no link, no folder, no part file), in listing order, with their status.
  EXPECT_EQ(names(result), (std::vector<std::string>{"Photo.JPG", "c.txt"}));
  EXPECT_EQ(result.candidates[0].file, path("Photo.JPG"));
  EXPECT_EQ(result.candidates[0].stat.size, 1000u);
  // The link, the folder and the unwanted b.txt count here, since they occupy names too; the part
  // files do not.
  EXPECT_EQ(*result.lowerCaseNames,
            (std::set<std::string>{"b.txt", "c.txt", "link.txt", "photo.jpg", "sub"}));
  ASSERT_TRUE(result.directoryModifiedMs.has_value());
  EXPECT_TRUE(run(isReceiveDirectoryScanCurrent(inbox.string(), result)));

  // Excluded paths and unwanted sizes give no candidates; names stay complete.
  ReceiveDirectoryScanResult narrowed = run(scanReceiveDirectory(inbox.string(), {path("c.txt")}, {1000, 7}));
  EXPECT_EQ(names(narrowed), std::vector<std::string>{"Photo.JPG"});
  EXPECT_EQ(*narrowed.lowerCaseNames, *result.lowerCaseNames);
  // An empty set of sizes means nothing is wanted, not that the filter is off.
  EXPECT_TRUE(run(scanReceiveDirectory(inbox.string(), {}, {})).candidates.empty());
}

TEST_F(ReceiveDirectoryScanTest, ReuseNarrowsWithoutReadingTheDisk) {
  ReceiveDirectoryScanResult earlier = run(scanReceiveDirectory(inbox.string(), {}, {10, 1000}));
  // The cases below still expect c.txt, which can then come only from the earlier result.
  std::filesystem::remove(inbox / "c.txt");
  struct Case {
    std::set<std::string> excluded;
    std::set<std::int64_t> sizes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {10, 1000}, {"Photo.JPG", "b.txt", "c.txt"}},
      {{}, {1000}, {"Photo.JPG", "c.txt"}},
      {{path("Photo.JPG")}, {1000}, {"c.txt"}},
      {{}, {5}, {}},
  };
  for (const Case& c : cases) {
    ReceiveDirectoryScanResult reused = reuseReceiveDirectoryScan(c.excluded, c.sizes, earlier);
    EXPECT_EQ(names(reused), c.expected);
    EXPECT_EQ(*reused.lowerCaseNames, *earlier.lowerCaseNames);
    // The time stays that of the first scan, so a later currency check covers the age of the data
    // and not the moment of reuse.
    EXPECT_EQ(reused.directoryModifiedMs, earlier.directoryModifiedMs);
  }
}

TEST_F(ReceiveDirectoryScanTest, CurrencyFollowsTheFolderTime) {
  ReceiveDirectoryScanResult result = run(scanReceiveDirectory(inbox.string(), {}, {1000}));
  ASSERT_TRUE(result.directoryModifiedMs.has_value());
  ReceiveDirectoryScanResult changed = result;
  *changed.directoryModifiedMs -= 5000;
  // The folder itself is untouched; shifting the recorded time by five seconds is enough to make
  // the result stale.
  EXPECT_FALSE(run(isReceiveDirectoryScanCurrent(inbox.string(), changed)));
  ReceiveDirectoryScanResult timeless = result;
  timeless.directoryModifiedMs.reset();
  // Without a recorded time there is nothing to compare, so the result counts as stale.
  EXPECT_FALSE(run(isReceiveDirectoryScanCurrent(inbox.string(), timeless)));
  // A missing folder, or a file in its place, answers false here instead of throwing.
  EXPECT_FALSE(run(isReceiveDirectoryScanCurrent((dir / "missing").string(), result)));
  EXPECT_FALSE(run(isReceiveDirectoryScanCurrent((inbox / "b.txt").string(), result)));
  EXPECT_TRUE(ReceiveDirectoryScanResult::empty().candidates.empty());
  EXPECT_FALSE(ReceiveDirectoryScanResult::empty().directoryModifiedMs.has_value());
}

TEST_F(ReceiveDirectoryScanTest, AMissingFolderFailsTheScan) {
  // Unlike the currency check, a scan reports the missing folder as an error, so it cannot be
  // mistaken for an empty one.
  EXPECT_ANY_THROW(run(scanReceiveDirectory((dir / "missing").string(), {}, {1000})));
}

}  // namespace
}  // namespace marrobel::receiving

/*
 * Pins down the mapping from identifiers and peer-supplied names to names on disk. Part files get
 * a reserved prefix built from task and file identifiers, and the same prefixes mark names as
 * internal. A single received file name is repaired into something usable, whereas a relative path
 * with a bad structure is refused and otherwise repaired segment by segment. Unique naming comes
 * last and works against a set of names already taken.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/services/receiving/receive_names.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"

namespace marrobel::receiving {
namespace {

TEST(ReceiveNamesTest, PartNamesForSafeAndOtherIdentifiers) {
  EXPECT_EQ(receivePartFileName("t1-0", "t1"), ".marrobel-t1-t1-0.part");
  EXPECT_EQ(receivePartFileNames("t1-0", "t1"),
            (std::vector<std::string>{".marrobel-t1-t1-0.part", ".quillamoravex-t1-t1-0.part"}));
  // A space, 65 characters and an empty identifier each force the hashed form. The zero byte
  // between the identifiers keeps pairs apart that would otherwise join alike, such as "ab" with
  // "c" and "a" with "bc".
  for (std::string taskId : {std::string("t 1"), std::string(65, 'a'), std::string()}) {
    SCOPED_TRACE(taskId);
    std::string joined = taskId + std::string(1, '\0') + "f";
    std::string expected = ".marrobel-" + Sha256::hex(asBytes(joined)) + ".part";
    EXPECT_EQ(receivePartFileName("f", taskId), expected);
    // The hashed form has a single name, without a second one under the other prefix.
    EXPECT_EQ(receivePartFileNames("f", taskId), std::vector<std::string>{expected});
    EXPECT_TRUE(isManagedReceivePartFileName(expected));
  }
  // The longest usual name: 64-character identifiers on both sides.
  std::string longId(64, 'x');
  // The part between prefix and suffix is 64 + 1 + 64 = 129 characters, which is accepted; the
  // table in the next test refuses 130.
  EXPECT_TRUE(isManagedReceivePartFileName(receivePartFileName(longId, longId)));
}

TEST(ReceiveNamesTest, ManagedAndInternalNames) {
  struct Case {
    std::string name;
    bool managed;
    bool internal;
  };
  // Managed is the narrower property: a name can carry the internal prefix and still not be a
  // well-formed part file, as with an empty middle or a slash in it.
  const Case cases[] = {
      {".marrobel-t-t-0.part", true, true},
      {".quillamoravex-t-t-0.part", true, true},
      {".marrobel-.part", false, true},
      {".marrobel-a/b.part", false, true},
      {".marrobel-" + std::string(130, 'a') + ".part", false, true},
      {".marrobel-write-probe-x.tmp", false, true},
      {"report.pdf", false, false},
      {"marrobel-t-t-0.part", false, false},
      {"_.marrobel-t-t-0.part", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isManagedReceivePartFileName(c.name), c.managed);
    EXPECT_EQ(isMarrobelInternalFileName(c.name), c.internal);
  }
  EXPECT_EQ(receiveWriteProbeFileName("a/b:c"), ".marrobel-write-probe-a_b_c.tmp");
}

// Names a peer sends: none may leave the folder, pass for one of our own files, or be empty.
TEST(ReceiveNamesTest, HostileNamesNormalise) {
  // Everything up to the last slash is dropped before the rest is judged, so "a/" leaves nothing
  // and gets the fallback name, and a reserved prefix is still caught behind a folder. A backslash
  // is no separator here and becomes "_". Other dot names such as ".profile" stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "x"},
      {"a/b/c.txt", "c.txt"},
      {"  x?y.txt  ", "x_y.txt"},
      {"..", "Untitled file"},
      {".", "Untitled file"},
      {"", "Untitled file"},
      {"   ", "Untitled file"},
      {"a/", "Untitled file"},
      {std::string("a\0b", 3), "a_b"},
      {"back\\slash", "back_slash"},
      {"<>:\"|?*", "_______"},
      {".marrobel-t-t-0.part", "_.marrobel-t-t-0.part"},
      {"a/.quillamoravex-x", "_.quillamoravex-x"},
      {"../.marrobel-write-probe-x.tmp", "_.marrobel-write-probe-x.tmp"},
      {".profile", ".profile"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    std::string normal = normalizeReceiveFileName(input);
    EXPECT_EQ(normal, expected);
    EXPECT_FALSE(isMarrobelInternalFileName(normal));
    EXPECT_EQ(normal.find('/'), std::string::npos);
  }
}

TEST(ReceiveNamesTest, LongNamesAreCutOnCharacterBoundaries) {
  std::string withPdf = std::string(296, 'a') + ".pdf";
  // The name shrinks from 300 to 220 bytes by shortening the stem: 216 bytes plus the 4 of ".pdf".
  EXPECT_EQ(normalizeReceiveFileName(withPdf), std::string(216, 'a') + ".pdf");

  std::string longExtension = std::string(259, 'a') + "." + std::string(40, 'e');
  // The extension with its dot takes 41 bytes and is not preserved; the name is simply cut to its
  // first 220.
  EXPECT_EQ(normalizeReceiveFileName(longExtension), std::string(220, 'a'));

  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "\xE6\x96\x87";  // 3 bytes each
  std::string cut = normalizeReceiveFileName(chinese + ".txt");
  EXPECT_EQ(cut, chinese.substr(0, 72 * 3) + ".txt");  // 216 bytes of stem fit 72 whole characters
  // The second character would end at byte 6, past the limit of 5, so it is dropped whole and 3
  // bytes remain.
  EXPECT_EQ(truncateUtf8("\xE6\x96\x87\xE6\x96\x87", 5), "\xE6\x96\x87");

  // An internal name keeps its protective "_" when cut.
  EXPECT_EQ(normalizeReceiveFileName(".marrobel-" + std::string(300, 'a')).substr(0, 11), "_.marrobel-");
}

TEST(ReceiveNamesTest, RelativePaths) {
  // Device names gain a "_" in any segment, whatever their case or extension, and the trailing dot
  // and space of "dir. " collapse into one "_".
  const std::pair<std::string, std::string> accepted[] = {
      {"a/b.txt", "a/b.txt"},
      {"con.txt", "_con.txt"},
      {"dir. /x", "dir_/x"},
      {"LPT1/com9.log", "_LPT1/_com9.log"},
      {".marrobel-x/y", "_.marrobel-x/y"},
      {"a/.quillamoravex-x", "a/_.quillamoravex-x"},
  };
  for (const auto& [input, expected] : accepted) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalizeReceiveRelativePath(input), expected);
    // The check takes the raw input, so names that normalising would merely repair must pass it.
    EXPECT_NO_THROW(checkReceiveRelativePath(input));
  }
  // Covers empty segments, dot segments, absolute and drive forms, backslashes, zero bytes, and
  // lengths of 4097 for a path and 256 for a segment.
  const std::string refused[] = {"",
                                 "/a",
                                 "\\a",
                                 "a//b",
                                 "a/../b",
                                 "../x",
                                 "./a",
                                 "C:x",
                                 "a\\b",
                                 "a/",
                                 std::string("a\0b", 3),
                                 std::string(4097, 'a'),
                                 std::string(256, 'a') + "/b"};
  for (const auto& input : refused) {
    SCOPED_TRACE(input.substr(0, 20));
    // The plus sign turns both lambdas into plain function pointers, giving the list one element
    // type.
    for (auto* check : {+[](const std::string& path) { normalizeReceiveRelativePath(path); },
                        +[](const std::string& path) { checkReceiveRelativePath(path); }}) {
      try {
        check(input);
        ADD_FAILURE() << "accepted";
      } catch (const FormatError& error) {
        EXPECT_EQ(error.code(), "invalid_relative_path");
      }
    }
  }
  EXPECT_EQ(normalizeReceiveRelativePath(std::nullopt), std::nullopt);
  // Without a relative path the save folder itself is the result, minus its trailing slash.
  EXPECT_EQ(receiveOutputDirectoryPath(std::nullopt, "/save/"), "/save");
  EXPECT_EQ(receiveOutputDirectoryPath("top.txt", "/save"), "/save");
  // The last segment is the file's own name and does not belong to the folder.
  EXPECT_EQ(receiveOutputDirectoryPath("a/b/c.txt", "/save"), "/save/a/b");
  EXPECT_EQ(receiveOutputDirectoryPath("a/.marrobel-x/c.txt", "/save"), "/save/a/_.marrobel-x");
}

TEST(ReceiveNamesTest, UniqueNamesIgnoreCase) {
  // Every call adds the name it returns, so the order of the calls below matters.
  std::set<std::string> reserved;
  EXPECT_EQ(uniqueReceiveName("a.txt", reserved), "a.txt");
  EXPECT_EQ(uniqueReceiveName("A.TXT", reserved), "A (1).TXT");
  // Number 1 is already taken by "A (1).TXT", because case is ignored, so the count moves on to 2.
  EXPECT_EQ(uniqueReceiveName("a.txt", reserved), "a (2).txt");
  EXPECT_EQ(uniqueReceiveName(".profile", reserved), ".profile");
  // The leading dot does not start an extension, so the number goes at the end.
  EXPECT_EQ(uniqueReceiveName(".profile", reserved), ".profile (1)");
  EXPECT_EQ(uniqueReceiveName("archive.tar.gz", reserved), "archive.tar.gz");
  // Only the last extension is split off, which puts the number before ".gz" and not before
  // ".tar".
  EXPECT_EQ(uniqueReceiveName("archive.tar.gz", reserved), "archive.tar (1).gz");
}

}  // namespace
}  // namespace marrobel::receiving

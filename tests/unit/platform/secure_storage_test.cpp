/*
 * Drives a real folder under a temporary directory through write, read and remove, then checks
 * both the returned values and what is left on disk. Entries are plain files named after their
 * key, so permissions and links can be inspected or swapped behind the storage's back. A missing
 * entry gives an empty result or false, while a refused name or a linked entry throws.
 */
#include "app/platform/secure_storage.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/utils/errors.hpp"
#include "platform_test_support.hpp"

namespace marrobel::platform {}
namespace marrobel {
using namespace marrobel::platform;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::TempDir;

// Uses lstat so that a link would report its own mode, not its target's; the mask drops the file
// type bits and leaves the permissions.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SecureStorageTest, RoundTripWithPrivateFolderAndFiles) {
  TempDir dir;
  SecureStorage storage(dir / "app" / "secure");
  EXPECT_FALSE(storage.read("identity_seed"));
  EXPECT_FALSE(std::filesystem::exists(dir / "app" / "secure")) << "reading creates nothing";

  storage.write("identity_seed", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  // The length 7 is passed because the constructor would otherwise stop at the embedded zero byte
  // and store just "bin".
  storage.write("other", std::string("bin\0ary", 7));
  EXPECT_EQ(storage.read("identity_seed"), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_EQ(storage.read("other"), std::string("bin\0ary", 7));
  EXPECT_EQ(modeOf(dir / "app" / "secure"), 0700u);
  EXPECT_EQ(modeOf(dir / "app" / "secure" / "identity_seed"), 0600u);

  storage.write("identity_seed", "replaced");
  // A second object on the same folder reads the value, so the replacement must have reached the
  // disk.
  EXPECT_EQ(SecureStorage(dir / "app" / "secure").read("identity_seed"), "replaced");

  EXPECT_TRUE(storage.remove("identity_seed"));
  EXPECT_FALSE(storage.remove("identity_seed"));
  EXPECT_FALSE(storage.read("identity_seed"));
  EXPECT_EQ(storage.read("other"), std::string("bin\0ary", 7));
}

TEST(SecureStorageTest, LooseExistingFolderIsTightened) {
  TempDir dir;
  std::filesystem::create_directory(dir / "secure");
  ::chmod((dir / "secure").c_str(), 0755);
  SecureStorage storage(dir / "secure");
  storage.write("seed", "v");
  EXPECT_EQ(modeOf(dir / "secure"), 0700u);
}

TEST(SecureStorageTest, NamesThatCouldLeaveTheFolderAreRefused) {
  TempDir dir;
  SecureStorage storage(dir / "secure");
  for (std::string name :
       std::vector<std::string>{"", "../escape", "a/b", ".hidden", "..", std::string(129, 'a'), "sp ace"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(storage.write(name, "v"), ArgumentError);
    EXPECT_THROW(storage.read(name), ArgumentError);
    EXPECT_THROW(storage.remove(name), ArgumentError);
  }
  // "../escape" would have landed here, one level above the storage folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

TEST(SecureStorageTest, AnEntryThatIsALinkIsNotFollowed) {
  TempDir dir;
  SecureStorage storage(dir / "secure");
  storage.write("seed", "v");
  // The real entry has to go first, since creating a link over an existing name fails.
  std::filesystem::remove(dir / "secure" / "seed");
  {
    std::FILE* f = std::fopen((dir / "elsewhere").c_str(), "w");
    std::fputs("outside", f);
    std::fclose(f);
  }
  std::filesystem::create_symlink(dir / "elsewhere", dir / "secure" / "seed");
  EXPECT_THROW(storage.read("seed"), FileSystemError);
}

}  // namespace
}  // namespace marrobel

/*
 * Checks how the data folder is chosen from environment variables and which paths are built below
 * it. The resolution cases hand the resolver a lookup backed by a map, so the process environment
 * stays untouched; the last test changes the real variable and then restores it. That test also
 * shows that computing the paths creates nothing: the folder appears only after an explicit call,
 * which may be repeated.
 */
#include "app/platform/app_paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <map>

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

// The map moves into the returned callable, so the lookup stays valid after this call ends. An
// unlisted name gives nullopt and a name listed as empty gives empty text, so both forms can be
// tried.
AppPaths::Environment environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppPathsTest, SupportFolderFollowsTheVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // MARROBEL_HOME is used as it stands, while the other two get a suffix. An empty value falls
  // through to the next variable, and so does a relative XDG_DATA_HOME: "relative/data" with
  // HOME=/home/u gives /home/u/.local/share/marrobel.
  const Case cases[] = {
      {{{"MARROBEL_HOME", "/srv/instance-a"}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}},
       "/srv/instance-a"},
      {{{"MARROBEL_HOME", "/srv/b/"}, {"HOME", "/home/u"}}, "/srv/b/"},
      {{{"MARROBEL_HOME", ""}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/marrobel"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/marrobel"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/marrobel"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/marrobel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(AppPaths::resolve(environment(c.env)).supportDirectory(), std::filesystem::path(c.expected));
  }
  EXPECT_THROW(AppPaths::resolve(environment({})), FileSystemError);
}

TEST(AppPathsTest, FilesLiveInTheSupportFolder) {
  AppPaths paths("/srv/x");
  EXPECT_EQ(paths.databaseFile(), "/srv/x/marrobel.sqlite");
  EXPECT_EQ(paths.diagnosticsLogFile(), "/srv/x/transfer-diagnostics.jsonl");
  EXPECT_EQ(paths.preferencesFile().parent_path(), "/srv/x");
  EXPECT_EQ(paths.secureStorageDirectory().parent_path(), "/srv/x");
  EXPECT_NE(paths.preferencesFile(), paths.secureStorageDirectory());
}

TEST(AppPathsTest, FromEnvironmentUsesMarrobelHomeAndCreatesItPrivate) {
  TempDir dir;
  const char* saved = std::getenv("MARROBEL_HOME");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("MARROBEL_HOME", (dir / "a" / "b").c_str(), 1);
  AppPaths paths = AppPaths::fromEnvironment();
  if (previous) {
    ::setenv("MARROBEL_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("MARROBEL_HOME");
  }
  // The variable has been restored by now, so the object must have kept the folder it read.
  EXPECT_EQ(paths.supportDirectory(), dir / "a" / "b");
  EXPECT_FALSE(std::filesystem::exists(paths.supportDirectory())) << "created only on demand";
  paths.ensureSupportDirectory();
  paths.ensureSupportDirectory();  // existing is fine
  struct stat st {};
  ASSERT_EQ(::stat(paths.supportDirectory().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace marrobel

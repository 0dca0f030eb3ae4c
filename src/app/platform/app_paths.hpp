#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace marrobel::platform {

// Where one instance keeps its state. The application-support folder is
//   $MARROBEL_HOME when set (the root of all of one instance's state, so that several instances can run side
//   by side), else $XDG_DATA_HOME/marrobel, else ~/.local/share/marrobel.
// Empty variables count as unset; a relative XDG_DATA_HOME is ignored (as the XDG base-directory rules ask);
// a relative MARROBEL_HOME is taken from the current folder.
class AppPaths {
 public:
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  explicit AppPaths(std::filesystem::path supportDirectory);

  // From the process environment; the home folder comes from HOME, else the password database. Throws
  // FileSystemError when no home folder can be found and neither variable is set.
  static AppPaths fromEnvironment();
  // From the given variables (MARROBEL_HOME, XDG_DATA_HOME, HOME).
  static AppPaths resolve(const Environment& environment);

  const std::filesystem::path& supportDirectory() const { return supportDirectory_; }
  // Creates the support folder (and missing parents) with mode 0700 when it is missing; returns it.
  const std::filesystem::path& ensureSupportDirectory() const;

  std::filesystem::path preferencesFile() const { return supportDirectory_ / "preferences.json"; }
  std::filesystem::path secureStorageDirectory() const { return supportDirectory_ / "secure-storage"; }
  std::filesystem::path databaseFile() const { return supportDirectory_ / "marrobel.sqlite"; }
  std::filesystem::path diagnosticsLogFile() const {
    return supportDirectory_ / "transfer-diagnostics.jsonl";
  }

 private:
  std::filesystem::path supportDirectory_;
};

}  // namespace marrobel::platform

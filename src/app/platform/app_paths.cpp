/*
 * Chooses the application-support folder by trying variables in a fixed order, and creates it only
 * when ensureSupportDirectory is called. The variable lookup is passed in as a function, so
 * resolve holds the precedence rules while fromEnvironment supplies the real process values.
 */
#include "app/platform/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"

namespace marrobel::platform {
namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> homeFromPasswordDatabase() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  if (result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into `buffer`, which dies on return, so the text is copied out.
  return std::string(result->pw_dir);
}

}  // namespace

AppPaths::AppPaths(std::filesystem::path supportDirectory) : supportDirectory_(std::move(supportDirectory)) {}

AppPaths AppPaths::resolve(const Environment& environment) {
  if (auto home = nonEmpty(environment("MARROBEL_HOME"))) {
    // Normalizing is purely textual: from /srv, "a/../b" becomes /srv/b without consulting
    // symbolic links.
    return AppPaths(std::filesystem::absolute(*home).lexically_normal());
  }
  if (auto data = nonEmpty(environment("XDG_DATA_HOME"));
      data && std::filesystem::path(*data).is_absolute()) {
    return AppPaths(std::filesystem::path(*data) / "marrobel");
  }
  auto home = nonEmpty(environment("HOME"));
  if (!home) throw FileSystemError("No home folder for the application data");
  return AppPaths(std::filesystem::path(*home) / ".local" / "share" / "marrobel");
}

AppPaths AppPaths::fromEnvironment() {
  return resolve([](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    if (std::string(name) == "HOME") return homeFromPasswordDatabase();
    return std::nullopt;
  });
}

const std::filesystem::path& AppPaths::ensureSupportDirectory() const {
  createDirectories(supportDirectory_, 0700);
  return supportDirectory_;
}

}  // namespace marrobel::platform

/*
 * Gathers the host name, kernel data and distribution name into a DeviceInfo, with fallbacks for
 * what the system does not provide. readDeviceInfo drives the work: readOsRelease loads the first
 * existing os-release file, parseOsRelease splits it into a map, and trim and unquote clean each
 * piece.
 */
#include "app/platform/device_info.hpp"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::platform {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::string> unquote(std::string_view value) {
  // `KEY=` is a valid line with an empty value, so this is not the nullopt that makes the caller
  // drop a line.
  if (value.empty()) return std::string();
  char quote = value.front();
  if (quote != '"' && quote != '\'') return std::string(value);
  if (value.size() < 2 || value.back() != quote) return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string result;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash gives way to the character after it: the content a\"b yields a"b. The bound
    // keeps a backslash at the very end as an ordinary character.
    if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
    result += value[i];
  }
  return result;
}

std::map<std::string, std::string> readOsRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    try {
      // The second path is tried only when the first is missing or unreadable, so the two files
      // are never merged.
      if (auto data = readFileIfExists(path, true)) return parseOsRelease(asText(*data));
    } catch (const std::exception& error) {
      logWarning("Cannot read " + std::string(path) + ": " + errorText(error));
    }
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> result;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = line.substr(0, eq);
    // Rejects `A = 1`, whose key part is "A " with its blank, while `A= 1` passes and gives "1".
    if (key.find_first_of(" \t") != std::string_view::npos) continue;
    // An unterminated quote drops the line and keeps an earlier value of the same key; otherwise
    // the last duplicate wins.
    if (auto value = unquote(trim(line.substr(eq + 1)))) result[std::string(key)] = std::move(*value);
  }
  return result;
}

std::string readHostName() {
  // Zero-filled and one byte longer than the size passed to gethostname, so the text stays
  // terminated even when the name is cut.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
    logWarning("Cannot read the host name: " + std::string(std::strerror(errno)));
    return {};
  }
  return std::string(buffer);
}

DeviceInfo readDeviceInfo() {
  DeviceInfo info;
  info.hostName = readHostName();
  std::string kernelName;
  utsname names{};
  if (::uname(&names) == 0) {
    kernelName = names.sysname;
    info.kernelRelease = names.release;
  }
  auto release = readOsRelease();
  auto value = [&](const char* key) -> std::string {
    auto it = release.find(key);
    // A missing key and an empty value look the same to the fallbacks below.
    return it == release.end() ? std::string() : it->second;
  };
  info.systemName = value("PRETTY_NAME");
  if (info.systemName.empty()) info.systemName = value("NAME");
  if (info.systemName.empty())
    info.systemName = kernelName.empty() ? std::string(kPlatformLabel) : kernelName;
  info.systemVersion = value("VERSION_ID");
  if (info.systemVersion.empty()) info.systemVersion = info.kernelRelease;
  return info;
}

}  // namespace marrobel::platform

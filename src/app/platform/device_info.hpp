#pragma once

#include <map>
#include <string>
#include <string_view>

namespace marrobel::platform {

// The platform label of this edition, announced in discovery and in trust grants.
inline constexpr std::string_view kPlatformLabel = "Linux";

struct DeviceInfo {
  std::string hostName;       // gethostname; empty when unavailable
  std::string systemName;     // os-release PRETTY_NAME (else NAME), else the kernel's name from uname
  std::string systemVersion;  // os-release VERSION_ID, else the kernel release from uname
  std::string kernelRelease;  // uname release
  std::string platform{kPlatformLabel};
};

// Reads the host name, uname and /etc/os-release (else /usr/lib/os-release). Never fails: what cannot be read
// stays empty or falls back as described above.
DeviceInfo readDeviceInfo();

// The host name alone (gethostname), empty when unavailable.
std::string readHostName();

// Parses the os-release format: KEY=value lines, values optionally in single or double quotes, with backslash
// escapes inside double quotes; comments and malformed lines are skipped.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

}  // namespace marrobel::platform

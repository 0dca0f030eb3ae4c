#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

// Names of the receive folder: the hidden part files that hold a file while it arrives, the write probe, the
// program's internal names, and the normal form of every name and relative path a peer sends.

inline constexpr std::string_view kPartPrefix = ".marrobel-";
inline constexpr std::string_view kLegacyPartPrefix = ".quillamoravex-";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kWriteProbePrefix = ".marrobel-write-probe-";
inline constexpr std::string_view kUntitledFileName = "Untitled file";
inline constexpr std::size_t kMaxReceiveNameBytes = 220;

// ".marrobel-<task>-<file>.part" for identifiers of 1 to 64 characters of [a-zA-Z0-9._-]; otherwise
// ".marrobel-" + SHA-256 hex of task + NUL + file + ".part".
std::string receivePartFileName(std::string_view fileId, std::string_view taskId);
// The current name, then the legacy name when both identifiers are safe.
std::vector<std::string> receivePartFileNames(std::string_view fileId, std::string_view taskId);
// Whether `name` is a part name this program manages (the only names part handling deletes or recreates).
bool isManagedReceivePartFileName(std::string_view name);
// Whether `name` starts with one of the program's internal prefixes.
bool isMarrobelInternalFileName(std::string_view name);
// The probe file name for `tag` (characters outside [a-zA-Z0-9._-] become "_").
std::string receiveWriteProbeFileName(std::string_view tag);

// Keeps whole UTF-8 characters from the start while their bytes fit in `maxBytes`.
std::string truncateUtf8(std::string_view text, std::size_t maxBytes);
// Stem and extension (from the last dot, dot included; a name whose only dot is its first character has
// none).
std::pair<std::string, std::string> splitReceiveNameExtension(std::string_view name);

// The safe file name for a received name: its last "/" component, control characters and <>:"/\|?* as "_",
// trimmed, "Untitled file" for nothing, "." or "..", at most 220 UTF-8 bytes with a short extension kept. A
// name that would pass for one of the program's internal files gets a leading "_", so a peer cannot plant a
// file that later passes for a part file or probe.
std::string normalizeReceiveFileName(std::string_view name);

// The checked, normalised relative path of a folder transfer's entry; none for none. FormatError
// "invalid_relative_path" for an empty or over-long path, an absolute one, a backslash, NUL, a drive letter,
// or an empty, ".", ".." or over-long segment. Each segment is normalised as a file name, a trailing run of
// dots and blanks becomes one "_", and reserved device names get a leading "_".
std::optional<std::string> normalizeReceiveRelativePath(const std::optional<std::string>& relativePath);
// Only the checks of normalizeReceiveRelativePath, with its FormatError, for a path not needed normalised.
void checkReceiveRelativePath(const std::optional<std::string>& relativePath);
// The folder a file with `relativePath` lands in below `saveDirectory` (absolute, normalised); FormatError
// "relative_path_escape" when it would leave the save folder.
std::string receiveOutputDirectoryPath(const std::optional<std::string>& relativePath,
                                       const std::string& saveDirectory);
// The folder part of a normalised relative path, "" at the top of the tree.
std::string receiveRelativeFolder(const std::optional<std::string>& relativePath);

// The form names compare in: ASCII letters in lower case.
std::string lowerCaseReceiveName(std::string_view name);
// Gives `name` (normalised) or the first "stem (n)ext" whose lower-case form is not yet in `reserved`, and
// adds that form to `reserved`. Names compare without regard to case; the result keeps its case.
std::string uniqueReceiveName(std::string_view name, std::set<std::string>& reserved);
// As above, where the lower-case names of `alsoTaken` count as taken too (they are not added to `reserved`).
std::string uniqueReceiveName(std::string_view name, std::set<std::string>& reserved,
                              const std::set<std::string>& alsoTaken);

// The comparison key of a path: absolute, normalised, lower case.
std::string receivePathKey(const std::string& path);
// Absolute and lexically normalised, without a trailing separator.
std::string normalizedAbsolutePath(const std::string& path);

}  // namespace marrobel::receiving
